// The command line's commands, carried out with the holders and operations the screens use.
#include "app/control/control_commands.h"

#include "app/control/problem_report.h"
#include "app/control/status_tracker.h"
#include "app/core/owner_guard.h"
#include "app/core/settings.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/notices.h"
#include "app/shell/user_settings.h"
#include "app/storage/preferences_store.h"

#include <QTimer>

#include <memory>

namespace lumivane {

using Json = nlohmann::ordered_json;

// Looks twice: first for a location whose whole name is the target, then for a location and
// sub-server on either side of a slash. With "germany/frankfurt 1" and no location of that whole
// name, the slash at 7 splits it into "germany" and "frankfurt 1", and the answer holds the
// indexes of both. The first match in list order wins. A location without sub-servers does not
// match, as index 0 would point at nothing.
std::optional<LocationChoice> findLocation(const QList<Server> &locations, const QString &target)
{
    const QString wanted = target.trimmed();
    // Trims the list's name only: the second argument has to come already trimmed, as `wanted`,
    // `location` and `subServer` do.
    const auto same = [](const QString &a, const QString &b) { return a.trimmed().compare(b, Qt::CaseInsensitive) == 0; };
    for (int i = 0; i < locations.size(); ++i)
        if (same(locations[i].name(), wanted) && !locations[i].subServers().isEmpty())
            return LocationChoice{i, 0};
    // Either name may itself hold a slash, so the splits are tried from left to right: "A/B/C" is
    // read as "A" with "B/C" first, then as "A/B" with "C".
    for (qsizetype slash = wanted.indexOf(QLatin1Char('/')); slash >= 0; slash = wanted.indexOf(QLatin1Char('/'), slash + 1)) {
        const QString location = wanted.left(slash).trimmed();
        const QString subServer = wanted.mid(slash + 1).trimmed();
        for (int i = 0; i < locations.size(); ++i) {
            // The search goes on after a location that lacks the sub-server, so a second location
            // of the same name is still looked through.
            if (!same(locations[i].name(), location))
                continue;
            const QList<SubServer> &subs = locations[i].subServers();
            for (int j = 0; j < subs.size(); ++j)
                if (same(subs[j].name(), subServer))
                    return LocationChoice{i, j};
        }
    }
    return std::nullopt;
}

// Having no value is kept apart from false, so that `settings` can refuse a misspelt word instead
// of switching something off. Case and outer spaces do not count: " On " gives true.
std::optional<bool> switchValue(const QString &value)
{
    const QString v = value.trimmed().toLower();
    if (v == QLatin1String("on") || v == QLatin1String("true") || v == QLatin1String("yes") || v == QLatin1String("1"))
        return true;
    if (v == QLatin1String("off") || v == QLatin1String("false") || v == QLatin1String("no") || v == QLatin1String("0"))
        return false;
    return std::nullopt;
}

namespace control_commands {
namespace {

const QString kConnected = QStringLiteral("Connected");
const QString kDisconnected = QStringLiteral("Disconnected");

// The snapshot is taken at the call, so a wait that ends later reports the state it ended in, not
// the one it began with. The reply is final; a watch has to build its own.
ControlReply statusReply(int exitCode = 0, const QString &error = {})
{
    return {StatusTracker::instance()->snapshot(), exitCode, error, true};
}

// Leaves the output null, so the caller gets only the error line and the exit code. Used where a
// command is refused or cannot be carried out, while `statusReply` also shows the connection.
ControlReply failure(const QString &error, int exitCode = kControlFailure)
{
    return {{}, exitCode, error, true};
}

// Makes sure the tracker exists before a command acts on the provider, because the replies and
// `waitFor` depend on its snapshot and its signal.
MainProvider *mainProvider()
{
    StatusTracker::instance();
    return AppScope::instance().mainProvider();
}

// The argument is in seconds and may have a fraction: 2.5 becomes 2500 ms, and anything below a
// millisecond is cut off. The fallback applies only when "timeout" is absent; text that is no
// number reads as 0.
std::chrono::milliseconds timeLimit(const QVariantMap &arguments, double fallbackSeconds)
{
    return std::chrono::milliseconds(qint64(arguments.value(QStringLiteral("timeout"), fallbackSeconds).toDouble() * 1000));
}

// Waits within `job` until `settled` says the command is done, a failure about the connection is
// shown, or the time runs out; answers once.
void waitFor(QObject *job, std::chrono::milliseconds limit, std::function<std::optional<ControlReply>()> settled,
             ControlReplier reply, QString timeoutText)
{
    // Shared by the copies of `finish` in the tracker, notice and timer connections. The flag is
    // set before `reply` runs, so whichever comes first answers and the others do nothing, even if
    // they fire before the job is deleted.
    auto answered = std::make_shared<bool>(false);
    auto finish = [answered, reply](const ControlReply &answer) {
        if (std::exchange(*answered, true))
            return;
        reply(answer);
    };
    auto check = [finish, settled] {
        if (const std::optional<ControlReply> answer = settled())
            finish(*answer);
    };
    // `job` is the context of the connections and the parent of the timer, so deleting it ends the
    // whole wait without an answer.
    QObject::connect(StatusTracker::instance(), &StatusTracker::changed, job, check);
    // Ends the wait with the text the user would see, without waiting for the time limit. Notices
    // on other subjects are passed over, since they say nothing about this command.
    QObject::connect(Notices::instance(), &Notices::failureShown, job, [finish](const QString &text, bool aboutConnection) {
        if (aboutConnection)
            finish(statusReply(kControlFailure, text));
    });
    auto *timer = new QTimer(job);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, job, [finish, timeoutText] { finish(statusReply(kControlFailure, timeoutText)); });
    timer->start(limit);
    // The state waited for may already be there, and then no further change need come to report
    // it. This runs after the connections are made, so nothing falls between the look and the
    // listening.
    check();
}

// A missing value and a store that cannot be read both count as no consent, so the connect is
// refused in either case.
QCoro::Task<bool> hasConsent()
{
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        co_return store->getBool(QStringLiteral("user_consent")).value_or(false);
    } catch (const StoreError &) {
        co_return false;
    }
}

// Checks consent, then servers, then the target, and starts a connection only when all three hold.
// `arguments` is taken by value because the caller's map may be gone when the coroutine resumes
// after the consent lookup.
QCoro::Task<void> connectAfterConsent(QVariantMap arguments, QObject *job, ControlReplier reply)
{
    // The caller may cancel while the store is being opened, which deletes `job`. The guard tells
    // so after the await, before `job` is used as a context or a reply goes out.
    const OwnerGuard owner(job);
    const bool consent = co_await hasConsent();
    if (owner.gone())
        co_return;
    if (!consent) {
        reply(failure(QStringLiteral("accept Lumivane's terms first: open its window once (run lumivane on a desktop) "
                                     "and tick the box")));
        co_return;
    }
    MainProvider *main = mainProvider();
    if (!main->hasServers()) {
        reply(failure(QStringLiteral("no servers yet: the client is still loading the server list, or cannot reach it; "
                                     "try again in a moment")));
        co_return;
    }
    // Read before anything is started: whether to act at all, and whether an old connection has to
    // go first, both depend on the state as the command found it.
    const QString status = main->connectionStatus();
    const QString target = arguments.value(QStringLiteral("target")).toString();
    bool leaving = false; // a change of location disconnects first: its "Connected" comes after that
    if (!target.isEmpty()) {
        const std::optional<LocationChoice> choice = findLocation(main->servers().servers, target);
        if (!choice) {
            reply(failure(QStringLiteral("no location \"%1\"; lumivane locations lists them").arg(target)));
            co_return;
        }
        // Asking for the location already in use does nothing while it is connected or on its way.
        // From "Disconnected" or "Error" the same choice still starts a connect, and a different
        // choice is carried out in any state.
        const bool same = choice->server == main->selectedServerIndex() && choice->subServer == main->selectedSubServerIndex();
        if (!(same && status != kDisconnected && status != QLatin1String("Error"))) {
            leaving = status == kConnected;
            main->changeServerAndSubServer(choice->server, choice->subServer, nullptr); // not waited for
        }
    } else if (status == kDisconnected || status == QLatin1String("Error")) {
        main->connectToWireguard(main->getRandomServerDomain()); // as the main button does; not waited for
    }
    if (!arguments.value(QStringLiteral("wait")).toBool()) {
        reply(statusReply());
        co_return;
    }
    const std::chrono::milliseconds limit = timeLimit(arguments, 60);
    // Guards against taking the old connection for the new one. When changing from a connected
    // location it starts false: the first look still sees "Connected" and is ignored, a later
    // "Connecting" sets it true, and the next "Connected" answers. Otherwise it starts true. It
    // sits behind a shared pointer because the lambda is copied on its way into the connections,
    // and the copies must see the same value.
    auto left = std::make_shared<bool>(!leaving);
    waitFor(
        job, limit,
        [main = QPointer<MainProvider>(main), left]() -> std::optional<ControlReply> {
            // The provider can go away while the job is still waiting; the guarded pointer turns
            // that into an answer rather than a call on a deleted object.
            if (!main)
                return failure(QStringLiteral("the client is closing"));
            const QString now = main->connectionStatus();
            if (now != kConnected)
                *left = true;
            if (now == kConnected && *left)
                return statusReply();
            if (now == QLatin1String("Error"))
                return statusReply(kControlFailure, QStringLiteral("the connection failed; lumivane report tells support why"));
            return std::nullopt;
        },
        reply, QStringLiteral("not connected after %1 s; lumivane status tells how it stands").arg(limit.count() / 1000.0));
}

} // namespace

