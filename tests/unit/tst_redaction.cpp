// Texts that reach the log: secrets in configurations and JSON bodies are replaced, whatever their
// member names and line forms; ordinary text is left alone. (No raw string literals here: moc
// would skip the test class.)
#include "app/core/debug_log.h"

#include <QTest>

using namespace lumivane;

namespace {

// The text is 44 base64 characters with one padding sign, the length of 32 encoded bytes; rows
// below change that length.
const QString kKey = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");

} // namespace

// Feeds sample texts to redactSecrets() and checks the result. Qt Test runs each function once for
// every row of its _data partner: one pair expects a secret to vanish, the other expects the text
// unchanged. The last test goes through debugLog() instead and reads what reaches the sink.
class TestRedaction : public QObject
{
    Q_OBJECT

private slots:
    void secretsAreRedacted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("secret");
        QTest::newRow("config line") << "[Interface]\nPrivateKey = SECRETVALUE\nAddress = 10.0.0.2/32" << "SECRETVALUE";
        QTest::newRow("config line with tabs") << "[Interface]\n\tPrivateKey\t=\tSECRETVALUE\n" << "SECRETVALUE";
        QTest::newRow("escaped line feeds")
            << "{\"config\":\"[Interface]\\nPrivateKey = SECRETVALUE\\nAddress = 10.0.0.2\"}" << "SECRETVALUE";
        QTest::newRow("escaped tabs and carriage returns")
            << "{\"config\":\"[Interface]\\r\\n\\tPresharedKey\\t=\\tSECRETVALUE\\r\\n\"}" << "SECRETVALUE";
        QTest::newRow("refresh_token") << "{\"refresh_token\": \"SECRETVALUE\", \"ok\": true}" << "SECRETVALUE";
        QTest::newRow("accessToken") << "{\"accessToken\":\"SECRETVALUE\"}" << "SECRETVALUE";
        QTest::newRow("client_private_key") << "{\"client_private_key\":\"SECRETVALUE\"}" << "SECRETVALUE";
        QTest::newRow("upper-case member") << "{\"X_SECRET\":\"SECRETVALUE\"}" << "SECRETVALUE";
        // The secret is the tail after the escaped quote, so a match that ends at the first quote
        // sign fails here.
        QTest::newRow("escaped quote in value") << "{\"newPassword\" : \"SEC\\\"RETVALUE\"}" << "RETVALUE";
        QTest::newRow("number value") << "{\"pinSecret\": 918273}" << "918273";
        QTest::newRow("quoted JSON in JSON")
            << "{\"body\":\"{\\\"api_token\\\":\\\"SEC\\\\\\\"RETVALUE\\\"}\"}" << "RETVALUE";
        QTest::newRow("key shape in free text") << "node answered " + kKey + " as its key" << kKey;
        QTest::newRow("key shape under another name") << "{\"server_pub\":\"" + kKey + "\"}" << kKey;
        QTest::newRow("key shape after =") << "pub=" + kKey + "&x=1" << kKey;
        // Only with \/ read as one slash does this value have 44 characters; the backslash would
        // otherwise split it.
        QTest::newRow("key shape with escaped slashes")
            << "{\"peer\":\"yMnKy8zNzs\\/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=\"}" << "yMnKy8zNzs";
    }

    void secretsAreRedacted()
    {
        QFETCH(QString, text);
        QFETCH(QString, secret);
        const QString out = redactSecrets(text);
        QVERIFY2(!out.contains(secret), qPrintable(out));
        // The marker must be there too, since an empty result would pass the check above.
        QVERIFY2(out.contains("[redacted]"), qPrintable(out));
    }

    void ordinaryTextIsKept_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << "Connected to Berlin in 1.2 s";
        QTest::newRow("other members") << "{\"country\":\"DE\",\"Address\":\"10.0.0.2/32\",\"token_expired\":false}";
        // This has 43 + 5 = 48 characters, and the next row 44 - 2 = 42, so neither has the key's
        // length.
        QTest::newRow("longer base64") << kKey.chopped(1) + "AAAA=";
        QTest::newRow("shorter base64") << kKey.mid(2);
    }

    void ordinaryTextIsKept()
    {
        QFETCH(QString, text);
        QCOMPARE(redactSecrets(text), text);
    }

    // The log itself is the last line of defence for callers that forgot to redact.
    void logLinesAreRedacted()
    {
        QStringList lines;
        const DebugLogSink before = setDebugLogSink([&lines](const QString &line) { lines << line; });
        debugLog("Connection failed: " + kKey);
        // The sink refers to the local list, so the former one returns before QCOMPARE can leave
        // the function.
        setDebugLogSink(before);
        QCOMPARE(lines, QStringList{"Connection failed: [redacted]"});
    }
};

QTEST_GUILESS_MAIN(TestRedaction)
#include "tst_redaction.moc"
