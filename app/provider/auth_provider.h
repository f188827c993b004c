#pragma once

#include <QObject>
#include <QPointer>

namespace lumivane {

// The sign-in, sign-up and password-reset fields, and the busy flag the screens show.
class AuthProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString emailText MEMBER m_emailText NOTIFY changed)
    Q_PROPERTY(QString passwordText MEMBER m_passwordText NOTIFY changed)
    Q_PROPERTY(QString signUpNameText MEMBER m_signUpNameText NOTIFY changed)
    Q_PROPERTY(QString signUpEmailText MEMBER m_signUpEmailText NOTIFY changed)
    Q_PROPERTY(QString signUpPasswordText MEMBER m_signUpPasswordText NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
public:
    using QObject::QObject;

    bool isLoading() const { return m_isLoading; }

signals:
    void changed();

protected:
    QString m_emailText;
    QString m_passwordText;
    QString m_signUpNameText;
    QString m_signUpEmailText;
    QString m_signUpPasswordText;
    bool m_isLoading = false;
    // The screen of the last operation; messages are raised only while it is set.
    QPointer<QObject> m_context;
};

} // namespace lumivane
