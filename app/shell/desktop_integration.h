#pragma once

#include "uiengine/method_channel.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace lumivane {

class MainProvider;

// Feeds the host's tray icon from the connection status text and carries its connect/disconnect
// entry to the operations the home screen's main button uses. Until a screen has made the
// `MainProvider`, the icon says "Disconnected" and the entry is off.
class TrayBridge : public QObject
{
    Q_OBJECT
public:
    explicit TrayBridge(uiengine::Messenger *messenger, QObject *parent = nullptr);

    // Listens for the menu's choices and shows the icon. False when the desktop has no tray (the
    // icon then waits for one, and closing the window still ends the program).
    QCoro::Task<bool> start();
    // Removes the icon and stops listening.
    QCoro::Task<void> stop();

    // The menu's connect/disconnect entry: at "Disconnected" connects to the selected location
    // (or reports that there are no servers yet), at any other status asks to disconnect.
    void toggleConnection();

    // What the icon shows now.
    QString toolTip() const;
    QString toggleLabel() const;
    bool toggleEnabled() const { return m_provider; }

private:
    void follow(MainProvider *provider);
    // Sends the icon's texts, unless they are what was sent last; answers the host's answer.
    QCoro::Task<std::optional<uiengine::MethodResult>> send(bool evenIfUnchanged);
    // One desktop notification, which the host shows only while the window is hidden.
    QCoro::Task<void> notify(QString summary, QString body);

    QPointer<uiengine::Messenger> m_messenger;
    QPointer<MainProvider> m_provider;
    QString m_sent;
    QString m_notifiedStatus = QStringLiteral("Disconnected"); // the last of connected/disconnected told
    bool m_started = false;
};

// Start-up's part for the desktop: the start-at-login entry and the tray icon, as the settings
// say, and again each time the user changes one of them. Failures are logged (and a change the
// user made that fails is shown); start-up goes on.
void startDesktopIntegration(uiengine::Messenger *messenger);

} // namespace lumivane
