/*
 * Paints a bordered disc with QPainter when the window's scene graph uses the software renderer,
 * and draws nothing itself otherwise. Entering a window decides which case holds. After that,
 * changes of colour, border or size request an update, and updatePaintNode() copies the values
 * into a node that paints from those copies.
 */
#include "app/screens/widgets/painted_disc.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGRenderNode>
#include <QSGRendererInterface>

namespace lumivane {
namespace {

class DiscNode : public QSGRenderNode
{
public:
    explicit DiscNode(QQuickWindow *window) : m_window(window) {}

    QRectF bounds;
    QColor color;
    qreal borderWidth = 0;
    QColor borderColor;

    void render(const RenderState *state) override
    {
        auto *painter = static_cast<QPainter *>(
            m_window->rendererInterface()->getResource(m_window, QSGRendererInterface::PainterResource));
        if (!painter)
            return;
        // The region to repaint is in window coordinates, so it goes in before the transform.
        if (const QRegion *clip = state->clipRegion(); clip && !clip->isEmpty())
            painter->setClipRegion(*clip, Qt::ReplaceClip);
        painter->setTransform(matrix()->toTransform());
        painter->setOpacity(inheritedOpacity());
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        QRectF face = bounds;
        // The border is a full ellipse with the face painted over it, so a translucent face lets
        // the border colour through. With bounds 100 wide and a border of 4, the face starts at 4
        // and is 92 wide.
        if (borderWidth > 0 && borderColor.alpha() > 0) {
            painter->setBrush(borderColor);
            painter->drawEllipse(bounds);
            face = bounds.adjusted(borderWidth, borderWidth, -borderWidth, -borderWidth);
        }
        // A border of half the disc's width or more leaves no face: 10 wide with a border of 5
        // gives width 0.
        if (face.isValid()) {
            painter->setBrush(color);
            painter->drawEllipse(face);
        }
    }
    StateFlags changedStates() const override { return {}; }
    // Promises that painting stays inside rect(), which holds because the border grows inwards.
    RenderingFlags flags() const override { return BoundedRectRendering; }
    QRectF rect() const override { return bounds; }

private:
    QQuickWindow *m_window;
};

} // namespace

void DiscBorder::setWidth(qreal width)
{
    if (width == m_width)
        return;
    m_width = width;
    emit changed();
}

void DiscBorder::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    emit changed();
}

PaintedDisc::PaintedDisc(QQuickItem *parent) : QQuickItem(parent), m_border(new DiscBorder(this))
{
    connect(m_border, &DiscBorder::changed, this, &QQuickItem::update);
}

void PaintedDisc::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    emit colorChanged();
    update();
}

void PaintedDisc::itemChange(ItemChange change, const ItemChangeData &value)
{
    // The window is null when the item leaves its scene; followRenderer() then turns painting off.
    if (change == ItemSceneChange)
        followRenderer(value.window);
    QQuickItem::itemChange(change, value);
}

void PaintedDisc::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A move alone needs no new node values: the disc is drawn from its own origin and the node's
    // matrix places it.
    if (newGeometry.size() != oldGeometry.size())
        update();
}

void PaintedDisc::followRenderer(QQuickWindow *window)
{
    // The renderer's kind is known as soon as the window exists, before its first frame.
    const bool software = window && window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
    // Without this flag the scene graph does not call updatePaintNode().
    setFlag(ItemHasContents, software);
    if (software == m_paintsItself)
        return;
    m_paintsItself = software;
    emit paintsItselfChanged();
}

QSGNode *PaintedDisc::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    if (!m_paintsItself || width() <= 0 || height() <= 0) {
        delete old;
        return nullptr;
    }
    // The cast holds because the only node returned here is a DiscNode.
    auto *node = static_cast<DiscNode *>(old);
    if (!node)
        node = new DiscNode(window());
    // Whole pixels, as a Rectangle places itself.
    node->bounds = QRectF(QPointF(0, 0), boundingRect().toAlignedRect().size());
    node->color = m_color;
    node->borderWidth = m_border->width();
    node->borderColor = m_border->color();
    // The node is reused between updates, so it must be marked for the renderer to notice the new
    // values.
    node->markDirty(QSGNode::DirtyMaterial);
    return node;
}

} // namespace lumivane
