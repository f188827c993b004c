// The inspector of the real `lumivane` program: it refuses a socket path that exists, its socket
// is the user's alone, and through it a test finds, reads, clicks, types, waits and takes
// pictures in the real window. The client runs on a display of its own, with its backends
// pointed at closed loopback ports: nothing here needs root or the network.
#include "inspected_client.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace lumivane::test;
using Json = InspectedClient::Json;

namespace {

// Both program paths are macros holding narrow strings, so each use passes them through
// fromLocal8Bit before QProcess gets them.
constexpr auto kClientProgram = LUMIVANE_CLIENT_PROGRAM;

// Loopback ports where nothing listens: the client's calls fail at once, and go nowhere else.
QByteArray closedBackendsSettings()
{
    return "{\n"
           "  \"backendBaseUrl\": \"https://127.0.0.1:9\",\n"
           "  \"speedProbeUrl\": \"http://127.0.0.1:9/probe\",\n"
           "  \"publicIpServiceUrl\": \"http://127.0.0.1:9/ip\",\n"
           "  \"fallbackNodeDomain\": \"127.0.0.1\",\n"
           "  \"guestEmail\": \"guest@lumivane.test\",\n"
           "  \"termsOfServiceUrl\": \"http://127.0.0.1:9/terms\",\n"
           "  \"websiteUrl\": \"http://127.0.0.1:9/\"\n"
           "}\n";
}

// The kinds of occupant the path can have before the client starts. DanglingLink is the subtle
// one: a check that follows links, as QFile::exists does, reports nothing there although the name
// is taken.
enum class Existing { RegularFile, Directory, DanglingLink, ListeningSocket };

} // namespace

// Lets QTest carry the enum through addColumn and QFETCH. It has to stand at global scope, after
// the unnamed namespace closes, because it specialises a Qt template.
Q_DECLARE_METATYPE(Existing)

class InspectorTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the tests. The QFile closes as the function returns, so the settings are
    // on disk before a client is pointed at them through LUMIVANE_SETTINGS.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile settings(m_dir.filePath(QStringLiteral("settings.json")));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write(closedBackendsSettings());
    }

    // Whatever is at the path stays as it was, and the program stops before any window.
    void refusesAPathThatExists_data()
    {
        // QTest pairs this function with refusesAPathThatExists by the _data suffix and runs that
        // test once per row. The column's name and type must match its QFETCH.
        QTest::addColumn<Existing>("existing");
        QTest::newRow("a file") << Existing::RegularFile;
        QTest::newRow("a directory") << Existing::Directory;
        QTest::newRow("a link to nothing") << Existing::DanglingLink;
        QTest::newRow("another program's socket") << Existing::ListeningSocket;
    }
    void refusesAPathThatExists()
    {
        QFETCH(Existing, existing);
        // A fresh folder for each row, which also serves as the client's HOME. That is what lets
        // the last check demand exactly one entry: a stray socket, lock or settings file would
        // make it two.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("inspector.sock"));
        // Stays -1 in the rows that open no socket, so the close at the end is skipped for them.
        int other = -1;
        switch (existing) {
        case Existing::RegularFile: {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("keep me\n");
            break;
        }
        case Existing::Directory:
            QVERIFY(QDir().mkdir(path));
            break;
        case Existing::DanglingLink:
            // The first argument is the target and the second the link's name. "nowhere" is never
            // created, so the link dangles.
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), path));
            break;
        case Existing::ListeningSocket: {
            // bind creates the socket file and listen makes it live. The descriptor stays open
            // until the checks are over, so the client meets a socket that somebody is serving,
            // not a stale file.
            other = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(path);
            memcpy(address.sun_path, name.constData(), size_t(name.size()));
            QVERIFY(bind(other, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
            QVERIFY(::listen(other, 1) == 0);
            break;
        }
        }
        struct stat before
        {};
        // lstat describes the link itself. stat would follow it and fail in the row where the link
        // leads to nothing.
        QCOMPARE(lstat(QFile::encodeName(path).constData(), &before), 0);

        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The offscreen platform needs no X server, so the outcome does not depend on a display
        // being there.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), dir.path());
        environment.insert(QStringLiteral("LUMIVANE_SETTINGS"), m_dir.filePath(QStringLiteral("settings.json")));
        client.setProcessEnvironment(environment);
        client.start(QString::fromLocal8Bit(kClientProgram), {QStringLiteral("--inspector"), path});
        // A client that went on to its window would still be running after 20 seconds and fail
        // here.
        QVERIFY(client.waitForFinished(20000));
        const QByteArray errors = client.readAllStandardError();
        // The exit code means something only after a normal exit, so that is checked first. Code 1
        // marks a refused path; a bad command line ends with 2 in the tests below.
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 1);
        QVERIFY2(errors.contains(QFile::encodeName(path) + " already exists"), errors.constData());

        struct stat after
        {};
        QCOMPARE(lstat(QFile::encodeName(path).constData(), &after), 0);
        // The same inode and mode show that the entry was neither replaced nor given other
        // permissions. Truncating a file would change neither, which is why the regular file's
        // content is read back as well.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        if (existing == Existing::RegularFile) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("keep me\n"));
        }
        if (other >= 0)
            close(other);
        // Nothing of ours is left beside it either.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(), 1);
    }

    void aRequestWithoutAPathIsABadCommandLine()
    {
        QProcess client;
        // The option comes last on the command line, so no value follows it.
        client.start(QString::fromLocal8Bit(kClientProgram), {QStringLiteral("--inspector")});
        QVERIFY(client.waitForFinished(20000));
        QCOMPARE(client.exitCode(), 2);
        QVERIFY(client.readAllStandardError().contains("--inspector needs the path of a new socket"));

        QProcess help;
        help.start(QString::fromLocal8Bit(kClientProgram), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(20000));
        QVERIFY(help.readAllStandardOutput().contains("--inspector PATH"));
    }

    // The program the packages install has no inspector: it neither offers nor accepts one.
    void thePackagedProgramHasNone()
    {
        QProcess help;
        help.start(QString::fromLocal8Bit(LUMIVANE_PACKAGED_PROGRAM), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(20000));
        const QByteArray offered = help.readAllStandardOutput();
        // Finding --version first proves the help text was really read. Without it, empty output
        // would satisfy the next check too.
        QVERIFY(offered.contains("--version"));
        QVERIFY(!offered.contains("--inspector"));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("inspector.sock"));
        QProcess client;
        client.start(QString::fromLocal8Bit(LUMIVANE_PACKAGED_PROGRAM), {QStringLiteral("--inspector"), path});
        QVERIFY(client.waitForFinished(20000));
        QCOMPARE(client.exitCode(), 2);
        QVERIFY(client.readAllStandardError().contains("this build has no inspector"));
        // The refusal must come before anything is created at the path.
        QVERIFY(!QFile::exists(path));
    }

    // One session against the real window: the socket's mode, then find, read, click, type,
    // wait and a picture, and the socket gone when the window closes.
    void aSessionDrivesTheRealWindow()
    {
        InspectedClient client;
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("LUMIVANE_SETTINGS"), m_dir.filePath(QStringLiteral("settings.json")));
        // No socket is ever made under this name, so the client finds no tunnel daemon, not even
        // one running on the machine.
        environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), m_dir.filePath(QStringLiteral("no-daemon.sock")));
        const QString problem = client.start(environment);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        const QString socketPath = client.home() + QStringLiteral("/inspector.sock");
        struct stat info
        {};
        // lstat again, so a link standing at the path would fail the socket check instead of being
        // followed.
        QCOMPARE(lstat(QFile::encodeName(socketPath).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        // The mask drops the file type and keeps the permission, set-id and sticky bits: a mode of
        // 0140600 becomes 0600.
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QCOMPARE(info.st_uid, getuid());

        QVERIFY2(client.waitForScreen(QStringLiteral("onboardingScreen")), qPrintable(client.lastError()));
        QCOMPARE(client.text(QStringLiteral("onboardingTitle")), QStringLiteral("Lumivane"));
        const Json missing = client.request(Json{{"op", "find"}, {"item", "noSuchItem"}});
        // The default given to value() is the opposite of what is expected, so a reply without the
        // field fails. The "ok" and "enabled" checks below work the same way.
        QCOMPARE(missing.value("found", true), false);
        QVERIFY(!client.click(QStringLiteral("noSuchItem")));
        // An unknown operation has to be answered with a refusal. The steps after it show that the
        // session survives one.
        QCOMPARE(client.request(Json{{"op", "fly"}}).value("ok", true), false);

        // The splash stands for its 6 seconds, then the consent screen.
        QVERIFY2(client.waitForScreen(QStringLiteral("consentScreen"), 30000), qPrintable(client.lastError()));
        QCOMPARE(client.text(QStringLiteral("continueLabel")), QStringLiteral("Accept Terms to Continue"));
        // The button is disabled until the box is ticked. The label changes with the tick, so
        // waiting for the new text tells when the button can be clicked.
        QCOMPARE(client.request(Json{{"op", "find"}, {"item", "continueButton"}}).value("enabled", true), false);
        QVERIFY2(client.click(QStringLiteral("consentCheckBox")), qPrintable(client.lastError()));
        QVERIFY2(client.waitForText(QStringLiteral("continueLabel"), QStringLiteral("Start Your Journey")),
                 qPrintable(client.lastError()));
        QVERIFY2(client.click(QStringLiteral("continueButton")), qPrintable(client.lastError()));
        QVERIFY2(client.waitForScreen(QStringLiteral("loginScreen")), qPrintable(client.lastError()));
        QCOMPARE(client.colour(QStringLiteral("loginTitle")), QStringLiteral("#0b5a19"));

        // Typing goes to the field the click gave the focus; a named key edits it.
        QVERIFY2(client.click(QStringLiteral("loginEmailInput")), qPrintable(client.lastError()));
        QVERIFY2(client.type(QStringLiteral("Ann.Lee+1@Example.test")), qPrintable(client.lastError()));
        QCOMPARE(client.text(QStringLiteral("loginEmailInput")), QStringLiteral("Ann.Lee+1@Example.test"));
        // Backspace removes the last character, so "Example.test" becomes "Example.tes". The
        // unknown name "Hyper" below must be refused, not silently ignored.
        QVERIFY(client.key(QStringLiteral("Backspace")));
        QCOMPARE(client.text(QStringLiteral("loginEmailInput")), QStringLiteral("Ann.Lee+1@Example.tes"));
        QVERIFY(!client.key(QStringLiteral("Hyper")));

        QVERIFY2(client.screenshot(m_dir.filePath(QStringLiteral("sign-in.png"))), qPrintable(client.lastError()));
        const QImage picture(m_dir.filePath(QStringLiteral("sign-in.png")));
        // Loading the file back proves it is a readable image, and a null image would fail the
        // size. A relative path is then refused, so callers must pass absolute ones.
        QCOMPARE(picture.size(), QSize(400, 800));
        const Json relative = client.request(Json{{"op", "screenshot"}, {"path", "relative.png"}});
        QCOMPARE(relative.value("ok", true), false);

        client.stop();
        QVERIFY(!client.isRunning());
        QVERIFY(!QFile::exists(socketPath));
    }

private:
    QTemporaryDir m_dir;
};

// The window lives in the child process, so this one runs without a GUI application; QImage needs
// none.
QTEST_GUILESS_MAIN(InspectorTest)
#include "tst_inspector.moc"
