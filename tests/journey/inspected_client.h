#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <functional>

namespace lumivane::test {

// An X server of its own (Xvfb) for one client: it picks a free display and says which; stopped
// by its pid when the object goes.
class VirtualDisplay
{
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    QString start(std::function<void()> childSetup = {}); // empty when it is up
    void stop();
    QString display() const { return m_display; } // ":12"

private:
    QProcess m_process;
    QString m_display;
};

// The real `lumivane` program on its own display, with a fresh home, driven through its
// inspector socket. Every call waits for the answer; a failed call leaves its reason in
// lastError() together with what the screen showed then.
class InspectedClient
{
public:
    using Json = nlohmann::ordered_json;

    InspectedClient();
    ~InspectedClient();
    InspectedClient(const InspectedClient &) = delete;
    InspectedClient &operator=(const InspectedClient &) = delete;

    // `environment` adds to a clean one (settings file, tunnel daemon socket); `childSetup` runs
    // in the client and its X server before they start (network namespaces). Empty when the
    // inspector answers.
    QString start(const QProcessEnvironment &environment = {}, std::function<void()> childSetup = {});
    // Closes the window as a user would; a client that does not end by itself is killed.
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 processId() const { return m_process.processId(); }

    QString home() const { return m_home.path(); }
    QString debugLogPath() const;
    // Everything the client printed: its debug log on stderr among it.
    QByteArray output();
    QString lastError() const { return m_lastError; }

    Json request(Json request, int timeoutMs = 15000);

    // Scrolls the item into view, as a wheel would, when it is not, then clicks it.
    bool click(const QString &item, int index = 0);
    bool scrollIntoView(const QString &item, int index = 0);
    bool type(const QString &text);
    bool key(const QString &name);
    QString screen();
    Json read(const QString &item, const QString &property, int index = 0);
    QString text(const QString &item, int index = 0);
    QString colour(const QString &item, const QString &property = QStringLiteral("color"));
    bool isShown(const QString &item);
    bool waitFor(const QString &item, const QString &property, const Json &value, int timeoutMs = 10000);
    bool waitForText(const QString &item, const QString &value, int timeoutMs = 10000);
    bool waitForPattern(const QString &item, const QString &pattern, int timeoutMs = 10000);
    bool waitForScreen(const QString &screen, int timeoutMs = 10000);

    // One property of one item, and the value it must have.
    struct Expect
    {
        QString item;
        QString property;
        Json value;
    };
    // Waits until `awaited` holds; at that same moment checks every one of `also` and, when
    // `shot` names a file, takes the window's picture, so a state that passes quickly is still
    // checked whole. False, with every difference in lastError(), otherwise.
    bool waitForMoment(const Expect &awaited, const QList<Expect> &also = {}, const QString &shot = {},
                       int timeoutMs = 10000);
    // Saves the window's picture at `path` (a PNG file).
    bool screenshot(const QString &path);

private:
    bool succeeded(const Json &answer, const QString &what);

    QTemporaryDir m_home;
    VirtualDisplay m_display;
    QProcess m_process;
    QLocalSocket m_socket;
    QByteArray m_output;
    QByteArray m_pending;
    int m_nextId = 1;
    QString m_lastError;
};

} // namespace lumivane::test
