// Choosing another location: store it, close the list, reconnect to the new node.
#include "app/connection/connection.h"

#include "app/catalogue/catalogue.h"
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
        co_await disconnectWireguard();
        if (owner.gone())
            co_return;
        co_await pause(connectionPeriods().serverChangePause);
        if (owner.gone())
            co_return;
    }
    co_await connectToWireguard(m_catalogue->getRandomServerDomain());
    if (owner.gone())
        co_return;
    emit announced();
}

} // namespace lumivane
