#include "host/linux/widgets_tray.h"

#include <QFile>

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace lumivane::host {
namespace {

// Both libdbus and libxcb are loaded by Qt anyway, so asking them first costs no memory. A panel
// that hangs must not hold up the start for more than this.
constexpr int kBusTimeoutMs = 100;

const WidgetsTrayLibrary *&loaded()
{
    static const WidgetsTrayLibrary *library = nullptr;
    return library;
}

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The platform Qt will pick, as it picks it: "-platform NAME", then QT_QPA_PLATFORM, then the
// session's type; the first of a list counts.
bool platformIsXcb(const QStringList &arguments)
{
    QString platform = QString::fromStdString(environment("QT_QPA_PLATFORM"));
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i)
        if (arguments.at(i) == QLatin1String("-platform") || arguments.at(i) == QLatin1String("--platform"))
            platform = arguments.at(i + 1);
    if (platform.isEmpty())
        return environment("XDG_SESSION_TYPE") != "wayland" && !environment("DISPLAY").empty();
    return platform.section(QLatin1Char(';'), 0, 0).startsWith(QLatin1String("xcb"));
}

// True when the session bus has a StatusNotifierWatcher that says a host shows its items; false
// without a bus, without a watcher, or when it does not answer in time.
bool statusNotifierHostRegistered()
{
    std::string address = environment("DBUS_SESSION_BUS_ADDRESS");
    if (address.empty()) {
        // Never libdbus's own fallback, which may launch a bus for the X display.
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        if (runtime.empty() || access((runtime + "/bus").c_str(), F_OK) != 0)
            return false;
        address = "unix:path=" + runtime + "/bus";
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *bus = dbus_connection_open_private(address.c_str(), &error);
    bool registered = false;
    if (bus) {
        dbus_connection_set_exit_on_disconnect(bus, false);
        if (dbus_bus_register(bus, &error)) {
            DBusMessage *call = dbus_message_new_method_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                             "org.freedesktop.DBus.Properties", "Get");
            const char *interface = "org.kde.StatusNotifierWatcher";
            const char *property = "IsStatusNotifierHostRegistered";
            dbus_message_set_auto_start(call, false);
            dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
            if (DBusMessage *reply = dbus_connection_send_with_reply_and_block(bus, call, kBusTimeoutMs, &error)) {
                DBusMessageIter iter;
                DBusMessageIter variant;
                if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
                    dbus_message_iter_recurse(&iter, &variant);
                    if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
                        dbus_bool_t value = false;
                        dbus_message_iter_get_basic(&variant, &value);
                        registered = value;
                    }
                }
                dbus_message_unref(reply);
            }
            dbus_message_unref(call);
        }
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
    dbus_error_free(&error);
    return registered;
}

// True when a tray manager owns the default screen's XEmbed tray selection.
bool xembedTrayOwned()
{
    int screen = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screen);
    bool owned = false;
    if (!xcb_connection_has_error(connection)) {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.c_str()), nullptr);
        if (atom) {
            xcb_get_selection_owner_reply_t *owner =
                xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
            owned = owner && owner->owner != XCB_NONE;
            free(owner);
            free(atom);
        }
    }
    xcb_disconnect(connection);
    return owned;
}

QString besideProgram()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const QString program = QString::fromLocal8Bit(path, length);
    const QString folder = program.left(program.lastIndexOf(QLatin1Char('/')));
    // Installed, our libraries sit in lib/ beside the program; in a build tree, beside it.
    for (const QString &candidate : {folder + QStringLiteral("/lib/"), folder + QStringLiteral("/")}) {
        const QString file = candidate + QStringLiteral("liblumivane_widgets_tray.so");
        if (access(QFile::encodeName(file).constData(), R_OK) == 0)
            return file;
    }
    return {};
}

} // namespace

bool widgetsTrayWanted(const QStringList &arguments)
{
    return platformIsXcb(arguments) && !statusNotifierHostRegistered() && xembedTrayOwned();
}

const WidgetsTrayLibrary *loadWidgetsTrayLibrary(const QString &path, QString *error)
{
    if (loaded())
        return loaded();
    const QString file = path.isEmpty() ? besideProgram() : path;
    if (file.isEmpty()) {
        *error = QStringLiteral("liblumivane_widgets_tray.so is not beside the program");
        return nullptr;
    }
    void *handle = dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *error = QString::fromLocal8Bit(dlerror());
        return nullptr;
    }
    using Entry = const WidgetsTrayLibrary *(*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, "lumivane_widgets_tray"));
    if (!entry) {
        *error = file + QStringLiteral(" has no tray");
        dlclose(handle);
        return nullptr;
    }
    // Stays loaded for the life of the process: the application and the icon come from it.
    loaded() = entry();
    return loaded();
}

const WidgetsTrayLibrary *widgetsTrayLibrary()
{
    return loaded();
}

} // namespace lumivane::host
