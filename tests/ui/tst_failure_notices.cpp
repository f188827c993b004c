// Failures reach the user: in the frame's message bar, and for a failed connect also under the
// home screen's status until the next tap; the log lines stay as they were. The tunnel side is
// the host's real tunnel service and daemon client, facing no daemon or one that turns this
// user away; the node and the backend are test servers.
#include "tests/ui/home_world.h"

#include "host/linux/native_services.h"

#include "app/provider/auth_provider.h"
#include "app/shell/message_bar.h"
#include "app/shell/notices.h"
#include "service/protocol.h"

#include "uiengine/engine.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

using namespace lumivane;
using namespace lumivane::test;

namespace {

// Both texts are compared whole with what the bar and the home screen show, so a change of wording
// in the app has to be repeated here, down to the command in it.
const QString kNotRunning =
    QStringLiteral("The Lumivane tunnel service is not running. Start it with: sudo systemctl enable --now lumivane-tunneld");
const QString kNotPermitted = QStringLiteral("You may not use the Lumivane tunnel service yet. Join its group with: sudo "
                                             "usermod -aG lumivane $USER, then log out and in again.");

// What a row breaks before it taps the main button. NoDaemon needs no step of its own, because
// nothing listens at the socket path unless a row starts a TurningAwayDaemon there.
enum class Fault { NoDaemon, DaemonTurnsUserAway, NodeRefuses, NodeDown };

// Turns every connection away as the daemon does a user outside its group: one line, then closed.
// It waits for the first request, as a daemon in another process has it by the time it looks.
class TurningAwayDaemon : public QLocalServer
{
public:
    // A socket file left at the path would make listen() fail, so it is removed first.
    explicit TurningAwayDaemon(const QString &path)
    {
        QLocalServer::removeServer(path);
        listen(path);
        connect(this, &QLocalServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting clients, so the loop takes
            // them until none is left.
            while (QLocalSocket *socket = nextPendingConnection()) {
                connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->write(tunneld::protocol::errorAnswer(
                        nullptr, {tunneld::ErrorCode::NotPermitted,
                                  QStringLiteral("permission denied: only root and members of group lumivane may use the "
                                                 "tunnel service")}));
                    // The socket still sends what is waiting to be written before it closes, so
                    // the client gets the error line and then the end of the connection.
                    socket->disconnectFromServer();
                });
                // Sockets handed out by the server are its children; without this each would stay
                // until the server itself goes.
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
};

} // namespace

// Needed for Fault to be a column of the test data. The macro has to stand outside any namespace,
// hence after the anonymous one is closed.
Q_DECLARE_METATYPE(Fault)

class TestFailureNotices : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Named to the daemon client through the environment and used again by TurningAwayDaemon, so a
    // daemon started by a row is the one the client finds.
    QString m_socketPath;
    std::unique_ptr<HomeWorld> w;
    // Carries the host's tunnel service. The app only borrows its messenger, so the messenger must
    // be taken back before the engine is destroyed.
    std::unique_ptr<uiengine::Engine> m_engine;

    // True only for a bar that is on show, has exactly this text and has the error tone. It does
    // not wait, so callers wait for the text first where it comes late.
    bool barShows(const QString &text) const
    {
        return MessageBar::instance()->isShown() && w->text("messageBarText") == text &&
               MessageBar::instance()->tone() == MessageBar::Tone::Error;
    }
    // Compares starts only, as a logged line may go on with details that differ from run to run.
    bool logHasLineStarting(const QString &start) const
    {
        return std::any_of(w->log.lines().begin(), w->log.lines().end(),
                           [&](const QString &line) { return line.startsWith(start); });
    }
    AuthProvider *auth() const { return AppScope::instance().authProvider(); }

