#include "app/platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

namespace lumivane {
namespace {

// Binds every sealed value to this application: another program of the same user that calls
// DPAPI without these bytes cannot open our values.
constexpr char kEntropy[] = "lumivane-store-v1";

DATA_BLOB blobOf(const QByteArray &bytes)
{
    return {DWORD(bytes.size()), reinterpret_cast<BYTE *>(const_cast<char *>(bytes.constData()))};
}

QString systemText(DWORD code)
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString result = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    return result;
}

QByteArray takeBlob(DATA_BLOB &blob)
{
    QByteArray bytes(reinterpret_cast<const char *>(blob.pbData), int(blob.cbData));
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    return bytes;
}

} // namespace

// DPAPI keeps the key with the user's profile: the folder and the machine id are not needed.
DataProtection::DataProtection(QString secretDirectory, QByteArray machineId)
    : m_secretPath(std::move(secretDirectory)), m_machineId(std::move(machineId))
{}

std::optional<QByteArray> DataProtection::protect(const QByteArray &plain, QString *error) const
{
    const QByteArray entropyBytes = QByteArray::fromRawData(kEntropy, sizeof kEntropy - 1);
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB entropy = blobOf(entropyBytes);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"lumivane", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        if (error)
            *error = QStringLiteral("cannot protect the value: ") + systemText(GetLastError());
        return std::nullopt;
    }
    return takeBlob(out);
}

std::optional<QByteArray> DataProtection::unprotect(const QByteArray &sealed) const
{
    if (sealed.isEmpty())
        return std::nullopt;
    const QByteArray entropyBytes = QByteArray::fromRawData(kEntropy, sizeof kEntropy - 1);
    DATA_BLOB in = blobOf(sealed);
    DATA_BLOB entropy = blobOf(entropyBytes);
    DATA_BLOB out{};
    // Sealed by another user, on another machine or without our entropy: absent to the caller.
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    return takeBlob(out);
}

} // namespace lumivane
