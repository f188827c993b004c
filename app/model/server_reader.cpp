// Reading catalogue text straight into records, without a JSON tree in between: building the tree
// costs about twice the parse itself, and a tree of a hostile text costs memory in proportion.
// The rules and the wording of failures are those of the records' fromJson (see
// server_json_detail.h); when a key repeats, the last value counts, as in a tree.
#include "app/model/server.h"
#include "app/model/server_json_detail.h"

#include <array>
#include <vector>

namespace lumivane {
namespace {

using namespace catalogue_detail;

// What an open frame is being read as. `Locations` and `SubServers` are arrays of records; the
// others are objects with a field table.
enum class Record : unsigned char { Locations, Answer, Server, SubServers, SubServer, Vps, Platforms };
// What a field asks for, as opposed to `JsonKind`, which is what the text held. `validate`
// compares the two.
enum class FieldType : unsigned char { Integer, Text, Boolean, DateTime, Nested, List };

struct FieldSpec
{
    const char *key;
    FieldType type;
    Record nested; // for Nested and List
};

// Each record's keys in the order of its table: failures are reported in this order, as fromJson does.
constexpr FieldSpec kServerFields[] = {
    {"id", FieldType::Integer, {}},          {"image", FieldType::Text, {}},
    {"name", FieldType::Text, {}},           {"platforms", FieldType::Nested, Record::Platforms},
    {"type", FieldType::Text, {}},           {"status", FieldType::Integer, {}},
    {"created_at", FieldType::DateTime, {}}, {"sub_servers", FieldType::List, Record::SubServers},
};
// A row's position here is also its slot number, and `build` picks slots by that number.
// Reordering or inserting a row therefore needs the same change in `build`.
constexpr FieldSpec kSubServerFields[] = {
    {"id", FieldType::Integer, {}},     {"server_id", FieldType::Integer, {}},          {"name", FieldType::Text, {}},
    {"status", FieldType::Integer, {}}, {"vps_server", FieldType::Nested, Record::Vps},
};
constexpr FieldSpec kVpsFields[] = {
    {"id", FieldType::Integer, {}},
    {"name", FieldType::Text, {}},
    {"ip_address", FieldType::Text, {}},
    {"domain", FieldType::Text, {}},
};
constexpr FieldSpec kPlatformsFields[] = {
    {"android", FieldType::Boolean, {}},
    {"ios", FieldType::Boolean, {}},
    {"macos", FieldType::Boolean, {}},
    {"windows", FieldType::Boolean, {}},
};
// Other members of the answer match no row, so `key` leaves them without a field and their values
// are skipped.
constexpr FieldSpec kAnswerFields[] = {
    {"servers", FieldType::List, Record::Locations},
};

struct Fields
{
    const FieldSpec *begin;
    int count;
};

// Lists have no keys and get an empty range. Their elements are handled by the `isList` branches
// instead.
Fields fieldsOf(Record record)
{
    switch (record) {
    case Record::Server:
        return {kServerFields, int(std::size(kServerFields))};
    case Record::SubServer:
        return {kSubServerFields, int(std::size(kSubServerFields))};
    case Record::Vps:
        return {kVpsFields, int(std::size(kVpsFields))};
    case Record::Platforms:
        return {kPlatformsFields, int(std::size(kPlatformsFields))};
    case Record::Answer:
        return {kAnswerFields, int(std::size(kAnswerFields))};
    default:
        return {nullptr, 0};
    }
}

bool isList(Record record)
{
    return record == Record::Locations || record == Record::SubServers;
}

// The last value seen for one key of a record.
struct Slot
{
    JsonKind kind = JsonKind::Missing;
    qint64 integer = 0;
    bool boolean = false;
    QString text;
    std::optional<IsoDateTime> dateTime;
    std::string rejectedDateTime;
    // The path in here is relative to the nested value; `validate` puts the key in front of it.
    std::optional<CatalogueFormatError> nestedError;

    // Run for each new value of a key, so a later duplicate also clears an earlier failure. The
    // integer, boolean and text stay as they were, and so mean something only once `kind` has been
    // found to match the field's type.
    void reset(JsonKind k)
    {
        kind = k;
        dateTime.reset();
        nestedError.reset();
    }
};

// One open object or array that is being read into a record or a list.
struct Frame
{
    Record record = Record::Locations;
    int field = -1; // the field the next value fills; -1 ignores it
    // Indexed by row of the record's field table. Eight is the length of the longest one,
    // `kServerFields`; a longer table needs a larger array.
    std::array<Slot, 8> fieldValues;
    // Values of nested records and lists, once finished.
    Platforms platforms;
    VpsServer vps;
    QList<SubServer> subServers;
    QList<Server> servers;
    // List frames: elements seen, and the first one that failed.
    qsizetype count = 0;
    std::optional<CatalogueFormatError> listError;

