#pragma once

// What the home, server list and profile screens talk to in UI tests: the real interface in a
// 400 × 800 view on the real root, a temporary home, the scripted tunnel service, one test HTTP
// server for the account backend, the public IP, the speed probe and pictures, and two nodes.
// With LUMIVANE_SCREENSHOT_DIR set, `shoot` saves the window there (run under a display).

#include "app/core/settings.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_messenger.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"
#include "app/screens/widgets/network_picture.h"

#include "tests/support/fake_tunnel_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/interface_view.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/test_home.h"
#include "tests/support/test_http_server.h"

#include "uiengine/messenger.h"

#include <QBuffer>
#include <QCoroTask>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

namespace lumivane::test {

// A made-up flag of three bands, its colours taken from `seed`.
inline QByteArray flagSvg(int seed)
{
    static const char *colours[] = {"#1f5fbf", "#d23b3b", "#f2c230", "#2e9e5b", "#ffffff", "#222222", "#e8762d"};
    const auto colour = [&](int i) { return QByteArray(colours[(seed * 2 + i * 3) % 7]); };
    return "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 3 2' width='36' height='24'>"
           "<rect width='3' height='2' fill='" +
           colour(0) + "'/><rect y='0.66' width='3' height='0.68' fill='" + colour(1) +
           "'/><rect y='1.33' width='3' height='0.67' fill='" + colour(2) + "'/></svg>";
}

// A PNG portrait: a head and shoulders on a coloured ground.
inline QByteArray portraitPng(QColor ground, QSize size = QSize(256, 256))
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(ground);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 230));
    const qreal w = size.width(), h = size.height();
    painter.drawEllipse(QRectF(w * 0.34, h * 0.2, w * 0.32, h * 0.32));
    painter.drawEllipse(QRectF(w * 0.18, h * 0.58, w * 0.64, h * 0.6));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct Location
{
    QByteArray name;
    QByteArrayList subServers;
    QString node;          // the nodes' loopback address
    QByteArray image = {}; // the flag's address; empty: a flag this world serves
};

class HomeWorld
{
public:
    // The nodes take loopback addresses of this process's own, so programs may run side by side.
    HomeWorld() : m_nodeA(loopbackAddress(2)), m_nodeB(loopbackAddress(3))
    {
        MainProvider::setPeriodsForTesting({.stagePolling = std::chrono::milliseconds(40),
                                            .speedSampling = std::chrono::milliseconds(150),
                                            .speedFeed = std::chrono::milliseconds(300),
                                            .serverChangePause = std::chrono::milliseconds(200)});
        setAppMessenger(&messenger);
        QVERIFY(backend.listen());
        QVERIFY(nodes[0].listen(QHostAddress(m_nodeA), 5000));
        QVERIFY(nodes[1].listen(QHostAddress(m_nodeB), 5000));
        Settings values = Settings::defaults();
        values.backendBaseUrl = backend.baseUrl();
        values.fallbackNodeDomain = m_nodeB;
        values.nodeApiToken = QStringLiteral("0d3c9f1e-7a42-4b8e-a3c5-61f0e2b7d984");
        values.speedProbeUrl = backend.baseUrl() + "/probe";
        values.publicIpServiceUrl = backend.baseUrl() + "/ip";
        setSettingsForTesting(values);
        for (TestHttpServer &node : nodes) {
            node.route("POST", "/api/clients/generate", ScriptedResponse::json(200, "{}"));
            node.route("GET", "*", ScriptedResponse::json(200, j("{'config':'[Interface]\\nAddress = 10.9.0.2/24\\n'}")));
        }
        backend.route("GET", "/probe", ScriptedResponse{200, QByteArray(4096, 'x'), "text/html"});
        backend.route("GET", "/ip", ScriptedResponse{200, "198.51.100.23", "text/plain"});
        backend.route("GET", "/api/user", ScriptedResponse::json(401, j("{'status':false}")));
        backend.route("GET", "*", [](const RecordedRequest &request) {
            if (request.path().startsWith("/flags/"))
                return ScriptedResponse{200, flagSvg(request.path().mid(7).split('.').first().toInt()), "image/svg+xml"};
            return ScriptedResponse::json(404, "{}");
        });
        store("name", "Ann Lee");
        store("pass", "secret");
        store("user_consent", true);
        m_ready = true;
    }

    ~HomeWorld()
    {
        view.reset();
        setAppMessenger(nullptr);
        MainProvider::setPeriodsForTesting({});
    }

    MainProvider *provider() const { return AppScope::instance().mainProvider(); }
    // The two nodes' addresses, each a node of the standard catalogue.
    const QString &nodeA() const { return m_nodeA; }
    const QString &nodeB() const { return m_nodeB; }

    // Opens the interface and makes the home screen the only screen. Not in a world whose nodes or
    // backend could not listen: its settings would not be the test's.
    bool openHome()
    {
        if (!m_ready)
            return false;
        view = openInterface();
        if (!view)
            return false;
        navigator()->replaceAll(QStringLiteral("Home"));
        return QTest::qWaitFor([&] { return current() && current()->objectName() == "homeScreen" && !busy(); });
    }

    QQuickItem *root() const { return view->rootObject(); }
    QQuickItem *stack() const { return root()->findChild<QQuickItem *>("screenStack"); }
    QQuickItem *current() const { return stack()->property("currentItem").value<QQuickItem *>(); }
    int depth() const { return stack()->property("depth").toInt(); }
    bool busy() const { return stack()->property("busy").toBool(); }
    // Waits until the stack has `count` screens and no transition runs.
    bool settlesAt(int count) const
    {
        return QTest::qWaitFor([&] { return depth() == count && !busy(); });
    }

