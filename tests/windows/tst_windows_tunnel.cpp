// The WireGuard tunnel service through Wine's Service Control Manager, with a stand-in of ours
// as the service program.
#include "host/windows/configuration_folder.h"
#include "host/windows/system_locations.h"
#include "host/windows/tunnel_service_manager.h"

#include "tests/support/refused_tunnel_configurations.h"
#include "tunnel/tunnel_config.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <aclapi.h>
#include <sddl.h>

using lumivane::host::ConfigurationFolder;
using lumivane::host::TunnelServiceManager;

namespace {

const QString kConfiguration = lumivane::testing::acceptableTunnelConfiguration();

QString standIn()
{
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/stand_in_tunnel_service.exe"));
}

// An empty name gives the root itself, which is what setup and cleanup remove. Whatever these
// tests write lies below it, so one recursive removal is enough.
QString testFolder(const QString &name)
{
    return *lumivane::host::knownFolder(FOLDERID_ProgramData) + QStringLiteral("\\LumivaneTests\\") + name;
}

// Made by the manager as the real one is, folder above included.
QString configurationDirectory()
{
    return testFolder(QStringLiteral("Lumivane\\Tunnels"));
}

// The answer of initialize() is dropped here, so a test about refused names has to call it
// directly. An empty program stands for a machine without the tunnel manager, and another
// directory lets a test offer a folder prepared beforehand.
TunnelServiceManager managerFor(const QString &name, QString program = standIn(), QString directory = configurationDirectory())
{
    TunnelServiceManager manager({program, directory, std::chrono::milliseconds(20000)});
    manager.initialize(name);
    return manager;
}

// stop() is a coroutine; waitFor() runs an event loop until it finishes, so a test can compare the
// answer in line. An empty answer means success, a string is the error.
std::optional<QString> stopNow(TunnelServiceManager &manager)
{
    return QCoro::waitFor(manager.stop());
}

// The command line of a service, or "absent".
QString commandOf(const QString &service)
{
    // The right to connect is enough to open a service by name; what may be done with it is asked
    // for on the service handle.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE handle = OpenServiceW(manager, service.toStdWString().c_str(), SERVICE_QUERY_CONFIG);
    QString command = QStringLiteral("absent");
    if (handle) {
        DWORD needed = 0;
        // Called with no buffer on purpose: it fails but stores the size needed. The strings lie
        // in the same buffer behind the structure, so the size is more than sizeof, and the buffer
        // has to live until the path is copied.
        QueryServiceConfigW(handle, nullptr, 0, &needed);
        std::vector<std::byte> buffer(needed);
        auto *config = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buffer.data());
        if (QueryServiceConfigW(handle, config, needed, &needed))
            command = QString::fromWCharArray(config->lpBinaryPathName);
        // Windows drops a deleted service only when its last handle is closed. A handle kept here
        // would hold up the very removal that callers wait for.
        CloseServiceHandle(handle);
    }
    CloseServiceHandle(manager);
    return command;
}

// A stopped service, as an earlier session or another program may leave one.
void installStoppedService(const QString &service, const QString &command)
{
    // QVERIFY returns from this helper only, not from the test that called it, and it needs a
    // function returning void.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    QVERIFY(manager);
    // Started on demand and never started here, so the service stays stopped.
    SC_HANDLE handle = CreateServiceW(manager, service.toStdWString().c_str(), service.toStdWString().c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      command.toStdWString().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // Read at once, before another call can overwrite the thread's last error.
    const DWORD code = handle ? 0 : GetLastError();
    // A service already there under this name is accepted as it stands, with whatever command line
    // it has.
    QVERIFY2(handle || code == ERROR_SERVICE_EXISTS, qPrintable(lumivane::host::systemText(code)));
    if (handle)
        CloseServiceHandle(handle);
    CloseServiceHandle(manager);
}

// A missing service is passed over silently. The service is only marked by DeleteService and goes
// once it is stopped and the last handle to it is closed.
void removeService(const QString &service)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE handle = OpenServiceW(manager, service.toStdWString().c_str(), DELETE);
    if (handle) {
        DeleteService(handle);
        CloseServiceHandle(handle);
    }
    CloseServiceHandle(manager);
}

