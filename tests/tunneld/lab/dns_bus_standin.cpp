// Stands in for systemd-resolved and NetworkManager on a test's private system bus
// (DBUS_SYSTEM_BUS_ADDRESS): owns their names, answers the calls the tunnel daemon makes, and
// prints each call as one line on standard output ("SetLinkDNS 7 [(2, 10.66.0.1)]"), so a test
// can read what the daemon told them. Killing it and starting it again is a restart of both.
//   lumivane_dns_standin [--resolved] [--network-manager MODE,RCMANAGER] [--managed]
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QHostAddress>
#include <QtEndian>

#include <cstdio>

namespace {

// Turns each D-Bus call it receives into a printed line and an answer. main() fills one StandIn
// from the options, registers it and claims the requested names, and the event loop then hands
// calls to handleMessage(). That method renders the arguments with text(), which passes containers
// to textOf() and is called back for the values inside. Property reads are answered from the
// fields of StandIn, and a Set call changes one of them for later reads.
QString text(const QVariant &value);

QString textOf(const QDBusArgument &argument)
{
    QStringList parts;
    switch (argument.currentType()) {
    case QDBusArgument::ArrayType:
        argument.beginArray();
        while (!argument.atEnd())
            parts << textOf(argument);
        argument.endArray();
        return u'[' + parts.join(QStringLiteral(", ")) + u']';
    case QDBusArgument::StructureType:
        argument.beginStructure();
        while (!argument.atEnd())
            parts << textOf(argument);
        argument.endStructure();
        return u'(' + parts.join(QStringLiteral(", ")) + u')';
    case QDBusArgument::VariantType: {
        QDBusVariant variant;
        argument >> variant;
        return text(variant.variant());
    }
    // A byte array is reported as a basic type, not as an array, so it gets to text() whole and
    // can be read there as an address.
    default:
        return text(argument.asVariant());
    }
}

QString text(const QVariant &value)
{
    // Addresses travel as bytes.
    if (value.typeId() == QMetaType::QByteArray) {
        // Four bytes are taken as IPv4 in network order and sixteen as IPv6; with another length
        // the address stays null and the bytes are printed as hex.
        const QByteArray bytes = value.toByteArray();
        QHostAddress address;
        if (bytes.size() == 4)
            address.setAddress(qFromBigEndian<quint32>(bytes.constData()));
        else if (bytes.size() == 16)
            address.setAddress(reinterpret_cast<const quint8 *>(bytes.constData()));
        return address.isNull() ? QString::fromLatin1(bytes.toHex()) : address.toString();
    }
    if (value.canConvert<QDBusArgument>())
        return textOf(value.value<QDBusArgument>());
    if (value.canConvert<QDBusVariant>())
        return text(value.value<QDBusVariant>().variant());
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return value.toString();
}

class StandIn : public QDBusVirtualObject
{
public:
    QString mode, rcManager;
    bool managed = false;

    QString introspect(const QString &) const override { return {}; }

    // Returning true tells Qt the call is handled, so it sends no error of its own. A member
    // without a branch below, such as SetLinkDNS, gets an empty reply, which the caller sees as
    // success.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QStringList arguments;
        for (const QVariant &argument : message.arguments())
            arguments << text(argument);
        std::printf("%s %s\n", qPrintable(message.member()), qPrintable(arguments.join(u' ')));
        // Output to a pipe is buffered in blocks; the flush gets the line out before the reply is
        // sent, and before the process can be killed with it.
        std::fflush(stdout);
        QList<QVariant> reply;
        const QString member = message.member();
        if (member == QLatin1String("GetDeviceByIpIface")) {
            reply << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/NetworkManager/Devices/7")));
        } else if (member == QLatin1String("Get")) {
            // Get carries the interface name first and the property second; names other than Mode
            // and RcManager are answered with managed.
            const QString property = message.arguments().value(1).toString();
            QVariant value = property == QLatin1String("Mode")        ? QVariant(mode)
                             : property == QLatin1String("RcManager") ? QVariant(rcManager)
                                                                      : QVariant(managed);
            reply << QVariant::fromValue(QDBusVariant(value));
        } else if (member == QLatin1String("Set")) {
            managed = message.arguments().value(2).value<QDBusVariant>().variant().toBool();
        }
        connection.send(message.createReply(reply));
        return true;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{QStringLiteral("resolved"), QStringLiteral("Own systemd-resolved's name.")},
                       {QStringLiteral("network-manager"), QStringLiteral("Own NetworkManager's name, with this DNS mode."),
                        QStringLiteral("mode,rc-manager")},
                       {QStringLiteral("managed"), QStringLiteral("NetworkManager manages every device at first.")}});
    parser.process(app);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return 2;
    StandIn standIn;
    standIn.managed = parser.isSet(QStringLiteral("managed"));
    // Without the option the list holds one empty string, and value(1) yields an empty string for
    // the missing entry.
    const QStringList dns = parser.value(QStringLiteral("network-manager")).split(u',');
    standIn.mode = dns.value(0);
    standIn.rcManager = dns.value(1);
    // The object goes up before the names are claimed, so a caller that sees a name finds it
    // answering, whatever path below the root it calls.
    if (!bus.registerVirtualObject(QStringLiteral("/"), &standIn, QDBusConnection::SubPath))
        return 3;
    if (parser.isSet(QStringLiteral("resolved")) && !bus.registerService(QStringLiteral("org.freedesktop.resolve1")))
        return 4;
    if (parser.isSet(QStringLiteral("network-manager")) && !bus.registerService(QStringLiteral("org.freedesktop.NetworkManager")))
        return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
