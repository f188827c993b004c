#include "app/shell/notices.h"

#include "app/shell/message_bar.h"

namespace lumivane {

Notices::Notices()
{
    setNoticePresenter([this](const Notice &notice) { present(notice); });
}

Notices *Notices::instance()
{
    static Notices *notices = new Notices(); // for the life of the process, like the bar
    return notices;
}

void Notices::present(const Notice &notice)
{
    const QString text = noticeText(notice);
    // The latest replaces whatever is up: a burst ends on its last word, not in a queue.
    MessageBar::instance()->show(text, MessageBar::Tone::Error, kShownFor);
    if (notice.aboutConnection && text != m_connectionFailure) {
        m_connectionFailure = text;
        emit connectionFailureChanged();
    }
    emit failureShown(text, notice.aboutConnection);
}

void Notices::clearConnectionFailure()
{
    if (m_connectionFailure.isEmpty())
        return;
    m_connectionFailure.clear();
    emit connectionFailureChanged();
}

} // namespace lumivane
