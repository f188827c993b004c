#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QString>

namespace lumivane {

// The side menu's "Report a problem": writes the report (as `lumivane report` does), then says
// where it is and opens it for the user to read. Nothing is sent anywhere.
class ProblemReportModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString path READ path NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    using QObject::QObject;

    bool busy() const { return m_busy; }
    QString path() const { return m_path; }
    QString error() const { return m_error; }
    // What the dialog says under its title.
    QString message() const;

    // A new report; a second call while one is being written does nothing.
    Q_INVOKABLE void make();
    // Opens the report with the desktop's program for text files.
    Q_INVOKABLE void open();

signals:
    void changed();

private:
    QCoro::Task<void> write();

    bool m_busy = false;
    QString m_path;
    QString m_error;
};

} // namespace lumivane
