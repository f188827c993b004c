#pragma once

#include <QLatin1String>
#include <QString>

#include <array>
#include <utility>

// Why the daemon refused or failed an operation: a stable code beside the text, so that callers
// decide on the code and the text stays free to explain.
namespace lumivane::tunneld {

enum class ErrorCode {
    None,
    NotRunning,     // stop: nothing of ours is up
    AlreadyRunning, // start: this configuration is up already
    Busy,           // the tunnel is in use in a way that rules the request out for now
    InvalidConfig,  // the configuration or interface name is not acceptable
    ToolsMissing,   // a program a tunnel needs (wireguard-go, resolvconf) is not installed
    Refused,        // the request is not served (malformed, unknown, too many connections)
    NotPermitted,   // the peer may not use the daemon (not root, not in its group)
    Internal,       // a step on the system failed
    Unreachable,    // client side only: no answer from the daemon at all
};

namespace detail {
inline constexpr std::array<std::pair<ErrorCode, const char *>, 9> kErrorCodeNames{{
    {ErrorCode::NotRunning, "not-running"},
    {ErrorCode::AlreadyRunning, "already-running"},
    {ErrorCode::Busy, "busy"},
    {ErrorCode::InvalidConfig, "invalid-config"},
    {ErrorCode::ToolsMissing, "tools-missing"},
    {ErrorCode::Refused, "refused"},
    {ErrorCode::NotPermitted, "not-permitted"},
    {ErrorCode::Internal, "internal"},
    {ErrorCode::Unreachable, "unreachable"},
}};
} // namespace detail

inline QString errorCodeName(ErrorCode code)
{
    for (const auto &[value, name] : detail::kErrorCodeNames) {
        if (value == code)
            return QString::fromLatin1(name);
    }
    return {};
}

// A code this build does not know counts as an internal failure.
inline ErrorCode errorCodeFromName(const QString &name)
{
    for (const auto &[value, text] : detail::kErrorCodeNames) {
        if (name == QLatin1String(text))
            return value;
    }
    return ErrorCode::Internal;
}

// The outcome of a daemon operation: no code and no text on success.
struct DaemonError
{
    ErrorCode code = ErrorCode::None;
    QString text;

    DaemonError() = default;
    DaemonError(ErrorCode c, QString t) : code(c), text(std::move(t)) {}
    bool failed() const { return code != ErrorCode::None; }
};

} // namespace lumivane::tunneld
