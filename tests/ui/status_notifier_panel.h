#pragma once
// A desktop panel as the tray tests play it: a StatusNotifierWatcher on the test's session bus.

#include <QDBusConnection>
#include <QMutex>
#include <QObject>
#include <QStringList>

// Named: moc compiles the class apart from the tests that include it.
namespace lumivane::testing {

inline const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// The panel's side: takes the items that register and says a host shows them. It answers from a
// thread of its own, as a panel in another process would, since Qt asks it with calls that block
// the client's thread.
class Panel : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    explicit Panel(QDBusConnection bus, bool hostRegistered = true) : m_bus(bus), m_hostRegistered(hostRegistered) {}

    bool start()
    {
        return m_bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
               m_bus.registerService(kWatcherService);
    }
    void stop()
    {
        m_bus.unregisterService(kWatcherService);
        m_bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }

    bool hostRegistered() const { return m_hostRegistered; }
    int protocolVersion() const { return 0; }
    // The bus names of the items that registered.
    QStringList items() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_items;
    }

public slots:
    void RegisterStatusNotifierItem(const QString &service)
    {
        const QMutexLocker lock(&m_mutex);
        m_items << service;
    }
    void RegisterStatusNotifierHost(const QString &) {}

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    QDBusConnection m_bus;
    const bool m_hostRegistered;
    mutable QMutex m_mutex;
    QStringList m_items;
};

} // namespace lumivane::testing