void plantKeyFile(const TunnelServiceManager &manager)
{
    // QFile makes no parent folders, so the folder has to be prepared before the file can be
    // opened. The file is flushed and closed when this function returns, before the test calls the
    // manager.
    QVERIFY(!ConfigurationFolder::prepare(configurationDirectory()));
    QFile file(manager.configurationPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(kConfiguration.toUtf8());
}

// Whom the access list allows, and whether it inherits nothing.
QStringList accessOf(const QString &path, bool *isProtected, QString *owner)
{
    // Both the list and the owner point into the descriptor, so only the descriptor is freed, and
    // only after the last entry has been read.
    PACL acl = nullptr;
    PSID ownerSid = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    QStringList who;
    // On failure the two outputs are left as the caller set them, so callers give them a value
    // first.
    if (GetNamedSecurityInfoW(QDir::toNativeSeparators(path).toStdWString().c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &ownerSid, nullptr, &acl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
        return {QStringLiteral("unreadable")};
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    *isProtected = control & SE_DACL_PROTECTED;
    // The string is allocated by Windows and freed with LocalFree, which accepts null, so a failed
    // conversion simply reads as "?".
    const auto text = [](PSID sid) {
        wchar_t *string = nullptr;
        ConvertSidToStringSidW(sid, &string);
        const QString result = string ? QString::fromWCharArray(string) : QStringLiteral("?");
        LocalFree(string);
        return result;
    };
    *owner = ownerSid ? text(ownerSid) : QString();
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE *ace = nullptr;
        // An entry that is not a plain permission is listed rather than skipped, so that a
        // comparison with an exact list of accounts fails on it.
        if (!GetAce(acl, i, reinterpret_cast<void **>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            who << QStringLiteral("other entry");
            continue;
        }
        // The account's SID is stored inline in the entry, beginning at SidStart, and is not a
        // pointer.
        who << text(reinterpret_cast<PSID>(&ace->SidStart));
    }
    LocalFree(descriptor);
    // Sorted, so the order of the entries does not matter to a comparison: "S-1-5-18" comes before
    // "S-1-5-32-544".
    who.sort();
    return who;
}

// This process's own account, as a standard user who made the folder first would own it.
QString currentUserSid()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // The SID is written behind the TOKEN_USER structure in the same buffer. A SID takes at most
    // 68 bytes, so 256 hold both.
    std::byte buffer[256];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    wchar_t *string = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &string);
    const QString result = QString::fromWCharArray(string);
    LocalFree(string);
    return result;
}

// The descriptor is applied as the folder is created, so it never exists with inherited rights.
// Only the last level is made: the answer is false when the parent is missing or the folder
// already exists.
bool makeFolder(const QString &path, const QString &sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.toStdWString().c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const bool made = CreateDirectoryW(QDir::toNativeSeparators(path).toStdWString().c_str(), &attributes);
    LocalFree(descriptor);
    return made;
}

} // namespace

