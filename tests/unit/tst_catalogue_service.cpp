// MainProvider's catalogue side against a scripted backend: the request, the cache written and
// read back, every failure of the fetch, the stored selection, search and node resolution.
#include "app/core/settings.h"
#include "app/model/server.h"
#include "app/catalogue/catalogue.h"
#include "app/provider/main_provider.h"
#include "app/storage/preferences_store.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_http_server.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace lumivane;
using lumivane::test::j;
using lumivane::test::LogCapture;
using lumivane::test::RecordedRequest;
using lumivane::test::ScriptedResponse;
using lumivane::test::TestHome;
using lumivane::test::TestHttpServer;

namespace {

// useBackend installs this as the fallback token, and it is expected after "Bearer " only when no
// "token" key is stored.
const QString kFallbackToken = QStringLiteral("42|0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL");
// Expected from getRandomServerDomain when the selection leads to no usable node.
const QString kFallbackNode = QStringLiteral("fallback.node.test");

// The placeholders are filled one after another, and replace changes every occurrence. A name
// containing "%3" would therefore be altered by the later step, so arguments must not contain such
// marks. j turns the single quotes into double ones before the values go in, which leaves an
// apostrophe in a value as it is.
QByteArray node(int id, const char *name, const char *ip, const char *domain)
{
    return j("{'id':%1,'name':'%2','ip_address':'%3','domain':'%4'}")
        .replace("%1", QByteArray::number(id))
        .replace("%2", name)
        .replace("%3", ip)
        .replace("%4", domain);
}

// vps must already be JSON text, as node() returns it, because it goes in unquoted. The name is
// inserted without escaping, so it must hold no double quote or backslash.
QByteArray subServer(int id, int serverId, const char *name, const QByteArray &vps)
{
    return j("{'vps_server':") + vps + j(",'status':1,'name':'") + name + j("','server_id':") + QByteArray::number(serverId) +
           j(",'id':") + QByteArray::number(id) + "}";
}

// Keys in another order than the written one, plus one the client ignores.
QByteArray location(int id, const char *name, const QList<QByteArray> &subs = {})
{
    // The id must stay the last key. Tests that need a bad id replace the closing "id":1} of this
    // text, and if another key followed, the replacement would match nothing and the location
    // would stay valid. The six fractional digits in created_at matter too, since the cache is
    // expected to hold three.
    return j("{'country_code':'XX','sub_servers':[") + subs.join(',') +
           j("],'created_at':'2024-05-01T10:20:30.000000Z','status':1,"
             "'type':'free','platforms':{'android':true,'ios':true,"
             "'macos':false,'windows':true},'name':'") +
           name + j("','image':'https://cdn.example/") + QByteArray::number(id) + j(".png','id':") + QByteArray::number(id) + "}";
}

// The total is taken from the list, so it agrees with the locations passed in. answer({}) gives a
// well-formed answer with an empty servers array and total 0.
QByteArray answer(const QList<QByteArray> &locations)
{
    return j("{'status':true,'servers':[") + locations.join(',') + j("],'total':") + QByteArray::number(locations.size()) + "}";
}

// The locations that resolution and search run on.
QByteArray fixtureAnswer()
{
    // Tests address these entries by position from 0, not by id. In Germany, position 0 is
    // complete, 1 has an empty ip_address, 2 an empty node name and 3 an empty domain. France has
    // no sub-servers at all. Adding, removing or reordering entries shifts the indices expected by
    // resolution, storedSelection and search.
    return answer({location(1, "Germany",
                            {subServer(11, 1, "Frankfurt", node(101, "de-1", "10.0.0.1", "de1.example")),
                             subServer(12, 1, "Berlin", node(102, "de-2", "", "de2.example")),
                             subServer(13, 1, "Munich", node(103, "", "10.0.0.3", "de3.example")),
                             subServer(14, 1, "Hamburg", node(104, "de-4", "10.0.0.4", ""))}),
                   location(2, "France"),
                   location(3, "United Kingdom", {subServer(31, 3, "London", node(301, "uk-1", "10.0.0.5", "uk1.example"))}),
                   location(4, "Österreich", {subServer(41, 4, "Wien", node(401, "at-1", "10.0.0.6", "at1.example"))})});
}

// Keeps the list's order, so comparing the result checks the order of the servers as well as their
// names.
QStringList namesOf(const QList<Server> &servers)
{
    QStringList names;
    for (const Server &server : servers)
        names << server.name();
    return names;
}

// Only the lines this side writes about loading, in order.
QStringList loadLines(const LogCapture &log)
{
    // No prefix here is the beginning of another, so a log line is taken at most once by the inner
    // loop. A new prefix must keep to that, or one line would be counted twice.
    static const QStringList prefixes{"Response: ", "Failed to load servers from network: ", "Invalid data format: ",
                                      "Error decoding saved servers: ", "Error saving servers: "};
    QStringList lines;
    for (const QString &line : log.lines())
        for (const QString &prefix : prefixes)
            if (line.startsWith(prefix))
                lines << line;
    return lines;
}

// Names the way the backend misbehaves in a failedFetch row; the switch in that test turns the
// value into a scripted answer, a changed address or a short timeout.
enum class Failure {
    Status500,
    NotJson,
    NoServersKey,
    ArrayBody,
    BadLocation,
    BeyondSixtyFourBits,
    DeepNesting,
    Dropped,
    Refused,
    Unanswered
};

} // namespace

