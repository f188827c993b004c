#include "host/linux/native_services.h"

#include "uiengine/engine.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QDesktopServices>
#include <QUrl>

namespace lumivane::host {

void registerUrlOpener(uiengine::Registrar *registrar)
{
    uiengine::MethodChannel(registrar->messenger(), QString::fromLatin1(uiengine::services::kUrlOpener))
        .setCallHandler([](const QString &method, const QVariant &arguments, uiengine::MethodChannel::Respond respond) {
            if (method != QLatin1String("launch")) {
                respond(uiengine::MethodResult::failure(QStringLiteral("unknown-method"),
                                                        QStringLiteral("unknown method ") + method));
                return;
            }
            const QUrl url(arguments.toMap().value(QStringLiteral("url")).toString(), QUrl::StrictMode);
            // Web pages and mail only: a file or custom scheme would start programs on the user's behalf.
            const QString scheme = url.scheme().toLower();
            if (!url.isValid() ||
                !(scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("mailto"))) {
                respond(uiengine::MethodResult::failure(QStringLiteral("refused"),
                                                        QStringLiteral("only web and mail addresses are opened")));
                return;
            }
            respond(uiengine::MethodResult::success(QDesktopServices::openUrl(url)));
        });
}

} // namespace lumivane::host
