// From the splash to the sign-in screen on the real root: the onboarding flow, the consent screen
// and its acceptance, with a backend and native services of the test's own.
#include "app/provider/auth_provider.h"
#include "app/provider/main_provider.h"
#include "app/screens/consent/user_consent_model.h"
#include "app/screens/onboarding/onboarding_flow.h"
#include "app/shell/app_scope.h"
#include "app/shell/message_bar.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"
#include "app/storage/store_file.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"
#include "tests/ui/first_run_services.h"
#include "tests/ui/screen_stack.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickView>
#include <QTest>

using namespace lumivane;
using namespace std::chrono_literals;
using lumivane::test::LogCapture;

namespace {

// Takes a live root window from the splash to the consent, sign-in or home screen, with fake
// services around it, and reads the preferences store back to see what each step wrote. Each test
// starts with init(), which makes a new home and new services; open() or openConsent() then loads
// a new root, so values a test needs at start-up must be stored before that call. cleanup()
// unloads the screens before the services and the home go. The splash and consent periods are set
// globally and can be shortened per test, which is why cleanup() sets them again. Store coroutines
// are waited for in place, so the tests read as plain sequences.
PreferencesStore *store()
{
    return QCoro::waitFor(PreferencesStore::instance());
}

// A missing key gives an invalid QVariant, the same as QVariantMap::value() for a missing entry.
// Comparing the two therefore also checks that a key was not written.
QVariant stored(const QString &key)
{
    return store()->get(key).value_or(QVariant());
}

// The keys a guest session writes; whereTheSplashLeads() checks that they stay as they were when a
// token is already stored.
const QStringList kGuestKeys{"email", "name", "pass", "social"};

} // namespace

// The window is made once and reused, while the home, the services and the screen helper are
// remade around each test. The members are declared in the order they depend on each other, so
// destruction runs from the screens back to the home.
class TestOnboarding : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestHome> m_home;
    std::unique_ptr<test::FirstRunServices> m_services;
    std::unique_ptr<QQuickView> m_view;
    std::unique_ptr<test::ScreenStack> m_screens;

    // A fresh root in the one window; the splash starts again.
    bool open()
    {
        // The helper was built on the old root, so it goes before the reload and a new one is made
        // afterwards. If the reload fails it stays null and screens() must not be used, hence the
        // QVERIFY around each call.
        m_screens.reset();
        if (!test::reloadInterface(m_view.get()))
            return false;
        m_screens = std::make_unique<test::ScreenStack>(m_view.get());
        return true;
    }

    // A first run up to the consent screen, its entry animation over.
    bool openConsent()
    {
        if (!open())
            return false;
        // The model is looked up on the current screen, so the consent screen has to be there
        // before its clock is read. The clock ends at 1.0, where the content has stopped sliding
        // and clicks land where the items are drawn.
        if (!QTest::qWaitFor([&] { return m_screens->currentName() == "consentScreen"; }, 10000))
            return false;
        return QTest::qWaitFor([&] { return consent()->clock() == 1.0; }, 5000);
    }

    test::ScreenStack &screens() { return *m_screens; }

    UserConsentModel *consent() const { return m_screens->onScreen<UserConsentModel>(QString()); }

    // Clicks the consent sentence's link to `target` where it is drawn.
    bool clickLink(const QString &target)
    {
        // Where a link lies depends on fonts and line breaks, so the sentence is probed on a grid
        // of 4 pixels, row by row, until a point reports the wanted target.
        QQuickItem *sentence = screens().onScreen("consentSentence");
        for (qreal y = 2; y < sentence->height(); y += 4)
            for (qreal x = 2; x < sentence->width(); x += 4) {
                QString link;
                // linkAt is called by name through the meta-object. Caller and item share the GUI
                // thread, so the call is direct and `link` is filled when it returns.
                QMetaObject::invokeMethod(sentence, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
                if (link == target) {
                    // The first hit may be on the link's very edge, so the click goes 2 pixels
                    // further right: a link starting at x = 49 is first hit at 50 and clicked at
                    // 52.
                    QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, sentence->mapToScene({x + 2, y}).toPoint());
                    return true;
                }
            }
        return false;
    }

    void storeValue(const QString &key, const QVariant &value)
    {
        // The type decides the setter and must survive the round trip: a stored true and a stored
        // "true" lead to different screens in whereTheSplashLeads().
        if (value.typeId() == QMetaType::Bool)
            QCoro::waitFor(store()->setBool(key, value.toBool()));
        else
            QCoro::waitFor(store()->setString(key, value.toString()));
    }

