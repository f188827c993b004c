// Cold start of the client to its first rendered frame, beside a bare Qt Quick window started the
// same way, and resident memory 10 s after start. Prints medians of several runs.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// The clock has one system-wide origin, so a reading taken here can be subtracted from one printed
// by the probe process, and changes to the wall time do not disturb it.
long long monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Figures of one probe run; -1 stays where the probe printed no such line.
struct Sample
{
    double firstFrameMs = -1;
    double contentFrameMs = -1;
    long rssKiB = -1;
};

Sample runOnce(bool bare, int lingerSeconds)
{
    // New data, state and config folders let every run start with empty stores. The cache folder
    // is not redirected, so what the warm-up runs cache there is still found by later ones.
    // Declared before the process object, the folder outlives it.
    QTemporaryDir home;
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_STATE_HOME", home.path() + "/state");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    if (!env.contains("DISPLAY") && !env.contains("QT_QPA_PLATFORM"))
        env.insert("QT_QPA_PLATFORM", "offscreen");
    probe.setProcessEnvironment(env);
    QStringList args{QStringLiteral(LUMIVANE_DATA_DIR), QStringLiteral("--linger"), QString::number(lingerSeconds)};
    if (bare)
        args << QStringLiteral("--bare");
    // Read before the start, so process creation and library loading count towards the figures.
    const long long started = monotonicNs();
    probe.start(QStringLiteral(FRAME_PROBE), args);
    probe.waitForFinished(60000);
    Sample s;
    // A useful line is a key and one number; others, such as the empty piece after the last
    // newline, are skipped. With a start of 5000000000, "first-frame 5212000000" gives 212.0 ms.
    for (const QByteArray &line : probe.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 2)
            continue;
        if (parts[0] == "first-frame")
            s.firstFrameMs = (parts[1].toLongLong() - started) / 1e6;
        else if (parts[0] == "content-frame")
            s.contentFrameMs = (parts[1].toLongLong() - started) / 1e6;
        else if (parts[0] == "rss-kib")
            s.rssKiB = parts[1].toLong();
    }
    return s;
}

// Sorts its own copy. Seven values give index 3, the fourth smallest; an even count gives the
// upper of the two middle ones.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = 7;
    std::vector<double> clientFirst, clientContent, bareFirst;
    runOnce(false, 0); // warm the file cache and the QML disk cache, as a second start would
    runOnce(true, 0);
    // Client and bare runs alternate, so a slow change in machine load falls on both series.
    for (int i = 0; i < runs; ++i) {
        const Sample c = runOnce(false, 0);
        const Sample b = runOnce(true, 0);
        clientFirst.push_back(c.firstFrameMs);
        clientContent.push_back(c.contentFrameMs);
        bareFirst.push_back(b.firstFrameMs);
    }
    const Sample clientMemory = runOnce(false, 10);
    const Sample bareMemory = runOnce(true, 10);

    const double bare = median(bareFirst);
    const double content = median(clientContent);
    // Worked out from the environment by the same two variables runOnce checks, not reported by
    // the probe.
    std::printf("platform: %s\n", qgetenv("QT_QPA_PLATFORM").isEmpty()
                                      ? (qEnvironmentVariableIsSet("DISPLAY") ? "xcb" : "offscreen")
                                      : qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("bare Qt Quick window, first frame:     %7.1f ms (median of %d)\n", bare, runs);
    std::printf("client, first frame:                   %7.1f ms\n", median(clientFirst));
    std::printf("client, first frame with the splash:   %7.1f ms  (%.2fx the bare window; target <= 350 ms and <= 1.5x)\n",
                content, content / bare);
    std::printf("client, resident memory after 10 s:    %7.1f MB  (bare window %.1f MB; target <= 80 MB)\n",
                clientMemory.rssKiB / 1024.0, bareMemory.rssKiB / 1024.0);
    return 0;
}
