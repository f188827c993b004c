#pragma once

#include "http_endpoint.h"
#include "user_store.h"

#include <memory>

namespace lumivane::devbackend {

// The account backend's routes: sign-in, sign-up, password reset, the social sign-ins (which
// answer as a backend without those providers configured), the user record, account deletion,
// the catalogue and the flags of generated locations.
class AccountBackend
{
public:
    AccountBackend(std::unique_ptr<UserStore> users, Json servers, QByteArray fallbackApiToken);

    HttpReply handle(const Request &request);
    void setServers(Json servers) { m_servers = std::move(servers); }

private:
    HttpReply login(const Json &body);
    HttpReply signup(const Json &body);
    HttpReply forgotPassword(const Json &body);
    HttpReply servers(const Request &request);
    HttpReply user(const Request &request);
    HttpReply deleteUser(const Request &request);

    std::optional<User> bearerUser(const Request &request);

    std::unique_ptr<UserStore> m_users;
    Json m_servers;
    QByteArray m_fallbackApiToken; // empty: only users' own tokens open the catalogue
};

Json userJson(const User &user);

} // namespace lumivane::devbackend
