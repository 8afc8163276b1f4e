// The mailbox entity against the fake mail server: every way through a synchronisation, the
// index file it leaves behind, its requests and its log lines; and the search side.
#include "indexer/mailbox.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/date_time.h"
#include "index/fake_email.h"
#include "indexer/index_check.h"
#include "indexer/mailbox_test_util.h"
#include "ximss/received_lines.h"

namespace Kestrel {
namespace Entity {
namespace {

using Testing::DateOf;
using Testing::FakeMailbox;
using Testing::FakeMessage;
using Testing::FakeReply;
using Testing::FakeRequest;
using Testing::IndexFile;
using Testing::LogLine;
using Testing::MessageOf;
using Failure = BTree::IIndex::Failure;

class MailboxSyncTest : public Testing::MailboxHarness {};

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> uids;
    for (uint32_t uid = first; uid <= last; ++uid) uids.push_back(uid);
    return uids;
}

TEST_F(MailboxSyncTest, UnchangedCountersFinishWithoutARequest) {
    AddMailbox("INBOX", {1, 2});
    Seed("INBOX", {1, 2}, 3, 2);
    Run(Listing("INBOX"));
    EXPECT_TRUE(FolderRequests("INBOX").empty());
    EXPECT_EQ((std::vector<LogLine>{{4, "Start indexing"},
                                    {5, "Open index file: " + IndexPath("INBOX")},
                                    {4, "No mailbox changes found"},
                                    {4, "Done indexing"}}),
              MailboxLines("INBOX"));
    EXPECT_EQ((IndexFile{{1, 2}, 3, 2}), Stored("INBOX"));
}

TEST_F(MailboxSyncTest, NewIndexFileTakesEveryMessageInFolderOrder) {
    FakeMailbox& inbox = AddMailbox("INBOX", {10, 11, 12});
    std::swap(inbox.messages[0].internalDate, inbox.messages[2].internalDate);  // 12 is oldest
    Run(Listing("INBOX"));

    EXPECT_EQ((IndexFile{{10, 11, 12}, 13, 3}), Stored("INBOX"));
    EXPECT_EQ((std::vector<unsigned>{12, 11, 10}), FetchedUids("INBOX"));
    EXPECT_EQ((std::vector<std::string>{"folderOpen", "folderBrowse", "folderRead", "folderRead",
                                        "folderRead", "folderBrowse", "folderClose"}),
              RequestNames("INBOX"));
    const std::vector<FakeRequest> requests = FolderRequests("INBOX");
    const FakeRequest& open = requests[0];
    EXPECT_EQ(Listed("INBOX"), open.Attribute("mailbox"));
    EXPECT_EQ("INTERNALDATE", open.Attribute("sortField"));
    EXPECT_EQ("yes", open.Attribute("hideDeleted"));
    ASSERT_EQ(1, open.element.ChildCount());
    EXPECT_EQ("field", open.element.GetChild(0).GetName());
    EXPECT_EQ("INTERNALDATE", open.element.GetChild(0).GetText());
    EXPECT_EQ("index", requests[1].element.GetChild(0).GetName());
    EXPECT_EQ("0", requests[1].element.GetChild(0).GetAttribute("from"));
    EXPECT_EQ("2", requests[1].element.GetChild(0).GetAttribute("till"));
    EXPECT_EQ("1048576", requests[2].Attribute("totalSizeLimit"));
    EXPECT_EQ("", requests[2].Attribute("partID"));

    // Each row carries the date of its browse answer.
    for (const auto& row : StoredDates("INBOX")) {
        const unsigned uid = static_cast<unsigned>(row.first);
        const FakeMessage* message = nullptr;
        for (const auto& candidate : inbox.messages) {
            if (candidate.uid == uid) message = &candidate;
        }
        ASSERT_NE(nullptr, message);
        EXPECT_EQ(Utils::ParseDateTime(message->internalDate), row.second) << uid;
    }
    const std::vector<LogLine> lines = MailboxLines("INBOX");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());
    EXPECT_EQ((std::vector<LogLine>{{5, "Start indexing"}, {5, "Done indexing"}}),
              MessageLines("INBOX", 11));

    // The search side finds them in the same file.
    Mailbox searcher(IndexDir(), Listed("INBOX"), 1, 0, 0);
    EXPECT_EQ(std::vector<uint32_t>{11}, searcher.Search("word11", ""));
}

// Whatever the counters say, a sync that browses leaves the index holding exactly the UIDs
// the server reports, and stores the server's counters.
// Fetches overlap: a window of folderRead requests goes out before the first answer, no
// more, and the messages still reach the index in folder order.
TEST_F(MailboxSyncTest, AWindowOfFetchesIsInFlightAtOnce) {
    const size_t window = Mailbox::kFetchWindow;
    const uint32_t messages = 2 * window + 8;
    AddMailbox("INBOX", Range(1, messages));
    server.PauseAnswers();
    bool full = false;
    size_t readsBeforeAnswers = 0;
    std::thread releaser([&] {
        for (const char* step : {"login", "folderOpen", "folderBrowse"}) {
            if (!server.WaitForRequests(step, 1)) break;
            server.ReleaseAnswers(1);
        }
        full = server.WaitForRequests("folderRead", window);
        readsBeforeAnswers = server.CountRequests("folderRead");
        server.ResumeAnswers();
    });
    Run(Listing("INBOX"));
    releaser.join();

    EXPECT_TRUE(full);
    EXPECT_EQ(window, readsBeforeAnswers);
    EXPECT_EQ(Range(1, messages), FetchedUids("INBOX"));
    EXPECT_EQ((IndexFile{Range(1, messages), messages + 1, messages}), Stored("INBOX"));
}

TEST_F(MailboxSyncTest, IndexEndsAsTheServerListsIt) {
    struct Case {
        std::string mailbox;
        std::vector<uint32_t> indexed;
        uint32_t storedUidNext, storedMessages;
        std::vector<unsigned> server;
        unsigned serverUidNext;
        std::vector<unsigned> fetched;
    } cases[] = {
        {"NewMail", {1, 2}, 3, 2, {1, 2, 3, 4}, 5, {3, 4}},
        {"Deleted", {1, 2, 3}, 4, 3, {1, 3}, 4, {}},
        {"Both", {1, 2}, 3, 2, {2, 3}, 4, {3}},
        // UIDNext unchanged, a UID missing from the index: it is fetched all the same.
        {"Missing", {1, 3}, 4, 2, {1, 2, 3}, 4, {2}},
        {"OnlyUidNext", {1, 2}, 3, 2, {1, 2}, 7, {}},
        // The server reports an empty folder, which a browse finds empty: every indexed UID
        // goes.
        {"Emptied", {1, 2}, 3, 2, {}, 3, {}},
        {"EmptiedNewUidNext", {5}, 6, 1, {}, 9, {}},
    };
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    for (const Case& c : cases) {
        AddMailbox(c.mailbox, c.server, c.serverUidNext);
        Seed(c.mailbox, c.indexed, c.storedUidNext, c.storedMessages);
        mailboxes.push_back(Listing(c.mailbox));
    }
    Run(std::move(mailboxes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailbox);
        const std::vector<uint32_t> expected(c.server.begin(), c.server.end());
        EXPECT_EQ((IndexFile{expected, c.serverUidNext, static_cast<uint32_t>(c.server.size())}),
                  Stored(c.mailbox));
        EXPECT_EQ(c.fetched, FetchedUids(c.mailbox));
        const std::vector<LogLine> lines = MailboxLines(c.mailbox);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());
        EXPECT_EQ("folderClose", RequestNames(c.mailbox).back());
        if (c.server.empty()) {
            EXPECT_EQ((std::vector<std::string>{"folderOpen", "folderBrowse", "folderClose"}),
                      RequestNames(c.mailbox));
        }
    }
}

