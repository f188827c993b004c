#include "keyboard_use.h"

#include <QEvent>

namespace lumivane {

KeyboardUse::KeyboardUse() = default;

void KeyboardUse::watch(QObject *window)
{
    // Installing again puts this filter first, ahead of any installed since.
    if (window)
        window->installEventFilter(this);
}

KeyboardUse *KeyboardUse::instance()
{
    static KeyboardUse *use = new KeyboardUse; // lives as long as the application's event filters
    return use;
}

KeyboardUse *KeyboardUse::create(QQmlEngine *, QJSEngine *)
{
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

bool KeyboardUse::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        setActive(true);
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
        setActive(false);
        break;
    default:
        break;
    }
    return false;
}

void KeyboardUse::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit activeChanged();
}

} // namespace lumivane
