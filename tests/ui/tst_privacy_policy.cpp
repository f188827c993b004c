// The privacy policy page on the real root: its collapsing title bar, the to-top button and the
// texts that carry the settings.
#include "app/screens/onboarding/onboarding_flow.h"
#include "app/shell/navigator.h"

#include "tests/support/test_home.h"
#include "tests/ui/first_run_services.h"
#include "tests/ui/screen_stack.h"

#include <QQuickView>
#include <QTest>

using namespace lumivane;
using namespace std::chrono_literals;

// Opens the policy page over a splash held for an hour, then sets the scroller's contentY and
// checks how the title bar and the to-top button respond, besides the page's texts and its back
// control. One window and one set of services last for the whole run, while init() reloads the
// root and pushes the page anew for each test and data row. The checks count on init() having
// waited for the page to stop moving.
class TestPrivacyPolicy : public QObject
{
    Q_OBJECT

    test::TestHome m_home;
    std::unique_ptr<test::FirstRunServices> m_services;
    std::unique_ptr<QQuickView> m_view;
    std::unique_ptr<test::ScreenStack> m_screens;

    test::ScreenStack &screens() { return *m_screens; }
    QQuickItem *page() { return screens().onScreen("privacyScroller"); }
    qreal offset() { return page()->property("contentY").toReal(); }
    // Writes the position directly, with no flick or animation, so the tests can check the result
    // on the next line.
    void scrollTo(qreal y) { page()->setProperty("contentY", y); }
    bool toTopShown() { return screens().onScreen("toTopButton")->isVisible(); }

private slots:
    void initTestCase()
    {
        // The services are in place before the window is opened and are released after it in
        // cleanupTestCase().
        m_services = std::make_unique<test::FirstRunServices>();
        OnboardingFlow::setSplashPeriodForTesting(1h);
        m_view = test::openInterface();
        QVERIFY(m_view);
    }

    void cleanupTestCase()
    {
        // Goes from the dependent to what it depends on: the helper uses the view, and the screens
        // in the view use the services.
        m_screens.reset();
        m_view.reset();
        m_services.reset();
    }

    // Each opening starts at the top with the button hidden.
    void init()
    {
        m_screens.reset();
        QVERIFY(test::reloadInterface(m_view.get()));
        m_screens = std::make_unique<test::ScreenStack>(m_view.get());
        navigator()->push("PrivacyPolicyScreen");
        // The name changes before the page has arrived; x() == 0 means that it has finished
        // sliding in, so clicks and scene positions are reliable.
        QTRY_VERIFY(screens().currentName() == "privacyScreen" && screens().current()->x() == 0);
        QCOMPARE(offset(), 0.0);
        QVERIFY(!toTopShown());
    }

    void theToTopButtonShowsOnlyBeyond300_data()
    {
        QTest::addColumn<qreal>("offset");
        QTest::addColumn<bool>("shown");
        QTest::newRow("top") << 0.0 << false;
        // The limit itself still hides the button; it takes more than 300 to show it.
        QTest::newRow("exactly 300") << 300.0 << false;
        QTest::newRow("301") << 301.0 << true;
        QTest::newRow("far down") << 2000.0 << true;
    }

    void theToTopButtonShowsOnlyBeyond300()
    {
        QFETCH(qreal, offset);
        QFETCH(bool, shown);
        scrollTo(offset);
        // `this->` is needed because QFETCH declares a local `offset` that hides the helper of the
        // same name.
        QCOMPARE(this->offset(), offset);
        QCOMPARE(toTopShown(), shown);
        // Back at the limit from wherever the row went: after 2000 the button has to disappear
        // again, so it follows the position both ways.
        scrollTo(300);
        QVERIFY(!toTopShown());
    }

    void theToTopButtonScrollsBackToTheTop()
    {
        // Far enough down that the animated way back can be caught between 2500 and 0.
        scrollTo(2500);
        QVERIFY(toTopShown());
        screens().click("toTopButton");
        QTRY_VERIFY(offset() < 2500); // under way, not a jump
        QVERIFY(offset() > 0);
        QTRY_COMPARE(offset(), 0.0);
        QVERIFY(!toTopShown());
    }

    // The bar shrinks from 120 to 56 as the page goes up, then stays pinned at the top.
    void theTitleBarCollapses_data()
    {
        // The height follows 120 minus the offset, but not below 56: 30 gives 90, 64 gives exactly
        // 56, and 1500 still gives 56.
        QTest::addColumn<qreal>("offset");
        QTest::addColumn<qreal>("height");
        QTest::newRow("top") << 0.0 << 120.0;
        QTest::newRow("a little") << 30.0 << 90.0;
        QTest::newRow("just collapsed") << 64.0 << 56.0;
        QTest::newRow("far down") << 1500.0 << 56.0;
    }

    void theTitleBarCollapses()
    {
        QFETCH(qreal, offset);
        QFETCH(qreal, height);
        scrollTo(offset);
        QQuickItem *bar = screens().onScreen("privacyTitleBar");
        QCOMPARE(bar->height(), height);
        // Measured in the scene, not within the scrolled content, so 0 means that the bar stays at
        // the window's top edge however far the page has moved.
        QCOMPARE(bar->mapToScene({0, 0}).y(), 0.0);
        QCOMPARE(screens().text("privacyTitle"), QStringLiteral("Privacy Policy"));
    }

    void theTextsCarryTheSettings()
    {
        QCOMPARE(
            screens().text("minorsText"),
            QStringLiteral("Lumivane is not designed for users under 18. If we discover a minor using our service, we will take "
                           "action to restrict access. Report such cases to: help@lumivane.test."));
        QCOMPARE(screens().text("contactRow0"), QStringLiteral("Email: help@lumivane.test"));
        QCOMPARE(screens().text("contactRow1"), QStringLiteral("Website: www.lumivane.test"));
        const QStringList names{"Apple Users: ", "Google Users: ", "Microsoft Users: "};
        const QStringList terms{"Apple's Terms apply", "Google's Terms apply", "Microsoft's License Terms apply"};
        // Name and terms are read with the same index, so two rows with swapped terms fail as well
        // as a wrong text.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(screens().text("platformName" + QString::number(i)), names[i]);
            QCOMPARE(screens().text("platformTerms" + QString::number(i)), terms[i]);
        }
        QCOMPARE(screens().text("lastUpdatedDate"), QStringLiteral("July 18, 2025"));
        QCOMPARE(screens().text("privacyHeaderHeading"), QStringLiteral("Your Privacy is Our Priority"));
    }

    void theBackControlCloses()
    {
        // 800 is well past the 64 at which the bar is fully collapsed, so the click meets the bar
        // at its smallest.
        scrollTo(800); // the control stays reachable in the pinned bar
        screens().click("privacyBack");
        // The splash that init() pushed the page onto is still there, since its period is an hour;
        // depth 1 shows that the page was popped and not covered.
        QTRY_COMPARE(screens().currentName(), QStringLiteral("onboardingScreen"));
        QCOMPARE(screens().depth(), 1);
    }
};

QTEST_MAIN(TestPrivacyPolicy)
#include "tst_privacy_policy.moc"
