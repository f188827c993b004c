#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QString>

namespace lumivane {

// Account deletion as the side menu starts it: a first question, a final confirmation that wants
// the word "DELETE" typed, then the deletion with its progress, error and success dialogs.
// `dialog` names the one dialog that is open; the screen shows it and reports dismissals.
class AccountDeletionFlow : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Dialog dialog READ dialog NOTIFY dialogChanged)
    Q_PROPERTY(QString typedText READ typedText WRITE setTypedText NOTIFY typedTextChanged)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY typedTextChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY dialogChanged)
    Q_PROPERTY(bool isDeleting READ isDeleting NOTIFY isDeletingChanged)
public:
    enum class Dialog { None, Question, FinalConfirmation, Progress, Error, Success };
    Q_ENUM(Dialog)

    // Shown when the deletion request got no answer at all.
    static QString unreachableMessage();
    // Shown when the backend refused without a usable message.
    static QString fallbackMessage();

    using QObject::QObject;

    Dialog dialog() const { return m_dialog; }
    QString typedText() const { return m_typedText; }
    void setTypedText(const QString &text);
    // The word in any case confirms; surrounding spaces do not.
    bool canConfirm() const { return m_canConfirm; }
    QString errorMessage() const { return m_errorMessage; }
    bool isDeleting() const { return m_isDeleting; }

    // "Delete Account" in the side menu.
    Q_INVOKABLE void askToDelete();
    // "Delete" in the first dialog: on to the final confirmation, with an empty input.
    Q_INVOKABLE void proceed();
    // "Confirm Delete": only while the typed word confirms.
    Q_INVOKABLE void confirmDelete();
    // "Cancel", "OK", or a tap outside a dialog that allows it.
    Q_INVOKABLE void close(lumivane::AccountDeletionFlow::Dialog which);
    // "Return to Login": the onboarding screen as the only screen.
    Q_INVOKABLE void returnToLogin();

signals:
    void dialogChanged();
    void typedTextChanged();
    void isDeletingChanged();
    // The token is gone: the screen closes its side menu and re-reads the login status.
    void accountDeleted();

private:
    void show(Dialog dialog);
    void showError(const QString &message);
    QCoro::Task<void> deleteAccount();

    Dialog m_dialog = Dialog::None;
    QString m_typedText;
    bool m_canConfirm = false;
    QString m_errorMessage;
    bool m_isDeleting = false;
};

} // namespace lumivane
