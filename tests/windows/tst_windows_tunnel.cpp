// The WireGuard tunnel service through Wine's Service Control Manager, with a stand-in of ours
// as the service program.
#include "host/windows/tunnel_service_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <QCoroTask>

#include <aclapi.h>
#include <sddl.h>

using lumivane::host::TunnelServiceManager;

namespace {

const char kConfiguration[] = "[Interface]\nPrivateKey = test-only\nAddress = 10.7.0.2/32\n";

QString standIn()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/stand_in_tunnel_service.exe");
}

QString configurationDirectory()
{
    // With ProgramData unset the variable reads as empty, and the path would start at the root of
    // the current drive.
    return qEnvironmentVariable("ProgramData") + QStringLiteral("\\LumivaneTests\\Tunnels");
}

// The default program is worked out anew at each call, hence after the application object exists.
// Passing an empty string instead gives a manager without a tunnel program. The answer of
// initialize() is not passed on, so names that may be refused are tested on a manager directly.
TunnelServiceManager managerFor(const QString &name, QString program = standIn())
{
    TunnelServiceManager manager({program, configurationDirectory(), std::chrono::milliseconds(20000)});
    manager.initialize(name);
    return manager;
}

std::optional<QString> stopNow(TunnelServiceManager &manager)
{
    // Runs an event loop until the coroutine finishes, so a plain test slot can use its result. An
    // empty optional means the stop succeeded.
    return QCoro::waitFor(manager.stop());
}

// Whether the access list allows exactly SYSTEM and the administrators, inheriting nothing.
QStringList accessOf(const QString &path, bool *isProtected)
{
    // The list points into the descriptor's memory: only the descriptor is freed, and only after
    // the loop has read the last entry.
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    QStringList who;
    if (GetNamedSecurityInfoW(QDir::toNativeSeparators(path).toStdWString().c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS)
        return {QStringLiteral("unreadable")};
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    *isProtected = control & SE_DACL_PROTECTED;
    // A null list, which Windows treats as access for everyone, yields an empty result here and so
    // cannot match the expected accounts.
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE *ace = nullptr;
        // Only the plain allow entry is read as this struct. Other kinds still leave a mark in the
        // result, so an unexpected deny entry makes the comparison fail instead of vanishing.
        if (!GetAce(acl, i, reinterpret_cast<void **>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            who << QStringLiteral("other entry");
            continue;
        }
        wchar_t *sid = nullptr;
        // SidStart is just the first word of the account's identifier; the rest follows it in
        // memory, so its address serves as the SID. The string is allocated by the system and
        // needs LocalFree.
        ConvertSidToStringSidW(reinterpret_cast<PSID>(&ace->SidStart), &sid);
        who << QString::fromWCharArray(sid);
        LocalFree(sid);
    }
    LocalFree(descriptor);
    // Entry order in the list must not matter to the caller, which compares with a sorted list.
    who.sort();
    return who;
}

// A stopped service of the tunnel's name, as an earlier session may leave one.
void installStoppedService(const QString &name)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    QVERIFY(manager);
    // The quotes keep a program path with spaces in one piece.
    const std::wstring command = L"\"" + QDir::toNativeSeparators(standIn()).toStdWString() + L"\" /tunnelservice none";
    SC_HANDLE service = CreateServiceW(manager, (L"WireGuardTunnel$" + name.toStdWString()).c_str(), L"test", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // A service left by an earlier run serves as well as a new one, so that error is accepted.
    QVERIFY(service || GetLastError() == ERROR_SERVICE_EXISTS);
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

bool serviceExists(const QString &name)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, (L"WireGuardTunnel$" + name.toStdWString()).c_str(), SERVICE_QUERY_STATUS);
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

} // namespace

