#include "system/resolved_link.h"

#include "system/dns_choice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QHostAddress>
#include <QtEndian>

#include <qcoro/qcorosignal.h>

#include <netinet/in.h>

namespace lumivane::tunneld {

namespace {

constexpr int kCallTimeoutMs = 5000;

QCoro::Task<QString> callResolved(QString method, QList<QVariant> arguments, bool optional = false)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kResolvedService), QStringLiteral("/org/freedesktop/resolve1"),
                                                       QStringLiteral("org.freedesktop.resolve1.Manager"), method);
    call.setArguments(arguments);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        co_return QStringLiteral("systemd-resolved cannot be reached: no system bus");
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, kCallTimeoutMs));
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    if (!watcher.isError())
        co_return QString();
    // An older resolved without this setting: the rest still holds.
    if (optional && watcher.error().type() == QDBusError::UnknownMethod) {
        qCInfo(lcDns).noquote() << "systemd-resolved has no" << method;
        co_return QString();
    }
    co_return QStringLiteral("systemd-resolved refused %1: %2").arg(method, watcher.error().message());
}

} // namespace

QDBusArgument &operator<<(QDBusArgument &argument, const ResolvedAddress &value)
{
    argument.beginStructure();
    argument << value.family << value.address;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, ResolvedAddress &value)
{
    argument.beginStructure();
    argument >> value.family >> value.address;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const ResolvedDomain &value)
{
    argument.beginStructure();
    argument << value.name << value.routingOnly;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, ResolvedDomain &value)
{
    argument.beginStructure();
    argument >> value.name >> value.routingOnly;
    argument.endStructure();
    return argument;
}

void registerResolvedTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<ResolvedAddress>();
        qDBusRegisterMetaType<QList<ResolvedAddress>>();
        qDBusRegisterMetaType<ResolvedDomain>();
        qDBusRegisterMetaType<QList<ResolvedDomain>>();
        return true;
    }();
    Q_UNUSED(registered);
}

QCoro::Task<QString> applyResolvedLink(ResolvedSettings settings)
{
    registerResolvedTypes();
    const qint32 index = settings.interfaceIndex;
    QList<ResolvedAddress> servers;
    for (const QString &text : std::as_const(settings.servers)) {
        const QHostAddress address(text);
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 v4 = qToBigEndian(address.toIPv4Address());
            servers.append({AF_INET, QByteArray(reinterpret_cast<const char *>(&v4), 4)});
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            const Q_IPV6ADDR v6 = address.toIPv6Address();
            servers.append({AF_INET6, QByteArray(reinterpret_cast<const char *>(v6.c), 16)});
        }
    }
    // "~." routes every name to this link; the configuration's domains are searched as well.
    QList<ResolvedDomain> domains{{QStringLiteral("."), true}};
    for (const QString &domain : std::as_const(settings.domains))
        domains.append({domain, false});

    struct Step
    {
        QString method;
        QVariant value;
        bool optional;
    };
    const QList<Step> steps{
        {QStringLiteral("SetLinkDNS"), QVariant::fromValue(servers), false},
        {QStringLiteral("SetLinkDomains"), QVariant::fromValue(domains), false},
        {QStringLiteral("SetLinkDefaultRoute"), QVariant(true), true},
        {QStringLiteral("SetLinkDNSOverTLS"), QVariant(QStringLiteral("no")), true},
        {QStringLiteral("SetLinkLLMNR"), QVariant(QStringLiteral("no")), false},
        {QStringLiteral("SetLinkMulticastDNS"), QVariant(QStringLiteral("no")), false},
    };
    for (const Step &step : steps) {
        const QList<QVariant> arguments{QVariant(index), step.value};
        const QString error = co_await callResolved(step.method, arguments, step.optional);
        if (!error.isEmpty())
            co_return error;
    }
    co_return QString();
}

QCoro::Task<QString> revertResolvedLink(int interfaceIndex)
{
    const QString method = QStringLiteral("RevertLink");
    const QList<QVariant> arguments{QVariant(qint32(interfaceIndex))};
    co_return co_await callResolved(method, arguments);
}

} // namespace lumivane::tunneld
