/*
 * Runs a client program under a private X server and turns calls for clicks, reads and waits into
 * newline-terminated JSON messages on a local socket. Starting goes strictly in order: display,
 * environment, process, socket connection, then a first screen query that must succeed. After that
 * the calls go through request(), which pairs answers with messages by id, and those that can fail
 * a test step mostly pass the answer on to succeeded(), which records the reason. Stopping runs
 * the other way, with the display last because the client draws on it until it ends.
 */
#include "inspected_client.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace lumivane::test {
namespace {

constexpr auto kClientProgram = LUMIVANE_CLIENT_PROGRAM;
// Applied twice: once for the X server to name its display, and once, as a single budget, for the
// client's socket and its first accepted request.
constexpr int kStartMs = 20000;

// Asks first and kills only after gentleMs, so the process can clean up; Xvfb removes its lock
// file and socket on a terminate signal. A process that has already ended returns at once, which
// makes repeated stops harmless.
void stopProcess(QProcess &process, int gentleMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(gentleMs)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

// ---- VirtualDisplay ----

VirtualDisplay::VirtualDisplay()
{
    // The display number arrives on stdout and diagnostics on stderr; merged, a warning could get
    // into the text that is parsed as a number.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

VirtualDisplay::~VirtualDisplay()
{
    stop();
}

QString VirtualDisplay::start(std::function<void()> childSetup)
{
    // The modifier runs in the forked child just before the program is executed, so it has to be
    // set before start().
    if (childSetup)
        m_process.setChildProcessModifier(std::move(childSetup));
    // -displayfd: the server picks a free display and writes its number on our pipe once it
    // accepts connections.
    m_process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                              QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                              QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!m_process.waitForStarted(10000))
        return QStringLiteral("Xvfb did not start (scripts/setup-deps installs it): ") + m_process.errorString();
    const QDeadlineTimer deadline(kStartMs);
    QByteArray said;
    // The number can arrive in pieces, so it counts as complete only at the newline. The loop also
    // ends when the time is up or the server exits; the parse below then decides.
    while (!said.contains('\n') && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        said += m_process.readAllStandardOutput();
    }
    // "99\n" is trimmed to 99 and becomes ":99"; empty output fails the conversion and is reported
    // as an error.
    bool isNumber = false;
    const int number = said.trimmed().toInt(&isNumber);
    if (!isNumber) {
        // The server may still be running here, having merely said nothing in time, so it is
        // stopped before the error is returned.
        const QString problem = QStringLiteral("Xvfb named no display: ") + QString::fromLocal8Bit(m_process.readAllStandardError());
        stop();
        return problem;
    }
    m_display = QStringLiteral(":%1").arg(number);
    return {};
}

void VirtualDisplay::stop()
{
    stopProcess(m_process, 3000);
}

// ---- InspectedClient ----

InspectedClient::InspectedClient()
{
    // One stream keeps stdout and stderr in the order they were written, and output() then needs
    // to read only one channel.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

InspectedClient::~InspectedClient()
{
    stop();
}

// Returns an empty string only once the inspector has accepted a request; otherwise the text names
// the stage that failed. The display comes up first because its number goes into the client's
// environment.
QString InspectedClient::start(const QProcessEnvironment &extra, std::function<void()> childSetup)
{
    if (!m_home.isValid())
        return QStringLiteral("no temporary home");
    // Passes a copy, because the same function is needed again for the client process, where it is
    // finally moved away.
    if (const QString problem = m_display.start(childSetup); !problem.isEmpty())
        return problem;

    // A clean environment: nothing of the caller's settings, display or user folders leaks in.
    QProcessEnvironment environment;
    // Variables the caller has not set stay unset rather than becoming empty strings.
    for (const char *kept : {"PATH", "LANG", "LC_ALL", "TZ"})
        if (qEnvironmentVariableIsSet(kept))
            environment.insert(QString::fromLatin1(kept), qEnvironmentVariable(kept));
    environment.insert(QStringLiteral("HOME"), m_home.path());
    // STATE, for example, gives XDG_STATE_HOME=<home>/state, the folder debugLogPath() relies on.
    for (const char *folder : {"CONFIG", "DATA", "STATE", "CACHE"})
        environment.insert(QStringLiteral("XDG_%1_HOME").arg(QLatin1String(folder)),
                           m_home.filePath(QString::fromLatin1(folder).toLower()));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
    QDir().mkpath(m_home.filePath(QStringLiteral("runtime")));
    // The XDG convention wants the runtime folder open to its owner alone, and Qt complains about
    // wider permissions.
    QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("DISPLAY"), m_display.display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The same pictures on every machine: no GPU, no driver differences.
    environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    // Inserted last, so an entry in extra replaces a value set above, such as QT_QPA_PLATFORM.
    environment.insert(extra);
    m_process.setProcessEnvironment(environment);
    if (childSetup)
        m_process.setChildProcessModifier(std::move(childSetup));

    const QString socketPath = m_home.filePath(QStringLiteral("inspector.sock"));
    m_process.start(QString::fromLocal8Bit(kClientProgram), {QStringLiteral("--inspector"), socketPath});
    if (!m_process.waitForStarted(10000))
        return QStringLiteral("lumivane did not start: ") + m_process.errorString();
    const QDeadlineTimer deadline(kStartMs);
    // The socket does not exist until the client has created it, so failed connections are
    // expected and retried. Checking the process on each round reports a crash at start with its
    // output instead of waiting out the deadline.
    while (!deadline.hasExpired()) {
        if (m_process.state() != QProcess::Running)
            return QStringLiteral("lumivane ended at start: ") + QString::fromUtf8(output());
        m_socket.connectToServer(socketPath);
        if (m_socket.waitForConnected(500))
            break;
        // qWait also runs the event loop, through which QProcess notices that the client has
        // exited.
        QTest::qWait(100);
    }
    if (m_socket.state() != QLocalSocket::ConnectedState)
        return QStringLiteral("the inspector never answered at ") + socketPath;
    // The window comes with the engine; until then requests are refused.
    while (!deadline.hasExpired()) {
        if (request(Json{{"op", "screen"}}).value("ok", false))
            return {};
        QTest::qWait(100);
    }
    return QStringLiteral("the inspector has no window: ") + m_lastError;
}

// Escalates step by step: up to 2 s for the answer to the close request, 5 s for the client to
// end, 3 s after terminate and 5 s after kill, so about 15 s at worst before the display is
// stopped.
void InspectedClient::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        // The answer is ignored, since what counts is whether the process ends.
        if (m_socket.state() == QLocalSocket::ConnectedState)
            request(Json{{"op", "close"}}, 2000);
        if (!m_process.waitForFinished(5000))
            stopProcess(m_process, 3000);
    }
    m_socket.abort();
    // Collects what the client printed while closing, so output() still returns it after the stop.
    output();
    m_display.stop();
}

QString InspectedClient::debugLogPath() const
{
    return m_home.filePath(QStringLiteral("state/lumivane/lumivane.log"));
}

// Appends what has arrived since the last call and returns everything since the start, so callers
// may call it repeatedly without losing text.
QByteArray InspectedClient::output()
{
    m_output += m_process.readAll();
    return m_output;
}

// Sends one line and waits for the line that carries the same id. A timeout or lost connection
// gives an object of the same shape as a refusal, with ok false and an error, so callers need only
// one check.
InspectedClient::Json InspectedClient::request(Json message, int timeoutMs)
{
    const int id = m_nextId++;
    message["id"] = id;
    if (m_socket.state() != QLocalSocket::ConnectedState)
        return Json{{"ok", false}, {"error", "not connected to the inspector"}};
    m_socket.write(QByteArray::fromStdString(message.dump()) + '\n');
    m_socket.flush();
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        qsizetype end;
        // m_pending outlives the call: it may hold several lines or half of one, and the
        // unfinished rest stays for the next read.
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            // With exceptions off, malformed text gives a discarded value that is not an object,
            // so the line is skipped.
            Json answer = Json::parse(line.toStdString(), nullptr, false);
            // Ids start at 1, so an answer without an id reads as 0 and never matches. A late
            // answer to a request that timed out has an older id and is dropped here, not taken
            // for the current one.
            if (answer.is_object() && answer.value("id", 0) == id) {
                if (!answer.value("ok", false))
                    m_lastError = QString::fromStdString(answer.value("error", std::string("failed")));
                return answer;
            }
        }
        // Checked after the lines are parsed, so an answer read in the last round still counts.
        if (deadline.hasExpired() || m_socket.state() != QLocalSocket::ConnectedState)
            break;
        // Keeps the caller's own event loop turning (its child processes write their output).
        if (m_socket.waitForReadyRead(int(qMin<qint64>(200, qMax<qint64>(1, deadline.remainingTime())))))
            m_pending += m_socket.readAll();
        output();
    }
    m_lastError = QStringLiteral("no answer to %1").arg(QString::fromStdString(message.dump()));
    return Json{{"ok", false}, {"error", m_lastError.toStdString()}};
}

