// The catalogue records' JSON forms: strict reading, fixed writing order, the date-time text, and
// the streaming reader and direct writer agreeing with fromJson/toJson.
#include "app/model/server.h"
#include "app/model/server_json_detail.h"

#include <QTest>

#include <string>
#include <vector>

using namespace lumivane;

namespace {

// One valid location, keys deliberately not in the written order, with keys the client ignores.
std::string location(const std::string &id = "7", const std::string &createdAt = "\"2024-05-01T10:20:30Z\"",
                     const std::string &subServers = "[{\"vps_server\":{\"domain\":\"de1.example\",\"ip_address\":\"10.0.0.1\","
                                                     "\"name\":\"de-1\",\"id\":11},\"status\":1,\"name\":\"Frankfurt\","
                                                     "\"server_id\":7,\"id\":3}]")
{
    // The arguments are raw JSON, so a string brings its own quotes, and null, 3.0 or [] can be
    // passed as they are. The ignored keys are country_code and platforms.linux. sub_servers
    // stands first, which decides what a first-occurrence replacement hits.
    return "{\"sub_servers\":" + subServers + ",\"created_at\":" + createdAt +
           ",\"country_code\":\"DE\",\"status\":1,\"type\":\"free\",\"platforms\":{\"windows\":true,\"macos\":true,\"ios\":false,"
           "\"android\":true,\"linux\":true},\"name\":\"Germany\",\"image\":\"https://cdn.example/de.png\",\"id\":" +
           id + "}";
}

// Replaces the first occurrence of `from` in the valid location.
std::string locationWith(const std::string &from, const std::string &to)
{
    // "status":1 alone hits the sub-server's status, because sub_servers comes first; adding
    // ,"type":"free" reaches the location's. "id":7 passes over server_id, since the quote before
    // id must match. The pattern has to occur: where Q_ASSERT is compiled out, replace throws
    // instead.
    std::string text = location();
    const auto at = text.find(from);
    Q_ASSERT(at != std::string::npos);
    return text.replace(at, from.size(), to);
}

// What location() must become when written: keys in a fixed order, the ignored keys gone, and the
// time given milliseconds.
const char *kWrittenLocation =
    "{\"id\":7,\"image\":\"https://cdn.example/de.png\",\"name\":\"Germany\",\"platforms\":{\"android\":true,\"ios\":false,"
    "\"macos\":true,\"windows\":true},\"type\":\"free\",\"status\":1,\"created_at\":\"2024-05-01T10:20:30.000Z\",\"sub_servers\":"
    "[{\"id\":3,\"server_id\":7,\"name\":\"Frankfurt\",\"status\":1,\"vps_server\":{\"id\":11,\"name\":\"de-1\","
    "\"ip_address\":\"10.0.0.1\",\"domain\":\"de1.example\"}}]}";

struct Outcome
{
    std::optional<Server> server;
    QString failure;
};

template<class J>
Outcome throughTree(const std::string &text)
{
    // Only format errors become an outcome. A syntax error from J::parse would escape, so texts
    // given here must be well-formed JSON.
    try {
        return {Server::fromJson(J::parse(text)), {}};
    } catch (const CatalogueFormatError &e) {
        return {std::nullopt, e.message()};
    }
}

// One location as a list, through `read`.
template<class Read>
Outcome throughText(const std::string &text, Read read)
{
    try {
        // The readers take a list, so the location is wrapped in brackets, which puts [0] in front
        // of failure texts. Should the list come back empty, value(0) below yields a default
        // Server, and the comparison with the other routes then fails.
        const QList<Server> list = read("[" + text + "]");
        return {list.value(0), {}};
    } catch (const CatalogueFormatError &e) {
        return {std::nullopt, e.message()};
    }
}

Outcome throughStream(const std::string &text)
{
    return throughText(text, [](const std::string &t) { return serversFromJsonText(t); });
}

// Bypasses the entry point, so the streaming reader is also tested on valid rows that the fast
// reader would otherwise answer.
Outcome throughStreamingReader(const std::string &text)
{
    return throughText(text, [](const std::string &t) { return catalogue_detail::serversFromTextStreaming(t, false); });
}

// The fast reader alone: nothing when it leaves the text to the streaming reader.
std::optional<QList<Server>> fastOnly(const std::string &text, bool answer = false)
{
    // An empty optional means the reader declined; a list with no items would be an answer.
    return catalogue_detail::serversFromTextFast(text, answer);
}

// Built through the constructors rather than from JSON, so name and type reach the writer as
// given. The time has 100 microseconds, which a writer limited to milliseconds would lose.
Server sample(const QString &name, const QString &type)
{
    return Server(1, QStringLiteral("https://cdn.example/x.png"), name, Platforms(true, true, false, true), type, 0,
                  *IsoDateTime::parse("2024-05-01T10:20:30.000100Z"),
                  {SubServer(2, 1, name + QStringLiteral(" 1"), 1,
                             VpsServer(3, name, QStringLiteral("10.0.0.3"), QStringLiteral("n.example")))});
}

} // namespace

