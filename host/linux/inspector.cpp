/*
 * Lets a local program examine and drive the window through a Unix socket, with one JSON object
 * per line in each direction. accept() gives each connection its own buffer, readFrom() fills it,
 * and processLines() cuts it into requests for handle(). Requests that name an item go through
 * resolve(), which searches by objectName; clicks, keys and wheel turns are sent to the window as
 * events. A wait whose condition does not hold yet is parked on its connection and polled by
 * checkWaits(), while later lines of that connection stay in the buffer. Requests are refused
 * until setWindow() has supplied a window.
 */
#include "host/linux/inspector.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageWriter>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumivane::host {
namespace {

using Json = nlohmann::ordered_json;

// A request line longer than this is not one of ours; the connection is dropped.
constexpr qsizetype kMaxLineBytes = 64 * 1024;
// A state that lasts less than this can pass between two polls unseen, and a timeout is noticed at
// the first poll after it is due.
constexpr int kWaitPollMs = 50;
constexpr qint64 kDefaultWaitMs = 10000;
constexpr qint64 kLongestWaitMs = 180000;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// A value of another type gives an empty text, so callers treat a wrong type just like a missing
// member.
QString text(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

Json failure(const QString &message)
{
    return Json{{"ok", false}, {"error", message.toStdString()}};
}

// Creates the listening socket at `path`, 0600 from the first moment: it is bound in a fresh
// private directory beside the path and then hard-linked into place, which fails if anything
// has appeared at the path meanwhile. Returns the descriptor, or -1 with `error` set.
int makeSocket(const QString &path, dev_t *device, ino_t *inode, QString *error)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat existing
    {};
    // lstat() does not follow links, so a symbolic link that leads nowhere counts as existing too.
    // This check only gives an early answer; link() further down decides.
    if (lstat(target.constData(), &existing) == 0) {
        *error = QStringLiteral("%1 already exists; remove it or name a new path").arg(path);
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QByteArray directory = QFile::encodeName(QFileInfo(path).absolutePath()) + "/.lumivane-inspector-XXXXXX";
    const QByteArray bound = directory + "/socket";
    // sun_path must also hold the closing zero, so a length equal to its size is refused.
    // mkdtemp() swaps characters without changing the length, so the template can be measured
    // before the directory is made.
    if (bound.size() >= qsizetype(sizeof address.sun_path)) {
        *error = QStringLiteral("%1: the path is too long for a Unix socket").arg(path);
        return -1;
    }
    if (!mkdtemp(directory.data())) {
        *error = QStringLiteral("cannot create the inspector socket beside %1: %2").arg(path, systemError(errno));
        return -1;
    }
    // mkdtemp() has by now filled in the real name in directory, while bound still holds the
    // template, so the path is put together again.
    const QByteArray boundPath = directory + "/socket";
    std::memcpy(address.sun_path, boundPath.constData(), size_t(boundPath.size()));
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each step below runs only while problem is 0. The first error is therefore the one reported,
    // and the temporary names are removed on success and failure alike.
    int problem = descriptor < 0 ? errno : 0;
    if (!problem && bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        problem = errno;
    // Narrowed before listen(), so nobody can connect under the wider mode that bind() may have
    // left.
    if (!problem && chmod(boundPath.constData(), S_IRUSR | S_IWUSR) != 0)
        problem = errno;
    if (!problem && ::listen(descriptor, 4) != 0)
        problem = errno;
    if (!problem && link(boundPath.constData(), target.constData()) != 0)
        problem = errno;
    struct stat made
    {};
    // The device and inode identify the socket file itself; the destructor compares them before it
    // removes anything at the path.
    if (!problem && lstat(target.constData(), &made) != 0)
        problem = errno;
    // The hard link keeps the socket file alive under its public name, so the temporary one can
    // go. After a failed bind() there is nothing to unlink and the call has no effect.
    unlink(boundPath.constData());
    rmdir(directory.constData());
    if (problem) {
        if (descriptor >= 0)
            close(descriptor);
        *error = problem == EEXIST ? QStringLiteral("%1 already exists; remove it or name a new path").arg(path)
                                   : QStringLiteral("cannot listen on %1: %2").arg(path, systemError(problem));
        return -1;
    }
    *device = made.st_dev;
    *inode = made.st_ino;
    return descriptor;
}

// Everything reachable from the window: QObject children (view models, dialogs) and visual
// children (items a Repeater or a popup placed elsewhere in the object tree).
void collect(QObject *object, QList<QObject *> *out, QSet<QObject *> *seen)
{
    // An item is often both a QObject child and a visual child of the same parent. The set lists
    // it once and also ends the recursion if the two trees lead back to an object already visited.
    if (!object || seen->contains(object))
        return;
    seen->insert(object);
    out->append(object);
    for (QObject *child : object->children())
        collect(child, out, seen);
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (QQuickItem *child : item->childItems())
            collect(child, out, seen);
}

// The root comes first and each object before what is below it. resolve() counts its "index" in
// this order, so a change here changes which item a request means.
QList<QObject *> everything(QObject *root)
{
    QList<QObject *> out;
    QSet<QObject *> seen;
    collect(root, &out, &seen);
    return out;
}

bool isPopup(const QObject *object)
{
    // Checked by class name because the popup class is not part of Qt's public C++ interface.
    // inherits() also accepts derived classes, such as dialogs and menus.
    return object->inherits("QQuickPopup");
}

// What a person could see: an item visible all the way up, an open dialog; objects that are not
// drawn (view models) count as shown.
bool isShown(const QObject *object)
{
    if (const auto *item = qobject_cast<const QQuickItem *>(object))
        return item->isVisible() && item->window();
    if (isPopup(object))
        return object->property("visible").toBool();
    return true;
}

// The item, with the positions its layouts give it before the next frame: a Column places new
// children only when it is polished, and until then they all sit at its top.
QQuickItem *visualItem(QObject *object)
{
    QQuickItem *item = qobject_cast<QQuickItem *>(object);
    // A popup is not an item itself; its popupItem is what gets drawn. For any other object that
    // is no item the result stays null and the chain empty.
    if (!item && isPopup(object))
        item = object->property("popupItem").value<QQuickItem *>();
    QList<QQuickItem *> chain;
    // Ordered from the outermost item inwards, so that a parent has placed its children before
    // their own layouts run.
    for (QQuickItem *up = item; up; up = up->parentItem())
        chain.prepend(up);
    for (QQuickItem *link : std::as_const(chain))
        link->ensurePolished();
    return item;
}

// Gives nothing for a value that has no text form, which read() reports as an error. An unset
// variant becomes JSON null instead, so the two can be told apart.
std::optional<Json> toJson(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::UnknownType:
        return Json(nullptr);
    case QMetaType::Bool:
        return Json(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return Json(value.toLongLong());
    case QMetaType::Float:
    case QMetaType::Double:
        return Json(value.toDouble());
    case QMetaType::QColor: {
        const QColor colour = value.value<QColor>();
        // Opaque red reads as "#ff0000", and red with alpha 128 as "#80ff0000", with the alpha in
        // front.
        return Json(colour.name(colour.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb).toStdString());
    }
    case QMetaType::QUrl:
        return Json(value.toUrl().toString().toStdString());
    case QMetaType::QString:
        return Json(value.toString().toStdString());
    default:
        if (value.canConvert<QString>())
            return Json(value.toString().toStdString());
        return std::nullopt;
    }
}

// Colours compare without regard to case; numbers by value (1 equals 1.0).
bool sameValue(const Json &have, const Json &want)
{
    // Only a wanted text that starts with "#" ignores case: "#FF0000" equals "#ff0000", but
    // "Ready" differs from "ready". Colour names are not translated, so a wanted "red" does not
    // match "#ff0000".
    if (have.is_string() && want.is_string())
        return QString::fromStdString(have.get<std::string>())
                   .compare(QString::fromStdString(want.get<std::string>()),
                            text(want).startsWith(u'#') ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
    return have == want;
}

// Both 'c' and 'C' give Key_A + 2, which is Key_C, and 'C' adds Shift as well. Flags are only ever
// added to modifiers, so the caller has to start from a cleared value.
int keyFor(QChar character, Qt::KeyboardModifiers *modifiers)
{
    if (character.isLetter() && character.unicode() < 0x80) {
        if (character.isUpper())
            *modifiers |= Qt::ShiftModifier;
        return Qt::Key_A + (character.toUpper().unicode() - 'A');
    }
    // Qt's key codes for the rest of Latin-1 are the characters' own (upper-case) code points.
    if (character.unicode() >= 0x20 && character.unicode() <= 0xff)
        return character.toUpper().unicode();
    // The character itself still reaches the focused item, because type() sends it as the text of
    // the key event.
    return Qt::Key_unknown;
}

// Names must match exactly, including case. "Shift+Tab" is an entry of its own, not a sign that
// modifiers can be combined with other keys.
const QHash<QString, int> &namedKeys()
{
    static const QHash<QString, int> keys = {
        {QStringLiteral("Return"), Qt::Key_Return},       {QStringLiteral("Enter"), Qt::Key_Enter},
        {QStringLiteral("Tab"), Qt::Key_Tab},             {QStringLiteral("Backspace"), Qt::Key_Backspace},
        {QStringLiteral("Escape"), Qt::Key_Escape},       {QStringLiteral("Delete"), Qt::Key_Delete},
        {QStringLiteral("Left"), Qt::Key_Left},           {QStringLiteral("Right"), Qt::Key_Right},
        {QStringLiteral("Up"), Qt::Key_Up},               {QStringLiteral("Down"), Qt::Key_Down},
        {QStringLiteral("Home"), Qt::Key_Home},           {QStringLiteral("End"), Qt::Key_End},
        {QStringLiteral("Space"), Qt::Key_Space},         {QStringLiteral("Shift+Tab"), Qt::Key_Backtab},
    };
    return keys;
}

} // namespace

std::unique_ptr<Inspector> Inspector::listen(const QString &path, QString *error)
{
    dev_t device = 0;
    ino_t inode = 0;
    const int descriptor = makeSocket(path, &device, &inode, error);
    if (descriptor < 0)
        return nullptr;
    std::unique_ptr<Inspector> inspector(new Inspector(path, device, inode, descriptor));
    // The constructor cannot return an error, so a failed listen shows up here. Returning null
    // destroys the inspector, and its destructor removes the socket file made above.
    if (!inspector->m_server->isListening()) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, inspector->m_server->errorString());
        return nullptr;
    }
    return inspector;
}

Inspector::Inspector(const QString &path, dev_t device, ino_t inode, int descriptor)
    : m_server(std::make_unique<QLocalServer>()), m_path(path), m_device(device), m_inode(inode)
{
    m_clock.start();
    // The server takes the descriptor over when this succeeds. When it fails nobody else owns it,
    // so it is closed here.
    if (!m_server->listen(qintptr(descriptor)))
        close(descriptor);
    connect(m_server.get(), &QLocalServer::newConnection, this, &Inspector::accept);
    // Only set up here: handle() starts the timer when it parks a wait, and checkWaits() stops it
    // when none is left.
    m_waitTimer.setInterval(kWaitPollMs);
    connect(&m_waitTimer, &QTimer::timeout, this, &Inspector::checkWaits);
}

Inspector::~Inspector()
{
    // The connections go with the server; none may call back into what is being torn down here.
    m_waitTimer.stop();
    for (QLocalSocket *socket : m_connections.keys())
        socket->disconnect(this);
    m_server->disconnect(this);
    m_server.reset();
    // Only our own socket goes: something else may have been put at the path since.
    const QByteArray target = QFile::encodeName(m_path);
    struct stat now
    {};
    if (lstat(target.constData(), &now) == 0 && now.st_dev == m_device && now.st_ino == m_inode)
        unlink(target.constData());
}

void Inspector::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, {});
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            // The socket is still emitting this signal, so the event loop deletes it later. A wait
            // parked on the connection has gone with its entry in m_connections.
            socket->deleteLater();
        });
    }
}

