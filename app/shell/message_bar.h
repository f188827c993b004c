#pragma once

#include <QColor>
#include <QObject>
#include <QQmlEngine>
#include <QTimer>

#include <chrono>

namespace lumivane {

// The application frame's transient message bar. It belongs to the frame, not to a screen, so a
// message raised just before a screen change stays up over the next screen until its time is over.
class MessageBar : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(Tone tone READ tone NOTIFY changed)
    Q_PROPERTY(bool shown READ isShown NOTIFY changed)
public:
    enum class Tone { Accent, Error };
    Q_ENUM(Tone)

    static MessageBar *instance();
    static MessageBar *create(QQmlEngine *, QJSEngine *);

    QString text() const { return m_text; }
    Tone tone() const { return m_tone; }
    bool isShown() const { return m_hideTimer.isActive(); }

    // Replaces whatever is shown; the bar hides itself after `duration`.
    void show(const QString &text, Tone tone, std::chrono::milliseconds duration);
    Q_INVOKABLE void dismiss();

signals:
    void changed();

private:
    MessageBar();

    QString m_text;
    Tone m_tone = Tone::Accent;
    QTimer m_hideTimer;
};

} // namespace lumivane