    // Frames are reused, so all that decides success or gathers elements is cleared here.
    // `platforms` and `vps` may keep old values: `build` reads them only after `validate` has
    // passed, and by then the nested record has overwritten them.
    void open(Record r)
    {
        record = r;
        field = -1;
        for (Slot &slot : fieldValues)
            slot.reset(JsonKind::Missing);
        subServers.clear();
        servers.clear();
        count = 0;
        listError.reset();
    }
};

class CatalogueReader
{
public:
    using json = nlohmann::json;

    // The deepest chain is answer, locations, server, sub-servers, sub-server, node: six frames,
    // so eight avoids regrowth.
    explicit CatalogueReader(Record top) : m_top(top) { m_frames.reserve(8); }

    // For one use per reader, since the result is moved out. A syntax error outranks a format
    // error even if it comes later in the text, because parsing runs on to the end after a value
    // has been judged wrong.
    QList<Server> read(std::string_view text)
    {
        json::sax_parse(text.data(), text.data() + text.size(), this);
        if (m_parseError)
            throw CatalogueFormatError({}, *m_parseError);
        if (m_error)
            throw *m_error;
        return std::move(m_result);
    }

    // nlohmann's SAX interface.
    bool null() { return scalar(JsonKind::Null), true; }
    bool boolean(bool value)
    {
        if (Slot *slot = scalar(JsonKind::Boolean))
            slot->boolean = value;
        return true;
    }
    bool number_integer(json::number_integer_t value)
    {
        if (Slot *slot = scalar(JsonKind::Integer))
            slot->integer = value;
        return true;
    }
    bool number_unsigned(json::number_unsigned_t value)
    {
        // nlohmann reports non-negative integers here and negative ones through `number_integer`.
        // 9223372036854775807 still fits; 9223372036854775808 becomes `BigInteger`, and although
        // its converted value is stored, `validate` refuses it by kind.
        const bool fits = value <= json::number_unsigned_t(std::numeric_limits<qint64>::max());
        if (Slot *slot = scalar(fits ? JsonKind::Integer : JsonKind::BigInteger))
            slot->integer = qint64(value);
        return true;
    }
    // Besides 1.0 and 1e3, this receives integers too large for 64 bits, such as
    // 18446744073709551616, so an integer field refuses these too.
    bool number_float(json::number_float_t, const json::string_t &) { return scalar(JsonKind::Float), true; }
    bool string(json::string_t &value)
    {
        Slot *slot = scalar(JsonKind::String);
        if (!slot)
            return true;
        // A slot was returned, so the top frame is a record and its field is not -1; the lookup
        // relies on both. For the remaining field types nothing is stored, as the kind alone makes
        // `validate` fail.
        const FieldSpec &spec = fieldsOf(top().record).begin[top().field];
        if (spec.type == FieldType::Text) {
            slot->text = QString::fromUtf8(value.data(), qsizetype(value.size()));
        } else if (spec.type == FieldType::DateTime) {
            slot->dateTime = IsoDateTime::parse(value);
            if (!slot->dateTime)
                slot->rejectedDateTime = value;
        }
        return true;
    }
    // Part of the interface, but JSON text has no binary values.
    bool binary(json::binary_t &) { return true; }

    bool start_object(std::size_t) { return open(JsonKind::Object), true; }
    bool start_array(std::size_t) { return open(JsonKind::Array), true; }
    bool end_object() { return close(), true; }
    bool end_array() { return close(), true; }

    bool key(json::string_t &name)
    {
        if (m_skip > 0)
            return true;
        Frame &f = top();
        const Fields fields = fieldsOf(f.record);
        // Cleared before the search, so that the value of an unknown key cannot land in the slot
        // of the key before it.
        f.field = -1;
        for (int i = 0; i < fields.count; ++i) {
            if (name == fields.begin[i].key) {
                f.field = i;
                break;
            }
        }
        return true;
    }

    // Returning false ends the parse with frames possibly still open; `read` then throws this
    // message and ignores them.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error)
    {
        m_parseError = QString::fromUtf8(error.what());
        return false;
    }

private:
    Frame &top() { return m_frames[m_depth - 1]; }

    // Adding a frame can move the whole vector, so a `Frame` reference taken before this call must
    // not be used after it.
    void push(Record record)
    {
        if (m_depth == m_frames.size())
            m_frames.emplace_back();
        m_frames[m_depth++].open(record);
    }

