// One whole connection with a real WireGuard tunnel. The test sets up two network namespaces
// (node and client) with the development backend's roles and the tunnel daemon, then runs itself
// again inside the client namespace with "--drive": there it is the test host, the application's
// logic over the real tunnel-service handler without any screen, from a guest session to a
// tunnel and back. Afterwards nothing of the tunnel may be left and no secret may be in the clear.
#include "connection_lab.h"
#include "lab_common.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/settings.h"
#include "app/provider/auth_provider.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_messenger.h"
#include "app/storage/preferences_store.h"
#include "app/vpn/tunnel_service.h"
#include "host/linux/native_services.h"
#include "tests/support/test_home.h"
#include "uiengine/engine.h"

#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <memory>
#include <unistd.h>

using namespace lumivane;

namespace {

constexpr auto kDriveArgument = "--drive";
constexpr auto kSettingsVariable = "LUMIVANE_E2E_SETTINGS";
constexpr int kDriveTimeoutMs = 150000;

// The IPv4 address of a local interface, or nothing when the interface does not exist.
QString interfaceAddress(const QString &name)
{
    const QNetworkInterface interface = QNetworkInterface::interfaceFromName(name);
    if (!interface.isValid())
        return {};
    for (const QNetworkAddressEntry &entry : interface.addressEntries())
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
            return entry.ip().toString();
    return QStringLiteral("(no IPv4 address)");
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// ---- the test host, inside the client namespace ----

class ConnectionDrive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString settingsFile = qEnvironmentVariable(kSettingsVariable);
        QVERIFY2(!settingsFile.isEmpty(), "run by tst_e2e_connection itself, with the settings of its namespaces");
        m_home = std::make_unique<test::TestHome>();
        QStringList problems;
        Settings values = Settings::defaults();
        values.applyFile(settingsFile, &problems);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
        setSettingsForTesting(values);
        m_settings = values;

        // The engine only checks that the module file exists; the test host loads no screens.
        QVERIFY(m_moduleDir.isValid());
        QFile module(m_moduleDir.filePath(QStringLiteral("app.so")));
        QVERIFY(module.open(QIODevice::WriteOnly));
        module.close();
        QString error;
        m_engine = uiengine::Engine::create({m_moduleDir.path(), {}}, &error);
        QVERIFY2(m_engine, qPrintable(error));
        host::registerWireguardTunnel(m_engine->registrarFor(QStringLiteral("wireguard_tunnel")));
        setAppMessenger(m_engine->messenger());
    }

    void cleanupTestCase()
    {
        // A failed step may leave the tunnel up; the namespace goes anyway, but stop it properly.
        if (QNetworkInterface::interfaceFromName(QStringLiteral("wg0")).isValid())
            await(TunnelService::instance()->stop());
        m_provider.reset();
        setAppMessenger(nullptr);
        m_engine.reset();
    }

    void aGuestConnectsThroughTheTunnelAndDisconnects()
    {
        AuthProvider auth;
        await(auth.startGuestSession());
        PreferencesStore *store = await(PreferencesStore::instance());
        QVERIFY(!store->getString(QStringLiteral("name")).value_or(QString()).isEmpty());

        m_provider = std::make_unique<MainProvider>();
        MainProvider &provider = *m_provider;
        QStringList statuses;
        connect(&provider, &MainProvider::changed, this, [&] {
            if (statuses.isEmpty() || statuses.last() != provider.connectionStatus())
                statuses << provider.connectionStatus();
        });

        // Start-up: stage polling, speed sampling and the public IP, seen from outside the tunnel.
        await(provider.init());
        QCOMPARE(provider.publicIp(), test::ConnectionLab::outsideAddress());
        QCOMPARE(provider.connectionStatus(), QStringLiteral("Disconnected"));

        // The catalogue over HTTPS, trusted through the CA named in the settings file.
        await(provider.pleaseGetServers());
        QVERIFY(provider.hasServers());
        QCOMPARE(provider.getRandomServerDomain(), test::ConnectionLab::nodeAddress());

        // The user's choice: registration and configuration at the node, then the tunnel.
        await(provider.changeServerAndSubServer(0, 0, nullptr));
        QTRY_COMPARE_WITH_TIMEOUT(provider.connectionStatus(), QStringLiteral("Connected"), 30000);
        QVERIFY2(statuses.contains(QStringLiteral("Connecting")), qPrintable(statuses.join(u',')));
        const QString tunnelAddress = interfaceAddress(QStringLiteral("wg0"));
        QVERIFY2(tunnelAddress.startsWith(test::ConnectionLab::tunnelNetworkPrefix()), qPrintable(tunnelAddress));

        // Through the tunnel the echo sees the tunnel address, and the probe answers.
        await(provider.getPublicIp());
        QCOMPARE(provider.publicIp(), tunnelAddress);
        const QVariantMap speeds = await(provider.pleaseCheckNetworkSpeed());
        QVERIFY2(speeds.value(QStringLiteral("download")).toDouble() > 0,
                 qPrintable(speeds.value(QStringLiteral("download")).toString()));
        QCOMPARE(provider.downloadSpeed(), speeds.value(QStringLiteral("download")).toString());
        QCOMPARE(provider.uploadSpeed(), speeds.value(QStringLiteral("upload")).toString());

        await(provider.disconnectWireguard(nullptr));
        QTRY_COMPARE_WITH_TIMEOUT(provider.connectionStatus(), QStringLiteral("Disconnected"), 15000);
        QCOMPARE(interfaceAddress(QStringLiteral("wg0")), QString());
        QVERIFY(!provider.isSpeedMonitoring());

        const QString log = QString::fromUtf8(readAll(debugLogFilePath()));
        for (const QString &line : {QStringLiteral("✅ Successfully got WireGuard config"),
                                    QStringLiteral("✅ WireGuard configuration obtained successfully"),
                                    QStringLiteral("✅ Successfully disconnected from WireGuard.")})
            QVERIFY2(log.contains(line), qPrintable(line));
    }