// Turns an answer into a bool and, on failure, builds the text for lastError(). Success does not
// clear an earlier text, so it is meaningful only right after a failure.
bool InspectedClient::succeeded(const Json &answer, const QString &what)
{
    if (answer.value("ok", false))
        return true;
    // What was on screen then, to tell a slow screen from a wrong one.
    const Json now = request(Json{{"op", "screen"}}, 3000);
    // Set after the screen request, because that request can itself fail and overwrite
    // m_lastError.
    m_lastError = QStringLiteral("%1: %2 (screen %3)")
                      .arg(what, QString::fromStdString(answer.value("error", std::string("failed"))),
                           QString::fromStdString(now.dump()));
    return false;
}

bool InspectedClient::scrollIntoView(const QString &item, int index)
{
    const Json message = {{"op", "scroll"}, {"item", item.toStdString()}, {"index", index}};
    // At most 40 rounds with 120 ms between them, so about 4.8 s of pauses plus the time for the
    // answers. An item already in view returns on the first round.
    for (int notch = 0; notch < 40; ++notch) {
        const Json answer = request(message);
        if (!succeeded(answer, QStringLiteral("scroll to ") + item))
            return false;
        if (answer.value("inView", false))
            return true;
        QTest::qWait(120); // a wheel notch scrolls smoothly
    }
    m_lastError = QStringLiteral("%1 did not come into view").arg(item);
    return false;
}

