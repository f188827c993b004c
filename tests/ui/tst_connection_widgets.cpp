// The connection timer, the speed tiles and the disconnect confirmation, rendered offscreen.
#include "app/provider/main_provider.h"
#include "app/screens/widgets/connection_timer.h"
#include "app/screens/onboarding/onboarding_flow.h"
#include "app/shell/navigator.h"
#include "app/shell/startup.h"
#include "app/storage/preferences_store.h"
#include "app/storage/value_formats.h"

#include "tests/support/log_capture.h"
#include "tests/support/interface_view.h"
#include "tests/support/test_home.h"

#include <QCoroTask>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

using namespace lumivane;
using lumivane::test::LogCapture;

// One window serves all tests here: initTestCase opens it and cleanupTestCase deletes it. Each
// test builds its widget from QML text with make(), or raises the dialog, and reads texts and
// geometry back by object name. Timer tests go through storeConnectTime() before make(), because a
// ConnectionTimer starts loading the stored value as soon as it exists.
class TestConnectionWidgets : public QObject
{
    Q_OBJECT

    test::TestHome m_home;
    // Owned as a raw pointer, taken out of the smart pointer that openInterface() returns. It
    // stays null if opening fails, and deleting null at the end is harmless.
    QQuickView *m_view = nullptr;

    QQuickItem *root() const { return m_view->rootObject(); }

    // A component of the interface, made in the window's engine and shown in its root.
    QQuickItem *make(const QByteArray &qml)
    {
        QQmlComponent component(m_view->engine());
        component.setData("import QtQuick\nimport Lumivane\n" + qml, QUrl("qrc:/test/Made.qml"));
        // Null both when the QML fails to build and when its root object is not an Item.
        auto *item = qobject_cast<QQuickItem *>(component.create());
        if (!item) {
            qWarning() << component.errorString();
            return nullptr;
        }
        // This sets the visual parent, not the QObject parent, so the caller still owns the item
        // and has to delete it. The tests do so through unique_ptr or by hand.
        item->setParentItem(root());
        return item;
    }

    // nullopt removes the key, which is a different case from storing text that cannot be read.
    // waitFor() runs an event loop until the write is done, so a timer made afterwards finds the
    // new state.
    void storeConnectTime(const std::optional<QString> &text)
    {
        PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
        if (text)
            QCoro::waitFor(store->setString("connectTime", *text));
        else
            QCoro::waitFor(store->remove("connectTime"));
    }

    // Searches all descendants, not just direct children, and gives null when none has both the
    // name and the type T.
    template<typename T = QQuickItem>
    T *child(QObject *parent, const char *name) const
    {
        return parent->findChild<T *>(QString::fromLatin1(name));
    }

    void click(QQuickItem *item) { test::clickItem(m_view, item); }

private slots:
    void initTestCase()
    {
        // The splash stays put: these tests move the stack themselves and reach no backend.
        OnboardingFlow::setSplashPeriodForTesting(std::chrono::hours(1));
        m_view = test::openInterface().release();
        QVERIFY(m_view);
    }

    void cleanupTestCase() { delete m_view; }

