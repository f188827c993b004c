#include "host/windows/native_services.h"

#include "uiengine/engine.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QUrl>

#include <windows.h>
#include <shellapi.h>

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
            // Web pages and mail only: the shell would just as well start a program or open a file.
            const QString scheme = url.scheme().toLower();
            if (!url.isValid() ||
                !(scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("mailto"))) {
                respond(uiengine::MethodResult::failure(QStringLiteral("refused"),
                                                        QStringLiteral("only web and mail addresses are opened")));
                return;
            }
            const std::wstring address = url.toString(QUrl::FullyEncoded).toStdWString();
            const auto result = reinterpret_cast<INT_PTR>(
                ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
            // Anything above 32 means the shell handed the address on.
            respond(uiengine::MethodResult::success(result > 32));
        });
}

} // namespace lumivane::host