bool InspectedClient::click(const QString &item, int index)
{
    // A failed scroll has already left its reason in m_lastError, so no click is sent.
    if (!scrollIntoView(item, index))
        return false;
    return succeeded(request(Json{{"op", "click"}, {"item", item.toStdString()}, {"index", index}}), QStringLiteral("click ") + item);
}

bool InspectedClient::type(const QString &text)
{
    return succeeded(request(Json{{"op", "type"}, {"text", text.toStdString()}}), QStringLiteral("type"));
}

bool InspectedClient::key(const QString &name)
{
    return succeeded(request(Json{{"op", "key"}, {"key", name.toStdString()}}), QStringLiteral("key ") + name);
}

QString InspectedClient::screen()
{
    // Does not go through succeeded(), which asks for the screen itself; without a screen in the
    // answer the result is empty.
    const Json answer = request(Json{{"op", "screen"}});
    return QString::fromStdString(answer.value("screen", std::string()));
}

// Returns a null value both on failure and when the answer has no value.
InspectedClient::Json InspectedClient::read(const QString &item, const QString &property, int index)
{
    const Json answer =
        request(Json{{"op", "read"}, {"item", item.toStdString()}, {"property", property.toStdString()}, {"index", index}});
    if (!succeeded(answer, QStringLiteral("read %1.%2").arg(item, property)))
        return Json();
    return answer.value("value", Json());
}