// The reading tests edit one valid text from location() and expect several readers to agree, so a
// fault in one shows up against the others. Failure texts are compared exactly, so rewording a
// message means changing rows here. A change to location() can move what locationWith replaces.
class TestCatalogueFormat : public QObject
{
    Q_OBJECT

private slots:
    // Every location is read four ways (ordered tree, plain tree, the streaming reader, and the
    // text entry point, which tries the fast reader first); all must agree on the outcome and on
    // the failure text. The fast reader decodes every valid row itself and leaves every failing
    // one to the streaming reader.
    void decode_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("failure"); // empty: decodes
        // Failures are written as a tree decode of a single location reports them; decode() adds
        // the list position for the text readers.
        auto row = [](const char *name, const std::string &text, const QString &failure = {}) {
            QTest::newRow(name) << QByteArray::fromStdString(text) << failure;
        };
        row("valid, keys in any order, unknown keys", location());
        row("type empty", locationWith("\"type\":\"free\"", "\"type\":\"\""));
        row("type any text", locationWith("\"type\":\"free\"", "\"type\":\"premium ✨ \\\"beta\\\"\""));
        row("no sub-servers", location("7", "\"2024-05-01T10:20:30Z\"", "[]"));
        // The replaced value has the wrong type, yet the row decodes, so types may be judged only
        // once the last duplicate is known.
        row("repeated key: the last counts", locationWith("\"id\":7", "\"id\":\"seven\",\"id\":7"));
        row("negative integer", location("-12"));
        row("largest 64-bit integer", location("9223372036854775807"));
        row("created_at missing", locationWith("\"created_at\":\"2024-05-01T10:20:30Z\",", ""), "created_at: is missing");
        row("created_at null", location("7", "null"), "created_at: must be a string, not null");
        row("created_at not a date", location("7", "\"yesterday\""),
            "created_at: is not an ISO 8601 date and time: \"yesterday\"");
        row("created_at impossible date", location("7", "\"2023-02-29T00:00:00Z\""),
            "created_at: is not an ISO 8601 date and time: \"2023-02-29T00:00:00Z\"");
        // 3.0 and 3e0 are whole numbers in value, but the way the number is written decides.
        row("id 3.0", location("3.0"), "id: must be an integer, not a number with a fraction or an exponent");
        row("id 3e0", location("3e0"), "id: must be an integer, not a number with a fraction or an exponent");
        // One more than the largest signed value still fits an unsigned 64-bit integer, which
        // nlohmann keeps as such, so it gets its own message. The longer number in the next row
        // fits neither and is parsed as floating point, hence the text about a fraction although
        // it has none.
        row("id beyond 64 bits (unsigned range)", location("9223372036854775808"),
            "id: must be an integer, not an integer beyond 64 bits");
        row("id beyond 64 bits (any)", location("123456789012345678901234567890"),
            "id: must be an integer, not a number with a fraction or an exponent");
        row("id as text", location("\"7\""), "id: must be an integer, not a string");
        row("id null", location("null"), "id: must be an integer, not null");
        row("repeated key: a wrong last value fails", locationWith("\"id\":7", "\"id\":7,\"id\":null"),
            "id: must be an integer, not null");
        // The closing brace in the pattern picks the sub-server's id, the last key of its object.
        row("sub-server id 3.0", locationWith("\"id\":3}", "\"id\":3.0}"),
            "sub_servers[0].id: must be an integer, not a number with a fraction or an exponent");
        row("node without ip_address", locationWith("\"ip_address\":\"10.0.0.1\",", ""),
            "sub_servers[0].vps_server.ip_address: is missing");
        row("node null",
            locationWith("\"vps_server\":{\"domain\":\"de1.example\",\"ip_address\":\"10.0.0.1\",\"name\":\"de-1\",\"id\":11}",
                         "\"vps_server\":null"),
            "sub_servers[0].vps_server: must be an object, not null");
        row("sub-server not an object", location("7", "\"2024-05-01T10:20:30Z\"", "[[]]"),
            "sub_servers[0]: must be an object, not an array");
        row("sub_servers null", location("7", "\"2024-05-01T10:20:30Z\"", "null"), "sub_servers: must be an array, not null");
        row("platform as a number", locationWith("\"windows\":true", "\"windows\":1"),
            "platforms.windows: must be true or false, not an integer");
        row("platforms missing a key", locationWith("\"ios\":false,", ""), "platforms.ios: is missing");
        // Two keys are wrong: status is null and type is gone. A reader going through the text
        // meets the null, but type precedes status in the written order, so type is the one
        // reported.
        row("first failing key in table order", locationWith("\"status\":1,\"type\":\"free\"", "\"status\":null"),
            "type: is missing");
        row("location not an object", "\"Germany\"", "[0]: must be an object, not a string");
    }

    void decode()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, failure);
        const std::string json = text.toStdString();
        const Outcome ordered = throughTree<Json>(json);
        const Outcome plain = throughTree<nlohmann::json>(json);
        const Outcome stream = throughStream(json);
        const Outcome streaming = throughStreamingReader(json);
        const std::optional<QList<Server>> fast = fastOnly("[" + json + "]");

        if (failure.isEmpty()) {
            QVERIFY2(ordered.server && plain.server && stream.server && streaming.server,
                     qPrintable(ordered.failure + stream.failure));
            QVERIFY(*ordered.server == *plain.server);
            QVERIFY(*ordered.server == *stream.server);
            QVERIFY(*ordered.server == *streaming.server);
            // The fast reader must answer by itself. At the entry point a fallback to the
            // streaming reader would still give the right result and hide that the fast one had
            // declined.
            QVERIFY(fast && fast->size() == 1);
            QVERIFY(*ordered.server == fast->first());
            return;
        }
        QVERIFY(!ordered.server && !plain.server && !stream.server && !streaming.server);
        // It must decline rather than fail, which leaves the wording of failures to the streaming
        // reader.
        QVERIFY(!fast);
        QCOMPARE(streaming.failure, stream.failure);
        // A tree decode of one location has no list position in front.
        const QString single = failure.startsWith("[0]: ") ? failure.mid(5) : failure;
        QCOMPARE(ordered.failure, single);
        QCOMPARE(plain.failure, single);
        // For id 3.0 the trees report "id: must be an integer..." and the text readers "[0].id:
        // must be an integer...". The row whose text starts with [0] already has its position and
        // is used unchanged.
        QCOMPARE(stream.failure, failure.startsWith("[0]") ? failure : "[0]." + failure);
    }

    // The written form: the table's keys in the table's order, nothing else, and the same text
    // whether written by toJson + dump or directly.
    void encode()
    {
        // The source text has its keys out of order, so the expected order can only come from the
        // writer.
        const Server server = Server::fromJson(Json::parse(location()));
        QCOMPARE(QByteArray::fromStdString(server.toJson().dump()), QByteArray(kWrittenLocation));
        QCOMPARE(QByteArray::fromStdString(serversToJsonText({server})), "[" + QByteArray(kWrittenLocation) + "]");
        QCOMPARE(QByteArray::fromStdString(serversToJsonText({})), QByteArray("[]"));

        const Server withoutSubs = Server::fromJson(Json::parse(location("7", "\"2024-05-01T10:20:30Z\"", "[]")));
        QVERIFY(withoutSubs.subServers().isEmpty());
        // No sub-servers must be written as [], not as null or a missing key.
        QVERIFY(withoutSubs.toJson()["sub_servers"] == Json::array());

        // Only servers is set, so the status of true in the expected text is what an otherwise
        // untouched model writes.
        ServerModel model;
        model.servers = {server};
        QCOMPARE(QByteArray::fromStdString(model.toJson().dump()),
                 "{\"status\":true,\"servers\":[" + QByteArray(kWrittenLocation) + "]}");
    }

    void textsSurviveTheCache_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("quotes and backslashes") << QStringLiteral("a \"b\" \\ c / d");
        // JSON requires escapes for characters below 0x20 but not for 0x7f, so both writers have
        // to draw the line at the same place.
        QTest::newRow("control characters") << QString::fromUtf8("tab\tnew\nline\r\b\f \x01 \x1f \x7f");
        QTest::newRow("non-ASCII") << QStringLiteral("Zürich ✓ 東京 😀");
        QTest::newRow("empty") << QString();
    }

    void textsSurviveTheCache()
    {
        QFETCH(QString, text);
        const QList<Server> servers{sample(text, text), sample(QStringLiteral("second"), text)};
        Json list = Json::array();
        for (const Server &server : servers)
            list.push_back(server.toJson());
        const std::string written = serversToJsonText(servers);
        // Byte equality with the tree's dump is stricter than reading back, which would accept a
        // different but equivalent escape.
        QCOMPARE(QByteArray::fromStdString(written), QByteArray::fromStdString(list.dump()));
        QCOMPARE(serversFromJsonText(written), servers);
        QCOMPARE(serversFromJson(nlohmann::json::parse(written)), servers);
    }

    void dateTime_data()
    {
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("written"); // empty: does not parse
        auto row = [](const char *read, const char *written) { QTest::newRow(read) << QString(read) << QString(written); };
        row("2024-05-01T10:20:30Z", "2024-05-01T10:20:30.000Z");
        // The written fraction has three digits when the time falls on a whole millisecond and six
        // otherwise, so .000000 becomes .000 while .000100 stays.
        row("2024-05-01T10:20:30.000000Z", "2024-05-01T10:20:30.000Z");
        row("2024-05-01T10:20:30.123456Z", "2024-05-01T10:20:30.123456Z");
        row("2024-05-01T10:20:30.000100Z", "2024-05-01T10:20:30.000100Z");
        row("2024-05-01T10:20:30.5z", "2024-05-01T10:20:30.500Z");
        // Digits past the sixth are cut, not rounded: .1234569 gives .123456, not .123457.
        row("2024-05-01T10:20:30.1234569Z", "2024-05-01T10:20:30.123456Z");
        // Offsets are subtracted to reach UTC: 01:20:30 at +02:00 is 23:20:30 the day before. In
        // the next row 23:20:30 at -01:30 becomes 00:50:30 in the new year.
        row("2024-05-01T01:20:30+02:00", "2024-04-30T23:20:30.000Z");
        row("2024-12-31T23:20:30-0130", "2025-01-01T00:50:30.000Z");
        row("2024-05-01T10:20:30+05", "2024-05-01T05:20:30.000Z");
        // Without a zone the time is not taken as UTC, so no Z is written.
        row("2024-05-01T10:20:30", "2024-05-01T10:20:30.000");
        row("2024-05-01 10:20:30.25", "2024-05-01T10:20:30.250");
        row("2024-05-01T10:20", "2024-05-01T10:20:00.000");
        row("2024-05-01", "2024-05-01T00:00:00.000");
        row("20240501T102030Z", "2024-05-01T10:20:30.000Z");
        row("2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z");
        row("0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z");
        // Years outside 0000 to 9999 carry a sign and six digits. The 9999 row crosses that limit
        // only through its offset: two hours after 23:00 on the last day is 01:00 in year 10000.
        row("-000001-12-31T23:59:59.999Z", "-000001-12-31T23:59:59.999Z");
        row("+012345-06-07T08:09:10Z", "+012345-06-07T08:09:10.000Z");
        row("9999-12-31T23:00:00-02:00", "+010000-01-01T01:00:00.000Z");
        row("2023-02-29T00:00:00Z", "");
        row("2024-13-01T00:00:00Z", "");
        row("2024-05-01T24:00:00Z", "");
        row("2024-05-01T10:60:00Z", "");
        // Second 60 is refused, so a leap second cannot be read; hour 24 is refused as well.
        row("2024-05-01T10:20:60Z", "");
        row("2024-05-01T10:20:30+24:00", "");
        row("2024-05-01T10:20:30.Z", "");
        row("2024-05-01T10:20:30Z junk", "");
        row("2024-5-1", "");
        row("-000000-01-01", "");
        row("", "");
    }

    void dateTime()
    {
        QFETCH(QString, read);
        QFETCH(QString, written);
        const auto value = IsoDateTime::parse(read.toStdString());
        QCOMPARE(value.has_value(), !written.isEmpty());
        if (!value)
            return;
        QCOMPARE(QString::fromStdString(value->toString()), written);
        QCOMPARE(value->isUtc(), written.endsWith('Z'));
        QCOMPARE(IsoDateTime::parse(value->toString()), value); // what is written reads back the same
    }

    void dateTimeAsQDateTime()
    {
        const QDateTime utc = IsoDateTime::parse("2024-05-01T01:20:30.250+02:00")->toQDateTime();
        QCOMPARE(utc, QDateTime(QDate(2024, 4, 30), QTime(23, 20, 30, 250), Qt::UTC));
        // QDateTime compares instants, so values in different zones can be equal; the time spec
        // therefore needs its own check.
        QCOMPARE(utc.timeSpec(), Qt::UTC);
        const QDateTime local = IsoDateTime::parse("2024-05-01T10:20:30")->toQDateTime();
        QCOMPARE(local, QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::LocalTime));
    }

    // Texts that are not a list of locations fail the way a tree parse would, and hostile shapes
    // (deep nesting, objects with very many keys) cost no more than their size.
    void hostileTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("not JSON") << QByteArray("<html>") << false;
        QTest::newRow("cut short") << QByteArray("[{\"id\":1") << false;
        QTest::newRow("trailing text") << QByteArray("[] x") << false;
        // This is the wrapped shape that serversFromAnswerText takes; the list reader must refuse
        // it.
        QTest::newRow("object") << QByteArray("{\"servers\":[]}") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("trailing comma") << QByteArray::fromStdString("[" + location() + ",]") << false;
        QTest::newRow("second document") << QByteArray::fromStdString("[" + location() + "][]") << false;
        QTest::newRow("missing colon") << QByteArray::fromStdString("[" + locationWith("\"status\":1", "\"status\" 1") + "]")
                                       << false;
        // Malformed values under keys the client ignores, and under keys a later duplicate replaces.
        const std::pair<const char *, std::string> badValues[] = {
            {"bad literal", "tru"},
            {"bad number", "01"},
            {"bad fraction", "1."},
            {"bad escape", "\"\\x\""},
            {"lone surrogate", "\"\\ud800\""},
            {"raw control character", "\"a\tb\""},
            {"bad nested literal", "[1,{\"a\":nul}]"},
        };
        // Each value is tried in two places where its content is not used. Skipping it unchecked
        // would accept text that a tree parse refuses.
        for (const auto &[name, value] : badValues) {
            QTest::addRow("%s in an ignored key", name)
                << QByteArray::fromStdString("[" + locationWith("\"country_code\":\"DE\"", "\"x\":" + value) + "]") << false;
            // Unlike the replaced "seven" in decode_data, these values do not parse, so a later
            // valid id does not rescue them.
            QTest::addRow("%s in a replaced key", name)
                << QByteArray::fromStdString("[" + locationWith("\"id\":7", "\"id\":" + value + ",\"id\":7") + "]") << false;
        }
        QTest::newRow("escaped key names a field")
            << QByteArray::fromStdString("[" + locationWith("\"id\":7", "\"i\\u0064\":7") + "]") << true;
        QTest::newRow("byte order mark") << "\xef\xbb\xbf" + QByteArray::fromStdString("[" + location() + "]") << true;
        // At this depth one call frame per level could exhaust the stack, so skipping a value must
        // not recurse. The bare arrays are well-formed and fail only because an array is no
        // location; under an ignored key the same depth decodes.
        const int depth = 200000;
        QTest::newRow("nested arrays") << QByteArray(depth, '[') + QByteArray(depth, ']') << false;
        QTest::newRow("nested in an ignored key")
            << QByteArray::fromStdString(
                   "[" +
                   locationWith("\"country_code\":\"DE\"", "\"deep\":" + std::string(depth, '[') + std::string(depth, ']')) + "]")
            << true;
        std::string manyKeys = "{";
        // Gives {"k0":0,"k1":0,...}. The keys are all distinct, so a linear search for each would
        // cost about 20 billion comparisons.
        for (int i = 0; i < 200000; ++i)
            manyKeys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
        manyKeys += "}";
        QTest::newRow("huge ignored object")
            << QByteArray::fromStdString("[" + locationWith("\"country_code\":\"DE\"", "\"junk\":" + manyKeys) + "]") << true;
    }

    void hostileTexts()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, decodes);
        const std::string json = text.toStdString();
        QString streamFailure;
        try {
            // Each row that decodes holds exactly one location, hence the fixed size. An empty
            // streamFailure stands for success, so an error has to carry a message.
            QCOMPARE(serversFromJsonText(json).size(), 1);
        } catch (const CatalogueFormatError &e) {
            streamFailure = e.message();
        }
        QCOMPARE(streamFailure.isEmpty(), decodes);
        // The fast reader must not answer a text that the others refuse.
        if (!decodes)
            QVERIFY(!fastOnly(json));

        // The tree reader says the same (the plain flavour: the ordered one is quadratic in keys).
        QString treeFailure;
        // Syntax errors come from parse and shape errors from serversFromJson, so both types are
        // caught.
        try {
            const nlohmann::json tree = nlohmann::json::parse(json);
            (void)serversFromJson(tree);
        } catch (const nlohmann::json::exception &e) {
            treeFailure = QString::fromUtf8(e.what());
        } catch (const CatalogueFormatError &e) {
            treeFailure = e.message();
        }
        // On success both are empty. On a syntax error the text reader must give nlohmann's own
        // wording, position included.
        QCOMPARE(streamFailure, treeFailure);
    }

    void answerText()
    {
        const std::string loc = location();
        // A false status does not stop the list from being read, and page is ignored.
        QCOMPARE(serversFromAnswerText("{\"status\":false,\"servers\":[" + loc + "],\"page\":{\"next\":null}}").size(), 1);
        QCOMPARE(serversFromAnswerText("{\"servers\":[]}").size(), 0);
        // The first servers is an object, which would fail by itself, but the last duplicate
        // counts.
        QCOMPARE(serversFromAnswerText("{\"servers\":{},\"servers\":[" + loc + "," + loc + "]}").size(), 2);
        // In order: not an object, no servers, servers null, an item that is no object, an id with
        // a fraction, and text that is not JSON.
        const std::vector<std::string> bad = {
            "[]", "{}", "{\"servers\":null}", "{\"servers\":[1]}", "{\"servers\":[" + location("1.5") + "]}", "x"};
        for (const std::string &text : bad) {
            bool failed = false;
            try {
                // Even the syntax error in x must arrive as CatalogueFormatError; another
                // exception type would escape this loop.
                serversFromAnswerText(text);
            } catch (const CatalogueFormatError &) {
                failed = true;
            }
            QVERIFY2(failed, text.c_str());
        }
    }
};

// Runs on QCoreApplication, so no display is needed. The moc include below is required because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestCatalogueFormat)
#include "tst_catalogue_format.moc"
