/*
 * Joins title and message into one tagged line for the debug log.
 */
#include "app/core/snack_bar.h"

#include "app/core/debug_log.h"

namespace lumivane {

void showSnackBar(const QString &title, const QString &message)
{
    debugLog(QStringLiteral("[Snackbar disabled] ") + title + QStringLiteral(": ") + message);
}

} // namespace lumivane
