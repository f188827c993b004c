// How long `lumivane status --json` takes against a running client, from the start of the process
// to its end, as a status bar runs it: a client without a window in a home of its own, with every
// address on loopback, then the command many times. Prints the median and the 90th percentile
// beside the target (50 ms), and `lumivane --version` (no client involved) as the floor.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRuns = 60;

double runMs(const QProcessEnvironment &environment, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(LUMIVANE_HOST), arguments);
    process.waitForFinished(10000);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (exitCode)
        *exitCode = process.exitCode();
    return ms;
}

struct Figures
{
    double median;
    double p90;
};

Figures figures(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir home;
    QDir().mkpath(home.filePath(QStringLiteral("runtime")));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile settings(home.filePath(QStringLiteral("settings.json")));
    if (!settings.open(QIODevice::WriteOnly))
        return 1;
    // Nothing answers on port 9: the client stays on this machine.
    settings.write(R"({"backendBaseUrl": "http://127.0.0.1:9", "speedProbeUrl": "http://127.0.0.1:9/probe",
                       "publicIpServiceUrl": "http://127.0.0.1:9/ip", "fallbackNodeDomain": "127.0.0.1"})");
    settings.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    for (const char *folder : {"DATA", "CONFIG", "STATE", "CACHE"})
        environment.insert(QStringLiteral("XDG_%1_HOME").arg(QLatin1String(folder)), home.filePath(QString::fromLatin1(folder).toLower()));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("LUMIVANE_SETTINGS"), settings.fileName());
    environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), home.filePath(QStringLiteral("no-daemon.sock")));

    QProcess client;
    client.setProcessEnvironment(environment);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(QStringLiteral(LUMIVANE_HOST), {QStringLiteral("--headless")});
    int exitCode = -1;
    for (int i = 0; i < 200 && exitCode != 0; ++i) {
        QThread::msleep(50);
        runMs(environment, {QStringLiteral("status"), QStringLiteral("--json")}, &exitCode);
    }
    if (exitCode != 0) {
        std::fputs("bench_command_line: the client did not answer\n", stderr);
        client.kill();
        client.waitForFinished();
        return 1;
    }
    std::vector<double> status, version;
    for (int i = 0; i < kRuns; ++i) {
        status.push_back(runMs(environment, {QStringLiteral("status"), QStringLiteral("--json")}));
        version.push_back(runMs(environment, {QStringLiteral("--version")}));
    }
    client.terminate();
    client.waitForFinished(10000);
    const Figures s = figures(status);
    const Figures v = figures(version);
    std::printf("lumivane status --json against a running client: median %.1f ms, 90th percentile %.1f ms (target <= 50 ms; "
                "%d runs)\n",
                s.median, s.p90, kRuns);
    std::printf("lumivane --version (the program's start alone): median %.1f ms, 90th percentile %.1f ms\n", v.median, v.p90);
    return 0;
}