    // Keeps the first failure and does not stop the parse, so the rest of the text still has its
    // syntax checked.
    void failTop(const CatalogueFormatError &error)
    {
        if (!m_error)
            m_error = error;
    }

    void elementFailed(Frame &list, const CatalogueFormatError &error)
    {
        // `count` is still the index of the failing element here: if the third of a list fails on
        // "id", the path becomes "[2].id". Later failures only advance the count.
        if (!list.listError)
            list.listError = within(QStringLiteral("[%1]").arg(list.count), error);
        ++list.count;
    }

    // The slot a scalar value goes to, or null when the value is ignored or already judged.
    Slot *scalar(JsonKind kind)
    {
        if (m_skip > 0)
            return nullptr;
        // No frame is open, so this scalar is the whole text, and neither an array of locations
        // nor an answer can be a scalar.
        if (m_depth == 0) {
            failTop(m_top == Record::Locations ? notAnArrayOfLocations(kind) : notAnObject(kind));
            return nullptr;
        }
        Frame &f = top();
        if (isList(f.record)) {
            elementFailed(f, notAnObject(kind));
            return nullptr;
        }
        if (f.field < 0)
            return nullptr;
        Slot &slot = f.fieldValues[size_t(f.field)];
        // Resetting on every value is what makes the last duplicate count: "id": "x" followed by
        // "id": 7 leaves a valid integer.
        slot.reset(kind);
        return &slot;
    }

    // Either pushes a frame for a value that will be read or raises `m_skip` for one that won't.
    // While `m_skip` is above zero, nested openings only deepen it, so `close` can tell when the
    // skipped value ends.
    void open(JsonKind kind)
    {
        if (m_skip > 0) {
            ++m_skip;
            return;
        }
        const bool array = kind == JsonKind::Array;
        if (m_depth == 0) {
            // An array is wanted for `Locations` and an object for `Answer`, so the kinds agree
            // exactly when both sides are equal.
            if (array == (m_top == Record::Locations)) {
                push(m_top);
            } else {
                failTop(m_top == Record::Locations ? notAnArrayOfLocations(kind) : notAnObject(kind));
                ++m_skip;
            }
            return;
        }
        Frame &f = top();
        if (isList(f.record)) {
            if (array) {
                elementFailed(f, notAnObject(kind));
                ++m_skip;
            } else {
                push(f.record == Record::Locations ? Record::Server : Record::SubServer);
            }
            return;
        }
        if (f.field < 0) {
            ++m_skip;
            return;
        }
        const FieldSpec &spec = fieldsOf(f.record).begin[f.field];
        // The kind is recorded before the frame is pushed, since the push may invalidate `f`. It
        // also discards what an earlier duplicate left in the slot.
        f.fieldValues[size_t(f.field)].reset(kind);
        if ((spec.type == FieldType::Nested && !array) || (spec.type == FieldType::List && array))
            push(spec.nested);
        else
            ++m_skip; // the wrong kind; the slot says so
    }

    // Finishes the innermost open value: it is judged first, then either built into its parent or
    // reported to it. Failures thus climb one level per close, gaining a piece of path each time.
    void close()
    {
        if (m_skip > 0) {
            --m_skip;
            return;
        }
        // The frame is popped but stays in the vector, so `child` remains readable until the next
        // push reopens it.
        Frame &child = m_frames[--m_depth];
        std::optional<CatalogueFormatError> error = isList(child.record) ? child.listError : validate(child);

        if (m_depth == 0) {
            if (error)
                failTop(*error);
            else
                m_result = std::move(child.servers); // a list's elements, or the answer's "servers"
            return;
        }
        Frame &parent = top();
        if (isList(parent.record)) {
            if (error) {
                elementFailed(parent, *error);
                return;
            }
            // After one failure the list can no longer be used, so further elements are judged but
            // not built.
            if (!parent.listError) {
                if (child.record == Record::Server)
                    parent.servers.append(build<Server>(child));
                else
                    parent.subServers.append(build<SubServer>(child));
            }
            ++parent.count;
            return;
        }
        // The parent's `field` still names the key that opened this child, because keys inside the
        // child were recorded in the child's own frame.
        Slot &slot = parent.fieldValues[size_t(parent.field)];
        slot.nestedError = error;
        if (error)
            return;
        switch (child.record) {
        case Record::Platforms:
            parent.platforms = build<Platforms>(child);
            break;
        case Record::Vps:
            parent.vps = build<VpsServer>(child);
            break;
        case Record::SubServers:
            // Replaces the whole list rather than appending, so a repeated "sub_servers" key does
            // not mix two lists.
            parent.subServers = std::move(child.subServers);
            break;
        case Record::Locations:
            parent.servers = std::move(child.servers);
            break;
        default:
            break;
        }
    }

