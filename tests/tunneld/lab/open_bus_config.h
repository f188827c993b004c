#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

// The configuration of a private dbus-daemon that stands for the system bus: it listens at
// `<dir>/system_bus_socket` and lets anyone own, send and receive, as a stand-in logind needs.
// Returns the configuration file's path, empty when it could not be written.
inline QString writeOpenBusConfig(const QString &dir)
{
    const QString path = QDir(dir).filePath(QStringLiteral("bus.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    const QByteArray text = QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)")
                                .arg(QDir(dir).filePath(QStringLiteral("system_bus_socket")))
                                .toUtf8();
    return file.write(text) == text.size() ? path : QString();
}

// A dbus-daemon with that configuration in `dir`, started in `bus`: its address, empty when it did
// not come up (`started` says whether the program ran at all, to skip where it is not installed).
inline QString startOpenBus(QProcess &bus, const QString &dir, bool *started)
{
    const QString config = writeOpenBusConfig(dir);
    *started = false;
    if (config.isEmpty())
        return {};
    bus.start(QStringLiteral("dbus-daemon"), {"--nofork", "--nopidfile", "--print-address=1", "--config-file=" + config});
    *started = bus.waitForStarted();
    if (!*started || !bus.waitForReadyRead(10000))
        return {};
    return QString::fromUtf8(bus.readLine()).trimmed();
}
