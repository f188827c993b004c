#pragma once

#include "app/shell/startup.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <memory>

namespace lumivane::test {

// The real root of the interface in a 400 × 800 view, shown and exposed; null when it fails to load.
inline std::unique_ptr<QQuickView> openInterface()
{
    auto view = std::make_unique<QQuickView>();
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(400, 800);
    bindToolkit(view.get());
    view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Lumivane/MyApp.qml")));
    if (view->status() != QQuickView::Ready)
        return nullptr;
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        return nullptr;
    return view;
}

// A left click in the middle of the item, as a user makes it.
inline void clickItem(QQuickWindow *window, QQuickItem *item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}

} // namespace lumivane::test
