// Answers from peers: ordinary JSON passes with its member order; malformed text and objects
// built to make parsing slow are refused.
#include "app/core/peer_json.h"

#include <QTest>

using namespace lumivane;

namespace {

QByteArray objectWithMembers(int count)
{
    QByteArray text = "{";
    for (int i = 0; i < count; ++i)
        text += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":1";
    return text + "}";
}

} // namespace

class TestPeerJson : public QObject
{
    Q_OBJECT

private slots:
    void acceptedAndRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("object") << QByteArray("{\"b\":1,\"a\":[true,null,\"x\"]}") << true;
        QTest::newRow("scalar") << QByteArray("\"text\"") << true;
        QTest::newRow("members at the limit") << objectWithMembers(kPeerJsonMaxMembers) << true;
        QTest::newRow("not json") << QByteArray("<html>") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("trailing text") << QByteArray("{} x") << false;
        QTest::newRow("members beyond the limit") << objectWithMembers(kPeerJsonMaxMembers + 1) << false;
        QTest::newRow("nesting beyond the limit")
            << QByteArray(kPeerJsonMaxDepth + 1, '[') + QByteArray(kPeerJsonMaxDepth + 1, ']') << false;
        QTest::newRow("nesting at the limit") << QByteArray(kPeerJsonMaxDepth, '[') + QByteArray(kPeerJsonMaxDepth, ']') << true;
    }

    void acceptedAndRefused()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        QCOMPARE(parsePeerJson(text).has_value(), accepted);
    }

    void memberOrderIsKept()
    {
        const auto value = parsePeerJson("{\"z\":1,\"a\":2,\"m\":{\"y\":0,\"b\":0}}");
        QVERIFY(value);
        QCOMPARE(QByteArray::fromStdString(value->dump()), QByteArray("{\"z\":1,\"a\":2,\"m\":{\"y\":0,\"b\":0}}"));
    }
};

QTEST_GUILESS_MAIN(TestPeerJson)
#include "tst_peer_json.moc"
