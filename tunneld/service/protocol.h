#pragma once

#include "service/daemon_error.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// Wire format between the daemon and its clients: one JSON object per line each way.
//   request:  {"id": <number|string>, "op": "<name>", ...arguments}
//   answer:   {"id": <same>, "ok": true, ...results}
//             or {"id": <same|null>, "ok": false, "code": "<error code>", "error": "<text>"}
//   currentStage and subscribe answer {"stage": "<name>"}, with "handshakeAgeSeconds" once the
//   tunnel has had a handshake, and "dnsManager" (who handles the machine's DNS:
//   "systemd-resolved", "NetworkManager", "resolvconf", "resolv.conf") with "dnsThroughTunnel"
//   (the tunnel's DNS is set through it now)
//   event:    {"event": "stage", "stage": "<name>"}   (only to subscribed connections)
//             {"event": "closing", "reason": "idle"}   (the last line before the daemon closes a
//             connection that neither asked nor listened; requests without an answer by then
//             were not read and may be sent again)
namespace lumivane::tunneld::protocol {

using Json = nlohmann::ordered_json;

// A configuration is a few hundred bytes; anything near this is not from our client.
inline constexpr qsizetype kMaxLineBytes = 64 * 1024;

inline constexpr const char *kOpInitialize = "initialize";
inline constexpr const char *kOpStart = "start";
inline constexpr const char *kOpStop = "stop";
inline constexpr const char *kOpCurrentStage = "currentStage";
inline constexpr const char *kOpSubscribe = "subscribe";
// {"killSwitch": "auto"|"off", "allowLan": bool}: the guard's settings, changed while connected too.
// start takes the same two keys, each optional.
inline constexpr const char *kOpSetGuard = "setGuard";
// Applications outside the tunnel, for the requesting user's own processes only:
//   excludeProcess {"pid": <number>}: moves that process (and what it starts) out of the tunnel
//     while one is up; another user's process is refused ("not-permitted")
//   setExcludedApps {"apps": ["<desktop ID>", ...]}: the systemd scopes of these applications are
//     followed while connected, now and at every later connect
//   exclusions {}: what is outside now
// start takes "excludedApps" too, as setExcludedApps takes "apps".
// the last two answer {"available": bool, "apps": [...], "scopes": <n>, "processes": <n>} and,
// when not available, "reason".
inline constexpr const char *kOpExcludeProcess = "excludeProcess";
inline constexpr const char *kOpSetExcludedApps = "setExcludedApps";
inline constexpr const char *kOpExclusions = "exclusions";
// {"node": "<address or name>", "open": bool}: while the guard blocks, the node's provisioning port
// (TCP 5000) passes outside the tunnel for at most 30 s, one node at a time; "open": false closes it.
inline constexpr const char *kOpAllowProvisioning = "allowProvisioning";
// {"open": bool}: the sign-in window of a network that wants a page seen first. While the user
// wants to be connected and the kill switch holds the traffic, "open" takes the tunnel down and
// lets DHCP, DNS to the network's resolvers and HTTP/HTTPS out for 120 s (asked again: renewed);
// "open": false or the time running out closes it and the tunnel comes back. Answers
// {"secondsLeft": <n>}. currentStage and subscribe say "portalSecondsLeft" while it is open.
inline constexpr const char *kOpPortalWindow = "portalWindow";
// {"url": "http://..." (optional)}: whether the network wants a sign-in. Answers "networkManager"
// ("full", "portal", "limited", "none", "unknown") where NetworkManager runs and its word means
// something now, "secondsLeft" of the sign-in window, and with a URL the daemon's own GET of that
// page outside the tunnel (past the guard): "reached" and the HTTP "status" (204 from a check page
// means no sign-in).
inline constexpr const char *kOpCheckNetwork = "checkNetwork";

struct Request
{
    Json id;
    QString op;
    Json body; // the whole object, for the operation's arguments
};

struct RequestParse
{
    std::optional<Request> request;
    Json id; // null when the line had no usable id
    QString error;
};

RequestParse parseRequest(const QByteArray &line);

// Reads a string argument; nullopt when missing or not a string.
std::optional<QString> stringArgument(const Json &body, const char *name);

QByteArray encodeLine(const Json &object);
QByteArray okAnswer(const Json &id, Json results = Json::object());
QByteArray errorAnswer(const Json &id, const DaemonError &error);
// `reconnecting`: the stage is "connecting" because a tunnel that was up is being brought back.
QByteArray stageEvent(const QString &stage, bool reconnecting = false);
QByteArray idleClosingEvent();
inline constexpr const char *kEventClosing = "closing";

} // namespace lumivane::tunneld::protocol
