#pragma once

#include <QColor>
#include <QQmlEngine>
#include <QQuickItem>

namespace lumivane {

// A ring around the disc's edge, inside its size, as a Rectangle's border.
class DiscBorder : public QObject
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
public:
    using QObject::QObject;
    qreal width() const { return m_width; }
    void setWidth(qreal width);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

signals:
    void changed();

private:
    qreal m_width = 0;
    QColor m_color = Qt::black;
};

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
    Q_PROPERTY(lumivane::DiscBorder *border READ border CONSTANT)
    Q_PROPERTY(bool paintsItself READ paintsItself NOTIFY paintsItselfChanged)
public:
    explicit PaintedDisc(QQuickItem *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    DiscBorder *border() const { return m_border; }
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
    DiscBorder *m_border;
    bool m_paintsItself = false;
};

} // namespace lumivane
