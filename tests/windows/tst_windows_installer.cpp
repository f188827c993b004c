// The installer under Wine: msiexec /i puts the client where Windows programs live, with its
// Start-menu entry and uninstall entry; the installed client shows its splash; and msiexec /x
// removes the program and everything the client made while in use, and nothing of anyone else.
#include "app/platform/login_task_windows.h"
#include "host/windows/configuration_folder.h"
#include "host/windows/system_locations.h"
#include "host/windows/tunnel_service_manager.h"

#include "tests/support/refused_tunnel_configurations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

using lumivane::host::knownFolder;
using lumivane::host::TunnelServiceManager;

namespace {

// Kept relative to the root key, so ourUninstallEntries can open it and also put it in front of a
// subkey's name to make a path that text accepts.
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The helper programs are expected beside the test executable. Qt gives the folder with forward
// slashes; Windows command lines and services get backslashes, so "C:/t" and "window_probe.exe"
// give "C:\t\window_probe.exe".
QString binary(const QString &name)
{
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + u'/' + name);
}

// Gives the program's exit code, -1 if it does not start or is not done within 300000 ms (five
// minutes), and -2 if it crashed. The callers compare with 0, so each of these fails the test. The
// program's output goes straight to the test's own.
int run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(300000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

// Gives a null string when the value is missing, is not REG_SZ or does not fit the buffer.
// RegGetValueW sees to the terminating null, so the buffer can be converted without a length. The
// 64-bit view is read whatever the bitness of the test.
QString text(HKEY root, const QString &key, const wchar_t *name)
{
    wchar_t buffer[512];
    // In bytes, not characters: 1024 for the 512 elements.
    DWORD size = sizeof buffer;
    if (RegGetValueW(root, key.toStdWString().c_str(), name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
        return {};
    return QString::fromWCharArray(buffer);
}

// The uninstall entries whose display name is ours.
QStringList ourUninstallEntries()
{
    QStringList found;
    HKEY key = nullptr;
    // The same 64-bit view that text reads; with different views, an entry listed here could be
    // missing there.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return found;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExW overwrites the size with the length of the name it returned, so it is set
        // again for each key. Otherwise a short name would leave too little room for a longer one
        // after it, and the resulting error would end the loop early.
        DWORD size = DWORD(std::size(name));
        if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        const QString entry = QString::fromWCharArray(kUninstallKey) + u'\\' + QString::fromWCharArray(name);
        if (text(HKEY_LOCAL_MACHINE, entry, L"DisplayName") == QLatin1String("Lumivane"))
            found << entry;
    }
    RegCloseKey(key);
    return found;
}

// The handle is closed before returning because a deleted service lives on until its last handle
// is closed: a handle kept here would keep alive the very service the test waits to see gone.
bool serviceExists(const QString &name)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, name.toStdWString().c_str(), SERVICE_QUERY_STATUS);
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

// Looks under HKEY_LOCAL_MACHINE in the 64-bit view, as ourUninstallEntries does.
bool keyExists(const wchar_t *key)
{
    HKEY handle = nullptr;
    const bool found = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &handle) == ERROR_SUCCESS;
    if (found)
        RegCloseKey(handle);
    return found;
}

} // namespace