void Inspector::readFrom(QLocalSocket *socket)
{
    auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    found->buffer += socket->readAll();
    // The limit is for one unfinished line; several whole requests arriving together may exceed
    // it. abort() can run the disconnected handler, which removes the entry, so found must not be
    // used afterwards.
    if (found->buffer.size() > kMaxLineBytes && !found->buffer.contains('\n')) {
        socket->abort();
        return;
    }
    processLines(socket);
}

void Inspector::processLines(QLocalSocket *socket)
{
    // Requests on one connection are answered in order: nothing is read past a pending wait.
    while (true) {
        // Looked up again in each round, because handling a request can run code that changes
        // m_connections and leaves an earlier iterator invalid.
        auto found = m_connections.find(socket);
        if (found == m_connections.end() || found->wait)
            return;
        const qsizetype end = found->buffer.indexOf('\n');
        if (end < 0)
            return;
        const QByteArray line = found->buffer.left(end).trimmed();
        // Taken out before the request is handled, so a line that parks a wait is not read a
        // second time when the wait ends.
        found->buffer.remove(0, end + 1);
        if (line.isEmpty())
            continue;
        // With exceptions switched off, a line that is not JSON yields a discarded value, which
        // the next check turns into an error answer. The connection stays open.
        const Json request = Json::parse(line.toStdString(), nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            send(socket, failure(QStringLiteral("a request is one JSON object per line")), Json());
            continue;
        }
        // No answer means that handle() parked a wait. The next round sees it and stops, and
        // checkWaits() sends the answer later.
        if (std::optional<Json> answer = handle(socket, request))
            send(socket, std::move(*answer), request);
    }
}

