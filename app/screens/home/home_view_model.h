#pragma once

#include <QCoroTask>
#include <QColor>
#include <QObject>
#include <QQmlEngine>
#include <QString>

namespace lumivane {

class MainProvider;

// The home screen's logic: what the main button and the status label show for each connection
// status text, what the location selector shows, the main button's action, the signed-in flag.
class HomeViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // The connection status text as the screen last rendered it; the screen binds it to the provider.
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY statusChanged)
    Q_PROPERTY(QColor buttonLabelColor READ buttonLabelColor NOTIFY statusChanged)
    Q_PROPERTY(QColor buttonRingColor READ buttonRingColor NOTIFY statusChanged)
    Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY statusChanged)
    Q_PROPERTY(QColor statusLabelColor READ statusLabelColor NOTIFY statusChanged)
    Q_PROPERTY(QColor circleTint READ circleTint NOTIFY statusChanged)
    Q_PROPERTY(bool showsTimer READ showsTimer NOTIFY statusChanged)
    Q_PROPERTY(bool showsTelemetry READ showsTelemetry NOTIFY statusChanged)
    Q_PROPERTY(bool showsBackdrop READ showsBackdrop NOTIFY statusChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY statusChanged)
    // What the main button does, for a screen reader: its label alone would say "CONNECT" in the
    // "Error" status, where a tap asks to disconnect.
    Q_PROPERTY(QString buttonAccessibleName READ buttonAccessibleName NOTIFY statusChanged)

    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    Q_PROPERTY(QString locationText READ locationText NOTIFY selectionChanged)
    Q_PROPERTY(QString flagUrl READ flagUrl NOTIFY selectionChanged)

    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    // Why the last connect or disconnect failed, until the user taps again; while the tunnel
    // service has long been bringing the tunnel back, that it is still trying; empty when none.
    Q_PROPERTY(QString failureLine READ failureLine NOTIFY failureLineChanged)
    // A network that wants a sign-in page seen first: "" (nothing to say), "notice" (offer the
    // sign-in window) or "window" (open, counting down); the words and the time left as "1:59".
    Q_PROPERTY(QString portalState READ portalState NOTIFY portalChanged)
    Q_PROPERTY(QString portalText READ portalText NOTIFY portalChanged)
    Q_PROPERTY(QString portalCountdown READ portalCountdown NOTIFY portalChanged)
public:
    // What the screen shows for one connection status text.
    struct Look
    {
        QString buttonLabel;
        QColor buttonLabelColor;
        QColor buttonRingColor;
        QString statusLabel;
        QColor statusLabelColor;
        QColor circleTint;
    };
    static Look lookOf(const QString &status);

    explicit HomeViewModel(QObject *parent = nullptr);

    QString status() const { return m_status; }
    void setStatus(const QString &status);
    QString buttonLabel() const { return m_look.buttonLabel; }
    QColor buttonLabelColor() const { return m_look.buttonLabelColor; }
    QColor buttonRingColor() const { return m_look.buttonRingColor; }
    QString statusLabel() const { return m_look.statusLabel; }
    QColor statusLabelColor() const { return m_look.statusLabelColor; }
    QColor circleTint() const { return m_look.circleTint; }
    bool showsTimer() const;
    bool showsTelemetry() const;
    bool showsBackdrop() const;
    // A connection is being made or ended: the faint circles pulse.
    bool isBusy() const;
    QString buttonAccessibleName() const;

    bool hasSelection() const { return m_hasSelection; }
    QString locationText() const { return m_locationText; }
    QString flagUrl() const { return m_flagUrl; }

    bool isLoggedIn() const { return m_isLoggedIn; }
    QString failureLine() const;
    QString portalState() const;
    QString portalText() const;
    QString portalCountdown() const;
    // "Sign in to this network", and its renewal: opens the window for its full time again.
    Q_INVOKABLE void signInToNetwork();
    // Done signing in (or given up): the window ends and the tunnel comes up again.
    Q_INVOKABLE void endSignIn();

    // Runs when the screen is created: the provider's `init()` and the login status, not waited for.
    Q_INVOKABLE void start();
    // Re-reads the signed-in flag from the stored token.
    Q_INVOKABLE void getLoginStatus();
    // Connects to the selection when disconnected; otherwise asks to disconnect.
    Q_INVOKABLE void mainButtonAction();
    // The location selector: opens the server list on top of the home screen.
    Q_INVOKABLE void openServerList();
    // The side menu's sign-out picture.
    Q_INVOKABLE void signOut();

signals:
    void statusChanged();
    void selectionChanged();
    void isLoggedInChanged();
    void failureLineChanged();
    void portalChanged();

private:
    void readSelection();

    MainProvider *m_provider;
    QString m_status = QStringLiteral("Disconnected");
    bool m_reconnecting = false;
    bool m_stillTrying = false; // as the VPN provider last said
    Look m_look;
    bool m_hasSelection = false;
    QString m_locationText;
    QString m_flagUrl;
    QString m_nodeDomain;
    bool m_isLoggedIn = false;
    bool m_signingOut = false;
};

} // namespace lumivane
