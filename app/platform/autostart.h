#pragma once

#include <QString>

namespace lumivane {

// Starting the client when the user logs in, through the desktop's autostart folder (XDG
// autostart on Linux). Only an entry this client wrote is ever changed or removed.
namespace autostart {

// Where the entry lives: "autostart/app.lumivane.Lumivane.desktop" in the user's config folder.
QString entryPath();

// The entry that starts `program`: a command name found on the PATH or an absolute path.
QByteArray entryFor(const QString &program);

// The command the entry should run for this process: "lumivane" when that name on the PATH is
// this very program (an installed client), else this program's absolute path (a build tree).
QString programToStart();

// Makes the entry exist (with `program`) when `enabled`, and removes ours when not. A user's own
// entry of that name is left alone. False, with `error` saying why, when the folder or file
// cannot be written.
bool apply(bool enabled, const QString &program, QString *error);

} // namespace autostart
} // namespace lumivane