// Copies the request's "id" into the answer so the caller can match the two. A request with id 7
// whose answer is empty gets {"id":7,"ok":true}; a failure brings its own "ok" of false, which is
// kept. Lines that could not be parsed are passed with a null request and get no id.
void Inspector::send(QLocalSocket *socket, Json answer, const Json &request)
{
    Json out = Json::object();
    if (request.is_object() && request.contains("id"))
        out["id"] = request["id"];
    if (!answer.contains("ok"))
        out["ok"] = true;
    for (auto &[key, value] : answer.items())
        out[key] = value;
    socket->write(QByteArray::fromStdString(out.dump()) + '\n');
}

void Inspector::setWindow(QQuickWindow *window)
{
    m_window = window;
    // The scene may be drawn on a thread of its own, and a direct connection counts the frame
    // right there. The lambda captures m_frames rather than this, so it touches no other member
    // from that thread.
    if (window)
        connect(window, &QQuickWindow::frameSwapped, window, [frames = m_frames] { ++*frames; }, Qt::DirectConnection);
}

std::optional<Inspector::Json> Inspector::handle(QLocalSocket *socket, const Json &request)
{
    // The methods called below use m_window without testing it first, so this check has to stay
    // ahead of them.
    if (!m_window)
        return failure(QStringLiteral("there is no window"));
    const QString op = text(request.value("op", Json()));
    if (op == u"screen")
        return screen();
    if (op == u"names")
        return names();
    if (op == u"find")
        return find(request);
    if (op == u"read")
        return read(request);
    if (op == u"click")
        return click(request);
    if (op == u"type")
        return type(request);
    if (op == u"key")
        return key(request);
    if (op == u"screenshot")
        return screenshot(request);
    if (op == u"scroll")
        return scroll(request);
    if (op == u"frames")
        return Json{{"frames", m_frames->load()}};
    if (op == u"close") {
        // Closing waits for the event loop so that the answer is written first. With the window as
        // the timer's context, nothing runs if it is destroyed before then.
        QTimer::singleShot(0, m_window, [window = m_window] {
            if (window)
                window->close();
        });
        return Json::object();
    }
    if (op == u"wait") {
        Json answer;
        if (waitIsOver(request, &answer))
            return answer;
        const Json timeout = request.value("timeout", Json(kDefaultWaitMs));
        // A timeout of 500000 is cut to 180000, -5 becomes 0, and a value that is no number gives
        // 10000. Even with 0 the answer comes at the next poll, not at once.
        const qint64 period = timeout.is_number() ? qBound<qint64>(0, timeout.get<qint64>(), kLongestWaitMs) : kDefaultWaitMs;
        m_connections[socket].wait = PendingWait{request, m_clock.elapsed() + period};
        if (!m_waitTimer.isActive())
            m_waitTimer.start();
        return std::nullopt;
    }
    return failure(QStringLiteral("unknown op \"%1\"").arg(op));
}