// Without "watch" it gives one final reply. With it, the replies are marked as not final, which
// keeps the job, and with it the connection to the tracker, until the caller cancels.
void status(const QVariantMap &arguments, QObject *job, ControlReplier reply)
{
    StatusTracker *tracker = StatusTracker::instance();
    if (!arguments.value(QStringLiteral("watch")).toBool()) {
        reply(statusReply());
        return;
    }
    // One answer now, then one at each change of what a watch reports; it ends with its caller.
    auto last = std::make_shared<Json>(StatusTracker::watchedPart(tracker->snapshot()));
    reply({tracker->snapshot(), 0, {}, false});
    QObject::connect(tracker, &StatusTracker::changed, job, [tracker, last, reply] {
        Json now = tracker->snapshot();
        Json part = StatusTracker::watchedPart(now);
        // The tracker also signals changes outside the watched part; without this comparison the
        // caller would get the same lines again.
        if (part == *last)
            return;
        *last = std::move(part);
        // `now` is given away only here, after the watched part has been taken from it.
        reply({std::move(now), 0, {}, false});
    });
}

// Returns as soon as the coroutine first suspends; refusals, too, come through `reply` and not
// from this call.
void connect(const QVariantMap &arguments, QObject *job, ControlReplier reply)
{
    connectAfterConsent(arguments, job, std::move(reply)); // not waited for: it answers through `reply`
}