    // An item of the current screen (its dialogs and menu included), else of the whole interface.
    template<typename T = QQuickItem>
    T *find(const char *name) const
    {
        const QString objectName = QString::fromLatin1(name);
        if (QQuickItem *screen = current())
            if (T *found = screen->findChild<T *>(objectName))
                return found;
        return root()->findChild<T *>(objectName);
    }
    template<typename T = QQuickItem>
    T *findIn(QObject *parent, const char *name) const
    {
        return parent->findChild<T *>(QString::fromLatin1(name));
    }
    // Items of the visual tree below `top` named `name`, delegates included (whose object parent
    // is not their visual parent), in tree order.
    static QList<QQuickItem *> itemsNamed(QQuickItem *top, const QString &name)
    {
        QList<QQuickItem *> found;
        for (QQuickItem *child : top->childItems()) {
            if (child->objectName() == name)
                found << child;
            found += itemsNamed(child, name);
        }
        return found;
    }

    QString text(const char *name) const
    {
        QObject *item = find<QObject>(name);
        return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(QLatin1String(name));
    }
    // Shown on screen: visible, with its ancestors, and inside the window.
    bool shows(const char *name) const
    {
        QQuickItem *item = find(name);
        return item && item->isVisible() && item->width() > 0 && item->height() > 0;
    }
    // Lets the scene lay itself out (positioners arrange new rows when the next frame is prepared),
    // so that an item's place is where a user would see it.
    void settleLayout() const
    {
        QSignalSpy frame(view.get(), &QQuickWindow::frameSwapped);
        view->update();
        frame.wait(1000);
    }
    void click(QQuickItem *item) const
    {
        settleLayout();
        clickItem(view.get(), item);
    }
    // Types into the item that has the keyboard focus.
    void type(const QString &text) const
    {
        for (const QChar c : text)
            QTest::keyClick(view.get(), c.toLatin1());
    }
    void clickAt(QQuickItem *item, QPointF point) const
    {
        settleLayout();
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, item->mapToScene(point).toPoint());
    }

    // The catalogue, loaded through the provider as start-up loads it; flags at /flags/<i>.svg.
    void serveCatalogue(const QList<Location> &locations)
    {
        QByteArray servers;
        int id = 1;
        for (const Location &location : locations) {
            QByteArray subs;
            int subNumber = 0;
            for (const QByteArray &sub : location.subServers) {
                const QByteArray subId = QByteArray::number(id * 10 + ++subNumber);
                subs += (subs.isEmpty() ? "" : ",") + j("{'id':") + subId + j(",'server_id':") + QByteArray::number(id) +
                        j(",'name':'") + sub + j("','status':1,'vps_server':{'id':") + subId + j(",'name':'n") + subId +
                        j("','ip_address':'") + location.node.toUtf8() + j("','domain':'") + location.node.toUtf8() + j("'}}");
            }
            const QByteArray image = location.image.isEmpty()
                                         ? backend.baseUrl().toUtf8() + "/flags/" + QByteArray::number(id) + ".svg"
                                         : location.image;
            servers += (servers.isEmpty() ? "" : ",") + j("{'id':") + QByteArray::number(id) + j(",'image':'") + image +
                       j("','name':'") + location.name +
                       j("','platforms':{'android':true,'ios':true,'macos':true,'windows':true},'type':'free','status':1,"
                         "'created_at':'2024-05-01T10:20:30.000000Z','sub_servers':[") +
                       subs + "]}";
            ++id;
        }
        backend.route("GET", "/api/servers", ScriptedResponse::json(200, j("{'servers':[") + servers + "]}"));
        QCoro::waitFor(provider()->pleaseGetServers());
    }

    // Germany (2), France (3), Japan (1), Canada (2): the nodes alternate.
    void serveStandardCatalogue()
    {
        serveCatalogue({{"Germany", {"Frankfurt", "Berlin"}, m_nodeA},
                        {"France", {"Paris", "Lyon", "Marseille"}, m_nodeB},
                        {"Japan", {"Tokyo"}, m_nodeA},
                        {"Canada", {"Toronto", "Montreal"}, m_nodeB}});
    }

    // Drives the status through the tunnel service's stage, as the polling reports it.
    bool reach(const QString &stage, const QString &status)
    {
        tunnel.setStage(stage);
        return QTest::qWaitFor([&] { return provider()->connectionStatus() == status; }, 5000);
    }

    void store(const QString &key, const QVariant &value)
    {
        PreferencesStore *preferences = QCoro::waitFor(PreferencesStore::instance());
        if (value.typeId() == QMetaType::Bool)
            QCoro::waitFor(preferences->setBool(key, value.toBool()));
        else
            QCoro::waitFor(preferences->setString(key, value.toString()));
    }
    void forget(const QString &key) { QCoro::waitFor(QCoro::waitFor(PreferencesStore::instance())->remove(key)); }
    std::optional<QString> stored(const QString &key) { return QCoro::waitFor(PreferencesStore::instance())->getString(key); }

    // Saves the window as <name>.png when screenshots are asked for; waits for pictures first.
    void shoot(const QString &name) const
    {
        const QString folder = qEnvironmentVariable("LUMIVANE_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        QTest::qWait(450); // transitions, pictures and one animation frame
        QDir().mkpath(folder);
        QVERIFY(view->grabWindow().save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    TestHome home;
    LogCapture log;
    uiengine::Messenger messenger;
    FakeTunnelService tunnel{&messenger};
    TestHttpServer backend;
    TestHttpServer nodes[2];
    std::unique_ptr<QQuickView> view;

private:
    QString m_nodeA;
    QString m_nodeB;
    bool m_ready = false;
};

} // namespace lumivane::test