void Inspector::checkWaits()
{
    bool anyLeft = false;
    // A copy of the keys, since answering and processLines() can change the map during the loop.
    // For the same reason each socket is looked up again before use.
    const QList<QLocalSocket *> sockets = m_connections.keys();
    for (QLocalSocket *socket : sockets) {
        auto found = m_connections.find(socket);
        if (found == m_connections.end() || !found->wait)
            continue;
        Json answer;
        // Lateness is noted here, but the condition is tried first, so a state reached just in
        // time for the last poll still counts as success.
        const bool late = m_clock.elapsed() >= found->wait->deadline;
        if (m_window && waitIsOver(found->wait->request, &answer)) {
            // answered below
        } else if (late || !m_window) {
            answer["ok"] = false;
            // waitIsOver() left what it saw under "last". It stays in the answer as a member and
            // is also quoted in the message, so the caller learns how things stood.
            answer["error"] = QStringLiteral("timed out; %1").arg(QString::fromStdString(answer.value("last", Json("")).dump()))
                                  .toStdString();
        } else {
            anyLeft = true;
            continue;
        }
        // Copied because the request lives inside the wait that is cleared next. The wait must be
        // cleared before processLines() runs, since that stops at a pending one.
        const Json request = found->wait->request;
        found->wait.reset();
        send(socket, std::move(answer), request);
        processLines(socket);
        // Lines held back behind the old wait have just been handled, and one of them may have
        // parked a new wait. Without this check the timer would stop and that wait would not be
        // polled.
        if (m_connections.contains(socket) && m_connections[socket].wait)
            anyLeft = true;
    }
    if (!anyLeft)
        m_waitTimer.stop();
}

