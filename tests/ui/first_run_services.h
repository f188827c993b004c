/*
 * Sets up a scripted account backend, a messenger with fake services on it and fixed device
 * information, all held by one object. Its constructor routes the answers, points the
 * application's settings at the loopback server, then installs the messenger and device
 * information as process-wide pointers. The destructor clears those pointers while the members
 * still exist. An instance must therefore outlive the interface that uses it, and two at once
 * would overwrite each other's settings and pointers.
 */
#pragma once

#include "app/core/settings.h"
#include "app/platform/device_info.h"
#include "app/shell/app_messenger.h"

#include "tests/support/fake_tunnel_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_http_server.h"

#include "uiengine/messenger.h"
#include "uiengine/native_services.h"

namespace lumivane::test {

// The /api/user answer below spells this address out again, so change both together.
inline constexpr char kGuestEmail[] = "guest@lumivane.test";
inline constexpr char kSharedPassword[] = "shared-client-pw";
inline constexpr char kTermsUrl[] = "https://terms.lumivane.test/end-user";

// A one-location catalogue, as the backend sends it.
inline QByteArray catalogueAnswer()
{
    return j("{'status':true,'servers':[{'id':1,'name':'Germany','image':'https://cdn.lumivane.test/de.png',"
             "'country_code':'DE','status':1,'type':'free','created_at':'2024-05-01T10:20:30.000000Z',"
             "'platforms':{'android':true,'ios':true,'macos':true,'windows':true},'sub_servers':[{'id':11,'server_id':1,"
             "'name':'Frankfurt','status':1,'vps_server':{'id':101,'name':'de-1','ip_address':'127.0.0.2',"
             "'domain':'127.0.0.2'}}]}],'total':1}");
}

// Everything the screens from the splash to sign-in talk to, inside the test: an account backend on
// loopback with a small catalogue, the tunnel and URL-opener services on a messenger of the test's
// own, fixed device information, and settings that point nowhere else.
class FirstRunServices
{
public:
    FirstRunServices()
    {
        // Comes first because the settings below are built from baseUrl().
        backend.listen(QHostAddress(QStringLiteral("127.0.0.1")));
        backend.route("GET", "/api/servers", ScriptedResponse::json(200, catalogueAnswer()));
        backend.route("GET", "/api/user",
                      ScriptedResponse::json(200, j("{'status':true,'user':{'name':'guest','email':'guest@lumivane.test'}}")));
        // An address from a range reserved for documentation, so it cannot be mistaken for a real
        // host's.
        backend.route("GET", "/ip", ScriptedResponse{200, "192.0.2.10", "text/plain"});

        Settings values = Settings::defaults();
        values.backendBaseUrl = backend.baseUrl();
        values.publicIpServiceUrl = backend.baseUrl() + QStringLiteral("/ip");
        values.speedProbeUrl = backend.baseUrl() + QStringLiteral("/probe");
        // The same address as the catalogue's only node.
        values.fallbackNodeDomain = QStringLiteral("127.0.0.2");
        values.guestEmail = QString::fromLatin1(kGuestEmail);
        values.sharedClientPassword = QString::fromLatin1(kSharedPassword);
        values.termsOfServiceUrl = QString::fromLatin1(kTermsUrl);
        values.supportEmail = QStringLiteral("help@lumivane.test");
        values.websiteUrl = QStringLiteral("https://www.lumivane.test/");
        setSettingsForTesting(values);

        setAppMessenger(&messenger);
        setDeviceInfoForTesting(&device);
    }

    ~FirstRunServices()
    {
        setDeviceInfoForTesting(nullptr);
        setAppMessenger(nullptr);
    }

    // One entry per recorded request, so a path asked for twice appears twice; the method is left
    // out.
    QList<QByteArray> requestedPaths() const
    {
        QList<QByteArray> paths;
        for (const RecordedRequest &request : backend.requests())
            paths << request.path();
        return paths;
    }

    TestHttpServer backend;
    // Declared before the two services that take its address, so it is built before them and
    // destroyed after them.
    uiengine::Messenger messenger;
    FakeTunnelService tunnel{&messenger};
    ScriptedService urlOpener{&messenger, QString::fromLatin1(uiengine::services::kUrlOpener)};
    FakeDeviceInfo device;
};

} // namespace lumivane::test