// Test data columns carry their values as Qt meta types. The macro specialises a template of the
// global namespace, so it has to stand outside the anonymous namespace that holds Failure.
Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestCatalogueService : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    // Replaced for each test function and data row by init, so routes and recorded requests do not
    // carry over.
    std::unique_ptr<TestHttpServer> backend;
    std::unique_ptr<MainProvider> provider;

    // Blocks until the instance is ready. The pointer is asked for again on each use and not kept
    // across tests.
    PreferencesStore *store() { return QCoro::waitFor(PreferencesStore::instance()); }

    // A second call for the same path replaces the earlier answer, which lets a test load one
    // catalogue and then change what the backend says. The route is given without the query,
    // although the request carries "?platform=windows".
    void serve(int status, const QByteArray &body)
    {
        backend->route("GET", "/api/servers", ScriptedResponse::json(status, body));
    }

    // waitFor runs an event loop until the task has finished, so the catalogue, the cache and the
    // log can be checked as soon as this returns.
    void fetch() { QCoro::waitFor(provider->pleaseGetServers()); }

    // Replaces the whole settings object, starting from the defaults. Tests also call it after the
    // provider has been built, so they rely on the base address being read when a fetch starts and
    // not once in the constructor.
    void useBackend(const QString &baseUrl)
    {
        Settings settings = Settings::defaults();
        settings.backendBaseUrl = baseUrl;
        settings.fallbackApiToken = kFallbackToken;
        settings.fallbackNodeDomain = kFallbackNode;
        setSettingsForTesting(settings);
    }

    // A loopback address where nothing listens.
    static QString refusingUrl()
    {
        // Listening without a port lets the system pick a free one. The number has to be read
        // before close(), because serverPort() answers 0 once the server has stopped listening.
        QTcpServer probe;
        probe.listen(QHostAddress("127.0.0.1"));
        const quint16 port = probe.serverPort();
        probe.close();
        return QStringLiteral("http://127.0.0.1:%1").arg(port);
    }

    // An absent key gives nullopt, which is different from "[]", the cache of an empty catalogue.
    std::optional<QString> cache()
    {
        const std::optional<std::string> text = store()->getJsonText("servers");
        return text ? std::optional<QString>(QString::fromStdString(*text)) : std::nullopt;
    }
    void setString(const QString &key, const QString &value) { QCoro::waitFor(store()->setString(key, value)); }
    void removeKey(const QString &key) { QCoro::waitFor(store()->remove(key)); }

    // Goes through the store because loadSelectedServer takes the indices from there, as text.
    // Both keys are written before the load, since one alone leaves the selection at 0 and 0.
    void select(const QString &server, const QString &subServer)
    {
        setString("selectedServerIndex", server);
        setString("selectedSubServerIndex", subServer);
        QCoro::waitFor(provider->loadSelectedServer());
    }

    // Compares the addresses of the elements, not their values. Copies of a QList share their
    // storage until one is modified, so equal addresses show that the shown list is the
    // catalogue's own. A list rebuilt from the same servers would have equal contents and still
    // fail here. constData() is used because it does not detach.
    bool shownListIsTheCatalogue() const
    {
        return provider->shownServers().constData() == provider->servers().servers.constData() &&
               provider->serverList()->rowCount() == provider->servers().servers.size();
    }

    DebugLogSink quiet; // the catalogue's bodies would flood the output