bool Inspector::waitIsOver(const Json &request, Json *answer) const
{
    if (request.contains("screen")) {
        const Json now = screen();
        // The right screen name is not enough: while a transition runs or a popup is still
        // closing, the wait goes on.
        if (!now["busy"].get<bool>() && now["screen"] == request["screen"]) {
            *answer = now;
            addMomentOf(request, answer);
            return true;
        }
        (*answer)["last"] = now;
        return false;
    }
    const Json want = request.value("value", Json());
    // An item not there (yet) reads as null.
    const Json got = read(request);
    // read() leaves "ok" out when it succeeds, so a missing member counts as true. A failed read
    // becomes null, and a wait whose "value" is null therefore ends when the item is absent.
    const Json have = got.value("ok", true) ? got.value("value", Json()) : Json();
    (*answer)["last"] = have;
    // "pattern": a regular expression the value's text must match, instead of an exact "value".
    if (request.contains("pattern")) {
        // The pattern may match anywhere in the text, so "^" and "$" are needed to cover all of
        // it. An invalid pattern matches nothing, and the wait then runs until its timeout.
        const QRegularExpression pattern(text(request["pattern"]));
        if (!have.is_string() || !pattern.isValid() || !pattern.match(text(have)).hasMatch())
            return false;
    } else if (!sameValue(have, want)) {
        return false;
    }
    *answer = Json{{"value", have}};
    addMomentOf(request, answer);
    return true;
}

void Inspector::addMomentOf(const Json &request, Json *answer) const
{
    // What else is on screen at this very moment: a state that passes quickly can still be
    // checked and pictured whole.
    if (request.contains("read") && request["read"].is_array()) {
        Json values = Json::array();
        for (const Json &wanted : request["read"]) {
            // A read that fails puts its whole error object into the list, so the results keep the
            // order and number of the entries asked for.
            const Json got = wanted.is_object() ? read(wanted) : failure(QStringLiteral("each \"read\" is an object"));
            values.push_back(got.value("ok", true) ? got.value("value", Json()) : got);
        }
        (*answer)["read"] = values;
    }
    if (request.contains("screenshot"))
        (*answer)["screenshot"] = screenshot(Json{{"path", request["screenshot"]}});
}