// The Service Control Manager and the folders on disk outlive each case, so cases that start or
// look for a service use names of their own: wg0, wg1, idle and absent.
class TstWindowsTunnel : public QObject
{
    Q_OBJECT

private slots:
    void startRunStop()
    {
        TunnelServiceManager manager = managerFor(QStringLiteral("wg0"));
        QCOMPARE(manager.serviceName(), QStringLiteral("WireGuardTunnel$wg0"));
        QCOMPARE(manager.stage(), QStringLiteral("disconnected"));

        QCOMPARE(manager.start(QString::fromLatin1(kConfiguration)), std::nullopt);
        // The stand-in runs only when it was handed a configuration it can read.
        QTRY_COMPARE_WITH_TIMEOUT(manager.stage(), QStringLiteral("connected"), 20000);
        QVERIFY(QFileInfo(manager.configurationPath()).isFile());

        // Initialising again leaves the running tunnel alone.
        QCOMPARE(manager.initialize(QStringLiteral("wg0")), std::nullopt);
        QCOMPARE(manager.stage(), QStringLiteral("connected"));

        // A second start must answer with an error. The optional is checked before its text is
        // read, since reading an empty one is undefined.
        const auto again = manager.start(QString::fromLatin1(kConfiguration));
        QVERIFY(again);
        QVERIFY2(again->contains(QLatin1String("already running"), Qt::CaseInsensitive), qPrintable(*again));

        QCOMPARE(stopNow(manager), std::nullopt);
        QCOMPARE(manager.stage(), QStringLiteral("disconnected"));
        // Neither the service nor the file with the private key stays behind.
        QVERIFY(!serviceExists(QStringLiteral("wg0")));
        QVERIFY(!QFileInfo::exists(manager.configurationPath()));
    }

    void configurationFolderIsForAdministratorsAndSystemOnly()
    {
        // A folder apart from the one the managers use, so the other cases do not touch its access
        // list.
        const QString folder = configurationDirectory() + QStringLiteral("-access");
        QString error;
        QVERIFY2(TunnelServiceManager::secureDirectory(folder, &error), qPrintable(error));
        bool isProtected = false;
        const QStringList access = accessOf(folder, &isProtected);
        // Wine keeps a file's access list only where it can store it with the file; without it,
        // it answers one made up from the Unix permissions.
        if (access.contains(QLatin1String("S-1-1-0")) && !isProtected)
            QSKIP("this Wine does not keep access lists on files");
        // These are the well-known identifiers of SYSTEM and the Administrators group, in sorted
        // order: "S-1-5-18" precedes "S-1-5-32-544" because 1 sorts before 3.
        QVERIFY2(access == (QStringList{"S-1-5-18", "S-1-5-32-544"}), qPrintable(access.join(u' ')));
        QVERIFY(isProtected);
    }

    void stopWithNothingToStop_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("phrase");
        QTest::newRow("service stopped") << true << QStringLiteral("not active");
        QTest::newRow("service missing") << false << QStringLiteral("not found");
    }
    void stopWithNothingToStop()
    {
        QFETCH(bool, installed);
        QFETCH(QString, phrase);
        // Only "idle" is ever registered, so "absent" stays unknown to the service manager.
        const QString name = installed ? QStringLiteral("idle") : QStringLiteral("absent");
        if (installed)
            installStoppedService(name);
        TunnelServiceManager manager = managerFor(name);
        QCOMPARE(manager.stage(), QStringLiteral("disconnected"));
        const auto error = stopNow(manager);
        QVERIFY(error);
        QVERIFY2(error->contains(phrase, Qt::CaseInsensitive), qPrintable(*error));
    }

    void withoutTunnelManagerStartSaysWhatToInstall()
    {
        // A precondition of the machine: where WireGuard is installed, this case fails here.
        QVERIFY(!TunnelServiceManager::installedTunnelProgram());
        TunnelServiceManager manager = managerFor(QStringLiteral("wg1"), QString());
        const auto error = manager.start(QString::fromLatin1(kConfiguration));
        QVERIFY(error);
        QVERIFY2(error->contains(QLatin1String("WireGuard for Windows is not installed")), qPrintable(*error));
        QVERIFY(!serviceExists(QStringLiteral("wg1")));
    }

    void tunnelNamesAreChecked_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("plain") << QStringLiteral("wg0") << true;
        QTest::newRow("path") << QStringLiteral("..\\wg0") << false;
        QTest::newRow("space") << QStringLiteral("wg 0") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void tunnelNamesAreChecked()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        TunnelServiceManager manager;
        // An error means refusal: "wg 0" must give one, so has_value() is true and the negation
        // matches the false in its row.
        QCOMPARE(!manager.initialize(name).has_value(), accepted);
    }
};

// Supplies a QCoreApplication without a GUI, which the program path and the waiting on coroutines
// rely on.
QTEST_GUILESS_MAIN(TstWindowsTunnel)
#include "tst_windows_tunnel.moc"
