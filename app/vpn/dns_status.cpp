/*
 * Keeps one line of text on the DNS in use: a refresh queries the tunnel service, and listeners
 * are signalled only when the resulting wording differs.
 */
#include "app/vpn/dns_status.h"

#include "app/vpn/tunnel_service.h"

namespace lumivane {

DnsStatus *DnsStatus::instance()
{
    static DnsStatus *status = new DnsStatus(); // to the end of the process, as the screens' holders
    return status;
}

QString DnsStatus::lineFor(const QString &manager, bool throughTunnel)
{
    if (manager.isEmpty())
        return {};
    return (throughTunnel ? QStringLiteral("DNS: through the VPN (%1)") : QStringLiteral("DNS: your network's (%1)")).arg(manager);
}

void DnsStatus::refresh()
{
    // A refresh during a pending query is dropped, not queued; ask() raises the flag before it
    // first suspends.
    if (!m_asking)
        ask();
}

QCoro::Task<void> DnsStatus::ask()
{
    m_asking = true;
    const TunnelDnsReport dns = co_await TunnelService::instance()->dns();
    m_asking = false;
    const QString text = lineFor(dns.manager, dns.throughTunnel);
    if (text != m_text) {
        m_text = text;
        emit textChanged();
    }
}

} // namespace lumivane
