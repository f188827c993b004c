// The command line against the real program: `lumivane status`, `connect`, ... driving a client
// that runs with its window (offscreen) and one that runs with --headless, with the development
// backend on loopback and no tunnel service (a connect then fails, and says why). Also: no
// client at all, a watch that follows a change, another user refused at the socket, and a
// status that answers while the backend keeps the client waiting.
#include "devbackend_process.h"
#include "tests/support/client_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <grp.h>
#include <pwd.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using lumivane::test::DevBackendProcess;
using lumivane::test::clientEnvironment;
using lumivane::test::readFile;
using lumivane::test::stopProcess;
using lumivane::test::writeFile;

namespace {

// This run's node, on a loopback address of this process's own: its port is fixed (5000).
QString nodeAddress()
{
    return lumivane::test::loopbackAddress(2);
}
const QStringList kStatusMembers{"version", "status",   "location",     "subServer", "publicIp", "connectedSeconds",
                                 "download", "upload",  "reconnecting", "guard",     "failure", "dns"};

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

// Why `json` does not fit its form in docs/status.schema.json (`form`: one of its $defs, or empty
// for the status itself); empty when it fits.
QString schemaProblem(const QByteArray &json, const QString &form)
{
    static const char *script = "import json, sys, jsonschema\n"
                                "schema = json.load(open(sys.argv[1]))\n"
                                "part = schema['$defs'][sys.argv[2]] if sys.argv[2] else schema\n"
                                "jsonschema.Draft202012Validator(part).validate(json.load(sys.stdin))\n";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(script),
                                                      QStringLiteral(LUMIVANE_STATUS_SCHEMA), form});
    python.write(json);
    python.closeWriteChannel();
    if (!python.waitForFinished(30000))
        return QStringLiteral("python3 did not finish");
    return python.exitCode() == 0 ? QString() : QString::fromUtf8(python.readAllStandardError());
}

} // namespace

