// Answers from peers: ordinary JSON passes with its member order; malformed text and objects
// built to make parsing slow are refused.
#include "app/core/peer_json.h"

#include <QTest>

#include <algorithm>

using namespace lumivane;

namespace {

// Feeds parsePeerJson texts at and just beyond its limits and checks only whether a value comes
// back. The two builders take their sizes from the kPeerJsonMax constants, so the rows follow when
// a limit is changed. Member names are numbered, so none repeats within an object. The last test
// writes a parsed object out again to see its order.
QByteArray objectWithMembers(int count)
{
    QByteArray text = "{";
    for (int i = 0; i < count; ++i)
        text += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":1";
    return text + "}";
}

// An array holding `values` values in all, itself included, as objects of up to `perObject`
// members (or bare numbers when `perObject` is 0).
QByteArray documentWithValues(int values, int perObject)
{
    QByteArray text = "[";
    // The outer array is itself one of the values.
    int left = values - 1;
    while (left > 0) {
        if (text.size() > 1)
            text += ',';
        if (perObject == 0 || left == 1) {
            text += '0';
            left -= 1;
            continue;
        }
        // An object costs one value besides its members. For 8 values and 3 per object, 7 are
        // left: three members take 4, then two members take 3, giving 1 + 4 + 3 = 8.
        const int members = std::min(perObject, left - 1);
        text += objectWithMembers(members);
        left -= members + 1;
    }
    return text + "]";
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
        QTest::newRow("values at the document limit") << documentWithValues(kPeerJsonMaxValues, 0) << true;
        QTest::newRow("values beyond the document limit") << documentWithValues(kPeerJsonMaxValues + 1, 0) << false;
        // No single object breaks the member limit, so only a count across the whole document can
        // refuse this text.
        QTest::newRow("objects each within the limit, too many in all")
            << documentWithValues(kPeerJsonMaxValues + 1, kPeerJsonMaxMembers) << false;
        QTest::newRow("objects at the document limit") << documentWithValues(kPeerJsonMaxValues, kPeerJsonMaxMembers) << true;
        // The brackets are balanced, so the depth alone is the reason for refusal.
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
        // Neither the outer nor the inner names are in alphabetical order, so a parser that sorts
        // members would fail.
        const auto value = parsePeerJson("{\"z\":1,\"a\":2,\"m\":{\"y\":0,\"b\":0}}");
        QVERIFY(value);
        QCOMPARE(QByteArray::fromStdString(value->dump()), QByteArray("{\"z\":1,\"a\":2,\"m\":{\"y\":0,\"b\":0}}"));
    }
};

QTEST_GUILESS_MAIN(TestPeerJson)
#include "tst_peer_json.moc"
