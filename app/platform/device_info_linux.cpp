#include "app/platform/device_info.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QPointer>
#include <QFile>
#include <QHostInfo>
#include <QThread>

#include <netdb.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace lumivane {
namespace {

class NameRelay : public QObject
{
    Q_OBJECT
signals:
    void resolved(const QString &name);
};

// The name this machine calls itself, resolved to its canonical (fully qualified) form the way
// `hostname --fqdn` does. This may ask the resolver, so it runs off the UI thread.
QString fullyQualifiedHostName()
{
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return {};
    QString name = QString::fromLocal8Bit(host);
    if (name.contains(QLatin1Char('.')))
        return name;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname && std::strchr(found->ai_canonname, '.'))
            name = QString::fromLocal8Bit(found->ai_canonname);
        ::freeaddrinfo(found);
    }
    if (!name.contains(QLatin1Char('.'))) {
        const QString domain = QHostInfo::localDomainName();
        if (!domain.isEmpty())
            name += QLatin1Char('.') + domain;
    }
    return name;
}

constexpr std::chrono::milliseconds kNameLookupLimit{3000};

QString plainHostName()
{
    char host[HOST_NAME_MAX + 1] = {};
    return ::gethostname(host, sizeof host - 1) == 0 ? QString::fromLocal8Bit(host) : QString();
}

class LinuxDeviceInfo final : public DeviceInfo
{
public:
    explicit LinuxDeviceInfo(QString machineIdFile)
        : m_machineIdFile(machineIdFile.isEmpty() ? QStringLiteral("/etc/machine-id") : std::move(machineIdFile))
    {}

    std::optional<QString> deviceIdentifier(QString *error) const override
    {
        QFile file(m_machineIdFile);
        if (!file.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("cannot read %1: %2").arg(m_machineIdFile, file.errorString());
            return std::nullopt;
        }
        // The identifier is one line of 32 hex digits; anything longer is not an identifier.
        const QByteArray bytes = file.read(256).trimmed();
        return QString::fromLatin1(bytes);
    }

    QCoro::Task<QString> computerName() const override
    {
        // The resolver may hang for a long time without a network; after a short wait the plain
        // host name serves. The answer crosses back to the UI thread as a queued signal.
        auto relay = std::make_shared<NameRelay>();
        QThread *worker = QThread::create([relay = QPointer<NameRelay>(relay.get())] {
            const QString name = fullyQualifiedHostName();
            // The relay is only looked at on the UI thread, where it may have gone meanwhile.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [relay, name] {
                    if (relay)
                        emit relay->resolved(name);
                },
                Qt::QueuedConnection);
        });
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
        const auto name = co_await qCoro(relay.get(), &NameRelay::resolved, kNameLookupLimit);
        co_return name ? *name : plainHostName();
    }

private:
    QString m_machineIdFile;
};

} // namespace

std::unique_ptr<DeviceInfo> createPlatformDeviceInfo(const QString &machineIdFile)
{
    return std::make_unique<LinuxDeviceInfo>(machineIdFile);
}

} // namespace lumivane

#include "device_info_linux.moc"