    // Leaves home as the only screen on the stack. A check that fails in here returns from this
    // helper alone; the calling function still runs on, with the test already marked as failed.
    void backHome()
    {
        navigator()->replaceAll(QStringLiteral("Home"));
        QVERIFY(w->settlesAt(1));
        QTRY_COMPARE(w->current()->objectName(), QStringLiteral("homeScreen"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The path lies in the temporary directory, so a tunnel service installed on the machine
        // is never the one that answers.
        m_socketPath = m_dir.filePath(QStringLiteral("tunneld.sock"));
        // The host keeps one daemon client per process, made with this path.
        qputenv("LUMIVANE_TUNNELD_SOCKET", QFile::encodeName(m_socketPath));
        w = std::make_unique<HomeWorld>();
        w->serveStandardCatalogue();
        QVERIFY(w->openHome());

        // The host's own tunnel service in place of the scripted one.
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("data"))));
        QFile module(m_dir.filePath(QStringLiteral("data/app.so"))); // the engine only checks that it exists
        QVERIFY(module.open(QIODevice::WriteOnly));
        module.close();
        QString error;
        m_engine = uiengine::Engine::create({m_dir.filePath(QStringLiteral("data")), {}}, &error);
        // A failed creation leaves a null engine and puts the reason in `error`, which is printed
        // here.
        QVERIFY2(m_engine, qPrintable(error));
        // Registered before the app is given this engine's messenger, so that no call of the app
        // reaches the engine while the service is still absent.
        host::registerWireguardTunnel(m_engine->registrarFor(QStringLiteral("wireguard_tunnel")));
        setAppMessenger(m_engine->messenger());
    }

    // The order matters: the view goes first, while everything its screens may call still exists;
    // then the app lets go of the messenger, and only after that is the engine that owns it
    // destroyed.
    void cleanupTestCase()
    {
        w->view.reset();
        setAppMessenger(nullptr);
        m_engine.reset();
        w.reset();
    }

    // Runs before each row. The bar and the notices are single instances for the whole process,
    // and the log is kept across rows, so without clearing them a row could pass on what the row
    // before it left.
    void init()
    {
        MessageBar::instance()->dismiss();
        Notices::instance()->clearConnectionFailure();
        w->log.clear();
        backHome();
    }

    // The rows with a node name ask the world for its address, which works because Qt Test runs
    // initTestCase() before it collects the data.
    void aFailedConnectIsToldInTheBarAndUnderTheStatus_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("logged"); // the start of a line of the log, as before

        // The first two rows log the same line, for the retry, so only the text shown to the user
        // tells them apart.
        QTest::newRow("no tunnel service") << Fault::NoDaemon << kNotRunning
                                           << "Retrying WireGuard connection once after failure";
        QTest::newRow("the tunnel service turns the user away")
            << Fault::DaemonTurnsUserAway << kNotPermitted << "Retrying WireGuard connection once after failure";
        QTest::newRow("the node refuses this device")
            << Fault::NodeRefuses
            << QStringLiteral("The server %1 refused this device. Choose another location or try again later.").arg(w->nodeA())
            << "[Snackbar disabled] Config Error: Status: 401";
        QTest::newRow("the node does not answer")
            << Fault::NodeDown
            << QStringLiteral("The server %1 did not answer. Choose another location or try again later.").arg(w->nodeA())
            << "[Snackbar disabled] Config Endpoint Error: Error: Connection refused";
    }

    void aFailedConnectIsToldInTheBarAndUnderTheStatus()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, shown);
        QFETCH(QString, logged);

        // Lives as long as the row, also when a check fails and returns early, so the next row
        // does not meet this daemon at the shared path.
        std::unique_ptr<TurningAwayDaemon> daemon;
        if (fault == Fault::DaemonTurnsUserAway)
            daemon = std::make_unique<TurningAwayDaemon>(m_socketPath);
        // With its port closed the node refuses the connection at once, which gives the
        // "Connection refused" of the log without waiting for a timeout.
        if (fault == Fault::NodeDown)
            w->nodes[0].close();
        // Both the request that makes a configuration and every read of one are refused, so the
        // connect cannot get past the node by either way.
        if (fault == Fault::NodeRefuses) {
            w->nodes[0].route("POST", "/api/clients/generate", ScriptedResponse::json(401, j("{'message':'Unauthenticated.'}")));
            w->nodes[0].route("GET", "*", ScriptedResponse::json(401, j("{'message':'Unauthenticated.'}")));
        }

        // A precondition: the selected location must be the one served by the first node, since
        // that is the node the row breaks and the one the texts name.
        QCOMPARE(w->text("selectorText"), QStringLiteral("Germany. Frankfurt"));
        // Not there before the tap, so the line seen further down is the work of this row.
        QVERIFY(!w->shows("failureLine"));
        w->click(w->find("mainButton"));
        // Given 15 seconds, as the tunnel rows also go through a second attempt. On a timeout the
        // message shows the bar's last text and the logged notices, which tell how far the connect
        // came.
        QTRY_VERIFY2_WITH_TIMEOUT(w->text("messageBarText") == shown,
                                  qPrintable(w->text("messageBarText") + u'\n' + w->log.lines().filter("Snackbar").join(u'\n')),
                                  15000);
        QVERIFY(barShows(shown));
        QTRY_COMPARE(w->text("failureLine"), shown);
        QVERIFY(w->shows("failureLine"));
        // Compared with the status label as it is now, not with a fixed colour: the rule is that
        // the two lines match.
        QCOMPARE(w->find("failureLine")->property("color").value<QColor>(),
                 w->find("statusLabel")->property("color").value<QColor>());
        // Checked without waiting: by the time the notice is on show, its log line must have been
        // written.
        QVERIFY2(logHasLineStarting(logged), qPrintable(w->log.lines().join(u'\n')));
        // The row's name becomes the picture's name, with dashes for spaces: "no tunnel service"
        // gives "failure-no-tunnel-service".
        w->shoot(QStringLiteral("failure-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));

        // The bar goes by itself; the line stays until the user taps again.
        MessageBar::instance()->dismiss();
        // Gives a line that wrongly follows the bar the time to vanish; checked at once it would
        // still be there.
        QTest::qWait(100);
        QCOMPARE(w->text("failureLine"), shown);
        // The tap goes to the location selector because a tap on the main button would start
        // another connect, whose own failure could bring the line back.
        w->click(w->find("locationSelector"));
        QVERIFY(w->settlesAt(2));
        // Asked while the server list still covers home, so it is the tap that cleared the failure
        // and not the return to home.
        QCOMPARE(Notices::instance()->connectionFailure(), QString());
        navigator()->pop();
        QVERIFY(w->settlesAt(1));
        QVERIFY(!w->shows("failureLine"));

        // The node's address and port have to be the same as before, since the catalogue keeps
        // pointing there.
        if (fault == Fault::NodeDown)
            QVERIFY(w->nodes[0].listen(QHostAddress(w->nodeA()), 5000));
        // The nodes are shared by all rows, so the answers that refuse are replaced by ones that
        // let a device through.
        if (fault == Fault::NodeRefuses) {
            w->nodes[0].route("POST", "/api/clients/generate", ScriptedResponse::json(200, "{}"));
            w->nodes[0].route("GET", "*", ScriptedResponse::json(200, j("{'config':'[Interface]\\nAddress = 10.9.0.2/24\\n'}")));
        }
    }

    // An empty `shown` marks the sign-in that succeeds. "backend down" has an empty answer because
    // no server is there to give it.
    void signInNotices_data()
    {
        QTest::addColumn<QString>("backend"); // "up" or "down"
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("shown");  // empty: the bar stays away
        QTest::addColumn<QString>("logged"); // the line as it always was

        // The refusal comes with HTTP status 200, as all answers of this test do; only
        // 'status':false in the body makes it a failure, and the text shown is the server's own
        // message.
        QTest::newRow("wrong password") << "up" << j("{'status':false,'message':'These credentials do not match our records.'}")
                                        << "These credentials do not match our records."
                                        << "[Snackbar disabled] Login Failed: These credentials do not match our records.";
        QTest::newRow("backend down") << "down" << QByteArray()
                                      << "Cannot reach the Lumivane server. Check your internet connection and try again."
                                      << "[Snackbar disabled] Error: Connection refused";
        QTest::newRow("success") << "up"
                                 << j("{'status':true,'message':'Welcome back','access_token':'tok-7f3a9c2e51',"
                                      "'user':{'slug':'ann-lee','name':'Ann Lee','email':'ann@lumivane.test'}}")
                                 << QString() << "[Snackbar disabled] Success: Welcome back";
    }

    void signInNotices()
    {
        QFETCH(QString, backend);
        QFETCH(QByteArray, answer);
        QFETCH(QString, shown);
        QFETCH(QString, logged);

        // The settings hold for the whole process, so the untouched copy is kept to be put back at
        // the end.
        Settings values = settings();
        const Settings before = values;
        if (backend == QLatin1String("down"))
            values.backendBaseUrl = QStringLiteral("http://127.0.0.1:9"); // nothing listens there
        setSettingsForTesting(values);
        w->backend.route("POST", "/api/login", ScriptedResponse::json(200, answer));

        // Replaces home instead of covering it, so that a screen count of 1 is right for the login
        // page too.
        navigator()->replaceAll(QStringLiteral("Loginpage"));
        QTRY_COMPARE(w->current()->objectName(), QStringLiteral("loginScreen"));
        QVERIFY(w->settlesAt(1));
        auth()->setLoginEmail(QStringLiteral("ann@lumivane.test"));
        auth()->setLoginPassword(QStringLiteral("not-the-password"));
        w->click(w->find("loginActionButton"));
        // The log line is waited for first because every row has one, also the row without a bar;
        // the bar is looked at only after loading has ended.
        QTRY_VERIFY_WITH_TIMEOUT(w->log.contains(logged), 15000);
        QTRY_VERIFY(!auth()->isLoading());
        // On success the app moves on to home by itself and the bar stays away, though the log
        // still gets its line.
        if (shown.isEmpty()) {
            QTRY_COMPARE(w->current()->objectName(), QStringLiteral("homeScreen"));
            QVERIFY(!MessageBar::instance()->isShown());
        } else {
            QVERIFY(barShows(shown));
            w->shoot(QStringLiteral("failure-sign-in-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
            // A sign-in is no connection: home has nothing to say about it.
            QCOMPARE(Notices::instance()->connectionFailure(), QString());
        }
        // Undoes what the row changed: the address of the backend, and the token that the answer
        // of the successful row carries.
        setSettingsForTesting(before);
        w->forget(QStringLiteral("token"));
    }

    // A burst of failures shows its last, not a queue.
    void theLatestFailureReplacesTheOneShown()
    {
        // The two notices are raised with no turn of the event loop between them, and the check
        // follows directly, so the bar must take over the second one at once.
        raiseNotice({QStringLiteral("Config Endpoint Error"), QStringLiteral("Error: timed out"), NoticeCause::NodeUnreachable,
                     QStringLiteral("node-a.test"), true});
        // The text expected below differs from this title and message: the bar words the cause,
        // NoConfiguration, for the user.
        raiseNotice({QStringLiteral("WireGuard config not found"),
                     QStringLiteral("Could not retrieve WireGuard configuration."),
                     NoticeCause::NoConfiguration,
                     {},
                     true});
        QVERIFY(barShows(QStringLiteral("No connection settings could be had for this location. Choose another location.")));
        // Reports of steps that went well stay in the log.
        showSnackBar(QStringLiteral("WireGuard connected"), QStringLiteral("VPN connection started successfully."));
        QVERIFY(barShows(QStringLiteral("No connection settings could be had for this location. Choose another location.")));
        // The log line is built as title, colon, message, behind the fixed "[Snackbar disabled]"
        // mark.
        QVERIFY(w->log.contains(QStringLiteral("[Snackbar disabled] WireGuard connected: VPN connection started successfully.")));
    }
};

QTEST_MAIN(TestFailureNotices)
#include "tst_failure_notices.moc"