// Being at rest takes both conditions, here and in the wait below: a status of "Disconnected"
// while a connect is still under way has to be stopped as well.
void disconnect(const QVariantMap &arguments, QObject *job, ControlReplier reply)
{
    MainProvider *main = mainProvider();
    if (main->connectionStatus() == kDisconnected && !main->isConnecting()) {
        reply(statusReply());
        return;
    }
    main->disconnectWireguard(nullptr); // no question asked: the command is the answer; not waited for
    if (!arguments.value(QStringLiteral("wait")).toBool()) {
        reply(statusReply());
        return;
    }
    const std::chrono::milliseconds limit = timeLimit(arguments, 30);
    waitFor(
        job, limit,
        [main = QPointer<MainProvider>(main)]() -> std::optional<ControlReply> {
            // A provider that is gone counts as done here, whereas the wait in
            // `connectAfterConsent` reports it as a failure.
            if (!main || (main->connectionStatus() == kDisconnected && !main->isConnecting()))
                return statusReply();
            return std::nullopt;
        },
        reply, QStringLiteral("not disconnected after %1 s; lumivane status tells how it stands").arg(limit.count() / 1000.0));
}

// Gives the names `findLocation` accepts, in the provider's order. A sub-server is marked as
// selected only if both indexes match, since the sub-server index alone repeats from one location
// to the next. With no servers loaded the list is empty and the exit code still 0.
void locations(ControlReplier reply)
{
    const MainProvider *main = mainProvider();
    Json list = Json::array();
    const QList<Server> &servers = main->servers().servers;
    for (int i = 0; i < servers.size(); ++i) {
        Json subServers = Json::array();
        const QList<SubServer> &subs = servers[i].subServers();
        for (int j = 0; j < subs.size(); ++j)
            subServers.push_back({{"name", subs[j].name().toStdString()},
                                  {"selected", i == main->selectedServerIndex() && j == main->selectedSubServerIndex()}});
        // The JSON library turns a braced list of pairs that start with a string into an object,
        // so this appends one object with two members, not a nested array.
        list.push_back({{"name", servers[i].name().toStdString()}, {"subServers", std::move(subServers)}});
    }
    reply({Json{{"version", kControlJsonVersion}, {"locations", std::move(list)}}, 0, {}, true});
}