    // Fractions are cut, not rounded: 999 ms is still zero. Hours are not reduced to days:
    // 89999000 ms is 89999 s, which is 24 h, 59 min and 59 s, and 100 hours simply widen the first
    // field to three digits.
    void elapsedTimeText_data()
    {
        QTest::addColumn<qint64>("milliseconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "00:00:00";
        QTest::newRow("just under a second") << qint64(999) << "00:00:00";
        QTest::newRow("1 h 2 min 3 s") << qint64(3723000) << "01:02:03";
        QTest::newRow("a day is not wrapped") << qint64(24 * 3600000LL + 59 * 60000 + 59000) << "24:59:59";
        QTest::newRow("100 hours") << qint64(100 * 3600000LL) << "100:00:00";
    }

    void elapsedTimeText()
    {
        QFETCH(qint64, milliseconds);
        QFETCH(QString, text);
        QCOMPARE(ConnectionTimerModel::format(std::chrono::milliseconds(milliseconds)), text);
    }

    // The real one-second tick.
    void withoutAStartTheTimerCountsFromZero()
    {
        storeConnectTime(std::nullopt);
        LogCapture log;
        std::unique_ptr<QQuickItem> timer(make("ConnectionTimer {}"));
        QVERIFY(timer);
        // The zero below counts for something only after the load has finished; before that it
        // could just be the initial text.
        QTRY_VERIFY(log.contains("Time loaded from storage: "));
        QCOMPARE(timer->property("text").toString(), QStringLiteral("00:00:00"));
        // Half a second in, no tick may have happened yet. The first one then has another 1500 ms
        // to show up, so a one-second tick fits with room for a slow machine.
        QTest::qWait(500);
        QCOMPARE(timer->property("text").toString(), QStringLiteral("00:00:00"));
        QTRY_COMPARE_WITH_TIMEOUT(timer->property("text").toString(), QStringLiteral("00:00:01"), 1500);
    }

    void theTimerCountsFromTheStoredConnectTime_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("text");
        // Both times are fixed when the table is built, before a row runs. The past one is 5400 s
        // back, and since fractions are cut, a short delay still reads 01:30:00. Keep that row
        // first, so that the others do not age it.
        LocalTimestamp ninetyMinutesAgo = LocalTimestamp::now();
        ninetyMinutesAgo.local = ninetyMinutesAgo.local.addSecs(-90 * 60);
        LocalTimestamp inTheFuture = LocalTimestamp::now();
        inTheFuture.local = inTheFuture.local.addSecs(3600);
        QTest::newRow("90 minutes ago") << ninetyMinutesAgo.toText() << "01:30:00";
        QTest::newRow("unreadable") << "yesterday noon"
                                    << "00:00:00";
        // A start later than now would give a negative duration; the timer has to show zero
        // instead, as it does for text it cannot parse.
        QTest::newRow("in the future") << inTheFuture.toText() << "00:00:00";
    }

    void theTimerCountsFromTheStoredConnectTime()
    {
        QFETCH(QString, stored);
        QFETCH(QString, text);
        storeConnectTime(stored);
        LogCapture log;
        std::unique_ptr<QQuickItem> timer(make("ConnectionTimer {}"));
        // Waiting for the line with this row's own text proves that the value was read. Without
        // it, the two rows that expect zero would pass on the initial text.
        QTRY_VERIFY(log.contains("Time loaded from storage: " + stored));
        QCOMPARE(timer->property("text").toString(), text);
    }

    void theTimerStopsWhenItIsNoLongerShown()
    {
        storeConnectTime(std::nullopt);
        QQuickItem *timer = make("ConnectionTimer {}");
        // The QPointer turns null when the model is destroyed, which shows that the model dies
        // with its item. Ticking is checked straight after creation, without waiting for the load.
        QPointer<ConnectionTimerModel> clock = timer->findChild<ConnectionTimerModel *>();
        QVERIFY(clock && clock->isTicking());
        delete timer;
        QVERIFY(!clock);
        QTest::qWait(50); // a load still under way must not touch it
    }

    void speedTiles()
    {
        std::unique_ptr<QQuickItem> widget(make("DisplaySpeedWidget { width: 400; download: \"12.5\"; upload: \"148.8\" }"));
        QVERIFY(widget);
        QCOMPARE(child(widget.get(), "downloadTileTitle")->property("text").toString(), QStringLiteral("Download"));
        QCOMPARE(child(widget.get(), "downloadTileFigure")->property("text").toString(), QStringLiteral("12.5 KBp/s"));
        QCOMPARE(child(widget.get(), "uploadTileTitle")->property("text").toString(), QStringLiteral("Upload"));
        QCOMPARE(child(widget.get(), "uploadTileFigure")->property("text").toString(), QStringLiteral("148.8 KBp/s"));
        QQuickItem *download = child(widget.get(), "downloadTile");
        QQuickItem *upload = child(widget.get(), "uploadTile");
        QVERIFY(download->x() + download->width() < upload->x()); // side by side, a gap between
        // Compares the outer margins in the widget's coordinates. If the tiles spanned 30 to 370
        // in the width of 400, both margins would be 30; one pixel of difference is allowed for
        // rounding.
        const qreal left = download->mapToItem(widget.get(), QPointF()).x();
        const qreal right = widget->width() - upload->mapToItem(widget.get(), QPointF(upload->width(), 0)).x();
        QVERIFY(qAbs(left - right) <= 1); // centred
        for (QQuickItem *tile : {download, upload}) {
            const QList<QQuickItem *> items = tile->findChildren<QQuickItem *>();
            // QQuickImage is a private Qt class, so the picture is recognised by class name
            // instead of by a cast.
            const auto picture =
                std::find_if(items.begin(), items.end(), [](QQuickItem *i) { return i->inherits("QQuickImage"); });
            QVERIFY(picture != items.end());
            QTRY_COMPARE((*picture)->property("status").toInt(), 1); // Image.Ready: the picture is there
        }
        // The figure is shown as the text it was given: "0.0" keeps its decimal, which a
        // conversion to a number could drop.
        widget->setProperty("download", "0.0");
        QCOMPARE(child(widget.get(), "downloadTileFigure")->property("text").toString(), QStringLiteral("0.0 KBp/s"));
    }

