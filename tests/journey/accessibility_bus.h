#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace lumivane::test {

// A private D-Bus session bus with the accessibility bus behind it (at-spi-bus-launcher, its bus
// and the AT-SPI registry, started on demand by the session bus), so that the client's
// accessibility tree can be read without touching the machine's own session. Everything it
// started is stopped by its pid when the object goes.
class AccessibilityBus
{
public:
    AccessibilityBus() = default;
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus &) = delete;
    AccessibilityBus &operator=(const AccessibilityBus &) = delete;

    QString start(); // empty when the accessibility bus answers
    void stop();

    // What the client needs to publish its tree on this bus.
    QProcessEnvironment clientEnvironment() const;

    struct Outcome
    {
        int exitCode = -1;
        QByteArray output;
    };
    // The AT-SPI check (atspi_check.py) with these arguments, to its end.
    Outcome check(const QStringList &arguments, int timeoutMs = 30000) const;
    // The same, left running (for "watch"); it has said "ready" once this returns true.
    bool startWatching(QProcess *watcher, const QStringList &arguments) const;

private:
    QProcessEnvironment environment() const;
    qint64 ownerOf(const QString &busName) const;

    QTemporaryDir m_dir;
    QProcess m_sessionBus;
    QString m_address;
};

} // namespace lumivane::test
