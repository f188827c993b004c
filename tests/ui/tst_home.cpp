// The home screen on the real root: the status table, the main button, the connection figures,
// the location selector, the side menu, and account deletion with its dialogs.
#include "tests/ui/home_world.h"

#include "app/connection/portal_watch.h"
#include "app/core/settings.h"
#include "app/screens/home/account_deletion_flow.h"
#include "tests/support/fake_tunnel_service.h"
#include "uiengine/native_services.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <QQmlContext>
#include <QQmlExpression>

using namespace lumivane;
using namespace lumivane::test;

namespace {

bool sameColour(const QColor &shown, const QColor &expected)
{
    return shown.rgb() == expected.rgb() && qAbs(shown.alphaF() - expected.alphaF()) < 0.01;
}

// QColor made from a QRgb ignores the top byte and is opaque, so 0xFF0000 is a full red and the
// opacity has to be set separately.
QColor rgba(QRgb rgb, qreal opacity = 1.0)
{
    QColor colour(rgb);
    colour.setAlphaF(float(opacity));
    return colour;
}

} // namespace

// One world serves all cases, so a case puts back what it changes in the catalogue, the settings
// or the routes. The status is driven in two ways: showStatus() writes it on the view model alone,
// while reach() and setStage() go through the tunnel service and the provider and need the
// screen's own binding, which reopenHome() brings back.
class TestHomeScreen : public QObject
{
    Q_OBJECT

    std::unique_ptr<HomeWorld> w;

    // Looked up on each call, since reopenHome() makes a new screen with a new view model; a
    // pointer kept across it would dangle.
    QObject *viewModel() const { return w->find<QObject>("homeViewModel"); }
    QObject *flow() const { return w->find<QObject>("accountDeletionFlow"); }

    // Shows `status` as if the provider had reported it (the screen's binding is replaced).
    void showStatus(const QString &status)
    {
        // Run as QML code, the assignment removes the binding, so a later report of the provider
        // cannot overwrite the value during the case. The text goes between quotes as it is and
        // must hold no quote itself.
        QQmlExpression assign(qmlContext(viewModel()), viewModel(), QStringLiteral("status = \"%1\"").arg(status));
        assign.evaluate();
        // Without this a mistyped property would go unnoticed, as evaluate() itself does not fail
        // the test.
        QVERIFY(!assign.hasError());
        QCOMPARE(viewModel()->property("status").toString(), status);
    }

    // A fresh home screen, as after a sign-in: init and the login status run again.
    void reopenHome()
    {
        // Beyond the name of the screen, the wait is for its view model, which the cases use
        // straight after this call.
        navigator()->replaceAll(QStringLiteral("Home"));
        QVERIFY(w->settlesAt(1));
        QTRY_VERIFY(w->current()->objectName() == QLatin1String("homeScreen") && viewModel());
    }

    // "opened" turns true only when the opening transition has ended, so a tap that follows does
    // not hit a dialog still on the move.
    bool dialogOpen(const char *name) const
    {
        QObject *dialog = w->find<QObject>(name);
        return dialog && dialog->property("opened").toBool();
    }
    // Not the opposite of dialogOpen(): while a dialog is fading both are false, and a dialog that
    // does not exist is neither open nor closed. Waiting for this one means that the closing
    // transition is over.
    bool dialogClosed(const char *name) const
    {
        QObject *dialog = w->find<QObject>(name);
        return dialog && !dialog->property("visible").toBool();
    }

    // Waits until the menu has come to rest, so that its entries are where the next tap is aimed.
    void openMenu()
    {
        w->click(w->find("menuButton"));
        QTRY_VERIFY(w->find<QObject>("sideMenu")->property("opened").toBool());
    }

    // Side menu → "Delete Account" → "Delete": the final confirmation, input focused.
    void openFinalConfirmation()
    {
        // The entry is there only if a token was stored when the home screen was made. Callers
        // therefore store the token first, then call reopenHome(), and only then this.
        openMenu();
        QTRY_VERIFY(w->shows("deleteAccountEntry"));
        w->click(w->find("deleteAccountEntry"));
        QTRY_VERIFY(dialogOpen("deleteAccountDialog"));
        w->click(w->find("deleteAccountDelete"));
        QTRY_VERIFY(dialogOpen("finalDeleteDialog"));
        // type() sends keys to whatever has the focus; typed earlier, the first letters would be
        // lost.
        QTRY_VERIFY(w->find("finalDeleteInput")->hasActiveFocus());
    }

    // Returns right after the tap that sends the request. The progress and the outcome are left to
    // the caller, which has set the backend's answer beforehand.
    void confirmDeletion()
    {
        openFinalConfirmation();
        w->type("delete");
        // The button follows the typed text, and a tap while it is still disabled would do
        // nothing.
        QTRY_VERIFY(w->find("finalDeleteConfirm")->isEnabled());
        w->click(w->find("finalDeleteConfirm"));
    }

    // Picks the deletions out of all that the backend was asked since init() cleared its record,
    // so other traffic of the home screen does not count.
    QList<RecordedRequest> deletions() const
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest &request : w->backend.requests())
            if (request.method == "DELETE" && request.path() == "/api/user/delete")
                found << request;
        return found;
    }

    // The point lies in the window's corner, clear of the dialogs, and is given to the window
    // itself, so whatever lies on top there decides what the tap does.
    void clickBeside() const { QTest::mouseClick(w->view.get(), Qt::LeftButton, {}, QPoint(6, 6)); }

