// The server list screen on the real root: folding, searching, choosing a sub-server and what a
// choice does to the connection.
#include "tests/ui/home_world.h"

using namespace lumivane;
using namespace lumivane::test;

// Drives the server list in one HomeWorld that lives for the whole run. Before each test init()
// goes back to the home screen and empties the log and the request record; after it cleanup()
// lifts any search, so a test starts with the list closed and four locations to show. The helpers
// read visible items from top to bottom and click them by position, and the tests compare the
// screen, the stored selection and the requests that reached the scripted tunnel. A test that
// serves another catalogue puts the standard one back as its last step, because init() counts the
// rows.
class TestServerList : public QObject
{
    Q_OBJECT

    std::unique_ptr<HomeWorld> w;

    // Opens the list from the home screen's location selector.
    void openList()
    {
        QTRY_COMPARE(w->current()->objectName(), QStringLiteral("homeScreen"));
        w->click(w->find("locationSelector"));
        // Depth two is the home screen with the list on top. A failed check in a helper returns
        // from the helper only, and the calling test runs on.
        QVERIFY(w->settlesAt(2));
        QCOMPARE(w->current()->objectName(), QStringLiteral("serverListScreen"));
    }

    // Gives the visible items with this object name, topmost first, so an index into the result is
    // a position on the screen and not one in the item tree.
    QList<QQuickItem *> shownItems(const char *name) const
    {
        QList<QQuickItem *> shown;
        for (QQuickItem *item : HomeWorld::itemsNamed(w->current(), QString::fromLatin1(name)))
            if (item->isVisible())
                shown << item;
        // Each item's own origin is mapped to the scene, because items with different parents
        // cannot be compared by their local y.
        std::sort(shown.begin(), shown.end(),
                  [](QQuickItem *a, QQuickItem *b) { return a->mapToScene({}).y() < b->mapToScene({}).y(); });
        return shown;
    }
    // An empty list means that nothing with this name is visible; the tests use that to state that
    // no location is unfolded.
    QStringList texts(const char *name) const
    {
        QStringList found;
        for (QQuickItem *item : shownItems(name))
            found << item->property("text").toString();
        return found;
    }
    QStringList locations() const { return texts("locationName"); }
    QStringList subServers() const { return texts("serverItemName"); }
    // Asks the view model rather than the screen; -1 stands for no unfolded location.
    int unfolded() const { return w->find<QObject>("serverListViewModel")->property("unfoldedPosition").toInt(); }

    // The position counts the visible location rows only, so after a search it is a place in the
    // narrowed list. The layout must settle first: unfolding moves the rows below, and both the
    // order and the click depend on where they end up.
    void tapLocation(int position)
    {
        w->settleLayout();
        const QList<QQuickItem *> rows = shownItems("locationRow");
        QVERIFY(position < rows.size());
        w->click(rows.at(position));
    }
    // Needs an unfolded location; with all folded there are no rows and the range check fails.
    void tapSubServer(int position)
    {
        w->settleLayout();
        const QList<QQuickItem *> rows = shownItems("serverItem");
        QVERIFY(position < rows.size());
        w->click(rows.at(position));
    }

    // Types as a user would: focus by a click, one Backspace for each character already there,
    // then the new text. The length is read once, before the loop, so the shrinking text does not
    // cut it short.
    void search(const QString &text)
    {
        QQuickItem *field = w->find("searchField");
        w->click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        for (int i = field->property("text").toString().size(); i > 0; --i)
            QTest::keyClick(w->view.get(), Qt::Key_Backspace);
        w->type(text);
        QCOMPARE(field->property("text").toString(), text);
    }

    // Leaves out requests that come whatever the user chooses, so the rest can be compared as an
    // exact list: {"start"} also says that no stop was sent.
    QStringList tunnelCalls() const
    {
        QStringList calls = w->tunnel.methods();
        calls.removeAll(QStringLiteral("stage"));
        calls.removeAll(QStringLiteral("initialize"));
        calls.removeAll(QStringLiteral("allowProvisioning")); // around each request to a node
        calls.removeAll(QStringLiteral("checkNetwork"));      // while "Connecting" lasts
        return calls;
    }

private slots:
    void initTestCase()
    {
        w = std::make_unique<HomeWorld>();
        w->serveStandardCatalogue();
        QVERIFY(w->openHome());
    }

    void cleanupTestCase() { w.reset(); }

    void init()
    {
        // Clears the whole stack, so a test that failed with the list still open does not disturb
        // the next.
        navigator()->replaceAll(QStringLiteral("Home"));
        QVERIFY(w->settlesAt(1));
        QCOMPARE(w->provider()->serverList()->rowCount(), 4); // no search left over
        w->log.clear();
        // Emptied last, after the screen has settled, so that requests made on the way home are
        // not counted.
        w->tunnel.clearRequests();
    }