    // The whole debug log and every file the client wrote: no token, password or key in clear.
    void noSecretIsWrittenInTheClear()
    {
        QStringList secrets = {m_settings.nodeApiToken, m_settings.fallbackApiToken, m_settings.sharedClientPassword};
        // The node issued this device's private key; ask the node for it, as the client did.
        PreferencesStore *store = await(PreferencesStore::instance());
        const QString clientId = store->getString(QStringLiteral("name")).value_or(QString()) + QStringLiteral("_windows");
        const QUrl configUrl(QStringLiteral("http://%1:5000/api/clients/").arg(test::ConnectionLab::nodeAddress()) +
                             QString::fromLatin1(QUrl::toPercentEncoding(clientId)));
        const HttpHeaders headers{{"X-API-Token", m_settings.nodeApiToken.toUtf8()}};
        const HttpResponse answer = await(httpRequest("GET", configUrl, headers));
        QCOMPARE(answer.status, 200);
        const nlohmann::json body = nlohmann::json::parse(answer.body.toStdString(), nullptr, false);
        QVERIFY(body.is_object() && body.contains("config"));
        static const QRegularExpression privateKey(QStringLiteral("PrivateKey = (\\S{44})"));
        const QRegularExpressionMatch key = privateKey.match(QString::fromStdString(body["config"].get<std::string>()));
        QVERIFY(key.hasMatch());
        secrets << key.captured(1);
        for (const QString &secret : secrets)
            QVERIFY(secret.size() >= 20);

        QStringList files;
        QDirIterator walk(m_home->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (walk.hasNext())
            files << walk.next();
        QVERIFY2(files.contains(debugLogFilePath()), qPrintable(files.join(u'\n')));
        QVERIFY2(files.size() >= 3, qPrintable(files.join(u'\n'))); // the log and both stores
        for (const QString &path : std::as_const(files)) {
            const QByteArray content = readAll(path);
            for (const QString &secret : std::as_const(secrets))
                QVERIFY2(!content.contains(secret.toUtf8()), qPrintable(QStringLiteral("a secret in the clear in ") + path));
        }
    }

private:
    std::unique_ptr<test::TestHome> m_home;
    Settings m_settings;
    QTemporaryDir m_moduleDir;
    std::unique_ptr<uiengine::Engine> m_engine;
    std::unique_ptr<MainProvider> m_provider;
};

// ---- the namespaces and processes around it ----

class E2eConnectionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(geteuid() == 0, "the end-to-end test needs root (network namespaces, a real tunnel)");
        const QString problem = m_lab.setUp();
        QVERIFY2(problem.isEmpty(), qPrintable(problem + u'\n' + QString::fromUtf8(m_lab.serviceLogs())));
    }

    void cleanupTestCase() { m_lab.tearDown(); }

    void aGuestConnectsThroughARealTunnelAndLeavesNothingBehind()
    {
        QProcess drive;
        drive.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("LUMIVANE_SETTINGS"));
        environment.insert(QString::fromLatin1(kSettingsVariable), m_lab.settingsPath());
        environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), m_lab.daemonSocket());
        drive.setProcessEnvironment(environment);
        drive.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_lab.clientNamespace(),
                                           QCoreApplication::applicationFilePath(), QString::fromLatin1(kDriveArgument)});
        QVERIFY(drive.waitForStarted(10000));
        const bool ended = drive.waitForFinished(kDriveTimeoutMs);
        if (!ended) {
            drive.kill();
            drive.waitForFinished(5000);
        }
        const QByteArray output = drive.readAll();
        const bool passed = ended && drive.exitStatus() == QProcess::NormalExit && drive.exitCode() == 0;
        if (!passed)
            qWarning("%s\n%s", output.constData(), m_lab.serviceLogs().constData());
        QVERIFY2(ended, "the test host did not finish in time");
        QVERIFY2(passed, "the test host failed; its output is above");

        QCOMPARE(m_lab.leftovers(), QString());
        // Everything the test host printed, its debug log on stderr included.
        for (const QString &secret : m_lab.secrets())
            QVERIFY2(!output.contains(secret.toUtf8()), "the test host's output holds a secret in the clear");
    }

private:
    test::ConnectionLab m_lab;
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QStringList arguments = app.arguments();
    if (arguments.size() > 1 && arguments.at(1) == QLatin1String(kDriveArgument)) {
        arguments.removeAt(1);
        ConnectionDrive drive;
        return QTest::qExec(&drive, arguments);
    }
    E2eConnectionTest test;
    return QTest::qExec(&test, arguments);
}

#include "tst_e2e_connection.moc"
