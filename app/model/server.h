#pragma once

#include "app/model/iso_date_time.h"

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace lumivane {

using Json = nlohmann::ordered_json; // as in the stores

// The server catalogue: locations (`Server`), each with its sub-servers (`SubServer`), each served
// by one node (`VpsServer`). Records are immutable values built by decoding.
//
// Reading is strict: every key must be there with its exact JSON kind (an integer is a number
// without fraction or exponent that fits 64 bits; null is never accepted); unknown keys are
// ignored. `fromJson` takes either JSON flavour: text from outside is read into `nlohmann::json`,
// whose object lookup stays fast for objects with many keys, while `Json` keeps written order.
// Writing gives exactly the record's keys in their fixed order.

// A decode that failed: where ("[3].sub_servers[0].id", empty for the value itself) and why.
class CatalogueFormatError : public std::runtime_error
{
public:
    CatalogueFormatError(const QString &path, const QString &reason)
        : std::runtime_error((path.isEmpty() ? reason : path + QStringLiteral(": ") + reason).toStdString()),
          m_path(path),
          m_reason(reason)
    {}
    QString message() const { return QString::fromStdString(what()); }
    const QString &path() const { return m_path; }
    const QString &reason() const { return m_reason; }

private:
    QString m_path;
    QString m_reason;
};

class Platforms
{
public:
    Platforms() = default;
    Platforms(bool android, bool ios, bool macos, bool windows)
        : m_android(android), m_ios(ios), m_macos(macos), m_windows(windows)
    {}

    bool android() const { return m_android; }
    bool ios() const { return m_ios; }
    bool macos() const { return m_macos; }
    bool windows() const { return m_windows; }

    static Platforms fromJson(const Json &object);
    static Platforms fromJson(const nlohmann::json &object);
    Json toJson() const;

    bool operator==(const Platforms &) const = default;

private:
    bool m_android = false;
    bool m_ios = false;
    bool m_macos = false;
    bool m_windows = false;
};

// One node; its domain is where provisioning and the tunnel go.
class VpsServer
{
public:
    VpsServer() = default;
    VpsServer(qint64 id, QString name, QString ipAddress, QString domain)
        : m_id(id), m_name(std::move(name)), m_ipAddress(std::move(ipAddress)), m_domain(std::move(domain))
    {}

    qint64 id() const { return m_id; }
    const QString &name() const { return m_name; }
    const QString &ipAddress() const { return m_ipAddress; }
    const QString &domain() const { return m_domain; }

    static VpsServer fromJson(const Json &object);
    static VpsServer fromJson(const nlohmann::json &object);
    Json toJson() const;

    bool operator==(const VpsServer &) const = default;

private:
    qint64 m_id = 0;
    QString m_name;
    QString m_ipAddress;
    QString m_domain;
};

class SubServer
{
public:
    SubServer() = default;
    SubServer(qint64 id, qint64 serverId, QString name, qint64 status, VpsServer vpsServer)
        : m_id(id), m_serverId(serverId), m_name(std::move(name)), m_status(status), m_vpsServer(std::move(vpsServer))
    {}

    qint64 id() const { return m_id; }
    qint64 serverId() const { return m_serverId; }
    const QString &name() const { return m_name; }
    qint64 status() const { return m_status; }
    const VpsServer &vpsServer() const { return m_vpsServer; }

    static SubServer fromJson(const Json &object);
    static SubServer fromJson(const nlohmann::json &object);
    Json toJson() const;

    bool operator==(const SubServer &) const = default;

private:
    qint64 m_id = 0;
    qint64 m_serverId = 0;
    QString m_name;
    qint64 m_status = 0;
    VpsServer m_vpsServer;
};

// One location. Copies share one immutable body, so lists of locations (the catalogue, a search
// result) are cheap to build and hand around.
class Server
{
public:
    Server(); // an empty location, for containers
    Server(qint64 id, QString image, QString name, Platforms platforms, QString type, qint64 status, IsoDateTime createdAt,
           QList<SubServer> subServers);

    qint64 id() const { return d->id; }
    const QString &image() const { return d->image; }
    const QString &name() const { return d->name; }
    const Platforms &platforms() const { return d->platforms; }
    const QString &type() const { return d->type; }
    qint64 status() const { return d->status; }
    const IsoDateTime &createdAt() const { return d->createdAt; }
    const QList<SubServer> &subServers() const { return d->subServers; }

    // `name` in lower case, computed once: what searching compares.
    const QString &lowerCaseName() const { return d->lowerCaseName; }

    static Server fromJson(const Json &object);
    static Server fromJson(const nlohmann::json &object);
    Json toJson() const;

    // Same values (not the same body).
    bool operator==(const Server &other) const;
    bool sharesBodyWith(const Server &other) const { return d == other.d; }

private:
    struct Body
    {
        qint64 id = 0;
        QString image;
        QString name;
        Platforms platforms;
        QString type;
        qint64 status = 0;
        IsoDateTime createdAt;
        QList<SubServer> subServers;
        QString lowerCaseName;
    };
    std::shared_ptr<const Body> d;
};

// The catalogue that `MainProvider` holds. Only `servers` is ever replaced.
struct ServerModel
{
    bool status = true;
    QList<Server> servers;

    Json toJson() const;
};

// A JSON array of locations, decoded in order with Server::fromJson; any element that fails fails
// the whole list.
QList<Server> serversFromJson(const nlohmann::json &array);

// The same from text, read straight into records without a JSON tree (same rules, same failure
// texts; text that is not JSON fails with the parser's message). Throws CatalogueFormatError.
QList<Server> serversFromJsonText(std::string_view text);
// The locations of a backend answer: a JSON object whose "servers" is such an array; its other
// members are ignored. Throws CatalogueFormatError.
QList<Server> serversFromAnswerText(std::string_view text);

// The text of the JSON array of every location's `toJson()`, in order: the cached form. Written
// directly; the bytes are those of dumping the toJson() array.
std::string serversToJsonText(const QList<Server> &servers);

} // namespace lumivane
