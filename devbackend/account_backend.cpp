/*
 * Answers the account API on plain request and reply values: handle() picks a route by method and
 * path, the route checks its input, asks the user store and turns the outcome into JSON. POST
 * bodies are parsed once, before routing, and a route gathers its field errors in one object so
 * that a single 422 reply can name them all. Login hands out a token, and the routes for the user
 * record and deletion find the account again from that token in the Authorization header. The
 * catalogue also opens to a configured fallback token, which is not tied to an account.
 */
#include "account_backend.h"

#include "catalogue.h"

#include <QRegularExpression>

#include <cstdio>

namespace lumivane::devbackend {
namespace {

// Compared with QString::size(), which counts UTF-16 units, so a character outside the basic plane
// counts as two. The message for a long name spells out 255 and has to change together with this
// value.
constexpr int kMaxTextLength = 255;

HttpReply failure(int status, const std::string &message)
{
    return jsonReply(status, Json{{"status", false}, {"message", message}});
}

// `errors` maps a field name to an array of messages, for example {"email": ["The email field is
// required."]}.
HttpReply validationFailure(const Json &errors)
{
    return jsonReply(422, Json{{"status", false}, {"message", "The given data was invalid."}, {"errors", errors}});
}

HttpReply unauthenticated()
{
    return failure(401, "Unauthenticated.");
}

// A text member, trimmed unless told otherwise; nothing when absent or not a text.
std::optional<QString> textMember(const Json &body, const char *name, bool trim = true)
{
    const auto it = body.find(name);
    // A JSON null or a number is treated like a missing member, so callers need only one
    // "required" check.
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(it->get<std::string>());
    return trim ? text.trimmed() : text;
}

bool looksLikeEmail(const QString &email)
{
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return pattern.match(email).hasMatch();
}

// Checks "email" and returns it; adds to `errors` what is wrong.
QString checkedEmail(const Json &body, Json &errors)
{
    const std::optional<QString> email = textMember(body, "email");
    if (!email || email->isEmpty())
        errors["email"] = Json::array({"The email field is required."});
    else if (email->size() > kMaxTextLength || !looksLikeEmail(*email))
        errors["email"] = Json::array({"The email must be a valid email address."});
    // The text is returned even when it was found wrong, and a missing one becomes empty. Callers
    // must look at `errors` before they use it.
    return email.value_or(QString());
}

std::optional<QString> bearerToken(const Request &request)
{
    const QByteArray header = request.header("Authorization");
    if (!header.startsWith("Bearer "))
        return std::nullopt;
    // Skips the seven characters of "Bearer ". A header with nothing after them gives an empty
    // token, which is not the same as no token.
    return QString::fromUtf8(header.mid(7)).trimmed();
}

} // namespace

// Shared by login, signup and the user route, so the record looks the same in all three. A user
// without an avatar gets an explicit null, so the key is present either way.
Json userJson(const User &user)
{
    return Json{
        {"id", user.id},
        {"slug", user.slug.toStdString()},
        {"name", user.name.toStdString()},
        {"email", user.email.toStdString()},
        {"role", user.role.toStdString()},
        {"avatar", user.avatar ? Json(user.avatar->toStdString()) : Json(nullptr)},
        {"created_at", user.createdAt.toStdString()},
    };
}

AccountBackend::AccountBackend(std::unique_ptr<UserStore> users, Json servers, QByteArray fallbackApiToken)
    : m_users(std::move(users)), m_servers(std::move(servers)), m_fallbackApiToken(std::move(fallbackApiToken))
{}

HttpReply AccountBackend::handle(const Request &request)
{
    const QByteArray &path = request.encodedPath;
    const bool post = request.method == "POST";
    if (post) {
        // With exceptions turned off, a syntax error yields a discarded value that the next line
        // can test.
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        // Runs before the path is looked at, so a POST with a bad body gets 400 even on an unknown
        // path. The routes below can rely on `body` being an object.
        if (body.is_discarded() || !body.is_object())
            return failure(400, "The request body must be a JSON object.");
        if (path == "/api/login")
            return login(body);
        if (path == "/api/signup")
            return signup(body);
        if (path == "/api/forgot-password")
            return forgotPassword(body);
        if (path == "/api/login/apple")
            return failure(503, "Sign in with Apple is not configured on this server.");
        if (path == "/api/login/google")
            return failure(503, "Google sign-in is not configured on this server.");
    }
    if (request.method == "GET" && path == "/api/servers")
        return servers(request);
    if (request.method == "GET" && path == "/api/user")
        return user(request);
    if (request.method == "DELETE" && path == "/api/user/delete")
        return deleteUser(request);
    if (request.method == "GET" && path.startsWith("/flags/") && path.endsWith(".svg")) {
        // Cuts 7 characters of "/flags/" and 4 of ".svg", hence 11: "/flags/de.svg" has 13
        // characters, which leaves the 2 of "de". An unknown code falls through to the 404 below.
        const std::optional<QByteArray> svg = flagSvg(QString::fromLatin1(path.mid(7, path.size() - 11)));
        if (svg)
            return {200, "image/svg+xml", *svg};
    }
    return failure(404, "Not found.");
}

HttpReply AccountBackend::login(const Json &body)
{
    Json errors = Json::object();
    const QString email = checkedEmail(body, errors);
    // Not trimmed, because spaces at either end can be part of a password.
    const std::optional<QString> password = textMember(body, "password", false);
    if (!password || password->isEmpty())
        errors["password"] = Json::array({"The password field is required."});
    // Both fields are checked before this point, so one reply lists both errors and the store is
    // not asked about incomplete input.
    if (!errors.empty())
        return validationFailure(errors);

    const std::optional<User> found = m_users->authenticate(email, *password);
    // One answer for whatever made the store refuse, so the reply does not tell a wrong address
    // from a wrong password.
    if (!found)
        return failure(401, "Invalid email or password.");
    const std::optional<QString> token = m_users->issueToken(found->id);
    if (!token)
        return failure(500, "The session could not be created.");
    return jsonReply(200, Json{
                              {"status", true},
                              {"message", "Login successful."},
                              {"access_token", token->toStdString()},
                              {"token_type", "Bearer"},
                              {"user", userJson(*found)},
                          });
}

// Checks all fields first, then creates the account. No token is issued here; the new user has to
// go through login().
HttpReply AccountBackend::signup(const Json &body)
{
    Json errors = Json::object();
    const std::optional<QString> name = textMember(body, "name");
    if (!name || name->isEmpty())
        errors["name"] = Json::array({"The name field is required."});
    else if (name->size() > kMaxTextLength)
        errors["name"] = Json::array({"The name may not be greater than 255 characters."});
    const QString email = checkedEmail(body, errors);
    const std::optional<QString> password = textMember(body, "password", false);
    if (!password || password->isEmpty())
        errors["password"] = Json::array({"The password field is required."});
    else if (password->size() < 8)
        errors["password"] = Json::array({"The password must be at least 8 characters."});
    else if (password->size() > 1024)
        errors["password"] = Json::array({"The password may not be greater than 1024 characters."});
    // The store is asked only about a well-formed address, and an earlier message for "email" is
    // not overwritten.
    if (!errors.contains("email") && m_users->emailExists(email))
        errors["email"] = Json::array({"The email has already been taken."});
    if (!errors.empty())
        return validationFailure(errors);

    User created;
    // The store has the last word: it can still report the address as taken although the check
    // above passed, and that gives the same 422 reply. Failed leaves the switch for the 500 below.
    switch (m_users->createUser(*name, email, *password, &created)) {
    case UserStore::CreateResult::Created:
        return jsonReply(
            201,
            Json{{"status", true}, {"message", "Account created successfully. Please sign in."}, {"user", userJson(created)}});
    case UserStore::CreateResult::EmailTaken:
        return validationFailure(Json{{"email", Json::array({"The email has already been taken."})}});
    case UserStore::CreateResult::Failed:
        break;
    }
    return failure(500, "The account could not be created.");
}

HttpReply AccountBackend::forgotPassword(const Json &body)
{
    Json errors = Json::object();
    const QString email = checkedEmail(body, errors);
    if (!errors.empty())
        return validationFailure(errors);
    // The same answer whether or not an account exists, so the form cannot be used to find accounts.
    // This backend sends no mail.
    return jsonReply(
        200, Json{{"status", true}, {"message", "If an account exists for this address, a password reset link has been sent."}});
}

// Gives nothing both for a missing token and for one the store does not know, so callers answer
// 401 in either case.
std::optional<User> AccountBackend::bearerUser(const Request &request)
{
    const std::optional<QString> token = bearerToken(request);
    return token ? m_users->userForToken(*token) : std::nullopt;
}

HttpReply AccountBackend::servers(const Request &request)
{
    const std::optional<QString> token = bearerToken(request);
    // The isEmpty() test keeps an empty bearer token from matching a fallback that was not
    // configured. When the fallback matches, the user store is not asked at all.
    const bool fallback = token && !m_fallbackApiToken.isEmpty() && secretsEqual(token->toUtf8(), m_fallbackApiToken);
    if (!fallback && !bearerUser(request))
        return unauthenticated();
    // Without the parameter the whole catalogue is returned. The platform is judged only after the
    // token, so an unauthenticated caller gets 401 even for a bad platform.
    const QString platform = request.query(QStringLiteral("platform"));
    if (platform.isEmpty())
        return jsonReply(200, Json{{"status", true}, {"servers", m_servers}});
    // These names are also the keys of "platforms" in the catalogue, so a new platform has to be
    // added in both places.
    static const QStringList known = {QStringLiteral("android"), QStringLiteral("ios"), QStringLiteral("macos"),
                                      QStringLiteral("windows")};
    if (!known.contains(platform))
        return validationFailure(Json{{"platform", Json::array({"The selected platform is invalid."})}});
    return jsonReply(200, Json{{"status", true}, {"servers", serversForPlatform(m_servers, platform)}});
}

HttpReply AccountBackend::user(const Request &request)
{
    const std::optional<User> found = bearerUser(request);
    if (!found)
        return unauthenticated();
    return jsonReply(200, Json{{"status", true}, {"user", userJson(*found)}});
}

HttpReply AccountBackend::deleteUser(const Request &request)
{
    const std::optional<User> found = bearerUser(request);
    if (!found)
        return unauthenticated();
    // The id comes from the token and not from the request, so callers can delete only their own
    // account.
    if (!m_users->deleteUser(found->id))
        return failure(500, "The account could not be deleted.");
    return jsonReply(200, Json{{"status", true}, {"message", "Your account has been deleted."}});
}

} // namespace lumivane::devbackend
