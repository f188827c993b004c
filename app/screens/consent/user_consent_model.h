#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QVariantAnimation>

#include <chrono>

namespace lumivane {

// The consent screen's state and acts: the check box, the continue button's face, the entry
// animation's values, the two links and the acceptance. It belongs to its screen (its parent)
// and never touches it once the screen is gone.
class UserConsentModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList terms READ terms CONSTANT)
    Q_PROPERTY(bool accepted READ accepted NOTIFY changed)
    Q_PROPERTY(QString continueLabel READ continueLabel NOTIFY changed)
    Q_PROPERTY(QString continueIcon READ continueIcon NOTIFY changed)
    Q_PROPERTY(qreal contentOpacity READ contentOpacity NOTIFY entryChanged)
    Q_PROPERTY(qreal contentSlide READ contentSlide NOTIFY entryChanged)
    Q_PROPERTY(qreal headerScale READ headerScale NOTIFY entryChanged)
public:
    struct Periods
    {
        std::chrono::milliseconds entryAnimation{1200};
        std::chrono::milliseconds welcomeMessage{4000};
        std::chrono::milliseconds pauseBeforeSignIn{500};
    };
    static Periods periods();
    static void setPeriodsForTesting(const Periods &periods);

    // Starts the entry animation's clock.
    explicit UserConsentModel(QObject *parent = nullptr);

    static QStringList terms();
    bool accepted() const { return m_accepted; }
    QString continueLabel() const;
    QString continueIcon() const;

    // The entry animation at `clock` (0 to 1 over the animation's period): the content's opacity,
    // how far it still sits below its place (a share of its own height) and the header's scale.
    static qreal contentOpacityAt(qreal clock);
    static qreal contentSlideAt(qreal clock);
    static qreal headerScaleAt(qreal clock);
    qreal contentOpacity() const { return contentOpacityAt(clock()); }
    qreal contentSlide() const { return contentSlideAt(clock()); }
    qreal headerScale() const { return headerScaleAt(clock()); }
    qreal clock() const;

    Q_INVOKABLE void toggle();
    // Opens the terms page through the host's URL opener; its answer is not waited for.
    Q_INVOKABLE void openTermsOfService();
    Q_INVOKABLE void openPrivacyPolicy();
    // Starts the acceptance without waiting; pressing again while one runs starts another.
    Q_INVOKABLE void accept() { acceptance(); }

    // Records the consent, sets up a guest session, welcomes the user and moves on to sign-in.
    // Any failure shows "Error: ..." on the frame's message bar and leaves the screen as it was.
    QCoro::Task<void> acceptance();

signals:
    void changed();
    void entryChanged();

private:
    // Present and not covered by another screen.
    bool screenShown() const;

    bool m_accepted = false;
    QVariantAnimation m_entryClock;
};

} // namespace lumivane
