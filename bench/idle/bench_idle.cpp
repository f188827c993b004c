// What the client costs while it rests on the home screen: the share of one core and the resident
// memory over a minute, first disconnected, then connected through the real tunnel daemon and a
// wireguard-go node in network namespaces. The client is the real one: the host's window with the
// application module from data/, taken through the first run and to a connection by taps, as a
// user would. Sets up the end-to-end namespaces, runs itself inside the client namespace, prints
// the figures beside the floor (a minimal Qt Quick window that draws what the splash draws, as
// bench/startup has it) and, at home, what the memory is made of. Needs root; asserts nothing.
// `bench_idle [seconds]` rests that long in each state (60 by default).
#include "connection_lab.h"
#include "measured_start.h"

#include "host/linux/host_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

using namespace lumivane;

namespace {

constexpr auto kDriveArgument = "--drive";
constexpr int kDefaultRestSeconds = 60;
constexpr double kTargetHomeMB = 60;
int restSeconds = kDefaultRestSeconds;
constexpr char kRestVariable[] = "BENCH_IDLE_REST_SECONDS";
constexpr int kSettleMs = 5000; // start-up work and the first samples finish before measuring

QQuickItem *findItem(QQuickItem *top, const QString &name)
{
    if (!top)
        return nullptr;
    for (QQuickItem *child : top->childItems()) {
        if (child->objectName() == name && child->isVisible())
            return child;
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

class Client
{
public:
    explicit Client(QQuickWindow *window) : m_window(window) {}

    QString screen() const
    {
        QQuickItem *stack = findItem(m_window->contentItem(), QStringLiteral("screenStack"));
        QQuickItem *current = stack ? stack->property("currentItem").value<QQuickItem *>() : nullptr;
        return current && !stack->property("busy").toBool() ? current->objectName() : QString();
    }
    QString text(const QString &item) const
    {
        QQuickItem *found = findItem(m_window->contentItem(), item);
        return found ? found->property("text").toString() : QString();
    }
    bool waitFor(const std::function<bool()> &condition, int timeoutMs) const { return QTest::qWaitFor(condition, timeoutMs); }
    // A tap in the middle of the item, once it is there.
    bool tap(const QString &item) const
    {
        QQuickItem *found = nullptr;
        if (!waitFor([&] { return (found = findItem(m_window->contentItem(), item)) != nullptr; }, 10000))
            return false;
        QTest::qWait(400); // transitions end
        const QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
        QTest::mouseClick(m_window, Qt::LeftButton, {}, centre.toPoint());
        return true;
    }

private:
    QQuickWindow *m_window;
};

struct Rest
{
    double cpuPercent = -1;
    long rssKiB = -1;
    long peakKiB = -1;
    int frames = 0;
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return -1;
}

// Runs the event loop as the client's own would: asleep until something is due. (QTest::qWait
// wakes every few milliseconds, which would be counted as the client's.)
void idle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Only the process's own time is counted.
Rest rest(QQuickWindow *window)
{
    idle(kSettleMs);
    int frames = 0;
    const QMetaObject::Connection counting =
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; }, Qt::DirectConnection);
    QElapsedTimer wall;
    const double cpuBefore = cpuSeconds();
    wall.start();
    idle(restSeconds * 1000);
    Rest figures;
    figures.cpuPercent = (cpuSeconds() - cpuBefore) / (double(wall.elapsed()) / 1000.0) * 100.0;
    figures.rssKiB = statusKiB("VmRSS:");
    figures.peakKiB = statusKiB("VmHWM:");
    QObject::disconnect(counting);
    figures.frames = frames;
    return figures;
}

void print(const char *state, const Rest &figures, double targetPercent, const bench::Memory &floor)
{
    std::printf("%-12s CPU %.2f %% of one core (target <= %.1f %%)   resident %.1f MB = %.2fx the floor (target <= %.0f MB), "
                "peak %.1f MB   %d frames drawn\n",
                state, figures.cpuPercent, targetPercent, figures.rssKiB / 1024.0, double(figures.rssKiB) / floor.rssKiB,
                kTargetHomeMB, figures.peakKiB / 1024.0, figures.frames);
    std::fflush(stdout);
}

// The floor's memory once its frame is up, on the platform the client uses here.
bench::Memory floorMemory()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LUMIVANE_STARTUP_MARKS"), QStringLiteral("1"));
    return bench::measureStart(QStringLiteral(FLOOR_PROGRAM), {}, environment, "first frame", 3000).memory;
}

// What the resident memory at home is made of.
void printMakeUp()
{
    const bench::Memory memory = bench::memoryOf(0);
    std::printf("  at home: %.1f MB resident, %.1f MB of it anonymous; the largest shares:\n", memory.rssKiB / 1024.0,
                memory.anonymousKiB / 1024.0);
    for (const auto &[name, kiB] : bench::largestMappings(0, 12))
        std::printf("    %6.1f MB  %s\n", kiB / 1024.0, qPrintable(name));
    std::fflush(stdout);
}

