/*
 * Asks Windows for folders, the installed wireguard.exe and error texts, and hands them on as Qt
 * strings. The program lookup reads the registry first, then builds a path on knownFolder; either
 * counts only if the file exists. Buffers the system allocates are freed here.
 */
#include "host/windows/system_locations.h"

#include <QDir>
#include <QFileInfo>

#include <shlobj.h>

namespace lumivane::host {

std::optional<QString> knownFolder(REFKNOWNFOLDERID folder)
{
    wchar_t *path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(folder, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::optional<QString> answer;
    if (SUCCEEDED(result) && path && *path)
        answer = QDir::toNativeSeparators(QString::fromWCharArray(path));
    // Needed after a failed call too; null is accepted.
    CoTaskMemFree(path);
    return answer;
}

std::optional<QString> installedTunnelProgram()
{
    wchar_t buffer[MAX_PATH * 2];
    DWORD size = sizeof buffer;
    // Reads the 64-bit view whatever this process's bitness; a value too long for the buffer fails
    // and falls through to Program Files.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\wireguard.exe", nullptr,
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buffer, &size) == ERROR_SUCCESS) {
        const QString path = QString::fromWCharArray(buffer).remove(QLatin1Char('"'));
        if (QFileInfo(path).isFile())
            return QDir::toNativeSeparators(path);
    }
    if (const auto programFiles = knownFolder(FOLDERID_ProgramFiles)) {
        const QString path = *programFiles + QStringLiteral("\\WireGuard\\wireguard.exe");
        if (QFileInfo(path).isFile())
            return path;
    }
    return std::nullopt;
}

QString systemText(DWORD code)
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                   MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    // An unknown code leaves text null, so 99999 becomes "error 99999".
    QString result = text ? QString::fromWCharArray(text).simplified() : QString();
    LocalFree(text);
    return result.isEmpty() ? QStringLiteral("error %1").arg(code) : result;
}

} // namespace lumivane::host
