// The user's whole journey through the real `lumivane` program, by clicks and typing only: the
// first run, a new account, a real WireGuard tunnel and back, the profile, and the account's
// deletion; then the shorter journeys where something is missing (the backend, a willing node,
// the tunnel daemon). The program runs on its own X display in the client namespace of the
// end-to-end set-up (a node with wireguard-go, the development backend over HTTPS with a
// throwaway CA, lumivane-tunneld); each step is checked on screen and pictured. The keyboard-only
// journey also reads the accessibility tree over AT-SPI at each screen and dialog. Needs root.
//   LUMIVANE_JOURNEY_SHOTS=<folder> keeps the pictures there (default: ./journey-shots).
#include "accessibility_bus.h"
#include "connection_lab.h"
#include "inspected_client.h"
#include "tests/support/client_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sodium.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace lumivane::test;
using Json = InspectedClient::Json;
using Expect = InspectedClient::Expect;

// A failed QVERIFY2 returns from the function it stands in, so STEP belongs in functions that
// return void. The helpers below return bool instead and are wrapped in STEP or QVERIFY by the
// test, which then ends at the failing step with the client's own reason.
#define STEP(expression) QVERIFY2(expression, qPrintable(m_client->lastError()))

namespace {

// The status table of the home screen.
constexpr auto kRed = "#ff0000";
// The button's label and the status label have shades of their own, one step apart: #ff7700
// against #ff7600 while connecting, #0b5b1a against #0b5a19 when connected. They cannot stand in
// for each other; the green of the button also colours its ring.
constexpr auto kOrangeLabel = "#ff7700";
constexpr auto kOrangeStatus = "#ff7600";
constexpr auto kGreenButton = "#0b5b1a";
constexpr auto kGreenStatus = "#0b5a19";
// What the user is told, in the message bar and under the home screen's status.
constexpr auto kBackendUnreachable = "Cannot reach the Lumivane server. Check your internet connection and try again.";
constexpr auto kNoServersYet = "Please wait while we fetch available servers.";
constexpr auto kNoTunnelService =
    "The Lumivane tunnel service is not running. Start it with: sudo systemctl enable --now lumivane-tunneld";
// Connects and disconnects wait on the node, wg-quick and wireguard-go.
constexpr int kTunnelMs = 45000;
// The splash stands for 6 seconds, then start-up reaches the backend.
constexpr int kSplashMs = 30000;

// A file that cannot be opened reads as empty. Callers notice it by what is missing: empty
// settings do not parse to an object, and an empty log makes waitForLog() go on waiting.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One plain HTTP GET from inside a network namespace, where the node is reachable: a thread of
// ours joins it (a network namespace belongs to a thread) and makes the request there.
QByteArray httpGetInNamespace(const QString &netns, const QString &host, quint16 port, const QByteArray &target,
                              const QByteArray &headers)
{
    // The worker writes into this by reference, and it is read only after join(), so the two
    // threads do not touch it at once. Each failure on the way, from opening the namespace to
    // sending, leaves it empty.
    QByteArray response;
    const QByteArray nsPath = QFile::encodeName(QStringLiteral("/run/netns/") + netns);
    const QByteArray hostBytes = host.toLatin1();
    std::thread worker([&] {
        const int ns = open(nsPath.constData(), O_RDONLY | O_CLOEXEC);
        // setns() moves just the calling thread, so the test's main thread stays in its own
        // namespace and the switch needs no undoing: it ends with the worker.
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
            return;
        close(ns);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Ten seconds limit each send and each receive. A node that accepts the connection and
        // then says nothing ends the read loop, and join() does not wait for good.
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, hostBytes.constData(), &address.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            // `headers` is pasted in as it is, so every header in it has to end with its own
            // "\r\n". "Connection: close" makes the node end the stream after its answer, and that
            // end is what stops the recv() loop; without it the loop would sit until the time
            // limit.
            const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + hostBytes + "\r\n" + headers +
                                       "Connection: close\r\n\r\n";
            // A request sent only in part counts as failed. MSG_NOSIGNAL turns a connection closed
            // by the other side into an error here, where a SIGPIPE would end the whole test
            // program.
            if (send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
                char buffer[4096];
                ssize_t n;
                while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                    response.append(buffer, n);
            }
        }
        close(fd);
    });
    worker.join();
    // The body starts four bytes after the start of the blank line's "\r\n\r\n". The status line
    // is dropped with the headers, so the body of a refusal comes back like any other and the
    // caller has to look for what it expects in it. An answer with no end of headers gives an
    // empty result.
    const qsizetype split = response.indexOf("\r\n\r\n");
    return split < 0 ? QByteArray() : response.mid(split + 4);
}

} // namespace

