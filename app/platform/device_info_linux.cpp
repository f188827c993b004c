#include "app/platform/device_info.h"

#include <QCoroFuture>
#include <QFile>
#include <QHostInfo>
#include <QPromise>
#include <QThread>

#include <netdb.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace lumivane {
namespace {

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

class LinuxDeviceInfo final : public DeviceInfo
{
public:
    explicit LinuxDeviceInfo(QString machineIdFile)
        : m_machineIdFile(machineIdFile.isEmpty() ? QStringLiteral("/etc/machine-id") : std::move(machineIdFile))
    {
    }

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
        // A future rather than the thread's finished signal: it cannot be missed when the lookup
        // ends before the caller starts waiting.
        QPromise<QString> promise;
        QFuture<QString> name = promise.future();
        promise.start();
        QThread *worker = QThread::create([promise = std::move(promise)]() mutable {
            promise.addResult(fullyQualifiedHostName());
            promise.finish();
        });
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
        co_return co_await name;
    }

private:
    QString m_machineIdFile;
};

DeviceInfo *&installed()
{
    static DeviceInfo *info = nullptr;
    return info;
}

} // namespace

std::unique_ptr<DeviceInfo> createPlatformDeviceInfo(const QString &machineIdFile)
{
    return std::make_unique<LinuxDeviceInfo>(machineIdFile);
}

DeviceInfo &deviceInfo()
{
    if (installed())
        return *installed();
    static const std::unique_ptr<DeviceInfo> platform = createPlatformDeviceInfo();
    return *platform;
}

void setDeviceInfoForTesting(DeviceInfo *info)
{
    installed() = info;
}

} // namespace lumivane
