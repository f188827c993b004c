/*
 * Puts a handler on the url opener channel that filters "launch" calls: an address reaches `open`
 * only if it is valid and its scheme is https, http or mailto, and anything else is answered with
 * an error.
 */
#include "uiengine/url_opener.h"

#include "uiengine/engine.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

namespace uiengine {

void registerUrlOpenerChannel(Registrar *registrar, std::function<bool(const QUrl &)> open)
{
    MethodChannel(registrar->messenger(), QString::fromLatin1(services::kUrlOpener))
        .setCallHandler([open = std::move(open)](const QString &method, const QVariant &arguments, MethodChannel::Respond respond) {
            if (method != QLatin1String("launch")) {
                respond(MethodResult::failure(QStringLiteral("unknown-method"), QStringLiteral("unknown method ") + method));
                return;
            }
            // Strict parsing rejects a malformed address instead of repairing it. A missing "url"
            // gives an empty QUrl, which is invalid and therefore refused.
            const QUrl url(arguments.toMap().value(QStringLiteral("url")).toString(), QUrl::StrictMode);
            const QString scheme = url.scheme().toLower();
            if (!url.isValid() ||
                !(scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("mailto"))) {
                respond(MethodResult::failure(QStringLiteral("refused"), QStringLiteral("only web and mail addresses are opened")));
                return;
            }
            // When `open` returns false the call still succeeds, with false as its value.
            respond(MethodResult::success(open(url)));
        });
}

} // namespace uiengine
