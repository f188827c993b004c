/*
 * Runs nft command texts that install, open up and remove the guard table. apply() and remove()
 * update m_applied after the kernel has accepted the change, so a failed run leaves it as it was.
 * The static methods work on the kernel's tables alone and do not touch m_applied. An empty return
 * text means success throughout.
 */
#include "guard/traffic_guard.h"
#include "system/nft_commands.h"

#include <QList>

namespace lumivane::tunneld {

QString TrafficGuard::apply(const GuardInputs &inputs)
{
    // Inputs that GuardRules refuses end here, before nft runs, so the table already in place
    // stays.
    const GuardRules rules(inputs);
    if (!rules.error().isEmpty())
        return rules.error();
    const NftResult result = runNftCommands(rules.text());
    if (!result.ok)
        return QStringLiteral("could not apply the traffic guard: %1").arg(result.error);
    if (rules.needed())
        m_applied = inputs;
    else
        m_applied.reset();
    return {};
}

QString TrafficGuard::remove()
{
    const NftResult result = runNftCommands(GuardRules::removalText());
    if (!result.ok)
        return QStringLiteral("could not remove the traffic guard: %1").arg(result.error);
    m_applied.reset();
    return {};
}

QString TrafficGuard::allowProvisioning(const QHostAddress &node, int seconds)
{
    return setElements(GuardRules::provisioningText(node, seconds), "the provisioning request");
}

QString TrafficGuard::setElements(const QByteArray &text, const char *what)
{
    if (!present())
        return {};
    const NftResult result = runNftCommands(text);
    if (!result.ok)
        return QStringLiteral("could not let %1 through the guard: %2").arg(QLatin1String(what), result.error);
    return {};
}

bool TrafficGuard::present()
{
    return tableHandle(GuardRules::kFamily, GuardRules::kTable).has_value();
}

QString TrafficGuard::resetAll()
{
    const NftResult listing = runNftCommands("list tables\n");
    if (!listing.ok)
        return QStringLiteral("could not list the firewall's tables: %1").arg(listing.error);
    QByteArray commands;
    for (const QByteArray &line : listing.output.split('\n')) {
        // "table <family> <name>"
        const QList<QByteArray> words = line.simplified().split(' ');
        // A line "table inet lumivane_guard" becomes "delete table inet lumivane_guard". Blank
        // lines and names without the prefix are passed over, and the deletions gathered here go
        // to nft in one run.
        if (words.size() == 3 && words[0] == "table" && words[2].startsWith(GuardRules::kTablePrefix))
            commands += "delete table " + words[1] + ' ' + words[2] + '\n';
    }
    if (commands.isEmpty())
        return {};
    const NftResult result = runNftCommands(commands);
    if (!result.ok)
        return QStringLiteral("could not remove the firewall tables: %1").arg(result.error);
    return {};
}

} // namespace lumivane::tunneld
