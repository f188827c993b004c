// Redaction of texts that are not well-formed UTF-16: a text cut inside a character (a lone
// surrogate) is still redacted, not passed through whole.
#include "app/core/debug_log.h"

#include <QTest>

using namespace lumivane;

namespace {

const QString kKey = QStringLiteral("2ESsE4otlG57KDfofYuvdMqJHYYNlLWqIkq5v8wJarw=");

} // namespace

class TestDebugLog : public QObject
{
    Q_OBJECT

private slots:
    void aCutCharacterDoesNotStopRedaction_data()
    {
        QTest::addColumn<QString>("text");
        const QChar high(char16_t(0xd955)), low(char16_t(0xdc25));
        // Found by fuzzing: a JSON text cut between the two halves of a character.
        QTest::newRow("escaped line after a lone high surrogate")
            << QStringLiteral("I\\\"\t") + high + QStringLiteral("\\nPrivateKey = ") + kKey + QStringLiteral("\\n") + low;
        QTest::newRow("configuration line after a lone low surrogate")
            << QString(low) + QStringLiteral("\nPrivateKey = ") + kKey + QStringLiteral("\n");
        QTest::newRow("member after a lone high surrogate at the end")
            << QStringLiteral("{\"password\":\"") + kKey + QStringLiteral("\"}") + high;
    }

    void aCutCharacterDoesNotStopRedaction()
    {
        QFETCH(QString, text);
        const QString redacted = redactSecrets(text);
        QVERIFY2(!redacted.contains(kKey), qPrintable(redacted));
        QVERIFY(redacted.contains(QStringLiteral("[redacted]")));
    }
};

QTEST_GUILESS_MAIN(TestDebugLog)
#include "tst_debug_log.moc"