    // Every field present with its kind, in table order; nested failures are placed under the key.
    static std::optional<CatalogueFormatError> validate(const Frame &f)
    {
        // Checked when the object ends, since keys may come in any order and repeat. A node of
        // {"name": 5} is reported as missing "id", not for its name, because "id" is first in the
        // table.
        const Fields fields = fieldsOf(f.record);
        for (int i = 0; i < fields.count; ++i) {
            const FieldSpec &spec = fields.begin[i];
            const Slot &slot = f.fieldValues[size_t(i)];
            if (slot.kind == JsonKind::Missing)
                return missing(spec.key);
            switch (spec.type) {
            case FieldType::Integer:
                if (slot.kind != JsonKind::Integer)
                    return wrongKind(spec.key, "an integer", slot.kind);
                break;
            case FieldType::Text:
                if (slot.kind != JsonKind::String)
                    return wrongKind(spec.key, "a string", slot.kind);
                break;
            case FieldType::Boolean:
                if (slot.kind != JsonKind::Boolean)
                    return wrongKind(spec.key, "true or false", slot.kind);
                break;
            case FieldType::DateTime:
                if (slot.kind != JsonKind::String)
                    return wrongKind(spec.key, "a string", slot.kind);
                // The kind is a string, so `string` ran for this value and left either a parsed
                // time or the rejected text.
                if (!slot.dateTime)
                    return notADateTime(spec.key, slot.rejectedDateTime);
                break;
            case FieldType::Nested:
            case FieldType::List:
                if (slot.kind != (spec.type == FieldType::List ? JsonKind::Array : JsonKind::Object))
                    return wrongKind(spec.key, spec.type == FieldType::List ? "an array" : "an object", slot.kind);
                // Suppose a sub-server lacks its "id": its list places that at "[0].id", this line
                // makes it "sub_servers[0].id", and the outer list adds "[3]" in front.
                if (slot.nestedError)
                    return within(QLatin1String(spec.key), *slot.nestedError);
                break;
            }
        }
        return std::nullopt;
    }

    template<class T>
    static T build(Frame &f)
    {
        // Call only after `validate` has returned no error: the slots are read without looking at
        // their kinds, and the date is dereferenced directly. Nested values come from the frame,
        // which is why slot 4 of a sub-server and slots 3 and 7 of a location are not used.
        const auto &s = f.fieldValues;
        if constexpr (std::is_same_v<T, Platforms>) {
            return Platforms(s[0].boolean, s[1].boolean, s[2].boolean, s[3].boolean);
        } else if constexpr (std::is_same_v<T, VpsServer>) {
            return VpsServer(s[0].integer, s[1].text, s[2].text, s[3].text);
        } else if constexpr (std::is_same_v<T, SubServer>) {
            return SubServer(s[0].integer, s[1].integer, s[2].text, s[3].integer, f.vps);
        } else {
            return Server(s[0].integer, s[1].text, s[2].text, f.platforms, s[4].text, s[5].integer, *s[6].dateTime,
                          std::move(f.subServers));
        }
    }

    const Record m_top;
    std::vector<Frame> m_frames; // reused: frames are opened and closed once per record
    // Number of open frames. `m_frames` can be longer, as closed frames stay for reuse.
    size_t m_depth = 0;
    int m_skip = 0; // depth inside a value that is ignored or already judged
    QList<Server> m_result;
    std::optional<CatalogueFormatError> m_error;
    std::optional<QString> m_parseError;
};

} // namespace

namespace catalogue_detail {

QList<Server> serversFromTextStreaming(std::string_view text, bool answer)
{
    // A fresh reader for each call, so no frame, error or result carries over.
    return CatalogueReader(answer ? Record::Answer : Record::Locations).read(text);
}

} // namespace catalogue_detail

QList<Server> serversFromJsonText(std::string_view text)
{
    // Tests whether there is an answer, not whether the list has elements: "[]" yields an empty
    // list here and is not read again.
    if (std::optional<QList<Server>> servers = serversFromTextFast(text, false))
        return std::move(*servers);
    return serversFromTextStreaming(text, false);
}

QList<Server> serversFromAnswerText(std::string_view text)
{
    if (std::optional<QList<Server>> servers = serversFromTextFast(text, true))
        return std::move(*servers);
    // Reached when the fast reader gave up. This pass either throws the explained failure or still
    // returns a list, for instance when a broken "servers" is replaced by a later good one.
    return serversFromTextStreaming(text, true);
}

} // namespace lumivane
