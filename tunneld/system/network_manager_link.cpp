#include "system/network_manager_link.h"

#include "system/dns_choice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include <qcoro/qcorosignal.h>

namespace lumivane::tunneld {

namespace {

constexpr int kCallTimeoutMs = 5000;
// NetworkManager's Reload flag for "write resolv.conf again".
constexpr quint32 kReloadDnsRc = 0x2;

struct Answer
{
    QDBusError error;
    QList<QVariant> values;
};

QCoro::Task<Answer> callNetworkManager(QString path, QString interface, QString method, QList<QVariant> arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kNetworkManagerService), path, interface, method);
    call.setArguments(arguments);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        co_return Answer{QDBusError(QDBusError::Disconnected, QStringLiteral("no system bus")), {}};
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, kCallTimeoutMs));
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    if (watcher.isError())
        co_return Answer{watcher.error(), {}};
    co_return Answer{{}, watcher.reply().arguments()};
}

} // namespace

QCoro::Task<QString> keepLinkUnmanaged(QString interfaceName)
{
    const QString root = QStringLiteral("/org/freedesktop/NetworkManager");
    const QString device = QStringLiteral("org.freedesktop.NetworkManager.Device");
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString manager = QStringLiteral("org.freedesktop.NetworkManager");
    const QString getDevice = QStringLiteral("GetDeviceByIpIface");
    const QString get = QStringLiteral("Get");
    const QString set = QStringLiteral("Set");
    const QString managedName = QStringLiteral("Managed");
    const QList<QVariant> byName{interfaceName};
    const Answer found = co_await callNetworkManager(root, manager, getDevice, byName);
    if (found.error.isValid() || found.values.isEmpty())
        co_return QString(); // not one of its devices (yet): nothing of ours it would touch
    const QString path = found.values.first().value<QDBusObjectPath>().path();
    const QList<QVariant> which{device, managedName};
    const Answer managed = co_await callNetworkManager(path, properties, get, which);
    if (managed.error.isValid() || managed.values.isEmpty())
        co_return QStringLiteral("NetworkManager did not say whether it manages %1: %2").arg(interfaceName, managed.error.message());
    if (!managed.values.first().value<QDBusVariant>().variant().toBool())
        co_return QString();
    qCInfo(lcDns).noquote() << "NetworkManager managed" << interfaceName << "- telling it to leave the link alone";
    const QList<QVariant> unmanaged{device, managedName, QVariant::fromValue(QDBusVariant(false))};
    const Answer changed = co_await callNetworkManager(path, properties, set, unmanaged);
    if (changed.error.isValid())
        co_return QStringLiteral("NetworkManager would not leave %1 alone: %2").arg(interfaceName, changed.error.message());
    co_return QString();
}

QCoro::Task<QString> rewriteNetworkManagerDns()
{
    const QString root = QStringLiteral("/org/freedesktop/NetworkManager");
    const QString manager = QStringLiteral("org.freedesktop.NetworkManager");
    const QString reload = QStringLiteral("Reload");
    const QList<QVariant> flags{QVariant(kReloadDnsRc)};
    const Answer reloaded = co_await callNetworkManager(root, manager, reload, flags);
    co_return reloaded.error.isValid() ? QStringLiteral("NetworkManager did not write resolv.conf again: ") + reloaded.error.message()
                                       : QString();
}

} // namespace lumivane::tunneld
