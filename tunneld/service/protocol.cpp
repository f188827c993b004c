/*
 * Turns lines received from a client into requests, and answers and events into lines to send.
 * parseRequest checks one line and yields either a Request or an error text, with the id if it
 * could read one, so that errorAnswer can echo it. The answer and event builders fill a JSON
 * object and pass it to encodeLine, which ends it with a newline. No state is kept between calls.
 */
#include "service/protocol.h"

namespace lumivane::tunneld::protocol {

RequestParse parseRequest(const QByteArray &line)
{
    // With exceptions turned off, bad input, an empty line included, comes back as a discarded
    // value instead of throwing.
    Json object = Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
    if (object.is_discarded())
        return {std::nullopt, nullptr, QStringLiteral("malformed request: not valid JSON")};
    if (!object.is_object())
        return {std::nullopt, nullptr, QStringLiteral("malformed request: expected a JSON object")};

    const auto id = object.find("id");
    if (id == object.end() || !(id->is_number_integer() || id->is_string()))
        return {std::nullopt, nullptr, QStringLiteral("malformed request: \"id\" must be an integer or a string")};
    const auto op = object.find("op");
    if (op == object.end() || !op->is_string())
        return {std::nullopt, *id, QStringLiteral("malformed request: \"op\" must be a string")};

    // Both are copied out first: id and op point into object, which is moved away in the return.
    Json requestId = *id;
    QString name = QString::fromStdString(op->get<std::string>());
    return {Request{requestId, std::move(name), std::move(object)}, requestId, {}};
}

std::optional<QString> stringArgument(const Json &body, const char *name)
{
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QByteArray encodeLine(const Json &object)
{
    // Invalid UTF-8 from a client must not throw while we echo an id back.
    QByteArray line = QByteArray::fromStdString(object.dump(-1, ' ', false, Json::error_handler_t::replace));
    // dump escapes newlines inside strings, so this is the only one in the line and marks its end.
    line.append('\n');
    return line;
}

QByteArray okAnswer(const Json &id, Json results)
{
    Json answer = Json::object();
    answer["id"] = id;
    answer["ok"] = true;
    // Results go in after id and ok, so a result with either name would replace it.
    for (auto &[key, value] : results.items())
        answer[key] = std::move(value);
    return encodeLine(answer);
}

QByteArray errorAnswer(const Json &id, const DaemonError &error)
{
    Json answer = Json::object();
    answer["id"] = id;
    answer["ok"] = false;
    answer["code"] = errorCodeName(error.code).toStdString();
    answer["error"] = error.text.toStdString();
    return encodeLine(answer);
}

QByteArray stageEvent(const QString &stage, bool reconnecting)
{
    Json event = Json::object();
    event["event"] = "stage";
    event["stage"] = stage.toStdString();
    if (reconnecting)
        event["reconnecting"] = true;
    return encodeLine(event);
}

QByteArray idleClosingEvent()
{
    Json event = Json::object();
    event["event"] = kEventClosing;
    event["reason"] = "idle";
    return encodeLine(event);
}

} // namespace lumivane::tunneld::protocol
