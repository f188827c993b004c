/*
 * Fetches a picture over HTTP, decodes it on a pool thread and paints it. A new source or the
 * completed item leads to reload(), which takes the picture from the cache or starts load(). Each
 * reload raises the generation number, and load() compares it after every wait, so a late answer
 * can't replace a newer picture. The cache is shared by all items and has no lock, so decode(),
 * which runs on the pool, must stay away from it.
 */
#include "app/screens/widgets/network_picture.h"


#include "app/core/owner_guard.h"
#include "app/core/debug_log.h"
#include "app/core/http.h"

#include <QBuffer>
#include <QCache>
#include <QCoroFuture>
#include <QImageReader>
#include <QPainter>
#include <QPromise>
#include <QQuickWindow>
#include <QThreadPool>
#include <QUrl>

namespace lumivane {
namespace {

std::optional<std::chrono::milliseconds> &timeLimitOverride()
{
    static std::optional<std::chrono::milliseconds> limit;
    return limit;
}

// Decoded pictures by address and size, so a flag seen on the home screen shows at once in the
// list. Cost in kilobytes.
QCache<QString, QImage> &cache()
{
    // The limit is 16 * 1024 kilobytes, so 16 MB; beyond it QCache drops the least recently used
    // pictures.
    static QCache<QString, QImage> pictures(16 * 1024);
    return pictures;
}

QString cacheKey(const QString &source, QSize wanted)
{
    return QStringLiteral("%1@%2x%3").arg(source).arg(wanted.width()).arg(wanted.height());
}

// Runs on a pool thread: touches nothing but its arguments.
QImage decode(const QByteArray &bytes, QSize wanted)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (size.isValid()) {
        // Vector pictures are drawn at the size shown; raster ones only ever get smaller.
        const bool vector = reader.format() == "svg" || reader.format() == "svgz";
        QSize target = size;
        // Scaling by expanding still covers the wanted size: a 400x300 photo wanted at 100x50
        // becomes 100x75. One 180 wide keeps its size, as it isn't more than twice the wanted
        // width.
        if (wanted.isValid() && !wanted.isEmpty() && (vector || size.width() > wanted.width() * 2))
            target = size.scaled(wanted, Qt::KeepAspectRatioByExpanding);
        // Applies also when no size is wanted: 3000x1500 becomes 1024x512.
        if (target.width() > NetworkPicture::kMaxDimension || target.height() > NetworkPicture::kMaxDimension)
            target = target.scaled(NetworkPicture::kMaxDimension, NetworkPicture::kMaxDimension, Qt::KeepAspectRatio);
        if (target != size)
            reader.setScaledSize(target);
    }
    // A null image means that the bytes could not be read; load() turns it into an error.
    return reader.read();
}

QCoro::Task<QImage> decodeAway(QByteArray bytes, QSize wanted)
{
    // Shared because the pool stores the task as a copyable function, while a QPromise can only be
    // moved.
    auto promise = std::make_shared<QPromise<QImage>>();
    QFuture<QImage> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, bytes = std::move(bytes), wanted] {
        promise->addResult(decode(bytes, wanted));
        promise->finish();
    });
    // The awaiting coroutine goes on in its own thread's event loop, so the caller may use the
    // item again.
    co_return co_await future;
}

} // namespace

