#include "app/shell/message_bar.h"

namespace lumivane {

MessageBar::MessageBar()
{
    m_hideTimer.setSingleShot(true);
    m_hideTimer.setTimerType(Qt::PreciseTimer); // a coarse timer may end the message early
    connect(&m_hideTimer, &QTimer::timeout, this, &MessageBar::changed);
}

MessageBar *MessageBar::instance()
{
    static MessageBar *bar = new MessageBar(); // the frame's, for the life of the process
    return bar;
}

MessageBar *MessageBar::create(QQmlEngine *, QJSEngine *)
{
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

void MessageBar::show(const QString &text, Tone tone, std::chrono::milliseconds duration)
{
    m_text = text;
    m_tone = tone;
    m_hideTimer.start(duration);
    emit changed();
}

void MessageBar::dismiss()
{
    if (!m_hideTimer.isActive())
        return;
    m_hideTimer.stop();
    emit changed();
}

} // namespace lumivane
