// Walks the first-run screens in a real window and saves a picture of each state:
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/ui/screen_tour docs/screenshots
// Everything it talks to is in this process or on loopback, as in the UI tests.
#include "app/provider/auth_provider.h"
#include "app/provider/main_provider.h"
#include "app/screens/onboarding/onboarding_flow.h"
#include "app/shell/app_scope.h"
#include "app/shell/message_bar.h"
#include "app/shell/navigator.h"

#include "tests/support/test_home.h"
#include "tests/ui/first_run_services.h"
#include "tests/ui/screen_stack.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickView>
#include <QTest>

#include <cstdio>

using namespace lumivane;
using namespace std::chrono_literals;

namespace {

// Waits for screens, saves pictures and remembers failure. A missed wait or a failed save clears
// m_ok and nothing sets it again, so the tour can carry on and still report the failure at the
// end.
class Tour
{
public:
    // ScreenStack looks up the root's stack as it is built, so the view must have loaded its
    // interface by now.
    Tour(QQuickView *view, QString folder) : m_view(view), m_screens(view), m_folder(std::move(folder)) {}

    // Must stay a reference: the stack's connection captures the object's own address, and a
    // copy's destructor would disconnect the original.
    test::ScreenStack &screens() { return m_screens; }

    bool waitFor(const std::function<bool()> &condition, const char *what)
    {
        if (QTest::qWaitFor(condition, 15000))
            return true;
        std::fprintf(stderr, "screen_tour: gave up waiting for %s\n", what);
        m_ok = false;
        return false;
    }

    // Lets animations and pictures settle, then saves the window.
    void shoot(const QString &name)
    {
        QTest::qWait(150);
        const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
        if (!m_view->grabWindow().save(path)) {
            std::fprintf(stderr, "screen_tour: cannot write %s\n", qPrintable(path));
            m_ok = false;
            return;
        }
        // Standard output lists only the pictures that were written; failures go to stderr.
        std::printf("%s\n", qPrintable(path));
    }

    bool ok() const { return m_ok; }

private:
    QQuickView *m_view;
    test::ScreenStack m_screens;
    QString m_folder;
    bool m_ok = true;
};

// A screen becomes current before its transition ends, so the name alone is not enough for a
// picture. A null screen counts as not settled, which lets callers poll while the stack changes.
bool settled(QQuickItem *screen)
{
    return screen && screen->x() == 0 && screen->opacity() == 1;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: screen_tour <folder for the pictures>\n");
        return 2;
    }
    QDir().mkpath(QString::fromLocal8Bit(argv[1]));

    test::TestHome home;
    test::FirstRunServices services;
    // A login that is not answered keeps the progress indicator up for its picture.
    services.backend.route("POST", "/api/login", test::ScriptedResponse{200, {}, "application/json", 0, true});
    OnboardingFlow::setSplashPeriodForTesting(1500ms);

    // Declared after the services, so on return the view is destroyed while the messenger and
    // device information are still installed.
    std::unique_ptr<QQuickView> view = test::openInterface();
    if (!view)
        return 1;
    view->setTitle(QStringLiteral("Lumivane"));
    Tour tour(view.get(), QString::fromLocal8Bit(argv[1]));
    test::ScreenStack &screens = tour.screens();

    // With the 150 ms in shoot() the picture comes about 850 ms after opening, inside the 1500 ms
    // splash period set above.
    QTest::qWait(700);
    tour.shoot(QStringLiteral("onboarding"));

    // The result is ignored here and below: a timeout is printed and kept in the tour's flag.
    tour.waitFor([&] { return screens.currentName() == "consentScreen"; }, "the consent screen");
    QTest::qWait(1400); // the entry animation
    tour.shoot(QStringLiteral("consent"));
    screens.click(QStringLiteral("consentCheckBox"));
    QTest::qWait(400);
    tour.shoot(QStringLiteral("consent-ticked"));

    navigator()->push(QStringLiteral("PrivacyPolicyScreen"));
    tour.waitFor([&] { return screens.currentName() == "privacyScreen" && settled(screens.current()); }, "the privacy policy");
    tour.shoot(QStringLiteral("privacy-top"));
    // Moves the scroller directly, without a simulated drag or wheel.
    screens.onScreen(QStringLiteral("privacyScroller"))->setProperty("contentY", 1300);
    tour.shoot(QStringLiteral("privacy-scrolled"));
    navigator()->pop();
    tour.waitFor([&] { return screens.currentName() == "consentScreen" && settled(screens.current()); }, "the way back");

    screens.click(QStringLiteral("continueButton"));
    tour.waitFor([&] { return screens.currentName() == "loginScreen" && settled(screens.current()); }, "the sign-in screen");
    tour.shoot(QStringLiteral("sign-in-welcome"));
    // Takes the message away so that the next picture shows the same screen without it.
    MessageBar::instance()->dismiss();
    QTest::qWait(300);
    tour.shoot(QStringLiteral("sign-in"));

    // Filled in through the provider rather than typed, ahead of the sign-in click at the end.
    AuthProvider *auth = AppScope::instance().authProvider();
    auth->setLoginEmail(QStringLiteral("ann@lumivane.test"));
    auth->setLoginPassword(QStringLiteral("Secret#2025"));
    navigator()->push(QStringLiteral("Signup"));
    tour.waitFor([&] { return screens.currentName() == "signupScreen" && settled(screens.current()); }, "the sign-up screen");
    tour.shoot(QStringLiteral("sign-up"));
    // Replacing instead of pushing keeps the stack at sign-in plus one screen, so the single pop()
    // below leads back to sign-in and not to sign-up.
    navigator()->replace(QStringLiteral("Forget"));
    tour.waitFor([&] { return screens.currentName() == "forgetScreen" && settled(screens.current()); },
                 "the password reset screen");
    tour.shoot(QStringLiteral("reset"));
    navigator()->pop();
    tour.waitFor([&] { return screens.currentName() == "loginScreen" && settled(screens.current()); }, "the way back");

    screens.click(QStringLiteral("loginAction"));
    tour.waitFor([&] { return auth->isLoading(); }, "the sign-in request");
    tour.shoot(QStringLiteral("sign-in-busy"));
    // 1 stands for any failed wait or save, as well as for an interface that did not open; a wrong
    // argument count gives 2.
    return tour.ok() ? 0 : 1;
}
