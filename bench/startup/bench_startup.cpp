// Cold start to the first frame of the splash: the real client (bin/lumivane with its module, on a
// fresh home) beside its floor, a minimal Qt Quick window that draws what the splash draws
// (startup_splash_floor), and a bare Qt Quick window. All three are started the same way, by turns,
// and timed from the moment before the start to their own mark of the frame; the client's other
// marks give the breakdown of where its time goes. Then each runs once more and its memory is
// read from /proc/<pid>/smaps_rollup while the splash is up. Prints medians; asserts nothing.
#include "measured_start.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace lumivane;

namespace {

constexpr int kRuns = 9;
constexpr int kMemoryAfterMs = 3000; // the splash stands for 6 s
constexpr double kTargetRatio = 1.25;

enum class Kind { Bare, Floor, Client };

// One start on a fresh home, until the last mark: the frame for the floor, and for the client the
// interface attached behind its splash (for the breakdown).
bench::MeasuredStart runOnce(Kind kind, int memoryAfterMs)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *folder : {"DATA", "CONFIG", "STATE", "CACHE"})
        env.insert(QStringLiteral("XDG_%1_HOME").arg(QLatin1String(folder)), home.filePath(QString::fromLatin1(folder).toLower()));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    for (const char *folder : {"data", "config", "state", "cache", "runtime"}) {
        QDir().mkpath(home.filePath(QLatin1String(folder)));
        QFile::setPermissions(home.filePath(QLatin1String(folder)), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Every address the client could reach is on loopback and refuses; the splash asks for nothing.
    const QString settings = home.filePath(QStringLiteral("settings.json"));
    QFile file(settings);
    if (file.open(QIODevice::WriteOnly))
        file.write(R"({"backendBaseUrl": "http://127.0.0.1:9", "speedProbeUrl": "http://127.0.0.1:9/probe",
                       "publicIpServiceUrl": "http://127.0.0.1:9/ip", "fallbackNodeDomain": "127.0.0.1"})");
    file.close();
    env.insert(QStringLiteral("LUMIVANE_SETTINGS"), settings);
    env.insert(QStringLiteral("LUMIVANE_STARTUP_MARKS"), QStringLiteral("1"));
    if (!env.contains(QStringLiteral("DISPLAY")) && !env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (kind == Kind::Client)
        return bench::measureStart(QStringLiteral(CLIENT_PROGRAM), {}, env, "interface attached", memoryAfterMs);
    const QStringList arguments = kind == Kind::Bare ? QStringList{QStringLiteral("--bare")} : QStringList{};
    return bench::measureStart(QStringLiteral(FLOOR_PROGRAM), arguments, env, "first frame", memoryAfterMs);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double medianOf(const std::vector<bench::MeasuredStart> &runs, const QByteArray &mark)
{
    std::vector<double> values;
    for (const bench::MeasuredStart &run : runs)
        if (run.ms.contains(mark))
            values.push_back(run.ms.value(mark));
    return median(values);
}

void printMemory(const char *what, const bench::Memory &memory)
{
    std::printf("  %-34s %6.1f MB resident, %5.1f MB of it anonymous\n", what, memory.rssKiB / 1024.0,
                memory.anonymousKiB / 1024.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Warm the file cache and the QML disk cache, as a second start would find them.
    for (Kind kind : {Kind::Bare, Kind::Floor, Kind::Client})
        runOnce(kind, 0);
    std::vector<bench::MeasuredStart> bare, floor, client;
    for (int i = 0; i < kRuns; ++i) {
        bare.push_back(runOnce(Kind::Bare, 0));
        floor.push_back(runOnce(Kind::Floor, 0));
        client.push_back(runOnce(Kind::Client, 0));
    }
    const double bareMs = medianOf(bare, "first frame");
    const double floorMs = medianOf(floor, "first frame");
    const double clientMs = medianOf(client, "splash frame");

    const QByteArray platform = qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ? qgetenv("QT_QPA_PLATFORM")
                                : qEnvironmentVariableIsSet("DISPLAY")       ? QByteArray("xcb")
                                                                             : QByteArray("offscreen");
    std::printf("platform %s; medians of %d starts of each, taken by turns, from the start to the frame\n",
                platform.constData(), kRuns);
    std::printf("  bare Qt Quick window, first frame:     %7.1f ms\n", bareMs);
    std::printf("  floor (a window drawing what the splash draws: gradient, one SVG, two lines in the two fonts),\n"
                "  first frame:                           %7.1f ms  (its main() at %.1f ms)\n", floorMs,
                medianOf(floor, "main"));
    std::printf("  client, first frame of the splash:     %7.1f ms  = %.2fx the floor (target <= %.2fx)\n", clientMs,
                clientMs / floorMs, kTargetRatio);

    std::printf("client, where the time goes (median ms after the start, and since the mark before):\n");
    std::vector<std::pair<double, QByteArray>> marks;
    for (const QByteArray &mark : client.front().order)
        marks.emplace_back(medianOf(client, mark), mark);
    std::sort(marks.begin(), marks.end());
    double before = 0;
    for (const auto &[at, mark] : marks) {
        std::printf("  %8.1f  %+7.1f  %s\n", at, at - before, mark.constData());
        before = at;
    }

    std::printf("memory %.0f s after the start, on the splash:\n", kMemoryAfterMs / 1000.0);
    printMemory("bare Qt Quick window:", runOnce(Kind::Bare, kMemoryAfterMs).memory);
    printMemory("floor:", runOnce(Kind::Floor, kMemoryAfterMs).memory);
    printMemory("client:", runOnce(Kind::Client, kMemoryAfterMs).memory);
    return 0;
}
