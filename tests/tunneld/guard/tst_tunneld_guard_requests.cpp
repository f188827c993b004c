// The guard's two requests through the daemon's socket: start's optional settings and setGuard,
// as they reach the manager, and what is refused before it is asked anything.
#include "service/daemon_server.h"
#include "tunnel/tunnel_manager.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace lumivane::tunneld;
using Json = protocol::Json;

// Lets the optional settings be a column of the test table, which addColumn and QFETCH can do only
// for a type known to Qt's meta-type system.
Q_DECLARE_METATYPE(std::optional<GuardSettings>)

class GuardRequestsTest : public QObject
{
    Q_OBJECT
private slots:
    // When this check fails, Qt Test runs none of the rows, so a run without root ends with this
    // one message.
    void initTestCase() { QVERIFY2(geteuid() == 0, "the server tests need root (socket ownership)"); }

    void requests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("code");                         // "ok", or the answer's code
        QTest::addColumn<QString>("error");                        // how the answer's text starts
        // Each row must hold a value here, even if only the defaults, because requests()
        // dereferences it without a check.
        QTest::addColumn<std::optional<GuardSettings>>("kept");    // what the manager keeps afterwards

        // dump() without an indent writes the JSON on a single line, which matters because
        // requests() ends the message with a newline.
        const auto line = [](Json request) { return QByteArray::fromStdString(request.dump()); };
        // update() adds the extra keys to a complete start request, so a row names just what it is
        // about. An empty extra is written Json::object(), since update() merges objects.
        const auto start = [](Json extra) {
            Json request = {{"id", 1}, {"op", "start"}, {"serverAddress", "node.example"}, {"config", "x"}, {"providerId", "p"}};
            request.update(extra);
            return request;
        };
        const auto setGuard = [](Json extra) {
            Json request = {{"id", 2}, {"op", "setGuard"}};
            request.update(extra);
            return request;
        };
        // The manager refuses the configuration "x" itself, after the settings went through; a start
        // that fails keeps nothing.
        QTest::newRow("start without settings")
            << line(start(Json::object())) << QStringLiteral("invalid-config") << QString() << std::optional(GuardSettings{});
        // Valid settings get past the request check, which shows in the code: "invalid-config"
        // comes from the manager, while a bad setting gives "refused".
        QTest::newRow("start with both") << line(start({{"killSwitch", "off"}, {"allowLan", true}}))
                                         << QStringLiteral("invalid-config") << QString() << std::optional(GuardSettings{});
        QTest::newRow("start with an unknown mode is refused before the manager")
            << line(start({{"killSwitch", "always"}})) << QStringLiteral("refused")
            << QStringLiteral("start: \"killSwitch\" must be") << std::optional(GuardSettings{});
        QTest::newRow("start with the LAN as a text is refused")
            << line(start({{"allowLan", "yes"}})) << QStringLiteral("refused")
            << QStringLiteral("start: \"allowLan\" must be") << std::optional(GuardSettings{});
        // The one row where the manager's settings change. Off differs from the default mode, so a
        // setGuard that answered ok without storing anything would fail here.
        QTest::newRow("setGuard") << line(setGuard({{"killSwitch", "off"}, {"allowLan", false}})) << QStringLiteral("ok")
                                  << QString() << std::optional(GuardSettings{GuardSettings::Off, false});
        // Unlike start, setGuard takes no defaults for a key left out: a valid killSwitch alone is
        // refused and not stored either.
        QTest::newRow("setGuard without allowLan")
            << line(setGuard({{"killSwitch", "auto"}})) << QStringLiteral("refused")
            << QStringLiteral("setGuard: \"allowLan\" is missing") << std::optional(GuardSettings{});
        // The sign-in window: refused while nothing blocks, and its arguments checked first.
        QTest::newRow("portalWindow while nothing blocks")
            << line({{"id", 3}, {"op", "portalWindow"}, {"open", true}}) << QStringLiteral("refused")
            << QStringLiteral("nothing blocks this network") << std::optional(GuardSettings{});
        // Closing is accepted with no window open, while opening under the same conditions is
        // refused in the row above.
        QTest::newRow("portalWindow closed while none is open")
            << line({{"id", 4}, {"op", "portalWindow"}, {"open", false}}) << QStringLiteral("ok") << QString()
            << std::optional(GuardSettings{});
        QTest::newRow("portalWindow without open") << line({{"id", 5}, {"op", "portalWindow"}}) << QStringLiteral("refused")
                                                    << QStringLiteral("portalWindow needs a boolean") << std::optional(GuardSettings{});
        QTest::newRow("checkNetwork of an https page")
            << line({{"id", 6}, {"op", "checkNetwork"}, {"url", "https://192.0.2.9/"}}) << QStringLiteral("refused")
            << QStringLiteral("checkNetwork needs a plain http:// URL") << std::optional(GuardSettings{});
        // A value of the wrong type gets a different text from a string with the wrong scheme, so
        // the two checks are told apart.
        QTest::newRow("checkNetwork with a number") << line({{"id", 7}, {"op", "checkNetwork"}, {"url", 80}})
                                                     << QStringLiteral("refused") << QStringLiteral("checkNetwork takes a string")
                                                     << std::optional(GuardSettings{});
        QTest::newRow("checkNetwork without a page: NetworkManager's word only")
            << line({{"id", 8}, {"op", "checkNetwork"}}) << QStringLiteral("ok") << QString() << std::optional(GuardSettings{});
    }

    void requests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, code);
        QFETCH(QString, error);
        QFETCH(std::optional<GuardSettings>, kept);

        // Folder, manager and server are new for each row, so settings kept by one row cannot
        // reach the next.
        QTemporaryDir dir;
        ManagerOptions managerOptions;
        managerOptions.stateDirectory = dir.filePath(QStringLiteral("state"));
        // The remainder has at most six digits, so the name has at most nine characters and fits
        // the 15 Linux allows an interface. Process 4194303 gives "lvq194303".
        managerOptions.interfaceName = QStringLiteral("lvq%1").arg(QCoreApplication::applicationPid() % 1000000);
        TunnelManager manager(managerOptions);
        // Here and for listen() below, the result is an error text and empty means success.
        QCOMPARE(manager.prepareStateDirectory(), QString());
        ServerOptions serverOptions;
        serverOptions.socketPath = dir.filePath(QStringLiteral("run/tunneld.sock"));
        serverOptions.groupName = QStringLiteral("root");
        // The server holds a pointer to the manager. Declared after it, the server is destroyed
        // first.
        DaemonServer server(serverOptions, &manager);
        QCOMPARE(server.listen(), QString());

        QLocalSocket client;
        client.connectToServer(serverOptions.socketPath);
        QVERIFY(client.waitForConnected(5000));
        client.write(request + '\n');
        // This wait keeps the thread's event loop running, so the server object made in this
        // thread can read the request and answer it. A plain blocking wait on the client would
        // stop that loop.
        QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine(), 10000);
        const QByteArray line = client.readLine();
        const Json answer = Json::parse(line.toStdString());
        // A missing "ok" counts as false, so an answer without the field fails the row.
        if (code == QLatin1String("ok")) {
            QVERIFY2(answer.value("ok", false), line.constData());
        } else if (!code.isEmpty()) {
            QCOMPARE(QString::fromStdString(answer.value("code", "")), code);
            // An empty expected text is a prefix of anything, so the "invalid-config" rows check
            // the code alone.
            QVERIFY2(QString::fromStdString(answer.value("error", "")).startsWith(error), line.constData());
        }
        // Read after the answer has come, so the manager has already dealt with the request.
        QVERIFY(manager.guardSettings() == *kept);
    }
};

QTEST_GUILESS_MAIN(GuardRequestsTest)
#include "tst_tunneld_guard_requests.moc"