private slots:
    void initTestCase()
    {
        OnboardingFlow::setSplashPeriodForTesting(1h); // this first root stays on its splash
        // The window opens before init() has made any services, so its first root must not leave
        // the splash.
        m_view = test::openInterface();
        QVERIFY(m_view);
        // Set only once the first root exists, so that the short splash applies to the roots that
        // the tests open.
        OnboardingFlow::setSplashPeriodForTesting(20ms);
    }

    void cleanupTestCase() { m_view.reset(); }

    void init()
    {
        // A home for each test is what lets some tests expect a store without keys although
        // earlier ones wrote to theirs.
        m_home = std::make_unique<test::TestHome>();
        m_services = std::make_unique<test::FirstRunServices>();
        AppScope::instance().mainProvider(); // made once, before anything is recorded
    }

    void cleanup()
    {
        m_screens.reset();
        m_view->setSource(QUrl()); // the screens go before the services they use
        // The message bar is a single shared instance, so a message still showing would be seen by
        // the next test, and some tests check that none is shown.
        MessageBar::instance()->dismiss();
        m_services.reset();
        m_home.reset();
        // Both overrides outlast the test that set them. Qt Test calls cleanup() after a failed
        // check too, so resetting them here works where a reset at the end of a test would be
        // skipped.
        OnboardingFlow::setSplashPeriodForTesting(20ms);
        UserConsentModel::setPeriodsForTesting({});
    }

    // The real periods: 6 s of splash, the welcome message's 4 s and the 500 ms before sign-in.
    void aFirstRunGoesFromTheSplashThroughConsentToSignIn()
    {
        OnboardingFlow::setSplashPeriodForTesting(OnboardingFlow::kSplashPeriod);
        LogCapture log;
        QElapsedTimer clock;
        QVERIFY(open());
        clock.start();
        QCOMPARE(screens().currentName(), QStringLiteral("onboardingScreen"));

        // Nothing happens before the timer fires.
        QTest::qWait(5500);
        QCOMPARE(screens().currentName(), QStringLiteral("onboardingScreen"));
        QVERIFY(m_services->backend.requests().isEmpty());
        QVERIFY(store()->keys().isEmpty());
        QVERIFY(!log.contains("Goto"));

        // The default limit of QTRY is 5 s; the longer one leaves room for the rest of the splash
        // and the start-up work after it.
        QTRY_COMPARE_WITH_TIMEOUT(screens().currentName(), QStringLiteral("consentScreen"), 10000);
        QVERIFY(clock.elapsed() >= 6000);
        // A guest session takes its name from the device's identifier and its email and password
        // from shared constants. `social` is the text "true", whereas `user_consent` further down
        // is a real bool.
        QCOMPARE(stored("email"), QVariant(test::kGuestEmail));
        QCOMPARE(stored("name"), QVariant(m_services->device.identifier.value()));
        QCOMPARE(stored("pass"), QVariant(test::kSharedPassword));
        QCOMPARE(stored("social"), QVariant("true"));
        QVERIFY(log.lines().indexOf("Goto") < log.lines().indexOf("User consent is false"));

        QTRY_COMPARE(screens().onScreen("consentContent")->opacity(), 1.0);
        screens().click("consentCheckBox");
        QVERIFY(consent()->accepted());
        // Restarted just before the click, so that both the 500 ms before sign-in and the 4 s of
        // the message are measured from it.
        clock.restart();
        screens().click("continueButton");
        QTRY_VERIFY(MessageBar::instance()->isShown());
        QCOMPARE(MessageBar::instance()->text(), QStringLiteral("Welcome to Lumivane! 🎉"));
        QCOMPARE(screens().currentName(), QStringLiteral("consentScreen"));
        QTRY_COMPARE(screens().currentName(), QStringLiteral("loginScreen"));
        QVERIFY(clock.elapsed() >= 500);
        // Depth 1 shows that sign-in took the consent screen's place and was not pushed on top, so
        // there is nothing to go back to.
        QCOMPARE(screens().depth(), 1);
        // The message belongs to the frame: it stays over the sign-in screen for its time.
        QVERIFY(MessageBar::instance()->isShown());
        QVERIFY(screens().item("messageBar")->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!MessageBar::instance()->isShown(), 5000);
        QVERIFY(clock.elapsed() >= 4000);
        QCOMPARE(stored("user_consent"), QVariant(true));
        // Comparing the whole list also catches a screen that appeared briefly between two checks,
        // such as the home screen.
        QCOMPARE(screens().seen(), (QStringList{"onboardingScreen", "consentScreen", "loginScreen"}));
    }

    void whereTheSplashLeads_data()
    {
        // Two independent choices are covered. The token decides the session: missing or empty
        // gives a guest session, anything else leaves the stored account alone. The consent
        // decides the screen: only a stored bool true leads to the home screen. So "guest with
        // consent" has no token and still goes home, with guestSession true.
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("guestSession");
        const QVariantMap signedIn{{"token", "tok-1"}, {"email", "me@lumivane.test"}, {"name", "me"}, {"pass", "mine"}};
        QTest::newRow("empty store") << QVariantMap() << "consentScreen" << true;
        QTest::newRow("empty token") << QVariantMap{{"token", ""}} << "consentScreen" << true;
        QTest::newRow("token kept, no consent") << signedIn << "consentScreen" << false;
        QVariantMap consented = signedIn;
        consented.insert("user_consent", true);
        QTest::newRow("consent given") << consented << "homeScreen" << false;
        consented.insert("user_consent", false);
        QTest::newRow("consent refused") << consented << "consentScreen" << false;
        // storeValue() writes this one with setString, so the store holds text, and text does not
        // count as consent.
        consented.insert("user_consent", "true");
        QTest::newRow("consent stored as text") << consented << "consentScreen" << false;
        QTest::newRow("guest with consent") << QVariantMap{{"user_consent", true}} << "homeScreen" << true;
    }

    void whereTheSplashLeads()
    {
        QFETCH(QVariantMap, before);
        QFETCH(QString, screen);
        QFETCH(bool, guestSession);
        for (auto it = before.begin(); it != before.end(); ++it)
            storeValue(it.key(), it.value());
        // The store is filled before the root opens, because start-up reads it as soon as the 20
        // ms splash is over.
        LogCapture log;
        QVERIFY(open());
        QTRY_COMPARE(screens().currentName(), screen);
        QCOMPARE(screens().depth(), 1);
        // Checks both directions: the line must be logged on the way to the consent screen and
        // must be absent on the way home.
        QCOMPARE(log.contains("User consent is false"), screen == "consentScreen");
        if (guestSession) {
            QCOMPARE(stored("email"), QVariant(test::kGuestEmail));
            QCOMPARE(stored("name"), QVariant(m_services->device.identifier.value()));
        } else {
            // signedIn has no `social`, so for that key both sides are invalid and the check means
            // that it was not added.
            for (const QString &key : kGuestKeys)
                QCOMPARE(stored(key), before.value(key));
        }
        // Holds for each row: an empty token stays empty and a missing one stays missing, even
        // when a guest session is written.
        QCOMPARE(stored("token"), before.value("token"));
    }

    // Each step finishes before the next begins; the polling and the speed sampling keep running.
    void theStartUpSequence()
    {
        LogCapture log;
        QVERIFY(open());
        QTRY_COMPARE(screens().currentName(), QStringLiteral("consentScreen"));
        // The list is compared whole, so the order counts and so does an extra path: the servers
        // are asked for before the user.
        QCOMPARE(m_services->requestedPaths(), (QList<QByteArray>{"/api/servers", "/api/user"}));
        QVERIFY(m_services->tunnel.methods().contains("initialize"));
        MainProvider *main = AppScope::instance().mainProvider();
        QVERIFY(main->hasServers());
        QVERIFY(main->isSpeedMonitoring());
        // Clearing first means that only requests made after start-up count. Waiting for two of
        // them shows a repeating poll and not one late call.
        m_services->tunnel.clearRequests();
        QVERIFY(m_services->tunnel.waitForRequests(2)); // stage polling goes on
        QVERIFY(m_services->tunnel.methods().contains("stage"));
        const int go = log.lines().indexOf("Goto");
        // indexOf gives -1 for a missing line, which would pass the "less than" below, so the
        // line's presence is checked first.
        QVERIFY(go >= 0);
        QVERIFY(go < log.lines().indexOf("User consent is false"));
    }

    // A backend that cannot be reached is logged by the holders; the user still moves on.
    void aBackendThatIsDownStillLeadsOn()
    {
        // Starts from a copy of the current settings so that only the backend's address changes,
        // and sets it before the root opens and makes its first request.
        Settings values = settings();
        values.backendBaseUrl = QStringLiteral("http://127.0.0.1:1"); // nothing listens there
        setSettingsForTesting(values);
        QVERIFY(open());
        QTRY_COMPARE_WITH_TIMEOUT(screens().currentName(), QStringLiteral("consentScreen"), 10000);
    }

    void aSplashGoneBeforeItsTimeDoesNothing()
    {
        // Long enough to replace the splash before it ends, yet shorter than the 1000 ms wait
        // below. A timer that survived its screen would fire within that wait and show up as a
        // request, a stored key or another screen.
        OnboardingFlow::setSplashPeriodForTesting(800ms);
        QVERIFY(open());
        navigator()->replace("Home");
        QTRY_VERIFY(!screens().item("onboardingScreen"));
        QTest::qWait(1000);
        QCOMPARE(screens().currentName(), QStringLiteral("homeScreen"));
        // The home screen looks up the public IP itself; the splash asked for nothing.
        for (const auto &request : m_services->backend.requests())
            QCOMPARE(request.path(), QByteArray("/ip"));
        // Start-up would have written the guest values, so an empty store shows that it did not
        // run.
        QVERIFY(store()->keys().isEmpty());
    }

    // ---- the consent screen ----

    void theTermsInOrder()
    {
        QVERIFY(openConsent());
        const QStringList terms = UserConsentModel::terms();
        QCOMPARE(terms.size(), 6);
        // The loop below only compares the screen with the model, so a wrong text in both would
        // pass; this literal pins one entry, quotes included.
        QCOMPARE(terms.value(4),
                 QStringLiteral("Lumivane is provided \"as-is\" without warranties and is not liable for any damages."));
        QQuickItem *box = screens().onScreen("termsBox");
        // The expected height is 280.
        QCOMPARE(box->parentItem()->height(), 800 * 0.35);
        for (int i = 1; i <= 6; ++i) {
            // A ListView creates only the rows near its viewport, so each one is scrolled into
            // view before it is looked up. Rows count from 0 and object names from 1: `termText3`
            // is row 2 and shows terms.value(2).
            QMetaObject::invokeMethod(box, "positionViewAtIndex", Q_ARG(int, i - 1), Q_ARG(int, 1)); // ListView.Beginning
            QTRY_VERIFY(screens().onScreen("termText" + QString::number(i)));
            QCOMPARE(screens().text("termMark" + QString::number(i)), QString::number(i));
            QCOMPARE(screens().text("termText" + QString::number(i)), terms.value(i - 1));
        }
        QCOMPARE(screens().text("consentTitle"), QStringLiteral("Welcome to Lumivane"));
        QCOMPARE(screens().text("consentSubtitle"), QStringLiteral("Please review our terms before getting started"));
        QCOMPARE(screens().text("termsHeading"), QStringLiteral("Terms & Conditions"));
    }

    void theContinueButtonFollowsTheBox()
    {
        QVERIFY(openConsent());
        QQuickItem *button = screens().onScreen("continueButton");
        // Checks everything that depends on the box in one go. The border's width is polled, the
        // rest is compared at once. A failed check returns from the lambda only: the test is
        // marked as failed but the lines after the call still run.
        const auto expect = [&](bool accepted, const char *label, const char *icon) {
            QCOMPARE(consent()->accepted(), accepted);
            QCOMPARE(button->isEnabled(), accepted);
            QCOMPARE(screens().text("continueLabel"), QString::fromUtf8(label));
            QCOMPARE(screens().onScreen("continueIcon")->property("name").toString(), QString::fromUtf8(icon));
            QTRY_COMPARE(screens().onScreen("consentCard")->property("border").value<QObject *>()->property("width").toReal(),
                         accepted ? 2.0 : 1.0);
        };
        expect(false, "Accept Terms to Continue", "lock");
        screens().click("continueButton"); // disabled: nothing happens
        // A wrong reaction would come through the event loop, so it gets 100 ms to show before its
        // absence is checked.
        QTest::qWait(100);
        QCOMPARE(screens().currentName(), QStringLiteral("consentScreen"));
        QVERIFY(!MessageBar::instance()->isShown());

        screens().click("consentCheckBox");
        expect(true, "Start Your Journey", "rocket_launch");
        screens().click("consentCheckBox");
        expect(false, "Accept Terms to Continue", "lock");

        // The sentence itself, away from its links, does not flip the box.
        QQuickItem *sentence = screens().onScreen("consentSentence");
        QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, sentence->mapToScene({10, 8}).toPoint());
        QCOMPARE(consent()->accepted(), false);
    }

    void acceptingReplacesTheSessionButKeepsTheToken_data()
    {
        QTest::addColumn<QVariantMap>("before");
        QTest::newRow("guest") << QVariantMap();
        QTest::newRow("signed in") << QVariantMap{{"token", "tok-1"}, {"email", "me@lumivane.test"}, {"name", "me"},
                                                  {"pass", "mine"},   {"social", "false"},           {"logged", "true"}};
    }

    void acceptingReplacesTheSessionButKeepsTheToken()
    {
        QFETCH(QVariantMap, before);
        UserConsentModel::setPeriodsForTesting({1200ms, 300ms, 50ms});
        QVERIFY(openConsent());
        // Stored after start-up, which has already written guest values here. The signed-in row
        // puts an account over them, so the guest values found later can only come from the
        // acceptance.
        for (auto it = before.begin(); it != before.end(); ++it)
            storeValue(it.key(), it.value());
        // Start-up stored the earlier identifier; finding the new one as `name` proves that
        // acceptance reads the device again.
        m_services->device.identifier = QStringLiteral("another-machine");

        screens().click("consentCheckBox");
        screens().click("continueButton");
        QTRY_COMPARE(screens().currentName(), QStringLiteral("loginScreen"));
        QCOMPARE(stored("user_consent"), QVariant(true));
        QCOMPARE(stored("email"), QVariant(test::kGuestEmail));
        QCOMPARE(stored("name"), QVariant("another-machine"));
        QCOMPARE(stored("pass"), QVariant(test::kSharedPassword));
        QCOMPARE(stored("social"), QVariant("true"));
        // Neither key belongs to the guest values. In the signed-in row `social` turns from
        // "false" to "true" while `token` and `logged` keep their values; in the guest row both
        // stay missing.
        QCOMPARE(stored("token"), before.value("token"));
        QCOMPARE(stored("logged"), before.value("logged"));
    }

    // The sign-in screen slides in from the right edge over the consent screen.
    void theSignInScreenSlidesInFromTheRight()
    {
        UserConsentModel::setPeriodsForTesting({1200ms, 300ms, 0ms});
        QVERIFY(openConsent());
        screens().click("consentCheckBox");
        screens().click("continueButton");
        QQuickItem *login = nullptr;
        // item() is polled for the new screen so that its position can be read while it is still
        // moving.
        QTRY_VERIFY((login = screens().item("loginScreen")));
        const qreal first = login->x();
        // The poll may find the screen some frames into its slide, so the check asks for a
        // position well to the right and not for the full width.
        QVERIFY2(first > 200, qPrintable(QString::number(first)));
        QTRY_COMPARE(login->x(), 0.0);
    }

    void aFailingStoreWriteShowsTheErrorAndKeepsTheBox()
    {
        QVERIFY(openConsent());
        // A folder where the store's file belongs makes every write fail.
        const QString file = QDir(storageDirectory()).filePath("preferences.json");
        // That the file can be removed also shows that start-up wrote it; a folder of the same
        // name then takes its place.
        QVERIFY(QFile::remove(file));
        QVERIFY(QDir().mkdir(file));

        screens().click("consentCheckBox");
        // The second round shows that a failure leaves the button usable. Dismissing the message
        // first makes sure the one found afterwards is new.
        for (int attempt = 0; attempt < 2; ++attempt) {
            MessageBar::instance()->dismiss();
            screens().click("continueButton");
            QTRY_VERIFY(MessageBar::instance()->isShown());
            QVERIFY2(MessageBar::instance()->text().startsWith("Error: "), qPrintable(MessageBar::instance()->text()));
            QCOMPARE(MessageBar::instance()->tone(), MessageBar::Tone::Error);
            QCOMPARE(screens().item("messageBarFace")->property("color").value<QColor>(), QColor("#d32f2f"));
            QTest::qWait(700); // longer than the pause before sign-in
            QCOMPARE(screens().currentName(), QStringLiteral("consentScreen"));
            QVERIFY(consent()->accepted());
            QVERIFY(screens().onScreen("continueButton")->isEnabled());
        }
    }

    void thePrivacyPolicyAndBackKeepTheBox_data()
    {
        QTest::addColumn<bool>("ticked");
        QTest::newRow("ticked") << true;
        QTest::newRow("not ticked") << false;
    }

    void thePrivacyPolicyAndBackKeepTheBox()
    {
        QFETCH(bool, ticked);
        QVERIFY(openConsent());
        // A QPointer turns null if the screen is destroyed, so the comparison after going back
        // proves that the same screen, with its box, was kept under the policy page.
        QPointer<QQuickItem> consentScreen = screens().current();
        if (ticked)
            screens().click("consentCheckBox");
        QVERIFY(clickLink("privacy"));
        QTRY_COMPARE(screens().currentName(), QStringLiteral("privacyScreen"));
        QCOMPARE(screens().depth(), 2);
        // The covered screen is hidden once the move is over; clicking back earlier could miss a
        // button still in motion.
        QTRY_VERIFY(!consentScreen->isVisible());
        screens().click("privacyBack");
        QTRY_COMPARE(screens().currentName(), QStringLiteral("consentScreen"));
        QCOMPARE(screens().current(), consentScreen.data());
        QCOMPARE(consent()->accepted(), ticked);
        QCOMPARE(screens().onScreen("continueButton")->isEnabled(), ticked);
    }

    void theTermsLinkOpensTheTermsPage()
    {
        QVERIFY(openConsent());
        QVERIFY(clickLink("terms"));
        // The page is opened through the URL service, so the click shows up as a request there.
        // The checks after it make sure that the link neither flips the box nor leaves the screen.
        QVERIFY(m_services->urlOpener.waitForRequests(1));
        const auto request = m_services->urlOpener.requests().value(0);
        QCOMPARE(request.method, QStringLiteral("launch"));
        QCOMPARE(request.arguments.value("url").toString(), QString::fromLatin1(test::kTermsUrl));
        QCOMPARE(screens().currentName(), QStringLiteral("consentScreen"));
        QCOMPARE(consent()->accepted(), false);
    }

    void entryAnimation_data()
    {
        // A value of -1 means "not checked in this row", for curves that are part-way at that
        // clock: the 0.7 row tests the opacity alone.
        QTest::addColumn<qreal>("clock");
        QTest::addColumn<qreal>("opacity");
        QTest::addColumn<qreal>("slide");
        QTest::addColumn<qreal>("scale");
        // The three curves share one clock but start apart: the slide still rests at 0.3 when the
        // clock is 0.2, and the header at 0.8 when it is 0.4. At 1.0 all have settled.
        QTest::newRow("start") << 0.0 << 0.0 << 0.3 << 0.8;
        QTest::newRow("slide not begun") << 0.2 << -1.0 << 0.3 << 0.8;
        QTest::newRow("header not begun") << 0.4 << -1.0 << -1.0 << 0.8;
        QTest::newRow("faded in") << 0.7 << 1.0 << -1.0 << -1.0;
        QTest::newRow("end") << 1.0 << 1.0 << 0.0 << 1.0;
    }

    void entryAnimation()
    {
        QFETCH(qreal, clock);
        QFETCH(qreal, opacity);
        QFETCH(qreal, slide);
        QFETCH(qreal, scale);
        if (opacity >= 0)
            QCOMPARE(UserConsentModel::contentOpacityAt(clock), opacity);
        if (slide >= 0)
            QCOMPARE(UserConsentModel::contentSlideAt(clock), slide);
        if (scale >= 0)
            QCOMPARE(UserConsentModel::headerScaleAt(clock), scale);
    }

    // Eased out: quick at first, then slow; the header overshoots before it settles.
    void entryAnimationCurves()
    {
        // Half-way points tell easing from a straight line. A linear fade from 0 to 0.7 would be
        // at 0.5 when the clock is 0.35; a linear slide from 0.3 at 0.2 to 0 at 1.0 would be at
        // 0.15 when it is 0.6. Easing out is ahead of both.
        QVERIFY(UserConsentModel::contentOpacityAt(0.35) > 0.5);
        QVERIFY(UserConsentModel::contentSlideAt(0.6) < 0.15);
        // The header ends at 1.0, so the overshoot shows only on the way; sampling in steps of
        // 0.01 and keeping the largest value finds it.
        qreal largest = 0;
        for (qreal clock = 0.4; clock <= 1.0; clock += 0.01)
            largest = std::max(largest, UserConsentModel::headerScaleAt(clock));
        QVERIFY(largest > 1.0);
    }
};

QTEST_MAIN(TestOnboarding)
#include "tst_onboarding.moc"
