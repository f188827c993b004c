#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

namespace lumivane {

// The Settings screen's line about DNS, from what the tunnel service reports: whether names go
// through the VPN and who handles them on this machine. Empty (the line hidden) where the
// service cannot tell, as on Windows.
class DnsStatus : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
public:
    static DnsStatus *instance();

    QString text() const { return m_text; }
    // Asks the service again, without waiting; a question still open is not asked twice.
    Q_INVOKABLE void refresh();

    static QString lineFor(const QString &manager, bool throughTunnel);

signals:
    void textChanged();

private:
    DnsStatus() = default;
    QCoro::Task<void> ask();

    QString m_text;
    bool m_asking = false;
};

} // namespace lumivane
