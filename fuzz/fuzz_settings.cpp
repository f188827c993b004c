// The settings file: whatever it holds, the rest of the settings load, the backend stays an
// https:// (or loopback) address, and each problem is reported as a line naming the file.
#include "app/core/settings.h"
#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace lumivane;

namespace {

// The folder is a function-local static, made on the first call and removed at exit, so each input
// of one process overwrites the same file.
QString settingsPath()
{
    // /dev/shm is held in memory on Linux, which suits a file rewritten for every input; the
    // XXXXXX becomes a unique suffix, so parallel processes don't share a folder.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/lumivane-fuzz-XXXXXX")
                                                                       : QDir::tempPath() + QStringLiteral("/lumivane-fuzz-XXXXXX"));
    if (!dir.isValid())
        fuzz::broken("no temporary folder");
    return dir.filePath(QStringLiteral("settings.json"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quietDebugLog();
    const QString path = settingsPath();
    {
        // Truncate drops the tail of a longer previous input, and the block's end closes the file,
        // flushing buffered bytes before applyFile reads it.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            fuzz::broken("cannot write the input file");
    }
    Settings loaded = Settings::defaults();
    QStringList problems;
    loaded.applyFile(path, &problems);

    fuzz::require(backendBaseUrlProblem(loaded.backendBaseUrl).isEmpty(), "a backend address that is refused",
                  loaded.backendBaseUrl);
    for (const QString &problem : std::as_const(problems))
        fuzz::require(problem.startsWith(path + QLatin1Char(':')), "a problem that does not name the file", problem);
    // A relative "certs/ca.pem" fails the first test; "/a/../b.pem" fails the second, as it cleans
    // to "/b.pem".
    for (const QString &file : std::as_const(loaded.additionalCaCertificates))
        fuzz::require(QDir::isAbsolutePath(file) && QDir::cleanPath(file) == file, "a certificate file that is not a clean path",
                      file);

    fuzz::require(loaded.killSwitch == QLatin1String(kKillSwitchAuto) || loaded.killSwitch == QLatin1String(kKillSwitchOff),
                  "a kill switch that is neither auto nor off", loaded.killSwitch);

    // Applying the file again changes nothing.
    Settings twice = loaded;
    // Starts from the loaded values, not the defaults, so a list that grew instead of being
    // replaced would show: one certificate would become two.
    twice.applyFile(path, nullptr);
    // Compared field by field: a setting missing from this list can differ unnoticed.
    fuzz::require(twice.backendBaseUrl == loaded.backendBaseUrl && twice.nodeApiToken == loaded.nodeApiToken &&
                      twice.additionalCaCertificates == loaded.additionalCaCertificates &&
                      twice.showTrayIcon == loaded.showTrayIcon && twice.startAtLogin == loaded.startAtLogin &&
                      twice.killSwitch == loaded.killSwitch && twice.allowLan == loaded.allowLan &&
                      twice.connectOnStart == loaded.connectOnStart,
                  "the same file read twice gives other settings");
    return 0;
}
