// The Windows side of the host and the module, under Wine: the main window's geometry and title
// bar, the entry arguments, DPAPI and the device identifier.
#include "host/windows/command_line.h"
#include "host/windows/desktop_shell.h"
#include "host/windows/dpi.h"
#include "host/windows/title_bar.h"
#include "host/windows/win32_window.h"

#include "app/platform/autostart.h"
#include "app/platform/data_protection.h"
#include "app/platform/login_task_windows.h"
#include "app/platform/device_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

#include <windows.h>
#include <dpapi.h>
#include <tlhelp32.h>

using namespace lumivane;

namespace {

// Lies in the current user's hive, so the theme tests change the settings of the user who runs
// them and remove the value when done.
constexpr wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// A value sealed with DPAPI by the user "other" of a Wine prefix, with our entropy.
constexpr char kSealedByAnotherUser[] = OTHER_USER_BLOB;

// One call caught by recordAttribute. The value -1 marks data that was not the size of a BOOL;
// being neither TRUE nor FALSE, it fails the comparisons in the title bar tests.
struct AttributeCall
{
    HWND window = nullptr;
    DWORD attribute = 0;
    BOOL value = -1;
};
// Shared by all the tests and added to by any window that sets an attribute, so a test has to
// clear it just before the step whose calls it counts.
std::vector<AttributeCall> attributeCalls;

// Takes the place of the system call that sets a window attribute, so the tests see what was asked
// for without needing a compositor. The value is copied at once, as the pointer need only be good
// during the call. S_OK makes the caller see a success.
HRESULT WINAPI recordAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size)
{
    attributeCalls.push_back({window, attribute, size == sizeof(BOOL) ? *static_cast<const BOOL *>(value) : -1});
    return S_OK;
}

// Zero or more is written as the setting; a negative value removes it, which is how "not set" is
// made. A failed QCOMPARE here returns from this helper only, not from the test that called it.
void setAppsUseLightTheme(int value)
{
    if (value < 0) {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
        return;
    }
    const DWORD data = DWORD(value);
    QCOMPARE(RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", REG_DWORD, &data, sizeof data), ERROR_SUCCESS);
}

// Gives a null string when the value is missing, is not REG_SZ or does not fit 256 characters. It
// reads the 64-bit view, where Windows keeps the machine's own values.
QString machineText(const wchar_t *key, const wchar_t *name)
{
    wchar_t buffer[256];
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buffer, &size) != ERROR_SUCCESS)
        return {};
    return QString::fromWCharArray(buffer);
}

} // namespace

