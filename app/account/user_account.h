#pragma once

#include "app/storage/store_file.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>

namespace lumivane {

// What account deletion shows; the home screen provides it. Nothing is called once `screen` is
// gone; missing hooks are skipped.
struct AccountDeletionDialogs
{
    QPointer<QObject> screen;
    std::function<void()> openProgress;
    std::function<void()> closeProgress;
    std::function<void(const QString &message)> showError; // the error dialog
    // Close the side menu, re-read the login status, open the success dialog.
    std::function<void()> accountDeleted;
};

// The signed-in user's side: the user's record from the backend, the device id, sign-out and
// account deletion.
class UserAccount : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    const Json &userData() const { return m_userData; }

    // Fetches the signed-in user's record into `userData`; failures are only logged.
    QCoro::Task<void> pleaseGetUser();
    // Reads the device information (nothing is kept) and announces a change.
    QCoro::Task<void> getDeviceID();
    // Clears the whole preferences store, signs out of Google, starts a guest session and opens
    // the sign-in screen as the only screen. False, with nothing else done, when the store could
    // not be cleared.
    QCoro::Task<bool> signOut();
    // Deletes the account on the backend with the stored token; on success only "token" is
    // removed from the store. True when the account is gone.
    QCoro::Task<bool> _processAccountDeletion(AccountDeletionDialogs dialogs);

signals:
    void userDataChanged();
    // The holder announces a change (MainProvider::changed), whether or not a value changed.
    void announced();

private:
    Json m_userData = Json::object();
};

} // namespace lumivane
