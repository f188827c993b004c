// Choosing another location: store it, close the list, reconnect to the new node. A tunnel that is
// up is replaced, never stopped first: the new node is asked for its configuration through it, and
// the service swaps the tunnel under the same guard, so nothing leaves in the clear meanwhile.
#include "app/connection/connection.h"

#include "app/catalogue/catalogue.h"
#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/core/periods.h"
#include "app/shell/navigator.h"

#include <QCoroTimer>

namespace lumivane {
namespace {

QCoro::Task<void> pause(std::chrono::milliseconds period)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer); // a coarse timer may end up to 5 % early
    timer.setSingleShot(true);
    timer.start(period);
    co_await timer;
}

} // namespace

QCoro::Task<void> Connection::changeServerAndSubServer(int serverIndex, int subServerIndex, QObject *context)
{
    const OwnerGuard owner(this);
    QPointer<QObject> screen(context);
    co_await m_catalogue->storeSelection(serverIndex, subServerIndex);
    if (owner.gone())
        co_return;
    // Only the list screen that made the choice is closed, and only while it is still open.
    if (screen)
        navigator()->pop();
    emit announced();

    if (isConnected()) {
        // The user still sees the old connection end and, after the pause, the new one begin.
        debugLog(QStringLiteral("🔵 Changing location: the tunnel is replaced, not stopped"));
        setLeaving(true);
        emit announced();
        co_await pause(connectionPeriods().serverChangePause);
        if (owner.gone())
            co_return;
        setLeaving(false);
    }
    co_await connectToWireguard(m_catalogue->getRandomServerDomain());
    if (owner.gone())
        co_return;
    emit announced();
}

} // namespace lumivane
