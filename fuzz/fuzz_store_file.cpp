// The store file as the client finds it on disk: whatever it holds, loading gives an answer, and
// the next write keeps every entry: those it reads as they read (values kept as JSON text byte for
// byte), and those it cannot read (other forms, values sealed elsewhere) exactly as they were.
#include "app/storage/store_file.h"
#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace lumivane;

namespace {

const QString kProbeKey = QStringLiteral("fuzz probe");

QString folder()
{
    // In memory where there is such a place: every input is a file written and read.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/lumivane-fuzz-XXXXXX")
                                                                       : QDir::tempPath() + QStringLiteral("/lumivane-fuzz-XXXXXX"));
    if (!dir.isValid())
        fuzz::broken("no temporary folder");
    return dir.path();
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quietDebugLog();
    const QString dir = folder();
    for (const QString &name : QDir(dir).entryList(QDir::Files))
        QFile::remove(dir + QLatin1Char('/') + name);

    StoreFile store(dir, QStringLiteral("store.json"));
    {
        QFile file(store.path());
        if (!file.open(QIODevice::WriteOnly) || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            fuzz::broken("cannot write the input file");
    }
    try {
        store.load();
    } catch (const StoreError &error) {
        fuzz::broken("loading threw", error.message());
    }
    const Json original = Json::parse(data, data + size, nullptr, false);
    QStringList keys = store.keys();
    keys.removeAll(kProbeKey);

    try {
        store.set(kProbeKey, Json(true));
    } catch (const StoreError &error) {
        fuzz::broken("writing threw", error.message());
    }
    StoreFile again(dir, QStringLiteral("store.json"));
    again.load();
    QStringList keysAgain = again.keys();
    fuzz::require(keysAgain.removeAll(kProbeKey) == 1 && again.value(kProbeKey) == Json(true), "the new entry is not there");
    fuzz::require(keysAgain == keys, "readable entries changed across a write", keys.join(u',') + u'|' + keysAgain.join(u','));
    for (const QString &key : keys) {
        fuzz::require(again.value(key) == store.value(key), "a value changed across a write", key);
        fuzz::require(again.jsonText(key) == store.jsonText(key), "a JSON text changed across a write", key);
    }

    // Entries read as absent are written back as they were found.
    if (!original.is_discarded() && original.is_object() && original.contains("entries") && original["entries"].is_object()) {
        const Json written = Json::parse(contents(again.path()).toStdString(), nullptr, false);
        fuzz::require(written.is_object() && written.contains("entries"), "the written file has no entries");
        for (const auto &[key, entry] : original["entries"].items()) {
            const QString qkey = QString::fromStdString(key);
            if (qkey == kProbeKey || keys.contains(qkey))
                continue;
            fuzz::require(written["entries"].contains(key) && written["entries"][key] == entry,
                          "an entry read as absent was not kept as it was", qkey);
        }
    }
    return 0;
}
