#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace lumivane {

// The problem report: one text file with what support asks for every time (versions, the
// client's log, the tunnel service's journal, the tunnel, routes, rules, firewall tables, DNS,
// the settings), with secrets, e-mail addresses and public IP addresses removed. Nothing is sent.
struct ProblemReport
{
    QString path;  // where it was written
    QString error; // why it was not, else empty
};

// Writes the report to `path`, or to a new file in the client's state folder when `path` is
// empty. Readable by the user alone.
QCoro::Task<ProblemReport> makeProblemReport(QString path);

// The report's text before redaction, for tests: every section, each command's output or why
// there is none.
QCoro::Task<QString> problemReportText();

} // namespace lumivane