// For "settings/save" this finds the objects named "settings", then those named "save" at any
// depth below them, not just direct children. When a step finds nothing, the error gives the path
// up to and including that step.
QObject *Inspector::resolve(const Json &request, QString *error) const
{
    const QString path = text(request.value("item", Json()));
    if (path.isEmpty()) {
        *error = QStringLiteral("no \"item\" named");
        return nullptr;
    }
    QList<QObject *> scope = everything(m_window);
    QList<QObject *> matches;
    const QStringList names = path.split(u'/');
    for (qsizetype i = 0; i < names.size(); ++i) {
        matches.clear();
        for (QObject *object : std::as_const(scope))
            if (object->objectName() == names[i] && !matches.contains(object))
                matches.append(object);
        if (matches.isEmpty()) {
            *error = QStringLiteral("no item \"%1\"").arg(names.mid(0, i + 1).join(u'/'));
            return nullptr;
        }
        // If one match lies inside another, their subtrees overlap and scope holds some objects
        // twice; the contains() check above keeps matches distinct. A match is not part of its own
        // scope, so "a/a" needs two objects, one inside the other.
        if (i + 1 < names.size()) {
            scope.clear();
            for (QObject *match : std::as_const(matches))
                for (QObject *inner : everything(match))
                    if (inner != match)
                        scope.append(inner);
        }
    }
    QList<QObject *> shown;
    for (QObject *match : std::as_const(matches))
        if (isShown(match))
            shown.append(match);
    // The index counts shown matches only, as long as there is one: with three matches of which
    // the first is hidden, index 0 means the second. A value that is not a whole number counts as
    // 0.
    const Json indexValue = request.value("index", Json(0));
    const qsizetype index = indexValue.is_number_integer() ? indexValue.get<qsizetype>() : 0;
    // Hidden matches still answer reads (a hidden label is there, not shown).
    const QList<QObject *> &pool = shown.isEmpty() ? matches : shown;
    if (index < 0 || index >= pool.size()) {
        *error = QStringLiteral("\"%1\" has %2 shown matches, none at index %3").arg(path).arg(shown.size()).arg(index);
        return nullptr;
    }
    return pool[index];
}

Inspector::Json Inspector::screen() const
{
    Json answer = {{"screen", ""}, {"busy", false}, {"dialogs", Json::array()}};
    for (QObject *object : everything(m_window)) {
        if (object->objectName() == u"screenStack") {
            const auto *current = object->property("currentItem").value<QQuickItem *>();
            answer["screen"] = current ? current->objectName().toStdString() : std::string();
            // Combined with the old value instead of replacing it, because a popup met earlier in
            // the walk may already have set "busy".
            answer["busy"] = answer["busy"].get<bool>() || object->property("busy").toBool();
        } else if (isPopup(object)) {
            const bool opened = object->property("opened").toBool();
            // A popup on its way in or out (a side menu closing) still takes the pointer: the
            // screen is not settled until it is gone.
            if (!opened && object->property("visible").toBool())
                answer["busy"] = true;
            if (opened && !object->objectName().isEmpty())
                answer["dialogs"].push_back(object->objectName().toStdString());
        }
    }
    // Empty when nothing has the focus, and also when the focused item has no objectName.
    QQuickItem *focus = m_window->activeFocusItem();
    answer["focus"] = focus ? focus->objectName().toStdString() : std::string();
    return answer;
}

Inspector::Json Inspector::names() const
{
    QStringList found;
    // Each name appears once, even when several shown objects share it; "index" in a later request
    // picks among them.
    for (QObject *object : everything(m_window))
        if (!object->objectName().isEmpty() && isShown(object) && !found.contains(object->objectName()))
            found.append(object->objectName());
    found.sort();
    Json list = Json::array();
    for (const QString &name : std::as_const(found))
        list.push_back(name.toStdString());
    return Json{{"names", list}};
}

Inspector::Json Inspector::find(const Json &request) const
{
    QString error;
    QObject *object = resolve(request, &error);
    // An item that is not there is a valid answer here, not a failure: send() still adds "ok" as
    // true, and "reason" carries the message from resolve().
    if (!object)
        return Json{{"found", false}, {"reason", error.toStdString()}};
    Json answer = {{"found", true}, {"type", object->metaObject()->className()}, {"shown", isShown(object)}};
    if (QQuickItem *item = visualItem(object)) {
        // The box is in window coordinates and encloses the item after scaling or rotation, so its
        // size can differ from the item's own width and height. Objects without a visual item get
        // no geometry at all.
        const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        answer["x"] = box.x();
        answer["y"] = box.y();
        answer["width"] = box.width();
        answer["height"] = box.height();
        answer["enabled"] = item->isEnabled();
    }
    return answer;
}

