// The profile screen on the real root: the record as shown, its defaults, the avatar and its
// fallback, and the invitation without a session.
#include "tests/ui/home_world.h"

using namespace lumivane;
using namespace lumivane::test;

// Checks the profile screen against a scripted backend. One HomeWorld is built before the first
// test and shared by all of them, so the stored token, the routes and the open screen carry over
// from test to test. A test sets the token, scripts the reply for /api/user, calls openProfile and
// then polls the labels, because the record arrives asynchronously.
class TestProfile : public QObject
{
    Q_OBJECT

    std::unique_ptr<HomeWorld> w;

    // Going back to Home first brings the depth to 1 whatever the previous test left open, so the
    // push reliably ends at depth 2 with a newly opened profile.
    void openProfile()
    {
        navigator()->replaceAll(QStringLiteral("Home"));
        QVERIFY(w->settlesAt(1));
        navigator()->push(QStringLiteral("Profile"));
        QVERIFY(w->settlesAt(2));
        QCOMPARE(w->current()->objectName(), QStringLiteral("profileScreen"));
    }

    // Each comparison adds 0 or 1. The count covers the current test only, because init clears the
    // recorded requests.
    int userRequests() const
    {
        int count = 0;
        for (const RecordedRequest &request : w->backend.requests())
            count += request.path() == "/api/user";
        return count;
    }

    // The user text is spliced into the reply as it stands, so it must already be valid JSON. A
    // delay keeps the screen waiting for its record.
    void serveUser(const QByteArray &user, int delayMs = 0)
    {
        w->backend.route("GET", "/api/user",
                         ScriptedResponse{200, j("{'status':true,'user':") + user + "}", "application/json", delayMs});
    }

    // The backend's address is known only at run time, so records that point to its pictures have
    // to be put together here.
    QByteArray pictureUrl(const QByteArray &path) const { return w->backend.baseUrl().toUtf8() + path; }

    int avatarStatus() const { return w->find("profileAvatar")->property("status").toInt(); }

private slots:
    void initTestCase()
    {
        w = std::make_unique<HomeWorld>();
        w->backend.route("GET", "/avatar.png", ScriptedResponse{200, portraitPng(QColor("#5b8def")), "image/png"});
        // One byte more than the cap, the smallest body that exceeds it.
        w->backend.route("GET", "/huge.png", ScriptedResponse{200, QByteArray(NetworkPicture::kMaxBytes + 1, 'x'), "image/png"});
        w->backend.route("GET", "/text.png", ScriptedResponse{200, "not a picture", "image/png"});
        // With no reply at all, only the picture's own time limit can end this request.
        ScriptedResponse silent;
        silent.neverAnswer = true;
        w->backend.route("GET", "/silent.png", silent);
        QVERIFY(w->openHome());
    }

    void cleanupTestCase() { w.reset(); }

    // Clearing the log matters as well: the last test accepts a logged message as its result, and
    // an old one would satisfy it.
    void init()
    {
        w->backend.clearRequests();
        w->log.clear();
    }

    // This comes first: no record has been fetched in this process yet.
    void withATokenTheDefaultsShowUntilTheRecordArrives()
    {
        w->store("token", "t-51c2");
        // The 800 ms delay leaves time to check the defaults before the record replaces them.
        serveUser(j("{'name':'Ann Lee','email':'ann@example.test','role':'Admin','avatar':'") + pictureUrl("/avatar.png") +
                      j("'}"),
                  800);
        openProfile();
        QTRY_VERIFY(w->shows("accountCard"));
        QVERIFY(!w->shows("signInCard"));
        QCOMPARE(w->text("profileNameValue"), QStringLiteral("N/A"));
        QCOMPARE(w->text("profileEmailValue"), QStringLiteral("N/A"));
        QCOMPARE(w->text("profileRoleValue"), QStringLiteral("User"));
        QVERIFY(w->shows("profileAvatarLogo"));
        // Null rather than Error: the logo stands in here because no avatar address has arrived,
        // not because loading failed.
        QCOMPARE(avatarStatus(), int(NetworkPicture::Status::Null));
        // The fetch starts once the first frame is drawn, and only once.
        QTRY_COMPARE(userRequests(), 1);
        // The avatar address comes only with the delayed record, so the user request is still the
        // last one at this point.
        QCOMPARE(w->backend.requests().last().header("Authorization"), QByteArray("Bearer t-51c2"));

        QTRY_COMPARE(w->text("profileNameValue"), QStringLiteral("Ann Lee"));
        QCOMPARE(w->text("profileEmailValue"), QStringLiteral("ann@example.test"));
        QCOMPARE(w->text("profileRoleValue"), QStringLiteral("Admin"));
        // The picture needs a second request after the record, so its status is polled separately.
        QTRY_COMPARE(avatarStatus(), int(NetworkPicture::Status::Ready));
        QVERIFY(!w->shows("profileAvatarLogo"));
        QCOMPARE(userRequests(), 1);
        QCOMPARE(w->text("profileTitle"), QStringLiteral("Profile"));
        QCOMPARE(w->text("profileProductName"), QStringLiteral("Lumivane"));
        w->shoot("profile-signed-in");

        w->click(w->find("profileBack"));
        QVERIFY(w->settlesAt(1));
        QCOMPARE(w->current()->objectName(), QStringLiteral("homeScreen"));
    }

