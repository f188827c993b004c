// The sign-in, sign-up and password-reset screens and their inputs on the real root, against a
// backend of the test's own.
#include "app/provider/auth_provider.h"
#include "app/provider/main_provider.h"
#include "app/screens/onboarding/onboarding_flow.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"

#include "tests/support/test_home.h"
#include "tests/ui/first_run_services.h"
#include "tests/ui/screen_stack.h"

#include <QCoroTask>
#include <QQuickView>
#include <QTest>

using namespace lumivane;
using namespace std::chrono_literals;
using lumivane::test::j;
using lumivane::test::ScriptedResponse;

// Works the sign-in, sign-up and password-reset screens with clicks and keys in one window,
// against a scripted backend. The view is opened once, while init gives each test a fresh home and
// fresh services. A test calls show to reload the interface with a single screen on the stack, and
// settleOn to wait out a transition before it touches anything. The typed texts live in
// AuthProvider, outside the screens, so they pass from one screen to another and init has to empty
// them. Results are read from the items, the recorded requests, the provider and the stored
// preferences.
class TestSignInScreens : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestHome> m_home;
    // Made after the home and released before it.
    std::unique_ptr<test::FirstRunServices> m_services;
    std::unique_ptr<QQuickView> m_view;
    // Built on the root of the loaded interface, so it is dropped whenever that root is about to
    // be replaced or unloaded.
    std::unique_ptr<test::ScreenStack> m_screens;

    test::ScreenStack &screens() { return *m_screens; }
    AuthProvider *auth() const { return AppScope::instance().authProvider(); }

    // A fresh root with `screen` as the only screen, settled in place.
    bool show(const QString &screen, const QString &objectName)
    {
        // The old stack refers to the root that the reload replaces, so it goes first. If the
        // reload fails there is no stack at all, and screens() must not be used.
        m_screens.reset();
        if (!test::reloadInterface(m_view.get()))
            return false;
        m_screens = std::make_unique<test::ScreenStack>(m_view.get());
        navigator()->replaceAll(screen);
        return settleOn(objectName);
    }

    // The name alone is not enough: a new screen can be current while it still slides or fades,
    // and a click would then miss its target. So it must also stand at x 0, be fully opaque and
    // have an idle stack. On a timeout this returns false and leaves the failure to the caller's
    // QVERIFY.
    bool settleOn(const QString &objectName)
    {
        return QTest::qWaitFor([&] {
            QQuickItem *current = screens().current();
            return current && current->objectName() == objectName && current->x() == 0 && current->opacity() == 1 &&
                   !screens().stack()->property("busy").toBool();
        });
    }

    // Takes the name without its ending: "loginEmail" finds the item "loginEmailInput".
    QQuickItem *input(const QString &field) { return screens().onScreen(field + "Input"); }

    // Clicks for focus and then sends one key per character, adding to whatever the box holds. The
    // text must stay within Latin-1, because toLatin1 gives 0 for other characters.
    void type(const QString &field, const QString &text)
    {
        QQuickItem *box = input(field);
        test::clickItem(m_view.get(), box);
        QTRY_VERIFY(box->hasActiveFocus());
        for (const QChar c : text)
            QTest::keyClick(m_view.get(), c.toLatin1());
    }

    // Compares the path alone, whatever the method, and keeps the recorded order.
    QList<test::RecordedRequest> requestsTo(const QByteArray &path) const
    {
        QList<test::RecordedRequest> found;
        for (const test::RecordedRequest &request : m_services->backend.requests())
            if (request.path() == path)
                found << request;
        return found;
    }

    // Every visible text of the current screen, in no particular order.
    QStringList visibleTexts() const
    {
        QStringList texts;
        // A std::function, because the lambda has to call itself. An invisible item ends its whole
        // branch, so texts inside a hidden block are not collected. The class name is matched as a
        // string; text typed into an input is not a QQuickText and stays out.
        const std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            if (!item->isVisible())
                return;
            if (item->inherits("QQuickText"))
                texts << item->property("text").toString();
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        collect(m_screens->current());
        return texts;
    }