    void cleanup()
    {
        // A search narrows the provider's list beyond the screen: start each test from all of it.
        w->provider()->pleaseSearchServer(QString());
    }

    void theListFoldsAndUnfoldsOneLocationAtATime()
    {
        openList();
        QCOMPARE(w->text("serverListTitle"), QStringLiteral("Servers"));
        QCOMPARE(w->text("serversLabel"), QStringLiteral("Servers"));
        QCOMPARE(w->find("searchField")->property("placeholderText").toString(), QStringLiteral("Search server here.."));
        QCOMPARE(locations(), (QStringList{"Germany", "France", "Japan", "Canada"}));
        QCOMPARE(subServers(), QStringList());
        QCOMPARE(shownItems("foldedIndicator").size(), 4);
        QCOMPARE(shownItems("locationDivider").size(), 4);
        for (QQuickItem *flag : shownItems("locationFlag")) {
            QCOMPARE(flag->size(), QSizeF(36, 24));
            // The picture loads in its own time, so its status is waited for; the size above is
            // compared without waiting because the row must not depend on the download.
            QTRY_COMPARE(flag->property("status").toInt(), int(NetworkPicture::Status::Ready));
        }
        w->shoot("server-list-folded");

        tapLocation(1);
        QCOMPARE(subServers(), (QStringList{"Paris", "Lyon", "Marseille"}));
        QCOMPARE(texts("serverItemConnect"), (QStringList{"Connect", "Connect", "Connect"}));
        // Each location shows one of the two indicators: four folded at first, now one unfolded
        // and three folded.
        QCOMPARE(shownItems("unfoldedIndicator").size(), 1);
        QCOMPARE(shownItems("foldedIndicator").size(), 3);
        w->shoot("server-list-unfolded");

        tapLocation(0); // another location: the first folds
        QCOMPARE(subServers(), (QStringList{"Frankfurt", "Berlin"}));
        tapLocation(0); // the unfolded one: it folds
        QCOMPARE(subServers(), QStringList());
        QCOMPARE(unfolded(), -1);
        QCOMPARE(tunnelCalls(), QStringList()); // folding changes nothing else
        // Holds only while no earlier test chooses a server: the slots run in the order they are
        // declared, and init() does not reset the stored selection.
        QVERIFY(!w->stored("selectedServerIndex"));
    }

    // The unfolded location is a position: a new search unfolds whatever stands there now.
    void theUnfoldedPositionOutlivesASearch()
    {
        openList();
        tapLocation(0);
        // Position 0 was Germany. The search leaves France and Canada, so position 0 is now France
        // and its three sub-servers show without a tap.
        search("c");
        QCOMPARE(locations(), (QStringList{"France", "Canada"}));
        QCOMPARE(subServers(), (QStringList{"Paris", "Lyon", "Marseille"}));
        search("C"); // any case
        QCOMPARE(locations(), (QStringList{"France", "Canada"}));

        tapLocation(1);
        search("japan");
        QCOMPARE(locations(), QStringList{"Japan"});
        QCOMPARE(subServers(), QStringList()); // the list is shorter than the position

        search("Tokyo"); // sub-servers are not searched
        QCOMPARE(locations(), QStringList());
        // With no match the field stays, so the search can be changed; only the list goes.
        QVERIFY(w->shows("serversLabel") && w->shows("searchField"));
        QVERIFY(!w->shows("locationList"));
        search("");
        QCOMPARE(locations(), (QStringList{"Germany", "France", "Japan", "Canada"}));
    }

    void aChoiceAfterASearchStoresTheCataloguePosition()
    {
        openList();
        search("c");
        tapLocation(1); // Canada, fourth in the catalogue
        QCOMPARE(subServers(), (QStringList{"Toronto", "Montreal"}));
        w->shoot("server-list-searched");
        tapSubServer(1);

        QVERIFY(w->settlesAt(1));
        QCOMPARE(w->current()->objectName(), QStringLiteral("homeScreen"));
        // Montreal's location was tapped at position 1 of the narrowed list but is stored as 3,
        // its index in the whole catalogue. A stored 1 would mean France once the search is
        // lifted.
        QCOMPARE(w->stored("selectedServerIndex"), QStringLiteral("3"));
        QCOMPARE(w->stored("selectedSubServerIndex"), QStringLiteral("1"));
        QTRY_COMPARE(w->text("selectorText"), QStringLiteral("Canada. Montreal"));
        // Disconnected: it connects at once, without a disconnect.
        QTRY_COMPARE(w->tunnel.requestsOf("start").size(), 1);
        QCOMPARE(w->tunnel.requestsOf("start").first().arguments.value("serverAddress").toString(), w->nodeB());
        QCOMPARE(tunnelCalls(), QStringList{"start"});

        // Choosing the third sub-server of the first location stores 0 and 2, as decimal text.
        w->serveCatalogue({{"Germany", {"Frankfurt", "Berlin", "Munich"}, w->nodeA()}, {"France", {"Paris"}, w->nodeB()}});
        openList();
        tapLocation(0);
        tapSubServer(2);
        QVERIFY(w->settlesAt(1));
        QCOMPARE(w->stored("selectedServerIndex"), QStringLiteral("0"));
        QCOMPARE(w->stored("selectedSubServerIndex"), QStringLiteral("2"));
        QTRY_COMPARE(w->text("selectorText"), QStringLiteral("Germany. Munich"));
        w->serveStandardCatalogue();
    }

