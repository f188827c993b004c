/*
 * Runs a throwaway D-Bus session in a temporary folder, makes the accessibility bus come up behind
 * it, and runs the AT-SPI check script against both. start() has to succeed first: it reads the
 * bus address that the dbus-send queries, the script and the client are later given through their
 * environments. check() waits for the script's end, while startWatching() returns with it still
 * running. stop() asks the session bus who owns the accessibility bus, ends that process tree and
 * then the session bus; the destructor calls it too.
 */
#include "accessibility_bus.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <csignal>
#include <sys/types.h>

namespace lumivane::test {
namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");

// The processes whose parent is `parent`, read from /proc.
QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        // A process can end between the listing and this open; it is then passed over.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (comm) state ppid ...": the command may hold spaces, so read after its last ')'.
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // For "812 (my tool) S 640 ..." the text after ") " splits into "S", "640" and so on, so
        // index 1 is the parent's pid, 640.
        if (rest.size() > 1 && rest.at(1).toLongLong() == parent)
            found << pid;
    }
    return found;
}

} // namespace

AccessibilityBus::~AccessibilityBus()
{
    stop();
}

QString AccessibilityBus::start()
{
    if (!m_dir.isValid())
        return QStringLiteral("no temporary folder for the session bus");
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Addresses inherited from the machine's own session would lead the new bus's children there
    // instead of to this one.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    environment.remove(QStringLiteral("DISPLAY"));
    // The accessibility bus's socket goes here too, as a file: the client runs in a network
    // namespace of its own, where abstract sockets of this one cannot be reached.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    m_sessionBus.setProcessEnvironment(environment);
    m_sessionBus.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                        QStringLiteral("--address=unix:path=") + m_dir.filePath(QStringLiteral("session"))});
    if (!m_sessionBus.waitForStarted(5000))
        return QStringLiteral("dbus-daemon did not start: ") + m_sessionBus.errorString();
    // The address may arrive in pieces, so this waits for a whole line. It gives up after five
    // seconds without output, and the empty address is reported below.
    while (!m_sessionBus.canReadLine() && m_sessionBus.waitForReadyRead(5000)) {
    }
    m_address = QString::fromUtf8(m_sessionBus.readLine()).trimmed();
    if (m_address.isEmpty())
        return QStringLiteral("dbus-daemon gave no address: ") + QString::fromUtf8(m_sessionBus.readAllStandardError());
    // Asking for the accessibility bus's address starts it, as a desktop session does at login.
    QProcess ask;
    // The local variable `environment` hides the method of that name, hence `this->`. The method's
    // version already carries the address just read.
    ask.setProcessEnvironment(this->environment());
    ask.start(QStringLiteral("dbus-send"), {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                            QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                            QStringLiteral("org.a11y.Bus.GetAddress")});
    if (!ask.waitForFinished(15000) || ask.exitCode() != 0)
        return QStringLiteral("the accessibility bus did not start: ") + QString::fromUtf8(ask.readAllStandardError());
    return {};
}

qint64 AccessibilityBus::ownerOf(const QString &busName) const
{
    QProcess ask;
    ask.setProcessEnvironment(environment());
    ask.start(QStringLiteral("dbus-send"),
              {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
               QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
               QStringLiteral("string:") + busName});
    // A name nobody owns makes dbus-send fail, so -1 also means "not running"; stop() then has no
    // tree to end.
    if (!ask.waitForFinished(5000) || ask.exitCode() != 0)
        return -1;
    static const QRegularExpression pid(QStringLiteral("uint32 (\\d+)"));
    const QRegularExpressionMatch match = pid.match(QString::fromUtf8(ask.readAllStandardOutput()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

void AccessibilityBus::stop()
{
    // A second call, such as the destructor's after an explicit stop(), ends here.
    if (m_sessionBus.state() == QProcess::NotRunning)
        return;
    // The launcher, the accessibility bus it runs and the registry that bus started: each by its
    // pid, the deepest first, then the session bus itself.
    const qint64 launcher = ownerOf(QStringLiteral("org.a11y.Bus"));
    if (launcher > 0) {
        // The whole tree is collected before the first signal, because the children of a process
        // that has ended get another parent and could no longer be found. With launcher 640, its
        // bus 645 and the registry 650, the order is 650, 645, 640.
        QList<qint64> tree;
        for (const qint64 bus : childrenOf(launcher)) {
            tree << childrenOf(bus);
            tree << bus;
        }
        tree << launcher;
        for (const qint64 pid : std::as_const(tree))
            ::kill(pid_t(pid), SIGTERM);
    }
    m_sessionBus.terminate();
    if (!m_sessionBus.waitForFinished(5000)) {
        m_sessionBus.kill();
        m_sessionBus.waitForFinished(5000);
    }
}

QProcessEnvironment AccessibilityBus::environment() const
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    return environment;
}

QProcessEnvironment AccessibilityBus::clientEnvironment() const
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    // As a screen reader would ask for it: the tree is published whether or not one runs.
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    return environment;
}

AccessibilityBus::Outcome AccessibilityBus::check(const QStringList &arguments, int timeoutMs) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(kPython, QStringList{QStringLiteral(LUMIVANE_ATSPI_CHECK)} + arguments);
    Outcome outcome;
    // On a timeout exitCode keeps its initial -1, and whatever the script printed so far is put
    // behind the message.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        outcome.output = "the AT-SPI check did not end in time: " + process.readAll();
        return outcome;
    }
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.output = process.readAll();
    return outcome;
}

bool AccessibilityBus::startWatching(QProcess *watcher, const QStringList &arguments) const
{
    watcher->setProcessEnvironment(environment());
    watcher->setProcessChannelMode(QProcess::MergedChannels);
    watcher->start(kPython, QStringList{QStringLiteral(LUMIVANE_ATSPI_CHECK)} + arguments);
    if (!watcher->waitForStarted(5000))
        return false;
    // Returning before the script has said "ready" would let the caller cause the very event the
    // script is not yet listening for.
    while (!watcher->canReadLine()) {
        if (!watcher->waitForReadyRead(15000))
            return false;
    }
    // This takes the "ready" line alone; what the script prints later stays in the process for the
    // caller to read.
    return watcher->readLine().trimmed() == "ready";
}

} // namespace lumivane::test
