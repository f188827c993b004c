// The tray icon on a desktop whose panel docks only XEmbed icons: an X display (xvfb-run) with a
// tray manager played by the test, and a session bus (dbus-run-session) where no panel for
// StatusNotifierItems runs. The program must choose Qt Widgets' tray there, before its application
// exists, and only there; the icon must dock, and its menu and a click on it must work.
#include "host/linux/tray_service.h"
#include "host/linux/widgets_tray.h"
#include "status_notifier_panel.h"

#include "uiengine/event_channel.h"
#include "uiengine/messenger.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoroTask>
#include <QMenu>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace lumivane;
using lumivane::host::TrayService;
using lumivane::testing::Panel;
namespace names = uiengine::services::tray;

namespace {

// The panel's side of XEmbed: owns the screen's tray selection and collects the icons that ask to
// be docked (SYSTEM_TRAY_REQUEST_DOCK, opcode 0).
class TrayManager
{
public:
    TrayManager()
    {
        int screenNumber = 0;
        m_connection = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(m_connection))
            return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&screens);
        m_window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screens.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_selection = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
        m_opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
    }
    ~TrayManager() { xcb_disconnect(m_connection); }

    bool connected() const { return m_window != 0; }
    void own(bool owned)
    {
        xcb_set_selection_owner(m_connection, owned ? m_window : XCB_NONE, m_selection, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); // a round trip
    }
    // The windows that asked to be docked so far.
    QList<xcb_window_t> docked()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                if (message->type == m_opcode && message->data.data32[1] == 0)
                    m_docked << message->data.data32[2];
            }
            free(event);
        }
        return m_docked;
    }

private:
    xcb_atom_t atom(const std::string &name)
    {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, name.size(), name.c_str()), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
        free(reply);
        return atom;
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_selection = XCB_NONE;
    xcb_atom_t m_opcode = XCB_NONE;
    QList<xcb_window_t> m_docked;
};

TrayManager *manager = nullptr;

QWidget *topLevel(const char *className)
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->inherits(className))
            return widget;
    return nullptr;
}

} // namespace

class TestTrayXembed : public QObject
{
    Q_OBJECT

    uiengine::Messenger messenger;
    QWindow window;
    std::unique_ptr<TrayService> tray;
    QStringList toggles;

    bool update(const QString &status, const QString &toolTip, const QString &toggle)
    {
        const uiengine::MethodResult answer = QCoro::waitFor(
            uiengine::MethodChannel(&messenger, QString::fromLatin1(uiengine::services::kTray))
                .invoke(QString::fromLatin1(names::kUpdate),
                        QVariantMap{{names::kStatusArgument, status}, {names::kToolTipArgument, toolTip}, {names::kToggleLabelArgument, toggle}}));
        return answer.ok() && answer.value().toBool();
    }

    void clickEntry(QMenu *menu, const QString &text)
    {
        for (QAction *action : menu->actions())
            if (action->text() == text)
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(qobject_cast<QApplication *>(QCoreApplication::instance()), "the library made a widgets application");
        tray = std::make_unique<TrayService>(&messenger, &window);
        QCoro::waitFor(uiengine::EventChannel(&messenger, QString::fromLatin1(uiengine::services::kTrayActions))
                           .listen({}, [this](const QVariant &event) { toggles << event.toString(); }));
    }

    void cleanupTestCase() { tray.reset(); }

    // What a start decides, for the desktops there are.
    void theChoice_data()
    {
        QTest::addColumn<int>("panel"); // 0 none, 1 a watcher without a host, 2 one with a host
        QTest::addColumn<bool>("selectionOwned");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("widgets");
        QTest::newRow("XEmbed tray only") << 0 << true << QString() << true;
        QTest::newRow("a watcher but no host") << 1 << true << QString() << true;
        QTest::newRow("a StatusNotifierItem host too") << 2 << true << QString() << false;
        QTest::newRow("no tray at all") << 0 << false << QString() << false;
        QTest::newRow("not on X11") << 0 << true << QStringLiteral("offscreen") << false;
    }

