/*
 * Runs one report at a time and turns its outcome into the dialog's text. make() starts the
 * write() coroutine, which emits changed() before and after its wait; message() and open() work
 * from the members it sets.
 */
#include "app/screens/home/problem_report_model.h"

#include "app/control/problem_report.h"
#include "app/core/owner_guard.h"
#include "app/shell/url_opener.h"

#include <QUrl>

namespace lumivane {

QString ProblemReportModel::message() const
{
    if (m_busy)
        return QStringLiteral("Collecting versions, logs and the state of the tunnel…");
    if (!m_error.isEmpty())
        return QStringLiteral("The report could not be written: ") + m_error;
    if (m_path.isEmpty())
        return {};
    return QStringLiteral("The report is in %1. Keys, passwords, e-mail and public IP addresses were left out, and "
                          "nothing was sent: read it, then attach it to your message to support.")
        .arg(m_path);
}

void ProblemReportModel::make()
{
    if (m_busy)
        return;
    write(); // not waited for; it announces its end
}

QCoro::Task<void> ProblemReportModel::write()
{
    // The object may be destroyed during the wait below, so the guard is asked before a member is
    // touched again.
    const OwnerGuard owner(this);
    m_busy = true;
    m_error.clear();
    m_path.clear();
    emit changed();
    const ProblemReport made = co_await makeProblemReport({});
    if (owner.gone())
        co_return;
    m_busy = false;
    // The path is kept only when there is no error, so open() has nothing to open after a failure.
    m_path = made.error.isEmpty() ? made.path : QString();
    m_error = made.error;
    emit changed();
}

void ProblemReportModel::open()
{
    if (!m_path.isEmpty())
        openUrl(QUrl::fromLocalFile(m_path).toString()); // not waited for; a failure is logged
}

} // namespace lumivane
