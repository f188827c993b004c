/*
 * Drives account deletion as a small state machine whose state is the one open dialog. Each step
 * first checks that the expected dialog is open, so late or repeated presses do nothing. The final
 * step starts a coroutine that hands the provider a set of callbacks, through which progress,
 * error and success come back as dialog changes.
 */
#include "app/screens/home/account_deletion_flow.h"


#include "app/core/owner_guard.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"


namespace lumivane {

QString AccountDeletionFlow::unreachableMessage()
{
    return QStringLiteral("The server could not be reached. Please check your connection and try again.");
}

QString AccountDeletionFlow::fallbackMessage()
{
    return QStringLiteral("An error occurred while deleting your account");
}

void AccountDeletionFlow::setTypedText(const QString &text)
{
    if (text == m_typedText)
        return;
    m_typedText = text;
    // Updated before the signal, because canConfirm is announced by typedTextChanged too.
    m_canConfirm = text.toUpper() == QLatin1String("DELETE");
    emit typedTextChanged();
}

void AccountDeletionFlow::show(Dialog dialog)
{
    if (dialog == m_dialog)
        return;
    m_dialog = dialog;
    emit dialogChanged();
}

void AccountDeletionFlow::showError(const QString &message)
{
    // Set before the signal, since errorMessage has no signal of its own and is re-read on
    // dialogChanged.
    m_errorMessage = message;
    m_dialog = Dialog::Error;
    emit dialogChanged(); // also when an error follows an error
}

void AccountDeletionFlow::askToDelete()
{
    if (m_isDeleting)
        return;
    show(Dialog::Question);
}

void AccountDeletionFlow::proceed()
{
    if (m_dialog != Dialog::Question)
        return;
    // Clearing the text also resets m_canConfirm, so a word typed in an earlier attempt cannot
    // confirm this one.
    setTypedText(QString());
    show(Dialog::FinalConfirmation);
}

void AccountDeletionFlow::confirmDelete()
{
    if (m_dialog != Dialog::FinalConfirmation || !m_canConfirm || m_isDeleting)
        return;
    show(Dialog::None);
    deleteAccount();
}

void AccountDeletionFlow::close(Dialog which)
{
    // A late dismissal of a dialog that has already been replaced must not close its successor:
    // closing Question while FinalConfirmation is open changes nothing.
    if (which == m_dialog)
        show(Dialog::None);
}

void AccountDeletionFlow::returnToLogin()
{
    if (m_dialog != Dialog::Success)
        return;
    show(Dialog::None);
    navigator()->replaceAll(QStringLiteral("Onborading"));
}

QCoro::Task<void> AccountDeletionFlow::deleteAccount()
{
    const OwnerGuard owner(this);
    // Set before the first wait, so askToDelete() and confirmDelete() refuse a second run while
    // this one is pending.
    m_isDeleting = true;
    emit isDeletingChanged();

    // Every way the deletion ends shows the user an outcome: an answer that came with nothing to
    // show (no answer at all, or a refusal that is not JSON) ends in the error dialog too.
    bool progressClosed = false;
    // The callbacks hold references to these two flags, which live in the coroutine's frame and so
    // last across the wait below.
    bool outcomeShown = false;
    MainProvider::AccountDeletionDialogs dialogs;
    dialogs.screen = this;
    dialogs.openProgress = [this] { show(Dialog::Progress); };
    dialogs.closeProgress = [this, &progressClosed] {
        progressClosed = true;
        close(Dialog::Progress);
    };
    dialogs.showError = [this, &outcomeShown](const QString &message) {
        outcomeShown = true;
        showError(message);
    };
    dialogs.accountDeleted = [this, &outcomeShown] {
        outcomeShown = true;
        emit accountDeleted();
        show(Dialog::Success);
    };
    const bool deleted = co_await AppScope::instance().mainProvider()->_processAccountDeletion(dialogs);
    // Members may be used after the wait only if this object still exists.
    if (owner.gone())
        co_return;
    m_isDeleting = false;
    emit isDeletingChanged();
    // Without an outcome, a closed progress dialog means an answer arrived and gives the fallback
    // text; one never closed gives the unreachable text.
    if (!deleted && !outcomeShown)
        showError(progressClosed ? fallbackMessage() : unreachableMessage());
}

} // namespace lumivane
