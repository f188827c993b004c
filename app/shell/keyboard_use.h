#pragma once

#include <QObject>
#include <QQmlEngine>

namespace lumivane {

// Whether the user is working the interface with the keyboard right now: a key press turns it on,
// a press of the mouse or a touch turns it off. The focus ring follows it, so it shows for Tab and
// arrows but never after a click.
class KeyboardUse : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
public:
    static KeyboardUse *instance();
    static KeyboardUse *create(QQmlEngine *, QJSEngine *);

    bool isActive() const { return m_active; }
    // Follows the input that reaches `window` (the one the interface is shown in), ahead of the
    // window's other event filters.
    Q_INVOKABLE void watch(QObject *window);

signals:
    void activeChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    KeyboardUse();
    void setActive(bool active);

    bool m_active = false;
};

} // namespace lumivane