    void theDisconnectConfirmation_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("answer");
        // The first column is either the object name of the button to click or one of the words
        // "escape" and "outside", which the test turns into a key press or a click in the window's
        // corner.
        QTest::newRow("Disconnect") << "wireguardConfirmDisconnect" << true;
        QTest::newRow("Cancel") << "wireguardConfirmCancel" << false;
        QTest::newRow("Escape") << "escape" << false;
        QTest::newRow("click beside") << "outside" << false;
    }

    void theDisconnectConfirmation()
    {
        QFETCH(QString, how);
        QFETCH(bool, answer);
        QObject screen;
        // Empty means no answer yet, which a plain bool could not tell from "false". The callback
        // writes to it by reference, so it has to outlive the dialog.
        std::optional<bool> answered;
        showWireguardDisconnectConfirmationDialog(&screen).then([&](bool a) { answered = a; });
        QObject *dialog = nullptr;
        // The dialog appears some time after the call, so the lookup is repeated on each try and
        // the pointer is kept once it succeeds.
        QTRY_VERIFY((dialog = root()->findChild<QObject *>("wireguardConfirm")) && dialog->property("opened").toBool());
        QCOMPARE(child(root(), "wireguardConfirmTitle")->property("text").toString(), QStringLiteral("Disconnect VPN"));
        QCOMPARE(child(root(), "wireguardConfirmTitle")->property("font").value<QFont>().bold(), true);
        QCOMPARE(child(root(), "wireguardConfirmMessage")->property("text").toString(),
                 QStringLiteral("Are you sure you want to disconnect from the VPN?"));
        QQuickItem *cancel = child(root(), "wireguardConfirmCancel");
        QQuickItem *disconnect = child(root(), "wireguardConfirmDisconnect");
        QCOMPARE(cancel->property("text").toString(), QStringLiteral("Cancel"));
        QCOMPARE(disconnect->property("text").toString(), QStringLiteral("Disconnect"));
        // Before layout both widths may be 0, and the comparison below would then pass without
        // proving anything.
        QTRY_VERIFY(cancel->width() > 0);
        QCOMPARE(cancel->width(), disconnect->width());
        QVERIFY(cancel->mapToScene(QPointF()).x() < disconnect->mapToScene(QPointF()).x());
        QTRY_COMPARE(child(root(), "wireguardConfirmIcon")->property("status").toInt(), 1);
        QVERIFY(!answered);

        if (how == "escape")
            QTest::keyClick(m_view, Qt::Key_Escape);
        else if (how == "outside")
            QTest::mouseClick(m_view, Qt::LeftButton, {}, QPoint(5, 5));
        else
            click(child(root(), how.toLatin1()));
        QTRY_VERIFY(answered.has_value());
        QCOMPARE(*answered, answer);
        // The dialog has to leave the object tree, not just close; otherwise the next row could
        // find this one by the same name.
        QTRY_VERIFY(!root()->findChild<QObject *>("wireguardConfirm"));
    }
};

QTEST_MAIN(TestConnectionWidgets)
#include "tst_connection_widgets.moc"
