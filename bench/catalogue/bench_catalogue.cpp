// What a large catalogue costs on the UI thread: 10,000 locations of 4 sub-servers each, through
// the successful fetch path without the network (decode the answer, write the cache text, store
// it, read it back and decode it), beside the plain JSON parse of the same bytes and the earlier
// forms (streaming reader, cache as an escaped string); the resident memory the decoded catalogue
// holds; then one search keystroke. Prints medians of wall and thread CPU time; asserts nothing.
#include "app/core/debug_log.h"
#include "app/core/settings.h"
#include "app/model/server_json_detail.h"
#include "app/provider/main_provider.h"
#include "app/storage/preferences_store.h"

#include "tests/support/test_home.h"
#include "tests/support/test_http_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <malloc.h>
#include <unistd.h>
#include <vector>

using namespace lumivane;

namespace {

constexpr int kLocations = 10'000;
constexpr int kSubServers = 4;
// Odd, so that the sorted times have one middle value: index 7 / 2 = 3, the fourth of seven.
constexpr int kRuns = 7;

// Builds the answer by hand, the same bytes on every run, so figures from different runs are
// comparable. Location numbers are padded to five digits, which the search for "LOCATION 0424"
// below depends on.
QByteArray catalogueAnswer()
{
    QByteArray body = "{\"status\":true,\"servers\":[";
    for (int i = 0; i < kLocations; ++i) {
        if (i)
            body += ',';
        body += QStringLiteral("{\"id\":%1,\"image\":\"https://cdn.lumivane.app/flags/l%2.png\",\"name\":\"Location %2\","
                               "\"platforms\":{\"android\":true,\"ios\":true,\"macos\":false,\"windows\":true},\"type\":\"free\","
                               "\"status\":1,\"created_at\":\"2024-05-01T10:20:30.000000Z\",\"sub_servers\":[")
                    .arg(i + 1)
                    .arg(i, 5, 10, QLatin1Char('0'))
                    .toUtf8();
        for (int k = 0; k < kSubServers; ++k) {
            if (k)
                body += ',';
            // Numbers the sub-servers through the whole catalogue without gaps: location 0 has 1
            // to 4, location 1 begins at 1 * 4 + 0 + 1 = 5, and the last id is 40,000.
            const int id = i * kSubServers + k + 1;
            body +=
                QStringLiteral("{\"id\":%1,\"server_id\":%2,\"name\":\"Node %3-%4\",\"status\":1,\"vps_server\":{\"id\":%1,"
                               "\"name\":\"vps-%3-%4\",\"ip_address\":\"10.%5.%6.%7\",\"domain\":\"n%3-%4.nodes.lumivane.app\"}}")
                    .arg(id)
                    .arg(i + 1)
                    .arg(i, 5, 10, QLatin1Char('0'))
                    .arg(k)
                    .arg(i / 256 % 256)
                    .arg(i % 256)
                    .arg(k + 1)
                    .toUtf8();
        }
        body += "]}";
    }
    body += "]}";
    return body;
}

// The machine may be shared, so besides wall time the figures give the thread's own CPU time,
// which other processes do not inflate.
double threadCpuMs()
{
    // This clock covers the calling thread only, so work that a step hands to another thread shows
    // in the wall time but not here.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Figures
{
    double wall = 0; // median
    double cpu = 0;  // median
};

// Runs the step and takes the medians of wall and CPU time separately, so the two may stem from
// different runs. There must be at least one run, as the middle element of an empty list does not
// exist. What a step assigns to captured variables stays from its last run.
Figures measure(const std::function<void()> &step, int runs = kRuns)
{
    std::vector<double> wall, cpu;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer timer;
        // Read before the wall timer starts and again after it is read, so the CPU span encloses
        // the wall span; on a step of a few microseconds the clock calls themselves count.
        const double cpuStart = threadCpuMs();
        timer.start();
        step();
        wall.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpu.push_back(threadCpuMs() - cpuStart);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// Resident memory, after handing freed memory back so that it counts only what is held.
double residentMb()
{
    malloc_trim(0);
    // The first two numbers in statm are the total and the resident size, both in pages. With
    // 4096-byte pages, 25,000 resident pages give 102.4 MB, counted in millions of bytes. If the
    // file cannot be read the result is 0.
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

void print(const char *what, const Figures &f)
{
    std::printf("  %-46s wall %9.3f ms   cpu %9.3f ms\n", what, f.wall, f.cpu);
}

} // namespace

int main(int argc, char **argv)
{
    // Must exist before the first QCoro::waitFor, which runs an event loop until the coroutine is
    // done.
    QCoreApplication app(argc, argv);
    test::TestHome home;
    setDebugLogSink([](const QString &) {}); // the 9 MB "Response: " line would swamp the output

    const QByteArray body = catalogueAnswer();
    std::printf("catalogue: %d locations x %d sub-servers, answer %lld bytes\n", kLocations, kSubServers,
                static_cast<long long>(body.size()));

    {
        const std::string_view answer(body.constData(), size_t(body.size()));
        const double before = residentMb();
        // The list has to be alive at the second memory reading, or its memory would already be
        // handed back. The enclosing block then frees it before the timings begin.
        QList<Server> held = serversFromAnswerText(answer);
        const double added = residentMb() - before;
        std::printf("memory: the decoded catalogue adds %.1f MB resident = %.2fx the answer (target: <= 3x)\n", added,
                    added * 1e6 / double(body.size()));
    }

    std::printf("plain JSON parse of the answer\n");
    // The document is destroyed inside the step, so freeing the tree is part of the time. Both
    // parse figures are the yardsticks for the ratios printed further down.
    const Figures rawOrdered = measure([&] { const Json doc = Json::parse(body.constBegin(), body.constEnd()); });
    const Figures rawPlain =
        measure([&] { const nlohmann::json doc = nlohmann::json::parse(body.constBegin(), body.constEnd()); });
    print("nlohmann::ordered_json::parse", rawOrdered);
    print("nlohmann::json::parse", rawPlain);

    std::printf("successful fetch path without the network\n");
    PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
    // Each timed step below leaves its result here for the next: the list gives the cache text,
    // the text is stored and read back, and the copy is decoded again. The order of the
    // measurements therefore matters.
    QList<Server> servers;
    std::string cacheText;
    std::string cached;
    QList<Server> reloaded;
    // Only a view of the bytes in body, which must stay unchanged and alive for all the steps that
    // use it.
    const std::string_view answer(body.constData(), size_t(body.size()));
    const Figures decode = measure([&] { servers = serversFromAnswerText(answer); });
    const Figures encode = measure([&] { cacheText = serversToJsonText(servers); });
    constexpr auto kOwnText = StoreFile::JsonTextCheck::alreadyValid; // as the catalogue writes it
    const Figures write = measure([&] { QCoro::waitFor(store->setJsonText("servers", cacheText, kOwnText)); });
    // Dereferenced without a test because the write step just before has stored the key.
    const Figures read = measure([&] { cached = *store->getJsonText("servers"); });
    const Figures redecode = measure([&] { reloaded = serversFromJsonText(cached); });
    // Timed as one run instead of adding up the medians above. Its list and texts are local, so
    // building and freeing them counts each time.
    const Figures whole = measure([&] {
        QList<Server> s = serversFromAnswerText(answer);
        QCoro::waitFor(store->setJsonText("servers", serversToJsonText(s), kOwnText));
        (void)serversFromJsonText(*store->getJsonText("servers"));
    });
    // Compares both the decoded lists and the raw texts, so a fast path that loses data is
    // noticed. It prints a line only and the run goes on.
    if (reloaded != servers || cached != cacheText)
        std::printf("  !! the cache did not read back equal\n");
    print("decode the answer (simdjson reader)", decode);
    print("cache text (direct writer)", encode);
    std::printf("    cache text %zu bytes, store file %s\n", cacheText.size(), qPrintable(storageDirectory() + "/preferences.json"));
    print("cache write (preferences store, JSON text)", write);
    print("cache read (preferences store, JSON text)", read);
    // Runs after the writes, so the file being loaded holds the whole catalogue. The pointer is
    // taken anew after each reset, since the later steps go through it.
    print("  beside it: loading the store file at start", measure([&] {
              PreferencesStore::resetInstance();
              store = QCoro::waitFor(PreferencesStore::instance());
          }));
    print("cache decode (simdjson reader)", redecode);
    print("whole path", whole);
    // Ratios of CPU medians: a whole path of 60 ms against a parse of 80 ms prints 0.75x, and a
    // value below 1 means that the full path costs less than a bare parse.
    std::printf("  whole path (cpu) / ordered_json parse: %.2fx   / json parse: %.2fx   (targets: <= 100 ms, <= 1.0x)\n",
                whole.cpu / rawOrdered.cpu, whole.cpu / rawPlain.cpu);

    std::printf("for comparison: the earlier forms (streaming reader, cache as an escaped string)\n");
    // The flag is true where the input is the backend's answer and false, further down, where it
    // is the cache text.
    print("decode the answer (streaming reader)", measure([&] { (void)catalogue_detail::serversFromTextStreaming(answer, true); }));
    QString cachedString;
    // From here the same key holds a string instead of JSON text; the JSON form is put back below,
    // before the provider is measured.
    print("cache write (preferences store, string)",
          measure([&] { QCoro::waitFor(store->setString("servers", QString::fromStdString(cacheText))); }));
    print("cache read (preferences store, string)", measure([&] { cachedString = *store->getString("servers"); }));
    const Figures earlierWhole = measure([&] {
        QList<Server> s = catalogue_detail::serversFromTextStreaming(answer, true);
        QCoro::waitFor(store->setString("servers", QString::fromStdString(serversToJsonText(s))));
        (void)catalogue_detail::serversFromTextStreaming(store->getString("servers")->toStdString(), false);
    });
    print("whole path, earlier forms", earlierWhole);
    std::printf("  whole path (cpu) / ordered_json parse: %.2fx\n", earlierWhole.cpu / rawOrdered.cpu);
    // Leaves out the alreadyValid argument, so the difference from the earlier write figure is the
    // cost of checking the text.
    print("cache write (JSON text, parsed again to check)",
          measure([&] { QCoro::waitFor(store->setJsonText("servers", cacheText)); }));
    QCoro::waitFor(store->setJsonText("servers", cacheText, kOwnText));

    std::printf("for comparison: the same through a JSON tree\n");
    // The document is const, so doc["servers"] requires the key to be there; catalogueAnswer
    // always writes it.
    print("decode: nlohmann::json tree + Server::fromJson", measure([&] {
              const nlohmann::json doc = nlohmann::json::parse(body.constBegin(), body.constEnd());
              (void)serversFromJson(doc["servers"]);
          }));
    print("cache text: toJson() array + dump()", measure([&] {
              Json list = Json::array();
              for (const Server &server : servers)
                  list.push_back(server.toJson());
              (void)list.dump();
          }));

    // The same through MainProvider, from a loopback backend: adds HTTP, logging and announcements.
    test::TestHttpServer backend;
    backend.listen();
    backend.route("GET", "/api/servers", test::ScriptedResponse::json(200, body));
    Settings s = Settings::defaults();
    s.backendBaseUrl = backend.baseUrl();
    s.fallbackApiToken = QStringLiteral("00|benchbenchbenchbenchbenchbenchbenchbenchbenchbench");
    // Set before the provider is created, so that its fetches go to the loopback backend.
    setSettingsForTesting(s);
    MainProvider provider;
    // Five runs instead of seven; the median is then the third of the sorted times.
    print("pleaseGetServers from a loopback backend", measure([&] { QCoro::waitFor(provider.pleaseGetServers()); }, 5));
    // A count other than 10,000 shows that the fetch did not deliver the whole answer, which would
    // make the figure above and the search figures below meaningless.
    std::printf("    catalogue now %lld locations\n", static_cast<long long>(provider.servers().servers.size()));

    std::printf("one search keystroke (pleaseSearchServer, %d locations)\n", kLocations);
    // A keystroke is short, so 21 runs are made and the median is the eleventh.
    print("\"l\" (every location matches)", measure([&] { provider.pleaseSearchServer("l"); }, 21));
    // The padded names that contain this text are "Location 04240" to "Location 04249", hence ten.
    // "Location 00424" is not among them, because another zero follows its space. The capitals
    // make the search ignore case.
    print("\"LOCATION 0424\" (ten match)", measure([&] { provider.pleaseSearchServer("LOCATION 0424"); }, 21));
    print("\"zz\" (none match)", measure([&] { provider.pleaseSearchServer("zz"); }, 21));
    // Follows "zz", so the first run brings the catalogue back from an empty result and the others
    // repeat it on a full one.
    print("\"\" (whole catalogue back)", measure([&] { provider.pleaseSearchServer(""); }, 21));
    std::printf("  (target: <= 1 ms)\n");
    return 0;
}
