#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace lumivane::test {

// A throwaway certificate authority made with the openssl tool in a folder of the test's own,
// and server certificates it signs. Keys are unencrypted EC P-256, files are PEM.
class TestCertificateAuthority
{
public:
    // Makes "<name>.pem" and "<name>.key" in `directory`; check error() afterwards.
    TestCertificateAuthority(const QString &directory, const QString &name = QStringLiteral("test-ca"));

    QString error() const { return m_error; } // empty when the CA was made
    QString certificatePath() const { return m_certificate; }

    struct Issued
    {
        QString certificatePath;
        QString keyPath;
    };
    // A server certificate for these subject alternative names ("IP:127.0.0.1", "DNS:localhost").
    std::optional<Issued> issue(const QString &name, const QStringList &subjectAltNames);

private:
    bool openssl(const QStringList &arguments);

    QString m_directory;
    QString m_certificate;
    QString m_key;
    QString m_error;
};

} // namespace lumivane::test
