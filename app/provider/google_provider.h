#pragma once

#include <QCoroTask>
#include <QObject>

#include <memory>

namespace lumivane {

class GoogleSignInService;

// Signs the user in with a Google account against the account backend, and out of Google again
// at sign-out. It announces nothing: no screen redraws because of it.
class GoogleProvider : public QObject
{
    Q_OBJECT
public:
    // With the platform's Google sign-in service.
    explicit GoogleProvider(QObject *parent = nullptr);
    GoogleProvider(std::unique_ptr<GoogleSignInService> googleSignIn, QObject *parent = nullptr);
    ~GoogleProvider() override;

    // True when the user is signed in and the home screen is open. Never throws; `screen` started it.
    QCoro::Task<bool> signInWithGoogle(QObject *screen);
    // The screens' entry point: starts the sign-in from `screen` without waiting for it.
    Q_INVOKABLE void startSignInWithGoogle(QObject *screen) { signInWithGoogle(screen); }
    // Signs out of the Google sign-in service only; never throws.
    QCoro::Task<void> discontinueWithGoogle();

    // This machine's public IP address, or empty text.
    QCoro::Task<QString> getIp();
    // The machine identifier; throws DeviceInfoError when it cannot be read (no random stand-in).
    QString getDeviceId() const;
    // The fully qualified computer name, kept in `deviceName`.
    QCoro::Task<QString> getDeviceName();
    QString deviceName() const { return m_deviceName; }

signals:
    void changed();

private:
    std::unique_ptr<GoogleSignInService> m_googleSignIn;
    QString m_deviceName;
};

} // namespace lumivane
