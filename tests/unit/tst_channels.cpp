// Named channels between the module and the host: the codec, calls, errors and event streams.
#include "uiengine/codec.h"
#include "uiengine/event_channel.h"
#include "uiengine/method_channel.h"

#include <QCoroTask>
#include <QTest>

using namespace uiengine;

// Drives the method and event channels against a Messenger in the same process, with one side
// registering a handler by channel name and the other calling or listening under that name.
// Channel objects are mostly temporaries, so what links the two sides is the shared Messenger and
// the name, not the channel instance. Replies arrive through the event loop, which is why results
// are awaited with QCoro::waitFor. Each test that uses channels makes its own Messenger, so no
// handler carries over to the next.
class TestChannels : public QObject
{
    Q_OBJECT

private slots:
    void codecRoundTrip_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("null") << QVariant();
        QTest::newRow("bool") << QVariant(true);
        // This is -(2^53 + 1), which a double cannot hold: a codec that passed integers through
        // double would give back -9007199254740992 and fail here.
        QTest::newRow("integer") << QVariant(qint64(-9007199254740993));
        QTest::newRow("double") << QVariant(2.5);
        QTest::newRow("text") << QVariant(QStringLiteral("wg0 ✅ \"x\""));
        // The explicit length 2 keeps the leading zero byte, which would otherwise end the string
        // at once. The byte 0xff is not valid UTF-8, so bytes treated as text would not survive.
        QTest::newRow("bytes") << QVariant(QByteArray("\x00\xff", 2));
        QTest::newRow("list") << QVariant(QVariantList{1, QStringLiteral("a"), QVariantList{false}});
        QTest::newRow("map") << QVariant(QVariantMap{{"width", 400}, {"nested", QVariantMap{{"k", QStringLiteral("v")}}}});
    }

    void codecRoundTrip()
    {
        QFETCH(QVariant, value);
        const QVariant back = decodeValue(encodeValue(value));
        if (value.typeId() == QMetaType::Int)
            QCOMPARE(back.toLongLong(), value.toLongLong());
        else
            QCOMPARE(back, value);
    }

    void aCallReachesItsHandlerAndAnswersAsynchronously()
    {
        Messenger messenger;
        MethodChannel host(&messenger, "svc");
        QString seenMethod;
        QVariant seenArgs;
        host.setCallHandler([&](const QString &method, const QVariant &args, MethodChannel::Respond respond) {
            seenMethod = method;
            seenArgs = args;
            respond(MethodResult::success(QVariantMap{{"ok", true}}));
        });
        bool answered = false;
        auto task = MethodChannel(&messenger, "svc").invoke("setSize", QVariantMap{{"width", 400}});
        // The continuation only records that an answer came. Checking the flag before the event
        // loop has run shows that invoke() returns before the reply is delivered.
        task.then([&](const MethodResult &) { answered = true; });
        QVERIFY(!answered); // never inside the caller's stack
        // Waiting here spins the event loop, so the handler has filled seenMethod and seenArgs by
        // the time they are compared.
        const MethodResult result =
            QCoro::waitFor(MethodChannel(&messenger, "svc").invoke("setSize", QVariantMap{{"width", 400}}));
        QVERIFY(result.ok());
        QCOMPARE(result.value().toMap().value("ok").toBool(), true);
        QCOMPARE(seenMethod, QStringLiteral("setSize"));
        QCOMPARE(seenArgs.toMap().value("width").toInt(), 400);
    }

    void errorsCarryCodeAndMessage()
    {
        Messenger messenger;
        // The channel is a temporary and is gone after this statement, yet the later call still
        // finds the handler, because the registration outlives the channel object.
        MethodChannel(&messenger, "svc").setCallHandler([](const QString &, const QVariant &, MethodChannel::Respond respond) {
            respond(MethodResult::failure("start-failed", "service is already running"));
        });
        const MethodResult result = QCoro::waitFor(MethodChannel(&messenger, "svc").invoke("start"));
        QVERIFY(!result.ok());
        // A handler that answers with a failure must stay distinct from a name without a handler,
        // although both make ok() false.
        QVERIFY(!result.isNoHandler());
        QCOMPARE(result.error().code, QStringLiteral("start-failed"));
        QCOMPARE(result.error().message, QStringLiteral("service is already running"));
    }

    void aNameNobodyRegisteredGivesNoHandler()
    {
        Messenger messenger;
        const MethodResult result = QCoro::waitFor(MethodChannel(&messenger, "wireguard_tunnel").invoke("initialize"));
        QVERIFY(result.isNoHandler());
        QCOMPARE(result.error().code, QString::fromLatin1(kNoHandlerCode));
    }

    // A handler registered right after the call was sent still receives it.
    void handlersAreLookedUpOnDelivery()
    {
        Messenger messenger;
        auto task = MethodChannel(&messenger, "late").invoke("ping");
        MethodChannel(&messenger, "late").setCallHandler([](const QString &, const QVariant &, MethodChannel::Respond respond) {
            respond(MethodResult::success("pong"));
        });
        const MethodResult result = QCoro::waitFor(std::move(task));
        QVERIFY(result.ok());
        QCOMPARE(result.value().toString(), QStringLiteral("pong"));
    }

    void aSilentServiceTimesOut()
    {
        Messenger messenger;
        // The handler drops its responder without calling it, so nothing but the 50 ms limit given
        // to invoke() can end the wait.
        MethodChannel(&messenger, "slow").setCallHandler([](const QString &, const QVariant &, MethodChannel::Respond) {});
        const MethodResult result =
            QCoro::waitFor(MethodChannel(&messenger, "slow").invoke("stage", {}, std::chrono::milliseconds(50)));
        QCOMPARE(result.error().code, QString::fromLatin1(kTimeoutCode));
    }

    void eventsReachTheListenerUntilCancelled()
    {
        Messenger messenger;
        // Keeps a copy of the sink beyond the listen handler, so the test can emit when it likes,
        // even after the cancel.
        std::optional<EventSink> sink;
        bool cancelled = false;
        EventChannel(&messenger, "stages")
            .setStreamHandler({
                [&](const QVariant &, EventSink s) -> std::optional<MethodError> {
                    sink = s;
                    return std::nullopt;
                },
                [&] { cancelled = true; },
            });
        QVariantList events;
        const MethodResult listening =
            QCoro::waitFor(EventChannel(&messenger, "stages").listen({}, [&](const QVariant &e) { events << e; }));
        QVERIFY(listening.ok());
        QVERIFY(sink);
        sink->success("connecting");
        sink->success("connected");
        QTRY_COMPARE(events, (QVariantList{"connecting", "connected"}));
        QCoro::waitFor(EventChannel(&messenger, "stages").cancel());
        QVERIFY(cancelled);
        // The kept sink can still be called after the cancel, but its event must not reach the
        // listener. The 20 ms wait gives a wrongly delivered one time to show up.
        sink->success("disconnected");
        QTest::qWait(20);
        QCOMPARE(events.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestChannels)
#include "tst_channels.moc"
