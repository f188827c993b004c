/*
 * Sets the DNS servers and domains of one network link in systemd-resolved over the system bus,
 * and takes them back. linkCalls() turns the settings into an ordered list of calls;
 * applyResolvedLink() sends them one at a time and stops at the first error, with the earlier ones
 * still in force. revertResolvedLink() undoes them with a single call. The stream operators
 * describe the address and domain structures to Qt's D-Bus layer, which must have them registered
 * before such a value is sent.
 */
#include "system/resolved_link.h"

#include "system/dns_choice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QHostAddress>
#include <QtEndian>


#include <netinet/in.h>

namespace lumivane::tunneld {

namespace {

// For each call, not for all: the six of applyResolvedLink() can take nearly 30 seconds together
// if every answer comes late.
constexpr int kCallTimeoutMs = 5000;

struct ResolvedCall
{
    QDBusMessage message;
    bool optional = false; // an older resolved without it still does the rest
};

ResolvedCall resolvedCall(const QString &method, qint32 index, const QVariant &value = {}, bool optional = false)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kResolvedService), QStringLiteral("/org/freedesktop/resolve1"),
                                                       QStringLiteral("org.freedesktop.resolve1.Manager"), method);
    QList<QVariant> arguments;
    arguments.append(QVariant(index));
    // Without a value the link's index is the only argument, as RevertLink wants it.
    if (value.isValid())
        arguments.append(value);
    call.setArguments(arguments);
    return {call, optional};
}

// Built apart from the coroutine that sends them: GCC 12 mishandles initializer lists in one.
QList<ResolvedCall> linkCalls(const ResolvedSettings &settings)
{
    QList<ResolvedAddress> servers;
    for (const QString &text : settings.servers) {
        // A text that is no IP address has neither protocol and is left out of the list.
        const QHostAddress address(text);
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 v4 = qToBigEndian(address.toIPv4Address());
            servers.append({AF_INET, QByteArray(reinterpret_cast<const char *>(&v4), 4)});
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            const Q_IPV6ADDR v6 = address.toIPv6Address();
            // These bytes are in network order already. QByteArray copies them, so the local may
            // go.
            servers.append({AF_INET6, QByteArray(reinterpret_cast<const char *>(v6.c), 16)});
        }
    }
    // "~." routes every name to this link; the configuration's domains are searched as well.
    QList<ResolvedDomain> domains{{QStringLiteral("."), true}};
    for (const QString &domain : settings.domains)
        domains.append({domain, false});
    const qint32 index = settings.interfaceIndex;
    // The servers go before the domain ".", so that the link has them by the time it draws every
    // name.
    return {
        resolvedCall(QStringLiteral("SetLinkDNS"), index, QVariant::fromValue(servers)),
        resolvedCall(QStringLiteral("SetLinkDomains"), index, QVariant::fromValue(domains)),
        resolvedCall(QStringLiteral("SetLinkDefaultRoute"), index, QVariant(true), true),
        resolvedCall(QStringLiteral("SetLinkDNSOverTLS"), index, QVariant(QStringLiteral("no")), true),
        resolvedCall(QStringLiteral("SetLinkLLMNR"), index, QVariant(QStringLiteral("no"))),
        resolvedCall(QStringLiteral("SetLinkMulticastDNS"), index, QVariant(QStringLiteral("no"))),
    };
}

// Takes the call by value: the coroutine is suspended while it waits, and its own copy lives as
// long as it does.
QCoro::Task<QString> send(ResolvedCall call)
{
    const QDBusMessage reply = co_await systemBusCall(call.message, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        co_return QString();
    // Only a missing method is forgiven, and only on an optional call. The same call refused for
    // another reason, or timed out, is still an error.
    if (call.optional && QDBusError(reply).type() == QDBusError::UnknownMethod) {
        qCInfo(lcDns).noquote() << "systemd-resolved has no" << call.message.member();
        co_return QString();
    }
    co_return QStringLiteral("systemd-resolved refused %1: %2").arg(call.message.member(), reply.errorMessage());
}

} // namespace

// The order here is the order on the wire: the family, then the address as an array of bytes,
// (iay) in D-Bus terms.
QDBusArgument &operator<<(QDBusArgument &argument, const ResolvedAddress &value)
{
    argument.beginStructure();
    argument << value.family << value.address;
    argument.endStructure();
    return argument;
}

// Must read the fields in the order operator<< writes them. qDBusRegisterMetaType needs both
// directions, though only writing is used here.
const QDBusArgument &operator>>(const QDBusArgument &argument, ResolvedAddress &value)
{
    argument.beginStructure();
    argument >> value.family >> value.address;
    argument.endStructure();
    return argument;
}

// On the wire (sb): the name, then true for a domain that only routes and is not searched.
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
    // A static local is initialised once, even with several threads, so this may be called before
    // every use. The lists are what is sent; their element types come first, as a list's signature
    // is built from its element's.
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
    // Before linkCalls(), which wraps these types in the messages' arguments.
    registerResolvedTypes();
    const QList<ResolvedCall> calls = linkCalls(settings);
    for (const ResolvedCall &call : calls) {
        const QString error = co_await send(call);
        if (!error.isEmpty())
            co_return error;
    }
    co_return QString();
}

QCoro::Task<QString> revertResolvedLink(int interfaceIndex)
{
    // RevertLink resets all of the link's settings at once, so nothing has to be remembered from
    // applyResolvedLink(), even if that stopped halfway. The call is not optional: any refusal
    // comes back as text.
    const ResolvedCall call = resolvedCall(QStringLiteral("RevertLink"), qint32(interfaceIndex));
    co_return co_await send(call);
}

} // namespace lumivane::tunneld