// The browse covers the folder in ranges of at most 10000 positions, each after the first
// starting at the last position of the one before, where it must find the same UID again; the
// last ends at the count's last position, as a server that answers nothing past it must be
// asked. One more range of its own looks past the count for the folder's end.
TEST_F(MailboxSyncTest, BrowseRangesCoverTheFolder) {
    struct Case {
        uint32_t messages;
        std::vector<std::pair<std::string, std::string>> ranges;
    } cases[] = {
        {0, {{"0", "9999"}}},
        {1, {{"0", "0"}, {"0", "9999"}}},
        {9999, {{"0", "9998"}, {"9998", "19997"}}},
        {10000, {{"0", "9999"}, {"9999", "19998"}}},
        {10001, {{"0", "9999"}, {"9999", "10000"}, {"10000", "19999"}}},
        {20001, {{"0", "9999"}, {"9999", "19998"}, {"19998", "20000"}, {"20000", "29999"}}},
    };
    // Indexed already but for the counters: the browse fetches nothing.
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.messages);
        AddMailbox(name, Range(1, c.messages), 70000);
        Seed(name, Range(1, c.messages), 1, 0);
        mailboxes.push_back(Listing(name));
    }
    Run(std::move(mailboxes));
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.messages);
        SCOPED_TRACE(name);
        std::vector<std::pair<std::string, std::string>> ranges;
        for (const FakeRequest& request : FolderRequests(name)) {
            if (request.name != "folderBrowse") continue;
            ASSERT_EQ(1, request.element.ChildCount());
            const XMLNode range = request.element.GetChild(0);
            EXPECT_EQ("index", range.GetName());
            ranges.emplace_back(range.GetAttribute("from"), range.GetAttribute("till"));
        }
        EXPECT_EQ(c.ranges, ranges);
        EXPECT_EQ((IndexFile{Range(1, c.messages), 70000, c.messages}), Stored(name));
        EXPECT_TRUE(FetchedUids(name).empty());
    }
}

// UIDs gathered over several ranges count together: nothing of the first range is taken
// for vanished, and only what is really new is fetched.
TEST_F(MailboxSyncTest, LargeFolderSynchronisesAcrossRanges) {
    std::vector<unsigned> uids;
    for (unsigned uid = 1; uid <= 10002; ++uid) uids.push_back(uid);
    AddMailbox("Archive", uids);
    std::vector<uint32_t> indexed = Range(1, 10001);
    indexed.push_back(50000);  // vanished from the server
    Seed("Archive", indexed, 10002, 10002);
    Run(Listing("Archive"));
    EXPECT_EQ((IndexFile{Range(1, 10002), 10003, 10002}), Stored("Archive"));
    EXPECT_EQ(std::vector<unsigned>{10002}, FetchedUids("Archive"));
    size_t browses = 0;
    for (const std::string& name : RequestNames("Archive")) browses += name == "folderBrowse";
    EXPECT_EQ(3u, browses);
}

// The report of the message uid at position.
std::string Report(const FakeRequest& request, uint64_t position, unsigned uid,
                   const std::string& extra = "") {
    return "<folderReport id=\"" + request.id + "\" folder=\"" + request.Attribute("folder") +
           "\" index=\"" + std::to_string(position) + "\" UID=\"" + std::to_string(uid) + "\"" +
           extra + "><INTERNALDATE localTime=\"" + DateOf(uid) + "\"/></folderReport>";
}

// The (from of each folderBrowse, folderReads that followed it) of one mailbox, in order.
std::vector<std::pair<std::string, size_t>> Windows(const std::vector<FakeRequest>& requests) {
    std::vector<std::pair<std::string, size_t>> windows;
    for (const FakeRequest& request : requests) {
        if (request.name == "folderBrowse") {
            windows.emplace_back(request.element.GetChild(0).GetAttribute("from"), 0);
        } else if (request.name == "folderRead" && !windows.empty()) {
            ++windows.back().second;
        }
    }
    return windows;
}

// A folder of more positions than one browse asks for is fetched window by window, each
// window's new messages before the next browse, and ends whole: every UID once, in folder
// order, the vanished one removed after the last window, the counters stored. (Most of it is
// indexed already, so that a sanitizer's build fetches only a few hundred.)
TEST_F(MailboxSyncTest, AFolderLargerThanOneWindowIsIndexedWholeWindowByWindow) {
    AddMailbox("Big", Range(1, 20001));
    std::vector<uint32_t> indexed;
    std::vector<unsigned> missing;
    for (uint32_t uid = 1; uid <= 20001; ++uid) {
        if (uid % 50 == 1) {
            missing.push_back(uid);
        } else {
            indexed.push_back(uid);
        }
    }
    indexed.push_back(99999);  // vanished
    Seed("Big", indexed, 1, 0);
    Run(Listing("Big"));
    EXPECT_EQ((IndexFile{Range(1, 20001), 20002, 20001}), Stored("Big"));
    EXPECT_EQ(missing, FetchedUids("Big"));
    EXPECT_EQ((std::vector<std::pair<std::string, size_t>>{
                  {"0", 200}, {"9999", 200}, {"19998", 1}, {"20000", 0}}),
              Windows(FolderRequests("Big")));
    EXPECT_EQ("folderClose", RequestNames("Big").back());
}

// A second window that does not join the first (a message came before the position they
// share, so UID 9999 is found where 10000 was), or that reports a UID again, shows positions
// that shifted under the browse: a message may have slipped past both windows. The new ones
// are fetched once, nothing is removed, no counter is stored, one line says why; the next
// run of the unchanged folder completes it.
TEST_F(MailboxSyncTest, AWindowThatDoesNotJoinOrRepeatsAUidLeavesTheFolderToTheNextRun) {
    const struct {
        std::string mailbox;
        std::vector<unsigned> secondWindow;  // answering positions 9999 to 10001
        std::string line;
    } cases[] = {
        {"Shifted",
         {9999, 10000, 10002},
         "Folder changed while browsed: position 9999 holds UID 9999, not 10000"},
        {"Repeated", {10000, 10000, 10002}, "UID reported twice: 10000"},
    };
    std::vector<uint32_t> seeded = Range(1, 9990);
    seeded.push_back(99999);  // vanished
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    for (const auto& c : cases) {
        AddMailbox(c.mailbox, Range(1, 10002));
        Seed(c.mailbox, seeded, 1, 0);
        mailboxes.push_back(Listing(c.mailbox));
    }
    server.SetScript([&cases](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderBrowse" ||
            request.element.GetChild(0).GetAttribute("from") != "9999") {
            return false;
        }
        for (const auto& c : cases) {
            if (request.Attribute("folder") != Folder(c.mailbox)) continue;
            uint64_t position = 9999;
            for (unsigned uid : c.secondWindow) reply.Send(Report(request, position++, uid));
        }
        reply.Ok();
        return true;
    });
    Run(std::move(mailboxes));
    std::vector<uint32_t> stored = Range(1, 10000);
    stored.push_back(10002);
    stored.push_back(99999);
    std::vector<unsigned> fetched = Range(9991, 10000);
    fetched.push_back(10002);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mailbox);
        EXPECT_EQ((IndexFile{stored, 1, 0}), Stored(c.mailbox));
        EXPECT_EQ(fetched, FetchedUids(c.mailbox));
        const std::vector<LogLine> lines = MailboxLines(c.mailbox);
        std::vector<LogLine> warnings;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(warnings),
                     [](const LogLine& line) { return line.level <= 3; });
        EXPECT_EQ((std::vector<LogLine>{{3, c.line}}), warnings);
        EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());
    }

    server.SetScript(nullptr);
    Run(Listing("Shifted"));
    EXPECT_EQ((IndexFile{Range(1, 10002), 10003, 10002}), Stored("Shifted"));
    fetched.push_back(10001);
    EXPECT_EQ(fetched, FetchedUids("Shifted"));
}

// A browse that answers fewer positions than it asked for, here every 7th left out, has not
// shown what the server holds there: 14 of 101 indexed messages would go. Nothing is removed
// and no counter stored; once the server answers whole, the next run ends exact.
TEST_F(MailboxSyncTest, ABrowseShortOfAnswersRemovesNothing) {
    AddMailbox("Gappy", Range(1, 101)).unansweredEvery = 7;
    std::vector<uint32_t> indexed = Range(1, 100);
    indexed.push_back(500);  // vanished
    Seed("Gappy", indexed, 101, 101);
    Run(Listing("Gappy"));
    indexed.insert(indexed.end() - 1, 101);
    EXPECT_EQ((IndexFile{indexed, 101, 101}), Stored("Gappy"));
    EXPECT_EQ(std::vector<unsigned>{101}, FetchedUids("Gappy"));
    const std::vector<LogLine> lines = MailboxLines("Gappy");
    EXPECT_TRUE(
        Has(lines, {3, "Browse incomplete: 87 of 101 positions answered, from position 0"}));
    EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());

    Bob().FindMailbox("Gappy")->unansweredEvery = 0;
    Run(Listing("Gappy"));
    EXPECT_EQ((IndexFile{Range(1, 101), 102, 101}), Stored("Gappy"));
}

