/*
 * Creates the folder for tunnel configurations together with its parent, or accepts existing ones,
 * and hands back a text for the user when that fails; an empty optional means success. prepare
 * goes from the parent down, creating each folder with a fixed owner and access list and then
 * passing it through check, whether it was new or not. check reads attributes and security
 * descriptor through a single open handle and leaves the verdict to judge, which works on those
 * values alone. A folder that fails is left untouched.
 */
#include "host/windows/configuration_folder.h"

#include "host/windows/host_entry.h"
#include "host/windows/system_locations.h"

#include <QDir>
#include <QFileInfo>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace lumivane::host {
namespace {

// Owned by the administrators; full control for SYSTEM and the administrators, for this folder
// and everything in it; nothing inherited from above.
constexpr wchar_t kFolderSecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

using LocalMemory = std::unique_ptr<void, decltype(&LocalFree)>;

bool isTrustedAccount(PSID sid)
{
    // The null and validity tests come first because IsWellKnownSid expects a well-formed SID.
    return sid && IsValidSid(sid) && (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

QString refusal(const QString &path, const QString &why)
{
    // The two-argument arg() fills both places in one pass, so a path that itself contains "%2" is
    // not expanded again.
    return QStringLiteral("The configuration folder %1 %2, so Lumivane does not write into it: "
                          "remove it as an administrator, then connect again")
        .arg(path, why);
}

} // namespace

// Empty when the system cannot name its ProgramData folder, so a caller has to test for that
// before using the result as a path.
QString ConfigurationFolder::standardPath()
{
    const QString programData = knownFolder(FOLDERID_ProgramData).value_or(QString());
    return programData.isEmpty() ? QString() : programData + QStringLiteral("\\Lumivane\\Tunnels");
}

std::optional<QString> ConfigurationFolder::check(const QString &path)
{
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; READ_CONTROL is the
    // right that reading the owner and access list needs.
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // Opened without following a junction or link, so what is checked is the folder itself.
    const HANDLE folder =
        CreateFileW(native.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return QStringLiteral("Cannot open the configuration folder %1: %2").arg(path, systemText(GetLastError()));
    BY_HANDLE_FILE_INFORMATION information{};
    const bool described = GetFileInformationByHandle(folder, &information);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Asks for just the two parts judge looks at. The error comes back as the return value, not
    // through GetLastError, which is why the message below chooses between the two.
    const DWORD status = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, nullptr, nullptr, &descriptor);
    CloseHandle(folder);
    // The owner and access list that judge reads are pointers into this one block, so it has to
    // live until judge has returned.
    LocalMemory owned(descriptor, &LocalFree);
    if (!described || status != ERROR_SUCCESS)
        return QStringLiteral("Cannot read the access rules of the configuration folder %1: %2")
            .arg(path, systemText(described ? status : GetLastError()));
    if (runningUnderWine())
        return judge(path, information.dwFileAttributes, nullptr);
    return judge(path, information.dwFileAttributes, descriptor);
}

std::optional<QString> ConfigurationFolder::judge(const QString &path, DWORD attributes, PSECURITY_DESCRIPTOR descriptor)
{
    // Tested before the descriptor, so links and plain files are refused even when there is no
    // descriptor to go by.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return refusal(path, QStringLiteral("is a link or not a folder"));
    if (!descriptor)
        return std::nullopt; // nothing to judge by (see check)
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    if (!isTrustedAccount(owner))
        return refusal(path, QStringLiteral("belongs to another account"));
    BOOL present = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    // No access list at all lets everyone in.
    if (!present || !acl)
        return refusal(path, QStringLiteral("is open to other accounts"));
    if (!(control & SE_DACL_PROTECTED))
        return refusal(path, QStringLiteral("takes access rules from the folder above it"));
    // Every entry has to pass. The list from kFolderSecurity has two allow entries, SYSTEM and
    // administrators, and gets through; a third one allowing Users would end in a refusal. A list
    // with no entries also passes, since it grants nobody access.
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        if (!GetAce(acl, i, reinterpret_cast<void **>(&header)))
            return refusal(path, QStringLiteral("has access rules that cannot be read"));
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue; // a refusal narrows access further
        // The type is tested before the cast because other kinds of entry may be laid out
        // differently. SidStart is only the first word of the SID stored in place, hence its
        // address is taken.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            !isTrustedAccount(reinterpret_cast<PSID>(&reinterpret_cast<ACCESS_ALLOWED_ACE *>(header)->SidStart)))
            return refusal(path, QStringLiteral("is open to other accounts"));
    }
    return std::nullopt;
}

std::optional<QString> ConfigurationFolder::prepare(const QString &path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSecurity, SDDL_REVISION_1, &descriptor, nullptr))
        return QStringLiteral("Cannot describe the access rules of %1: %2").arg(path, systemText(GetLastError()));
    LocalMemory owned(descriptor, &LocalFree);
    const QString native = QDir::toNativeSeparators(path);
    // QFileInfo splits at forward slashes, so the path is converted for it and back again:
    // "C:\ProgramData\Lumivane\Tunnels" gives "C:\ProgramData\Lumivane".
    const QString above = QDir::toNativeSeparators(QFileInfo(QDir::fromNativeSeparators(native)).path());
    // The parent comes first because CreateDirectoryW makes one level only, and nothing is created
    // inside a parent that check has refused. A plain file with the folder's name also reports
    // ERROR_ALREADY_EXISTS and is then turned down by check.
    for (const QString &folder : {above, native}) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        // A folder that is already there is never given new rules: whoever made it could change
        // them back, so it is used only when it is already as we would make it.
        if (!CreateDirectoryW(folder.toStdWString().c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
            return QStringLiteral("Cannot create the configuration folder %1: %2").arg(folder, systemText(GetLastError()));
        if (auto problem = check(folder))
            return problem;
    }
    return std::nullopt;
}

} // namespace lumivane::host
