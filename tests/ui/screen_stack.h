#pragma once

#include "tests/support/interface_view.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QStringList>

namespace lumivane::test {

// Loads the real root again in a view that `openInterface` made: every screen starts afresh.
inline bool reloadInterface(QQuickView *view)
{
    const QUrl root = view->source().isEmpty() ? QUrl(QStringLiteral("qrc:/qt/qml/Lumivane/MyApp.qml")) : view->source();
    view->setSource(QUrl());
    view->setSource(root);
    return view->status() == QQuickView::Ready && view->rootObject();
}

// Reads the real root's screen stack and finds items by objectName.
class ScreenStack
{
public:
    explicit ScreenStack(QQuickView *view) : m_view(view)
    {
        m_connection = QObject::connect(stack(), &QQuickItem::childrenChanged, stack(), [this] { record(); });
        record();
    }
    ~ScreenStack() { QObject::disconnect(m_connection); }

    QQuickItem *stack() const { return m_view->rootObject()->findChild<QQuickItem *>(QStringLiteral("screenStack")); }
    int depth() const { return stack()->property("depth").toInt(); }
    QQuickItem *current() const { return stack()->property("currentItem").value<QQuickItem *>(); }
    QString currentName() const { return current() ? current()->objectName() : QString(); }
    // Every screen that has been on the stack so far, in the order they came.
    const QStringList &seen() const { return m_seen; }

    template<typename T = QQuickItem>
    T *item(const QString &name) const
    {
        return m_view->rootObject()->findChild<T *>(name);
    }
    // An item of the current screen (the screens below may hold items of the same name). Views
    // keep their delegates as visual children only, so the visual tree is searched as well.
    template<typename T = QQuickItem>
    T *onScreen(const QString &name) const
    {
        if (!current())
            return nullptr;
        if (T *found = current()->findChild<T *>(name))
            return found;
        return visualChild<T>(current(), name);
    }
    QString text(const QString &name) const
    {
        QQuickItem *found = onScreen(name);
        return found ? found->property("text").toString() : QStringLiteral("<no %1>").arg(name);
    }
    void click(const QString &name) const { clickItem(m_view, onScreen(name)); }

private:
    template<typename T>
    static T *visualChild(QQuickItem *parent, const QString &name)
    {
        for (QQuickItem *child : parent->childItems()) {
            if (auto *typed = qobject_cast<T *>(child); typed && child->objectName() == name)
                return typed;
            if (T *found = visualChild<T>(child, name))
                return found;
        }
        return nullptr;
    }

    void record()
    {
        for (QQuickItem *child : stack()->childItems())
            if (!child->objectName().isEmpty() && !m_known.contains(QPointer<QQuickItem>(child))) {
                m_known << child;
                m_seen << child->objectName();
            }
    }

    QQuickView *m_view;
    QMetaObject::Connection m_connection;
    QList<QPointer<QQuickItem>> m_known;
    QStringList m_seen;
};

} // namespace lumivane::test
