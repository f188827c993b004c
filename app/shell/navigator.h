#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>

namespace lumivane {

// The screen stack's three moves and pop, and confirmation dialogs that answer true or false.
// State holders navigate through `navigator()`; tests install a recording one.
class Navigator : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void push(const QString &screen, const QVariantMap &properties = {});
    virtual void replace(const QString &screen, const QVariantMap &properties = {});
    // Replaces the whole stack, so that no back move is possible.
    virtual void replaceAll(const QString &screen, const QVariantMap &properties = {});
    virtual void pop();
    // Opens the dialog and waits: true only when the user confirms; declining or dismissing is false.
    virtual QCoro::Task<bool> confirm(const QString &dialog, const QVariantMap &properties = {});

    // MyApp hands over its stack view; until then moves are logged and dropped.
    Q_INVOKABLE void attach(QQuickItem *root);

    // The QML file of a screen or dialog type of the interface.
    static QUrl screenUrl(const QString &name);

    // QML calls these; they name the screen by its type.
    Q_INVOKABLE void pushScreen(const QString &screen, const QVariantMap &properties = {}) { push(screen, properties); }
    Q_INVOKABLE void replaceScreen(const QString &screen, const QVariantMap &properties = {}) { replace(screen, properties); }
    Q_INVOKABLE void replaceAllScreens(const QString &screen, const QVariantMap &properties = {})
    {
        replaceAll(screen, properties);
    }
    Q_INVOKABLE void popScreen() { pop(); }
    // The stack has come to rest on a screen (MyApp tells): what closed gives its memory back.
    Q_INVOKABLE void screenSettled();

private:
    void move(const char *function, const QString &screen, const QVariantMap &properties);

    QPointer<QQuickItem> m_root;
};

Navigator *navigator();
void setNavigator(Navigator *navigator);

// Carries a dialog's answer back to the waiting operation; the dialog answers once.
class DialogAnswer : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE void answer(bool confirmed)
    {
        if (m_answered)
            return;
        m_answered = true;
        emit answered(confirmed);
    }
signals:
    void answered(bool confirmed);

private:
    bool m_answered = false;
};

} // namespace lumivane