// A report that answers no position of its window past the one answered before it says
// nothing of where its message lies: one answered already, one passed over before, one past
// the window. It is unreadable: the other reports' new messages are added, nothing is removed
// (4 has really gone), no counter is stored, one line says why.
TEST_F(MailboxSyncTest, ReportsThatAnswerNoPositionAskedAreUnreadable) {
    const struct {
        std::string mailbox;
        std::vector<std::pair<long long, unsigned>> reports;  // (position, UID)
        std::string line;
    } cases[] = {
        {"Again",
         {{0, 1}, {1, 2}, {1, 2}, {3, 5}},
         "Browse report out of place: position 1, expected 2"},
        {"PassedOver",
         {{0, 1}, {2, 3}, {1, 2}, {3, 5}},
         "Browse report out of place: position 1, expected 3"},
        {"PastTheWindow",
         {{0, 1}, {1, 2}, {3, 5}, {7, 9}},
         "Browse report out of place: position 7, expected 4"},
    };
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    for (const auto& c : cases) {
        AddMailbox(c.mailbox, {1, 2, 3, 5});
        Seed(c.mailbox, {1, 2, 3, 4}, 5, 4);
        mailboxes.push_back(Listing(c.mailbox));
    }
    // The count's window; the folder answers the look past it.
    server.SetScript([&cases](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderBrowse" ||
            request.element.GetChild(0).GetAttribute("from") != "0") {
            return false;
        }
        for (const auto& c : cases) {
            if (request.Attribute("folder") != Folder(c.mailbox)) continue;
            for (const auto& [position, uid] : c.reports)
                reply.Send(Report(request, position, uid));
        }
        reply.Ok();
        return true;
    });
    Run(std::move(mailboxes));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mailbox);
        EXPECT_EQ((IndexFile{{1, 2, 3, 4, 5}, 5, 4}), Stored(c.mailbox));
        EXPECT_EQ(std::vector<unsigned>{5}, FetchedUids(c.mailbox));
        const std::vector<LogLine> lines = MailboxLines(c.mailbox);
        std::vector<LogLine> warnings;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(warnings),
                     [](const LogLine& line) { return line.level <= 3; });
        EXPECT_EQ((std::vector<LogLine>{{3, c.line}}), warnings);
        EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());
    }
}

// A folderOpen count of 0 is no empty folder until a browse finds none: this one holds three
// messages past the count, which stay, and the counters are not stored over them.
TEST_F(MailboxSyncTest, ACountOfZeroIsBrowsedToTheFoldersEnd) {
    Seed("Zero", {1, 2, 3}, 4, 3);
    // The folder is opened by the script, so the script browses it too.
    server.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name == "folderOpen") {
            reply.Send("<folderReport id=\"" + request.id + "\" folder=\"" +
                       request.Attribute("folder") +
                       "\" mode=\"init\" messages=\"0\" UIDNext=\"4\"/>");
        } else if (request.name == "folderBrowse") {
            for (unsigned uid = 1; uid <= 3; ++uid) reply.Send(Report(request, uid - 1, uid));
        } else if (request.name != "folderClose") {
            return false;
        }
        reply.Ok();
        return true;
    });
    Run(std::make_unique<Mailbox>(IndexDir(), Listed("Zero"), 1, 0, 4));
    EXPECT_EQ((IndexFile{{1, 2, 3}, 4, 3}), Stored("Zero"));
    EXPECT_TRUE(Has(MailboxLines("Zero"),
                    {3, "Folder holds more messages than it was opened with: 3, not 0"}));
    EXPECT_EQ((std::vector<std::string>{"folderOpen", "folderBrowse", "folderClose"}),
              RequestNames("Zero"));
}

// A count of exactly kMostMessages is browsed whole and looked past once, so that its end can
// be seen: here a server that answers every window at its last position only, past the count
// too, which leaves the end unseen; nothing is removed.
TEST_F(MailboxSyncTest, AFolderOfTheMostPositionsIsLookedPastOnce) {
    const uint64_t count = Mailbox::kMostMessages;
    Seed("Most", {7, 9}, 1, 0);
    server.SetScript([count](const FakeRequest& request, FakeReply& reply) {
        if (request.name == "folderOpen") {
            reply.Send("<folderReport id=\"" + request.id + "\" folder=\"" +
                       request.Attribute("folder") + "\" mode=\"init\" messages=\"" +
                       std::to_string(count) + "\" UIDNext=\"20000000\"/>");
        } else if (request.name == "folderBrowse") {
            // UID 7 each time, which is indexed: nothing is fetched.
            const XMLNode range = request.element.GetChild(0);
            reply.Send(Report(request, std::stoull(range.GetAttribute("till")), 7));
        } else if (request.name != "folderClose") {
            return false;
        }
        reply.Ok();
        return true;
    });
    Run(std::make_unique<Mailbox>(IndexDir(), Listed("Most"), 1, count, 20000000));
    EXPECT_EQ((IndexFile{{7, 9}, 1, 0}), Stored("Most"));
    // Windows of at most 10000 positions, each from the last of the one before.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const FakeRequest& request : FolderRequests("Most")) {
        if (request.name != "folderBrowse") continue;
        const XMLNode range = request.element.GetChild(0);
        ranges.emplace_back(std::stoull(range.GetAttribute("from")),
                            std::stoull(range.GetAttribute("till")));
        ASSERT_EQ(ranges.size() == 1 ? 0 : ranges[ranges.size() - 2].second, ranges.back().first);
        ASSERT_LT(ranges.back().second - ranges.back().first, 10000u);
    }
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(count - 1, ranges[ranges.size() - 2].second);
    EXPECT_EQ(count + 9998, ranges.back().second);
    EXPECT_EQ((LogLine{4, "Done indexing"}), MailboxLines("Most").back());
}

// A server that fails every range reaching past its view (one position past the count
// included) answers the look past the count with an error: no failed browse, no line, and the
// count is the folder's end, as if nothing had been asked past it. The new message is added,
// the expunged one removed, the counters stored. An empty folder is left as it is: its count
// may be short, and nothing of it was seen.
TEST_F(MailboxSyncTest, AFailedLookPastTheCountTakesTheCountAsTheEnd) {
    const struct {
        std::string mailbox;
        std::vector<unsigned> held;
        IndexFile stored;
        std::vector<unsigned> fetched;
    } cases[] = {
        {"New", {1, 2, 3, 5}, {{1, 2, 3, 5}, 6, 4}, {5}},
        {"Expunged", {1, 3}, {{1, 3}, 4, 2}, {}},
        {"SecondWindow", Range(2, 10002), {Range(2, 10002), 10003, 10001}, {10002}},
        {"Emptied", {}, {{1, 2, 3}, 4, 3}, {}},
    };
    // Whatever the server's code: its own "Answer too large" is no bound of ours.
    for (const int errorNum : {500, XIMSS::kAnswerTooLargeCode}) {
        const std::string pass = errorNum == 500 ? "" : "-413";
        std::vector<std::unique_ptr<IEntity>> mailboxes;
        for (auto c : cases) {
            c.mailbox += pass;
            AddMailbox(c.mailbox, c.held, c.held.empty() ? 4 : 0);
            Seed(c.mailbox, c.held.size() > 100 ? Range(1, 10001) : std::vector<uint32_t>{1, 2, 3},
                 c.held.size() > 100 ? 10002 : 4, c.held.size() > 100 ? 10001 : 3);
            mailboxes.push_back(Listing(c.mailbox));
        }
        server.SetStrictBrowse(true, errorNum);
        Run(std::move(mailboxes));
        server.SetStrictBrowse(false);
        for (auto c : cases) {
            c.mailbox += pass;
            SCOPED_TRACE(c.mailbox);
            EXPECT_EQ(c.stored, Stored(c.mailbox));
            EXPECT_EQ(c.fetched, FetchedUids(c.mailbox));
            const std::vector<LogLine> lines = MailboxLines(c.mailbox);
            EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                     [](const LogLine& line) { return line.level <= 3; }));
            EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());
        }
    }
}

