/*
 * Passes each URL from the engine's opener channel to the desktop's handler and returns Qt's
 * success flag.
 */
#include "host/linux/native_services.h"

#include "uiengine/url_opener.h"

#include <QDesktopServices>

namespace lumivane::host {

void registerUrlOpener(uiengine::Registrar *registrar)
{
    uiengine::registerUrlOpenerChannel(registrar, [](const QUrl &url) { return QDesktopServices::openUrl(url); });
}

} // namespace lumivane::host