private slots:
    void initTestCase()
    {
        // Installing a sink hands back the previous one, which is held here until cleanupTestCase
        // puts it back.
        quiet = setDebugLogSink([](const QString &) {});
    }
    void cleanupTestCase() { setDebugLogSink(std::move(quiet)); }

    // Runs before each test function and each data row. The backend must be listening before its
    // address is read, because the port is chosen by listen(). The settings and the home are in
    // place before the provider is built.
    void init()
    {
        home = std::make_unique<TestHome>();
        backend = std::make_unique<TestHttpServer>();
        QVERIFY(backend->listen(QHostAddress("127.0.0.1")));
        useBackend(backend->baseUrl());
        provider = std::make_unique<MainProvider>();
    }

    // Runs after a failed test as well, so the short timeout set by the unanswered case is lifted
    // here and not in the test, where a failing check returns early. The provider goes first,
    // while the backend and the home it works with still exist.
    void cleanup()
    {
        setServerCatalogueTimeoutForTesting(std::nullopt);
        provider.reset();
        backend.reset();
        home.reset();
    }

    void requestCarriesTheTokenOrTheFallback_data()
    {
        QTest::addColumn<std::optional<QString>>("storedToken");
        QTest::addColumn<QByteArray>("authorization");
        QTest::newRow("nothing stored") << std::optional<QString>() << ("Bearer " + kFallbackToken.toUtf8());
        QTest::newRow("stored token") << std::optional<QString>("tok-123") << QByteArray("Bearer tok-123");
        // Sent as "Bearer " alone; the recording server trims the trailing space.
        QTest::newRow("stored empty token") << std::optional<QString>(QString()) << QByteArray("Bearer");
    }

    void requestCarriesTheTokenOrTheFallback()
    {
        QFETCH(std::optional<QString>, storedToken);
        QFETCH(QByteArray, authorization);
        // Leaving the key out is not the same as storing an empty text: only an absent token
        // brings in the fallback, while an empty one is sent as it is.
        if (storedToken)
            setString("token", *storedToken);
        serve(200, answer({}));
        fetch();

        QCOMPARE(backend->requests().size(), 1);
        const RecordedRequest &request = backend->requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/api/servers?platform=windows"));
        QCOMPARE(request.body, QByteArray());
        // Qt adds headers of its own, such as Host, so only these three are picked out. Comparing
        // lists also fixes their order and catches a header sent twice.
        QList<QPair<QByteArray, QByteArray>> ours;
        for (const auto &header : request.headers)
            if (header.first == "Content-Type" || header.first == "Accept" || header.first == "Authorization")
                ours << header;
        const QList<QPair<QByteArray, QByteArray>> expected{
            {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", authorization}};
        QCOMPARE(ours, expected);
    }

    // The catalogue, the shown list and the cache all come from the answer; the selection is
    // restored; the cache holds exactly the written form.
    void successfulFetchReplacesCatalogueCacheAndSelection()
    {
        // An empty cached list is stored first, so the later checks on the cache can pass only if
        // the fetch has overwritten it.
        setString("servers", QString::fromUtf8(j("[]")));
        setString("selectedServerIndex", "2"); // in the store only; restored by the fetch
        setString("selectedSubServerIndex", "0");
        const QByteArray body =
            answer({location(5, "Japan", {subServer(51, 5, "Tokyo", node(501, "jp-1", "10.1.0.1", "jp1.example"))}),
                    location(6, "Brazil"), location(7, "Chile")});
        serve(200, body);
        QSignalSpy changed(provider.get(), &MainProvider::changed);
        LogCapture log;
        fetch();

        QCOMPARE(namesOf(provider->servers().servers), QStringList({"Japan", "Brazil", "Chile"}));
        QVERIFY(provider->servers().status);
        QVERIFY(shownListIsTheCatalogue());
        // Index 2 is Chile, which has no sub-servers; the stored sub-server index 0 is still taken
        // over.
        QCOMPARE(provider->selectedServerIndex(), 2);
        QCOMPARE(provider->selectedSubServerIndex(), 0);
        QCOMPARE(loadLines(log), QStringList{"Response: " + QString::fromUtf8(body)});
        QVERIFY(changed.count() >= 3); // start, selection restored, end

        // Fixes the key order of the cache and the shortened time: ".000000Z" in the answer
        // becomes ".000Z" here. The text ends with the comma after Japan, so only the first
        // location is compared character by character.
        const QByteArray written =
            j("[{'id':5,'image':'https://cdn.example/5.png','name':'Japan','platforms':{'android':true,"
              "'ios':true,'macos':false,'windows':true},'type':'free','status':1,"
              "'created_at':'2024-05-01T10:20:30.000Z','sub_servers':[{'id':51,'server_id':5,'name':'Tokyo',"
              "'status':1,'vps_server':{'id':501,'name':'jp-1','ip_address':'10.1.0.1','domain':'jp1.example'}}]},");
        QVERIFY(cache());
        QVERIFY2(cache()->toUtf8().startsWith(written), qPrintable(*cache()));
        QVERIFY(!cache()->contains("country_code"));
        // Reading the cache back must give equal servers, which covers the locations that the
        // prefix check leaves out.
        QCOMPARE(serversFromJsonText(cache()->toStdString()), provider->servers().servers);
    }

    void emptyAnswerEmptiesCatalogueAndCache()
    {
        // Loads four locations first, so that the empty lists below are the effect of the second
        // answer and not the starting state.
        serve(200, fixtureAnswer());
        fetch();
        QCOMPARE(provider->servers().servers.size(), 4);

        serve(200, answer({}));
        fetch();
        QVERIFY(provider->servers().servers.isEmpty());
        QCOMPARE(provider->serverList()->rowCount(), 0);
        QCOMPARE(cache(), std::optional<QString>("[]"));
    }

    // Every way the fetch can fail leaves the cached catalogue, or the one in memory when there
    // is no cache; the line says what happened.
    void failedFetch_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QStringList>("lines"); // a line ending in "..." is a prefix
        // The brackets are balanced, so the depth is what this body tests and not a syntax error.
        // A reader that called itself once per bracket could run out of stack at 100000 levels.
        const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
        const struct
        {
            const char *name;
            Failure failure;
            // When a body arrives it is logged first, so those rows expect two lines. A dropped,
            // refused or unanswered request has no body to log and expects one.
            QStringList lines;
        } rows[] = {
            {"status 500", Failure::Status500, {"Response: oops", "Failed to load servers from network: oops"}},
            {"not JSON", Failure::NotJson, {"Response: <html>", "Invalid data format: <html>"}},
            {"no servers key", Failure::NoServersKey, {"Response: {\"data\":[]}", "Invalid data format: {\"data\":[]}"}},
            {"array body", Failure::ArrayBody, {"Response: []", "Invalid data format: []"}},
            {"location with id 3.0", Failure::BadLocation, {"Response: ...", "Invalid data format: ..."}},
            {"id beyond 64 bits", Failure::BeyondSixtyFourBits, {"Response: ...", "Invalid data format: ..."}},
            {"deeply nested body",
             Failure::DeepNesting,
             {"Response: " + QString::fromUtf8(deep), "Invalid data format: " + QString::fromUtf8(deep)}},
            {"connection dropped", Failure::Dropped, {"Failed to load servers from network: ..."}},
            {"connection refused", Failure::Refused, {"Failed to load servers from network: Connection refused"}},
            {"no answer in time", Failure::Unanswered, {"Failed to load servers from network: ..."}},
        };
        // Each failure is run twice, because the catalogue that remains depends on whether a cache
        // exists.
        for (const auto &row : rows) {
            QTest::addRow("%s, cache", row.name) << row.failure << true << row.lines;
            QTest::addRow("%s, no cache", row.name) << row.failure << false << row.lines;
        }
    }

    void failedFetch()
    {
        QFETCH(Failure, failure);
        QFETCH(bool, cached);
        QFETCH(QStringList, lines);
        // This fetch fills both the memory and the cache with the "Earlier" locations. The cache
        // is then overwritten with "Cached" or removed, so the names found at the end tell which
        // source was used.
        serve(200, answer({location(1, "Earlier A"), location(2, "Earlier B")}));
        fetch();
        if (cached)
            setString("servers", QString::fromStdString(
                                     serversToJsonText(serversFromAnswerText(answer({location(9, "Cached")}).toStdString()))));
        else
            removeKey("servers");

        switch (failure) {
        case Failure::Status500:
            serve(500, "oops");
            break;
        case Failure::NotJson:
            serve(200, "<html>");
            break;
        case Failure::NoServersKey:
            serve(200, j("{'data':[]}"));
            break;
        case Failure::ArrayBody:
            serve(200, "[]");
            break;
        case Failure::BadLocation:
            // 3.0 equals a whole number but is written with a fraction, and that alone makes the
            // whole answer invalid. The pattern includes the closing brace, so it hits the
            // location's own id at the end of the text.
            serve(200, answer({location(1, "A")}).replace("\"id\":1}", "\"id\":3.0}"));
            break;
        case Failure::BeyondSixtyFourBits:
            // This is 2^64, one more than the largest unsigned 64-bit value, so no 64-bit integer
            // type can hold it.
            serve(200, answer({location(1, "A")}).replace("\"id\":1}", "\"id\":18446744073709551616}"));
            break;
        case Failure::DeepNesting:
            serve(200, QByteArray(100000, '[') + QByteArray(100000, ']'));
            break;
        case Failure::Dropped: {
            ScriptedResponse dropped;
            dropped.closeWithoutAnswer = true;
            backend->route("GET", "/api/servers", dropped);
            break;
        }
        case Failure::Refused:
            // The existing provider is kept, so the "Earlier" catalogue is still in its memory
            // when the refused request falls back.
            useBackend(refusingUrl());
            break;
        case Failure::Unanswered: {
            ScriptedResponse silent;
            silent.neverAnswer = true;
            backend->route("GET", "/api/servers", silent);
            // The backend never answers this route, so the fetch ends only through the timeout;
            // 300 ms keeps the row short.
            setServerCatalogueTimeoutForTesting(std::chrono::milliseconds(300));
            break;
        }
        }

        // Created after the first fetch, whose "Response: " line would otherwise be counted.
        LogCapture log;
        fetch();
        const QStringList logged = loadLines(log);
        // Must come before the loop: a mismatch returns from the test here, so logged[i] cannot
        // run past the end.
        QCOMPARE(logged.size(), lines.size());
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // Dropping the three dots leaves the prefix to match: "Invalid data format: ..."
            // accepts a line that starts with "Invalid data format: ". Other lines must be equal
            // in full.
            if (lines[i].endsWith("..."))
                QVERIFY2(logged[i].startsWith(lines[i].chopped(3)), qPrintable(logged[i]));
            else
                QCOMPARE(logged[i], lines[i]);
        }
        const QStringList expected = cached ? QStringList{"Cached"} : QStringList{"Earlier A", "Earlier B"};
        QCOMPARE(namesOf(provider->servers().servers), expected);
        QVERIFY(shownListIsTheCatalogue());
    }

    void undecodableCacheEmptiesTheCatalogue_data()
    {
        QTest::addColumn<QByteArray>("cacheText");
        QTest::addColumn<QString>("failureText");
        QString parserText;
        try {
            // The parse throws, and its message becomes the expected text. Taking it from the
            // library at run time keeps the row independent of the wording in the installed
            // version.
            const nlohmann::json never = nlohmann::json::parse("not json");
        } catch (const nlohmann::json::exception &e) {
            parserText = QString::fromUtf8(e.what());
        }
        QTest::newRow("not JSON") << QByteArray("not json") << parserText;
        QTest::newRow("not an array") << j("{'servers':[]}") << "must be an array of locations, not an object";
        // The id is present, so the first key found missing is image, the next one in the written
        // form. The message starts with the position in the array.
        QTest::newRow("location without keys") << j("[{'id':1}]") << "[0].image: is missing";
        // The cache holds a bare array of locations, without the status and total of an answer,
        // hence the added brackets.
        QTest::newRow("location with id 3.0") << "[" + location(1, "A").replace("\"id\":1}", "\"id\":3.0}") + "]"
                                              << "[0].id: must be an integer, not a number with a fraction or an exponent";
    }

    void undecodableCacheEmptiesTheCatalogue()
    {
        QFETCH(QByteArray, cacheText);
        QFETCH(QString, failureText);
        // Puts four locations in memory first. An absent cache would leave them in place, but one
        // that exists and cannot be decoded must clear them, which the empty lists below show.
        serve(200, fixtureAnswer());
        fetch();
        setString("servers", QString::fromUtf8(cacheText));
        serve(500, "down");

        LogCapture log;
        fetch();
        // Only the last line is compared, because the failed request has already logged its body
        // and its error before the cache is read.
        QCOMPARE(loadLines(log).last(), "Error decoding saved servers: " + failureText);
        QVERIFY(provider->servers().servers.isEmpty());
        QVERIFY(provider->shownServers().isEmpty());
        QCOMPARE(provider->serverList()->rowCount(), 0);
    }

    // A write that fails must not bring back the older cached catalogue over the fresh one.
    void cacheThatCannotBeWrittenKeepsTheFetchedCatalogue()
    {
        // The old catalogue has to be stored while the file can still be written, so this comes
        // before the file is replaced by a directory.
        setString("servers",
                  QString::fromStdString(serversToJsonText(serversFromAnswerText(answer({location(9, "Old")}).toStdString()))));
        const QString file = home->storageDirectory() + "/preferences.json";
        QVERIFY(QFile::remove(file));
        QVERIFY(QDir().mkpath(file)); // the store's file can no longer be replaced
        serve(200, fixtureAnswer());

        LogCapture log;
        fetch();
        // "Old" must not show up here: a failed save is logged, but it is not treated as a failed
        // fetch that falls back to the cache.
        QCOMPARE(namesOf(provider->servers().servers), QStringList({"Germany", "France", "United Kingdom", "Österreich"}));
        QVERIFY(shownListIsTheCatalogue());
        QVERIFY(loadLines(log).last().startsWith("Error saving servers: "));
    }

    // Without a network the cache is used and the stored selection is not restored.
    void offlineStartUsesTheCacheAndKeepsTheIndices()
    {
        setString("servers", QString::fromStdString(serversToJsonText(serversFromAnswerText(fixtureAnswer().toStdString()))));
        setString("selectedServerIndex", "2");
        setString("selectedSubServerIndex", "0");
        useBackend(refusingUrl());
        fetch();
        QCOMPARE(provider->servers().servers.size(), 4);
        QVERIFY(shownListIsTheCatalogue());
        // The stored "2" would be valid for the four cached locations, so 0 shows that the stored
        // selection was not applied, and not that it was rejected as out of range.
        QCOMPARE(provider->selectedServerIndex(), 0);
        QCOMPARE(provider->selectedSubServerIndex(), 0);
    }

    void offlineWithoutCacheResolvesToTheFallback()
    {
        useBackend(refusingUrl());
        fetch();
        QVERIFY(provider->servers().servers.isEmpty());
        QVERIFY(!provider->hasServers());

        LogCapture log;
        // With no catalogue, resolution stops before it looks at the selected indices, so only the
        // two lines below are logged.
        QCOMPARE(provider->getRandomServerDomain(), kFallbackNode);
        QCOMPARE(log.lines(), QStringList({"🔵 Fetching random server domain...", "❌ No servers available."}));
    }

    void resolution_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("subServer");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QStringList>("lines");
        const QString start = "🔵 Fetching random server domain...";
        QTest::newRow("usable node") << "0"
                                     << "0"
                                     << "de1.example"
                                     << QStringList{start, "✅ Using direct VPS server: de-1 (10.0.0.1)",
                                                    "🔵 Current IP set to: 10.0.0.1"};
        // The message names the sub-server, Berlin, and not its node. An empty ip_address makes
        // the node unusable even though its domain is filled in.
        QTest::newRow("empty ip_address") << "0"
                                          << "1" << kFallbackNode
                                          << QStringList{start, "❌ No matching VPS server found for Berlin"};
        QTest::newRow("empty node name") << "0"
                                         << "2" << kFallbackNode
                                         << QStringList{start, "❌ No matching VPS server found for Munich"};
        // Only the node's name and ip_address decide whether it is usable. Hamburg has both, so
        // its empty domain is returned as it is and the fallback is not put in its place.
        QTest::newRow("empty domain is answered")
            << "0"
            << "3"
            << "" << QStringList{start, "✅ Using direct VPS server: de-4 (10.0.0.4)", "🔵 Current IP set to: 10.0.0.4"};
        // Germany has four sub-servers, at 0 to 3, so 4 is the first index past the end.
        QTest::newRow("sub-server index out of range")
            << "0"
            << "4" << kFallbackNode << QStringList{start, "❌ Selected sub-server index out of bounds."};
        QTest::newRow("location without sub-servers")
            << "1"
            << "0" << kFallbackNode << QStringList{start, "❌ No sub-servers available for France"};
        QTest::newRow("server index out of range")
            << "4"
            << "0" << kFallbackNode << QStringList{start, "❌ Selected server index out of bounds."};
        // The sub-server index counts within the selected location: 0 is Wien here and Frankfurt
        // in the first row.
        QTest::newRow("other location") << "3"
                                        << "0"
                                        << "at1.example"
                                        << QStringList{start, "✅ Using direct VPS server: at-1 (10.0.0.6)",
                                                       "🔵 Current IP set to: 10.0.0.6"};
    }

    void resolution()
    {
        QFETCH(QString, server);
        QFETCH(QString, subServer);
        QFETCH(QString, domain);
        QFETCH(QStringList, lines);
        serve(200, fixtureAnswer());
        fetch();
        // Comes after the fetch, which restores the stored selection itself, and before the
        // capture, so that only the lines of the resolution are compared.
        select(server, subServer);

        LogCapture log;
        QCOMPARE(provider->getRandomServerDomain(), domain);
        QCOMPARE(log.lines(), lines);
    }

    void storedSelection_data()
    {
        QTest::addColumn<std::optional<QString>>("server");
        QTest::addColumn<std::optional<QString>>("subServer");
        QTest::addColumn<int>("serverIndex");
        QTest::addColumn<int>("subServerIndex");
        QTest::addColumn<QString>("shown"); // home screen: location ". " sub-server
        using T = std::optional<QString>;
        QTest::newRow("both stored") << T("2") << T("0") << 2 << 0 << "United Kingdom. London";
        // The two indices are taken over only as a pair: with one of them missing, the valid "2"
        // is ignored too.
        QTest::newRow("only the server") << T("2") << T() << 0 << 0 << "Germany. Frankfurt";
        QTest::newRow("only the sub-server") << T() << T("1") << 0 << 0 << "Germany. Frankfurt";
        QTest::newRow("not decimal") << T("two") << T("0") << 0 << 0 << "Germany. Frankfurt";
        // Decimal text is accepted without being held to the size of the catalogue. 12 and 3 are
        // kept, both names come back empty, and only the separator is left.
        QTest::newRow("beyond the catalogue") << T("12") << T("3") << 12 << 3 << ". ";
    }

    void storedSelection()
    {
        QFETCH(std::optional<QString>, server);
        QFETCH(std::optional<QString>, subServer);
        QFETCH(int, serverIndex);
        QFETCH(int, subServerIndex);
        QFETCH(QString, shown);
        if (server)
            setString("selectedServerIndex", *server);
        if (subServer)
            setString("selectedSubServerIndex", *subServer);
        serve(200, fixtureAnswer());
        QSignalSpy changed(provider.get(), &MainProvider::changed);
        fetch();
        QCOMPARE(provider->selectedServerIndex(), serverIndex);
        QCOMPARE(provider->selectedSubServerIndex(), subServerIndex);
        QCOMPARE(provider->selectedServerName() + ". " + provider->selectedSubServerName(), shown);
        // Four locations are loaded, so the image is missing only in the row that selects 12.
        QCOMPARE(provider->selectedServerImage().isEmpty(), serverIndex >= 4);

        // Drops what the fetch announced. Loading the selection again must announce exactly one
        // change, even though the indices stay the same.
        changed.clear();
        QCoro::waitFor(provider->loadSelectedServer());
        QCOMPARE(changed.count(), 1);
    }

    void search_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");
        // The catalogue position expected for each shown row, in the same order as names.
        QTest::addColumn<QList<int>>("catalogueIndices");
        QTest::newRow("lower case") << "ger" << QStringList{"Germany"} << QList<int>{0};
        QTest::newRow("upper case") << "GER" << QStringList{"Germany"} << QList<int>{0};
        QTest::newRow("several, in catalogue order") << "an" << QStringList{"Germany", "France"} << QList<int>{0, 1};
        QTest::newRow("later location") << "KING" << QStringList{"United Kingdom"} << QList<int>{2};
        // Matching "ÖST" with "Öst" needs case-insensitive comparison beyond ASCII.
        QTest::newRow("non-ASCII") << "ÖST" << QStringList{"Österreich"} << QList<int>{3};
        // Berlin is a sub-server of Germany; the search looks at location names only, so nothing
        // is found.
        QTest::newRow("sub-server name only") << "berlin" << QStringList{} << QList<int>{};
        QTest::newRow("no match") << "xyz" << QStringList{} << QList<int>{};
    }

    void search()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        QFETCH(QList<int>, catalogueIndices);
        serve(200, fixtureAnswer());
        fetch();
        QSignalSpy changed(provider.get(), &MainProvider::changed);

        provider->pleaseSearchServer(text);
        QCOMPARE(namesOf(provider->shownServers()), names);
        QCOMPARE(provider->servers().servers.size(), 4); // the catalogue itself is untouched
        ServerListModel *model = provider->serverList();
        QCOMPARE(model->rowCount(), names.size());
        for (int row = 0; row < names.size(); ++row) {
            QCOMPARE(model->data(model->index(row), ServerListModel::NameRole).toString(), names[row]);
            // A shown row and its place in the catalogue differ once the list is filtered: for
            // "KING", row 0 is catalogue index 2.
            QCOMPARE(model->catalogueIndex(row), catalogueIndices[row]);
        }

        // An empty text brings back the catalogue's own list; a load does too.
        provider->pleaseSearchServer("");
        QVERIFY(shownListIsTheCatalogue());
        // Filters again, so that the check after the fetch shows the load itself dropping the
        // filter.
        provider->pleaseSearchServer(text);
        // Has to be checked before the next fetch, which announces changes of its own.
        QCOMPARE(changed.count(), 0); // searching announces nothing
        fetch();
        QVERIFY(shownListIsTheCatalogue());
    }

    void listModelRows()
    {
        serve(200, fixtureAnswer());
        fetch();
        ServerListModel *model = provider->serverList();
        const QModelIndex first = model->index(0);
        QCOMPARE(model->data(first, ServerListModel::ImageRole).toString(), "https://cdn.example/1.png");
        QCOMPARE(model->data(first, ServerListModel::SubServerNamesRole).toStringList(),
                 QStringList({"Frankfurt", "Berlin", "Munich", "Hamburg"}));
        // Row 1 is France, which has no sub-servers, so the list is empty.
        QCOMPARE(model->subServerNames(1), QStringList());
        // Only rows 0 to 3 exist; a row past the end gives -1 and not a usable index.
        QCOMPARE(model->catalogueIndex(7), -1);
        QVERIFY(model->roleNames().values().contains("catalogueIndex"));
    }
};

// Runs the tests with a QCoreApplication, so the event loop works without a display. The moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCatalogueService)
#include "tst_catalogue_service.moc"
