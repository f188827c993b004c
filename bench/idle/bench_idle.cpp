// What the client costs while it rests on the home screen: the share of one core, the resident
// memory and the frames drawn, first disconnected, then connected through the real tunnel daemon
// and a wireguard-go node in network namespaces. The client is the real program (bin/lumivane,
// on the offscreen platform like the floor), in the client namespace, taken through the first run
// and to a connection by taps through its inspector, as a user would. Its memory is printed beside
// the floor (a minimal Qt Quick window that draws what the splash draws, as bench/startup has it)
// and, at home, what it is made of. Needs root; asserts nothing.
// `bench_idle [seconds]` rests that long in each state (60 by default).
//
// Trust as a default install has it: the lab's backend is signed by a CA made for the run, which
// the lab's settings name in additionalCaCertificates. With that key set, Qt 6.4 holds every
// system root in memory and verifies against them all, which a default install (system roots
// only, looked up by OpenSSL one at a time as a chain needs them) never pays. So the client is
// measured with the lab's CA among the system's roots instead, through a private /etc/ssl/certs
// in a mount namespace of its own, and then once more with the lab's settings as they are.
// Between the two, the first client starts again on its stores, straight to the home screen, as
// every start after the first does.
#include "connection_lab.h"
#include "inspected_client.h"
#include "measured_start.h"
#include "namespace_lab.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace lumivane;

namespace {

constexpr int kDefaultRestSeconds = 60;
constexpr double kTargetHomeMB = 60;
constexpr int kSettleMs = 5000; // start-up work and the first samples finish before measuring

// The lab's CA as one more system root (see the top), and the lab's settings without the key.
class DefaultInstallTrust
{
public:
    // Empty when ready, else what went wrong.
    QString setUp(const QString &labSettingsPath)
    {
        QFile labSettings(labSettingsPath);
        if (!m_dir.isValid() || !labSettings.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read the lab's settings");
        nlohmann::ordered_json settings = nlohmann::ordered_json::parse(labSettings.readAll().toStdString(), nullptr, false);
        if (!settings.is_object() || !settings.contains("additionalCaCertificates"))
            return QStringLiteral("the lab's settings name no CA");
        const QString ca = QString::fromStdString(settings["additionalCaCertificates"].at(0).get<std::string>());
        settings.erase("additionalCaCertificates");
        QFile written(settingsPath());
        if (!written.open(QIODevice::WriteOnly) || written.write(QByteArray::fromStdString(settings.dump(2))) < 0)
            return QStringLiteral("cannot write the settings");

        // The system's folder as it is (its links, relative ones among them, and its bundle),
        // then the CA under its subject hash, as update-ca-certificates would put it.
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("/etc/ssl/certs/."), certificatesPath()}) != 0)
            return QStringLiteral("cannot copy /etc/ssl/certs");
        QProcess hash;
        hash.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-subject_hash"), QStringLiteral("-noout"),
                                               QStringLiteral("-in"), ca});
        if (!hash.waitForFinished(10000) || hash.exitCode() != 0)
            return QStringLiteral("openssl cannot read the lab's CA");
        const QString name = QString::fromLatin1(hash.readAllStandardOutput().trimmed());
        int slot = 0;
        while (QFile::exists(QDir(certificatesPath()).filePath(name + QLatin1Char('.') + QString::number(slot))))
            ++slot;
        QFile pem(ca);
        QFile bundle(QDir(certificatesPath()).filePath(QStringLiteral("ca-certificates.crt")));
        if (!pem.open(QIODevice::ReadOnly) || !bundle.open(QIODevice::Append))
            return QStringLiteral("cannot add the lab's CA");
        const QByteArray certificate = pem.readAll();
        bundle.write(certificate);
        if (!QFile::copy(ca, QDir(certificatesPath()).filePath(name + QLatin1Char('.') + QString::number(slot))))
            return QStringLiteral("cannot add the lab's CA");
        return {};
    }

    QString settingsPath() const { return m_dir.filePath(QStringLiteral("settings.json")); }

    // Enters the client's network namespace and a mount namespace of its own with the folder
    // above as /etc/ssl/certs. Runs between fork and exec: system calls only.
    std::function<void()> childSetup(const QString &netns) const
    {
        const QByteArray netnsPath = QFile::encodeName(QStringLiteral("/run/netns/") + netns);
        const QByteArray certificates = QFile::encodeName(certificatesPath());
        return [netnsPath, certificates] {
            const int fd = open(netnsPath.constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                _exit(120);
            close(fd);
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(certificates.constData(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
                _exit(121);
        };
    }

private:
    QString certificatesPath() const
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("certs"));
        return m_dir.filePath(QStringLiteral("certs"));
    }

    QTemporaryDir m_dir;
};

