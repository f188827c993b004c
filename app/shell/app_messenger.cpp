/*
 * Keeps one messenger for the whole process without owning it; the QPointer turns null by itself
 * when the messenger is destroyed.
 */
#include "app/shell/app_messenger.h"

#include "uiengine/messenger.h"

#include <QPointer>

namespace lumivane {
namespace {

QPointer<uiengine::Messenger> &current()
{
    static QPointer<uiengine::Messenger> messenger;
    return messenger;
}

} // namespace

void setAppMessenger(uiengine::Messenger *messenger)
{
    current() = messenger;
}

uiengine::Messenger *appMessenger()
{
    return current().data();
}

} // namespace lumivane
