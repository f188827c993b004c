#pragma once

#include <QString>

#include <optional>

#include <windows.h>

namespace lumivane::host {

// The folder that holds tunnel configurations (private keys) for the tunnel's SYSTEM service.
// Standard users may create folders under ProgramData, so a folder found there is only used when
// it is provably ours: a real folder (no junction or link), owned by SYSTEM or the
// administrators, its access list protected from inheritance and allowing no one but those two.
// The folder above it gets the same treatment, since whoever controls it could swap ours.
class ConfigurationFolder
{
public:
    // "Lumivane\Tunnels" under the system's ProgramData folder.
    static QString standardPath();

    // Makes `path` (and the folder above it) with our owner and access list, or checks that they
    // already have them. An error naming the folder and what to do when it cannot.
    static std::optional<QString> prepare(const QString &path);

    // Whether the folder at `path` exists with our owner and access list; the reason otherwise.
    // Wine keeps neither owners nor access lists (every file is the one Unix user's, so there is
    // no other account to keep out): there the folder only has to be a real folder.
    static std::optional<QString> check(const QString &path);

    // The verdict on a folder with these attributes and this security descriptor.
    static std::optional<QString> judge(const QString &path, DWORD attributes, PSECURITY_DESCRIPTOR descriptor);
};

} // namespace lumivane::host
