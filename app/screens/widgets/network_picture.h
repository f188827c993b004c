#pragma once

#include <QCoroTask>
#include <QImage>
#include <QQuickPaintedItem>

#include <chrono>
#include <optional>

namespace lumivane {

// A picture from the network (flags, avatars), fetched through the client's own network access
// (its trusted CAs, a time limit and a size cap) and decoded away from the UI thread, so the
// screen never waits for it. Cut to an ellipse when asked. A picture that cannot be fetched or
// read leaves the item empty with status Error; the screen decides what shows instead.
class NetworkPicture : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(Shape shape READ shape WRITE setShape NOTIFY shapeChanged)
    Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
public:
    enum class Status { Null, Loading, Ready, Error };
    Q_ENUM(Status)
    enum class Shape { Rectangle, Ellipse };
    Q_ENUM(Shape)
    enum class FillMode { Stretch, PreserveAspectCrop };
    Q_ENUM(FillMode)

    static constexpr std::chrono::milliseconds kTimeLimit{10000};
    static constexpr qint64 kMaxBytes = 4 * 1024 * 1024;
    // Larger pictures are scaled down while decoding; nothing on screen is this large.
    static constexpr int kMaxDimension = 1024;

    explicit NetworkPicture(QQuickItem *parent = nullptr);
    ~NetworkPicture() override;

    QString source() const { return m_source; }
    void setSource(const QString &source);
    Status status() const { return m_status; }
    Shape shape() const { return m_shape; }
    void setShape(Shape shape);
    FillMode fillMode() const { return m_fillMode; }
    void setFillMode(FillMode mode);

    void paint(QPainter *painter) override;

    // Tests shorten the time limit; nullopt restores it.
    static void setTimeLimitForTesting(std::optional<std::chrono::milliseconds> limit);
    // Forgets the pictures kept for later items.
    static void clearCache();

signals:
    void sourceChanged();
    void statusChanged();
    void shapeChanged();
    void fillModeChanged();

protected:
    void componentComplete() override;

private:
    void reload();
    void setStatus(Status status);
    QCoro::Task<void> load(QString source, quint64 generation, QSize wanted);

    QString m_source;
    Status m_status = Status::Null;
    Shape m_shape = Shape::Rectangle;
    FillMode m_fillMode = FillMode::Stretch;
    QImage m_image;
    quint64 m_generation = 0; // a result for an older source is dropped
};

} // namespace lumivane
