#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace lumivane::host {

// A test harness's view into the running program: on a Unix socket only the user can open, one
// JSON request per line, one JSON answer per line. It finds items by objectName, reads their
// properties, and drives the window with real mouse and key events, as a person at the machine
// would. Development builds only (LUMIVANE_INSPECTOR); started by "--inspector <socket path>".
//
// Requests ("id" is echoed back; every answer has "ok", and "error" when it is false):
//   {"op":"screen"}                          the current screen, whether it is still moving (the stack or a
//                                            popup on its way in or out), open dialogs
//   {"op":"names"}                           objectNames of everything shown
//   {"op":"find","item":"a/b","index":0}     where the item is, whether it is shown and enabled
//   {"op":"read","item":…,"property":"text"} a property's value (colours as "#rrggbb" or "#aarrggbb";
//                                            "border.color" reads through a grouped property; the
//                                            property "found" is whether the item is there at all)
//   {"op":"click","item":…}                  a press and release at the item's centre
//   {"op":"scroll","item":…}                 one wheel notch over what scrolls the item, towards it;
//                                            "inView" says whether its centre is in view already
//   {"op":"type","text":"…"}                 a key press and release per character, to the focused item
//   {"op":"key","key":"Return"}              one named key ("Shift+Tab" goes backwards)
//   {"op":"wait","item":…,"property":…,"value":…,"timeout":ms}   until the property has the value
//       ("pattern":"regex" in place of "value" for texts;
//        "read":[{"item":…,"property":…},…] and "screenshot":path are done the moment the value is there)
//   {"op":"wait","screen":"homeScreen","timeout":ms}             until that screen is current and still
//       ("read" and "screenshot" as above)
//   {"op":"screenshot","path":"/abs/file.png"}                   the window's picture
//   {"op":"frames"}                          how many frames the window has drawn ("frames")
//   {"op":"close"}                           closes the window, as its close button would
// An item is a path of objectNames separated by "/", each looked for inside the one before; of
// several matches the shown ones count, and "index" picks one of them (0 by default).
class Inspector : public QObject
{
    Q_OBJECT
public:
    // Listens on a new socket at `path`, mode 0600. Null, with `error` saying why, when anything
    // already exists at the path or the socket cannot be made there.
    static std::unique_ptr<Inspector> listen(const QString &path, QString *error);
    ~Inspector() override; // removes the socket file, if it is still the one made here

    // The window it looks into; requests fail until there is one.
    void setWindow(QQuickWindow *window);

private:
    using Json = nlohmann::ordered_json;

    struct PendingWait
    {
        Json request;
        qint64 deadline = 0;
    };
    struct Connection
    {
        QByteArray buffer;
        std::optional<PendingWait> wait;
    };

    Inspector(const QString &path, dev_t device, ino_t inode, int descriptor);

    void accept();
    void readFrom(QLocalSocket *socket);
    void processLines(QLocalSocket *socket);
    // The answer, or nothing while a wait goes on.
    std::optional<Json> handle(QLocalSocket *socket, const Json &request);
    void checkWaits();
    void send(QLocalSocket *socket, Json answer, const Json &request);

    Json screen() const;
    Json names() const;
    Json find(const Json &request) const;
    Json read(const Json &request) const;
    Json click(const Json &request);
    Json scroll(const Json &request);
    Json type(const Json &request);
    Json key(const Json &request);
    Json screenshot(const Json &request) const;
    // True, with the answer in `answer`, when the awaited value is there or the time is up.
    bool waitIsOver(const Json &request, Json *answer) const;
    void addMomentOf(const Json &request, Json *answer) const;

    QObject *resolve(const Json &request, QString *error) const;
    // The visual item the request names, when it is shown; else nullptr with `error` set.
    QQuickItem *shownItem(const Json &request, QString *error) const;
    void sendKey(int key, Qt::KeyboardModifiers modifiers, const QString &text);

    QPointer<QQuickWindow> m_window;
    std::shared_ptr<std::atomic<qint64>> m_frames = std::make_shared<std::atomic<qint64>>(0); // counted on the render thread
    std::unique_ptr<QLocalServer> m_server;
    QString m_path;
    dev_t m_device;
    ino_t m_inode;
    QHash<QLocalSocket *, Connection> m_connections;
    QTimer m_waitTimer;
    QElapsedTimer m_clock;
};

} // namespace lumivane::host