    void theRecordAsShown_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("all texts") << j("{'name':'Bo Chen','email':'bo@example.test','role':'Member','extra':[1]}")
                                   << QStringList{"Bo Chen", "bo@example.test", "Member"};
        QTest::newRow("missing members") << j("{'id':7}") << QStringList{"N/A", "N/A", "User"};
        QTest::newRow("null members") << j("{'name':null,'email':null,'role':null,'avatar':null}")
                                      << QStringList{"N/A", "N/A", "User"};
        // A number and a boolean are shown as text, 42 as "42" and true as "true", while an object
        // falls back to the default "N/A".
        QTest::newRow("members that are not texts")
            << j("{'name':42,'email':{'a':1},'role':true}") << QStringList{"42", "N/A", "true"};
    }

    void theRecordAsShown()
    {
        QFETCH(QByteArray, user);
        QFETCH(QStringList, rows);
        w->store("token", "t-51c2");
        serveUser(user);
        openProfile();
        QTRY_COMPARE(userRequests(), 1);
        // Polling compares the three labels as one list. The extra parentheses keep the commas
        // inside the braces from splitting the macro's arguments.
        QTRY_COMPARE((QStringList{w->text("profileNameValue"), w->text("profileEmailValue"), w->text("profileRoleValue")}), rows);
        QVERIFY(w->shows("profileAvatarLogo"));
    }

    void anAvatarThatCannotBeShownShowsTheLogo_data()
    {
        QTest::addColumn<QByteArray>("avatar");
        QTest::newRow("not found") << QByteArray("/missing.png");
        QTest::newRow("not a picture") << QByteArray("/text.png");
        QTest::newRow("larger than the cap") << QByteArray("/huge.png");
        QTest::newRow("no answer in time") << QByteArray("/silent.png");
        QTest::newRow("not a web address") << QByteArray("file:///etc/hostname");
        QTest::newRow("not an address") << QByteArray("::");
    }

    void anAvatarThatCannotBeShownShowsTheLogo()
    {
        QFETCH(QByteArray, avatar);
        // Shortened so that the silent picture fails well within the time QTRY_COMPARE keeps
        // polling.
        NetworkPicture::setTimeLimitForTesting(std::chrono::milliseconds(300));
        w->store("token", "t-51c2");
        serveUser(j("{'name':'Ann Lee','avatar':'") + (avatar.startsWith('/') ? pictureUrl(avatar) : avatar) + j("'}"));
        openProfile();
        QTRY_COMPARE(w->text("profileNameValue"), QStringLiteral("Ann Lee"));
        QTRY_COMPARE(avatarStatus(), int(NetworkPicture::Status::Error));
        QVERIFY(w->shows("profileAvatarLogo"));
        // The limit is static and would outlast this test, so the override is removed.
        NetworkPicture::setTimeLimitForTesting(std::nullopt);
    }

    void withoutATokenTheInvitationShows()
    {
        serveUser(j("{'name':'Ann Lee','email':'ann@example.test','role':'Admin'}"));
        w->forget("token");
        openProfile();
        QVERIFY(w->shows("signInCard"));
        // The request goes out even without a token, so a complete record does come back while the
        // invitation shows.
        QTRY_COMPARE(userRequests(), 1);
        // Something that must not appear cannot be polled for, so the reply gets 100 ms to arrive
        // before the check.
        QTest::qWait(100);
        // The record of an earlier session stays hidden.
        QVERIFY(!w->shows("accountCard") && !w->shows("profilePicture"));
        QCOMPARE(w->text("signInTitle"), QStringLiteral("You're not logged in"));
        QCOMPARE(w->text("signInButton"), QStringLiteral("Log In / Sign Up"));
        w->shoot("profile-signed-out");

        w->click(w->find("signInButton"));
        // The sign-in screen opens on top (or, where it is not part of this build, the move is logged).
        QTRY_VERIFY(w->depth() == 3 || w->log.contains("⚠️ Navigation to Loginpage dropped: unknown screen"));
    }
};

// Qt Test runs the slots in the order they are declared, which the test that needs an unfetched
// record relies on.
QTEST_MAIN(TestProfile)
#include "tst_profile.moc"