Inspector::Json Inspector::read(const Json &request) const
{
    QString error;
    QObject *object = resolve(request, &error);
    const QString path = text(request.value("property", Json()));
    // Answered before the check for a missing object, so an absent item gives false instead of an
    // error. A wait can use this to see an item appear or go.
    if (path == u"found")
        return Json{{"value", object != nullptr}};
    if (!object)
        return failure(error);
    if (path.isEmpty())
        return failure(QStringLiteral("no \"property\" named"));
    // "border.color": through grouped properties, which are objects of their own.
    const QStringList steps = path.split(u'.');
    QVariant value;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const QByteArray name = steps[i].toUtf8();
        // Tested by name first, because property() returns an invalid value for an unknown name
        // and an unset one alike. In "width.color" the first step is a number, so object is null
        // at the second and the error reads: null has no property "width.color".
        if (!object || (object->metaObject()->indexOfProperty(name.constData()) < 0 &&
                        !object->dynamicPropertyNames().contains(name)))
            return failure(QStringLiteral("%1 has no property \"%2\"")
                               .arg(object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("null"),
                                    steps.mid(0, i + 1).join(u'.')));
        value = object->property(name.constData());
        if (i + 1 < steps.size())
            object = value.value<QObject *>();
    }
    const std::optional<Json> converted = toJson(value);
    if (!converted)
        return failure(QStringLiteral("\"%1\" is not a plain value").arg(path));
    return Json{{"value", *converted}};
}

// resolve() falls back to hidden matches, which suits reading but not input, so they are turned
// away here. An object with no item to draw, such as a view model, is refused as well.
QQuickItem *Inspector::shownItem(const Json &request, QString *error) const
{
    QObject *object = resolve(request, error);
    if (!object)
        return nullptr;
    QQuickItem *item = visualItem(object);
    if (!item || !isShown(object)) {
        *error = QStringLiteral("\"%1\" is not shown").arg(text(request.value("item", Json())));
        return nullptr;
    }
    return item;
}

Inspector::Json Inspector::click(const Json &request)
{
    QString error;
    QQuickItem *item = shownItem(request, &error);
    if (!item)
        return failure(error);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // Only the centre has to be inside the window. For an item further down a list, the caller
    // uses scroll() first.
    if (!QRectF(QPointF(0, 0), m_window->size()).contains(centre))
        return failure(QStringLiteral("the centre of \"%1\" is outside the window").arg(text(request.value("item", Json()))));
    const QPointF global = m_window->mapToGlobal(centre);
    // The pointer arrives, presses and lets go, each delivered through the window like a
    // windowing system's own events, so whatever lies on top at that point gets them.
    const struct
    {
        QEvent::Type type;
        Qt::MouseButton button;
        Qt::MouseButtons buttons;
    } steps[] = {
        {QEvent::MouseMove, Qt::NoButton, Qt::NoButton},
        {QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton},
        {QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton},
    };
    for (const auto &step : steps) {
        QMouseEvent event(step.type, centre, centre, global, step.button, step.buttons, Qt::NoModifier);
        // The times come from one running clock, so code that measures the gap between two events
        // sees the real one.
        event.setTimestamp(quint64(m_clock.elapsed()));
        QGuiApplication::sendEvent(m_window, &event);
        // A handler may have closed and destroyed the window, and the remaining steps would then
        // have no receiver.
        if (!m_window)
            break;
    }
    // Tells where the pointer went, not that the item took the click: something lying on top may
    // have received it.
    return Json{{"x", centre.x()}, {"y", centre.y()}};
}

