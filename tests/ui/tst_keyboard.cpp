// The home screen and the server list by keys on the real root: where the focus goes, what
// Escape closes, the arrows in the list, and the focus ring that only the keyboard shows.
#include "tests/ui/home_world.h"

using namespace lumivane;
using namespace lumivane::test;

class TestKeyboard : public QObject
{
    Q_OBJECT

    std::unique_ptr<HomeWorld> w;

    QString focus() const
    {
        QQuickItem *item = w->view->activeFocusItem();
        return item ? item->objectName() : QString();
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const { QTest::keyClick(w->view.get(), key, modifiers); }

    // Tab until `name` has the focus.
    bool tabTo(const QString &name) const
    {
        for (int step = 0; step < 20; ++step) {
            press(Qt::Key_Tab);
            if (focus() == name)
                return true;
        }
        return false;
    }
    bool ringShown() const
    {
        QQuickItem *item = w->view->activeFocusItem();
        QQuickItem *ring = item ? item->findChild<QQuickItem *>("focusRing") : nullptr;
        return ring && ring->isVisible();
    }
    int unfolded() const { return w->find<QObject>("serverListViewModel")->property("unfoldedPosition").toInt(); }
    QQuickItem *focusedRowOf() const
    {
        QQuickItem *item = w->view->activeFocusItem();
        return item ? item->parentItem() : nullptr;
    }

private slots:
    void initTestCase()
    {
        w = std::make_unique<HomeWorld>();
        w->serveStandardCatalogue();
        QVERIFY(w->openHome());
    }

    void cleanupTestCase() { w.reset(); }

    void init()
    {
        w->provider()->pleaseSearchServer(QString());
        navigator()->replaceAll(QStringLiteral("Home"));
        QVERIFY(w->settlesAt(1));
    }

    // Tab shows the ring; a click puts it away though the focus stays; the next key brings it back.
    void theRingShowsForTheKeyboardOnly()
    {
        QVERIFY(tabTo(QStringLiteral("menuButtonTap")));
        QVERIFY(ringShown());
        w->click(w->find("statusLabel"));
        QCOMPARE(focus(), QStringLiteral("menuButtonTap"));
        QVERIFY(!ringShown());
        press(Qt::Key_Tab);
        QVERIFY(ringShown());
    }

    // What Enter opens, Escape closes, and the focus is back on the control that opened it.
    void escapeClosesWhatEnterOpened_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("focusInside");
        QTest::newRow("side menu") << "menuButtonTap" << "sideMenu" << "myAccountEntry";
        QTest::newRow("server list") << "locationSelectorTap" << "serverListScreen" << "serverListScreen";
    }

    void escapeClosesWhatEnterOpened()
    {
        QFETCH(QString, opener);
        QFETCH(QString, opened);
        QFETCH(QString, focusInside);
        QVERIFY(tabTo(opener));
        press(Qt::Key_Return);
        const bool isScreen = opened.endsWith(u"Screen");
        if (isScreen) {
            QVERIFY(w->settlesAt(2));
            QCOMPARE(w->current()->objectName(), opened);
        } else {
            QObject *menu = w->root()->findChild<QObject *>(opened);
            QVERIFY(menu);
            QTRY_VERIFY(menu->property("opened").toBool());
        }
        QTRY_COMPARE(focus(), focusInside);
        press(Qt::Key_Escape);
        if (isScreen) {
            QVERIFY(w->settlesAt(1));
        } else {
            QObject *menu = w->root()->findChild<QObject *>(opened);
            QTRY_VERIFY(!menu->property("visible").toBool());
        }
        QTRY_COMPARE(focus(), opener);
    }

    // In the list: Down from the search to the first location, Right unfolds, Down into its
    // sub-servers, Left folds again and goes back to the location, Down and Up between locations.
    void theArrowsInTheServerList()
    {
        QVERIFY(tabTo(QStringLiteral("locationSelectorTap")));
        press(Qt::Key_Return);
        QVERIFY(w->settlesAt(2));
        QVERIFY(tabTo(QStringLiteral("searchField")));
        press(Qt::Key_Down);
        QCOMPARE(focus(), QStringLiteral("locationRow"));
        QCOMPARE(focusedRowOf()->objectName(), QStringLiteral("locationBlock0"));
        press(Qt::Key_Right);
        QTRY_COMPARE(unfolded(), 0);
        press(Qt::Key_Right);
        QCOMPARE(unfolded(), 0);
        press(Qt::Key_Down);
        QCOMPARE(focus(), QStringLiteral("serverItem"));
        press(Qt::Key_Left);
        QTRY_COMPARE(unfolded(), -1);
        QCOMPARE(focus(), QStringLiteral("locationRow"));
        QCOMPARE(focusedRowOf()->objectName(), QStringLiteral("locationBlock0"));
        press(Qt::Key_Down);
        QCOMPARE(focusedRowOf()->objectName(), QStringLiteral("locationBlock1"));
        press(Qt::Key_Up);
        QCOMPARE(focusedRowOf()->objectName(), QStringLiteral("locationBlock0"));
        press(Qt::Key_Up);
        QCOMPARE(focus(), QStringLiteral("searchField")); // Up from the first row: back to the search
        press(Qt::Key_Escape);
        QVERIFY(w->settlesAt(1));
    }
};

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