// The lab is set up once for all the journeys, while each journey starts a client of its own with
// a fresh home, so that consent, sign-in and settings begin anew every time. A journey changes
// what its client meets through the settings file and environment it passes to startClient(), then
// acts and looks through the inspector. Most journeys end by stopping the client and asking the
// lab what is left of the tunnel.
class JourneyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Skipping in initTestCase() skips every journey, so a run without root reports a skip and
        // not a row of failures.
        if (geteuid() != 0)
            QSKIP("the journeys need root (network namespaces, a real tunnel); run as root to take them");
        QVERIFY(m_dir.isValid());
        // libsodium has to be initialised before randombytes_buf() is used. It returns 0 the first
        // time, 1 when that was done already and -1 on failure, hence the test for zero or more.
        QVERIFY(sodium_init() >= 0);
        const QString problem = m_lab.setUp();
        QVERIFY2(problem.isEmpty(), qPrintable(problem + u'\n' + QString::fromUtf8(m_lab.serviceLogs())));
        // With exceptions switched off, text that is no JSON gives a discarded value, which the
        // is_object() test below turns into a failure. settingsWith() later builds its variants
        // from this copy.
        m_settings = nlohmann::ordered_json::parse(readAll(m_lab.settingsPath()).toStdString(), nullptr, false);
        QVERIFY(m_settings.is_object());
        const QString shots = qEnvironmentVariable("LUMIVANE_JOURNEY_SHOTS");
        // An absolute path names the same folder for a process with another working directory too.
        // A relative LUMIVANE_JOURNEY_SHOTS is taken from where the test was started.
        m_shots = QDir(shots.isEmpty() ? QDir::current().filePath(QStringLiteral("journey-shots")) : shots).absolutePath();
    }

    // Runs after each journey, also after one that failed half-way with its client still up. The
    // client is stopped before its output is read, so that its last lines are there. There may be
    // no client at all, for instance when the accessibility bus did not start and the journey
    // ended before startClient().
    void cleanup()
    {
        if (m_client) {
            m_client->stop();
            if (QTest::currentTestFailed())
                qWarning("client output:\n%s\n%s", m_client->output().constData(), m_lab.serviceLogs().constData());
        }
        m_client.reset();
    }

    void cleanupTestCase() { m_lab.tearDown(); }

    void theWholeJourney()
    {
        const QString name = QStringLiteral("AnnJourney");
        const QString email = QStringLiteral("ann.journey@lumivane.test");
        QByteArray random(12, '\0');
        randombytes_buf(random.data(), size_t(random.size()));
        const QString password = QStringLiteral("Journey#") + QString::fromLatin1(random.toHex());
        startClient(m_lab.settingsPath());

        // The splash, then the consent.
        STEP(m_client->waitForMoment({QStringLiteral("onboardingTitle"), QStringLiteral("text"), "Lumivane"},
                                     {{QStringLiteral("onboardingTagline"), QStringLiteral("text"), "Fast, Unbreakable & Invisible Browsing"},
                                      {QStringLiteral("onboardingVersion"), QStringLiteral("text"), "Version 1.0.0"}},
                                     shot(QStringLiteral("onboarding"))));
        // The long limit covers the six seconds of the splash and the start-up work that follows
        // it.
        STEP(m_client->waitForScreen(QStringLiteral("consentScreen"), kSplashMs));
        // An opacity of 1 means the fade-in is over. The button is checked at that same moment,
        // which shows that it starts out disabled, and the picture does not catch a half-faded
        // page.
        STEP(m_client->waitForMoment({QStringLiteral("consentContent"), QStringLiteral("opacity"), 1},
                                     {{QStringLiteral("consentTitle"), QStringLiteral("text"), "Welcome to Lumivane"},
                                      {QStringLiteral("continueLabel"), QStringLiteral("text"), "Accept Terms to Continue"},
                                      {QStringLiteral("continueButton"), QStringLiteral("enabled"), false}},
                                     shot(QStringLiteral("consent")), 5000));
        // The header has an animation of its own; the click below waits until it has reached full
        // size too.
        STEP(m_client->waitFor(QStringLiteral("consentHeader"), QStringLiteral("scale"), 1, 5000));
        STEP(m_client->click(QStringLiteral("consentCheckBox")));
        // The tick changes the wording and the enabled state of the button together, so both are
        // checked at one moment.
        STEP(m_client->waitForMoment({QStringLiteral("continueLabel"), QStringLiteral("text"), "Start Your Journey"},
                                     {{QStringLiteral("continueButton"), QStringLiteral("enabled"), true}}));
        QTest::qWait(400); // the card's change of look ends
        STEP(m_client->screenshot(shot(QStringLiteral("consent-ticked"))));
        STEP(m_client->click(QStringLiteral("continueButton")));

        // Sign-in, with the welcome on the frame; a new account on the backend.
        STEP(m_client->waitForScreen(QStringLiteral("loginScreen")));
        STEP(m_client->waitForMoment({QStringLiteral("messageBarText"), QStringLiteral("text"), "Welcome to Lumivane! 🎉"}, {},
                                     shot(QStringLiteral("sign-in-welcome"))));
        STEP(m_client->click(QStringLiteral("signUpLink")));
        STEP(m_client->waitForScreen(QStringLiteral("signupScreen")));
        // fill() also waits until the field holds the text, so a lost key fails here, at its
        // field, and not later as a sign-up the backend refuses.
        STEP(fill(QStringLiteral("signupNameInput"), name));
        STEP(fill(QStringLiteral("signupEmailInput"), email));
        STEP(fill(QStringLiteral("signupPasswordInput"), password));
        // The welcome message leaves by itself; waiting for that keeps it out of the picture.
        STEP(m_client->waitFor(QStringLiteral("messageBar"), QStringLiteral("visible"), false, 8000));
        STEP(m_client->screenshot(shot(QStringLiteral("sign-up"))));
        STEP(m_client->click(QStringLiteral("signupActionButton")));
        // Signing up leads back to the sign-in screen, not into the app, so the same email and
        // password are typed once more. The backend has to know the new account for the next step
        // to work.
        STEP(m_client->waitForScreen(QStringLiteral("loginScreen"), 15000));
        STEP(fill(QStringLiteral("loginEmailInput"), email));
        STEP(fill(QStringLiteral("loginPasswordInput"), password));
        STEP(m_client->screenshot(shot(QStringLiteral("sign-in"))));
        STEP(m_client->click(QStringLiteral("loginActionButton")));

        // Home, disconnected, on the first location.
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen"), 20000));
        // The two labels use the same words for different things. The status label's "DISCONNECT"
        // in red means that there is no tunnel, while the main button's label names what a tap
        // would do, here "CONNECT". With a tunnel up it is the status "CONNECTED" and the button
        // "DISCONNECT".
        STEP(m_client->waitForMoment({QStringLiteral("selectorText"), QStringLiteral("text"), "Germany. Frankfurt 1"},
                                     {{QStringLiteral("statusLabel"), QStringLiteral("text"), "DISCONNECT"},
                                      {QStringLiteral("statusLabel"), QStringLiteral("color"), kRed},
                                      {QStringLiteral("mainButtonLabel"), QStringLiteral("text"), "CONNECT"},
                                      {QStringLiteral("mainButtonLabel"), QStringLiteral("color"), kRed},
                                      {QStringLiteral("mainButtonRing"), QStringLiteral("border.color"), "#4d50919f"},
                                      {QStringLiteral("idleTime"), QStringLiteral("text"), "00:00:00"}},
                                     shot(QStringLiteral("home-disconnected")), 10000));

        // The server list: the whole catalogue, a search, one location unfolded, a sub-server.
        STEP(m_client->click(QStringLiteral("locationSelector")));
        STEP(m_client->waitForScreen(QStringLiteral("serverListScreen")));
        // The numbers in the names are positions in the list as shown: 0 Germany, 1 France, 2
        // Netherlands. The last of them is awaited, and the two before it are checked at that
        // moment.
        STEP(m_client->waitForMoment({QStringLiteral("locationBlock2/locationName"), QStringLiteral("text"), "Netherlands"},
                                     {{QStringLiteral("locationBlock0/locationName"), QStringLiteral("text"), "Germany"},
                                      {QStringLiteral("locationBlock1/locationName"), QStringLiteral("text"), "France"}}));
        // "Ready" means the flag's image has been loaded; a picture taken earlier could show an
        // empty place.
        STEP(m_client->waitFor(QStringLiteral("locationBlock2/locationFlag"), QStringLiteral("status"), "Ready"));
        STEP(m_client->screenshot(shot(QStringLiteral("server-list-folded"))));
        STEP(m_client->click(QStringLiteral("searchField")));
        STEP(m_client->type(QStringLiteral("nether")));
        // The search leaves one location, which moves up: Netherlands was block 2 in the whole
        // list and is block 0 now. That block 1 is gone shows that the filter has worked, and the
        // steps below count by the new positions.
        STEP(m_client->waitForMoment({QStringLiteral("locationBlock1"), QStringLiteral("found"), false},
                                     {{QStringLiteral("locationBlock0/locationName"), QStringLiteral("text"), "Netherlands"},
                                      {QStringLiteral("searchField"), QStringLiteral("text"), "nether"}},
                                     shot(QStringLiteral("server-list-searched"))));
        STEP(m_client->click(QStringLiteral("locationBlock0/locationRow")));
        STEP(m_client->waitForMoment({QStringLiteral("locationBlock0/unfoldedIndicator"), QStringLiteral("visible"), true},
                                     {{QStringLiteral("locationBlock0/serverItemName"), QStringLiteral("text"), "Amsterdam 1"}},
                                     shot(QStringLiteral("server-list-unfolded"))));
        // Items of the same name are told apart by an index from 0, so 1 is the second sub-server
        // of the block. The click that follows uses the same index.
        QCOMPARE(m_client->text(QStringLiteral("locationBlock0/serverItemName"), 1), QStringLiteral("Amsterdam 2"));
        STEP(m_client->click(QStringLiteral("locationBlock0/serverItem"), 1));

        // The choice connects at once: "Connecting", then a real tunnel. The node here answers so
        // fast that the connection may be up before the list has finished sliding away, so the
        // "Connecting" moment is caught on the way back (unpictured: the UI tests picture it still).
        STEP(m_client->waitForMoment({QStringLiteral("statusLabel"), QStringLiteral("text"), "CONNECTING..."},
                                     {{QStringLiteral("statusLabel"), QStringLiteral("color"), kOrangeStatus},
                                      {QStringLiteral("mainButtonLabel"), QStringLiteral("text"), "CONNECTING..."},
                                      {QStringLiteral("mainButtonLabel"), QStringLiteral("color"), kOrangeLabel},
                                      {QStringLiteral("mainButtonRing"), QStringLiteral("border.color"), "#87040404"}},
                                     {}, kTunnelMs));
        // The status is caught while the list may still be sliding away, so the home screen itself
        // is awaited separately before its texts are read.
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen")));
        QCOMPARE(m_client->text(QStringLiteral("selectorText")), QStringLiteral("Netherlands. Amsterdam 2"));
        STEP(m_client->waitForMoment({QStringLiteral("statusLabel"), QStringLiteral("text"), "CONNECTED"},
                                     {{QStringLiteral("statusLabel"), QStringLiteral("color"), kGreenStatus},
                                      {QStringLiteral("mainButtonLabel"), QStringLiteral("text"), "DISCONNECT"},
                                      {QStringLiteral("mainButtonLabel"), QStringLiteral("color"), kGreenButton},
                                      {QStringLiteral("mainButtonRing"), QStringLiteral("border.color"), kGreenButton}},
                                     {}, kTunnelMs));
        // The lab's answer does not come from the client, so it shows that the interface exists
        // and not just that the screen says so. It is an empty string when there is no tunnel,
        // which is what the checks after a disconnect compare with.
        const QString address = m_lab.tunnelAddress();
        QVERIFY2(address.startsWith(ConnectionLab::tunnelNetworkPrefix()), qPrintable(address));
        // The public IP seen through the tunnel is the tunnel's own address; the speed tiles fill.
        STEP(m_client->waitForText(QStringLiteral("ipLine"), QStringLiteral("IP: ") + address, 20000));
        // The look-ahead turns down a plain zero followed by the unit: "0 KBp/s" and "0.00 KBp/s"
        // do not match. "0.4 KBp/s" does, because after the 0 the look-ahead wants zeros or a
        // space and finds ".4", and so does "12.5 KBp/s".
        const QString positive = QStringLiteral("^(?!0+(\\.0+)? )\\d+(\\.\\d+)? KBp/s$");
        STEP(m_client->waitForPattern(QStringLiteral("downloadTileFigure"), positive, 20000));
        STEP(m_client->waitForPattern(QStringLiteral("uploadTileFigure"), positive, 20000));
        // This form fits only the first minute of a connection; from 00:01:00 on it would no
        // longer match.
        STEP(m_client->waitForPattern(QStringLiteral("connectionTimer"), QStringLiteral("^00:00:\\d\\d$"), 5000));
        STEP(m_client->screenshot(shot(QStringLiteral("home-connected"))));

        // The main button asks first; "Disconnect" ends the tunnel.
        STEP(m_client->click(QStringLiteral("mainButton")));
        STEP(m_client->waitForMoment({QStringLiteral("wireguardConfirm"), QStringLiteral("opened"), true},
                                     {{QStringLiteral("wireguardConfirmTitle"), QStringLiteral("text"), "Disconnect VPN"},
                                      {QStringLiteral("wireguardConfirmMessage"), QStringLiteral("text"),
                                       "Are you sure you want to disconnect from the VPN?"}},
                                     shot(QStringLiteral("disconnect-confirmation"))));
        STEP(m_client->click(QStringLiteral("wireguardConfirmDisconnect")));
        // The tap on "Disconnect" starts the work and does not wait for it, so the status gets the
        // long tunnel limit. All four values belong to one state and are checked together.
        STEP(m_client->waitForMoment({QStringLiteral("statusLabel"), QStringLiteral("text"), "DISCONNECT"},
                                     {{QStringLiteral("statusLabel"), QStringLiteral("color"), kRed},
                                      {QStringLiteral("mainButtonLabel"), QStringLiteral("text"), "CONNECT"},
                                      {QStringLiteral("mainButtonLabel"), QStringLiteral("color"), kRed}},
                                     {}, kTunnelMs));
        // The address line is not merely emptied without a tunnel: the item itself is gone, hence
        // "found" and not "text".
        STEP(m_client->waitFor(QStringLiteral("ipLine"), QStringLiteral("found"), false));
        // The interface is asked for repeatedly, because the screen's status and the end of the
        // interface need not fall in the same instant.
        QTRY_COMPARE_WITH_TIMEOUT(m_lab.tunnelAddress(), QString(), 10000);
        STEP(m_client->waitFor(QStringLiteral("wireguardConfirm"), QStringLiteral("found"), false));
        STEP(m_client->screenshot(shot(QStringLiteral("home-disconnected-after-tunnel"))));

        // The side menu, the account, and back.
        STEP(openSideMenu());
        QCOMPARE(m_client->text(QStringLiteral("myAccountEntryText")), QStringLiteral("My Account"));
        QCOMPARE(m_client->text(QStringLiteral("deleteAccountEntryText")), QStringLiteral("Delete Account"));
        STEP(m_client->screenshot(shot(QStringLiteral("side-menu"))));
        STEP(m_client->click(QStringLiteral("myAccountEntry")));
        STEP(m_client->waitForScreen(QStringLiteral("profileScreen")));
        // Name and email are the ones typed at sign-up, so the profile shows this account and not
        // a guest. They are converted to std::string because the expected values are JSON.
        STEP(m_client->waitForMoment({QStringLiteral("profileEmailValue"), QStringLiteral("text"), email.toStdString()},
                                     {{QStringLiteral("profileNameValue"), QStringLiteral("text"), name.toStdString()},
                                      {QStringLiteral("profileRoleValue"), QStringLiteral("text"), "user"}},
                                     shot(QStringLiteral("profile-signed-in"))));
        STEP(m_client->click(QStringLiteral("profileBack")));
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen")));

        // The settings: start at login writes its entry at once, the choice is in the user's
        // settings file, and switching it off removes the entry again.
        STEP(openSideMenu());
        STEP(m_client->click(QStringLiteral("settingsEntry")));
        STEP(m_client->waitForScreen(QStringLiteral("settingsScreen")));
        const QString entry = m_client->home() + QStringLiteral("/config/autostart/app.lumivane.Lumivane.desktop");
        const QString userSettings = m_client->home() + QStringLiteral("/config/lumivane/settings.json");
        // The entry must be absent beforehand, or finding it after the click would prove nothing
        // about the switch.
        QVERIFY(!QFile::exists(entry));
        STEP(m_client->click(QStringLiteral("startAtLoginRowSwitch")));
        STEP(m_client->waitFor(QStringLiteral("startAtLoginRowSwitch"), QStringLiteral("checked"), true));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(entry), 5000);
        {
            // The settings file is read once, without waiting, so the choice has to be saved by
            // the time the autostart entry appears. A missing key counts as false and fails the
            // check. The braces close the file before the switch is used again.
            QFile file(userSettings);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const auto kept = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
            QVERIFY(kept.is_object() && kept.value("startAtLogin", false));
        }
        STEP(m_client->click(QStringLiteral("startAtLoginRowSwitch")));
        STEP(m_client->waitFor(QStringLiteral("startAtLoginRowSwitch"), QStringLiteral("checked"), false));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(entry), 5000);
        STEP(m_client->click(QStringLiteral("settingsBack")));
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen")));

        // Deleting the account: the question, the typed word, the backend's yes.
        STEP(openSideMenu());
        STEP(m_client->click(QStringLiteral("deleteAccountEntry")));
        // Deleting takes two dialogs. This first one only leads to the second, whose confirm
        // button stays disabled until the word has been typed.
        STEP(m_client->waitForMoment({QStringLiteral("deleteAccountDialog"), QStringLiteral("opened"), true},
                                     {{QStringLiteral("deleteAccountTitle"), QStringLiteral("text"), "Delete Account"}},
                                     shot(QStringLiteral("delete-question"))));
        STEP(m_client->click(QStringLiteral("deleteAccountDelete")));
        STEP(m_client->waitForMoment({QStringLiteral("finalDeleteDialog"), QStringLiteral("opened"), true},
                                     {{QStringLiteral("finalDeleteTitle"), QStringLiteral("text"), "Final Confirmation"},
                                      {QStringLiteral("finalDeleteConfirm"), QStringLiteral("enabled"), false}},
                                     shot(QStringLiteral("delete-final-confirmation"))));
        // The field has the focus as the dialog opens: no click before typing.
        STEP(m_client->type(QStringLiteral("delete")));
        // The button's new state and the typed word are checked at the same moment, which ties the
        // one to the other.
        STEP(m_client->waitForMoment({QStringLiteral("finalDeleteConfirm"), QStringLiteral("enabled"), true},
                                     {{QStringLiteral("finalDeleteInput"), QStringLiteral("text"), "delete"}},
                                     shot(QStringLiteral("delete-final-confirmation-typed"))));
        STEP(m_client->click(QStringLiteral("finalDeleteConfirm")));
        // This dialog waits on the backend's answer, hence a longer limit than for the two dialogs
        // before it.
        STEP(m_client->waitForMoment({QStringLiteral("deletionSuccessDialog"), QStringLiteral("opened"), true},
                                     {{QStringLiteral("deletionSuccessTitle"), QStringLiteral("text"), "Account Deleted"},
                                      {QStringLiteral("deletionSuccessMessage"), QStringLiteral("text"),
                                       "Your account has been successfully deleted. Thank you for using Lumivane."}},
                                     shot(QStringLiteral("delete-success")), 15000));
        STEP(m_client->click(QStringLiteral("returnToLogin")));
        STEP(m_client->waitForScreen(QStringLiteral("onboardingScreen")));
        // Consent was given: the splash leads to the home screen, now as a guest.
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen"), kSplashMs));

        // The client is stopped before anything is searched, so its files and output are complete.
        // The object itself stays until cleanup(), and with it the temporary home that the checks
        // below read.
        m_client->stop();
        QVERIFY(!m_client->isRunning());
        QCOMPARE(m_lab.leftovers(), QString());

        // The private key the node issued for this account's device, asked for under the name the
        // client presented (the account's slug).
        static const QRegularExpression presented(QStringLiteral("^Name: (\\S+)$"), QRegularExpression::MultilineOption);
        // The multi-line option lets ^ and $ match at each line of the log, and the first such
        // line gives the name. For a line "Name: ann" the id asked for at the node is
        // "ann_windows".
        const QRegularExpressionMatch clientName = presented.match(QString::fromUtf8(log()));
        QVERIFY(clientName.hasMatch());
        // The node is reached from the client's namespace and not from the test's own. The id is
        // percent-encoded to fit into the path, and the token header brings the line end that
        // httpGetInNamespace() expects.
        const QByteArray answer = httpGetInNamespace(
            m_lab.clientNamespace(), ConnectionLab::nodeAddress(), 5000,
            "/api/clients/" + QUrl::toPercentEncoding(clientName.captured(1) + QStringLiteral("_windows")),
            "X-API-Token: " + QByteArray::fromStdString(m_settings["nodeApiToken"].get<std::string>()) + "\r\n");
        // A WireGuard key is 32 bytes, which in base64 makes 44 characters with the closing "=".
        static const QRegularExpression privateKey(QStringLiteral("PrivateKey = (\\S{44})"));
        const QRegularExpressionMatch key = privateKey.match(QString::fromUtf8(answer));
        QVERIFY2(key.hasMatch(), answer.constData());
        // Three sorts of secret are looked for together: the lab's own, the password typed in this
        // journey and the key the node issued. The first are known beforehand; the others exist
        // only because the journey took place.
        noSecretInTheClear(m_lab.secrets() << password << key.captured(1));
    }

    // The same way by the keyboard alone (Tab, Shift+Tab, Space, Enter, arrows, Escape; no click),
    // with what a screen reader finds checked at every screen and dialog on the way, and the
    // status heard as it changes while the focus is elsewhere.
    void theKeyboardOnlyJourney()
    {
        // The bus has to be up before the client starts, since the client is given its address in
        // the environment.
        AccessibilityBus bus;
        const QString busProblem = bus.start();
        QVERIFY2(busProblem.isEmpty(), qPrintable(busProblem));
        m_bus = &bus;
        // Locals go in reverse order, so this guard clears m_bus before `bus` itself is destroyed,
        // also when a step fails and returns early. No later journey finds a pointer to a bus that
        // is gone.
        auto forget = qScopeGuard([this] { m_bus = nullptr; });
        startClient(m_lab.settingsPath(), bus.clientEnvironment());

        // Consent: the box by Space, the button by Enter; the ring shows on the keyboard's focus.
        STEP(m_client->waitForScreen(QStringLiteral("consentScreen"), kSplashMs));
        // The accessibility tree is read once the page has faded in, not while it is still
        // arriving.
        STEP(m_client->waitFor(QStringLiteral("consentContent"), QStringLiteral("opacity"), 1, 5000));
        // The names are what a screen reader would speak, not the item names the inspector uses.
        // readsWell() compares them whole, so a changed label on screen has to be changed here
        // too.
        QVERIFY(readsWell(QStringLiteral("consent"),
                          {QStringLiteral("I agree to the Terms of Service and Privacy Policy of Lumivane"),
                           QStringLiteral("Terms of Service"), QStringLiteral("Privacy Policy"),
                           QStringLiteral("Accept Terms to Continue")}));
        // The focus sits on the "Tap" item inside the box, so that is the name to wait for and not
        // "consentCheckBox", which the clicks elsewhere use.
        QVERIFY(tabTo(QStringLiteral("consentCheckBoxTap")));
        STEP(m_client->waitFor(QStringLiteral("consentCheckBoxTap/focusRing"), QStringLiteral("visible"), true, 3000));
        STEP(m_client->key(QStringLiteral("Space")));
        STEP(m_client->waitFor(QStringLiteral("continueButton"), QStringLiteral("enabled"), true));
        QVERIFY(tabTo(QStringLiteral("continueButton")));
        STEP(m_client->screenshot(shot(QStringLiteral("consent-keyboard"))));
        STEP(m_client->key(QStringLiteral("Return")));

        // Sign-in, as a guest.
        STEP(m_client->waitForScreen(QStringLiteral("loginScreen")));
        QVERIFY(readsWell(QStringLiteral("sign-in"), {QStringLiteral("Email"), QStringLiteral("Enter your password"), QStringLiteral("Show password"),
                                                      QStringLiteral("Login"), QStringLiteral("Continue with Guest")}));
        // The guest way needs no typing; it is reached by Tab past the fields and buttons before
        // it.
        QVERIFY(tabTo(QStringLiteral("guestButton")));
        STEP(m_client->key(QStringLiteral("Return")));

        // Home.
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen"), 20000));
        STEP(m_client->waitForText(QStringLiteral("selectorText"), QStringLiteral("Germany. Frankfurt 1")));
        // The welcome message has to be gone before the tree is read, so that what is checked is
        // the home screen by itself.
        STEP(m_client->waitFor(QStringLiteral("messageBar"), QStringLiteral("visible"), false, 8000));
        QVERIFY(readsWell(QStringLiteral("home"), {QStringLiteral("Open menu"), QStringLiteral("Connect"),
                                                   QStringLiteral("Location: Germany. Frankfurt 1, choose another")}));
        QVERIFY(tabTo(QStringLiteral("locationSelectorTap")));
        STEP(m_client->key(QStringLiteral("Return")));

        // The server list: a search, the arrows down into it, Right unfolds, Enter chooses.
        STEP(m_client->waitForScreen(QStringLiteral("serverListScreen")));
        STEP(m_client->waitForText(QStringLiteral("locationBlock2/locationName"), QStringLiteral("Netherlands")));
        QVERIFY(readsWell(QStringLiteral("server list"), {QStringLiteral("Back"), QStringLiteral("Search servers"),
                                                          QStringLiteral("Germany, show servers"), QStringLiteral("Netherlands, show servers")}));
        QVERIFY(tabTo(QStringLiteral("searchField")));
        STEP(m_client->type(QStringLiteral("nether")));
        // Down must not be pressed before the filter has worked, or the focus would land in the
        // unfiltered list, whose first location is Germany.
        STEP(m_client->waitFor(QStringLiteral("locationBlock1"), QStringLiteral("found"), false));
        STEP(m_client->key(QStringLiteral("Down")));
        // focus() gives the item's own name without its block. That is enough here, because the
        // search has left a single location.
        QTRY_COMPARE_WITH_TIMEOUT(focus(), QStringLiteral("locationRow"), 3000);
        STEP(m_client->key(QStringLiteral("Right")));
        STEP(m_client->waitFor(QStringLiteral("locationBlock0/unfoldedIndicator"), QStringLiteral("visible"), true));
        QVERIFY(readsWell(QStringLiteral("server list unfolded"), {QStringLiteral("Netherlands, hide servers"),
                                                                   QStringLiteral("Amsterdam 1, connect"), QStringLiteral("Amsterdam 2, connect")}));
        // The first Down goes from the location's row to Amsterdam 1, the second to Amsterdam 2.
        STEP(m_client->key(QStringLiteral("Down")));
        STEP(m_client->key(QStringLiteral("Down")));
        QTRY_COMPARE_WITH_TIMEOUT(focus(), QStringLiteral("serverItem"), 3000);
        // Both sub-servers are called "serverItem", so the name alone does not say which one has
        // the focus; the second one, index 1, is asked directly.
        QVERIFY(m_client->read(QStringLiteral("locationBlock0/serverItem"), QStringLiteral("activeFocus"), 1) == Json(true));
        STEP(m_client->screenshot(shot(QStringLiteral("server-list-keyboard"))));

        // Enter connects; a screen reader hears "Connected" while the focus stays where it is.
        QProcess watcher;
        // The watcher has to be listening before Enter is pressed, or a quick tunnel could be
        // announced unheard. Its own limit is 45000 / 1000 + 30 = 75 seconds, longer than the wait
        // for the status below, so a slow connection fails at that step first.
        QVERIFY(m_bus->startWatching(&watcher, {QStringLiteral("watch"), QStringLiteral("lumivane"), QStringLiteral("Connected"),
                                                QString::number(kTunnelMs / 1000 + 30)}));
        // A step that fails returns from the journey at once; the guard then ends a watcher that
        // is still listening. It is declared after the process and so runs before the process
        // object goes.
        auto endWatcher = qScopeGuard([&watcher] {
            if (watcher.state() != QProcess::NotRunning) {
                watcher.kill();
                watcher.waitForFinished(5000);
            }
        });
        STEP(m_client->key(QStringLiteral("Return")));
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen")));
        QCOMPARE(m_client->text(QStringLiteral("selectorText")), QStringLiteral("Netherlands. Amsterdam 2"));
        STEP(m_client->waitForMoment({QStringLiteral("statusLabel"), QStringLiteral("text"), "CONNECTED"}, {}, {}, kTunnelMs));
        // The watcher ends by itself once it has heard the word, so a short wait is enough after
        // the screen shows "CONNECTED".
        QVERIFY(watcher.waitForFinished(20000));
        const QByteArray heard = watcher.readAll();
        QVERIFY2(watcher.exitCode() == 0, heard.constData());
        // startWatching() has already read the "ready" line, so one JSON object should be left.
        // Error output is merged in, so a complaint from the script makes the parse fail and is
        // shown whole in the message.
        const Json event = Json::parse(heard.trimmed().toStdString(), nullptr, false);
        QVERIFY2(event.is_object() && event["name"] == "Connected" && event["focus"].is_object(), heard.constData());
        // Heard wherever the focus was (the location selector, or the page while it hands the focus
        // back after sliding in, when the tunnel is that quick): never on the status label itself.
        QVERIFY2(event["focus"].value("role", std::string()) != "label" && event["focus"].value("name", std::string()) != "Connected",
                 qPrintable(QString::fromUtf8(heard) + QStringLiteral(" (focus now: ") + focus() + u')'));

        QVERIFY(readsWell(QStringLiteral("home connected"), {QStringLiteral("Disconnect"), QStringLiteral("Open menu")}));

        // Disconnecting asks first; the dialog takes the focus and gives it back.
        QVERIFY(tabTo(QStringLiteral("mainButtonTap"), true));
        STEP(m_client->key(QStringLiteral("Return")));
        STEP(m_client->waitFor(QStringLiteral("wireguardConfirm"), QStringLiteral("opened"), true));
        // The question opens with the focus on Cancel, so a second Enter would leave the tunnel
        // up; one Tab leads on to Disconnect.
        QTRY_COMPARE_WITH_TIMEOUT(focus(), QStringLiteral("wireguardConfirmCancel"), 3000);
        QVERIFY(readsWell(QStringLiteral("disconnect question"), {QStringLiteral("Cancel"), QStringLiteral("Disconnect")}));
        STEP(m_client->key(QStringLiteral("Tab")));
        QTRY_COMPARE_WITH_TIMEOUT(focus(), QStringLiteral("wireguardConfirmDisconnect"), 3000);
        STEP(m_client->screenshot(shot(QStringLiteral("disconnect-confirmation-keyboard"))));
        STEP(m_client->key(QStringLiteral("Return")));
        STEP(m_client->waitForMoment({QStringLiteral("statusLabel"), QStringLiteral("text"), "DISCONNECT"}, {}, {}, kTunnelMs));
        STEP(m_client->waitFor(QStringLiteral("wireguardConfirm"), QStringLiteral("found"), false));
        // The dialog has gone, and the focus must be back on the button that opened it, or a
        // keyboard user would have to begin again from the top.
        QTRY_COMPARE_WITH_TIMEOUT(focus(), QStringLiteral("mainButtonTap"), 3000);

        // The side menu: Escape closes it, focus back on its button; then the profile and back.
        QVERIFY(tabTo(QStringLiteral("menuButtonTap"), true));
        STEP(m_client->key(QStringLiteral("Return")));
        STEP(m_client->waitFor(QStringLiteral("sideMenu"), QStringLiteral("opened"), true, 5000));
        QTRY_COMPARE_WITH_TIMEOUT(focus(), QStringLiteral("myAccountEntry"), 3000);
        QVERIFY(readsWell(QStringLiteral("side menu"), {QStringLiteral("My Account"), QStringLiteral("Orvel Privacy Policy"),
                                                        QStringLiteral("Sign Out")}));
        STEP(m_client->screenshot(shot(QStringLiteral("side-menu-keyboard"))));
        STEP(m_client->key(QStringLiteral("Escape")));
        // "visible" turns false when the menu has finished closing, and the focus is looked at
        // after that.
        STEP(m_client->waitFor(QStringLiteral("sideMenu"), QStringLiteral("visible"), false, 5000));
        QTRY_COMPARE_WITH_TIMEOUT(focus(), QStringLiteral("menuButtonTap"), 3000);
        STEP(m_client->key(QStringLiteral("Space")));
        STEP(m_client->waitFor(QStringLiteral("sideMenu"), QStringLiteral("opened"), true, 5000));
        // No Tab is needed: the menu opens with the focus on its first entry, as checked above, so
        // Enter opens the account.
        STEP(m_client->key(QStringLiteral("Return")));
        STEP(m_client->waitForScreen(QStringLiteral("profileScreen")));
        QVERIFY(readsWell(QStringLiteral("profile"), {QStringLiteral("Back"), QStringLiteral("Log In / Sign Up")}));
        STEP(m_client->key(QStringLiteral("Escape")));
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen")));
        // Escape on the profile leads home, and the focus returns to the menu button the way began
        // at.
        QTRY_COMPARE_WITH_TIMEOUT(focus(), QStringLiteral("menuButtonTap"), 3000);

        m_client->stop();
        QCOMPARE(m_lab.leftovers(), QString());
    }

    // The backend cannot be reached at the first start: the flow still reaches the consent, a
    // sign-in gives the button back, and the app goes on as a guest.
    void backendDownAtFirstRun()
    {
        // Nothing listens on this loopback port, so the connection is refused at once and does not
        // run into a time limit. The log line awaited below depends on that, as it says
        // "Connection refused".
        startClient(settingsWith({{"backendBaseUrl", "https://127.0.0.1:9"}}));
        STEP(m_client->waitForScreen(QStringLiteral("consentScreen"), kSplashMs));
        STEP(m_client->click(QStringLiteral("consentCheckBox")));
        STEP(m_client->click(QStringLiteral("continueButton")));
        STEP(m_client->waitForScreen(QStringLiteral("loginScreen")));
        STEP(fill(QStringLiteral("loginEmailInput"), QStringLiteral("ann@lumivane.test")));
        STEP(fill(QStringLiteral("loginPasswordInput"), QStringLiteral("not-sent-anywhere")));
        STEP(m_client->click(QStringLiteral("loginActionButton")));
        // The log holds the raw reason and the message bar a sentence for the user, so the two are
        // checked apart.
        STEP(waitForLog(QStringLiteral("[Snackbar disabled] Error: Connection refused")));
        STEP(m_client->waitForText(QStringLiteral("messageBarText"), QString::fromLatin1(kBackendUnreachable)));
        // The sign-in button gives way to a progress sign while the request runs. Both are checked
        // after the failure: a button that did not come back would leave the user stuck on this
        // screen.
        STEP(m_client->waitFor(QStringLiteral("loginActionButton"), QStringLiteral("visible"), true));
        STEP(m_client->waitFor(QStringLiteral("loginActionProgress"), QStringLiteral("visible"), false));
        QCOMPARE(m_client->screen(), QStringLiteral("loginScreen"));
        // Nothing is frozen: the guest way leads home, where no location can be had.
        STEP(m_client->click(QStringLiteral("guestButton")));
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen"), 20000));
        STEP(m_client->waitFor(QStringLiteral("messageBar"), QStringLiteral("visible"), false, 8000));
        // With no catalogue the selector shows its prompt and a globe where a location and its
        // flag would be.
        STEP(m_client->waitForMoment({QStringLiteral("selectorText"), QStringLiteral("text"), "Select Server"},
                                     {{QStringLiteral("statusLabel"), QStringLiteral("text"), "DISCONNECT"},
                                      {QStringLiteral("selectorGlobe"), QStringLiteral("visible"), true}},
                                     shot(QStringLiteral("home-no-servers"))));
        // A tap with no location to connect to gives a message and starts no tunnel.
        STEP(m_client->click(QStringLiteral("mainButton")));
        STEP(waitForLog(QStringLiteral("[Snackbar disabled] No Servers Available: Please wait while we fetch available servers.")));
        STEP(m_client->waitForText(QStringLiteral("messageBarText"), QString::fromLatin1(kNoServersYet)));
        STEP(m_client->click(QStringLiteral("locationSelector")));
        STEP(m_client->waitForScreen(QStringLiteral("serverListScreen")));
        STEP(m_client->waitFor(QStringLiteral("locationBlock0"), QStringLiteral("found"), false));
        STEP(m_client->click(QStringLiteral("serverListBack")));
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen")));
    }

    // The node refuses this client: the status comes back to "Disconnected", no tunnel is made,
    // and the user can choose again.
    void aNodeRefusingProvisioning()
    {
        // A fresh random token cannot equal the node's own, so the node answers 401, while the
        // backend and the catalogue work as usual.
        const QString wrongToken = QUuid::createUuid().toString(QUuid::WithoutBraces);
        startClient(settingsWith({{"nodeApiToken", wrongToken.toStdString()}}));
        STEP(reachHomeAsGuest());
        // The second round takes another location, which shows that a refusal leaves the app able
        // to choose again. Round 1 opens block 0, Germany, and round 2 block 1, France.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            STEP(m_client->click(QStringLiteral("locationSelector")));
            STEP(m_client->waitForScreen(QStringLiteral("serverListScreen")));
            STEP(m_client->click(QStringLiteral("locationBlock%1/locationRow").arg(attempt - 1)));
            // The sub-servers of a folded location do not exist yet, so the click waits until the
            // unfolding has made them.
            STEP(m_client->waitFor(QStringLiteral("locationBlock%1/serverItem").arg(attempt - 1), QStringLiteral("found"), true));
            STEP(m_client->click(QStringLiteral("locationBlock%1/serverItem").arg(attempt - 1)));
            STEP(m_client->waitForScreen(QStringLiteral("homeScreen")));
            QCOMPARE(m_client->text(QStringLiteral("selectorText")),
                     attempt == 1 ? QStringLiteral("Germany. Frankfurt 1") : QStringLiteral("France. Paris 1"));
            // The log only grows, so round 2 waits for a second such line; waiting for one would
            // be satisfied by what round 1 left.
            STEP(waitForLog(QStringLiteral("❌ WireGuard config not found"), attempt));
            QVERIFY(log().contains("⚠️ Config request failed with status: 401"));
            // Said on screen, with what to do: in the bar, and under the status until the next tap.
            const QString refused =
                QStringLiteral("^The server \\S+ refused this device\\. Choose another location or try again later\\.$");
            // The server's name stands where \S+ is, so the same sentence fits both rounds. The
            // line under the status stays, while the bar's message passes.
            STEP(m_client->waitForPattern(QStringLiteral("failureLine"), refused));
            STEP(m_client->waitForPattern(QStringLiteral("messageBarText"), refused));
            // One picture is enough: in round 2 the name is empty, and waitForMoment() takes none.
            STEP(m_client->waitForMoment({QStringLiteral("statusLabel"), QStringLiteral("text"), "DISCONNECT"},
                                         {{QStringLiteral("statusLabel"), QStringLiteral("color"), kRed},
                                          {QStringLiteral("mainButtonLabel"), QStringLiteral("text"), "CONNECT"}},
                                         attempt == 1 ? shot(QStringLiteral("home-node-refused")) : QString()));
            QCOMPARE(m_lab.tunnelAddress(), QString());
        }
        // The refusal comes before the tunnel stage, so this line must be missing from the whole
        // log. In tunnelDaemonNotRunning() the same line is expected, because there the node does
        // hand out a configuration.
        QVERIFY(!log().contains("🔌 Starting WireGuard VPN connection"));
        m_client->stop();
        QCOMPARE(m_lab.leftovers(), QString());
    }

    // Nobody answers at the tunnel daemon's socket: the connect ends at "Disconnected" and the
    // app stays usable.
    void tunnelDaemonNotRunning()
    {
        QProcessEnvironment environment;
        // The folder is this test's own and no such file is made in it. startClient() keeps a
        // socket it is given and adds the lab's only when there is none.
        environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), m_dir.filePath(QStringLiteral("nobody-here.sock")));
        startClient(m_lab.settingsPath(), environment);
        STEP(reachHomeAsGuest());
        STEP(m_client->waitForText(QStringLiteral("selectorText"), QStringLiteral("Germany. Frankfurt 1")));
        STEP(m_client->click(QStringLiteral("mainButton")));
        // This line shows that the node's part went well and that the failure below comes from the
        // missing daemon.
        STEP(waitForLog(QStringLiteral("🔌 Starting WireGuard VPN connection to Germany")));
        STEP(m_client->waitForText(QStringLiteral("failureLine"), QString::fromLatin1(kNoTunnelService), kTunnelMs));
        STEP(m_client->waitForText(QStringLiteral("messageBarText"), QString::fromLatin1(kNoTunnelService)));
        // The failed connect has to come back to the complete disconnected look, without an
        // address line left from the attempt.
        STEP(m_client->waitForMoment({QStringLiteral("statusLabel"), QStringLiteral("text"), "DISCONNECT"},
                                     {{QStringLiteral("statusLabel"), QStringLiteral("color"), kRed},
                                      {QStringLiteral("mainButtonLabel"), QStringLiteral("text"), "CONNECT"},
                                      {QStringLiteral("ipLine"), QStringLiteral("found"), false}},
                                     shot(QStringLiteral("home-no-tunnel-service")), kTunnelMs));
        QCOMPARE(m_lab.tunnelAddress(), QString());
        // Still usable: the side menu and the profile answer.
        STEP(openSideMenu());
        // The failure is still on the home screen here; walking to the profile and back shows that
        // it blocks nothing.
        STEP(m_client->click(QStringLiteral("myAccountEntry")));
        STEP(m_client->waitForScreen(QStringLiteral("profileScreen")));
        STEP(m_client->click(QStringLiteral("profileBack")));
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen")));
        m_client->stop();
        QCOMPARE(m_lab.leftovers(), QString());
    }

    // The link under the tunnel breaks while connected: the home screen says "Connecting" by
    // itself, with the timer still running, and "Connected" again once the link is back, with no tap.
    void anOutageAndBackByItself()
    {
        startClient(m_lab.settingsPath());
        STEP(reachHomeAsGuest());
        STEP(m_client->waitForText(QStringLiteral("selectorText"), QStringLiteral("Germany. Frankfurt 1")));
        STEP(m_client->click(QStringLiteral("mainButton")));
        STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTED"), kTunnelMs));
        // The timer has to have run for three to nine seconds before the link breaks, so that
        // there is a time that can go on.
        STEP(m_client->waitForPattern(QStringLiteral("connectionTimer"), QStringLiteral("^00:00:0[3-9]$"), 10000));

        // The link inside the client's namespace carries the namespace's name with a "v" behind
        // it. It is the one under the tunnel: taking it down cuts the way to the node, while the
        // tunnel's own interface is left alone.
        const QString link = m_lab.clientNamespace() + u'v';
        QVERIFY(QProcess::execute(QStringLiteral("ip"), {QStringLiteral("-n"), m_lab.clientNamespace(), QStringLiteral("link"),
                                                         QStringLiteral("set"), link, QStringLiteral("down")}) == 0);
        // The client gets no hint and has to notice by itself that the tunnel has gone quiet,
        // hence the thirty seconds. That the timer is still there tells this state from a first
        // connect.
        STEP(m_client->waitForMoment({QStringLiteral("statusLabel"), QStringLiteral("text"), "CONNECTING..."},
                                     {{QStringLiteral("statusLabel"), QStringLiteral("color"), kOrangeStatus},
                                      {QStringLiteral("connectionTimer"), QStringLiteral("found"), true}},
                                     shot(QStringLiteral("home-reconnecting")), 30000));
        // The outage is held for eight seconds. With the three or more the timer showed before, it
        // must read at least 00:00:11 afterwards. That is why the pattern below wants 00:00:10 or
        // later: a timer started anew with the link's return would begin again at 00:00:00.
        QTest::qWait(8000);
        QVERIFY(QProcess::execute(QStringLiteral("ip"), {QStringLiteral("-n"), m_lab.clientNamespace(), QStringLiteral("link"),
                                                         QStringLiteral("set"), link, QStringLiteral("up")}) == 0);
        // Nothing is tapped between the link's return and this check, so the client must find its
        // way back alone.
        STEP(m_client->waitForMoment({QStringLiteral("statusLabel"), QStringLiteral("text"), "CONNECTED"},
                                     {{QStringLiteral("statusLabel"), QStringLiteral("color"), kGreenStatus},
                                      {QStringLiteral("mainButtonLabel"), QStringLiteral("text"), "DISCONNECT"}},
                                     {}, 40000));
        // The same connection: its time went on through the outage.
        STEP(m_client->waitForPattern(QStringLiteral("connectionTimer"), QStringLiteral("^00:00:[1-5]\\d$|^00:0[1-9]:\\d\\d$"), 5000));
        const QString address = m_lab.tunnelAddress();
        QVERIFY2(address.startsWith(ConnectionLab::tunnelNetworkPrefix()), qPrintable(address));
        // The address line has to show the tunnel's address again, which proves that traffic goes
        // through and not just that the status has changed.
        STEP(m_client->waitForText(QStringLiteral("ipLine"), QStringLiteral("IP: ") + address, 20000));

        STEP(m_client->click(QStringLiteral("mainButton")));
        STEP(m_client->waitFor(QStringLiteral("wireguardConfirm"), QStringLiteral("opened"), true));
        STEP(m_client->click(QStringLiteral("wireguardConfirmDisconnect")));
        STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("DISCONNECT"), kTunnelMs));
        m_client->stop();
        // The lab is asked for leftovers until there are none, as parts of the tunnel may take a
        // moment to go.
        QTRY_COMPARE_WITH_TIMEOUT(m_lab.leftovers(), QString(), 10000);
    }

    // The command line drives the same client as the window: a watch follows a real connect and
    // disconnect made by `lumivane connect` and `disconnect`, which the window shows too, and a
    // problem report made while the tunnel is up keeps nothing secret or public in it.
    void theCommandLineJourney()
    {
        startClient(m_lab.settingsPath());
        STEP(reachHomeAsGuest());
        // The watch starts before the connect, so that the whole way from "Disconnected" to
        // "Connected" and back is in its output.
        QProcess watch;
        watch.setProcessEnvironment(commandLineEnvironment());
        watch.start(QStringLiteral(LUMIVANE_CLIENT_PROGRAM), {QStringLiteral("status"), QStringLiteral("--watch"), QStringLiteral("--json")});
        QVERIFY(watch.waitForStarted());
        // The watch follows the client until it is stopped, so it has to be killed on every way
        // out of this journey, a failed step included.
        auto stopWatch = qScopeGuard([&watch] {
            watch.kill();
            watch.waitForFinished();
        });

        // The location and sub-server are written in another case than the catalogue's, and still
        // have to be found. With --wait the command ends when the tunnel is up, so its exit code
        // speaks of the connection. Its 60 seconds lie below the 90 after which runCommand() kills
        // it.
        const CommandRun connected = runCommand({QStringLiteral("connect"), QStringLiteral("netherlands/AMSTERDAM 2"),
                                                 QStringLiteral("--wait"), QStringLiteral("--timeout"), QStringLiteral("60")});
        QVERIFY2(connected.exitCode == 0, connected.err.constData());
        QCOMPARE(connected.out, QByteArray("Connected: Netherlands, Amsterdam 2\n"));
        // The command was given in another process; the window has to follow it without a tap of
        // its own.
        STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTED"), kTunnelMs));
        QCOMPARE(m_client->text(QStringLiteral("selectorText")), QStringLiteral("Netherlands. Amsterdam 2"));
        const QString address = m_lab.tunnelAddress();
        QVERIFY2(address.startsWith(ConnectionLab::tunnelNetworkPrefix()), qPrintable(address));

        const QString reportPath = m_dir.filePath(QStringLiteral("report.txt"));
        // The report is made while the tunnel is up, when there are keys and addresses that it
        // could give away.
        const CommandRun report = runCommand({QStringLiteral("report"), QStringLiteral("--output"), reportPath});
        QVERIFY2(report.exitCode == 0, report.err.constData());
        QVERIFY(report.out.contains(reportPath.toUtf8()));

        const CommandRun disconnected = runCommand({QStringLiteral("disconnect"), QStringLiteral("--wait")});
        QVERIFY2(disconnected.exitCode == 0, disconnected.err.constData());
        QCOMPARE(disconnected.out, QByteArray("Disconnected\n"));
        STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("DISCONNECT"), kTunnelMs));

        // The watch saw it all, one object per change, in order.
        QByteArray seen;
        // The condition is evaluated again at each try, and each read empties the process's
        // buffer, so the pieces are gathered in `seen`. The text names the location as well: the
        // "Disconnected" from before the connect belonged to the list's first location, Germany,
        // and cannot end the wait early.
        QTRY_VERIFY_WITH_TIMEOUT((seen += watch.readAllStandardOutput()).contains(R"("status":"Disconnected","location":"Netherlands")"),
                                 10000);
        QStringList statuses;
        // Repeats in a row are folded into one, as an event may report another change under the
        // same status. "Disconnected", "Connecting", "Connecting", "Connected", "Disconnected"
        // becomes a list of four.
        for (const QByteArray &line : seen.trimmed().split('\n')) {
            const Json event = Json::parse(line.toStdString(), nullptr, false);
            QVERIFY2(event.is_object() && event.value("version", 0) == 1, line.constData());
            const QString status = QString::fromStdString(event.value("status", std::string()));
            if (statuses.isEmpty() || statuses.last() != status)
                statuses << status;
            if (status == QLatin1String("Connected"))
                QCOMPARE(QString::fromStdString(event.value("subServer", std::string())), QStringLiteral("Amsterdam 2"));
        }
        // A status that never came gives -1, and 0 would mean there was nothing before it; both
        // fail. "Connecting" is looked for before that place and "Disconnected" from it on, which
        // checks the order and not just the presence.
        const qsizetype up = statuses.indexOf(QStringLiteral("Connected"));
        QVERIFY2(up > 0 && statuses.mid(0, up).contains(QStringLiteral("Connecting")) &&
                     statuses.mid(up).contains(QStringLiteral("Disconnected")),
                 qPrintable(statuses.join(QStringLiteral(", "))));

        // The report: what support needs, and nothing a stranger may read.
        const QString text = QString::fromUtf8(readAll(reportPath));
        // The last of these is the beginning of the mark put in place of a public address. Its
        // presence shows that there was something to hide and that it was hidden.
        for (const char *part : {"== Versions", "== Tunnel", "== Rules and routes", "== Firewall", "== DNS", "== Client log",
                                 "\"status\": \"Connected\"", "[public IPv4 "})
            QVERIFY2(text.contains(QLatin1String(part)), part);
        for (const QString &secret : m_lab.secrets())
            QVERIFY2(!text.contains(secret), "a secret of the lab in the report");
        // The shape of a 32-byte key in base64. Its 256 bits fill 42 characters with 252 of them;
        // the last four share a character whose two lowest bits are zero, which leaves the sixteen
        // listed, and "=" completes the 44. Other long words rarely fit this.
        static const QRegularExpression keyShape(QStringLiteral("[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]="));
        // The form of the backend's bearer tokens, a number, a bar and a long run of letters and
        // digits, taken here from 40 characters upwards.
        static const QRegularExpression sessionToken(QStringLiteral("\\d+\\|[A-Za-z0-9]{40,}"));
        static const QRegularExpression email(QStringLiteral("[\\w.+-]+@[\\w-]+\\.[\\w.]+"));
        static const QRegularExpression ipv4(QStringLiteral("\\b\\d{1,3}(?:\\.\\d{1,3}){3}\\b"));
        QVERIFY2(!keyShape.match(text).hasMatch(), qPrintable(keyShape.match(text).captured()));
        QVERIFY2(!sessionToken.match(text).hasMatch(), qPrintable(sessionToken.match(text).captured()));
        QVERIFY2(!email.match(text).hasMatch(), qPrintable(email.match(text).captured()));
        // Not every address is forbidden in the report: private ones, such as the tunnel's, may
        // stay. Each match is compared with the range the lab uses as its public one.
        for (auto it = ipv4.globalMatch(text); it.hasNext();) {
            const QString found = it.next().captured();
            QVERIFY2(!found.startsWith(QLatin1String("192.0.2.")), qPrintable(found)); // the lab's public addresses
        }
        m_client->stop();
        QTRY_COMPARE_WITH_TIMEOUT(m_lab.leftovers(), QString(), 10000);
        // Nor did the screens' QML say anything on the client's log on the way.
        const QByteArray output = m_client->output();
        QVERIFY2(!output.contains("qrc:/qt/qml/Lumivane/"), output.constData());
    }