private slots:
    void initTestCase()
    {
        w = std::make_unique<HomeWorld>();
        w->serveStandardCatalogue();
        QVERIFY(w->openHome());
    }

    void cleanupTestCase() { w.reset(); }

    // Runs before each row. A failOnWarning() pattern lasts for one test function only, so it is
    // set here and not once in initTestCase(). The cleared records let the cases count requests
    // from zero.
    void init()
    {
        // The screens' QML says nothing on the log: a warning there is a fault of ours.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("qrc:/qt/qml/Lumivane/")));
        w->log.clear();
        w->tunnel.clearRequests();
        w->backend.clearRequests();
    }

    // "Error" differs from "Disconnected" in this table only by the colour of the status label,
    // which is the green of "Connected".
    void theStatusTable_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("buttonLabel");
        QTest::addColumn<QColor>("buttonLabelColour");
        QTest::addColumn<QColor>("ringColour");
        QTest::addColumn<QString>("statusLabel");
        QTest::addColumn<QColor>("statusLabelColour");
        // The button's orange and green are one step away from those of the status label, such as
        // 0xFF7700 and 0xFF7600. Since sameColour() wants the exact value, swapping them in a row
        // makes it fail.
        const QColor red = rgba(0xFF0000), orangeLabel = rgba(0xFF7700), orangeStatus = rgba(0xFF7600);
        const QColor greenButton = rgba(0x0B5B1A), greenStatus = rgba(0x0B5A19);
        const QColor idleRing = rgba(0x50919F, 0.30), busyRing = rgba(0x040404, 0.53);
        QTest::newRow("Disconnected") << "Disconnected"
                                      << "CONNECT" << red << idleRing << "DISCONNECT" << red;
        QTest::newRow("Connecting") << "Connecting"
                                    << "CONNECTING..." << orangeLabel << busyRing << "CONNECTING..." << orangeStatus;
        QTest::newRow("Connected") << "Connected"
                                   << "DISCONNECT" << greenButton << greenButton << "CONNECTED" << greenStatus;
        QTest::newRow("Disconnecting") << "Disconnecting"
                                       << "DISCONNECTING..." << orangeLabel << busyRing << "DISCONNECTING..." << orangeStatus;
        QTest::newRow("Error") << "Error"
                               << "CONNECT" << red << idleRing << "DISCONNECT" << greenStatus;
    }

    // Each row starts on a new screen, because an earlier status can leave traces: "Connecting"
    // after "Connected" keeps the timer, while here it must show the idle time.
    void theStatusTable()
    {
        QFETCH(QString, status);
        QFETCH(QString, buttonLabel);
        QFETCH(QColor, buttonLabelColour);
        QFETCH(QColor, ringColour);
        QFETCH(QString, statusLabel);
        QFETCH(QColor, statusLabelColour);
        reopenHome();
        showStatus(status);
        QCOMPARE(w->text("mainButtonLabel"), buttonLabel);
        QVERIFY(sameColour(w->find("mainButtonLabel")->property("color").value<QColor>(), buttonLabelColour));
        // "border" is a grouped property, an object of its own, so its colour is read in two
        // steps.
        QVERIFY(sameColour(w->find("mainButtonRing")->property("border").value<QObject *>()->property("color").value<QColor>(),
                           ringColour));
        QCOMPARE(w->text("statusLabel"), statusLabel);
        QVERIFY(sameColour(w->find("statusLabel")->property("color").value<QColor>(), statusLabelColour));
        // The time: the running timer only while connected, else zero in the same face.
        const bool connected = status == "Connected";
        // Exactly one of the two time displays is visible in any status.
        QCOMPARE(w->shows("connectionTimer"), connected);
        QCOMPARE(w->shows("idleTime"), !connected);
        if (!connected)
            QCOMPARE(w->text("idleTime"), QStringLiteral("00:00:00"));
        // "Error" and "Disconnecting" have no backdrop, although "Error" otherwise looks like
        // "Disconnected".
        QCOMPARE(w->shows("homeBackdrop"), status == "Disconnected" || status == "Connecting");
        if (status == "Error")
            w->shoot("home-error");
    }

    // The tunnel service bringing a broken tunnel back: "Connecting" in its colours, and the
    // connection's timer goes on where it was instead of starting again.
    void aReconnectKeepsTheTimerGoing()
    {
        reopenHome();
        showStatus(QStringLiteral("Connected"));
        QObject *timer = w->find<QObject>("connectionTimer");
        QVERIFY(timer);
        // Lets at least a second pass, for only then does a time other than zero further down show
        // that the timer went on.
        QTRY_VERIFY(w->text("connectionTimer") != QStringLiteral("00:00:00"));
        showStatus(QStringLiteral("Connecting"));
        QCOMPARE(w->text("statusLabel"), QStringLiteral("CONNECTING..."));
        // On a screen that was never connected the same status shows the idle time, as the status
        // table has it; here the running timer must stay.
        QVERIFY(w->shows("connectionTimer"));
        showStatus(QStringLiteral("Connected"));
        // The same object means the timer was not made anew, and the time checked next means it
        // was not set back either.
        QCOMPARE(w->find<QObject>("connectionTimer"), timer);
        QVERIFY(w->text("connectionTimer") != QStringLiteral("00:00:00"));
        showStatus(QStringLiteral("Disconnected"));
        QVERIFY(!w->shows("connectionTimer"));
    }

    // The tunnel service has been bringing the tunnel back for long: still "Connecting", with a
    // line under it that says why, gone once the tunnel is back.
    void aLongOutageSaysItIsStillTrying()
    {
        // This case speaks through the tunnel service's stages, so it needs a new screen:
        // showStatus() in the case before has cut the old one off from the provider.
        reopenHome();
        w->tunnel.setStage(QStringLiteral("connecting"));
        QTRY_COMPARE(w->text("statusLabel"), QStringLiteral("CONNECTING..."));
        QVERIFY(!w->shows("failureLine"));
        // A stage of its own that maps to the same status as "connecting"; the extra line is all
        // that sets it apart on the screen.
        w->tunnel.setStage(QStringLiteral("waitingConnection"));
        QTRY_VERIFY(w->shows("failureLine"));
        QCOMPARE(w->text("failureLine"), QStringLiteral("No connection to the server: still trying"));
        QCOMPARE(w->text("statusLabel"), QStringLiteral("CONNECTING..."));
        w->shoot("home-still-trying");
        w->tunnel.setStage(QStringLiteral("connected"));
        QTRY_COMPARE(w->text("statusLabel"), QStringLiteral("CONNECTED"));
        // Checked without waiting: the line has to go together with the change to "CONNECTED".
        QVERIFY(!w->shows("failureLine"));
        // The fake service and the provider outlive this screen, so they are led back to the state
        // the next cases start from.
        w->tunnel.setStage(QStringLiteral("disconnected"));
        QTRY_COMPARE(w->text("statusLabel"), QStringLiteral("DISCONNECT"));
    }

    // A network that wants a sign-in page seen first, while the kill switch holds the traffic and
    // the tunnel cannot come up: what the tunnel service's look at the network makes the card say.
    void signInNotice_data()
    {
        // `look` is what the fake tunnel service answers to checkNetwork; the remaining columns
        // say what the card makes of it under the row's two settings.
        QTest::addColumn<QString>("killSwitch");
        QTest::addColumn<bool>("probe"); // the user turned the check of our own on
        QTest::addColumn<QVariantMap>("look");
        QTest::addColumn<QString>("state");     // "", "notice" or "window"
        QTest::addColumn<QString>("headline");  // the card's first line, while shown
        QTest::addColumn<bool>("closes");       // the window is ended: the network is passed

        const QString nm = QStringLiteral("networkManager"), left = QStringLiteral("secondsLeft");
        // The check asks for an address that answers 204 with no content. A redirect such as 302
        // means that something between has answered instead, and a 204 means the internet is
        // reached.
        const QVariantMap redirected{{"reached", true}, {"status", 302}};
        const QVariantMap through{{"reached", true}, {"status", 204}};
        QTest::newRow("NetworkManager says portal: the offer")
            << "auto" << false << QVariantMap{{nm, "portal"}} << "notice" << "Sign-in needed" << false;
        QTest::newRow("kill switch off: nothing holds the network, nothing to offer")
            << "off" << false << QVariantMap{{nm, "portal"}} << "" << "" << false;
        QTest::newRow("NetworkManager says limited: nothing") << "auto" << false << QVariantMap{{nm, "limited"}} << "" << "" << false;
        // The scripted answer holds the redirect all the same, so this row shows that it counts
        // for nothing while the check is turned off.
        QTest::newRow("our check off: its answer is not asked for") << "auto" << false << redirected << "" << "" << false;
        QTest::newRow("our check redirected: the offer") << "auto" << true << redirected << "notice" << "Sign-in needed" << false;
        QTest::newRow("our check answered 204: nothing") << "auto" << true << through << "" << "" << false;
        QTest::newRow("our check unanswered: nothing") << "auto" << true << QVariantMap{{"reached", false}} << "" << "" << false;
        // 95 seconds are 1:35. Comparing with the start "1:3" accepts 1:35 down to 1:30, so a few
        // seconds may go by before the text is read.
        QTest::newRow("window open: the time left")
            << "auto" << false << QVariantMap{{left, 95}, {nm, "limited"}} << "window" << "Sign-in open: 1:3" << false;
        // The window still has 95 seconds to run, but the network is already passed, so it is
        // closed early and the card goes.
        QTest::newRow("window open, NetworkManager sees the internet: ended")
            << "auto" << false << QVariantMap{{left, 95}, {nm, "full"}} << "" << "" << true;
        QTest::newRow("window open, our check answered 204: ended")
            << "auto" << true << QVariantMap{{left, 95}, {"reached", true}, {"status", 204}} << "" << "" << true;
    }

    // The settings and the scripted look are put in place while the status is "Disconnected". The
    // change to "Connecting" comes last, so that the first look at the network already meets them.
    void signInNotice()
    {
        QFETCH(QString, killSwitch);
        QFETCH(bool, probe);
        QFETCH(QVariantMap, look);
        QFETCH(QString, state);
        QFETCH(QString, headline);
        QFETCH(bool, closes);

        reopenHome();
        showStatus(QStringLiteral("Disconnected"));
        const Settings before = settings();
        Settings values = before;
        values.killSwitch = killSwitch;
        values.portalProbe = probe;
        // Never fetched by the fake service, which answers from networkLook; the address only has
        // to turn up in the request.
        values.portalProbeUrl = QStringLiteral("http://127.0.0.1:9/generate_204");
        setSettingsForTesting(values);
        w->tunnel.networkLook = look;
        w->tunnel.forgetWindow();
        // A short period brings the looks quickly enough for the test to wait for them.
        PortalWatch::instance()->setPeriodForTesting(std::chrono::milliseconds(200));
        // The checks below take the first checkNetwork and count the portalWindow requests, so
        // none from before the change to "Connecting" may remain.
        w->tunnel.clearRequests();

        showStatus(QStringLiteral("Connecting"));
        // An empty url is how the service is told to leave our own check out. With the kill switch
        // off no request is waited for; that row only checks that no card appears.
        if (killSwitch == QLatin1String("auto")) {
            QTRY_VERIFY(!w->tunnel.requestsOf(QStringLiteral("checkNetwork")).isEmpty());
            QCOMPARE(w->tunnel.requestsOf(QStringLiteral("checkNetwork")).first().arguments.value("url").toString(),
                     probe ? values.portalProbeUrl : QString());
        }
        // The expected state "" also holds before anything has happened, so the request to close
        // is waited for first; without that the state check could pass too early.
        if (closes)
            QTRY_VERIFY(!w->tunnel.requestsOf(QStringLiteral("portalWindow")).isEmpty());
        QTRY_COMPARE(viewModel()->property("portalState").toString(), state);
        // The state must also hold for a moment, so that one which is only passed through does not
        // count.
        QTest::qWait(50);
        QCOMPARE(viewModel()->property("portalState").toString(), state);
        QCOMPARE(w->shows("portalCard"), !state.isEmpty());
        if (!state.isEmpty()) {
            // Only the start is compared, because the time left runs on while the row is checked.
            QVERIFY2(w->text("portalCountdown").startsWith(headline), qPrintable(w->text("portalCountdown")));
            // The two buttons exclude each other: signing in is offered in the notice, ending it
            // in the open window.
            QCOMPARE(w->shows("signInButton"), state == QLatin1String("notice"));
            QCOMPARE(w->shows("doneSigningInButton"), state == QLatin1String("window"));
        }
        // The exact number matters: looks at the network are repeated, yet the window is closed
        // once, and it is not touched in the rows that expect no closing.
        const QList<FakeTunnelService::Request> windows = w->tunnel.requestsOf(QStringLiteral("portalWindow"));
        QCOMPARE(windows.size(), closes ? 1 : 0);
        if (closes)
            QCOMPARE(windows.first().arguments.value("open").toBool(), false);

        // Once connected there is nothing left to sign in to, and the card has to be gone without
        // waiting.
        showStatus(QStringLiteral("Connected"));
        QVERIFY(!w->shows("portalCard"));
        setSettingsForTesting(before);
        w->tunnel.networkLook = {};
        PortalWatch::instance()->setPeriodForTesting({});
    }

    // The whole sign-in: offered, opened with its countdown, renewed, and ended by itself once the
    // network lets the internet through; the tunnel service does the rest.
    void signingInToANetwork()
    {
        // Follows one window from offer to end by counting the portalWindow requests: the first
        // opens it, the second renews it, the third closes it.
        reopenHome();
        showStatus(QStringLiteral("Disconnected"));
        w->tunnel.networkLook = {{"networkManager", "portal"}};
        w->tunnel.forgetWindow();
        PortalWatch::instance()->setPeriodForTesting(std::chrono::milliseconds(200));
        w->tunnel.clearRequests();
        showStatus(QStringLiteral("Connecting"));
        QTRY_VERIFY(w->shows("signInButton"));
        QCOMPARE(w->find("signInButton")->property("text").toString(), QStringLiteral("Sign in to this network"));
        w->shoot("home-portal-notice");

        w->click(w->find("signInButton"));
        QTRY_COMPARE(viewModel()->property("portalState").toString(), QStringLiteral("window"));
        QCOMPARE(w->tunnel.requestsOf(QStringLiteral("portalWindow")).size(), 1);
        QCOMPARE(w->tunnel.requestsOf(QStringLiteral("portalWindow")).first().arguments.value("open").toBool(), true);
        // The window starts with 120 seconds. Either text is right, as one second may have gone by
        // before the label is read.
        QVERIFY(w->text("portalCountdown") == QStringLiteral("Sign-in open: 2:00") ||
                w->text("portalCountdown") == QStringLiteral("Sign-in open: 1:59"));
        // It counts down by itself, between the looks at the network.
        QTRY_VERIFY_WITH_TIMEOUT(w->text("portalCountdown") == QStringLiteral("Sign-in open: 1:58"), 4000);
        w->shoot("home-portal-window");

        // Renewing is the same request as opening, with open set to true again; there is no
        // separate call for it.
        w->click(w->find("moreTimeButton"));
        QTRY_COMPARE(w->tunnel.requestsOf(QStringLiteral("portalWindow")).size(), 2);
        QCOMPARE(w->tunnel.requestsOf(QStringLiteral("portalWindow")).last().arguments.value("open").toBool(), true);
        // The label stood at 1:58 or below, so 2:00 or 1:59 can only come from the renewed window.
        QTRY_VERIFY(w->text("portalCountdown").startsWith(QStringLiteral("Sign-in open: 2:00")) ||
                    w->text("portalCountdown").startsWith(QStringLiteral("Sign-in open: 1:59")));

        // Nothing is tapped from here on: the next look at the network finds "full", and that
        // alone must bring the request with open set to false.
        w->tunnel.networkLook[QStringLiteral("networkManager")] = QStringLiteral("full");
        QTRY_COMPARE_WITH_TIMEOUT(w->tunnel.requestsOf(QStringLiteral("portalWindow")).size(), 3, 8000);
        QCOMPARE(w->tunnel.requestsOf(QStringLiteral("portalWindow")).last().arguments.value("open").toBool(), false);
        QTRY_VERIFY(!w->shows("portalCard"));
        // Ends the watching case in the state it began with, so that the scripted portal does not
        // show up in later ones.
        showStatus(QStringLiteral("Disconnected"));
        w->tunnel.networkLook = {};
        w->tunnel.forgetWindow();
        PortalWatch::instance()->setPeriodForTesting({});
    }

    // `outcome` names what a tap does: "connect" starts the tunnel, "report" only logs, and
    // "confirm" asks before disconnecting.
    void theMainButton_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("catalogue");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("Disconnected connects to the selection") << "Disconnected" << true << "connect";
        QTest::newRow("Disconnected without servers only reports") << "Disconnected" << false << "report";
        // The label reads "CONNECT" in this status, yet a tap asks to disconnect, as in every
        // status of the table but "Disconnected".
        QTest::newRow("Error asks to disconnect") << "Error" << true << "confirm";
        QTest::newRow("Connecting asks to disconnect") << "Connecting" << true << "confirm";
        QTest::newRow("Connected asks to disconnect") << "Connected" << true << "confirm";
        QTest::newRow("Disconnecting asks to disconnect") << "Disconnecting" << true << "confirm";
    }

    void theMainButton()
    {
        QFETCH(QString, status);
        QFETCH(bool, catalogue);
        QFETCH(QString, outcome);
        // Emptied before the screen is made, so the screen never sees a server in this row.
        if (!catalogue)
            w->serveCatalogue({});
        reopenHome();
        showStatus(status);
        // A screen reader hears what a tap will do, whatever the label says ("CONNECT" in "Error").
        QCOMPARE(w->find("mainButtonTap")->property("text").toString(),
                 outcome == "confirm" ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
        // Opening the screen may log lines as well; from here on the log holds what the tap
        // causes.
        w->log.clear();
        w->click(w->find("mainButton"));

        if (outcome == "confirm") {
            // Unlike the account dialogs, which stay as hidden objects, this one no longer exists
            // once it is cancelled. That is why the object itself is looked for and not its
            // visibility.
            QTRY_VERIFY(dialogOpen("wireguardConfirm"));
            w->click(w->find("wireguardConfirmCancel"));
            QTRY_VERIFY(!w->find<QObject>("wireguardConfirm"));
            QVERIFY(w->tunnel.requestsOf("stop").isEmpty());
        } else if (outcome == "connect") {
            // The address is that of the selected location, so a connect to any other node of the
            // catalogue fails here.
            QTRY_COMPARE(w->tunnel.requestsOf("start").size(), 1);
            QCOMPARE(w->tunnel.requestsOf("start").first().arguments.value("serverAddress").toString(),
                     w->nodeA());
        } else {
            // There is nothing to wait for when nothing should happen, so a wrongly sent start
            // gets 100 ms to arrive before it is ruled out.
            QTest::qWait(100);
            QVERIFY(w->log.contains("[Snackbar disabled] No Servers Available: Please wait while we fetch available servers."));
            QVERIFY(w->tunnel.requestsOf("start").isEmpty());
            QVERIFY(!w->find<QObject>("wireguardConfirm"));
        }
        if (!catalogue)
            w->serveStandardCatalogue();
    }

    // Until the next polling tick the screen still shows "Disconnected" after a tap.
    void aSecondTapBeforeTheStatusCatchesUpStartsNoOtherConnect()
    {
        reopenHome();
        QVERIFY(w->reach("disconnected", "Disconnected"));
        // Called directly instead of tapped, so that no event is handled between the two calls and
        // the provider cannot report a new status in the meantime.
        QVERIFY(QMetaObject::invokeMethod(viewModel(), "mainButtonAction"));
        // States the condition of the case: with the status unchanged, the second call cannot be
        // stopped by the status and has to be stopped by something else.
        QCOMPARE(viewModel()->property("status").toString(), QStringLiteral("Disconnected"));
        QVERIFY(QMetaObject::invokeMethod(viewModel(), "mainButtonAction"));
        QTRY_COMPARE(w->tunnel.requestsOf("start").size(), 1);
        // The first request has been seen; a second one that merely comes later would show up
        // within this time.
        QTest::qWait(300);
        QCOMPARE(w->tunnel.requestsOf("start").size(), 1);
    }

    // The real provider drives the screen: the figures appear at "Connected", stay while
    // disconnecting and leave at "Disconnected".
    void theIpLineAndTheSpeedTiles()
    {
        // reach() takes the stage of the tunnel service and the status that has to follow from it,
        // so each step here passes through the provider.
        reopenHome();
        QVERIFY(w->reach("disconnected", "Disconnected"));
        QVERIFY(!w->shows("ipLine") && !w->shows("displaySpeedWidget"));
        w->shoot("home-disconnected");

        QVERIFY(w->reach("connecting", "Connecting"));
        QCOMPARE(w->text("statusLabel"), QStringLiteral("CONNECTING..."));
        QVERIFY(!w->shows("ipLine"));
        w->shoot("home-connecting");

        // Once connected, the address is looked up again: now the tunnel's.
        w->backend.route("GET", "/ip", ScriptedResponse{200, "10.7.0.2", "text/plain"});
        // The new address was put on the backend before this step, because the lookup that follows
        // the connect would otherwise still get the old one.
        QVERIFY(w->reach("connected", "Connected"));
        QTRY_VERIFY(w->shows("ipLine") && w->shows("displaySpeedWidget"));
        QTRY_COMPARE(w->text("ipLine"), QStringLiteral("IP: 10.7.0.2"));
        QCOMPARE(w->text("statusLabel"), QStringLiteral("CONNECTED"));
        QVERIFY(w->shows("connectionTimer"));
        // Speed samples come every 150 ms here; the tiles follow through the 300 ms feed.
        QTRY_VERIFY(w->text("downloadTileFigure") != QLatin1String("0 KBp/s"));
        // The speed keeps changing, but both sides are read anew at each try, so the comparison
        // succeeds as soon as the tile has caught up.
        QTRY_COMPARE(w->text("downloadTileFigure"), w->provider()->downloadSpeed() + " KBp/s");
        w->shoot("home-connected");

        QVERIFY(w->reach("disconnecting", "Disconnecting"));
        QVERIFY(w->shows("ipLine") && w->shows("displaySpeedWidget"));
        // The timer leaves one step before the figures, which stay until "Disconnected".
        QVERIFY(!w->shows("connectionTimer"));
        w->shoot("home-disconnecting");

        QVERIFY(w->reach("disconnected", "Disconnected"));
        QTRY_VERIFY(!w->shows("ipLine") && !w->shows("displaySpeedWidget"));
        // The address from before the connect again, as the world is shared with the cases that
        // follow.
        w->backend.route("GET", "/ip", ScriptedResponse{200, "198.51.100.23", "text/plain"});
    }

    void theSelectorShowsTheSelection()
    {
        reopenHome();
        QTRY_COMPARE(w->text("selectorText"), QStringLiteral("Germany. Frankfurt"));
        QVERIFY(w->shows("selectorFlag") && !w->shows("selectorGlobe"));
        // The flag is a picture that has to be loaded, so it may be visible before it is ready;
        // the wait is for the finished picture.
        QTRY_COMPARE(w->find("selectorFlag")->property("status").toInt(), int(NetworkPicture::Status::Ready));

        // The screen is not reopened here: the selector has to follow a change of the catalogue
        // while it is on show.
        w->serveCatalogue({});
        QTRY_COMPARE(w->text("selectorText"), QStringLiteral("Select Server"));
        QVERIFY(w->shows("selectorGlobe") && !w->shows("selectorFlag"));
        w->shoot("home-no-servers");
        w->serveStandardCatalogue();
        QTRY_COMPARE(w->text("selectorText"), QStringLiteral("Germany. Frankfurt"));
    }

    // A stored choice that an older catalogue does not hold counts as no choice: the selector
    // offers to choose, and so does the main button.
    void aSelectionThatDoesNotFitTheCatalogue()
    {
        // The catalogue below has two countries with one city each, so only index 0 or 1 for the
        // country and 0 for the city would fit; 3 and 1 are both out of range.
        w->store("selectedServerIndex", "3");
        w->store("selectedSubServerIndex", "1");
        w->serveCatalogue({{"Germany", {"Frankfurt"}, w->nodeA()}, {"France", {"Paris"}, w->nodeB()}});
        // The provider keeps the stored index as it is, so it falls to the screen to treat it as
        // no choice.
        QCOMPARE(w->provider()->selectedServerIndex(), 3);
        reopenHome();
        QTRY_COMPARE(w->text("selectorText"), QStringLiteral("Select Server"));
        // With no usable choice the tap opens the server list instead of connecting, which is why
        // the screen count goes to 2 and no start is sent.
        w->click(w->find("mainButton"));
        QVERIFY(w->settlesAt(2));
        QCOMPARE(w->current()->objectName(), QStringLiteral("serverListScreen"));
        QVERIFY(w->tunnel.requestsOf("start").isEmpty());
        w->store("selectedServerIndex", "0"); // the selection the other cases expect
        w->store("selectedSubServerIndex", "0");
        w->serveStandardCatalogue();
        navigator()->pop();
        QVERIFY(w->settlesAt(1));
    }

    void eachTapPointOfTheSelectorOpensOneServerList_data()
    {
        QTest::addColumn<QString>("point");
        QTest::newRow("flag") << "selectorFlag";
        QTest::newRow("names") << "selectorText";
        QTest::newRow("chevron") << "selectorChevron";
        // "pill" is no object on the screen but a mark for the test, which works the point out
        // from the selector itself.
        QTest::newRow("empty part of the pill") << "pill";
    }

    void eachTapPointOfTheSelectorOpensOneServerList()
    {
        QFETCH(QString, point);
        reopenHome();
        QQuickItem *selector = w->find("locationSelector");
        // Six pixels in from the right edge at half height, so that the tap lands on the
        // selector's own surface and not on one of the items in it.
        if (point == "pill")
            w->clickAt(selector, QPointF(selector->width() - 6, selector->height() / 2));
        else if (point == "selectorText")
            w->clickAt(w->find("selectorText"), QPointF(8, w->find("selectorText")->height() / 2));
        else
            w->click(w->find(point.toLatin1()));
        QVERIFY(w->settlesAt(2));
        QCOMPARE(w->current()->objectName(), QStringLiteral("serverListScreen"));
        // Counts the lines equal to this text. A tap that both an inner item and the pill around
        // it handled would log it twice.
        QCOMPARE(w->log.lines().count("Server selected"), 1);
        QTest::qWait(100);
        // A second list pushed a little later would make this 3.
        QCOMPARE(w->depth(), 2);
        navigator()->pop();
        QVERIFY(w->settlesAt(1));
    }

    void theSideMenu()
    {
        // Stored before the screen is made, because the delete entry is decided at that moment.
        w->store("token", "t-7f3a");
        reopenHome();
        openMenu();
        QCOMPARE(w->text("sideMenuTitle"), QStringLiteral("Lumivane"));
        QCOMPARE(w->text("myAccountEntry"), QStringLiteral("My Account"));
        QCOMPARE(w->text("privacyPolicyEntry"), QStringLiteral("Orvel Privacy Policy"));
        QTRY_VERIFY(w->shows("deleteAccountEntry"));
        QCOMPARE(w->text("deleteAccountEntry"), QStringLiteral("Delete Account"));
        QVERIFY(w->shows("signOutPicture"));
        w->shoot("side-menu");

        w->click(w->find("myAccountEntry"));
        QVERIFY(w->settlesAt(2));
        QCOMPARE(w->current()->objectName(), QStringLiteral("profileScreen"));
        // The menu closes by itself when an entry leads away; it does so in a transition, hence
        // the wait.
        QTRY_VERIFY(!w->find<QObject>("sideMenu")->property("visible").toBool());
        navigator()->pop();
        QVERIFY(w->settlesAt(1));
    }

    // "Report a problem": the report is written, the dialog says where, and "Open Report" hands the
    // file to the desktop.
    void theProblemReport()
    {
        // Stands in for the desktop's URL opener for this case only. Its answer is laid ready
        // before the tap that asks for it.
        ScriptedService opener(&w->messenger, QString::fromLatin1(uiengine::services::kUrlOpener));
        opener.succeedNext(QStringLiteral("launch"), true);
        reopenHome(); // made anew, popups and all, under the check for warnings
        openMenu();
        QCOMPARE(w->text("reportProblemEntry"), QStringLiteral("Report a problem"));
        w->click(w->find("reportProblemEntry"));
        QTRY_VERIFY(dialogOpen("reportDialog"));
        // The dialog opens before the report is written, so the text is waited for separately,
        // with up to 30 seconds for the writing.
        QTRY_VERIFY_WITH_TIMEOUT(w->text("reportMessage").startsWith(QLatin1String("The report is in ")), 30000);
        QTRY_VERIFY(w->find("openReport")->hasActiveFocus());
        const QString message = w->text("reportMessage");
        // "The report is in " has 17 characters, and the path runs from there to ". Keys". For
        // "The report is in /h/r.txt. Keys" the end is found at 25, and 25 - 17 = 8 characters
        // give "/h/r.txt". A change of that sentence has to be followed here.
        const QString path = message.mid(17, message.indexOf(QLatin1String(". Keys")) - 17);
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
        QVERIFY(path.startsWith(w->home.path()));
        // Neither the group nor others may read the report; what the owner may do is not looked
        // at.
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        QVERIFY(!w->shows("busyMark"));
        w->shoot("report-a-problem");

        w->click(w->find("openReport"));
        QVERIFY(opener.waitForRequests(1));
        // The desktop is handed a file URL, not the bare path shown in the dialog.
        QCOMPARE(opener.requests().first().arguments.value(QStringLiteral("url")).toString(), QUrl::fromLocalFile(path).toString());
        w->click(w->find("closeReport"));
        QTRY_VERIFY(dialogClosed("reportDialog"));
        // After closing, the keyboard focus must be back on the button that opened the menu, so
        // that a keyboard user does not lose the place.
        QTRY_VERIFY(w->find("menuButtonTap")->hasActiveFocus());
    }

    // "" means that no token is stored at all, so a token stored as an empty text needs a mark of
    // its own, "<empty>". Neither of the two offers the entry.
    void deleteAccountOnlyWithATokenAtCreation_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("offered");
        QTest::newRow("token") << "t-7f3a" << true;
        QTest::newRow("no token") << "" << false;
        QTest::newRow("empty token") << "<empty>" << false;
    }

    void deleteAccountOnlyWithATokenAtCreation()
    {
        QFETCH(QString, token);
        QFETCH(bool, offered);
        if (token.isEmpty())
            w->forget("token");
        else
            w->store("token", token == "<empty>" ? QString() : token);
        reopenHome();
        openMenu();
        QTest::qWait(50); // the token is read without waiting
        QCOMPARE(w->shows("deleteAccountEntry"), offered);
        QCOMPARE(w->shows("deleteAccountLine"), offered);
        // Signing in elsewhere takes effect on the next home screen only.
        w->store("token", offered ? QString() : QStringLiteral("t-later"));
        QTest::qWait(50);
        QCOMPARE(w->shows("deleteAccountEntry"), offered);
        // Closes the menu directly, so that the next row does not begin with it open.
        w->find<QObject>("sideMenu")->setProperty("visible", false);
    }

    // The case of the letters does not matter, but everything else does: spaces around the word
    // are not trimmed away.
    void theFinalConfirmationWantsTheWord_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("confirms");
        QTest::newRow("upper case") << "DELETE" << true;
        QTest::newRow("lower case") << "delete" << true;
        QTest::newRow("mixed case") << "DeLeTe" << true;
        QTest::newRow("surrounded by spaces") << " DELETE " << false;
        QTest::newRow("followed by a space") << "DELETE " << false;
        QTest::newRow("short") << "DELET" << false;
        QTest::newRow("nothing") << "" << false;
    }

    void theFinalConfirmationWantsTheWord()
    {
        QFETCH(QString, typed);
        QFETCH(bool, confirms);
        w->store("token", "t-7f3a");
        reopenHome();
        openFinalConfirmation();
        QCOMPARE(w->text("finalDeleteTitle"), QStringLiteral("Final Confirmation"));
        QCOMPARE(w->text("finalDeleteInstruction"), QStringLiteral("To confirm deletion, please type \"DELETE\" below:"));
        QCOMPARE(w->find("finalDeleteInput")->property("placeholderText").toString(), QStringLiteral("Type DELETE"));
        QCOMPARE(w->text("finalDeleteInput"), QString());
        // The empty input must not confirm anything, so the button starts disabled even before the
        // first key.
        QVERIFY(!w->find("finalDeleteConfirm")->isEnabled());
        QTRY_COMPARE(w->find("deleteAnimation")->property("status").toInt(), 2); // LottieAnimation.Ready
        if (typed.isEmpty())
            w->shoot("delete-final-confirmation");

        w->type(typed);
        QCOMPARE(w->text("finalDeleteInput"), typed);
        QCOMPARE(w->find("finalDeleteConfirm")->isEnabled(), confirms);
        if (typed == "delete")
            w->shoot("delete-final-confirmation-typed");
        // The tap on the disabled button must neither close the dialog nor send a request; the
        // short wait gives either the time to show.
        if (!confirms) {
            w->click(w->find("finalDeleteConfirm")); // inert
            QTest::qWait(50);
            QVERIFY(dialogOpen("finalDeleteDialog"));
            QVERIFY(deletions().isEmpty());
        }
        // Cancelling leaves the side menu open underneath, so the delete entry can be tapped again
        // below without opening the menu first.
        w->click(w->find("finalDeleteCancel"));
        QTRY_VERIFY(dialogClosed("finalDeleteDialog"));
        QVERIFY(deletions().isEmpty());

        // Opened again, it starts empty.
        w->click(w->find("deleteAccountEntry"));
        QTRY_VERIFY(dialogOpen("deleteAccountDialog"));
        w->click(w->find("deleteAccountDelete"));
        QTRY_VERIFY(dialogOpen("finalDeleteDialog"));
        // The dialog stays as an object between two openings, so its text has to be cleared; a
        // word left over would have the button enabled at once.
        QCOMPARE(w->text("finalDeleteInput"), QString());
        QVERIFY(!w->find("finalDeleteConfirm")->isEnabled());
        w->click(w->find("finalDeleteCancel"));
        QTRY_VERIFY(dialogClosed("finalDeleteDialog"));
    }

    // Any body will do for success, even none. A failure shows the server's message if the answer
    // has one and a general text if not; a dropped connection has a text of its own.
    void deletionOutcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<QString>("message"); // empty: deleted
        QTest::newRow("200") << 200 << j("{'status':true}") << false << "";
        QTest::newRow("204 without a body") << 204 << QByteArray() << false << "";
        QTest::newRow("401 without a message")
            << 401 << j("{'status':false}") << false << "An error occurred while deleting your account";
        QTest::newRow("403 with a message") << 403 << j("{'message':'Accounts with an active plan cannot be deleted'}") << false
                                            << "Accounts with an active plan cannot be deleted";
        QTest::newRow("500 that is not JSON")
            << 500 << QByteArray("<html>Internal error</html>") << false << "An error occurred while deleting your account";
        // The status 0 is never sent, as the connection is closed without an answer.
        QTest::newRow("no answer") << 0 << QByteArray() << true << AccountDeletionFlow::unreachableMessage();
    }

    void deletionOutcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, dropped);
        QFETCH(QString, message);
        w->store("token", "t-7f3a");
        // Answers come late enough to see the progress (long enough to photograph it once).
        ScriptedResponse answer{status, body, "application/json", status == 200 ? 1200 : 300};
        // Makes the server close the connection after it has read the request, which the app must
        // tell apart from an error status.
        answer.closeWithoutAnswer = dropped;
        w->backend.route("DELETE", "/api/user/delete", answer);
        reopenHome();
        confirmDeletion();

        QTRY_VERIFY(dialogOpen("deletionProgressDialog"));
        QCOMPARE(w->text("deletionProgressText"), QStringLiteral("Deleting account..."));
        // Only the answer with 200 is held back for 1200 ms; the others come after 300 ms, too
        // soon to take a picture.
        if (status == 200)
            w->shoot("delete-progress");
        const char *outcome = message.isEmpty() ? "deletionSuccessDialog" : "deletionErrorDialog";
        // The outcome is waited for before the end of the progress dialog because the two overlap:
        // one opens while the other is still closing.
        QTRY_VERIFY(dialogOpen(outcome));
        QTRY_VERIFY(dialogClosed("deletionProgressDialog"));
        // (The network layer may send an unanswered DELETE, which is idempotent, once more.)
        QVERIFY(!deletions().isEmpty());
        // The request has to carry the stored token, since that is what tells the server whose
        // account is meant.
        QCOMPARE(deletions().first().header("Authorization"), QByteArray("Bearer t-7f3a"));

        if (message.isEmpty()) {
            QCOMPARE(w->text("deletionSuccessTitle"), QStringLiteral("Account Deleted"));
            QCOMPARE(w->text("deletionSuccessMessage"),
                     QStringLiteral("Your account has been successfully deleted. Thank you for using Lumivane."));
            QVERIFY(!w->stored("token"));
            QCOMPARE(w->stored("name"), QStringLiteral("Ann Lee")); // only the token goes
            // The menu closes by itself and the entry goes with the token, although the screen is
            // the same one. This is the exception to the entry being fixed when the screen is
            // made.
            QTRY_VERIFY(!w->find<QObject>("sideMenu")->property("visible").toBool());
            QTRY_VERIFY(!w->shows("deleteAccountEntry"));
            if (status == 200)
                w->shoot("delete-success");
            w->click(w->find("returnToLogin"));
            QVERIFY(w->settlesAt(1));
            QCOMPARE(w->current()->objectName(), QStringLiteral("onboardingScreen"));
        } else {
            QCOMPARE(w->text("deletionErrorTitle"), QStringLiteral("Error"));
            QCOMPARE(w->text("deletionErrorMessage"), message);
            // A failed deletion leaves the user signed in; without the token a second attempt
            // could not be made.
            QCOMPARE(w->stored("token"), QStringLiteral("t-7f3a"));
            if (status == 401)
                w->shoot("delete-error");
            w->click(w->find("deletionErrorOk"));
            QTRY_VERIFY(dialogClosed("deletionErrorDialog"));
            QVERIFY(w->shows("deleteAccountEntry")); // the user may try again
            w->find<QObject>("sideMenu")->setProperty("visible", false);
        }
    }

    // Which dialogs a tap beside them closes.
    void tapsBesideTheDialogs()
    {
        w->store("token", "t-7f3a");
        // The answer is held back for 600 ms, which leaves time to tap beside the progress dialog
        // while the request is still running.
        w->backend.route("DELETE", "/api/user/delete", ScriptedResponse{401, j("{'status':false}"), "application/json", 600});
        reopenHome();
        openMenu();
        w->click(w->find("deleteAccountEntry"));
        QTRY_VERIFY(dialogOpen("deleteAccountDialog"));
        QCOMPARE(w->text("deleteAccountTitle"), QStringLiteral("Delete Account"));
        QCOMPARE(w->text("deleteAccountMessage"),
                 QStringLiteral("Are you sure you want to delete your account? This action cannot be undone."));
        w->shoot("delete-question");
        // The first question has done nothing yet, so a tap beside it counts as a no.
        clickBeside();
        QTRY_VERIFY(dialogClosed("deleteAccountDialog"));

        confirmDeletion();
        QTRY_VERIFY(dialogOpen("deletionProgressDialog"));
        // Closes only the dialog. The request goes on, so its outcome must still be told.
        clickBeside();
        QTRY_VERIFY(dialogClosed("deletionProgressDialog"));
        QTRY_VERIFY(dialogOpen("deletionErrorDialog")); // the outcome still shows
        clickBeside();
        QTRY_VERIFY(dialogClosed("deletionErrorDialog"));

        openFinalConfirmation();
        // The dialog with the typed word must not be lost by a stray tap. As nothing should
        // happen, the test waits 100 ms and then finds it still open.
        clickBeside();
        QTest::qWait(100);
        QVERIFY(dialogOpen("finalDeleteDialog"));
        w->click(w->find("finalDeleteCancel"));
        QTRY_VERIFY(dialogClosed("finalDeleteDialog"));

        // Replaces the delayed 401 from above, so that the same steps now end in success.
        w->backend.route("DELETE", "/api/user/delete", ScriptedResponse::json(204, {}));
        confirmDeletion();
        QTRY_VERIFY(dialogOpen("deletionSuccessDialog"));
        // The account is gone by now, so the user cannot fall back to the home screen this way;
        // only the button leads on.
        clickBeside();
        QTest::qWait(100);
        QVERIFY(dialogOpen("deletionSuccessDialog"));
        w->click(w->find("returnToLogin"));
        QVERIFY(w->settlesAt(1));
        QCOMPARE(w->current()->objectName(), QStringLiteral("onboardingScreen"));
    }

    void signOutClearsTheStore()
    {
        w->store("token", "t-7f3a");
        reopenHome();
        openMenu();
        // Signs out at once, with no question asked in between.
        w->click(w->find("signOutPicture"));
        // The whole store is cleared; the guest session that follows gets no token from this backend.
        QTRY_VERIFY(!w->stored("token").has_value());
        // The consent goes too, unlike after a deletion, which takes the token and leaves the
        // name. It is checked without waiting, so it must be gone by the time the token is.
        QVERIFY(!w->stored("user_consent").has_value());
    }
};

QTEST_MAIN(TestHomeScreen)
#include "tst_home.moc"