    void aChoiceWhileConnectedReplacesTheConnection()
    {
        QVERIFY(w->reach("connected", "Connected"));
        const qint64 chosen = w->tunnel.elapsedMs();
        openList();
        tapLocation(0);
        tapSubServer(1);
        QVERIFY(w->settlesAt(1));
        // The tunnel is replaced by one start, never stopped: the kill switch holds throughout.
        QTRY_COMPARE(w->tunnel.requestsOf("start").size(), 1);
        QCOMPARE(tunnelCalls(), (QStringList{"start"}));
        // The pause (200 ms here) lies between the choice and the new start.
        QVERIFY(w->tunnel.requestsOf("start").first().receivedAtMs - chosen >= 200);
        // No confirmation: the user chose to move.
        QVERIFY(!w->root()->findChild<QObject *>("wireguardConfirm"));
        QVERIFY(w->log.contains("🔵 Changing location: the tunnel is replaced, not stopped"));
        // Takes the tunnel down again, since init() resets the screen and the records but not the
        // stage.
        QVERIFY(w->reach("disconnected", "Disconnected"));
    }

    void aSecondTapClosesTheScreenOnce()
    {
        openList();
        tapLocation(2);
        QQuickItem *tokyo = shownItems("serverItem").at(0);
        w->click(tokyo);
        w->click(tokyo); // before the choice is stored and the screen closes
        // Back is a third request to close, made while the choice may still be under way.
        w->click(w->find("serverListBack"));
        QVERIFY(w->settlesAt(1));
        // settlesAt(1) can be met before a late second close arrives; the wait gives one time to
        // show.
        QTest::qWait(300);
        QCOMPARE(w->depth(), 1);
        QCOMPARE(w->current()->objectName(), QStringLiteral("homeScreen"));
        QTRY_COMPARE(w->tunnel.requestsOf("start").size(), 1);
        // The check above passes as soon as one start is seen, so only this pause and a second
        // count can reveal another.
        QTest::qWait(200);
        QCOMPARE(w->tunnel.requestsOf("start").size(), 1);
    }

    void reopeningAfterASearchShowsAnEmptyFieldAboveTheNarrowedList()
    {
        openList();
        search("c");
        w->click(w->find("serverListBack"));
        QVERIFY(w->settlesAt(1));
        QVERIFY(tunnelCalls().isEmpty()); // back changes nothing

        openList();
        // The text and the unfolded position go with the closed screen, while the narrowed list
        // belongs to the provider and stays.
        QCOMPARE(w->find("searchField")->property("text").toString(), QString());
        QCOMPARE(locations(), (QStringList{"France", "Canada"}));
        QCOMPARE(unfolded(), -1);
        // Clearing a field that is already empty presses no key and changes nothing, so a letter
        // goes in first; removing it is the change that brings all four locations back.
        search("x");
        search("");
        QCOMPARE(locations(), (QStringList{"Germany", "France", "Japan", "Canada"}));
    }

    void aFlagThatCannotBeShownLeavesTheRowUsable()
    {
        // Two different failures: an address on the test backend and a local file. Both must end
        // in the Error status.
        w->serveCatalogue({{"Germany", {"Frankfurt"}, w->nodeA(), w->backend.baseUrl().toUtf8() + "/missing.png"},
                           {"France", {"Paris"}, w->nodeB(), "file:///etc/hostname"}});
        openList();
        const QList<QQuickItem *> flags = shownItems("locationFlag");
        QCOMPARE(flags.size(), 2);
        for (QQuickItem *flag : flags)
            QTRY_COMPARE(flag->property("status").toInt(), int(NetworkPicture::Status::Error));
        QCOMPARE(locations(), (QStringList{"Germany", "France"}));
        // Unfolding must work on a row whose flag failed.
        tapLocation(1);
        QCOMPARE(subServers(), QStringList{"Paris"});
        w->click(w->find("serverListBack"));
        QVERIFY(w->settlesAt(1));
        w->serveStandardCatalogue();
    }
};

QTEST_MAIN(TestServerList)
#include "tst_server_list.moc"