// Inside the client namespace: the real client, driven by taps.
int drive()
{
    const bench::Memory floor = floorMemory();
    std::printf("floor (a window drawing what the splash draws): resident %.1f MB, %.1f MB of it anonymous\n",
                floor.rssKiB / 1024.0, floor.anonymousKiB / 1024.0);
    host::HostWindow host({QStringLiteral(LUMIVANE_DATA_DIR), {}});
    if (!host.create(QStringLiteral("lumivane"), {10, 10}, {480, 800})) {
        std::printf("client: %s\n", qPrintable(host.error()));
        return 1;
    }
    Client client(host.window());
    // First run: the splash, the consent, then the guest session.
    if (!client.waitFor([&] { return client.screen() == QLatin1String("consentScreen"); }, 30000)) {
        std::printf("no consent screen after the splash (at \"%s\")\n", qPrintable(client.screen()));
        return 1;
    }
    if (!client.tap(QStringLiteral("consentCheckBox")) || !client.tap(QStringLiteral("continueButton"))
        || !client.waitFor([&] { return client.screen() == QLatin1String("loginScreen"); }, 15000)
        || !client.tap(QStringLiteral("guestButton"))
        || !client.waitFor([&] { return client.screen() == QLatin1String("homeScreen"); }, 30000)) {
        std::printf("the first run did not reach the home screen (at \"%s\")\n", qPrintable(client.screen()));
        return 1;
    }
    std::printf("home screen reached; resting %d s disconnected\n", restSeconds);
    std::fflush(stdout);
    const Rest disconnected = rest(host.window());
    print("disconnected", disconnected, 0.5, floor);
    printMakeUp();

    if (!client.tap(QStringLiteral("mainButton"))
        || !client.waitFor([&] { return client.text(QStringLiteral("statusLabel")) == QLatin1String("CONNECTED"); }, 30000)) {
        std::printf("no \"CONNECTED\" after the main button (status \"%s\")\n", qPrintable(client.text(QStringLiteral("statusLabel"))));
        return 1;
    }
    std::printf("connected; resting %d s\n", restSeconds);
    std::fflush(stdout);
    const Rest connected = rest(host.window());
    print("connected", connected, 1.5, floor);
    std::printf("shown while connected: \"%s\"\n", qPrintable(client.text(QStringLiteral("ipLine"))));

    // Leaves as a user would: the main button and the confirmation.
    if (!client.tap(QStringLiteral("mainButton")) || !client.tap(QStringLiteral("wireguardConfirmDisconnect"))
        || !client.waitFor([&] { return client.text(QStringLiteral("statusLabel")) == QLatin1String("DISCONNECT"); }, 30000))
        std::printf("the disconnect did not finish; the namespaces are removed anyway\n");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool driving = argc > 1 && qstrcmp(argv[1], kDriveArgument) == 0;
    // The parent hands the period to the process it runs in the namespace.
    if (const int seconds = driving ? qEnvironmentVariableIntValue(kRestVariable) : (argc > 1 ? atoi(argv[1]) : 0); seconds > 0)
        restSeconds = seconds;
    if (driving) {
        QApplication::setApplicationName(QStringLiteral("lumivane"));
        QApplication app(argc, argv); // the host's kind of application (its tray menu is a widget)
        return drive();
    }
    QCoreApplication app(argc, argv);
    if (geteuid() != 0) {
        std::printf("bench_idle needs root (network namespaces, a real tunnel)\n");
        return 1;
    }
    test::ConnectionLab lab;
    const QString problem = lab.setUp();
    if (!problem.isEmpty()) {
        std::printf("set-up failed: %s\n%s\n", qPrintable(problem), lab.serviceLogs().constData());
        return 1;
    }
    QTemporaryDir home; // a first run: empty stores
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LUMIVANE_SETTINGS"), lab.settingsPath());
    environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), lab.daemonSocket());
    for (const char *folder : {"DATA", "CONFIG", "STATE"})
        environment.insert(QStringLiteral("XDG_%1_HOME").arg(QLatin1String(folder)), home.filePath(QString::fromLatin1(folder).toLower()));
    environment.insert(QString::fromLatin1(kRestVariable), QString::number(restSeconds));
    const int status = lab.runSelfInClient(QString::fromLatin1(kDriveArgument), environment, (2 * restSeconds + 180) * 1000, QProcess::ForwardedOutputChannel);
    if (status != 0)
        std::printf("%s\n", lab.serviceLogs().constData());
    lab.tearDown();
    return status;
}
