#pragma once

#include <QObject>
#include <QPointer>

namespace lumivane {

class MainProvider;
class AuthProvider;
class GoogleProvider;

// The scope above all screens: one instance of each state holder, created on the first request
// and kept to the end of the process.
class AppScope : public QObject
{
    Q_OBJECT
public:
    static AppScope &instance();

    MainProvider *mainProvider();
    AuthProvider *authProvider();
    GoogleProvider *googleProvider();

    bool hasMainProvider() const { return !m_main.isNull(); } // needs no complete MainProvider

private:
    using QObject::QObject;

    QPointer<MainProvider> m_main;
    QPointer<AuthProvider> m_auth;
    QPointer<GoogleProvider> m_google;
};

} // namespace lumivane