// Reports that name no position are taken in the order they come, the order of the view: here
// {1, 2, 3, 5} with {1, 2, 3, 4} indexed. The count is then the folder's end, as if nothing were
// asked past it: 5 is added, 4 removed, the counters stored, with no line and no look past.
TEST_F(MailboxSyncTest, ReportsWithoutAPositionAreTakenInOrder) {
    AddMailbox("Unplaced", {1, 2, 3, 5});
    Seed("Unplaced", {1, 2, 3, 4}, 5, 4);
    server.SetReportPositions(false);
    Run(Listing("Unplaced"));
    server.SetReportPositions(true);
    EXPECT_EQ((IndexFile{{1, 2, 3, 5}, 6, 4}), Stored("Unplaced"));
    EXPECT_EQ(std::vector<unsigned>{5}, FetchedUids("Unplaced"));
    EXPECT_EQ((std::vector<std::string>{"folderOpen", "folderBrowse", "folderRead", "folderClose"}),
              RequestNames("Unplaced"));
    const std::vector<LogLine> lines = MailboxLines("Unplaced");
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const LogLine& line) { return line.level <= 3; }));
}

// A UIDNext past what a stored counter holds is not cut to a small one: the messages are
// indexed and the vanished removed, but the counters stay unstored, with one line.
TEST_F(MailboxSyncTest, AUidNextPast32BitsIsNeverStored) {
    AddMailbox("Wide", {1, 2, 3}, 4294967297u);
    Seed("Wide", {1, 9}, 10, 2);
    Run(Listing("Wide"));
    EXPECT_EQ((IndexFile{{1, 2, 3}, 10, 2}), Stored("Wide"));
    const std::vector<LogLine> lines = MailboxLines("Wide");
    EXPECT_TRUE(Has(lines, {3, "UIDNext too large to store: 4294967297"}));
    EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());
}

// A folder that claims more positions than a run browses has its newest ones browsed, after
// one line, and keeps every indexed UID and its old counters: the claim sizes nothing. The
// claim is read whole, never cut to 32 bits (2^32 would read as an empty folder, 2^32 + 1 as
// one message); one that no count can be is too many as well. The browse ends at the first
// window that has no answer at all: no position lies past it.
TEST_F(MailboxSyncTest, AClaimPastTheBoundBrowsesTheNewestPositionsWithOneLine) {
    const struct {
        std::string mailbox;
        std::string claim;
        uint64_t read;
    } cases[] = {
        {"Huge", "4000000000", 4000000000u},
        {"TwoTo32", "4294967296", 4294967296u},
        {"TwoTo32AndOne", "4294967297", 4294967297u},
        {"Negative", "-1", UINT64_MAX},
        {"Past64Bits", "99999999999999999999", UINT64_MAX},
    };
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    for (const auto& c : cases) {
        Seed(c.mailbox, {7, 9}, 1, 0);
        mailboxes.push_back(
            std::make_unique<Mailbox>(IndexDir(), Listed(c.mailbox), 1, c.read, 4000000001u));
    }
    server.SetScript([&cases](const FakeRequest& request, FakeReply& reply) {
        for (const auto& c : cases) {
            if (request.Attribute("folder") != Folder(c.mailbox)) continue;
            if (request.name == "folderOpen") {
                reply.Send("<folderReport id=\"" + request.id + "\" folder=\"" +
                           request.Attribute("folder") + "\" mode=\"init\" messages=\"" + c.claim +
                           "\" UIDNext=\"4000000001\"/>");
            } else if (request.name == "folderBrowse" &&
                       request.element.GetChild(0).GetAttribute("from") ==
                           std::to_string(c.read - Mailbox::kMostMessages)) {
                reply.Send(Report(request, c.read - Mailbox::kMostMessages, 7));
            }
        }
        reply.Ok();
        return true;
    });
    Run(std::move(mailboxes));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mailbox);
        EXPECT_EQ((IndexFile{{7, 9}, 1, 0}), Stored(c.mailbox));
        const std::vector<std::pair<std::string, size_t>> windows =
            Windows(FolderRequests(c.mailbox));
        ASSERT_EQ(2u, windows.size());
        EXPECT_EQ(std::to_string(c.read - Mailbox::kMostMessages), windows[0].first);
        EXPECT_EQ(std::to_string(c.read - Mailbox::kMostMessages + 9999), windows[1].first);
        const std::vector<LogLine> lines = MailboxLines(c.mailbox);
        std::vector<LogLine> warnings;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(warnings),
                     [](const LogLine& line) { return line.level <= 3; });
        EXPECT_EQ(
            (std::vector<LogLine>{{1, "Too many messages in folder: " + std::to_string(c.read) +
                                          ", indexing the newest 10000000"}}),
            warnings);
        EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());
    }
}

TEST_F(MailboxSyncTest, FailedBrowseLeavesTheIndexAlone) {
    Seed("Busy", {1, 2, 3, 4}, 5, 4);
    server.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name == "folderOpen") {
            reply.Send("<folderReport id=\"" + request.id + "\" folder=\"" +
                       request.Attribute("folder") + "\" messages=\"10001\" UIDNext=\"20000\"/>");
            reply.Ok();
        } else if (request.name == "folderBrowse") {
            if (request.element.GetChild(0).GetAttribute("from") == "0") {
                uint64_t position = 0;
                for (unsigned uid : {1u, 2u, 3u, 9u}) reply.Send(Report(request, position++, uid));
                reply.Ok();
            } else {
                reply.Fail("Mailbox is busy");
            }
        } else {
            reply.Ok();
        }
        return true;
    });
    Run(std::make_unique<Mailbox>(IndexDir(), Listed("Busy"), 1, 10001, 20000));
    EXPECT_EQ((IndexFile{{1, 2, 3, 4}, 5, 4}), Stored("Busy"));
    // The first window's new message is asked for (and not delivered) before the next browse.
    EXPECT_EQ((std::vector<std::string>{"folderOpen", "folderBrowse", "folderRead", "folderBrowse",
                                        "folderClose"}),
              RequestNames("Busy"));
    const std::vector<LogLine> lines = MailboxLines("Busy");
    EXPECT_TRUE(Has(lines, {3, "XIMSS folderBrowse request failed: Mailbox is busy"}));
    EXPECT_FALSE(Has(lines, {4, "Done indexing"}));
}

// A browse brings one report per position it asked for (here the three counted): more fail it
// as a failed browse, and nothing of its answer is used.
TEST_F(MailboxSyncTest, MoreReportsThanPositionsFailTheBrowse) {
    AddMailbox("Flooded", {1, 2, 5});
    Seed("Flooded", {1, 2, 3}, 4, 3);
    server.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderBrowse") return false;
        uint64_t position = 0;
        for (unsigned uid : {1u, 2u, 5u, 9u, 11u}) reply.Send(Report(request, position++, uid));
        reply.Ok();
        return true;
    });
    Run(Listing("Flooded"));
    EXPECT_EQ((IndexFile{{1, 2, 3}, 4, 3}), Stored("Flooded"));
    EXPECT_EQ((std::vector<std::string>{"folderOpen", "folderBrowse", "folderClose"}),
              RequestNames("Flooded"));
    EXPECT_TRUE(
        Has(MailboxLines("Flooded"), {3, "XIMSS folderBrowse request failed: Answer too large"}));
}

TEST_F(MailboxSyncTest, FailedOpenEndsWithoutClosing) {
    AddMailbox("Locked", {1});
    server.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderOpen") return false;
        reply.Fail("Mailbox is locked");
        return true;
    });
    Run(Listing("Locked"));
    EXPECT_EQ(std::vector<std::string>{"folderOpen"}, RequestNames("Locked"));
    EXPECT_EQ((LogLine{3, "XIMSS folderOpen request failed: Mailbox is locked"}),
              MailboxLines("Locked").back());
    EXPECT_EQ((IndexFile{{}, 1, 0}), Stored("Locked"));
}

