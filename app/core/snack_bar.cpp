/*
 * Logs each notice and passes failures on to a single installed presenter. The cause decides both
 * things: whether a notice counts as a failure, and which words noticeText() gives for it.
 * raiseNotice() hands over the notice itself and not those words, so whoever shows it has to ask
 * for them. The presenter is the one piece of shared state, and until it is installed failures are
 * only logged.
 */
#include "app/core/snack_bar.h"

#include "app/core/debug_log.h"

namespace lumivane {
namespace {

NoticePresenter &presenter()
{
    static NoticePresenter installed;
    return installed;
}

// A message that says nothing on its own gets a plain one instead.
QString orElse(const QString &message, const QString &instead)
{
    // Text of blanks alone and the literal word "null" count as saying nothing; other text is
    // returned trimmed.
    const QString trimmed = message.trimmed();
    return trimmed.isEmpty() || trimmed == QLatin1String("null") ? instead : trimmed;
}

} // namespace

bool isFailure(const Notice &notice)
{
    return notice.cause != NoticeCause::Report;
}

QString noticeText(const Notice &notice)
{
    // Made up front for the two node causes. The subject node1.example gives "The server
    // node1.example did not answer", and an empty one gives "The server did not answer".
    const QString node = notice.subject.isEmpty() ? QStringLiteral("The server") : QStringLiteral("The server ") + notice.subject;
    // Without a default label the compiler can warn when a new cause has no case here.
    switch (notice.cause) {
    case NoticeCause::Report:
    case NoticeCause::Failure:
        return orElse(notice.message, notice.title);
    case NoticeCause::SignInRejected:
        return orElse(notice.message, QStringLiteral("The sign-in was refused. Check your e-mail and password."));
    case NoticeCause::BackendUnreachable:
        return QStringLiteral("Cannot reach the Lumivane server. Check your internet connection and try again.");
    case NoticeCause::NoNetwork:
        return QStringLiteral("No network connection. Connect to a network and try again.");
    case NoticeCause::TunnelServiceNotRunning:
        return QStringLiteral("The Lumivane tunnel service is not running. Start it with: sudo systemctl enable --now "
                              "lumivane-tunneld");
    case NoticeCause::TunnelNotPermitted:
        return QStringLiteral("You may not use the Lumivane tunnel service yet. Join its group with: sudo usermod -aG "
                              "lumivane $USER, then log out and in again.");
    case NoticeCause::TunnelToolsMissing:
        return QStringLiteral("The Lumivane tunnel service lacks a program it needs. Reinstall it with: sudo apt install "
                              "--reinstall lumivane-tunneld");
    case NoticeCause::TunnelUnavailable:
        return QStringLiteral("This copy of Lumivane has no tunnel service, so it cannot connect.");
    case NoticeCause::TunnelFailed:
        return notice.message.trimmed().isEmpty() ? QStringLiteral("The tunnel could not be set up.")
                                                  : QStringLiteral("The tunnel could not be set up: ") + notice.message.trimmed();
    case NoticeCause::TunnelStopFailed:
        return notice.message.trimmed().isEmpty()
                   ? QStringLiteral("The tunnel could not be taken down.")
                   : QStringLiteral("The tunnel could not be taken down: ") + notice.message.trimmed();
    case NoticeCause::NodeRefused:
        return node + QStringLiteral(" refused this device. Choose another location or try again later.");
    case NoticeCause::NodeUnreachable:
        return node + QStringLiteral(" did not answer. Choose another location or try again later.");
    case NoticeCause::NoConfiguration:
        return QStringLiteral("No connection settings could be had for this location. Choose another location.");
    }
    // Reached only by a value that matches no enumerator.
    return notice.message;
}

void raiseNotice(const Notice &notice)
{
    debugLog(QStringLiteral("[Snackbar disabled] ") + notice.title + QStringLiteral(": ") + notice.message);
    // Calling an empty std::function throws, so the presenter is tested first.
    if (isFailure(notice) && presenter())
        presenter()(notice);
}

void showSnackBar(const QString &title, const QString &message)
{
    // The cause is left at its initial value, Report, which keeps the notice from the presenter.
    raiseNotice({title, message});
}

void setNoticePresenter(NoticePresenter installed)
{
    // Replaces the earlier presenter; an empty function turns showing off again.
    presenter() = std::move(installed);
}

} // namespace lumivane