class TestCommandLineClient : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    DevBackendProcess m_backend;
    QString m_fallbackToken = QStringLiteral("41|fallbackTokenForTheCommandLineTest0123456789abcd");
    QString m_nodeToken = QStringLiteral("node-token-for-the-command-line-test");
    QString m_password = QStringLiteral("shared-password-of-the-command-line-test");

    // A home of its own for each client, with the terms accepted and the settings given.
    QProcessEnvironment homeFor(const QString &name, const nlohmann::ordered_json &settings)
    {
        const QString home = m_dir.filePath(name);
        writeFile(home + QStringLiteral("/settings.json"), QByteArray::fromStdString(settings.dump()));
        writeFile(home + QStringLiteral("/data/lumivane/preferences.json"),
                  R"({"version":1,"entries":{"user_consent":{"value":true}}})");
        QProcessEnvironment environment = clientEnvironment(home);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("LUMIVANE_SETTINGS"), home + QStringLiteral("/settings.json"));
        environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), home + QStringLiteral("/no-daemon.sock"));
        return environment;
    }
    nlohmann::ordered_json backendSettings() const
    {
        return {{"backendBaseUrl", m_backend.url(QStringLiteral("backend")).toStdString()},
                {"fallbackApiToken", m_fallbackToken.toStdString()},
                {"fallbackNodeDomain", nodeAddress().toStdString()},
                {"nodeApiToken", m_nodeToken.toStdString()},
                {"speedProbeUrl", (m_backend.url(QStringLiteral("probe")) + QStringLiteral("/")).toStdString()},
                {"publicIpServiceUrl", (m_backend.url(QStringLiteral("echo")) + QStringLiteral("/")).toStdString()},
                {"guestEmail", "guest@lumivane.test"},
                {"sharedClientPassword", m_password.toStdString()},
                {"termsOfServiceUrl", "http://127.0.0.1:9/terms"},
                {"websiteUrl", "http://127.0.0.1:9/"}};
    }

    static Run run(const QProcessEnvironment &environment, const QStringList &arguments,
                   std::function<void()> childSetup = {}, const QString &program = QStringLiteral(LUMIVANE_HOST))
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        if (childSetup)
            process.setChildProcessModifier(childSetup);
        process.start(program, arguments);
        Run result;
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }
private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        writeFile(m_dir.filePath(QStringLiteral("fallback.token")), m_fallbackToken.toUtf8());
        writeFile(m_dir.filePath(QStringLiteral("node.token")), m_nodeToken.toUtf8());
        QVERIFY2(m_backend.start({QStringLiteral("--backend-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--generate"),
                                  QStringLiteral("3"), QStringLiteral("--fallback-api-token-file"),
                                  m_dir.filePath(QStringLiteral("fallback.token")), QStringLiteral("--users"),
                                  m_dir.filePath(QStringLiteral("users.sqlite")), QStringLiteral("--node-listen"),
                                  nodeAddress(), QStringLiteral("--node-api-token-file"),
                                  m_dir.filePath(QStringLiteral("node.token")), QStringLiteral("--echo-listen"),
                                  QStringLiteral("127.0.0.1:0"), QStringLiteral("--probe-listen"), QStringLiteral("127.0.0.1:0"),
                                  QStringLiteral("--quiet")}),
                 qPrintable(m_backend.errorOutput()));
    }

    void withoutAClient_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("status") << QStringList{"status", "--json"} << 3;
        QTest::newRow("locations") << QStringList{"locations"} << 3;
        QTest::newRow("report") << QStringList{"report"} << 3;
        QTest::newRow("help needs none") << QStringList{"connect", "--help"} << 0;
        QTest::newRow("a usage error needs none") << QStringList{"status", "--frobnicate"} << 2;
    }
    void withoutAClient()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        const Run result = run(homeFor(QStringLiteral("nobody-runs"), backendSettings()), arguments);
        QCOMPARE(result.exitCode, exitCode);
        if (exitCode != 0) {
            QCOMPARE(result.err.count('\n'), 1); // one line, saying what to do
            QVERIFY(result.out.isEmpty());
        }
    }

    void againstARunningClient_data()
    {
        QTest::addColumn<QStringList>("clientArguments");
        QTest::newRow("with its window") << QStringList{};
        QTest::newRow("headless") << QStringList{QStringLiteral("--headless")};
    }
    void againstARunningClient()
    {
        QFETCH(QStringList, clientArguments);
        const QString name = clientArguments.isEmpty() ? QStringLiteral("window") : QStringLiteral("headless");
        const QProcessEnvironment environment = homeFor(name, backendSettings());
        QProcess client;
        client.setProcessEnvironment(environment);
        client.start(QStringLiteral(LUMIVANE_HOST), clientArguments);
        QVERIFY(client.waitForStarted());
        auto stopClient = qScopeGuard([&client] { stopProcess(client); });

        // The window's client loads the catalogue after its splash; the status answers before that.
        Run status;
        QTRY_COMPARE_WITH_TIMEOUT((status = run(environment, {"status", "--json"})).exitCode, 0, 20000);
        QCOMPARE(status.json().keys().size(), kStatusMembers.size());
        for (const QString &member : kStatusMembers)
            QVERIFY2(status.json().contains(member), qPrintable(member));
        QCOMPARE(status.json().value("version").toInt(), 1);
        QCOMPARE(status.json().value("status").toString(), QStringLiteral("Disconnected"));
        Run locations;
        QTRY_VERIFY_WITH_TIMEOUT(!(locations = run(environment, {"locations", "--json"})).json().value("locations").toArray().isEmpty(),
                                 30000);
        const QJsonObject first = locations.json().value("locations").toArray().first().toObject();
        const QString location = first.value("name").toString();
        const QString subServer = first.value("subServers").toArray().last().toObject().value("name").toString();
        QVERIFY(!location.isEmpty() && !subServer.isEmpty());

        struct Row
        {
            QStringList arguments;
            int exitCode;
            QStringList members;  // of the JSON printed, in this order; empty: nothing printed
            QString errorPart;    // of the one line on standard error, or empty for none
            QString form = {};    // its form in the schema; empty: the whole schema (the status)
        };
        const QString target = location.toUpper() + QLatin1Char('/') + subServer.toLower(); // any case
        const QList<Row> rows{
            {{"account", "--json"}, 0, {"version", "signedIn", "guest", "email"}, {}, "account"},
            {{"settings", "--json"}, 0, {"version", "settings"}, {}, "settings"},
            {{"settings", "allowLan", "on", "--json"}, 0, {"version", "settings"}, {}, "settings"},
            {{"settings", "allowLan", "maybe"}, 2, {}, "allowLan is on or off"},
            {{"settings", "noSuchSwitch"}, 2, {}, "no setting \"noSuchSwitch\""},
            {{"connect", "No Such Place", "--wait"}, 1, {}, "no location \"No Such Place\""},
            // The node hands out a configuration; the tunnel service is missing, and the wait says so.
            {{"connect", target, "--wait", "--timeout", "30", "--json"}, 1, kStatusMembers, "tunnel service is not running"},
            {{"disconnect", "--wait", "--json"}, 0, kStatusMembers, {}},
            {{"locations", "--json"}, 0, {"version", "locations"}, {}, "locations"},
            {{"status", "--json"}, 0, kStatusMembers, {}},
        };
        for (const Row &row : rows) {
            const Run result = run(environment, row.arguments);
            const QString what = row.arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") + QString::fromUtf8(result.err);
            QVERIFY2(result.exitCode == row.exitCode, qPrintable(what + QStringLiteral(" exit %1").arg(result.exitCode)));
            QCOMPARE(result.err.count('\n'), row.errorPart.isEmpty() ? 0 : 1);
            QVERIFY2(QString::fromUtf8(result.err).contains(row.errorPart), qPrintable(what));
            if (row.members.isEmpty()) {
                QVERIFY2(result.out.isEmpty(), qPrintable(what));
                continue;
            }
            QStringList members;
            const nlohmann::ordered_json printed = nlohmann::ordered_json::parse(result.out.toStdString());
            for (const auto &item : printed.items())
                members << QString::fromStdString(item.key());
            QCOMPARE(members, row.members);
            const QString problem = schemaProblem(result.out, row.form);
            QVERIFY2(problem.isEmpty(), qPrintable(what + problem));
        }
        // Start at login acts at once, with a window or without: the entry comes and goes.
        const QString autostart = environment.value("XDG_CONFIG_HOME") + QStringLiteral("/autostart/app.lumivane.Lumivane.desktop");
        QCOMPARE(run(environment, {"settings", "startAtLogin", "on"}).exitCode, 0);
        QTRY_VERIFY(QFileInfo::exists(autostart));
        QCOMPARE(run(environment, {"settings", "startAtLogin", "off"}).exitCode, 0);
        QTRY_VERIFY(!QFileInfo::exists(autostart));
        // The same file and value the Settings screen uses.
        QVERIFY(readFile(environment.value("XDG_CONFIG_HOME") + QStringLiteral("/lumivane/settings.json")).contains(R"("allowLan": true)"));
        // The selection the connect made is the list's.
        const Run after = run(environment, {"locations"});
        QVERIFY2(after.out.contains("* " + subServer.toUtf8()), after.out.constData());
        const Run human = run(environment, {"status"});
        QVERIFY2(human.out.startsWith("Disconnected\nLocation: " + location.toUtf8() + ", " + subServer.toUtf8() + "\n"),
                 human.out.constData());

        // A watch: one object now, one at the change, nothing for the rest.
        QProcess watch;
        watch.setProcessEnvironment(environment);
        watch.start(QStringLiteral(LUMIVANE_HOST), {"status", "--watch", "--json"});
        QVERIFY(watch.waitForStarted());
        QByteArray seen;
        QTRY_VERIFY_WITH_TIMEOUT((seen += watch.readAllStandardOutput()).count('\n') == 1, 10000);
        QCOMPARE(run(environment, {"settings", "killSwitch", "off"}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT((seen += watch.readAllStandardOutput()).count('\n') == 2, 10000);
        const QList<QByteArray> lines = seen.trimmed().split('\n');
        QCOMPARE(QJsonDocument::fromJson(lines[0]).object().value("guard").toBool(), true);
        QCOMPARE(QJsonDocument::fromJson(lines[1]).object().value("guard").toBool(), false);
        watch.terminate(); // Ctrl-C's like: the client forgets the watch
        QVERIFY(watch.waitForFinished(5000));
        QCOMPARE(run(environment, {"settings", "killSwitch", "on"}).exitCode, 0);

        // The report: written where asked, the user's alone, nothing secret left in it.
        const QString reportPath = environment.value("HOME") + QStringLiteral("/report.txt");
        const Run report = run(environment, {"report", "--output", reportPath, "--json"});
        QCOMPARE(report.exitCode, 0);
        QCOMPARE(report.json().value("path").toString(), reportPath);
        const QByteArray text = readFile(reportPath);
        QVERIFY(text.contains("== Client log"));
        QCOMPARE(QFileInfo(reportPath).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        for (const QString &secret : {m_fallbackToken, m_nodeToken, m_password, QStringLiteral("guest@lumivane.test")})
            QVERIFY2(!text.contains(secret.toUtf8()), qPrintable(secret));
        QCOMPARE(client.state(), QProcess::Running);
    }

    // A connect needs a client: it starts one without a window, which then serves the next commands.
    // Still one client per user: a second start of either kind hands over and ends.
    void connectStartsAHeadlessClient()
    {
        const QProcessEnvironment environment = homeFor(QStringLiteral("started-by-connect"), backendSettings());
        const QString lock = environment.value("XDG_RUNTIME_DIR");
        auto stopStarted = qScopeGuard([&] {
            // The started client's id is the lock file's first line.
            for (const QString &name : QDir(lock).entryList({QStringLiteral("lumivane-*.lock")}, QDir::Files)) {
                QFile file(lock + QLatin1Char('/') + name);
                const qint64 pid = file.open(QIODevice::ReadOnly) ? file.readLine().trimmed().toLongLong() : 0;
                if (pid > 0 && ::kill(pid_t(pid), SIGTERM) == 0)
                    QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(pid), 0) != 0, 10000);
            }
        });
        const Run connect = run(environment, {"connect", "--wait", "--timeout", "20"});
        QVERIFY2(connect.err.startsWith("lumivane: no client was running: started one without a window"), connect.err.constData());
        QVERIFY2(connect.exitCode == 1, connect.err.constData()); // no servers yet, or no tunnel service: one line says so
        QCOMPARE(connect.err.count('\n'), 2);
        QTRY_COMPARE_WITH_TIMEOUT(run(environment, {"status"}).exitCode, 0, 10000);
        for (const QStringList &again : {QStringList{QStringLiteral("--headless")}, QStringList{}}) {
            const Run second = run(environment, again);
            QCOMPARE(second.exitCode, 0);
            QVERIFY2(second.out.contains("already running"), second.out.constData());
        }
        QCOMPARE(run(environment, {"status"}).exitCode, 0);
    }

    // The socket's file is the user's alone; root passes that, so the client checks who is calling.
    void anotherUserIsRefused()
    {
        if (geteuid() != 0)
            QSKIP("needs root, to call as another user");
        const passwd *nobody = getpwnam("nobody");
        QVERIFY(nobody);
        const QProcessEnvironment environment = homeFor(QStringLiteral("refusing"), backendSettings());
        QProcess client;
        client.setProcessEnvironment(environment);
        client.start(QStringLiteral(LUMIVANE_HOST), {QStringLiteral("--headless")});
        QVERIFY(client.waitForStarted());
        auto stopClient = qScopeGuard([&client] { stopProcess(client); });
        QTRY_COMPARE_WITH_TIMEOUT(run(environment, {"status"}).exitCode, 0, 20000);
        // Opened to the other user, so that only the client's own check stands in the way: the way
        // in, the runtime folder as that user's own (else it would look in another), the socket.
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        const QString runtime = environment.value("XDG_RUNTIME_DIR");
        for (const QString &path : {m_dir.path(), environment.value("HOME")})
            QVERIFY(chmod(QFile::encodeName(path).constData(), 0755) == 0);
        QVERIFY(chown(QFile::encodeName(runtime).constData(), uid, gid) == 0);
        for (const QString &socket : QDir(runtime).entryList({QStringLiteral("lumivane-*.sock")}, QDir::System))
            QVERIFY(chmod(QFile::encodeName(runtime + QLatin1Char('/') + socket).constData(), 0777) == 0);
        const auto asNobody = [uid, gid] {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(99);
        };
        // The other user runs a copy of the program in this test's folder: the checkout may lie under
        // a home folder of 0700 (root's, in CI), out of that user's reach. The command line needs
        // nothing but the program and the engine library beside it.
        const QString copies = m_dir.filePath(QStringLiteral("nobody-bin"));
        QDir().mkpath(copies);
        QVERIFY(chmod(QFile::encodeName(copies).constData(), 0755) == 0);
        const QString program = copies + QStringLiteral("/lumivane");
        QVERIFY(QFile::copy(QStringLiteral(LUMIVANE_HOST), program));
        const QString engine = QFileInfo(QStringLiteral(LUMIVANE_HOST)).dir().filePath(QStringLiteral("liblumivane_uiengine.so"));
        QVERIFY(QFile::copy(engine, copies + QStringLiteral("/liblumivane_uiengine.so")));
        QProcessEnvironment nobodyEnvironment = environment;
        nobodyEnvironment.insert(QStringLiteral("LD_LIBRARY_PATH"), copies);
        const Run refused = run(nobodyEnvironment, {"status", "--json"}, asNobody, program);
        QVERIFY2(refused.exitCode == 1, refused.err.constData());
        QVERIFY(refused.out.isEmpty());
        QVERIFY2(refused.err.contains("belongs to another user"), refused.err.constData());
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += client.readAllStandardError()).contains("refused a connection from user"), 5000);
        QVERIFY(chown(QFile::encodeName(runtime).constData(), getuid(), getgid()) == 0);
        QCOMPARE(run(environment, {"status"}).exitCode, 0); // its own user still gets in
    }

    // A backend that takes the connection and never answers keeps the catalogue waiting; the
    // status answers all the same, from what the client knows.
    void statusAnswersWhileTheBackendHangs()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        nlohmann::ordered_json settings = backendSettings();
        settings["backendBaseUrl"] = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()).toStdString();
        settings["publicIpServiceUrl"] = QStringLiteral("http://127.0.0.1:%1/ip").arg(silent.serverPort()).toStdString();
        const QProcessEnvironment environment = homeFor(QStringLiteral("hanging"), settings);
        QProcess client;
        client.setProcessEnvironment(environment);
        client.start(QStringLiteral(LUMIVANE_HOST), {QStringLiteral("--headless")});
        QVERIFY(client.waitForStarted());
        auto stopClient = qScopeGuard([&client] { stopProcess(client); });
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 20000); // the client waits on it now
        const Run status = run(environment, {"status", "--json"});
        QCOMPARE(status.exitCode, 0);
        QCOMPARE(status.json().value("status").toString(), QStringLiteral("Disconnected"));
        QVERIFY(silent.isListening()); // and nothing was ever answered
    }
};

QTEST_GUILESS_MAIN(TestCommandLineClient)
#include "tst_command_line_client.moc"
