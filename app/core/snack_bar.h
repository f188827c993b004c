#pragma once

#include <QString>

namespace lumivane {

// The one way the application raises a message for the user. Snack bars are switched off in this
// client, so the message is only logged.
void showSnackBar(const QString &title, const QString &message);

} // namespace lumivane
