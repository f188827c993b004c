#pragma once

#include <QColor>
#include <QQmlEngine>
#include <QQuickItem>

namespace lumivane {

// A filled circle the size of the item, painted straight into the window by the software
// renderer. A Rectangle with a radius keeps, under that renderer, an image of its whole circle for
// as long as it exists (width² × 4 bytes: 1.2 MB for the home screen's largest halo); this paints
// the same antialiased circle on each frame instead. Other renderers draw rounded Rectangles on
// the GPU without such an image, so there it draws nothing and says so (`paintsItself`), and
// Disc.qml shows a Rectangle in its place.
class PaintedDisc : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool paintsItself READ paintsItself NOTIFY paintsItselfChanged)
public:
    explicit PaintedDisc(QQuickItem *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    bool paintsItself() const { return m_paintsItself; }

signals:
    void colorChanged();
    void paintsItselfChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    void followRenderer(QQuickWindow *window);

    QColor m_color = Qt::white;
    bool m_paintsItself = false;
};

} // namespace lumivane
