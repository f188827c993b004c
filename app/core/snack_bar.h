#pragma once

#include <QString>

#include <functional>

namespace lumivane {

// What a user can do about a notice decides its words; it is chosen from error codes and
// outcomes, never from the English text of an error.
enum class NoticeCause {
    Report,                  // a success or a step under way: only logged
    Failure,                 // shown as its message
    SignInRejected,          // the backend said no; its own message is shown
    BackendUnreachable,      // no answer from the account backend
    NoNetwork,               // this machine has no network
    TunnelServiceNotRunning, // nobody answers on the tunnel service's socket
    TunnelNotPermitted,      // the tunnel service turns this user away
    TunnelToolsMissing,      // the tunnel service lacks a program it needs
    TunnelUnavailable,       // this build has no tunnel service at all
    TunnelFailed,            // the tunnel service tried and failed; its words are shown
    TunnelStopFailed,        // the same, taking the tunnel down
    NodeRefused,             // the node answered, but not with this device's configuration
    NodeUnreachable,         // the node did not answer
    NoConfiguration,         // no configuration at all for the chosen location
};

struct Notice
{
    QString title = {};
    QString message = {};
    NoticeCause cause = NoticeCause::Report;
    QString subject = {};         // what failed, where the words name it (a node's domain)
    bool aboutConnection = false; // a connect or disconnect failed
};

bool isFailure(const Notice &notice);
// The words the user sees for a failure: what happened and what to do.
QString noticeText(const Notice &notice);

// Logs the notice as every notice always was ("[Snackbar disabled] title: message") and hands
// failures to the presenter, which shows them.
void raiseNotice(const Notice &notice);
// A report: only logged.
void showSnackBar(const QString &title, const QString &message);

using NoticePresenter = std::function<void(const Notice &notice)>;
// The one presenter of failures (the frame's message bar); none: failures are only logged.
void setNoticePresenter(NoticePresenter presenter);

} // namespace lumivane