class TstWindowsPlatform : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the other slots, which matters: DPI awareness has to be set before the process
    // makes its first window. The older call is the fallback where the per-monitor mode is
    // refused.
    void initTestCase()
    {
        // As the program's manifest declares it, so that sizes read back are physical pixels.
        if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
            SetProcessDPIAware();
        host::setWindowAttributeForTesting(&recordAttribute);
    }
    void cleanupTestCase() { host::setWindowAttributeForTesting(nullptr); }

    // The runner gives the DPI it set in Wine's LogPixels.
    void windowScalesWithTheMonitorDpi()
    {
        // An unset, zero or unreadable variable gives 0 and so falls back to 96, the DPI at which
        // the scale is 1.
        const int dpi = qEnvironmentVariableIntValue("LUMIVANE_TEST_DPI") ? qEnvironmentVariableIntValue("LUMIVANE_TEST_DPI") : 96;
        // Checked first, and at the point where the window will be placed, so that a wrong DPI
        // setup is not mistaken for a scaling error.
        QCOMPARE(int(host::monitorDpi(MonitorFromPoint({10, 10}, MONITOR_DEFAULTTONEAREST))), dpi);
        host::Win32Window window;
        QVERIFY(window.create(L"lumivane", {10, 10}, {480, 800}));
        QVERIFY(!IsWindowVisible(window.handle())); // shown only with the first frame
        RECT r{};
        GetWindowRect(window.handle(), &r);
        const double scale = dpi / 96.0;
        // Position and size are both scaled and cut to whole pixels. At 144 DPI the scale is 1.5,
        // which gives 720 by 1200 at (15, 15). At 120 DPI it is 1.25 and the position 12.5 becomes
        // 12, so the window must round down too.
        QCOMPARE(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top),
                 QRect(int(10 * scale), int(10 * scale), int(480 * scale), int(800 * scale)));
    }

    void titleBarFollowsTheAppTheme_data()
    {
        QTest::addColumn<int>("appsUseLightTheme"); // -1: not set
        QTest::addColumn<int>("dark");              // -1: left alone
        QTest::newRow("dark apps") << 0 << int(TRUE);
        QTest::newRow("light apps") << 1 << int(FALSE);
        QTest::newRow("no setting") << -1 << -1;
    }
    void titleBarFollowsTheAppTheme()
    {
        QFETCH(int, appsUseLightTheme);
        QFETCH(int, dark);
        setAppsUseLightTheme(appsUseLightTheme);
        // Between the setting and the creation, so that only the calls made by creating this
        // window are counted.
        attributeCalls.clear();
        host::Win32Window window;
        QVERIFY(window.create(L"lumivane", {10, 10}, {480, 800}));
        // Without the setting the window must not touch the attribute at all, rather than set it
        // to FALSE.
        if (dark < 0) {
            QVERIFY(attributeCalls.empty());
            return;
        }
        QCOMPARE(attributeCalls.size(), size_t(1));
        QCOMPARE(attributeCalls[0].window, window.handle());
        QCOMPARE(attributeCalls[0].attribute, DWORD(20));
        QCOMPARE(attributeCalls[0].value, BOOL(dark));
    }

    void titleBarFollowsAThemeChange()
    {
        setAppsUseLightTheme(1);
        host::Win32Window window;
        QVERIFY(window.create(L"lumivane", {10, 10}, {480, 800}));
        // The window was created under the light setting. The calls from its creation are cleared
        // after the switch to dark, so the one call counted below can only come from the message.
        setAppsUseLightTheme(0);
        attributeCalls.clear();
        // SendMessageW returns after the window procedure has handled the message, so the call is
        // already recorded on the next line and no message loop is needed.
        SendMessageW(window.handle(), WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
        QCOMPARE(attributeCalls.size(), size_t(1));
        QCOMPARE(attributeCalls[0].value, TRUE);
        setAppsUseLightTheme(-1);
    }

    // The first word of each command line is the program and does not appear in the expected list.
    // Empty arguments do, since dropping one would shift those after it.
    void argumentsAreDecodedFromUtf16_data()
    {
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("none") << QStringLiteral("lumivane.exe") << QStringList{};
        QTest::newRow("quoted") << QStringLiteral("\"C:\\Program Files\\lumivane.exe\" \"a b\" c")
                                << QStringList{QStringLiteral("a b"), QStringLiteral("c")};
        // The second argument lies outside the basic plane: two UTF-16 units that must be joined
        // into one four-byte UTF-8 sequence.
        QTest::newRow("non-ASCII") << QStringLiteral("lumivane.exe Zürich \U0001F30D")
                                   << QStringList{QStringLiteral("Zürich"), QStringLiteral("\U0001F30D")};
        // Half a surrogate pair has no UTF-8 form. The whole argument becomes empty, losing its
        // "x" as well, but keeps its place, so "y" is still the second one.
        QTest::newRow("lone surrogate") << (QStringLiteral("lumivane.exe x") + QChar(0xD800) + QStringLiteral(" y"))
                                        << QStringList{QString(), QStringLiteral("y")};
        QTest::newRow("empty argument") << QStringLiteral("lumivane.exe \"\" z") << QStringList{QString(), QStringLiteral("z")};
    }
    void argumentsAreDecodedFromUtf16()
    {
        QFETCH(QString, commandLine);
        QFETCH(QStringList, expected);
        QStringList decoded;
        // fromStdString reads UTF-8, so an argument in another encoding would differ from the
        // expected text.
        for (const std::string &argument : host::entryArguments(commandLine.toStdWString().c_str()))
            decoded << QString::fromStdString(argument);
        QCOMPARE(decoded, expected);
    }

    void protectedValuesRoundTrip()
    {
        const DataProtection protection(QStringLiteral("unused"));
        const QByteArray plain = QByteArrayLiteral("token-4f1c2e secret");
        QString error;
        const auto sealed = protection.protect(plain, &error);
        // Leaves the test when nothing was sealed, so the optional is not dereferenced while
        // empty.
        QVERIFY2(sealed, qPrintable(error));
        // The round trip alone would also pass if protect returned its input unchanged; this rules
        // that out.
        QVERIFY(!sealed->contains(plain));
        QCOMPARE(protection.unprotect(*sealed), plain);
    }

    // Each row is a value that DPAPI cannot open with this user's key and the program's entropy,
    // or that is no sealed value at all.
    void valuesSealedElsewhereReadAsAbsent_data()
    {
        QTest::addColumn<QByteArray>("sealed");
        QTest::newRow("another user") << QByteArray::fromBase64(kSealedByAnotherUser);
        const QByteArray otherApplication = [] {
            // Same user, no entropy: what another program of this user would have sealed.
            QByteArray plain("token");
            DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE *>(plain.data())};
            DATA_BLOB out{};
            // The third argument is the entropy, null here. The user's key is the right one, so
            // only the missing entropy sets this value apart from one of ours.
            CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
            // Copies the bytes, so the memory DPAPI allocated can be freed on the next line.
            QByteArray bytes(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
            LocalFree(out.pbData);
            return bytes;
        }();
        QTest::newRow("another application") << otherApplication;
        QTest::newRow("damaged") << QByteArray(64, 'x');
        QTest::newRow("empty") << QByteArray();
    }
    void valuesSealedElsewhereReadAsAbsent()
    {
        QFETCH(QByteArray, sealed);
        // Each case must give an empty optional, which a caller can tell from an empty value that
        // was really sealed.
        QCOMPARE(DataProtection(QStringLiteral("unused")).unprotect(sealed), std::nullopt);
    }

    void deviceIdentifierComesFromTheRegistry()
    {
        const QString guid = machineText(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
        QVERIFY(!guid.isEmpty());
        // The same object answers before and after MachineId is written, so the identifier has to
        // be read afresh at each call and not remembered from the first.
        const auto info = createPlatformDeviceInfo();
        QString error;
        // Where the telemetry client never ran, the installation's MachineGuid.
        QCOMPARE(info->deviceIdentifier(&error), std::optional<QString>(guid));

        const std::wstring sqm = L"SOFTWARE\\Microsoft\\SQMClient";
        const wchar_t id[] = L"{6f1a3c2e-0d4b-4c8e-9a7f-2b5e8d1c4a90}";
        // Once present, MachineId must win over MachineGuid. The size includes the terminating
        // null, as REG_SZ data should.
        QCOMPARE(RegSetKeyValueW(HKEY_LOCAL_MACHINE, sqm.c_str(), L"MachineId", REG_SZ, id, sizeof id), ERROR_SUCCESS);
        const auto withSqm = info->deviceIdentifier(&error);
        // Removed before the comparison, because a failed QCOMPARE leaves the test and would leave
        // the value in the registry for later runs.
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, sqm.c_str(), L"MachineId");
        QCOMPARE(withSqm, std::optional<QString>(QString::fromWCharArray(id)));

        // computerName is a coroutine; waitFor runs an event loop until it has its result.
        QVERIFY(!QCoro::waitFor(info->computerName()).isEmpty());
    }

    // Start at login is a logon task with the highest privileges (the client is elevated, and
    // Windows starts nothing elevated from the Run key); turning it off removes it again.
    void startAtLoginIsALogonTask()
    {
        const wchar_t run[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
        const wchar_t old[] = L"\"C:\\old\\lumivane.exe\"";
        // Puts a Run entry in place for apply to clear away; its absence is checked after the
        // loop.
        QCOMPARE(RegSetKeyValueW(HKEY_CURRENT_USER, run, L"Lumivane", REG_SZ, old, sizeof old), ERROR_SUCCESS);
        // The path has forward slashes and an ampersand on purpose: the definition must hold
        // backslashes, and "&amp;" because it is XML.
        const QByteArray definition = autostart::entryFor(QStringLiteral("C:/Program Files/Lumivane & Co/lumivane.exe"));
        for (const char *part : {"<LogonTrigger>", "<RunLevel>HighestAvailable</RunLevel>",
                                 "<Command>C:\\Program Files\\Lumivane &amp; Co\\lumivane.exe</Command>"})
            QVERIFY2(definition.contains(part), part);

        QString error;
        // The second round registers over the task left by the first, so a program that has moved
        // must replace its task without an error.
        for (const QString &program : {QStringLiteral("C:\\Program Files\\Lumivane\\lumivane.exe"), QStringLiteral("D:\\moved\\lumivane.exe")}) {
            // Wine's scheduler keeps a task's name and settings but not its trigger, principal or
            // program, so those are checked on the definition handed to it above.
            QVERIFY2(autostart::apply(true, program, &error), qPrintable(error));
            QVERIFY(login_task::isRegistered());
        }
        QVERIFY(autostart::entryPath().endsWith(login_task::taskPath()));
        // With no buffer given, the call only tells whether the string value exists. It must fail:
        // apply has removed the entry written at the start.
        QVERIFY(RegGetValueW(HKEY_CURRENT_USER, run, L"Lumivane", RRF_RT_REG_SZ, nullptr, nullptr, nullptr) != ERROR_SUCCESS);

        QVERIFY2(autostart::apply(false, QString(), &error), qPrintable(error));
        QVERIFY(!login_task::isRegistered());
        QVERIFY2(autostart::apply(false, QString(), &error), qPrintable(error)); // nothing left to remove
        // Also has to succeed when there is no task left.
        QVERIFY2(login_task::removeAllTasks(&error), qPrintable(error));
    }

    // The client runs elevated; what it opens for the user is started by the desktop's shell,
    // with the desktop's rights (not elevated on Windows; Wine runs everything elevated).
    void openedForTheUserThroughTheDesktopShell()
    {
        if (!host::isElevated())
            QSKIP("not elevated here, so addresses open directly");
        const QString probe = QCoreApplication::applicationDirPath() + QStringLiteral("/elevation_probe.exe");
        QFile answer(QCoreApplication::applicationDirPath() + QStringLiteral("/elevation_probe.txt"));
        // An answer left by an earlier run would end the wait below at once and be taken for this
        // one's.
        answer.remove();
        QVERIFY(host::openForUser(QDir::toNativeSeparators(probe).toStdWString()));
        // The probe creates the file before it looks for its parent and writes the line, so the
        // file exists while still empty. The line goes out in one write, so a size above zero
        // means it is there.
        QTRY_VERIFY_WITH_TIMEOUT(answer.exists() && answer.size() > 0, 20000);
        QVERIFY(answer.open(QIODevice::ReadOnly));
        // Lower case, because the case of the program name in the process list may vary; the shell
        // is looked up without regard to case too.
        const QByteArray said = answer.readAll().toLower();
        // QFile closes the file before removing it, so no close is needed after reading.
        answer.remove();

        // The desktop shell's own rights, which the probe must have had.
        DWORD shellProcess = 0;
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (_wcsicmp(entry.szExeFile, L"explorer.exe") == 0)
                shellProcess = entry.th32ProcessID;
        }
        CloseHandle(snapshot);
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellProcess);
        HANDLE token = nullptr;
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        // If no explorer.exe was found the process id is still 0, OpenProcess gives null and the
        // test fails here.
        QVERIFY(process && OpenProcessToken(process, TOKEN_QUERY, &token));
        QVERIFY(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
        CloseHandle(token);
        CloseHandle(process);
        // Checks both halves of the answer: the rights must equal the shell's, and the parent must
        // be the shell. Where explorer.exe runs elevated, as under Wine, "elevated explorer.exe"
        // is expected; a probe started directly by the test would name the test program instead.
        QCOMPARE(said, QByteArray(elevation.TokenIsElevated ? "elevated explorer.exe" : "limited explorer.exe"));
    }
};

// No Qt GUI application is needed, since the windows under test are plain Win32 ones.
QTEST_GUILESS_MAIN(TstWindowsPlatform)
#include "tst_windows_platform.moc"
