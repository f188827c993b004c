#include "app/shell/headless.h"

#include "app/control/control_service.h"
#include "app/core/debug_log.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_messenger.h"
#include "app/shell/app_scope.h"
#include "app/shell/connect_on_start.h"
#include "app/shell/desktop_integration.h"
#include "app/shell/holder_start.h"
#include "app/shell/startup.h"

#include <QCoreApplication>

namespace lumivane {

QCoro::Task<void> startHeadless(uiengine::Messenger *messenger)
{
    setAppMessenger(messenger);
    startControl(messenger); // commands wait in the host until it listens; status answers at once
    co_await openStorage();
    // The switches act here as with a window: start at login at once; a tray icon has no tray here.
    startDesktopIntegration(messenger);
    const bool started = co_await startHolders(QCoreApplication::instance());
    if (!started)
        co_return;
    MainProvider *main = AppScope::instance().mainProvider();
    co_await main->getPublicIp(); // what the home screen fetches when it opens
    const std::optional<QVariant> consent = co_await storedValue(QStringLiteral("user_consent"));
    if (!isConsent(consent)) {
        debugLog(QStringLiteral("User consent is false: connecting waits until the terms are accepted in the window"));
        co_return;
    }
    connectOnStart(main); // not waited for
}

} // namespace lumivane