    void theChoice()
    {
        QFETCH(int, panel);
        QFETCH(bool, selectionOwned);
        QFETCH(QString, platform);
        QFETCH(bool, widgets);
        // The panel answers from its own thread, as another process would, while the choice waits.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
        Panel watcher(bus, panel == 2);
        QThread thread;
        watcher.moveToThread(&thread);
        thread.start();
        if (panel > 0)
            QVERIFY(watcher.start());
        manager->own(selectionOwned);
        QStringList arguments{QStringLiteral("lumivane")};
        if (!platform.isEmpty())
            arguments << QStringLiteral("-platform") << platform;
        const bool wanted = host::widgetsTrayWanted(arguments);
        manager->own(true);
        watcher.stop();
        thread.quit();
        thread.wait();
        QCOMPARE(wanted, widgets);
    }

    // The icon docks with the tray manager; its menu is the tray's entries, following the status,
    // and they work; a click on the icon shows the window.
    void theIconDocksAndItsMenuWorks()
    {
        QVERIFY(update("Connected", "Lumivane: Connected · Germany", "Disconnect")); // a tray shows it
        QTRY_VERIFY(!manager->docked().isEmpty());
        QWidget *icon = topLevel("QSystemTrayIconSys");
        QVERIFY(icon);
        QCOMPARE(icon->toolTip(), QStringLiteral("Lumivane: Connected · Germany"));
        auto *menu = qobject_cast<QMenu *>(topLevel("QMenu"));
        QVERIFY(menu);
        QCOMPARE(menu->actions(), tray->entries());
        QCOMPARE(menu->actions().at(3)->text(), QStringLiteral("Disconnect"));

        window.hide();
        QTest::mouseClick(icon, Qt::RightButton); // the panel's click: the menu opens
        QTRY_VERIFY(menu->isVisible());
        clickEntry(menu, QStringLiteral("Show Lumivane"));
        QTRY_VERIFY(window.isVisible());

        window.hide();
        QTest::mouseClick(icon, Qt::LeftButton);
        QTRY_VERIFY(window.isVisible());

        window.hide();
        QVERIFY(update("Disconnected", "Lumivane: Disconnected", "Connect"));
        QTest::mouseClick(icon, Qt::RightButton);
        QTRY_VERIFY(menu->isVisible());
        toggles.clear();
        clickEntry(menu, QStringLiteral("Connect"));
        QTRY_COMPARE(toggles, QStringList{QString::fromLatin1(names::kToggleConnectionEvent)});
        QVERIFY(window.isVisible());
    }

    // While the icon is docked, closing the window only hides it; once it is removed, closing
    // ends the program again.
    void closingHidesWhileTheIconIsDocked()
    {
        window.show();
        QCloseEvent close;
        QCoreApplication::sendEvent(&window, &close);
        QVERIFY(!close.isAccepted());
        QVERIFY(!window.isVisible());

        QCoro::waitFor(uiengine::MethodChannel(&messenger, QString::fromLatin1(uiengine::services::kTray))
                           .invoke(QString::fromLatin1(names::kHide)));
        QTRY_VERIFY(!topLevel("QSystemTrayIconSys"));
        window.show();
        QCloseEvent again;
        QCoreApplication::sendEvent(&window, &again);
        QVERIFY(again.isAccepted());
    }
};

// As the program does: the choice and the library before the application, which the library makes.
int main(int argc, char **argv)
{
    TrayManager trayManager;
    if (!trayManager.connected()) {
        std::fputs("needs an X display (xvfb-run)\n", stderr);
        return 1;
    }
    manager = &trayManager;
    trayManager.own(true);
    if (!host::widgetsTrayWanted({})) {
        std::fputs("an XEmbed tray without a StatusNotifierItem host did not choose the widgets tray\n", stderr);
        return 1;
    }
    QString error;
    const host::WidgetsTrayLibrary *library = host::loadWidgetsTrayLibrary(QStringLiteral(WIDGETS_TRAY_LIBRARY), &error);
    if (!library) {
        std::fprintf(stderr, "cannot load the widgets tray: %s\n", qPrintable(error));
        return 1;
    }
    const std::unique_ptr<QGuiApplication> application(library->makeApplication(argc, argv));
    TestTrayXembed test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray_xembed.moc"
