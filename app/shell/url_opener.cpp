#include "app/shell/url_opener.h"

#include "app/core/debug_log.h"
#include "app/shell/app_messenger.h"

#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QVariantMap>

namespace lumivane {

QCoro::Task<bool> openUrl(QString url)
{
    const uiengine::MethodChannel channel(appMessenger(), QString::fromLatin1(uiengine::services::kUrlOpener));
    const QString method = QStringLiteral("launch");
    const QVariantMap arguments{{QStringLiteral("url"), url}};
    // The service answers at once; a browser that takes its time to start is not waited for.
    const uiengine::MethodResult result = co_await channel.invoke(method, arguments, std::chrono::seconds(10));
    if (!result.ok()) {
        debugLog(QStringLiteral("⚠️ Could not open %1: %2").arg(url, result.error().message));
        co_return false;
    }
    co_return result.value().toBool();
}

} // namespace lumivane