private:
    struct CommandRun
    {
        // Stays or becomes -1 when the command did not end normally, so that a killed or crashed
        // command cannot pass for exit code 0.
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    // The client's own user folders: the command line finds the running client through them.
    QProcessEnvironment commandLineEnvironment() const
    {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        return clientEnvironment(m_client->home(), environment);
    }
    // Runs one command to its end, killing it after 90 seconds. Both outputs are kept apart, since
    // the tests compare standard output word for word and show the error output when a command
    // fails.
    CommandRun runCommand(const QStringList &arguments)
    {
        QProcess process;
        process.setProcessEnvironment(commandLineEnvironment());
        process.start(QStringLiteral(LUMIVANE_CLIENT_PROGRAM), arguments);
        CommandRun run;
        // With the event loop running, so that the client's output keeps flowing meanwhile.
        for (const QDeadlineTimer deadline(90000); process.state() != QProcess::NotRunning && !deadline.hasExpired();)
            QTest::qWait(50);
        // The command is waited for after the kill, so that its exit status and outputs are final
        // when they are read below.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }

private:
    // Starts this journey's client in the lab's client namespace with the given settings file.
    // `environment` is a copy, so what is added here does not reach the caller. The client is kept
    // in m_client, through which the helpers and STEP work; cleanup() ends it.
    void startClient(const QString &settingsPath, QProcessEnvironment environment = {})
    {
        m_client = std::make_unique<InspectedClient>();
        environment.insert(QStringLiteral("LUMIVANE_SETTINGS"), settingsPath);
        // A caller's own socket wins over the lab's; tunnelDaemonNotRunning() relies on this.
        if (!environment.contains(QStringLiteral("LUMIVANE_TUNNELD_SOCKET")))
            environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), m_lab.daemonSocket());
        // The setup function runs in the child before the program starts, so the client is in the
        // namespace from its first connection on, while the test stays where it is.
        const QString problem = m_client->start(
            environment, enterNamespaces(QStringLiteral("/run/netns/") + m_lab.clientNamespace(), QStringLiteral("/proc/self/ns/mnt")));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // The lab's settings with some values changed, in a 0600 file of this test.
    QString settingsWith(const nlohmann::ordered_json &changes)
    {
        // The changes go into a copy, so each variant starts from the lab's own values. Keys are
        // replaced at the top level: {"nodeApiToken", x} changes that one value and leaves the
        // others as they were.
        nlohmann::ordered_json settings = m_settings;
        for (const auto &[key, value] : changes.items())
            settings[key] = value;
        // The counter gives each variant a file of its own: settings-1.json, then settings-2.json.
        const QString path = m_dir.filePath(QStringLiteral("settings-%1.json").arg(++m_settingsCount));
        QFile file(path);
        // The rights are narrowed while the file is still empty, because the settings hold tokens.
        // An empty path tells of a failure.
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return {};
        file.write(QByteArray::fromStdString(settings.dump(2)));
        return path;
    }

    QString shot(const QString &name) const
    {
        // Each journey has a folder named after its test function, as in
        // journey-shots/theWholeJourney/consent.png, so two journeys can use the same picture
        // name.
        return QDir(m_shots).filePath(QString::fromLatin1(QTest::currentTestFunction()) + u'/' + name + QStringLiteral(".png"));
    }

    // A click into the field gives it the focus; then the text, key by key.
    bool fill(const QString &field, const QString &text)
    {
        // The chain stops at the first step that fails, so lastError() speaks of that step. The
        // last part waits until the field really holds the whole text.
        return m_client->click(field) && m_client->type(text) && m_client->waitForText(field, text, 3000);
    }

    bool openSideMenu()
    {
        // A position of 1 means the menu has slid in completely; the entries are still moving
        // before that, and a click could miss them.
        return m_client->click(QStringLiteral("menuButton")) &&
               m_client->waitFor(QStringLiteral("sideMenu"), QStringLiteral("position"), 1, 5000);
    }

    bool reachHomeAsGuest()
    {
        // The way each fresh home has to go: consent first, then sign-in, left by the guest
        // button. The screens are awaited between the clicks, since an item of the next screen
        // cannot be clicked before it is there.
        return m_client->waitForScreen(QStringLiteral("consentScreen"), kSplashMs) &&
               m_client->click(QStringLiteral("consentCheckBox")) && m_client->click(QStringLiteral("continueButton")) &&
               m_client->waitForScreen(QStringLiteral("loginScreen")) && m_client->click(QStringLiteral("guestButton")) &&
               m_client->waitForScreen(QStringLiteral("homeScreen"), 20000);
    }

    // The name of the item that has the keyboard focus.
    QString focus()
    {
        // The inspector's answer about the screen also names the focused item; without one the
        // result is an empty string, which matches no item.
        const Json answer = m_client->request(Json{{"op", "screen"}});
        return QString::fromStdString(answer.value("focus", std::string()));
    }

    // Tab (or Shift+Tab) until `item` has the focus; false, with the way taken, when it never does.
    bool tabTo(const QString &item, bool backwards = false)
    {
        QStringList way;
        // The key is pressed before the focus is looked at, so an item that already has the focus
        // is reached only after a full round. The limit of 24 ends the search when the item is not
        // in the round; the way taken then goes into the warning.
        for (int step = 0; step < 24; ++step) {
            if (!m_client->key(backwards ? QStringLiteral("Shift+Tab") : QStringLiteral("Tab")))
                return false;
            way << focus();
            if (way.last() == item)
                return true;
        }
        qWarning("the focus never reached %s: %s", qPrintable(item), qPrintable(way.join(QStringLiteral(" → "))));
        return false;
    }

    // The accessibility tree of what is shown has no unnamed control and no two of the same name,
    // and holds the controls named.
    bool readsWell(const QString &where, const QStringList &names)
    {
        // The script judges the tree as a whole, and its exit code carries that verdict; the names
        // are compared here afterwards. m_bus is set only during the keyboard journey, so this
        // helper belongs there.
        const AccessibilityBus::Outcome outcome = m_bus->check({QStringLiteral("tree"), QStringLiteral("lumivane")});
        if (outcome.exitCode != 0) {
            qWarning("%s: %s", qPrintable(where), outcome.output.constData());
            return false;
        }
        // Output that is no proper JSON leaves `found` empty, and the first expected name is then
        // reported as missing, together with that output.
        const Json tree = Json::parse(outcome.output.trimmed().toStdString(), nullptr, false);
        QStringList found;
        if (tree.is_object() && tree["controls"].is_array())
            for (const Json &control : tree["controls"])
                found << QString::fromStdString(control.value("name", std::string()));
        // The names must match exactly, but the tree may hold further controls, so a list needs to
        // name just those that matter at that place.
        for (const QString &name : names) {
            if (!found.contains(name)) {
                qWarning("%s: no control named \"%s\" in %s", qPrintable(where), qPrintable(name), outcome.output.constData());
                return false;
            }
        }
        return true;
    }

    // Reads the whole file anew at each call, so a caller sees what was written since the last
    // one. It still works after the client has stopped, as long as m_client exists.
    QByteArray log() const { return readAll(m_client->debugLogPath()); }

    // Until the debug log holds `line` (a part of a line) `times` times.
    bool waitForLog(const QString &line, int times = 1)
    {
        // Counts in the whole log since the client's start and not from this call on. A line that
        // is expected again therefore needs the total number, as in the second round of
        // aNodeRefusingProvisioning().
        const QByteArray wanted = line.toUtf8();
        if (QTest::qWaitFor([&] { return log().count(wanted) >= times; }, kTunnelMs))
            return true;
        return false;
    }

    // The debug log, the client's output and every file it wrote: no secret, no session token.
    void noSecretInTheClear(const QStringList &secrets)
    {
        // An empty secret would be found in every file, and a very short one might be found by
        // chance; both would make the search meaningless.
        for (const QString &secret : secrets)
            QVERIFY(secret.size() >= 20);
        QStringList files;
        QDirIterator walk(m_client->home(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (walk.hasNext())
            files << walk.next();
        // A search in the wrong folder would find no secret either. That the log and at least two
        // other files are there shows that it looked where the client writes.
        QVERIFY2(files.contains(m_client->debugLogPath()), qPrintable(files.join(u'\n')));
        QVERIFY2(files.size() >= 3, qPrintable(files.join(u'\n'))); // the log and both stores
        QList<QPair<QString, QByteArray>> contents;
        for (const QString &path : std::as_const(files))
            contents.append({path, readAll(path)});
        // What the client printed is searched like a file, under a name that can stand in the
        // failure message.
        contents.append({QStringLiteral("the client's output"), m_client->output()});
        // The backend's bearer tokens: "<user id>|<48 letters and digits>".
        static const QRegularExpression token(QStringLiteral("\\d+\\|[A-Za-z0-9]{48}"));
        // Each text goes through two tests: the known secrets word for word, and the form of a
        // session token, whose value the test does not know.
        for (const auto &[where, content] : std::as_const(contents)) {
            for (const QString &secret : secrets)
                QVERIFY2(!content.contains(secret.toUtf8()), qPrintable(QStringLiteral("a secret in the clear in ") + where));
            QVERIFY2(!token.match(QString::fromUtf8(content)).hasMatch(), qPrintable(QStringLiteral("a session token in ") + where));
        }
    }

    // This test's own folder for the changed settings files, the problem report and the path of
    // the socket that nobody serves.
    QTemporaryDir m_dir;
    ConnectionLab m_lab;
    // The lab's settings as parsed once in initTestCase(); settingsWith() copies them, and the
    // node's token is read from here.
    nlohmann::ordered_json m_settings;
    QString m_shots;
    int m_settingsCount = 0;
    // At most one client at a time, made by startClient() and released in cleanup(). Its temporary
    // home lives as long as it does.
    std::unique_ptr<InspectedClient> m_client;
    // Not owned: it points to the local bus of theKeyboardOnlyJourney() and is null at other
    // times.
    AccessibilityBus *m_bus = nullptr;
};

// The test needs an event loop for its processes and waits but no window of its own: the client
// brings its own display. So it can run where there is no screen.
QTEST_GUILESS_MAIN(JourneyTest)
#include "tst_journey.moc"
