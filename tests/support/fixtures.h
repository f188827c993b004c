#pragma once

#include "app/platform/device_info.h"
#include "app/shell/navigator.h"
#include "tests/support/test_http_server.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>

namespace lumivane::test {

// JSON written with single quotes, so tables of bodies stay readable.
inline QByteArray j(QByteArray text)
{
    return text.replace('\'', '"');
}

using Headers = QList<QPair<QByteArray, QByteArray>>;

// The request's headers of these names, in the order they were sent.
inline Headers headersNamed(const RecordedRequest &request, const QList<QByteArray> &names)
{
    Headers picked;
    for (const auto &header : request.headers)
        for (const QByteArray &name : names)
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                picked.append(header);
    return picked;
}

// Records the screen moves instead of making them.
class RecordingNavigator : public Navigator
{
public:
    QStringList moves;
    void push(const QString &screen, const QVariantMap &) override { moves << "push " + screen; }
    void replace(const QString &screen, const QVariantMap &) override { moves << "replace " + screen; }
    void replaceAll(const QString &screen, const QVariantMap &) override { moves << "replaceAll " + screen; }
    void pop() override { moves << "pop"; }
};

// Device information with a fixed identifier and name; no identifier makes the read fail.
class FakeDeviceInfo : public DeviceInfo
{
public:
    std::optional<QString> identifier = QStringLiteral("4f1c0ffee");
    QString name = QStringLiteral("desk.example.test");

    std::optional<QString> deviceIdentifier(QString *error) const override
    {
        if (!identifier && error)
            *error = QStringLiteral("no machine identifier here");
        return identifier;
    }
    QCoro::Task<QString> computerName() const override { co_return name; }
};

} // namespace lumivane::test