NetworkPicture::NetworkPicture(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

NetworkPicture::~NetworkPicture() = default;

void NetworkPicture::setTimeLimitForTesting(std::optional<std::chrono::milliseconds> limit)
{
    timeLimitOverride() = limit;
}

void NetworkPicture::clearCache()
{
    cache().clear();
}

void NetworkPicture::setSource(const QString &source)
{
    // The same address again does nothing, even after an error, so it is no way to retry.
    if (source == m_source)
        return;
    m_source = source;
    emit sourceChanged();
    // Before completion the size may still be unset; componentComplete() does the first load
    // instead.
    if (isComponentComplete())
        reload();
}

void NetworkPicture::setShape(Shape shape)
{
    if (shape == m_shape)
        return;
    m_shape = shape;
    emit shapeChanged();
    update();
}

void NetworkPicture::setFillMode(FillMode mode)
{
    if (mode == m_fillMode)
        return;
    m_fillMode = mode;
    emit fillModeChanged();
    update();
}

void NetworkPicture::setStatus(Status status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

void NetworkPicture::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    reload(); // the size is known now, so a vector picture is drawn for it
}

void NetworkPicture::reload()
{
    // Raised even for an empty source, so that a load still under way is dropped.
    const quint64 generation = ++m_generation;
    m_image = QImage();
    update();
    if (m_source.isEmpty()) {
        setStatus(Status::Null);
        return;
    }
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // In device pixels: an item of 40x30 at ratio 1.5 wants 60x45.
    const QSize wanted = (QSizeF(width(), height()) * ratio).toSize();
    // The cache owns this object and may delete it at a later insert, so the item keeps its own
    // QImage, which shares the pixels.
    if (const QImage *kept = cache().object(cacheKey(m_source, wanted))) {
        m_image = *kept;
        setStatus(Status::Ready);
        update();
        return;
    }
    setStatus(Status::Loading);
    // Not awaited: the coroutine runs on by itself, with its arguments held by value.
    load(m_source, generation, wanted);
}

QCoro::Task<void> NetworkPicture::load(QString source, quint64 generation, QSize wanted)
{
    const OwnerGuard owner(this);
    const QUrl url(source);
    QString problem;
    QImage picture;
    // Addresses come from the backend: only web pictures, never local files.
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        problem = QStringLiteral("not a web address");
    } else {
        const HttpResponse response =
            co_await httpRequest("GET", url, {}, {}, timeLimitOverride().value_or(kTimeLimit), kMaxBytes);
        // The owner is asked first, because the generation is itself a member of the item.
        if (owner.gone() || generation != m_generation)
            co_return;
        if (!response.answered)
            problem = response.error;
        else if (response.status != 200)
            problem = QStringLiteral("status %1").arg(response.status);
        else {
            picture = co_await decodeAway(response.body, wanted);
            if (picture.isNull())
                problem = QStringLiteral("not a picture");
        }
    }
    // Asked again because decoding was another wait, in which the item or its source may have
    // changed.
    if (owner.gone() || generation != m_generation)
        co_return;
    if (!problem.isEmpty()) {
        debugLog(QStringLiteral("⚠️ Picture %1 not shown: %2")
                     .arg(url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo), problem));
        setStatus(Status::Error);
        co_return;
    }
    // The cache takes ownership of the new image. The added 1 keeps small pictures from costing
    // nothing: 60x45 at 4 bytes a pixel is 10800 bytes, so 10 + 1 = 11.
    cache().insert(cacheKey(source, wanted), new QImage(picture), int(picture.sizeInBytes() / 1024) + 1);
    m_image = picture;
    setStatus(Status::Ready);
    update();
}

void NetworkPicture::paint(QPainter *painter)
{
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return;
    const QRectF target(0, 0, width(), height());
    QRectF from(m_image.rect());
    if (m_fillMode == FillMode::PreserveAspectCrop) {
        // Finds the largest part of the image with the item's proportions. For a 100x100 item and
        // a 300x200 image it is 200x200, starting at x = 50.
        const QSizeF shown = target.size().scaled(from.size(), Qt::KeepAspectRatio);
        from = QRectF(from.center() - QPointF(shown.width() / 2, shown.height() / 2), shown);
    }
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_shape == Shape::Rectangle) {
        painter->drawImage(target, m_image, from);
        return;
    }
    // A textured ellipse has a smooth edge where a clip path would be jagged.
    QBrush texture(m_image);
    // Shifts first, then scales, so that the corner of the chosen part lands on the item's origin;
    // in the example above x = 50 moves to 0 and the scale is 0.5.
    texture.setTransform(QTransform::fromTranslate(-from.x(), -from.y()) *
                         QTransform::fromScale(target.width() / from.width(), target.height() / from.height()));
    painter->setPen(Qt::NoPen);
    painter->setBrush(texture);
    painter->drawEllipse(target);
}

} // namespace lumivane