// A folderOpen answer without its counts (or no answer at all) must not read as an empty
// folder, whose every indexed UID would be removed and counters stored as 0: the listing's
// count is browsed (to the folder's end), nothing is removed, no counter is stored, and one
// line says why. A listing without counts leaves nothing to browse. (A real count of 0 empties the
// index: the case "Emptied" of IndexEndsAsTheServerListsIt.)
TEST_F(MailboxSyncTest, AFolderOpenAnswerWithoutItsCountsRemovesNothing) {
    const IndexFile seeded{{1, 2, 3, 9}, 10, 4};  // 9 has really gone, 4 is new
    const std::string browsed = "Folder counts unreadable: browsing the listed 4 messages";
    const struct {
        std::string mailbox;
        std::string answer;  // before the final response; "F" stands for the report's start
        uint64_t listedMessages, listedUidNext;
        IndexFile stored;
        std::vector<unsigned> fetched;
        std::string line;
    } cases[] = {
        {"NoMessages", "F UIDNext=\"5\"/>", 4, 5, {{1, 2, 3, 4, 9}, 10, 4}, {4}, browsed},
        {"NoUIDNext", "F messages=\"4\"/>", 4, 5, {{1, 2, 3, 4, 9}, 10, 4}, {4}, browsed},
        {"NoDigits",
         "F messages=\"\" UIDNext=\"none\"/>",
         4,
         5,
         {{1, 2, 3, 4, 9}, 10, 4},
         {4},
         browsed},
        {"Foreign", "<cliResult id=\"ID\"/>", 4, 5, {{1, 2, 3, 4, 9}, 10, 4}, {4}, browsed},
        {"NoReport", "", 4, 5, {{1, 2, 3, 4, 9}, 10, 4}, {4}, browsed},
        // Browsed past the listed count to the folder's end.
        {"ListedEmpty",
         "F UIDNext=\"5\"/>",
         0,
         5,
         {{1, 2, 3, 4, 9}, 10, 4},
         {4},
         "Folder counts unreadable: browsing the listed 0 messages"},
        {"NothingListed",
         "F UIDNext=\"5\"/>",
         Mailbox::kNoCount,
         Mailbox::kNoCount,
         seeded,
         {},
         "Folder counts unreadable and none listed: not browsed"},
    };
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    for (const auto& c : cases) {
        AddMailbox(c.mailbox, {1, 2, 3, 4});
        Seed(c.mailbox, seeded.uids, seeded.uidNext, seeded.messages);
        mailboxes.push_back(std::make_unique<Mailbox>(IndexDir(), Listed(c.mailbox), 1,
                                                      c.listedMessages, c.listedUidNext));
    }
    // The folder is opened by the script, so the script browses and reads it too.
    server.SetScript([&cases](const FakeRequest& request, FakeReply& reply) {
        if (request.name == "folderRead") {
            const std::string uid = request.Attribute("UID");
            reply.Send("<folderMessage id=\"" + request.id + "\" folder=\"" +
                       request.Attribute("folder") + "\" UID=\"" + uid + "\">" +
                       MessageOf(std::stoul(uid)).email + "</folderMessage>");
            reply.Ok();
            return true;
        }
        if (request.name == "folderBrowse") {
            const XMLNode range = request.element.GetChild(0);
            const unsigned till = std::stoul(range.GetAttribute("till"));
            for (unsigned index = std::stoul(range.GetAttribute("from")); index <= till; ++index) {
                if (index < 4) reply.Send(Report(request, index, index + 1));
            }
            reply.Ok();
            return true;
        }
        if (request.name != "folderOpen") return false;
        for (const auto& c : cases) {
            if (request.Attribute("folder") != Folder(c.mailbox) || c.answer.empty()) continue;
            std::string answer = c.answer;
            if (answer[0] == 'F') {
                answer.replace(
                    0, 1,
                    "<folderReport id=\"ID\" folder=\"" + Folder(c.mailbox) + "\" mode=\"init\"");
            }
            answer.replace(answer.find("ID"), 2, request.id);
            reply.Send(answer);
        }
        reply.Ok();
        return true;
    });
    Run(std::move(mailboxes));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mailbox);
        EXPECT_EQ(c.stored, Stored(c.mailbox));
        EXPECT_EQ(c.fetched, FetchedUids(c.mailbox));
        if (c.listedMessages == Mailbox::kNoCount) {
            EXPECT_EQ((std::vector<std::string>{"folderOpen", "folderClose"}),
                      RequestNames(c.mailbox));
        }
        const std::vector<LogLine> lines = MailboxLines(c.mailbox);
        std::vector<LogLine> warnings;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(warnings),
                     [](const LogLine& line) { return line.level <= 3; });
        std::vector<LogLine> expected;
        if (!c.answer.empty()) expected.push_back({1, "XIMSS FolderReportResp parsing failed"});
        expected.push_back({3, c.line});
        EXPECT_EQ(expected, warnings);
        EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());
    }
}

// A browse answer that cannot be read may stand for a message the server still holds: the
// sync then removes nothing and stores no counter, so that the next run looks again, but
// still adds the new messages it did read.
TEST_F(MailboxSyncTest, UnreadableBrowseAnswersKeepEveryIndexedMessage) {
    struct Case {
        std::string mailbox;
        std::string answerForUid2;  // in place of UID 2's report
        LogLine line;
    } cases[] = {
        {"ModeError", "mode-error", {1, "XIMSS FolderReportResp mode error received"}},
        {"Foreign", "foreign", {1, "XIMSS FolderReportResp parsing failed"}},
        // Cut to 32 bits, it would read as UID 2.
        {"WideUid", "uid-past-32-bits", {1, "XIMSS FolderReportResp parsing failed"}},
        // Read as UID 0, it would make UID 2 look vanished.
        {"NoUid", "uid-absent", {1, "XIMSS FolderReportResp parsing failed"}},
        {"UidZero", "uid-0", {1, "XIMSS FolderReportResp parsing failed"}},
    };
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    for (const Case& c : cases) {
        AddMailbox(c.mailbox, {1, 2, 5});
        Seed(c.mailbox, {1, 2, 3}, 4, 3);  // 3 has really gone
        mailboxes.push_back(Listing(c.mailbox));
    }
    server.SetScript([&](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderBrowse") return false;
        const Case* which = nullptr;
        for (const Case& c : cases) {
            if (request.Attribute("folder") == Folder(c.mailbox)) which = &c;
        }
        if (which == nullptr) return false;
        reply.Send(Report(request, 0, 1));
        if (which->answerForUid2 == "mode-error") {
            reply.Send(Report(request, 1, 2, " mode=\"error\""));
        } else if (which->answerForUid2.rfind("uid-", 0) == 0) {
            const std::string uid = which->answerForUid2 == "uid-past-32-bits"
                                        ? "UID=\"4294967298\""
                                    : which->answerForUid2 == "uid-0" ? "UID=\"0\""
                                                                      : "";
            std::string report = Report(request, 1, 2);
            report.replace(report.find("UID=\"2\""), 7, uid);
            reply.Send(report);
        } else {
            reply.Send("<cliResult id=\"" + request.id + "\"/>");
        }
        reply.Send(Report(request, 2, 5));
        reply.Ok();
        return true;
    });
    Run(std::move(mailboxes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailbox);
        EXPECT_EQ((IndexFile{{1, 2, 3, 5}, 4, 3}), Stored(c.mailbox));
        EXPECT_EQ(std::vector<unsigned>{5}, FetchedUids(c.mailbox));
        const std::vector<LogLine> lines = MailboxLines(c.mailbox);
        EXPECT_TRUE(Has(lines, c.line));
        EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());
    }
}

