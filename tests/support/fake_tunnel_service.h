#pragma once

#include "uiengine/event_channel.h"
#include "uiengine/method_channel.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace lumivane::test {

// A scripted native service on one method channel of a test's own messenger. It records every
// call in order with its arguments and times, and answers from a per-method script: each
// scripted answer is used once, in order; after that a call gets the default answer.
class ScriptedService : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QString method;
        QVariantMap arguments;
        qint64 receivedAtMs = 0;  // since the service was made
        qint64 answeredAtMs = -1; // -1 while unanswered
    };

    ScriptedService(uiengine::Messenger *messenger, QString channel, QObject *parent = nullptr);
    ~ScriptedService() override; // removes its handler: later calls see no handler

    void succeedNext(const QString &method, QVariant value = {}, int delayMs = 0);
    void failNext(const QString &method, const QString &message, int delayMs = 0);
    // The next call of `method` is never answered.
    void holdNext(const QString &method);

    const QList<Request> &requests() const { return m_requests; }
    QStringList methods() const;
    QList<Request> requestsOf(const QString &method) const;
    void clearRequests() { m_requests.clear(); }
    qint64 elapsedMs() const { return m_clock.elapsed(); }

    // Runs the event loop until `count` calls have come in; false on timeout.
    bool waitForRequests(int count, int timeoutMs = 5000) const;

protected:
    // The answer of a call nothing was scripted for.
    virtual uiengine::MethodResult defaultAnswer(const QString &method, const QVariantMap &arguments);

    uiengine::Messenger *messenger() const { return m_messenger.data(); }

private:
    struct Scripted
    {
        uiengine::MethodResult result;
        int delayMs = 0;
        bool hold = false;
    };
    void onCall(const QString &method, const QVariant &arguments, uiengine::MethodChannel::Respond respond);

    QPointer<uiengine::Messenger> m_messenger;
    QString m_channel;
    QElapsedTimer m_clock;
    QHash<QString, QQueue<Scripted>> m_script;
    QList<Request> m_requests;
};

// The WireGuard tunnel service: "initialize", "start", "stop" succeed and "stage" answers the
// current stage unless scripted otherwise; stages can be pushed to the application's listener.
class FakeTunnelService : public ScriptedService
{
    Q_OBJECT
public:
    explicit FakeTunnelService(uiengine::Messenger *messenger, QObject *parent = nullptr);
    ~FakeTunnelService() override;

    // What "stage" answers by default.
    void setStage(const QString &stage) { m_stage = stage; }
    // Hands a stage to the listener; false when nobody listens.
    bool pushStage(const QString &stage);
    bool hasListener() const { return m_sink.has_value(); }
    int listenCount() const { return m_listenCount; }
    // What "checkNetwork" answers ("networkManager", "reached", "status", "secondsLeft");
    // "portalWindow" sets its "secondsLeft".
    QVariantMap networkLook;
    void forgetWindow() { m_windowEnds.reset(); }

protected:
    uiengine::MethodResult defaultAnswer(const QString &method, const QVariantMap &arguments) override;

private:
    QString m_stage = QStringLiteral("disconnected");
    std::optional<uiengine::EventSink> m_sink;
    int m_listenCount = 0;
    std::optional<QDeadlineTimer> m_windowEnds; // of a window opened here
};

} // namespace lumivane::test
