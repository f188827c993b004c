/*
 * Runs the openssl command line tool to make a self-signed CA and server certificates signed by
 * it. The constructor creates the CA's key and certificate, which issue() then uses to sign a
 * fresh request. Failures are kept in m_error, which is not cleared again, so after the first one
 * issue() gives nothing.
 */
#include "tests/support/test_ca.h"

#include <QFile>
#include <QProcess>

namespace lumivane::test {

TestCertificateAuthority::TestCertificateAuthority(const QString &directory, const QString &name)
    : m_directory(directory),
      m_certificate(directory + u'/' + name + QStringLiteral(".pem")),
      m_key(directory + u'/' + name + QStringLiteral(".key"))
{
    // CA:TRUE and keyCertSign let verifiers accept this certificate as an issuer; -nodes leaves
    // the key unencrypted, so no step asks for a passphrase.
    openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
             QStringLiteral("-keyout"), m_key, QStringLiteral("-out"), m_certificate, QStringLiteral("-days"),
             QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=Lumivane test CA ") + name,
             QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
             QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

bool TestCertificateAuthority::openssl(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when the tool cannot be started or runs past 30 seconds, so
    // a missing openssl ends up here too.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2 %3")
                      .arg(arguments.value(0), process.errorString(), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

std::optional<TestCertificateAuthority::Issued> TestCertificateAuthority::issue(const QString &name,
                                                                                const QStringList &subjectAltNames)
{
    if (!m_error.isEmpty())
        return std::nullopt;
    // The CA's own files are named the same way, so `name` must differ from the CA's and from
    // earlier ones, or their files are overwritten.
    const QString base = m_directory + u'/' + name;
    Issued issued{base + QStringLiteral(".pem"), base + QStringLiteral(".key")};
    QFile extensions(base + QStringLiteral(".ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        m_error = extensions.errorString();
        return std::nullopt;
    }
    extensions.write(
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + subjectAltNames.join(u',').toUtf8() + "\n");
    // Closing flushes the buffered text, so that openssl reads the complete file.
    extensions.close();
    if (!openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                  QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                  QStringLiteral("-keyout"), issued.keyPath, QStringLiteral("-out"), base + QStringLiteral(".csr"),
                  QStringLiteral("-subj"), QStringLiteral("/CN=") + name}))
        return std::nullopt;
    if (!openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), base + QStringLiteral(".csr"),
                  QStringLiteral("-CA"), m_certificate, QStringLiteral("-CAkey"), m_key, QStringLiteral("-CAcreateserial"),
                  QStringLiteral("-out"), issued.certificatePath, QStringLiteral("-days"), QStringLiteral("2"),
                  QStringLiteral("-extfile"), extensions.fileName()}))
        return std::nullopt;
    return issued;
}

} // namespace lumivane::test
