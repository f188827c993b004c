// The two local stores: typed values, sealed secrets, atomic files, damaged files, text forms.
#include "app/storage/preferences_store.h"
#include "app/storage/value_formats.h"
#include "app/platform/data_protection.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTest>

using namespace lumivane;
using lumivane::test::LogCapture;
using lumivane::test::TestHome;

namespace {

// Returns the raw bytes of a file in the store folder. A file that cannot be opened gives an empty
// array, the same answer as an empty file.
QByteArray storeFileBytes(const QString &name)
{
    QFile f(storageDirectory() + QLatin1Char('/') + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QCoro::waitFor does not carry an exception out of a task, so catch it inside one.
bool failsWithStoreError(QCoro::Task<void> operation)
{
    // The task is passed as a parameter, so the coroutine frame owns it until it ends; a capture
    // would live in the lambda object instead. StoreError gives true, and an operation that
    // completes gives false.
    return QCoro::waitFor([](QCoro::Task<void> op) -> QCoro::Task<bool> {
        try {
            co_await op;
        } catch (const StoreError &) {
            co_return true;
        }
        co_return false;
    }(std::move(operation)));
}

// Stands in for a program restart: the instance is dropped and the next one has to read the file
// again. The tests go on with the pointer returned here and no longer use an earlier one.
PreferencesStore *reloadedPreferences()
{
    PreferencesStore::resetInstance();
    return QCoro::waitFor(PreferencesStore::instance());
}

} // namespace

// Runs the preferences store, the document store and the text formats against real files. Most
// store tests write through one instance, drop it, and read through a new one, so that a value
// held only in memory cannot pass. Others put a prepared or damaged file in place before the first
// load. Each store test creates its own TestHome before it touches the storage folder, and
// asynchronous calls are run to their end with QCoro::waitFor.
class TestStores : public QObject
{
    Q_OBJECT

private slots:
    void valuesSurviveARestart_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("text") << "email" << QVariant(QStringLiteral("a@b.example"));
        // An empty text has to come back as a present, empty value and not as absent; the key is
        // also one of the protected ones.
        QTest::newRow("empty text") << "token" << QVariant(QString());
        QTest::newRow("boolean") << "user_consent" << QVariant(true);
        QTest::newRow("false") << "isGuest" << QVariant(false);
        QTest::newRow("text list") << "connection_history" << QVariant(QStringList{"{\"server\":\"x\"}", "ü ✅"});
        QTest::newRow("empty list") << "connection_history" << QVariant(QStringList{});
        QTest::newRow("protected text") << "pass" << QVariant(QStringLiteral("s3cr€t \"quoted\""));
    }

    void valuesSurviveARestart()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        TestHome home;
        PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
        // The type held in the variant chooses the setter; whatever is neither a switch nor a list
        // is written as text.
        if (value.typeId() == QMetaType::Bool)
            QCoro::waitFor(store->setBool(key, value.toBool()));
        else if (value.typeId() == QMetaType::QStringList)
            QCoro::waitFor(store->setStringList(key, value.toStringList()));
        else
            QCoro::waitFor(store->setString(key, value.toString()));

        const auto read = reloadedPreferences()->get(key);
        QVERIFY(read.has_value());
        QCOMPARE(*read, value);
    }

