/*
 * Counts connection time and turns it into text. The constructor starts the one-second ticker and
 * the reading of the stored start; when that reading ends, its result replaces the seconds ticked
 * so far. Later ticks add to it.
 */
#include "app/screens/widgets/connection_timer.h"


#include "app/core/owner_guard.h"
#include "app/core/debug_log.h"
#include "app/storage/preferences_store.h"
#include "app/storage/value_formats.h"

#include <QQmlEngine>

#include <algorithm>

namespace lumivane {

ConnectionTimerModel::ConnectionTimerModel(QObject *parent) : QObject(parent)
{
    m_ticker.setInterval(kTickPeriod);
    connect(&m_ticker, &QTimer::timeout, this, [this] {
        m_elapsed += std::chrono::seconds(1);
        emit changed();
    });
    loadStartTime(); // not waited for; the ticking starts meanwhile
    m_ticker.start();
}

QCoro::Task<void> ConnectionTimerModel::loadStartTime()
{
    // The model can be destroyed while the store is awaited, so no member is touched before this
    // guard has been asked.
    const OwnerGuard owner(this);
    std::optional<QString> stored;
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        stored = store->getString(QStringLiteral("connectTime"));
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("⚠️ Connection time not read: ") + QString::fromStdString(error.what()));
    }
    if (owner.gone())
        co_return; // no longer shown
    debugLog(QStringLiteral("Time loaded from storage: ") + stored.value_or(QString()));
    const LocalTimestamp now = LocalTimestamp::now();
    // With nothing stored, or after a failed read, the start is this moment, so the count begins
    // again from zero.
    const std::optional<LocalTimestamp> start = stored ? LocalTimestamp::fromText(*stored) : now;
    if (!start)
        co_return; // unreadable: keep counting from the creation
    // A start in the future (a clock set back) shows zero rather than a negative time.
    m_elapsed = std::max(std::chrono::milliseconds(start->local.msecsTo(now.local)), std::chrono::milliseconds(0));
    emit changed();
}

QString ConnectionTimerModel::format(std::chrono::milliseconds elapsed)
{
    const qint64 total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const auto twoDigits = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    // For example, 90061 seconds give 25 hours, 1501 % 60 = 1 minute and 1 second: "25:01:01".
    return twoDigits(total / 3600) + QLatin1Char(':') + twoDigits(total / 60 % 60) + QLatin1Char(':') + twoDigits(total % 60);
}

} // namespace lumivane