QString InspectedClient::text(const QString &item, int index)
{
    const Json value = read(item, QStringLiteral("text"), index);
    // A failed read, a value that is not a string and an empty text all look empty to the caller.
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

QString InspectedClient::colour(const QString &item, const QString &property)
{
    const Json value = read(item, property);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

bool InspectedClient::isShown(const QString &item)
{
    // An item that is not found is a normal result here, so no error text is built; a failed
    // request also counts as not shown.
    const Json answer = request(Json{{"op", "find"}, {"item", item.toStdString()}});
    return answer.value("found", false) && answer.value("shown", false);
}

// The inspector does the waiting and gets timeoutMs as its limit. The socket wait is 5 s longer,
// 15000 ms for the default 10000, so the inspector's own timeout answer can arrive with its
// reason.
bool InspectedClient::waitFor(const QString &item, const QString &property, const Json &value, int timeoutMs)
{
    const Json answer = request(Json{{"op", "wait"},
                                     {"item", item.toStdString()},
                                     {"property", property.toStdString()},
                                     {"value", value},
                                     {"timeout", timeoutMs}},
                                timeoutMs + 5000);
    return succeeded(answer, QStringLiteral("wait for %1.%2 = %3").arg(item, property, QString::fromStdString(value.dump())));
}

bool InspectedClient::waitForText(const QString &item, const QString &value, int timeoutMs)
{
    return waitFor(item, QStringLiteral("text"), value.toStdString(), timeoutMs);
}

bool InspectedClient::waitForPattern(const QString &item, const QString &pattern, int timeoutMs)
{
    const Json answer = request(Json{{"op", "wait"},
                                     {"item", item.toStdString()},
                                     {"property", "text"},
                                     {"pattern", pattern.toStdString()},
                                     {"timeout", timeoutMs}},
                                timeoutMs + 5000);
    return succeeded(answer, QStringLiteral("wait for %1 to match %2").arg(item, pattern));
}

bool InspectedClient::waitForScreen(const QString &screen, int timeoutMs)
{
    const Json answer =
        request(Json{{"op", "wait"}, {"screen", screen.toStdString()}, {"timeout", timeoutMs}}, timeoutMs + 5000);
    return succeeded(answer, QStringLiteral("wait for screen ") + screen);
}

// Sends the condition, the further reads and the picture in a single message; separate requests
// would let the screen change in between.
bool InspectedClient::waitForMoment(const Expect &awaited, const QList<Expect> &also, const QString &shot, int timeoutMs)
{
    Json message = {{"op", "wait"},
                    {"item", awaited.item.toStdString()},
                    {"property", awaited.property.toStdString()},
                    {"value", awaited.value},
                    {"timeout", timeoutMs}};
    // Only names are sent. The values come back in the same order and are compared by index below.
    Json reads = Json::array();
    for (const Expect &expect : also)
        reads.push_back(Json{{"item", expect.item.toStdString()}, {"property", expect.property.toStdString()}});
    message["read"] = reads;
    if (!shot.isEmpty()) {
        QDir().mkpath(QFileInfo(shot).absolutePath());
        // Removes an older picture, so that a file found there afterwards cannot be a leftover
        // from an earlier run.
        QFile::remove(shot);
        message["screenshot"] = QFileInfo(shot).absoluteFilePath().toStdString();
    }
    const Json answer = request(message, timeoutMs + 5000);
    if (!succeeded(answer, QStringLiteral("wait for %1.%2 = %3")
                               .arg(awaited.item, awaited.property, QString::fromStdString(awaited.value.dump()))))
        return false;
    QStringList differences;
    const Json got = answer.value("read", Json::array());
    for (qsizetype i = 0; i < also.size(); ++i) {
        // An answer with too few entries yields null here, which shows up as a difference unless
        // null was wanted.
        const Json have = size_t(i) < got.size() ? got[size_t(i)] : Json();
        const Json &want = also[i].value;
        // Two strings are compared without regard to case, so "#FFAA00" equals "#ffaa00".
        // Everything else must be equal as JSON: the number 3 does not match the string "3".
        const bool same = have.is_string() && want.is_string()
                              ? QString::fromStdString(have.get<std::string>())
                                        .compare(QString::fromStdString(want.get<std::string>()), Qt::CaseInsensitive) == 0
                              : have == want;
        if (!same)
            differences << QStringLiteral("%1.%2 is %3, not %4")
                               .arg(also[i].item, also[i].property, QString::fromStdString(have.dump()),
                                    QString::fromStdString(want.dump()));
    }
    // Only an explicit ok of false counts as a failed picture.
    if (!shot.isEmpty() && !answer.value("screenshot", Json::object()).value("ok", true))
        differences << QStringLiteral("no picture: ") + QString::fromStdString(answer["screenshot"].dump());
    if (differences.isEmpty())
        return true;
    m_lastError = QStringLiteral("when %1.%2 was %3: %4")
                      .arg(awaited.item, awaited.property, QString::fromStdString(awaited.value.dump()), differences.join(QStringLiteral("; ")));
    return false;
}

// The path is made absolute, so the result does not depend on the client's working directory.
bool InspectedClient::screenshot(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    return succeeded(request(Json{{"op", "screenshot"}, {"path", QFileInfo(path).absoluteFilePath().toStdString()}}),
                     QStringLiteral("screenshot ") + path);
}

} // namespace lumivane::test