    // Large JSON values kept as their text: read back byte for byte after a restart, beside the
    // other values, whether the file holds one such value or several, and whether the text was
    // checked on the way in or came from the program's own writer.
    void jsonTextsSurviveARestart_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ownWriter");
        // The texts differ in ways that a parse and a fresh write would smooth out, such as
        // spacing and escapes. The scalar 12345678901234567890 exceeds the largest signed 64-bit
        // number, and a double could not keep all its digits.
        const QList<std::pair<const char *, QByteArray>> texts{
            {"array with escapes", QByteArray("[{\"name\":\"a \\\"b\\\" \\\\ \\u00e9\\n\",\"n\":-1.5e3},[],{}]")},
            {"as written by hand", QByteArray("[ 1 ,\n\t{ \"k\" : [ true , null ] } ]")},
            {"raw UTF-8, key \"json\" inside", QByteArray("{\"json\":\"Zürich ✓ 😀\",\"value\":[\"}\"]}")},
            {"scalar", QByteArray("12345678901234567890")},
            {"string", QByteArray("\"a string, not a list\"")},
        };
        // Five texts, each with both kinds of check, give ten rows.
        for (const auto &[name, text] : texts) {
            QTest::addRow("%s, checked", name) << text << false;
            QTest::addRow("%s, own writer", name) << text << true;
        }
    }

    void jsonTextsSurviveARestart()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ownWriter);
        const auto check = ownWriter ? StoreFile::JsonTextCheck::alreadyValid : StoreFile::JsonTextCheck::verify;
        TestHome home;
        PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
        // The file gets a plain value, two JSON texts and a protected text, so each has to be
        // found correctly beside the others.
        QCoro::waitFor(store->setString("email", "a@b.example"));
        QCoro::waitFor(store->setJsonText("servers", text.toStdString(), check));
        QCoro::waitFor(store->setJsonText("other", "[\"second\"]"));
        QCoro::waitFor(store->setString("pass", "s3cr€t"));
        // Read once before the restart as well, so that a fault in memory can be told from one in
        // the file.
        QCOMPARE(store->getJsonText("servers"), std::optional<std::string>(text.toStdString()));

        store = reloadedPreferences();
        QCOMPARE(store->getJsonText("servers"), std::optional<std::string>(text.toStdString()));
        QCOMPARE(store->getJsonText("other"), std::optional<std::string>("[\"second\"]"));
        QCOMPARE(store->getString("email"), std::optional<QString>("a@b.example"));
        QCOMPARE(store->getString("pass"), std::optional<QString>("s3cr€t"));
        QVERIFY(store->keys().contains("servers"));

        // Replaced by an ordinary value, and back.
        QCoro::waitFor(store->setString("servers", "plain"));
        QCOMPARE(reloadedPreferences()->getString("servers"), std::optional<QString>("plain"));
        // The check above has already replaced the instance, so the store is fetched again before
        // writing.
        store = reloadedPreferences();
        QCoro::waitFor(store->setJsonText("servers", text.toStdString(), check));
        // With this entry gone only one JSON text is left in the file; the earlier part of the
        // test had two.
        QCoro::waitFor(store->remove("other"));
        QCOMPARE(reloadedPreferences()->getJsonText("servers"), std::optional<std::string>(text.toStdString()));
        QCOMPARE(reloadedPreferences()->getJsonText("other"), std::nullopt);
    }

    // The earlier form: the JSON text as an escaped string value, as the current release writes it.
    void jsonTextReadsTheEarlierForm()
    {
        TestHome home;
        // The file is written before any store has run, so the test has to make the folder itself.
        QVERIFY(QDir().mkpath(storageDirectory()));
        QFile file(storageDirectory() + "/preferences.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        // There are two layers of escapes here besides those of C++: the name's inner quotes are
        // escaped in the JSON text, and that whole text is escaped again as a string value.
        // Reading has to remove just the outer layer.
        file.write("{\"version\": 1, \"entries\": {\"servers\": {\"value\": \"[{\\\"id\\\":7,\\\"name\\\":\\\"a \\\\\\\"b\\\\\\\"\\\"}]\"},"
                   " \"email\": {\"value\": \"a@b.example\"}}}");
        file.close();
        PreferencesStore *store = reloadedPreferences();
        QCOMPARE(store->getJsonText("servers"), std::optional<std::string>("[{\"id\":7,\"name\":\"a \\\"b\\\"\"}]"));
        QCOMPARE(store->getString("email"), std::optional<QString>("a@b.example"));
        QCOMPARE(store->getJsonText("email"), std::optional<std::string>("a@b.example")); // any text reads
        QCOMPARE(store->getJsonText("never_written"), std::nullopt);
    }

    // Found by fuzzing: the file is read without checking the inside of a kept JSON text, so a
    // damaged one loads; reading it as a value then must not throw.
    void aDamagedJsonTextReadsAsAbsent_data()
    {
        QTest::addColumn<QByteArray>("text");
        // In each row the brackets and quotes still pair up, so the end of the text can be found
        // although its inside is not valid JSON.
        QTest::newRow("literal") << QByteArray("[tru]");
        QTest::newRow("number") << QByteArray("[1.]");
        QTest::newRow("trailing comma") << QByteArray("[1,2,]");
        QTest::newRow("escape") << QByteArray("[\"\\u12\"]");
        QTest::newRow("member value") << QByteArray("{\"a\":nul}");
    }

    void aDamagedJsonTextReadsAsAbsent()
    {
        QFETCH(QByteArray, text);
        TestHome home;
        QVERIFY(QDir().mkpath(storageDirectory()));
        QFile file(storageDirectory() + "/preferences.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The text goes in unquoted under "json", the form for kept JSON texts. The email entry
        // after it shows whether the rest of the file still loads.
        file.write("{\"version\": 1, \"entries\": {\"servers\": {\"json\": " + text + "}, \"email\": {\"value\": \"a@b.example\"}}}");
        file.close();
        PreferencesStore *store = reloadedPreferences();
        QVERIFY(!store->get("servers"));
        QCOMPARE(store->getString("email"), std::optional<QString>("a@b.example"));
    }

    // A text that would make the file unreadable, or a secret, is refused and changes nothing.
    void jsonTextRefusesWhatItCannotKeep_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ownWriter");
        QTest::newRow("not JSON") << "servers" << QByteArray("[1,") << false;
        // Each half is valid alone, but an entry can hold only one value.
        QTest::newRow("two values") << "servers" << QByteArray("[] []") << false;
        QTest::newRow("surrounding white space") << "servers" << QByteArray(" [] ") << false;
        QTest::newRow("empty") << "servers" << QByteArray() << false;
        QTest::newRow("protected key") << "token" << QByteArray("[]") << false;
        // The own writer's text skips only the full parse.
        QTest::newRow("own writer, surrounding white space") << "servers" << QByteArray("[]\n") << true;
        QTest::newRow("own writer, empty") << "servers" << QByteArray() << true;
        QTest::newRow("own writer, protected key") << "token" << QByteArray("[]") << true;
    }

    void jsonTextRefusesWhatItCannotKeep()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, text);
        QFETCH(bool, ownWriter);
        TestHome home;
        PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
        // A protected key cannot take a JSON text even as a starting value, so those rows put it
        // under "servers". Every row then has the same value to find unchanged.
        QCoro::waitFor(store->setJsonText(key == "token" ? "servers" : key, "[\"before\"]"));
        const auto check = ownWriter ? StoreFile::JsonTextCheck::alreadyValid : StoreFile::JsonTextCheck::verify;
        QVERIFY(failsWithStoreError(store->setJsonText(key, text.toStdString(), check)));
        // Reading from a new instance shows that the refused write left the file alone, not just
        // the memory.
        store = reloadedPreferences();
        QCOMPARE(store->getJsonText("servers"), std::optional<std::string>("[\"before\"]"));
        QCOMPARE(store->getString("token"), std::nullopt);
    }

    void typedReadersAnswerAbsentForOtherKinds()
    {
        TestHome home;
        PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
        QCoro::waitFor(store->setBool("user_consent", true));
        // A switch is not turned into the text "true"; asking with the wrong type gives the same
        // answer as a key that was never written.
        QCOMPARE(store->getString("user_consent"), std::nullopt);
        QCOMPARE(store->getBool("user_consent"), std::optional<bool>(true));
        QCOMPARE(store->getBool("never_written"), std::nullopt);
        QCOMPARE(store->get("never_written"), std::nullopt);
    }

    void secretsNeverReachTheDiskInPlain_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("documentStore");
        // These keys belong to the preferences store and the two below to the document store; the
        // flag tells the test which one to use.
        for (const char *key : {"token", "pass", "password", "ikev2_password"})
            QTest::newRow(key) << QString::fromLatin1(key) << false;
        for (const char *key : {"last_wg_config", "current_wireguard_config"})
            QTest::newRow(key) << QString::fromLatin1(key) << true;
    }

    void secretsNeverReachTheDiskInPlain()
    {
        QFETCH(QString, key);
        QFETCH(bool, documentStore);
        TestHome home;
        const QString secret = QStringLiteral("PrivateKey = c2MofkH7NKAimDLyHVGsSWPfjETuaC6ay0UizKZbrn==");
        if (documentStore) {
            QCoro::waitFor(DocumentStore::instance().open());
            QCoro::waitFor(DocumentStore::instance().write(key, secret.toStdString()));
            // The store is dropped and opened again so that the read has to unseal the value from
            // the file.
            DocumentStore::resetInstance();
            QCoro::waitFor(DocumentStore::instance().open());
            QVERIFY(DocumentStore::instance().read(key) == std::optional<Json>(secret.toStdString()));
        } else {
            // The inner waitFor yields the store, the outer one completes the write.
            QCoro::waitFor(QCoro::waitFor(PreferencesStore::instance())->setString(key, secret));
            QCOMPARE(reloadedPreferences()->getString(key), std::optional<QString>(secret));
        }
        // Every file listed in the folder is searched, not only the store's own, so a plain copy
        // left under another name is found too.
        for (const QString &file : QDir(storageDirectory()).entryList(QDir::Files)) {
            QFile f(storageDirectory() + QLatin1Char('/') + file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            // Two separate pieces of the secret are looked for, so text kept only in part would
            // also show.
            QVERIFY2(!bytes.contains("c2VjcmV0LXZhbHVl"), qPrintable(file));
            QVERIFY2(!bytes.contains("PrivateKey"), qPrintable(file));
        }
        // Masking with the two read bits leaves zero only if neither the group nor others may read
        // the file; the owner's bits are not compared.
        QCOMPARE(QFile(storageDirectory() + "/store.secret").permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
    }

    // A copy of the files for another machine, or a lost secret, makes sealed values unreadable:
    // they read as absent, are logged, and survive later writes untouched.
    void undecryptableValuesReadAsAbsentAndAreKept()
    {
        TestHome home;
        QCoro::waitFor(QCoro::waitFor(PreferencesStore::instance())->setString("token", "abc"));
        QVERIFY(QFile::remove(storageDirectory() + "/store.secret"));
        QFile secret(storageDirectory() + "/store.secret");
        QVERIFY(secret.open(QIODevice::WriteOnly));
        // 32 bytes is the length a secret file must have. Another length would get the file
        // replaced, while this one is accepted and simply fails to open the old value.
        secret.write(QByteArray(32, 'x'));
        secret.close();
        const QByteArray sealedBefore = storeFileBytes("preferences.json");

        // Capture starts before the reload, so a message is caught whether it comes while loading
        // or while reading.
        LogCapture log;
        PreferencesStore *store = reloadedPreferences();
        QCOMPARE(store->getString("token"), std::nullopt);
        QVERIFY(!store->keys().contains("token"));
        // One line in all, although both getString() and keys() have met the unreadable entry by
        // now.
        QCOMPARE(log.lines().size(), 1);
        QVERIFY(log.lines().first().contains("\"token\""));

        // Changing another key writes the file anew, which is when the sealed entry could get
        // lost.
        QCoro::waitFor(store->setString("email", "e@x"));
        const Json doc = Json::parse(storeFileBytes("preferences.json").toStdString());
        const Json before = Json::parse(sealedBefore.toStdString());
        // The parsed entries are compared, since the files as a whole now differ by the email
        // entry.
        QVERIFY(doc["entries"]["token"] == before["entries"]["token"]);
    }

    void sealedValuesAreBoundToTheMachine()
    {
        TestHome home;
        DataProtection here(storageDirectory(), "machine-a");
        // Both objects use the same folder and so the same secret file; only the machine text
        // differs, and that alone must prevent unsealing.
        DataProtection elsewhere(storageDirectory(), "machine-b");
        const auto sealed = here.protect("value", nullptr);
        QVERIFY(sealed);
        QCOMPARE(here.unprotect(*sealed), std::optional<QByteArray>("value"));
        QCOMPARE(elsewhere.unprotect(*sealed), std::nullopt);
        QByteArray tampered = *sealed;
        // Flips the lowest bit of the last byte. The result must be no value at all, not a
        // slightly different one.
        tampered[tampered.size() - 1] = char(tampered.back() ^ 1);
        QCOMPARE(here.unprotect(tampered), std::nullopt);
    }

    // A secret file cut short (a crash or a full disk while it was made) never yielded a key, so
    // nothing was sealed with it: it is replaced, and sealed writes work again.
    void aShortSecretFileIsReplaced_data()
    {
        QTest::addColumn<QByteArray>("damaged");
        // The lengths 0, 7 and 33 all miss the required 32, so too long counts as damaged just
        // like too short.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("short") << QByteArray(7, 'x');
        QTest::newRow("long") << QByteArray(33, 'x');
    }

    void aShortSecretFileIsReplaced()
    {
        QFETCH(QByteArray, damaged);
        TestHome home;
        QDir().mkpath(storageDirectory());
        QFile secret(storageDirectory() + "/store.secret");
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write(damaged);
        secret.close();

        // Sealing a protected value is what needs the secret, so this write has to replace the
        // damaged file first.
        QCoro::waitFor(QCoro::waitFor(PreferencesStore::instance())->setString("token", "t"));
        QCOMPARE(reloadedPreferences()->getString("token"), std::optional<QString>("t"));
        QCOMPARE(QFileInfo(secret.fileName()).size(), 32);
        // Hidden files are listed as well: no temporary file and no copy of the damaged secret may
        // stay behind.
        QCOMPARE(QDir(storageDirectory()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"preferences.json", "store.secret"}));
    }

    void removeAndClear()
    {
        TestHome home;
        PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
        QCoro::waitFor(store->setString("email", "e"));
        QCoro::waitFor(store->setString("token", "t"));
        QCoro::waitFor(store->remove("token"));
        // Removing a key that does not exist is no error and must leave the other entries alone.
        QCoro::waitFor(store->remove("never_written"));
        QCOMPARE(reloadedPreferences()->keys(), QStringList{"email"});

        // Cleared through one instance and checked through the next, so the empty state must have
        // reached the file.
        QCoro::waitFor(reloadedPreferences()->clear());
        QCOMPARE(reloadedPreferences()->keys(), QStringList());

        QCoro::waitFor(DocumentStore::instance().open());
        QCoro::waitFor(DocumentStore::instance().write("last_wg_server", "Berlin"));
        QCoro::waitFor(DocumentStore::instance().remove("last_wg_server"));
        QCoro::waitFor(DocumentStore::instance().open()); // opening again is harmless
        QVERIFY(!DocumentStore::instance().read("last_wg_server"));
    }

    void documentStoreKeepsJsonValues()
    {
        TestHome home;
        const Json history = Json::array({"one", "two"});
        QCoro::waitFor(DocumentStore::instance().open());
        QCoro::waitFor(DocumentStore::instance().write("wg_connection_history", history));
        DocumentStore::resetInstance();
        // Before open() a read answers absent instead of failing, even though the value is already
        // on disk.
        QVERIFY(!DocumentStore::instance().read("wg_connection_history")); // not open yet
        QCoro::waitFor(DocumentStore::instance().open());
        QVERIFY(DocumentStore::instance().read("wg_connection_history") == std::optional<Json>(history));
    }

    void aDamagedFileIsMovedAsideAndTheStoreStartsEmpty()
    {
        TestHome home;
        QDir().mkpath(storageDirectory());
        QFile damaged(storageDirectory() + "/preferences.json");
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        // The JSON breaks off after a key, so the file cannot be parsed at all; this differs from
        // damage inside a single entry.
        damaged.write("{\"entries\": {\"email\": ");
        damaged.close();

        LogCapture log;
        PreferencesStore *store = reloadedPreferences();
        QCOMPARE(store->keys(), QStringList());
        QCOMPARE(log.lines().size(), 1);
        // The end of the new name is not fixed, so a pattern finds it. Exactly one match is
        // expected, and its bytes must equal the damaged content.
        const QStringList aside = QDir(storageDirectory()).entryList({"preferences.json.corrupt-*"});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(storeFileBytes(aside.first()), QByteArray("{\"entries\": {\"email\": "));
        QCoro::waitFor(store->setString("email", "new"));
        QCOMPARE(reloadedPreferences()->getString("email"), std::optional<QString>("new"));
    }

    // Entries written by a later version, in a form this one does not know, read as absent and
    // are written back unchanged.
    void entriesOfAnUnknownFormAreKept()
    {
        TestHome home;
        QDir().mkpath(storageDirectory());
        const Json unknown = Json::parse(R"({"chunked": ["a", "b"], "value2": 3})");
        // This entry is not even an object, so the loader cannot count on finding members in it.
        const Json odd = Json::parse(R"([1, 2])");
        QFile file(storageDirectory() + "/preferences.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        const Json doc{{"version", 1}, {"entries", {{"future", unknown}, {"odd", odd}, {"email", {{"value", "e"}}}}}};
        file.write(QByteArray::fromStdString(doc.dump()));
        file.close();

        PreferencesStore *store = reloadedPreferences();
        QCOMPARE(store->keys(), QStringList{"email"});
        QCOMPARE(store->get("future"), std::nullopt);
        // Both a changed value and a removal write the file again, and the unknown entries have to
        // come through each of them.
        QCoro::waitFor(store->setString("email", "new"));
        QCoro::waitFor(store->remove("email"));
        const Json after = Json::parse(storeFileBytes("preferences.json").toStdString());
        // If the entry were lost, value() would give null, and the comparison would fail without
        // an exception.
        QVERIFY(after.at("entries").value("future", Json()) == unknown);
        QVERIFY(after.at("entries").value("odd", Json()) == odd);

        // Writing the key itself replaces the unknown entry.
        QCoro::waitFor(store->setString("future", "now known"));
        QCOMPARE(reloadedPreferences()->getString("future"), std::optional<QString>("now known"));
    }

    // A write that cannot reach the disk fails towards the caller and changes nothing in memory.
    void aFailedWriteKeepsTheOldValue()
    {
        TestHome home;
        PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
        QCoro::waitFor(store->setString("email", "old"));
        // A folder in the file's place makes the atomic replace fail, even for root.
        const QString file = storageDirectory() + "/preferences.json";
        QVERIFY(QFile::remove(file));
        QVERIFY(QDir().mkdir(file));
        QVERIFY(failsWithStoreError(store->setString("email", "new")));
        // Memory must not run ahead of the disk: the new value may show only once the file has
        // been replaced. The failed removal below follows the same rule.
        QCOMPARE(store->getString("email"), std::optional<QString>("old"));
        QVERIFY(failsWithStoreError(store->remove("email")));
        QCOMPARE(store->getString("email"), std::optional<QString>("old"));
    }

    void aStoreFolderThatCannotBeMadeFailsTheOpen()
    {
        TestHome home;
        // Only the parent folder is made, which leaves the last part of the path free for the
        // blocking file.
        QDir().mkpath(QFileInfo(storageDirectory()).absolutePath());
        QFile blocker(storageDirectory()); // a file where the folder should be
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(failsWithStoreError(DocumentStore::instance().open()));
        QVERIFY(!DocumentStore::instance().isOpen());
        // A store that never opened refuses writes with a StoreError, whereas reading it would
        // answer absent.
        QVERIFY(failsWithStoreError(DocumentStore::instance().write("k", 1)));
    }

    void localTimestampText_data()
    {
        QTest::addColumn<int>("milliseconds");
        QTest::addColumn<int>("microseconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole second") << 0 << 0 << "2024-05-01 09:05:07.000";
        QTest::newRow("milliseconds") << 40 << 0 << "2024-05-01 09:05:07.040";
        // The microseconds are those beyond the whole milliseconds: 40 and 5 give .040005. When
        // they are zero the text stops after three digits, as in the rows above.
        QTest::newRow("microseconds") << 40 << 5 << "2024-05-01 09:05:07.040005";
        QTest::newRow("microseconds only") << 0 << 999 << "2024-05-01 09:05:07.000999";
    }

    void localTimestampText()
    {
        QFETCH(int, milliseconds);
        QFETCH(int, microseconds);
        QFETCH(QString, text);
        const LocalTimestamp stamp{QDateTime(QDate(2024, 5, 1), QTime(9, 5, 7, milliseconds), Qt::LocalTime), microseconds};
        QCOMPARE(stamp.toText(), text);
        const auto read = LocalTimestamp::fromText(text);
        QVERIFY(read);
        QCOMPARE(read->local, stamp.local);
        QCOMPARE(read->microseconds, microseconds);
        const LocalTimestamp now = LocalTimestamp::now();
        // Texts are compared here, which checks that a current time with whatever fraction it has
        // survives the way there and back.
        QCOMPARE(LocalTimestamp::fromText(now.toText())->toText(), now.toText());
    }

    void localTimestampTextRefusesOtherForms_data()
    {
        QTest::addColumn<QString>("text");
        // Refused in turn: no fraction, a T as separator, a zone letter, month 13, hour 24, a
        // fraction of four digits, and an empty text.
        for (const char *bad : {"2024-05-01 09:05:07", "2024-05-01T09:05:07.000", "2024-05-01 09:05:07.000Z",
                                "2024-13-01 09:05:07.000", "2024-05-01 24:05:07.000", "2024-05-01 09:05:07.0001", ""})
            QTest::newRow(bad) << QString::fromLatin1(bad);
    }

    void localTimestampTextRefusesOtherForms()
    {
        QFETCH(QString, text);
        QCOMPARE(LocalTimestamp::fromText(text).has_value(), false);
    }

    void indexText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("index");
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("twelve") << "12" << 12;
        // Accepting "012" would give one index two texts, and writing it back would yield "12".
        QTest::newRow("leading zero") << "012" << -1;
        QTest::newRow("sign") << "+1" << -1;
        QTest::newRow("negative") << "-1" << -1;
        QTest::newRow("space") << " 1" << -1;
        // Eleven digits exceed 2147483647, the largest 32-bit int; the text must be refused, not
        // wrapped around.
        QTest::newRow("too large") << "99999999999" << -1;
        QTest::newRow("empty") << "" << -1;
    }

    void indexText()
    {
        QFETCH(QString, text);
        QFETCH(int, index);
        const auto read = indexFromText(text);
        // The value -1 stands for "no index" in the rows, so an absent result is mapped to it.
        QCOMPARE(read.value_or(-1), index);
        // Refused texts have no index to write, so only accepted ones are turned back into text.
        if (index >= 0)
            QCOMPARE(indexToText(index), text);
    }
};

// Sets up a QCoreApplication without a GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestStores)
#include "tst_stores.moc"