// A message that does not arrive is left out and the others are added; the counters are not
// stored, so that the next run fetches the missing message, though the mailbox is unchanged.
// One past what a message may hold is stored without its text, and no later run fetches it,
// the line saying which bound it passed and by how much; one the server itself calls too large
// (its 413, "Answer too large") is a failed read like any other. (Taken for our own bound, the
// server's error stored the message without its text, and no run fetched it again.)
TEST_F(MailboxSyncTest, FailedMessageIsLeftOutAndTheRestGoOn) {
    struct Case {
        std::string mailbox;
        IndexFile stored;
        std::vector<LogLine> lines;  // of the message with UID 2
    } cases[] = {
        {"Gone",
         {{1, 3}, 1, 0},
         {{5, "Start indexing"}, {3, "XIMSS folderRead request failed: Message is gone"}}},
        {"Silent",
         {{1, 3}, 1, 0},
         {{5, "Start indexing"}, {3, "XIMSS folderRead request failed: no message received"}}},
        {"Foreign",
         {{1, 3}, 1, 0},
         {{5, "Start indexing"},
          {1, "XIMSS FolderMessageResp parsing failed"},
          {3, "XIMSS folderRead request failed: no message received"}}},
        {"ForeignThenMessage",
         {{1, 2, 3}, 4, 3},
         {{5, "Start indexing"},
          {1, "XIMSS FolderMessageResp parsing failed"},
          {5, "Done indexing"}}},
        // Past the nodes a message may hold by its element, three attributes and EMail.
        {"TooLarge",
         {{1, 2, 3}, 4, 3},
         {{5, "Start indexing"},
          {1, "XIMSS folderRead request failed: Answer too large: folderMessage of " +
                  std::to_string(XIMSS::kMaxMessageNodes + 5) + " nodes, past the bound of " +
                  std::to_string(XIMSS::kMaxMessageNodes) +
                  " by 5; stored by its UID and date, without its text"},
          {5, "Done indexing"}}},
        {"ServerTooLarge",
         {{1, 3}, 1, 0},
         {{5, "Start indexing"}, {3, "XIMSS folderRead request failed: Answer too large"}}},
        // Message 3, added as 2, would stand for the wrong message; so would 2^32 + 2 cut.
        {"OtherUid",
         {{1, 3}, 1, 0},
         {{5, "Start indexing"},
          {1, "XIMSS FolderMessageResp for another UID: 3"},
          {3, "XIMSS folderRead request failed: no message received"}}},
        {"WideUid",
         {{1, 3}, 1, 0},
         {{5, "Start indexing"},
          {1, "XIMSS FolderMessageResp for another UID: 4294967298"},
          {3, "XIMSS folderRead request failed: no message received"}}},
    };
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    for (const Case& c : cases) {
        AddMailbox(c.mailbox, {1, 2, 3});
        mailboxes.push_back(Listing(c.mailbox));
    }
    const std::string email2 = MessageOf(2).email;
    std::string dense = "<EMail>";
    for (size_t i = 0; i < XIMSS::kMaxMessageNodes; ++i) dense += "<x/>";
    dense += "</EMail>";
    server.SetScript([&](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderRead" || request.Attribute("UID") != "2") return false;
        const std::string folder = request.Attribute("folder");
        if (folder == Folder("Gone")) {
            reply.Fail("Message is gone");
        } else if (folder == Folder("ServerTooLarge")) {
            reply.Fail("Answer too large", 413);
        } else if (folder == Folder("Silent")) {
            reply.Ok();
        } else if (folder == Folder("TooLarge")) {
            reply.Send("<folderMessage id=\"" + request.id + "\" folder=\"" + folder +
                       "\" UID=\"2\">" + dense + "</folderMessage>");
            reply.Ok();
        } else if (folder == Folder("OtherUid") || folder == Folder("WideUid")) {
            reply.Send("<folderMessage id=\"" + request.id + "\" folder=\"" + folder + "\" UID=\"" +
                       (folder == Folder("OtherUid") ? "3" : "4294967298") + "\">" +
                       MessageOf(3).email + "</folderMessage>");
            reply.Ok();
        } else {
            reply.Send("<cliResult id=\"" + request.id + "\"/>");
            if (folder == Folder("ForeignThenMessage")) {
                reply.Send("<folderMessage id=\"" + request.id + "\" folder=\"" + folder +
                           "\" UID=\"2\">" + email2 + "</folderMessage>");
            }
            reply.Ok();
        }
        return true;
    });
    Run(std::move(mailboxes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailbox);
        EXPECT_EQ(c.stored, Stored(c.mailbox));
        EXPECT_EQ((std::vector<unsigned>{1, 2, 3}), FetchedUids(c.mailbox));
        EXPECT_EQ(c.lines, MessageLines(c.mailbox, 2));
        EXPECT_EQ((LogLine{4, "Done indexing"}), MailboxLines(c.mailbox).back());
    }
    // The next run of the unchanged mailbox fetches exactly the missing message; of the one
    // stored without its text, nothing.
    server.SetScript(nullptr);
    for (const char* fetchedAgain : {"Gone", "ServerTooLarge"}) {
        SCOPED_TRACE(fetchedAgain);
        Run(Listing(fetchedAgain));
        EXPECT_EQ((IndexFile{{1, 2, 3}, 4, 3}), Stored(fetchedAgain));
        EXPECT_EQ((std::vector<unsigned>{1, 2, 3, 2}), FetchedUids(fetchedAgain));
    }
    Run(Listing("TooLarge"));
    EXPECT_EQ((std::vector<unsigned>{1, 2, 3}), FetchedUids("TooLarge"));
}

// An index that fails an operation: what the mailbox logs and what the file holds after.
// Every mailbox starts from rows {1, 2} with counters (3, 2); the server holds {2, 3}. The
// vanished UID 1 is removed after the additions, so a failure that stops them leaves it to
// the next run.
// The failing operation fails from its nth call on, with the kind of failure given.
class FailingIndex : public BTree::IIndex {
public:
    FailingIndex(const std::string& path, std::string failing, int nth = 1,
                 Failure kind = Failure::kOther)
        : real_(path), failing_(std::move(failing)), nth_(nth), kind_(kind) {}

    bool IsOk() override { return !injected_ && real_.IsOk(); }
    std::string GetError() override { return injected_ ? injected_error_ : real_.GetError(); }
    Failure LastFailure() override { return injected_ ? kind_ : real_.LastFailure(); }
    bool Check() override { return Fail("Check") || real_.Check(); }
    bool BeginTransaction() override {
        return Fail("BeginTransaction") || real_.BeginTransaction();
    }
    bool EndTransaction() override { return Fail("EndTransaction") || real_.EndTransaction(); }
    bool PrepareInsert() override { return Fail("PrepareInsert") || real_.PrepareInsert(); }
    bool Finalize() override { return Fail("Finalize") || real_.Finalize(); }
    bool AddMessage(uint32_t uid, uint32_t date, Mail::IEmail* email) override {
        return Fail("AddMessage") || real_.AddMessage(uid, date, email);
    }
    bool RemoveUids(const std::vector<uint32_t>& uids) override {
        return Fail("RemoveUids") || real_.RemoveUids(uids);
    }
    const std::vector<uint32_t>& GetUids() override {
        static const std::vector<uint32_t> none;
        return Fail("GetUids") ? none : real_.GetUids();
    }
    uint32_t GetUidNext() override { return real_.GetUidNext(); }
    bool SetUidNext(uint32_t value) override { return real_.SetUidNext(value); }
    uint32_t GetMessagesCount() override { return real_.GetMessagesCount(); }
    bool SetMessagesCount(uint32_t value) override { return real_.SetMessagesCount(value); }
    // A failed search may have collected part of its list.
    std::vector<uint32_t> Search(const std::string& filter, const std::string& field) override {
        std::vector<uint32_t> found = real_.Search(filter, field);
        if (Fail("Search")) found.resize(std::min<size_t>(found.size(), 1));
        return found;
    }

private:
    bool Fail(const std::string& operation) {
        if (operation != failing_ || ++calls_ < nth_) return false;
        injected_ = true;
        injected_error_ = "injected " + operation + " failure";
        return true;
    }

    BTree::SQLiteFTS real_;
    std::string failing_;
    int nth_;
    Failure kind_;
    int calls_ = 0;
    bool injected_ = false;
    std::string injected_error_;
};

// Opens each index file as a FailingIndex over the real file.
Mailbox::IndexOpener FailingOpener(const std::string& failing, int nth = 1,
                                   Failure kind = Failure::kOther) {
    return [failing, nth, kind](const Utils::Directory& dir, const std::string& fileName,
                                const BTree::SQLiteFTS::Options&) {
        return std::make_unique<FailingIndex>(dir.Path() + "/" + fileName, failing, nth, kind);
    };
}

