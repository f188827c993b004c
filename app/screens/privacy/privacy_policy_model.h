#pragma once

#include <QObject>
#include <QQmlEngine>

namespace lumivane {

// The privacy page's scroll-dependent state: the collapsing title bar and the to-top button,
// and the two addresses its texts show.
class PrivacyPolicyModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal offset READ offset WRITE setOffset NOTIFY offsetChanged)
    Q_PROPERTY(bool showToTop READ showToTop NOTIFY showToTopChanged)
    Q_PROPERTY(qreal titleBarHeight READ titleBarHeight NOTIFY offsetChanged)
    Q_PROPERTY(qreal titleBarCollapse READ titleBarCollapse NOTIFY offsetChanged)
    Q_PROPERTY(qreal expandedTitleBarHeight READ expandedTitleBarHeight CONSTANT)
    Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
    Q_PROPERTY(QString websiteText READ websiteText CONSTANT)
public:
    static constexpr qreal kToTopThreshold = 300;
    static constexpr qreal kExpandedTitleBar = 120;
    static constexpr qreal kCollapsedTitleBar = 56;

    using QObject::QObject;

    qreal offset() const { return m_offset; }
    // The to-top button changes only when the offset crosses the threshold.
    void setOffset(qreal offset);
    bool showToTop() const { return m_showToTop; }
    // The bar shrinks as the page scrolls up, then stays pinned at its collapsed height.
    qreal titleBarHeight() const;
    // 0 while the bar stands at full height, 1 once it is collapsed.
    qreal titleBarCollapse() const;
    static qreal expandedTitleBarHeight() { return kExpandedTitleBar; }

    static QString supportEmail();
    // The website as the contact row writes it: without its scheme or a closing slash.
    static QString websiteText();

signals:
    void offsetChanged();
    void showToTopChanged();

private:
    qreal m_offset = 0;
    bool m_showToTop = false;
};

} // namespace lumivane