struct Rest
{
    double cpuPercent = -1;
    bench::Memory memory;
    long peakKiB = -1;
    long long frames = -1;
};

// The process's own time (user and system), in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

long peakKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// The event loop as it would run anyway: asleep until something is due.
void idle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

long long framesDrawn(test::InspectedClient &client)
{
    return client.request(test::InspectedClient::Json{{"op", "frames"}}).value("frames", -1LL);
}

Rest rest(test::InspectedClient &client, int seconds)
{
    idle(kSettleMs);
    const qint64 pid = client.processId();
    const long long framesBefore = framesDrawn(client);
    const double cpuBefore = cpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    idle(seconds * 1000);
    Rest figures;
    figures.cpuPercent = (cpuSeconds(pid) - cpuBefore) / (double(wall.elapsed()) / 1000.0) * 100.0;
    figures.memory = bench::memoryOf(pid);
    figures.peakKiB = peakKiB(pid);
    figures.frames = framesDrawn(client) - framesBefore;
    return figures;
}

void print(const char *state, const Rest &figures, double targetPercent, const bench::Memory &floor)
{
    std::printf("%-12s CPU %.2f %% of one core (target <= %.1f %%)   resident %.1f MB = %.2fx the floor (target <= %.0f MB), "
                "peak %.1f MB   %lld frames drawn\n",
                state, figures.cpuPercent, targetPercent, figures.memory.rssKiB / 1024.0,
                double(figures.memory.rssKiB) / floor.rssKiB, kTargetHomeMB, figures.peakKiB / 1024.0, figures.frames);
    std::fflush(stdout);
}

// What the resident memory at home is made of.
void printMakeUp(qint64 pid)
{
    const bench::Memory memory = bench::memoryOf(pid);
    std::printf("  at home: %.1f MB resident, %.1f MB of it anonymous; the largest shares:\n", memory.rssKiB / 1024.0,
                memory.anonymousKiB / 1024.0);
    for (const auto &[name, kiB] : bench::largestMappings(pid, 12))
        std::printf("    %6.1f MB  %s\n", kiB / 1024.0, qPrintable(name));
    std::fflush(stdout);
}

// The floor's memory once its frame is up, on the offscreen platform as the client here.
bench::Memory floorMemory()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LUMIVANE_STARTUP_MARKS"), QStringLiteral("1"));
    return bench::measureStart(QStringLiteral(FLOOR_PROGRAM), {}, environment, "first frame", 3000).memory;
}

QProcessEnvironment clientEnvironment(test::ConnectionLab &lab, const QString &settingsPath)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LUMIVANE_SETTINGS"), settingsPath);
    environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), lab.daemonSocket());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // BENCH_IDLE_HEAPTRACK=FILE records the client's allocations with heaptrack's preload into FILE
    // (raw: `heaptrack_interpret < FILE`), for what the heap holds at home.
    if (const QString file = qEnvironmentVariable("BENCH_IDLE_HEAPTRACK"); !file.isEmpty()) {
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral("/usr/lib/heaptrack/libheaptrack_preload.so"));
        environment.insert(QStringLiteral("DUMP_HEAPTRACK_OUTPUT"), file);
    }
    return environment;
}

// Starts the client on a first run and takes it to the home screen as a user would: the splash,
// the consent, then the guest session. Empty when it is there.
QString reachHome(test::InspectedClient &client, test::ConnectionLab &lab, const QString &settingsPath,
                  std::function<void()> childSetup)
{
    const QProcessEnvironment environment = clientEnvironment(lab, settingsPath);
    if (const QString problem = client.start(environment, std::move(childSetup)); !problem.isEmpty())
        return problem;
    if (!client.waitForScreen(QStringLiteral("consentScreen"), 30000) || !client.click(QStringLiteral("consentCheckBox"))
        || !client.click(QStringLiteral("continueButton")) || !client.waitForScreen(QStringLiteral("loginScreen"), 15000)
        || !client.click(QStringLiteral("guestButton")) || !client.waitForScreen(QStringLiteral("homeScreen"), 30000))
        return QStringLiteral("the first run did not reach the home screen: ") + client.lastError();
    return {};
}

