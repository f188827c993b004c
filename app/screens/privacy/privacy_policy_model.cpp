/*
 * Derives the title bar's height and the to-top button from a single scroll offset, and supplies
 * the contact texts from the settings.
 */
#include "app/screens/privacy/privacy_policy_model.h"

#include "app/core/settings.h"

#include <QUrl>

#include <algorithm>

namespace lumivane {

void PrivacyPolicyModel::setOffset(qreal offset)
{
    if (offset == m_offset)
        return;
    m_offset = offset;
    emit offsetChanged();
    // Strictly greater: at exactly 300 the button stays hidden.
    const bool show = offset > kToTopThreshold;
    if (show != m_showToTop) {
        m_showToTop = show;
        emit showToTopChanged();
    }
}

qreal PrivacyPolicyModel::titleBarHeight() const
{
    // Offset 30 gives 90, offsets from 64 up give 56, and a negative offset stays at 120.
    return std::clamp(kExpandedTitleBar - m_offset, kCollapsedTitleBar, kExpandedTitleBar);
}

qreal PrivacyPolicyModel::titleBarCollapse() const
{
    return (kExpandedTitleBar - titleBarHeight()) / (kExpandedTitleBar - kCollapsedTitleBar);
}

QString PrivacyPolicyModel::supportEmail()
{
    return settings().supportEmail;
}

QString PrivacyPolicyModel::websiteText()
{
    const QString address = settings().websiteUrl;
    const QUrl url(address);
    // Text without a recognisable host is shown as configured.
    if (!url.isValid() || url.host().isEmpty())
        return address;
    // Port, query and fragment are left out.
    QString text = url.host() + url.path();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

} // namespace lumivane