// Qt Test runs the slots in order of declaration, with initTestCase first and cleanupTestCase
// last, and runs a test once per row of the slot named like it with _data. The tests share the
// machine's service list and one folder tree; they mostly keep apart by tunnel name, and a test
// that installs a foreign service removes it itself.
class TstWindowsTunnel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // What an interrupted run left behind goes first: makeFolder, for one, fails on a folder
        // that already exists.
        QDir(testFolder({})).removeRecursively();
        QVERIFY(QDir().mkpath(testFolder({})));
    }

    // The whole life of one tunnel, beside a foreign service for the same tunnel name. The two
    // differ in the prefix of the service name, LumivaneTunnel$ against WireGuardTunnel$, so each
    // step must leave the other's command line as it was.
    void startRunStopBesideAUsersOwnTunnel()
    {
        // The user's own tunnel of the same name, as the tunnel manager installs it.
        const QString usersTunnel = QStringLiteral("WireGuardTunnel$wg0");
        const QString usersCommand = QStringLiteral("\"%1\" /tunnelservice \"C:\\Users\\me\\wg0.conf\"").arg(standIn());
        installStoppedService(usersTunnel, usersCommand);

        TunnelServiceManager manager = managerFor(QStringLiteral("wg0"));
        QCOMPARE(manager.serviceName(), QStringLiteral("LumivaneTunnel$wg0"));
        QCOMPARE(manager.stage(), QStringLiteral("disconnected"));

        QCOMPARE(manager.start(kConfiguration), std::nullopt);
        // The stand-in runs only when it could read the configuration, which then goes.
        QTRY_COMPARE_WITH_TIMEOUT(manager.stage(), QStringLiteral("connected"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(manager.configurationPath()), 10000);
        QCOMPARE(commandOf(manager.serviceName()), manager.serviceCommand(standIn()));

        // Initialising again leaves the running tunnel alone.
        QCOMPARE(manager.initialize(QStringLiteral("wg0")), std::nullopt);
        QCOMPARE(manager.stage(), QStringLiteral("connected"));
        // A second start while the tunnel runs has to be refused with a message, not taken as
        // success.
        const auto again = manager.start(kConfiguration);
        QVERIFY(again);
        QVERIFY2(again->contains(QLatin1String("already running"), Qt::CaseInsensitive), qPrintable(*again));

        // Plain comparisons follow, not retried ones: by the time stop() has finished, the service
        // and the key file must already be gone.
        QCOMPARE(stopNow(manager), std::nullopt);
        QCOMPARE(manager.stage(), QStringLiteral("disconnected"));
        QCOMPARE(commandOf(manager.serviceName()), QStringLiteral("absent"));
        QVERIFY(!QFileInfo::exists(manager.configurationPath()));
        // The user's tunnel was never touched.
        QCOMPARE(commandOf(usersTunnel), usersCommand);
        removeService(usersTunnel);
    }

    // The tunnel manager blocks for one peer that takes all traffic: with the kill switch off the
    // same routes go as two halves each, and nothing else changes.
    void serviceConfigurationFollowsTheKillSwitch_data()
    {
        QTest::addColumn<QString>("allowedIps");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<QString>("sent");

        QTest::newRow("full, kill switch on") << QStringLiteral("0.0.0.0/0") << true << QStringLiteral("0.0.0.0/0");
        QTest::newRow("full, kill switch off") << QStringLiteral("0.0.0.0/0") << false << QStringLiteral("0.0.0.0/1, 128.0.0.0/1");
        QTest::newRow("both families, kill switch off")
            << QStringLiteral("0.0.0.0/0, ::/0") << false << QStringLiteral("0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1");
        // Neither range is a /0, so nothing is split and the list goes through as written.
        QTest::newRow("split, kill switch off") << QStringLiteral("10.66.0.0/24, fd66::/64") << false
                                                << QStringLiteral("10.66.0.0/24, fd66::/64");
    }

    void serviceConfigurationFollowsTheKillSwitch()
    {
        QFETCH(QString, allowedIps);
        QFETCH(bool, killSwitch);
        QFETCH(QString, sent);
        // replace() changes the string in place, so it works on a copy and the shared
        // configuration stays intact for the other tests.
        const QString text = QString(kConfiguration).replace(QStringLiteral("AllowedIPs = 0.0.0.0/0"), QStringLiteral("AllowedIPs = ") + allowedIps);
        const lumivane::tunneld::ConfigParseResult parsed = lumivane::tunneld::parseTunnelConfig(text);
        QVERIFY2(parsed.config, qPrintable(parsed.error));
        const QString rendered = TunnelServiceManager::serviceConfiguration(*parsed.config, killSwitch);
        QVERIFY2(rendered.contains(QStringLiteral("\nAllowedIPs = ") + sent + u'\n'), qPrintable(rendered));
        QCOMPARE(rendered.count(QStringLiteral("AllowedIPs")), 1);
        QVERIFY(rendered.contains(QStringLiteral("Endpoint = 192.0.2.2:51820")));
    }

    // A running tunnel keeps the guard it was started with: only that is answered as applied.
    void guardOfARunningTunnel()
    {
        TunnelServiceManager manager = managerFor(QStringLiteral("wgguard"));
        QCOMPARE(manager.setGuard(false, true), std::nullopt); // nothing runs: the next start carries it
        QCOMPARE(manager.start(kConfiguration, true), std::nullopt);
        QTRY_COMPARE_WITH_TIMEOUT(manager.stage(), QStringLiteral("connected"), 20000);
        // Accepted because it matches what start() was given. The setGuard(false, true) made
        // before the start no longer counts: the kill switch passed to start() decides.
        QCOMPARE(manager.setGuard(true, false), std::nullopt);
        const auto off = manager.setGuard(false, false);
        QVERIFY(off && off->contains(QStringLiteral("next connection")));
        // The kill switch matches here, so the refusal is about the second argument alone, and the
        // message has to say so.
        const auto lan = manager.setGuard(true, true);
        QVERIFY(lan && lan->contains(QStringLiteral("local network")));
        QCOMPARE(stopNow(manager), std::nullopt);

        // The same checks the other way round: started without the kill switch, the tunnel accepts
        // "off" and puts "on" off to the next connection.
        QCOMPARE(manager.start(kConfiguration, false), std::nullopt);
        QTRY_COMPARE_WITH_TIMEOUT(manager.stage(), QStringLiteral("connected"), 20000);
        QCOMPARE(manager.setGuard(false, true), std::nullopt); // without a block the local network is reachable
        const auto on = manager.setGuard(true, false);
        QVERIFY(on && on->contains(QStringLiteral("next connection")));
        QCOMPARE(stopNow(manager), std::nullopt);
    }

    // A service of our name that runs something else is not ours: never shown, changed or removed.
    void serviceOfOurNameThatWeDidNotMake()
    {
        TunnelServiceManager manager = managerFor(QStringLiteral("alien"));
        const QString command = QStringLiteral("\"%1\" /tunnelservice \"C:\\elsewhere\\alien.conf\"").arg(standIn());
        installStoppedService(manager.serviceName(), command);

        const auto started = manager.start(kConfiguration);
        QVERIFY(started);
        QVERIFY2(started->contains(QLatin1String("did not make")), qPrintable(*started));
        QCOMPARE(manager.stage(), QStringLiteral("disconnected"));
        // The service does exist, yet the answer is "not found": a foreign service is treated as
        // if there were none.
        const auto stopped = stopNow(manager);
        QVERIFY(stopped);
        QVERIFY2(stopped->contains(QLatin1String("not found")), qPrintable(*stopped));
        // Still installed with its own command line, so neither the failed start nor the stop has
        // touched it.
        QCOMPARE(commandOf(manager.serviceName()), command);
        QVERIFY(!QFileInfo::exists(manager.configurationPath()));
        removeService(manager.serviceName());
    }

    void refusedConfigurationReachesNoService_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reason");
        for (const auto &row : lumivane::testing::refusedTunnelConfigurations())
            QTest::newRow(row.name) << row.text << row.reason;
        // This row is added to the shared list of refused texts: an otherwise acceptable
        // configuration with one extra line.
        QTest::newRow("firewall mark") << lumivane::testing::acceptableTunnelConfiguration(QStringLiteral("FwMark = 0xca6c\n"))
                                       << QStringLiteral("FwMark is not allowed");
    }
    // Each row uses the same tunnel name, so a service or key file left by one row would also show
    // up in the next.
    void refusedConfigurationReachesNoService()
    {
        QFETCH(QString, text);
        QFETCH(QString, reason);
        TunnelServiceManager manager = managerFor(QStringLiteral("refused"));
        const auto error = manager.start(text);
        QVERIFY(error);
        QVERIFY2(error->contains(reason), qPrintable(*error));
        // The message may reach the user or a log, so it must give the reason without quoting the
        // key.
        QVERIFY2(!error->contains(lumivane::testing::tunnelKey('a')), qPrintable(*error));
        QCOMPARE(commandOf(manager.serviceName()), QStringLiteral("absent"));
        QVERIFY(!QFileInfo::exists(manager.configurationPath()));
    }

    // Past the write, a start that fails takes the key file and the service away with it.
    void failedStartLeavesNoKey_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("program");
        // Same program as in the tests that connect; only the tunnel name differs.
        QTest::newRow("service gives up after reading") << QStringLiteral("broken") << standIn();
        QTest::newRow("service program missing")
            << QStringLiteral("noprogram") << QCoreApplication::applicationDirPath() + QStringLiteral("/missing.exe");
    }
    void failedStartLeavesNoKey()
    {
        QFETCH(QString, name);
        QFETCH(QString, program);
        TunnelServiceManager manager = managerFor(name, program);
        manager.start(kConfiguration); // refused at once or given up later: either way
        // Retried, because the service may give up after start() has already returned, and the
        // clean-up then follows later.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(manager.configurationPath()), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(commandOf(manager.serviceName()), QStringLiteral("absent"), 20000);
        QCOMPARE(manager.stage(), QStringLiteral("disconnected"));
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
        // "absent" is only a tunnel name here and has nothing to do with the answer of
        // commandOf().
        TunnelServiceManager manager = managerFor(installed ? QStringLiteral("idle") : QStringLiteral("absent"));
        // Installed with exactly the command line the manager would use, so it counts as ours,
        // unlike the service in the test of a foreign one.
        if (installed)
            installStoppedService(manager.serviceName(), manager.serviceCommand(standIn()));
        // Stands for a key file left by an earlier session. stop() answers with an error in both
        // rows, yet it has to remove the file and, where there is one, the stopped service.
        plantKeyFile(manager);
        QCOMPARE(manager.stage(), QStringLiteral("disconnected"));
        const auto error = stopNow(manager);
        QVERIFY(error);
        QVERIFY2(error->contains(phrase, Qt::CaseInsensitive), qPrintable(*error));
        QVERIFY(!QFileInfo::exists(manager.configurationPath()));
        QCOMPARE(commandOf(manager.serviceName()), QStringLiteral("absent"));
    }

    void configurationFolderIsForAdministratorsAndSystemOnly()
    {
        // Two levels, neither of which exists yet: prepare() has to make both, and the loop holds
        // the upper one to the same rules as the lower.
        const QString folder = testFolder(QStringLiteral("Ours\\Tunnels"));
        QCOMPARE(ConfigurationFolder::prepare(folder), std::nullopt);
        for (const QString &made : {folder, testFolder(QStringLiteral("Ours"))}) {
            bool isProtected = false;
            QString owner;
            const QStringList access = accessOf(made, &isProtected, &owner);
            if (owner == currentUserSid() && !isProtected)
                QSKIP("this Wine keeps no owners or access lists on files (each reads as the Unix user's)");
            // Exactly these two and no others: S-1-5-18 is SYSTEM and S-1-5-32-544 the
            // Administrators group.
            QVERIFY2(access == (QStringList{"S-1-5-18", "S-1-5-32-544"}), qPrintable(access.join(u' ')));
            // Without protection the folder would also take on the entries of ProgramData, which
            // let ordinary users in.
            QVERIFY(isProtected);
            QCOMPARE(owner, QStringLiteral("S-1-5-32-544"));
        }
        // Checked again before every write, and still ours.
        QCOMPARE(ConfigurationFolder::prepare(folder), std::nullopt);
    }

    // What makes a folder ours, judged on its attributes and security descriptor.
    void folderVerdict_data()
    {
        QTest::addColumn<int>("attributes");
        QTest::addColumn<QString>("security");
        QTest::addColumn<QString>("reason"); // empty: ours
        const int folder = FILE_ATTRIBUTE_DIRECTORY;
        const QString user = QStringLiteral("S-1-5-21-1-2-3-1001");
        // In this notation O:BA is the owner, D:P a list that inherits nothing, and each bracket
        // one entry: A allows, OICI passes it on to files and folders inside, FA is full access,
        // and the last field is the account (SY for SYSTEM, BA for Administrators).
        QTest::newRow("as we make it") << folder << QStringLiteral("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << QString();
        // A refusal gives nobody access, so an entry for everyone (WD) does no harm when it is of
        // type D.
        QTest::newRow("owned by SYSTEM, a refusal for everyone")
            << folder << QStringLiteral("O:SYD:P(D;OICI;FA;;;WD)(A;OICI;FA;;;SY)") << QString();
        QTest::newRow("owned by a user") << folder << QStringLiteral("O:%1D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").arg(user)
                                         << QStringLiteral("belongs to another account");
        QTest::newRow("users may read") << folder << QStringLiteral("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FR;;;BU)")
                                        << QStringLiteral("open to other accounts");
        // IO means the entry does not apply to the folder itself, only to what is created inside.
        // It still counts as open, since whoever creates a file there would get full access to it.
        QTest::newRow("creator owner") << folder << QStringLiteral("O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;CO)")
                                       << QStringLiteral("open to other accounts");
        // This text also serves as a marker: folderVerdict() recognises it and builds the
        // descriptor by hand.
        QTest::newRow("no access list") << folder << QStringLiteral("O:BA") << QStringLiteral("open to other accounts");
        QTest::newRow("inheriting") << folder << QStringLiteral("O:BAD:(A;OICI;FA;;;SY)") << QStringLiteral("takes access rules");
        // Owner and list are those of the accepted first row, so the link attribute alone has to
        // bring the refusal. The next row does the same for a plain file.
        QTest::newRow("a junction") << (folder | FILE_ATTRIBUTE_REPARSE_POINT)
                                    << QStringLiteral("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << QStringLiteral("is a link");
        QTest::newRow("a file") << int(FILE_ATTRIBUTE_NORMAL) << QStringLiteral("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")
                                << QStringLiteral("not a folder");
    }
    void folderVerdict()
    {
        QFETCH(int, attributes);
        QFETCH(QString, security);
        QFETCH(QString, reason);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        QVERIFY(ConvertStringSecurityDescriptorToSecurityDescriptorW(security.toStdWString().c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
        // Owned by the administrators, with a null access list: everyone may do anything.
        SECURITY_DESCRIPTOR open{};
        // Declared outside the branch because the hand-made descriptor keeps only a pointer to
        // this SID, which must still be valid when judge() reads it.
        std::byte administrators[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof administrators;
        if (security == QLatin1String("O:BA")) {
            InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
            CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size);
            SetSecurityDescriptorOwner(&open, administrators, FALSE);
            // Present but null, which Windows treats as full access for everyone; an empty list
            // would let nobody in.
            SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
        }
        // judge() gets attributes and descriptor as values, so no such folder has to exist. The
        // path serves to check that a refusal names the folder.
        const auto verdict = ConfigurationFolder::judge(QStringLiteral("C:\\ProgramData\\Lumivane"), DWORD(attributes),
                                                        security == QLatin1String("O:BA") ? &open : descriptor);
        LocalFree(descriptor);
        if (reason.isEmpty()) {
            QCOMPARE(verdict, std::nullopt);
        } else {
            QVERIFY(verdict);
            QVERIFY2(verdict->contains(reason) && verdict->contains(QLatin1String("C:\\ProgramData\\Lumivane")),
                     qPrintable(*verdict));
        }
    }

    // A folder a standard user made before us is theirs: nothing is written into it.
    void folderMadeByAnotherAccountIsRefused()
    {
        const QString above = testFolder(QStringLiteral("Premade"));
        const QString folder = above + QStringLiteral("\\Tunnels");
        // Only the upper folder is made, owned by this account and open to everyone (WD). The
        // manager is then pointed at a folder below it that does not exist yet, so the refusal has
        // to come from looking at the parent.
        QVERIFY(makeFolder(above, QStringLiteral("O:%1D:P(A;OICI;FA;;;%1)(A;OICI;FA;;;WD)").arg(currentUserSid())));
        bool isProtected = false;
        QString owner;
        accessOf(above, &isProtected, &owner);
        // The folder was made with a protected list. If it reads back unprotected, the list was
        // not kept and there is nothing to test.
        if (!isProtected)
            QSKIP("this Wine keeps no owners or access lists on files (each reads as the Unix user's)");

        TunnelServiceManager manager = managerFor(QStringLiteral("wg0"), standIn(), folder);
        const auto error = manager.start(kConfiguration);
        QVERIFY(error);
        QVERIFY2(error->contains(QLatin1String("belongs to another account")) && error->contains(above), qPrintable(*error));
        // Refused before anything is created, so not even the lower folder appears.
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(commandOf(manager.serviceName()), QStringLiteral("absent"));
    }

    void withoutTunnelManagerStartSaysWhatToInstall()
    {
        // A precondition on the machine: this test fails where WireGuard for Windows is installed.
        QVERIFY(!lumivane::host::installedTunnelProgram());
        TunnelServiceManager manager = managerFor(QStringLiteral("wg1"), QString());
        const auto error = manager.start(kConfiguration);
        QVERIFY(error);
        QVERIFY2(error->contains(QLatin1String("WireGuard for Windows is not installed")), qPrintable(*error));
        QCOMPARE(commandOf(manager.serviceName()), QStringLiteral("absent"));
    }

    void tunnelNamesAreChecked_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("plain") << QStringLiteral("wg0") << true;
        // These two rows mark the limit: 15 characters are accepted, 16 are not.
        QTest::newRow("15 characters") << QStringLiteral("abcdefghijklmno") << true;
        QTest::newRow("16 characters") << QStringLiteral("abcdefghijklmnop") << false;
        QTest::newRow("path") << QStringLiteral("..\\wg0") << false;
        QTest::newRow("space") << QStringLiteral("wg 0") << false;
        QTest::newRow("leading dash") << QStringLiteral("-h") << false;
        QTest::newRow("device name") << QStringLiteral("con") << false;
        // Windows reserves device names in either case and with a suffix too, so COM1.x is as
        // unusable as a file name as con.
        QTest::newRow("device name with a suffix") << QStringLiteral("COM1.x") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void tunnelNamesAreChecked()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        // Made without settings, since only the check of the name is of interest and nothing is
        // started.
        TunnelServiceManager manager;
        QCOMPARE(!manager.initialize(name).has_value(), accepted);
    }

    // Removes the folders only; services are taken away in the tests themselves.
    void cleanupTestCase() { QDir(testFolder({})).removeRecursively(); }
};

// Sets up a QCoreApplication without a GUI, which applicationDirPath() and the event loop behind
// the retried checks and stopNow() need. The moc file is included because the class with Q_OBJECT
// is defined in this source file.
QTEST_GUILESS_MAIN(TstWindowsTunnel)
#include "tst_windows_tunnel.moc"
