#include "host/windows/desktop_shell.h"
#include "host/windows/native_services.h"

#include "uiengine/url_opener.h"

namespace lumivane::host {

void registerUrlOpener(uiengine::Registrar *registrar)
{
    // The client runs elevated; the browser it opens must not.
    uiengine::registerUrlOpenerChannel(
        registrar, [](const QUrl &url) { return openForUser(url.toString(QUrl::FullyEncoded).toStdWString()); });
}

} // namespace lumivane::host