Inspector::Json Inspector::scroll(const Json &request)
{
    QString error;
    QQuickItem *item = shownItem(request, &error);
    if (!item)
        return failure(error);
    // The search starts at the parent, so an item that is itself scrollable is brought into view
    // by the area around it and does not scroll its own content.
    QQuickItem *area = item->parentItem();
    while (area && !area->inherits("QQuickFlickable"))
        area = area->parentItem();
    const QRectF window(QPointF(0, 0), m_window->size());
    // The scrolling area may itself reach past the window's edge, so only the part inside the
    // window counts as visible. Without such an area the whole window is used.
    const QRectF visible = area ? area->mapRectToScene(QRectF(0, 0, area->width(), area->height())).intersected(window) : window;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    if (visible.contains(centre))
        return Json{{"inView", true}};
    if (!area)
        return failure(QStringLiteral("\"%1\" is out of view and in nothing that scrolls").arg(text(request.value("item", Json()))));
    // One notch of a mouse wheel over the scrolling area, towards the item.
    const QPointF at = visible.center();
    // 120 units are one wheel notch, and a negative value moves the view down. With the visible
    // part ending at 600, a centre at 900 gives -120, and one at -40 gives 120.
    const int notch = centre.y() > visible.bottom() ? -120 : 120;
    QWheelEvent wheel(at, m_window->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    wheel.setTimestamp(quint64(m_clock.elapsed()));
    QGuiApplication::sendEvent(m_window, &wheel);
    // One request turns the wheel by one notch at most, so the caller repeats it until "inView" is
    // true. The position is measured again on the next request, after the view has had time to
    // move.
    return Json{{"inView", false}};
}

void Inspector::sendKey(int keyCode, Qt::KeyboardModifiers modifiers, const QString &typed)
{
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        // Tested before each event, since the key press may close the window and leave the release
        // without a receiver.
        if (!m_window)
            return;
        QKeyEvent event(type, keyCode, modifiers, typed);
        event.setTimestamp(quint64(m_clock.elapsed()));
        QGuiApplication::sendEvent(m_window, &event);
    }
}

Inspector::Json Inspector::type(const Json &request)
{
    if (!request.contains("text") || !request["text"].is_string())
        return failure(QStringLiteral("no \"text\" to type"));
    const QString typed = text(request["text"]);
    // The window passes key events on to its focus item, so without one the typed text would go
    // nowhere.
    if (!m_window->activeFocusItem())
        return failure(QStringLiteral("nothing has the keyboard focus; click the field first"));
    for (const QChar character : typed) {
        // Cleared for each character because keyFor() only adds flags: in "Ab" the Shift of 'A'
        // must not carry over to 'b'.
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
        const int code = keyFor(character, &modifiers);
        sendKey(code, modifiers, QString(character));
    }
    return Json::object();
}

Inspector::Json Inspector::key(const Json &request)
{
    const QString name = text(request.value("key", Json()));
    const auto found = namedKeys().find(name);
    if (found == namedKeys().end())
        return failure(QStringLiteral("unknown key \"%1\"; known: %2").arg(name, QStringList(namedKeys().keys()).join(u' ')));
    // The text a keyboard would send along with the key. Keys that write nothing, such as the
    // arrows, Home and End, are sent with an empty text.
    const QString typed = *found == Qt::Key_Return || *found == Qt::Key_Enter ? QStringLiteral("\r")
                          : *found == Qt::Key_Tab                             ? QStringLiteral("\t")
                          : *found == Qt::Key_Space                           ? QStringLiteral(" ")
                          : *found == Qt::Key_Backspace                       ? QStringLiteral("\b")
                          : *found == Qt::Key_Escape                          ? QStringLiteral("\x1b")
                                                                              : QString();
    // Shift+Tab arrives as the windowing system delivers it: Backtab, with Shift held.
    sendKey(*found, *found == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier, typed);
    return Json::object();
}

Inspector::Json Inspector::screenshot(const Json &request) const
{
    const QString path = text(request.value("path", Json()));
    // A relative path would be taken from this process's working directory, which need not be the
    // caller's.
    if (path.isEmpty() || QDir::isRelativePath(path))
        return failure(QStringLiteral("a screenshot needs an absolute \"path\""));
    const QImage image = m_window->grabWindow();
    if (image.isNull())
        return failure(QStringLiteral("the window could not be grabbed"));
    // The format is fixed, so the file holds PNG data whatever its name ends in.
    QImageWriter writer(path, "png");
    if (!writer.write(image))
        return failure(QStringLiteral("%1: %2").arg(path, writer.errorString()));
    // These are the picture's own pixels. On a display scaled by 2, a window 800 wide gives 1600
    // here, while click() and find() go on using 800.
    return Json{{"width", image.width()}, {"height", image.height()}};
}

} // namespace lumivane::host