// One slot holds the whole sequence, since each stage needs the state left by the one before: the
// removal is checked against what the installation and the use really made.
class TstWindowsInstaller : public QObject
{
    Q_OBJECT

private slots:
    void installUseAndRemove()
    {
        const QString msi = qEnvironmentVariable("LUMIVANE_TEST_MSI");
        if (msi.isEmpty() || !QFileInfo::exists(msi))
            QSKIP("no installer to test (scripts/windows/build makes it)");
        const QString installed = *knownFolder(FOLDERID_ProgramFiles) + QStringLiteral("\\Lumivane");
        // The Start menu of all users; Wine's installer puts a machine's entries in the user's.
        const auto shortcuts = [] {
            // Counts over both folders, so one link in either place gives 1 and passes, while a
            // link in both gives 2 and fails. After the removal the count must be 0.
            int found = 0;
            for (const auto &folder : {FOLDERID_CommonPrograms, FOLDERID_Programs})
                found += QFileInfo(*knownFolder(folder) + QStringLiteral("\\Lumivane.lnk")).isFile();
            return found;
        };
        // The parent of the standard configuration folder: path() drops the last component, so
        // "C:/X/Y" gives "C:/X". The removal has to take this whole folder, not just the
        // configurations in it.
        const QString ours = QFileInfo(QDir::fromNativeSeparators(lumivane::host::ConfigurationFolder::standardPath())).path();

        // /qn shows no interface, so nothing waits for an answer. Only 0 passes: even 3010,
        // success with a restart required, fails here.
        QCOMPARE(run(QStringLiteral("msiexec"), {QStringLiteral("/i"), msi, QStringLiteral("/qn")}), 0);
        QVERIFY(QFileInfo(installed + QStringLiteral("\\lumivane.exe")).isFile());
        QVERIFY(QFileInfo(installed + QStringLiteral("\\data\\app.dll")).isFile());
        QVERIFY(QFileInfo(installed + QStringLiteral("\\plugins\\platforms\\qwindows.dll")).isFile());
        QCOMPARE(shortcuts(), 1);
        const QStringList entries = ourUninstallEntries();
        // Must come before entries.front(): a failed QCOMPARE leaves the test, so front() is not
        // reached with an empty list.
        QCOMPARE(entries.size(), 1);
        QCOMPARE(text(HKEY_LOCAL_MACHINE, entries.front(), L"DisplayVersion"), QStringLiteral("1.0.0"));
        QCOMPARE(text(HKEY_LOCAL_MACHINE, entries.front(), L"Publisher"), QStringLiteral("Lumivane"));

        // The installed program comes up as a user starts it.
        QCOMPARE(
            run(binary(QStringLiteral("window_probe.exe")), {QStringLiteral("run"), installed + QStringLiteral("\\lumivane.exe"),
                                                             qEnvironmentVariable("LUMIVANE_TEST_PICTURE")}),
            0);

        // What the client makes while in use: a running tunnel, its folder, the login task; and
        // beside it the user's own tunnel of the same name, which is not ours to remove.
        const QString usersTunnel = QStringLiteral("WireGuardTunnel$wg0");
        {
            SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            // The program's path is quoted because it may contain spaces. The service is only
            // created, not started, so wg0.conf need not exist.
            const std::wstring command = L"\"" + binary(QStringLiteral("stand_in_tunnel_service.exe")).toStdWString() +
                                         L"\" /tunnelservice \"C:\\Users\\me\\wg0.conf\"";
            SC_HANDLE service =
                CreateServiceW(manager, usersTunnel.toStdWString().c_str(), L"WireGuard Tunnel: wg0", SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                               nullptr, nullptr, nullptr, nullptr);
            QVERIFY(service);
            // Closed before the removal: with a handle still open, a wrongly deleted service would
            // still be found by the last check.
            CloseServiceHandle(service);
            CloseServiceHandle(manager);
        }
        TunnelServiceManager tunnel(
            {binary(QStringLiteral("stand_in_tunnel_service.exe")), {}, std::chrono::milliseconds(20000)});
        QCOMPARE(tunnel.initialize(QStringLiteral("wg0")), std::nullopt);
        QCOMPARE(tunnel.start(lumivane::testing::acceptableTunnelConfiguration()), std::nullopt);
        // The service is then left running, so that the removal has to deal with a tunnel in use.
        QTRY_COMPARE_WITH_TIMEOUT(tunnel.stage(), QStringLiteral("connected"), 20000);
        // Shows that the folder was there; without this, its absence after the removal would prove
        // nothing.
        QVERIFY(QFileInfo(ours).isDir());
        QString error;
        QVERIFY2(lumivane::login_task::registerTask(installed + QStringLiteral("\\lumivane.exe"), &error), qPrintable(error));

        QCOMPARE(run(QStringLiteral("msiexec"), {QStringLiteral("/x"), msi, QStringLiteral("/qn")}), 0);
        QVERIFY(!QFileInfo::exists(installed));
        QCOMPARE(shortcuts(), 0);
        QCOMPARE(ourUninstallEntries(), QStringList());
        QVERIFY(!keyExists(L"Software\\Lumivane"));
        // The service goes once it has stopped and the last handle to it is closed: not always by the
        // time msiexec returns.
        QTRY_VERIFY_WITH_TIMEOUT(!serviceExists(tunnel.serviceName()), 15000);
        QVERIFY(!QFileInfo::exists(ours));
        QVERIFY(!lumivane::login_task::isRegistered());
        QVERIFY(serviceExists(usersTunnel));

        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, usersTunnel.toStdWString().c_str(), DELETE);
        DeleteService(service);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
};

// A QCoreApplication is enough: it gives binary its folder and the QTRY macros an event loop, and
// the test makes no Qt windows.
QTEST_GUILESS_MAIN(TstWindowsInstaller)
#include "tst_windows_installer.moc"