// Reads when "value" is absent and writes when it is present. Without a name, reading gives all
// switches. A wrong name or value ends with the usage code, a failed save with the failure code.
void settings(const QVariantMap &arguments, ControlReplier reply)
{
    UserSettings *choices = UserSettings::instance();
    const QString name = arguments.value(QStringLiteral("name")).toString();
    // Reads the values at the call, so using it after `setSwitch` shows the new state. It
    // dereferences without a check: a name listed in `switchNames` must also be known to
    // `switchValue` of the same class.
    const auto current = [choices](const QString &only) {
        Json values = Json::object();
        for (const QString &each : UserSettings::switchNames())
            if (only.isEmpty() || each == only)
                values[each.toStdString()] = *choices->switchValue(each);
        return Json{{"version", kControlJsonVersion}, {"settings", std::move(values)}};
    };
    // Has to come before `current(name)`, which would answer an unknown name with an empty object
    // and exit code 0.
    if (!name.isEmpty() && !choices->switchValue(name)) {
        reply(failure(QStringLiteral("no setting \"%1\"; the settings are %2")
                          .arg(name, UserSettings::switchNames().join(QStringLiteral(", "))),
                      kControlUsage));
        return;
    }
    if (!arguments.contains(QStringLiteral("value"))) {
        reply({current(name), 0, {}, true});
        return;
    }
    const QString text = arguments.value(QStringLiteral("value")).toString();
    const std::optional<bool> value = switchValue(text);
    if (!value) {
        reply(failure(QStringLiteral("%1 is on or off, not \"%2\"").arg(name, text), kControlUsage));
        return;
    }
    QString error;
    // A failed save still sends the current values along with the error, because the switch is in
    // force for this run even though it was not stored.
    if (!choices->setSwitch(name, *value, &error)) {
        reply({current(name), kControlFailure, QStringLiteral("%1 holds until Lumivane closes, but was not kept: %2").arg(name, error),
               true});
        return;
    }
    reply({current(name), 0, {}, true});
}

// Reads the stored sign-in data only. The guard is asked on both ways out of the await, since the
// caller may have gone whether the store opened or failed.
QCoro::Task<void> account(QObject *job, ControlReplier reply)
{
    const OwnerGuard owner(job);
    std::optional<QString> token, email, social;
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        token = store->getString(QStringLiteral("token"));
        email = store->getString(QStringLiteral("email"));
        social = store->getString(QStringLiteral("social"));
    } catch (const StoreError &error) {
        if (!owner.gone())
            reply(failure(QStringLiteral("the stores cannot be read: ") + error.message()));
        co_return;
    }
    if (owner.gone())
        co_return;
    // An empty token counts as signed out, and a sign-in outranks the guest mark. With an empty
    // token, "social" stored as "true" and an email present, the answer is signedIn false, guest
    // true and email null.
    const bool signedIn = token && !token->isEmpty();
    const bool guest = !signedIn && social == QLatin1String("true");
    Json out{{"version", kControlJsonVersion}, {"signedIn", signedIn}, {"guest", guest}};
    out["email"] = signedIn && email ? Json(email->toStdString()) : Json();
    reply({std::move(out), 0, {}, true});
}

// `arguments` is a reference to the caller's map, so the path is copied out before the first
// await; nothing may read the map after it.
QCoro::Task<void> report(const QVariantMap &arguments, QObject *job, ControlReplier reply)
{
    const OwnerGuard owner(job);
    const QString path = arguments.value(QStringLiteral("output")).toString();
    const ProblemReport made = co_await makeProblemReport(path);
    // A cancel during the work drops only the reply: `makeProblemReport` does not know the job and
    // finishes its file regardless.
    if (owner.gone())
        co_return;
    if (!made.error.isEmpty()) {
        reply(failure(made.error + QStringLiteral("; name another file with --output")));
        co_return;
    }
    reply({Json{{"version", kControlJsonVersion}, {"path", made.path.toStdString()}}, 0, {}, true});
}

} // namespace control_commands
} // namespace lumivane
