#pragma once

#include "app/control/control_service.h"
#include "app/model/server.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace lumivane {

// A location and sub-server by the names the server list shows: "Germany" or "Germany/Frankfurt 1",
// in any case; a whole name that itself holds "/" is taken as a location's first. A location alone
// means its first sub-server.
struct LocationChoice
{
    int server = -1;
    int subServer = -1;
};
std::optional<LocationChoice> findLocation(const QList<Server> &locations, const QString &target);

// "on"/"off" and the usual spellings of a switch; nothing when `value` is none of them.
std::optional<bool> switchValue(const QString &value);

// The commands. Each answers through `reply`; one that waits keeps `job` and ends when it goes.
namespace control_commands {
void status(const QVariantMap &arguments, QObject *job, ControlReplier reply);
void connect(const QVariantMap &arguments, QObject *job, ControlReplier reply);
void disconnect(const QVariantMap &arguments, QObject *job, ControlReplier reply);
void locations(ControlReplier reply);
void settings(const QVariantMap &arguments, ControlReplier reply);
QCoro::Task<void> account(QObject *job, ControlReplier reply);
QCoro::Task<void> report(const QVariantMap &arguments, QObject *job, ControlReplier reply);
} // namespace control_commands

} // namespace lumivane
