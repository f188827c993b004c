#include "app/shell/startup.h"

#include "app/control/control_service.h"
#include "app/core/debug_log.h"
#include "app/provider/auth_provider.h"
#include "app/provider/google_provider.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_messenger.h"
#include "app/shell/app_scope.h"
#include "app/shell/desktop_integration.h"
#include "app/shell/navigator.h"
#include "app/shell/window_setup.h"
#include "app/storage/preferences_store.h"
#include "app/vpn/wireguard_storage.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QQmlComponent>
#include <QCoroSignal>

// Generated with the QML module: registers its C++ types when "Lumivane" is first imported.
void qml_register_types_Lumivane();

namespace lumivane {
namespace {

QString platformName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#else
    return QStringLiteral("Linux");
#endif
}

} // namespace

void bindToolkit(QQuickView *view)
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    for (QDirIterator it(QStringLiteral(":/fonts"), {QStringLiteral("*.woff2"), QStringLiteral("*.ttf")}); it.hasNext();)
        QFontDatabase::addApplicationFont(it.next());
    QFont font(QStringLiteral("Poppins"));
    QGuiApplication::setFont(font);

    // Referencing the module's registration keeps it in the link (the code is a static library);
    // the module registers itself on its first import.
    [[maybe_unused]] volatile auto registration = &qml_register_types_Lumivane;
    view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
}

QCoro::Task<bool> openStorage()
{
    try {
        co_await DocumentStore::instance().open();
        co_await initializeStorage();
    } catch (const StoreError &error) {
        debugLog(QStringLiteral("❌ Error initializing storage: ") + error.message());
        co_return false;
    }
    debugLog(QStringLiteral("🖥️ Running on %1 platform").arg(platformName()));
    debugLog(QStringLiteral("✅ Storage initialized successfully"));
    co_return true;
}

QCoro::Task<void> startUp(uiengine::Messenger *messenger, QQuickView *view)
{
    QPointer<QQuickView> window(view);
    setAppMessenger(messenger); // before any holder exists: they reach the host's services through it
    startControl(messenger);
    // The interface compiles on the engine's loader thread while the window is being set up, so
    // the root is ready to be attached the moment the stores are.
    const QUrl root(QStringLiteral("qrc:/qt/qml/Lumivane/MyApp.qml"));
    QPointer<QQmlComponent> component = new QQmlComponent(view->engine(), root, QQmlComponent::Asynchronous, view);

    co_await prepareMainWindow(messenger);
    co_await openStorage();
    if (!window || !component)
        co_return; // the window closed while starting
    startDesktopIntegration(messenger);
    if (component->isLoading())
        co_await qCoro(component.data(), &QQmlComponent::statusChanged);
    if (!window || !component)
        co_return;
    QObject *myApp = component->isReady() ? component->create() : nullptr;
    if (!myApp) {
        for (const QQmlError &error : component->errors())
            debugLog(QStringLiteral("❌ Interface: ") + error.toString());
        co_return;
    }
    window->setContent(root, component, myApp);
}

} // namespace lumivane
