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

signals:
    // For parts that follow the holder without creating it before a screen asks for it.
    void mainProviderCreated(lumivane::MainProvider *provider);

private:
    using QObject::QObject;

    QPointer<MainProvider> m_main;
    QPointer<AuthProvider> m_auth;
    QPointer<GoogleProvider> m_google;
};

} // namespace lumivane
