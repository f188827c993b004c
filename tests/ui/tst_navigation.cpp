// The screen stack's moves and awaited confirmation dialogs, on the real root of the interface.
#include "app/screens/onboarding/onboarding_flow.h"
#include "app/shell/navigator.h"
#include "app/shell/startup.h"

#include "tests/support/interface_view.h"
#include "tests/support/test_home.h"

#include <QCoroTask>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

using namespace lumivane;

// Moves the live screen stack through the navigator and reads the result back from the stack
// item's depth and currentItem, then opens a confirmation dialog and answers it in four ways. One
// window serves the whole run, so the depth one test leaves is the depth the next one starts from.
// The object that opens the window also owns the test home, which is built first as a member and
// outlives the view deleted in cleanupTestCase().
class TestNavigation : public QObject
{
    Q_OBJECT

    test::TestHome m_home;
    QQuickView *m_view = nullptr;

    QQuickItem *stack() const { return m_view->rootObject()->findChild<QQuickItem *>("screenStack"); }
    int depth() const { return stack()->property("depth").toInt(); }
    QQuickItem *current() const { return stack()->property("currentItem").value<QQuickItem *>(); }

    void click(QQuickItem *item) { test::clickItem(m_view, item); }

private slots:
    void initTestCase()
    {
        // The splash stays put: these tests move the stack themselves and reach no backend.
        OnboardingFlow::setSplashPeriodForTesting(std::chrono::hours(1));
        // release() gives up the smart pointer's ownership, so cleanupTestCase() has to delete the
        // view.
        m_view = test::openInterface().release();
        QVERIFY(m_view);
        QCOMPARE(m_view->rootObject()->property("title").toString(), QStringLiteral("Lumivane"));
        QCOMPARE(current()->objectName(), QStringLiteral("onboardingScreen"));
    }

    void cleanupTestCase() { delete m_view; }

    void theThreeMovesAndPop()
    {
        // Depth alone can't tell a kept screen from a rebuilt one, so the pointer is compared: pop
        // must bring back this very object, while replace keeps depth 1 with another object.
        QQuickItem *first = current();
        navigator()->push("Onborading");
        QCOMPARE(depth(), 2);
        QVERIFY(current() != first);
        navigator()->pop();
        QCOMPARE(depth(), 1);
        QCOMPARE(current(), first);

        navigator()->replace("Onborading");
        QCOMPARE(depth(), 1);
        QVERIFY(current() != first);

        // Two pushes bring the depth to 3, so a replaceAll that swapped only the top screen would
        // leave 3 and fail.
        navigator()->push("Onborading");
        navigator()->push("Onborading");
        QCOMPARE(depth(), 3);
        navigator()->replaceAll("Onborading");
        QCOMPARE(depth(), 1);
    }

    void anUnknownScreenIsNotAMove()
    {
        // The expected depth of 1 rests on the previous test, which ends in replaceAll; Qt Test
        // runs the slots in declaration order.
        navigator()->push("NoSuchScreen");
        QCOMPARE(depth(), 1);
    }

    void dialogsAnswerTrueOnlyWhenConfirmed_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("answer");
        QTest::newRow("confirm") << "confirm" << true;
        QTest::newRow("decline") << "decline" << false;
        QTest::newRow("escape") << "escape" << false;
        QTest::newRow("click outside") << "outside" << false;
    }

    void dialogsAnswerTrueOnlyWhenConfirmed()
    {
        QFETCH(QString, how);
        QFETCH(bool, answer);
        // Empty means the dialog has not answered yet, which a plain bool could not tell from a
        // decline.
        std::optional<bool> answered;
        navigator()->confirm("ConfirmDialog", {{"message", "Disconnect?"}}).then([&](bool a) { answered = a; });
        QObject *dialog = nullptr;
        // The assignment sits inside the macro so that each poll looks the dialog up again;
        // waiting for `opened` keeps input from arriving before the dialog is ready.
        QTRY_VERIFY((dialog = m_view->rootObject()->findChild<QObject *>("confirmDialog")) &&
                    dialog->property("opened").toBool());
        QVERIFY(!answered);
        if (how == "confirm")
            click(m_view->rootObject()->findChild<QQuickItem *>("confirmDialogConfirm"));
        else if (how == "decline")
            click(m_view->rootObject()->findChild<QQuickItem *>("confirmDialogDecline"));
        else if (how == "escape")
            QTest::keyClick(m_view, Qt::Key_Escape);
        else
            QTest::mouseClick(m_view, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(answered.has_value());
        QCOMPARE(*answered, answer);
        // The dialog object may outlive its answer. Waiting for it to go keeps the next data row
        // from finding the old one.
        QTRY_VERIFY(!m_view->rootObject()->findChild<QObject *>("confirmDialog"));
    }
};

QTEST_MAIN(TestNavigation)
#include "tst_navigation.moc"