private slots:
    void initTestCase()
    {
        OnboardingFlow::setSplashPeriodForTesting(1h); // these tests go to their screens directly
        m_view = test::openInterface();
        QVERIFY(m_view);
    }

    void cleanupTestCase() { m_view.reset(); }

    void init()
    {
        m_home = std::make_unique<test::TestHome>();
        m_services = std::make_unique<test::FirstRunServices>();
        AppScope::instance().mainProvider();
        // The provider outlives the tests, so a leftover address would otherwise turn up in the
        // next one, for instance in the login that must send two empty texts. Each entry is a
        // pointer to a setter, called on the same provider.
        for (auto setter : {&AuthProvider::setLoginEmail, &AuthProvider::setLoginPassword, &AuthProvider::setSignupName,
                            &AuthProvider::setSignupEmail, &AuthProvider::setSignupPassword})
            (auth()->*setter)(QString());
    }

    void cleanup()
    {
        m_screens.reset();
        // An empty source unloads the screens, so none of them reacts while the last operation
        // finishes.
        m_view->setSource(QUrl());
        // This wait comes before the services are released, since a running request still needs
        // the backend to answer it.
        QTRY_VERIFY(!auth()->isLoading()); // nothing left running into the next test
        m_services.reset();
        m_home.reset();
    }

    // This desktop has no Google or Apple sign-in: neither screen offers them.
    void theScreensOnThisDesktop_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("absent");
        QTest::newRow("sign-in") << "Loginpage"
                                 << "loginScreen" << QStringList{"Login",
                                                                 "Email",
                                                                 "Password",
                                                                 "Remember me",
                                                                 "Forgot Password ?",
                                                                 "Continue with Guest",
                                                                 "Don't have an account?",
                                                                 "Sign Up"}
                                 << "Or Login in with";
        // Texts are compared whole, so the space at the end of the second one and the line break
        // in the password rule count.
        QTest::newRow("sign-up")
            << "Signup"
            << "signupScreen"
            << QStringList{"Sign Up",
                           "Create an account to continue! ",
                           "Username",
                           "Email",
                           "Password",
                           "Password must be at least 8 character, uppercase,\nlowercase, and unique code like #%!",
                           "Already have an account?",
                           "Login"}
            << "Or Sign Up in with";
        // This screen has no heading for other ways to sign in, so a button's text serves as the
        // absent one.
        QTest::newRow("password reset")
            << "Forget"
            << "forgetScreen"
            << QStringList{"Forgot Password?", "Email", "Submit", "Back to Login ?",
                           "Please enter your email we will send you \npassword reset link to your email."}
            << "Continue with Google";
    }

    void theScreensOnThisDesktop()
    {
        QFETCH(QString, screen);
        QFETCH(QString, objectName);
        QFETCH(QStringList, texts);
        QFETCH(QString, absent);
        QVERIFY(show(screen, objectName));
        // Collected once for all the checks. Texts beyond the listed ones are allowed; only the
        // absent ones must be missing.
        const QStringList shown = visibleTexts();
        for (const QString &text : texts)
            QVERIFY2(shown.contains(text), qPrintable(text + " is not shown"));
        QVERIFY(!shown.contains(absent));
        QVERIFY(!shown.contains("Continue with Google"));
        QVERIFY(!shown.contains("Continue with Apple ID"));
        // Goes through hidden fields as well. Each input must carry one of the three known hints,
        // though not which one.
        for (QQuickItem *field : screens().current()->findChildren<QQuickItem *>()) {
            if (field->objectName().endsWith("Input"))
                QVERIFY(QStringList({"Enter your email", "Enter your password", "Enter your Username"})
                            .contains(field->property("placeholderText").toString()));
        }
    }

    // Below "Login" comes the guest bar at once.
    void theGuestBarFollowsTheLoginButton()
    {
        QVERIFY(show("Loginpage", "loginScreen"));
        QQuickItem *login = screens().onScreen("loginAction");
        QQuickItem *guest = screens().onScreen("guestButton");
        QVERIFY(!screens().onScreen("loginSocialBlock")->isVisible());
        // Measured in the scene from the bottom edge of the login button to the top edge of the
        // guest bar: a bottom at 500 and a top at 520 give 20. A hidden block that still took up
        // room would push the gap past 40.
        const qreal gap = guest->mapToScene({0, 0}).y() - login->mapToScene({0, login->height()}).y();
        QVERIFY2(gap > 0 && gap < 40, qPrintable(QString::number(gap)));
    }

    void loginWithEmptyFieldsSendsTwoEmptyTexts()
    {
        m_services->backend.route("POST", "/api/login", ScriptedResponse::json(401, j("{'status':false,'message':'Invalid'}")));
        QVERIFY(show("Loginpage", "loginScreen"));
        screens().click("loginAction");
        QTRY_COMPARE(requestsTo("/api/login").size(), 1);
        // The whole body is compared, so both members must be present, empty and in this order.
        // The screen does not hold an empty form back.
        QCOMPARE(requestsTo("/api/login").value(0).body, j("{'email':'','password':''}"));
        // The refusal has been dealt with once loading ends; only then does staying on the screen
        // mean anything.
        QTRY_VERIFY(!auth()->isLoading());
        QCOMPARE(screens().currentName(), QStringLiteral("loginScreen"));
    }

    // While an operation runs, a progress indicator stands in the main button's place; a tap on it
    // starts the operation again. The button comes back when it ends.
    void theMainButtonWhileBusy_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("objectName");
        // One name serves three items: "loginAction" is tapped, while "loginActionButton" and
        // "loginActionProgress" take turns inside it.
        QTest::addColumn<QString>("action");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("sign-in") << "Loginpage"
                                 << "loginScreen"
                                 << "loginAction" << QByteArray("/api/login");
        QTest::newRow("sign-up") << "Signup"
                                 << "signupScreen"
                                 << "signupAction" << QByteArray("/api/signup");
        QTest::newRow("password reset") << "Forget"
                                        << "forgetScreen"
                                        << "forgetAction" << QByteArray("/api/forgot-password");
    }

    void theMainButtonWhileBusy()
    {
        QFETCH(QString, screen);
        QFETCH(QString, objectName);
        QFETCH(QString, action);
        QFETCH(QByteArray, path);
        // The 600 ms delay keeps the operation running long enough for a second tap, and the 422
        // makes it fail, so the screen has no reason to move on.
        m_services->backend.route("POST", path,
                                  ScriptedResponse{422, j("{'status':false,'errors':'no'}"), "application/json", 600});
        QVERIFY(show(screen, objectName));
        QQuickItem *button = screens().onScreen(action + "Button");
        QQuickItem *progress = screens().onScreen(action + "Progress");
        QVERIFY(button->isVisible() && !progress->isVisible());
        screens().click(action);
        QTRY_VERIFY(progress->isVisible());
        QVERIFY(!button->isVisible());
        // Tapped by the same name as before, although the progress indicator now stands there.
        screens().click(action);
        QTRY_COMPARE(requestsTo(path).size(), 2);
        QTRY_VERIFY(!auth()->isLoading());
        QTRY_VERIFY(button->isVisible());
        QVERIFY(!progress->isVisible());
        QCOMPARE(screens().currentName(), objectName); // a failure keeps the screen
    }

    // The guest's busy flag is not announced: the "Login" button stays while it runs.
    void continuingAsGuest()
    {
        // The delay leaves half a second in which the flag is set and the screen can be looked at.
        m_services->backend.route("GET", "/api/servers", ScriptedResponse{200, test::catalogueAnswer(), "application/json", 500});
        QVERIFY(show("Loginpage", "loginScreen"));
        // The screen is covered and uncovered again without a pause, so settleOn has to wait until
        // the stack is idle before the guest button is tapped.
        navigator()->push("Signup");
        navigator()->pop();
        QVERIFY(settleOn("loginScreen"));
        screens().click("guestButton");
        QTRY_VERIFY(!requestsTo("/api/servers").isEmpty());
        // The operation really is running, so the visible button below comes from the missing
        // announcement and not from an early end.
        QVERIFY(auth()->isLoading());
        QVERIFY(screens().onScreen("loginActionButton")->isVisible());
        QVERIFY(!screens().onScreen("loginActionProgress")->isVisible());
        QTRY_COMPARE(screens().currentName(), QStringLiteral("homeScreen"));
        // Home replaces the whole stack, so there is no sign-in screen to go back to.
        QCOMPARE(screens().depth(), 1);
        QVERIFY(!auth()->isLoading());
        QVERIFY(AppScope::instance().mainProvider()->hasServers());
        // The store is opened asynchronously; waitFor runs the event loop until it is there.
        PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
        QCOMPARE(store->getString("email"), std::optional<QString>(test::kGuestEmail));
        // A guest has no name of their own, so the device's identifier is stored. The flag below
        // is kept as the text "true".
        QCOMPARE(store->getString("name"), m_services->device.identifier);
        QCOMPARE(store->getString("social"), std::optional<QString>("true"));
    }

    // The reset screen edits the sign-in screen's e-mail; both show what was typed last.
    void anEmailTypedOnSignInShowsOnReset()
    {
        QVERIFY(show("Loginpage", "loginScreen"));
        type("loginEmail", "ann@lumivane.test");
        QCOMPARE(auth()->loginEmail(), QStringLiteral("ann@lumivane.test"));
        screens().click("forgotPasswordLink");
        QVERIFY(settleOn("forgetScreen"));
        // The reset screen lies on top of the sign-in screen, which stays alive below and is the
        // one the link returns to.
        QCOMPARE(screens().depth(), 2);
        QCOMPARE(input("forgetEmail")->property("text").toString(), QStringLiteral("ann@lumivane.test"));
        type("forgetEmail", ".uk");
        screens().click("backToLoginLink");
        QVERIFY(settleOn("loginScreen"));
        QCOMPARE(input("loginEmail")->property("text").toString(), QStringLiteral("ann@lumivane.test.uk"));

        // Clearing the owner's text empties the field and brings back the hint.
        auth()->setLoginEmail(QString());
        QCOMPARE(input("loginEmail")->property("text").toString(), QString());
        // The placeholderText property holds the hint even when it is not drawn, so the check
        // looks for a visible child with that text.
        const QList<QQuickItem *> parts = input("loginEmail")->findChildren<QQuickItem *>();
        QVERIFY(std::any_of(parts.begin(), parts.end(), [](QQuickItem *part) {
            return part->isVisible() && part->property("text").toString() == "Enter your email";
        }));
    }

    void thePasswordFieldTogglesTwiceBackToHidden()
    {
        QVERIFY(show("Loginpage", "loginScreen"));
        type("loginPassword", "Secret#1");
        QQuickItem *field = input("loginPassword");
        QQuickItem *icon = screens().onScreen("loginPasswordToggleIcon");
        // Checks the field, its icon and the provider together for one state. Hidden, the eight
        // characters of Secret#1 show as eight bullets, while the provider keeps the plain text in
        // both states. A failed check returns from the lambda only.
        const auto expect = [&](bool hidden) {
            QCOMPARE(field->property("echoMode").toInt(), hidden ? 2 : 0); // TextInput.Password : Normal
            QCOMPARE(field->property("displayText").toString(), hidden ? QString(8, QChar(0x2022)) : QStringLiteral("Secret#1"));
            QCOMPARE(icon->property("name").toString(), hidden ? QStringLiteral("visibility_off") : QStringLiteral("visibility"));
            QCOMPARE(auth()->loginPassword(), QStringLiteral("Secret#1"));
        };
        expect(true);
        screens().click("loginPasswordToggle");
        expect(false);
        screens().click("loginPasswordToggle");
        expect(true);
        // A screen made anew starts hidden again.
        navigator()->push("Signup");
        QVERIFY(settleOn("signupScreen"));
        QCOMPARE(input("signupPassword")->property("echoMode").toInt(), 2);
    }

    void theLinksBetweenTheScreens_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("fromName");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("to");
        // show leaves a single screen, so a depth of 2 means that the link put its target on top.
        // This holds for the link from sign-up as well: it opens a second sign-in screen.
        QTest::addColumn<int>("depth");
        QTest::newRow("sign-in → sign-up") << "Loginpage"
                                           << "loginScreen"
                                           << "signUpLink"
                                           << "signupScreen" << 2;
        QTest::newRow("sign-in → reset") << "Loginpage"
                                         << "loginScreen"
                                         << "forgotPasswordLink"
                                         << "forgetScreen" << 2;
        QTest::newRow("sign-up → new sign-in") << "Signup"
                                               << "signupScreen"
                                               << "loginLink"
                                               << "loginScreen" << 2;
    }

    void theLinksBetweenTheScreens()
    {
        QFETCH(QString, from);
        QFETCH(QString, fromName);
        QFETCH(QString, link);
        QFETCH(QString, to);
        QFETCH(int, depth);
        QVERIFY(show(from, fromName));
        screens().click(link);
        QVERIFY(settleOn(to));
        QCOMPARE(screens().depth(), depth);
    }

    void theResetScreenCloses_data()
    {
        QTest::addColumn<QString>("control");
        QTest::newRow("back arrow") << "forgetBack";
        QTest::newRow("Back to Login ?") << "backToLoginLink";
    }

    void theResetScreenCloses()
    {
        QFETCH(QString, control);
        QVERIFY(show("Loginpage", "loginScreen"));
        // Pushed directly, so that the closing control is the only thing tapped.
        navigator()->push("Forget");
        QVERIFY(settleOn("forgetScreen"));
        screens().click(control);
        QVERIFY(settleOn("loginScreen"));
        // A depth of 1 tells going back from opening another sign-in screen, which would carry the
        // same name at a greater depth.
        QCOMPARE(screens().depth(), 1);
    }

    // The check boxes beside "Remember me" and the password rule are for show.
    void theCheckBoxesStoreNothing()
    {
        QVERIFY(show("Signup", "signupScreen"));
        screens().click("passwordRuleTick");
        // The tick has to be seen first; otherwise an empty store would prove nothing about it.
        QTRY_VERIFY(screens().current()->property("ruleTicked").toBool());
        navigator()->push("Loginpage");
        QVERIFY(settleOn("loginScreen"));
        screens().click("rememberMe");
        QTRY_VERIFY(screens().current()->property("rememberMe").toBool());
        // init gave this test a fresh home and backend, so any key or request found here would
        // come from the two boxes or the screens themselves.
        QVERIFY(QCoro::waitFor(PreferencesStore::instance())->keys().isEmpty());
        QVERIFY(m_services->backend.requests().isEmpty());
    }
};

QTEST_MAIN(TestSignInScreens)
#include "tst_sign_in_screens.moc"
