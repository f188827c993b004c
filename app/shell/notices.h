#pragma once

#include "app/core/snack_bar.h"

#include <QObject>
#include <QString>

#include <chrono>

namespace lumivane {

// Where failure notices go: the frame's message bar for a few seconds, and, for a failed connect
// or disconnect, a line the home screen and the tray keep until the user acts again.
class Notices : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString connectionFailure READ connectionFailure NOTIFY connectionFailureChanged)
public:
    static constexpr std::chrono::milliseconds kShownFor{4000};

    // The process's one presenter; made on first use, it installs itself as the presenter.
    static Notices *instance();

    void present(const Notice &notice);

    QString connectionFailure() const { return m_connectionFailure; }
    void clearConnectionFailure();

signals:
    void connectionFailureChanged();
    // Every failure shown, in the words shown.
    void failureShown(const QString &text, bool aboutConnection);

private:
    Notices();

    QString m_connectionFailure;
};

} // namespace lumivane
