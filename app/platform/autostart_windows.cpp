/*
 * Keeps the start command in a value under the current user's Run key, which Windows runs at
 * logon. apply() reads the value through currentEntry(), then deletes it or writes what entryFor()
 * builds; both branches feed one status that is checked at the end.
 */
#include "app/platform/autostart.h"

#include <QCoreApplication>
#include <QDir>

#include <windows.h>

namespace lumivane::autostart {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"Lumivane";

std::optional<QString> currentEntry()
{
    wchar_t buffer[2048];
    DWORD size = sizeof buffer;
    // The size goes in as bytes, not characters, and RegGetValueW ensures the text is
    // null-terminated, so the buffer converts without a length.
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return QString::fromWCharArray(buffer);
}

} // namespace

QString entryPath()
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Lumivane");
}

QByteArray entryFor(const QString &program)
{
    return (u'"' + QDir::toNativeSeparators(program) + u'"').toUtf8();
}

QString programToStart()
{
    return QCoreApplication::applicationFilePath();
}

// The Run value named "Lumivane" is this client's own: a value that starts another program under
// that name is still ours to replace, since nothing else writes it.
bool apply(bool enabled, const QString &program, QString *error)
{
    const auto existing = currentEntry();
    LSTATUS status = ERROR_SUCCESS;
    if (!enabled) {
        // Deleting a missing value would return an error, so an absent one already counts as done.
        if (existing)
            status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName);
    } else {
        const std::wstring wanted = QString::fromUtf8(entryFor(program)).toStdWString();
        if (existing && existing->toStdWString() == wanted)
            return true;
        // The byte count takes in the terminating null: ten characters make (10 + 1) * 2 = 22
        // bytes.
        status = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName, REG_SZ, wanted.c_str(),
                                 DWORD((wanted.size() + 1) * sizeof(wchar_t)));
    }
    if (status != ERROR_SUCCESS) {
        if (error)
            *error = QStringLiteral("cannot change %1 (error %2)").arg(entryPath()).arg(status);
        return false;
    }
    return true;
}

} // namespace lumivane::autostart