TEST_F(MailboxSyncTest, IndexFailuresNeverStoreCountersOverMissingWork) {
    struct Case {
        std::string failing;
        IndexFile after;
        std::vector<unsigned> fetched;
        LogLine line;  // of the mailbox, or of message 3 for AddMessage
    } cases[] = {
        {"None", {{2, 3}, 4, 2}, {3}, {4, "Done indexing"}},
        {"GetUids", {{1, 2}, 3, 2}, {}, {1, "Init index error: injected GetUids failure"}},
        {"RemoveUids",
         {{1, 2, 3}, 3, 2},
         {3},
         {1, "Remove index error: injected RemoveUids failure"}},
        {"PrepareInsert",
         {{1, 2}, 3, 2},
         {},
         {1, "PrepareInsert/BeginTransaction index error: injected PrepareInsert failure"}},
        {"BeginTransaction",
         {{1, 2}, 3, 2},
         {},
         {1, "PrepareInsert/BeginTransaction index error: injected BeginTransaction failure"}},
        {"EndTransaction",
         {{1, 2}, 3, 2},  // the open transaction is rolled back when the file closes
         {3},
         {1, "End transaction index error: injected EndTransaction failure"}},
        {"Finalize",
         {{1, 2, 3}, 3, 2},
         {3},
         {1, "Finalize index error: injected Finalize failure"}},
        {"AddMessage", {{2}, 3, 2}, {3}, {1, "Add index error: injected AddMessage failure"}},
    };
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    for (const Case& c : cases) {
        AddMailbox(c.failing, {2, 3});
        Seed(c.failing, {1, 2}, 3, 2);
        mailboxes.push_back(Listing(c.failing, FailingOpener(c.failing)));
    }
    Run(std::move(mailboxes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        EXPECT_EQ(c.after, Stored(c.failing));
        EXPECT_EQ(c.fetched, FetchedUids(c.failing));
        const std::vector<LogLine> lines =
            c.failing == "AddMessage" ? MessageLines(c.failing, 3) : MailboxLines(c.failing);
        EXPECT_TRUE(Has(lines, c.line)) << c.line.text;
    }
}

// A file that opens but proves damaged when its UIDs are read is replaced in the same run, as
// at opening: the new file is this mailbox's own, whose lock it already holds.
TEST_F(MailboxSyncTest, DamageFoundReadingTheUidsIsRebuiltInTheSameRun) {
    AddMailbox("INBOX", {2, 3});
    Seed("INBOX", {1, 2}, 3, 2);
    auto opened = std::make_shared<int>(0);
    const Mailbox::IndexOpener damaged = FailingOpener("GetUids", 1, Failure::kDamaged);
    Run(Listing("INBOX",
                [opened, damaged](
                    const Utils::Directory& dir, const std::string& fileName,
                    const BTree::SQLiteFTS::Options& options) -> std::unique_ptr<BTree::IIndex> {
                    if ((*opened)++ == 0) return damaged(dir, fileName, options);
                    return std::make_unique<BTree::SQLiteFTS>(dir.Path() + "/" + fileName);
                }));
    EXPECT_EQ((IndexFile{{2, 3}, 4, 2}), Stored("INBOX"));
    EXPECT_EQ((std::vector<unsigned>{2, 3}), FetchedUids("INBOX"));
    const std::vector<LogLine> lines = MailboxLines("INBOX");
    EXPECT_TRUE(Has(lines, {1, "Damaged index file, rebuilding: " + IndexPath("INBOX") +
                                   ": injected GetUids failure"}));
    EXPECT_EQ((LogLine{4, "Done indexing"}), lines.back());
}

// A failed write, or a damaged file, met by the 1100th of 1200 additions while a window of
// fetches is in flight: one line, no other message adds or logs after it, the first
// thousand stay committed, no counter is stored. A damaged file goes, and the next run
// indexes the mailbox anew.
TEST_F(MailboxSyncTest, AFailedWriteOrDamageStopsTheAdditionsWithOneLine) {
    struct Case {
        std::string mailbox;
        Failure kind;
        std::string line;  // the one level-1 line
        bool fileStays;
    } cases[] = {
        {"Full", Failure::kWriteFailed,
         "[Entity][Message] (" + Listed("Full") +
             ")(1100) Add index error: injected AddMessage failure",
         true},
        {"Broken", Failure::kDamaged,
         "[Entity][Mailbox] (" + Listed("Broken") + ") Damaged index file, rebuilding: " +
             IndexPath("Broken") + ": injected AddMessage failure",
         false},
    };
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    for (const Case& c : cases) {
        AddMailbox(c.mailbox, Range(1, 1200));
        mailboxes.push_back(Listing(c.mailbox, FailingOpener("AddMessage", 1100, c.kind)));
    }
    Run(std::move(mailboxes));
    const std::vector<LogLine> all = globals.log().Lines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailbox);
        const std::string messagePrefix = "[Entity][Message] (" + Listed(c.mailbox) + ")(";
        std::vector<std::string> errors;
        size_t messageLinesAfter = 0;
        for (const LogLine& line : all) {
            if (line.text.find(Listed(c.mailbox) + ")") == std::string::npos) continue;
            if (!errors.empty() && line.text.rfind(messagePrefix, 0) == 0) ++messageLinesAfter;
            if (line.level == 1) errors.push_back(line.text);
        }
        EXPECT_EQ(std::vector<std::string>{c.line}, errors);
        EXPECT_EQ(0u, messageLinesAfter);
        EXPECT_LE(FetchedUids(c.mailbox).size(), 1100u + Mailbox::kFetchWindow - 1);
        EXPECT_EQ("folderClose", RequestNames(c.mailbox).back());
        if (c.fileStays) {
            EXPECT_EQ((IndexFile{Range(1, 1000), 1, 0}), Stored(c.mailbox));
        } else {
            EXPECT_NE(0, access(IndexPath(c.mailbox).c_str(), F_OK));
        }
    }
    Run(Listing("Broken"));
    EXPECT_EQ((IndexFile{Range(1, 1200), 1201, 1200}), Stored("Broken"));
}

// After an unclean stop, a file that the dead daemon may have been writing is checked before
// its counters are trusted: damage inside it, which the opening does not read, is reported
// and the mailbox indexed anew in the same run. Other files keep their cheap start.
TEST_F(MailboxSyncTest, AFileAtRiskIsCheckedBeforeItsCountersAreTrusted) {
    struct StopChecking {
        ~StopChecking() { StopCheckingIndexFiles(); }
    } stopChecking;
    const std::time_t now = std::time(nullptr);
    struct Case {
        const char* mailbox;
        bool checking;
        std::time_t since;     // of the dead daemon
        std::time_t modified;  // the file's modification time
        bool rebuilt;
    } cases[] = {
        {"Unchecked", false, 0, now, false},         {"Written", true, now - 60, now, true},
        {"WrittenThisSecond", true, now, now, true}, {"Older", true, now, now - 3600, false},
        {"Unknown", true, 0, now - 3600, true},  // a record that could not be read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailbox);
        AddMailbox(c.mailbox, Range(1, 300));
        const std::string path = IndexPath(c.mailbox);
        {
            BTree::SQLiteFTS index(path);
            ASSERT_FALSE(index.PrepareInsert() || index.BeginTransaction());
            for (uint32_t uid = 1; uid <= 300; ++uid) {
                std::string body;
                for (int i = 0; i < 300; ++i) body += "w" + std::to_string(uid * 300 + i) + " ";
                BTree::Testing::FakeEmail email = BTree::Testing::FakeEmail::Body(body);
                ASSERT_FALSE(index.AddMessage(uid, 0, &email)) << index.GetError();
            }
            ASSERT_FALSE(index.EndTransaction() || index.Finalize());
            ASSERT_FALSE(index.SetUidNext(301) || index.SetMessagesCount(300));
        }
        // 40 pages a third of the way in; the header and the counters stay readable.
        const auto size = std::filesystem::file_size(path);
        std::fstream(path, std::ios::in | std::ios::out | std::ios::binary)
                .seekp(static_cast<std::streamoff>(size / 3 / 4096 * 4096))
            << std::string(40 * 4096, '\x5a');
        const timeval times[2] = {{c.modified, 0}, {c.modified, 0}};
        ASSERT_EQ(0, utimes(path.c_str(), times));
        if (c.checking) {
            CheckIndexFilesModifiedSince(c.since);
        } else {
            StopCheckingIndexFiles();
        }

        Run(Listing(c.mailbox));
        const std::vector<LogLine> lines = MailboxLines(c.mailbox);
        std::vector<std::string> errors;
        for (const LogLine& line : lines) {
            if (line.level == 1) errors.push_back(line.text);
        }
        if (c.rebuilt) {
            ASSERT_EQ(1u, errors.size());
            EXPECT_EQ(0u, errors[0].rfind("Damaged index file, rebuilding: " + path + ": ", 0))
                << errors[0];
            EXPECT_EQ((IndexFile{Range(1, 300), 301, 300}), Stored(c.mailbox));
        } else {
            EXPECT_EQ(std::vector<std::string>{}, errors);
            EXPECT_TRUE(Has(lines, {4, "No mailbox changes found"}));
            EXPECT_NE("ok", Stored(c.mailbox).integrity);
        }
    }
}

