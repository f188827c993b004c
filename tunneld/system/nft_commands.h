#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The nftables side of the daemon: commands in nft's own language, handed to libnftables in one
// transaction (all of a text applies, or none of it), without running the nft program.
namespace lumivane::tunneld {

struct NftResult
{
    bool ok = false;
    QString error;     // nft's own message when it refused the text
    QByteArray output; // what nft printed (listings, echoed objects with their handles)
};

enum class NftMode {
    Apply,
    Check, // parse and evaluate against the kernel's state, change nothing (nft -c)
};

NftResult runNftCommands(const QByteArray &commands, NftMode mode = NftMode::Apply);

// Creates the table with `comment` (and whatever the text adds inside it) and answers the handle the
// kernel gave it: a table made again under the same name gets another, which tells ours from a
// later namesake. A table of that name already there is refused, never added to.
std::optional<qint64> addTableWithHandle(const QByteArray &family, const QByteArray &name, const QByteArray &commands,
                                         QString *error, const QByteArray &comment = {});

// The handle of the table of that family and name now, if there is one.
std::optional<qint64> tableHandle(const QByteArray &family, const QByteArray &name);

// Deletes the table only while it still has the handle we recorded.
bool deleteTableByHandle(const QByteArray &family, qint64 handle, QString *error);

} // namespace lumivane::tunneld
