// The public IP, as the echo service sees this device.
#include "app/telemetry/telemetry.h"

#include "app/core/http.h"
#include "app/core/owner_guard.h"
#include "app/core/settings.h"

#include <QUrl>

namespace lumivane {

QCoro::Task<void> Telemetry::getPublicIp()
{
    const OwnerGuard owner(this);
    const HttpResponse answer =
        co_await httpRequest("GET", QUrl(settings().publicIpServiceUrl), {}, {}, kDefaultHttpTimeout, kPublicIpMaxBodyBytes);
    // The object may be gone once the request returns, so this check comes before any member or
    // signal is used.
    if (owner.gone())
        co_return;
    if (answer.answered && answer.status == 200) {
        const QString ip = QString::fromUtf8(answer.body);
        // Bindings are told only of a different text; a failed request skips this block and goes
        // on to announced.
        if (ip != m_publicIp) {
            m_publicIp = ip;
            emit publicIpChanged();
        }
    }
    emit announced();
}

} // namespace lumivane
