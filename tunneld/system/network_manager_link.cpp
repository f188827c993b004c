#include "system/network_manager_link.h"

#include "system/dns_choice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>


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

const QString kRoot = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Messages are made apart from the coroutines that send them: GCC 12 mishandles initializer
// lists in one.
QDBusMessage message(const QString &path, const QString &interface, const QString &method, const QList<QVariant> &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kNetworkManagerService), path, interface, method);
    call.setArguments(arguments);
    return call;
}

QDBusMessage deviceByName(const QString &name)
{
    return message(kRoot, kManager, QStringLiteral("GetDeviceByIpIface"), {name});
}

QDBusMessage managedOf(const QString &device)
{
    return message(device, kProperties, QStringLiteral("Get"), {kDevice, QStringLiteral("Managed")});
}

QDBusMessage unmanage(const QString &device)
{
    return message(device, kProperties, QStringLiteral("Set"),
                   {kDevice, QStringLiteral("Managed"), QVariant::fromValue(QDBusVariant(false))});
}

QDBusMessage reloadDns()
{
    return message(kRoot, kManager, QStringLiteral("Reload"), {QVariant(kReloadDnsRc)});
}

QCoro::Task<Answer> callNetworkManager(QDBusMessage call)
{
    const QDBusMessage reply = co_await systemBusCall(call, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage)
        co_return Answer{QDBusError(reply), {}};
    co_return Answer{{}, reply.arguments()};
}

} // namespace

QCoro::Task<QString> keepLinkUnmanaged(QString interfaceName)
{
    const QDBusMessage byName = deviceByName(interfaceName);
    const Answer found = co_await callNetworkManager(byName);
    if (found.error.isValid() || found.values.isEmpty())
        co_return QString(); // not one of its devices (yet): nothing of ours it would touch
    const QString path = found.values.first().value<QDBusObjectPath>().path();
    const QDBusMessage askManaged = managedOf(path);
    const Answer managed = co_await callNetworkManager(askManaged);
    if (managed.error.isValid() || managed.values.isEmpty())
        co_return QStringLiteral("NetworkManager did not say whether it manages %1: %2").arg(interfaceName, managed.error.message());
    if (!managed.values.first().value<QDBusVariant>().variant().toBool())
        co_return QString();
    qCInfo(lcDns).noquote() << "NetworkManager managed" << interfaceName << "- telling it to leave the link alone";
    const QDBusMessage setUnmanaged = unmanage(path);
    const Answer changed = co_await callNetworkManager(setUnmanaged);
    if (changed.error.isValid())
        co_return QStringLiteral("NetworkManager would not leave %1 alone: %2").arg(interfaceName, changed.error.message());
    co_return QString();
}

QCoro::Task<QString> rewriteNetworkManagerDns()
{
    const QDBusMessage reload = reloadDns();
    const Answer reloaded = co_await callNetworkManager(reload);
    co_return reloaded.error.isValid() ? QStringLiteral("NetworkManager did not write resolv.conf again: ") + reloaded.error.message()
                                       : QString();
}

} // namespace lumivane::tunneld

namespace lumivane::tunneld {

namespace {

QDBusMessage connectivityOf()
{
    return message(kRoot, kProperties, QStringLiteral("Get"), {kManager, QStringLiteral("Connectivity")});
}

QDBusMessage checkConnectivity()
{
    return message(kRoot, kManager, QStringLiteral("CheckConnectivity"), {});
}

} // namespace

QCoro::Task<QString> networkManagerConnectivity(bool checkNow)
{
    const QDBusMessage call = checkNow ? checkConnectivity() : connectivityOf();
    Answer answer = co_await callNetworkManager(call);
    if (checkNow && (answer.error.isValid() || answer.values.isEmpty())) {
        const QDBusMessage property = connectivityOf();
        answer = co_await callNetworkManager(property);
    }
    if (answer.error.isValid() || answer.values.isEmpty())
        co_return QString();
    QVariant value = answer.values.first();
    if (value.canConvert<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    static const char *const kNames[] = {"unknown", "none", "portal", "limited", "full"};
    bool number = false;
    const uint state = value.toUInt(&number);
    co_return QString::fromLatin1(number && state < std::size(kNames) ? kNames[state] : "unknown");
}

} // namespace lumivane::tunneld