int measure(test::ConnectionLab &lab, int restSeconds)
{
    const bench::Memory floor = floorMemory();
    std::printf("floor (a window drawing what the splash draws): resident %.1f MB, %.1f MB of it anonymous\n",
                floor.rssKiB / 1024.0, floor.anonymousKiB / 1024.0);

    DefaultInstallTrust trust;
    if (const QString problem = trust.setUp(lab.settingsPath()); !problem.isEmpty()) {
        std::printf("trust: %s\n", qPrintable(problem));
        return 1;
    }
    std::printf("trust as a default install has it: the lab's CA among the system's roots (/etc/ssl/certs in the "
                "client's own mount namespace), no additionalCaCertificates\n");
    test::InspectedClient client; // a first run: empty stores
    if (const QString problem = reachHome(client, lab, trust.settingsPath(), trust.childSetup(lab.clientNamespace()));
        !problem.isEmpty()) {
        std::printf("client: %s\n", qPrintable(problem));
        return 1;
    }
    std::printf("home screen reached; resting %d s disconnected\n", restSeconds);
    std::fflush(stdout);
    const Rest disconnected = rest(client, restSeconds);
    print("disconnected", disconnected, 0.5, floor);
    printMakeUp(client.processId());

    if (!client.click(QStringLiteral("mainButton"))
        || !client.waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTED"), 30000)) {
        std::printf("no \"CONNECTED\" after the main button: %s\n", qPrintable(client.lastError()));
        return 1;
    }
    std::printf("connected; resting %d s\n", restSeconds);
    std::fflush(stdout);
    const Rest connected = rest(client, restSeconds);
    print("connected", connected, 1.5, floor);
    std::printf("shown while connected: \"%s\"\n", qPrintable(client.text(QStringLiteral("ipLine"))));

    // Leaves as a user would: the main button and the confirmation.
    if (!client.click(QStringLiteral("mainButton")) || !client.waitFor(QStringLiteral("wireguardConfirm"), QStringLiteral("opened"), true)
        || !client.click(QStringLiteral("wireguardConfirmDisconnect"))
        || !client.waitForText(QStringLiteral("statusLabel"), QStringLiteral("DISCONNECT"), 30000))
        std::printf("the disconnect did not finish; the namespaces are removed anyway\n");
    client.stop();

    // A later start, as most are: the consent given and the guest session kept, so the splash
    // leads straight to the home screen, and no screen came before it.
    if (const QString problem = client.start(clientEnvironment(lab, trust.settingsPath()), trust.childSetup(lab.clientNamespace()));
        !problem.isEmpty() || !client.waitForScreen(QStringLiteral("homeScreen"), 40000)) {
        std::printf("the later start did not reach the home screen: %s %s\n", qPrintable(problem), qPrintable(client.lastError()));
        return 1;
    }
    std::printf("started again: straight to the home screen; resting %d s\n", restSeconds);
    std::fflush(stdout);
    const Rest later = rest(client, restSeconds);
    print("later start", later, 0.5, floor);
    client.stop();

    // The same first run with the lab's settings as they are, for what naming one more CA costs.
    test::InspectedClient labTrust;
    if (const QString problem = reachHome(
            labTrust, lab, lab.settingsPath(),
            enterNamespaces(QStringLiteral("/run/netns/") + lab.clientNamespace(), QStringLiteral("/proc/self/ns/mnt")));
        !problem.isEmpty()) {
        std::printf("client with the lab's trust: %s\n", qPrintable(problem));
        return 1;
    }
    const Rest withLabTrust = rest(labTrust, restSeconds);
    std::printf("with the lab's CA in additionalCaCertificates instead (Qt then holds every system root): "
                "resident %.1f MB at home, %.1f MB of it anonymous\n",
                withLabTrust.memory.rssKiB / 1024.0, withLabTrust.memory.anonymousKiB / 1024.0);
    labTrust.stop();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (geteuid() != 0) {
        std::printf("bench_idle needs root (network namespaces, a real tunnel)\n");
        return 1;
    }
    const int restSeconds = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : kDefaultRestSeconds;
    test::ConnectionLab lab;
    const QString problem = lab.setUp();
    if (!problem.isEmpty()) {
        std::printf("set-up failed: %s\n%s\n", qPrintable(problem), lab.serviceLogs().constData());
        return 1;
    }
    const int status = measure(lab, restSeconds);
    if (status != 0)
        std::printf("%s\n", lab.serviceLogs().constData());
    lab.tearDown();
    return status;
}