TEST_F(MailboxSyncTest, UnopenableIndexEndsTheMailboxAndTheNextOneRuns) {
    AddMailbox("INBOX", {1});
    std::vector<std::unique_ptr<IEntity>> mailboxes;
    mailboxes.push_back(std::make_unique<Mailbox>(Utils::Directory::Open(temp.Path("nobody/index")),
                                                  Listed("Lost"), 1, 1, 2));
    mailboxes.push_back(Listing("INBOX"));
    Run(std::move(mailboxes));
    const std::vector<LogLine> lost = MailboxLines("Lost");
    ASSERT_EQ(3u, lost.size());
    EXPECT_EQ(1u, lost[2].level);
    EXPECT_EQ(0u, lost[2].text.rfind("Init index error: ", 0)) << lost[2].text;
    EXPECT_TRUE(FolderRequests("Lost").empty());
    EXPECT_EQ((IndexFile{{1}, 2, 1}), Stored("INBOX"));
}

TEST_F(MailboxSyncTest, NullSessionCompletesAtOnce) {
    Mailbox mailbox(IndexDir(), Listed("INBOX"), 1, 1, 2);
    int done = 0;
    mailbox.StartIndexing(nullptr, [&] { ++done; });
    EXPECT_EQ(1, done);
    EXPECT_EQ((std::vector<LogLine>{{4, "Start indexing"}}), MailboxLines("INBOX"));
    EXPECT_NE(0, access(IndexPath("INBOX").c_str(), F_OK));  // not even opened
}

TEST_F(MailboxSyncTest, MessagesOfUnknownTypesAndDatesAreStillIndexed) {
    FakeMailbox& odd = AddMailbox("Odd", {});
    FakeMessage message;
    message.uid = 7;
    message.internalDate = "not a date";
    message.email =
        "<EMail><Subject>quarterly figures</Subject><MIME type=\"application\" "
        "subtype=\"x-ledger\" partID=\"1\">ledger</MIME></EMail>";
    odd.messages.push_back(message);
    Run(Listing("Odd"));
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{7, 0}}), StoredDates("Odd"));
    EXPECT_EQ((std::vector<LogLine>{{5, "Start indexing"},
                                    {4, "Ignore unknown MIME-type: application/x-ledger"},
                                    {5, "Done indexing"}}),
              MessageLines("Odd", 7));
    Mailbox searcher(IndexDir(), Listed("Odd"), 1, 0, 0);
    EXPECT_EQ(std::vector<uint32_t>{7}, searcher.Search("quarterly", "subject"));
}

TEST_F(MailboxSyncTest, CorpusMessagesAreIndexedAndFound) {
    std::vector<unsigned> uids;
    FakeMailbox& lists = AddMailbox("Lists", {});
    for (int number = 1; number <= 40; ++number) {
        auto message = Testing::FakeMessageFromCorpus(number, 100 + number);
        if (!message) GTEST_SKIP() << "no corpus";
        lists.messages.push_back(*message);
    }
    Run(Listing("Lists"));
    const IndexFile stored = Stored("Lists");
    EXPECT_EQ(40u, stored.uids.size());
    EXPECT_EQ(141u, stored.uidNext);
    // Message 1 carries a calendar part: its warning is logged, the message indexed.
    EXPECT_TRUE(Has(MessageLines("Lists", 101), {4, "Ignore unknown MIME-type: text/calendar"}));
    Mailbox searcher(IndexDir(), Listed("Lists"), 1, 0, 0);
    const std::vector<uint32_t> found = searcher.Search("meeting", "");
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), 101u));
}

class MailboxSearchTest : public Testing::MailboxHarness {};

TEST_F(MailboxSearchTest, NeverIndexedMailboxGetsAnEmptyIndexFile) {
    Mailbox mailbox(IndexDir(), Listed("Fresh"), 4, 10, 11);
    EXPECT_TRUE(mailbox.Search("anything", "").empty());
    EXPECT_EQ(0, access(IndexPath("Fresh", 4).c_str(), F_OK));
    EXPECT_EQ((std::vector<LogLine>{{4, "Start searching"},
                                    {5, "Open index file: " + IndexPath("Fresh", 4)},
                                    {4, "Uids found: 0"},
                                    {4, "Done searching"}}),
              MailboxLines("Fresh"));
    EXPECT_EQ(Listed("Fresh"), mailbox.GetName());
}

// The index directory's path holds the server's locations, of any length and any byte: the
// lines that name the index file quote its path as they quote a received text, cut once the
// log would write more than a line may hold (a control character takes up to four bytes).
// Such a path is past SQLite's limit too: refused before SQLite is asked, with the quoted path.
TEST_F(MailboxSearchTest, LinesQuoteTheIndexFilesPath) {
    std::string dir = temp.Path("");
    for (int i = 0; i < 6; ++i) dir += std::string(250, '\x01') + "/";
    dir += "index";
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    const std::string file = dir + "/INBOX-1.db";
    const std::string quoted = XIMSS::ReceivedLines::Quote(file);
    ASSERT_NE(quoted, file);
    std::ofstream(file) << "no database";
    Mailbox mailbox(Utils::Directory::Open(dir), Listed("INBOX"), 1, 0, 0);
    EXPECT_TRUE(mailbox.Search("anything", "").empty());
    const std::vector<LogLine> lines = MailboxLines("INBOX");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(1u, lines.back().level);
    EXPECT_EQ(0u, lines.back().text.rfind("Init index error: " + quoted + ": path of ", 0))
        << lines.back().text;
}

TEST_F(MailboxSearchTest, MissingIndexDirectoryYieldsNothing) {
    Mailbox mailbox(Utils::Directory::Open(temp.Path("nobody/index")), Listed("INBOX"), 1, 0, 0);
    EXPECT_TRUE(mailbox.Search("anything", "").empty());
    const std::vector<LogLine> lines = MailboxLines("INBOX");
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(1u, lines[2].level);
    EXPECT_EQ(0u, lines[2].text.rfind("Init index error: ", 0)) << lines[2].text;
}

// A search that fails returns nothing of what it may have found, and says so at level 1.
TEST_F(MailboxSearchTest, FailedSearchLogsItsErrorAndGivesNoUids) {
    Seed("INBOX", {4, 5}, 6, 2);
    Mailbox mailbox(IndexDir(), Listed("INBOX"), 1, 0, 0, FailingOpener("Search"));
    EXPECT_TRUE(mailbox.Search("4", "uid").empty());
    EXPECT_EQ((std::vector<LogLine>{{4, "Start searching"},
                                    {5, "Open index file: " + IndexPath("INBOX")},
                                    {1, "Search index error: injected Search failure"}}),
              MailboxLines("INBOX"));
}

TEST_F(MailboxSearchTest, ReopeningKeepsOneWorkingIndex) {
    Seed("INBOX", {4}, 5, 1);
    Mailbox mailbox(IndexDir(), Listed("INBOX"), 1, 0, 0);
    EXPECT_FALSE(mailbox.InitIndex());
    EXPECT_FALSE(mailbox.InitIndex());
    EXPECT_TRUE(mailbox.Search("nothing", "").empty());
}

TEST(MailboxNameTest, EmptyNameIsSafe) {
    Testing::ScopedGlobals globals;
    Testing::TempDir temp;
    globals.config().indexDir = "index";
    ASSERT_EQ(0, MakePath(temp.Path("index"), 0700));
    Mailbox mailbox(Utils::Directory::Open(temp.Path("index")), "", 2, 0, 0);
    EXPECT_FALSE(mailbox.InitIndex());
    EXPECT_EQ(0, access(temp.Path("index/-2.db").c_str(), F_OK));
    EXPECT_EQ("", mailbox.GetName());
}

}  // namespace
}  // namespace Entity
}  // namespace Kestrel
