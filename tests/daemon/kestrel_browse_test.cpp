// Process-level tests of a folder that changes, or is answered short, while the built kestrel
// browses it: messages expunged or hidden between two browse windows or before the first,
// messages that join it at old dates or are shown again right after folderOpen, a count below
// the folder's, a browse that leaves positions unanswered or answers one twice, counts past 32
// bits, and a folderOpen answer without its counts. After each run the index file must hold
// every message the server held throughout, and the next run must leave it exact.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/kestrel_index_fixture.h"

namespace Kestrel::Testing {
namespace {

// An INBOX of more than two browse windows, which most tests find indexed and in step before
// one new message arrives; its words are few, so that seeding it stays cheap.
constexpr unsigned kIndexed = 25010;
constexpr unsigned kWords = 8;

class KestrelBrowseTest : public KestrelIndexTest {
protected:
    // The world holds messages 1 to last; the index file, once seeded, 1 to kIndexed.
    void SetInbox(unsigned last) { SetMailboxes({BulkMailbox("INBOX", 1, last, kWords)}); }

    // alice's INBOX as a whole run over messages 1 to kIndexed leaves it, from a copy made once
    // per test.
    void RestoreIndexedInbox() {
        const std::string path = IndexPath("INBOX");
        if (seeded_.empty()) {
            ASSERT_NO_FATAL_FAILURE(Seed(path, Uids(1, kIndexed), kIndexed + 1, kWords));
            seeded_ = Path("seeded.db");
            ASSERT_TRUE(CopyFile(path, seeded_));
        }
        std::remove((path + "-journal").c_str());
        ASSERT_TRUE(CopyFile(seeded_, path));
    }

    // Calls change, on the server's thread, once: when the nth browse of a run reaches the
    // server, before it is answered, so that the folder's view changes between two windows.
    void ChangeAtBrowse(size_t nth, std::function<void(FakeMailbox&)> change) {
        auto browses = std::make_shared<std::atomic<size_t>>(0);
        auto armed = std::make_shared<std::atomic<bool>>(true);
        FakeXimssServer* server = &server_;
        server_.SetViewsFollowWorld(true);
        server_.SetScript([=](const FakeRequest& request, FakeReply&) {
            if (request.name == "folderOpen") *browses = 0;
            if (request.name != "folderBrowse" || ++*browses != nth || !armed->exchange(false)) {
                return false;
            }
            server->EditWorld([&](FakeWorld& world) {
                change(*world.FindAccount("alice@example.com")->FindMailbox("INBOX"));
            });
            return false;
        });
    }

    void EditInbox(const std::function<void(FakeMailbox&)>& edit) {
        server_.EditWorld([&](FakeWorld& world) {
            edit(*world.FindAccount("alice@example.com")->FindMailbox("INBOX"));
        });
    }

    // The UIDs of the messages INBOX shows.
    std::vector<unsigned> ServerUids() {
        std::vector<unsigned> uids;
        EditInbox([&](FakeMailbox& inbox) {
            for (const FakeMessage& message : inbox.messages) {
                if (!message.hidden) uids.push_back(message.uid);
            }
        });
        std::sort(uids.begin(), uids.end());
        return uids;
    }

    // Every UID of held is in the index file, which is whole.
    void ExpectIndexHolds(const std::vector<unsigned>& held) {
        const IndexFile file = ReadIndexFile(IndexPath("INBOX"));
        EXPECT_EQ(file.integrity, "ok");
        const std::set<uint32_t> indexed(file.uids.begin(), file.uids.end());
        std::vector<unsigned> missing;
        for (unsigned uid : held) {
            if (indexed.count(uid) == 0) missing.push_back(uid);
        }
        EXPECT_EQ(missing.size(), 0u)
            << "missing, the first: " << (missing.empty() ? 0 : missing[0]);
    }

    // The index file is the server's INBOX exactly, counters included.
    void ExpectIndexExact() {
        EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")),
                  (IndexFile{ServerUids(), ServerUids().back() + 1,
                             static_cast<uint32_t>(ServerUids().size())}));
    }

    std::vector<std::string> InboxLines(int level) const {
        std::vector<std::string> lines;
        const std::string prefix = "[Entity][Mailbox] (~alice@example.com/INBOX) ";
        for (const std::string& line : LogTexts(level)) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
        }
        return lines;
    }

    // A message copied in as uid, with the date of the message with UID dateOf: the view
    // sorts it right after that one.
    static FakeMessage CopiedIn(unsigned uid, unsigned dateOf) {
        FakeMessage message = BulkMessage(uid, kWords);
        message.internalDate = MinuteDate(dateOf);
        return message;
    }

    std::string seeded_;
};

// A user deletes mail while a large INBOX is browsed and new mail arrives: after the first
// window, messages at its start are expunged, so that those at the start of the second window
// move onto positions already browsed, and as many arrive at the end, so that the last window
// is answered whole. The moved messages are still on the server and must stay in the index:
// the second window does not join the first, and nothing is removed. The next run leaves the
// index exact.
TEST_F(KestrelBrowseTest, MessagesExpungedBetweenTwoWindowsRemoveNothingElse) {
    WriteConfig("indexperiod=100000\n");
    const struct {
        unsigned expunged, arrived;
    } trials[] = {{1, 1}, {50, 50}, {200, 200}, {200, 0}};
    for (const auto& trial : trials) {
        SCOPED_TRACE(std::to_string(trial.expunged) + " expunged, " +
                     std::to_string(trial.arrived) + " arrived");
        SetInbox(kIndexed + 1);
        ASSERT_NO_FATAL_FAILURE(RestoreIndexedInbox());
        ChangeAtBrowse(2, [trial](FakeMailbox& inbox) {
            inbox.messages.erase(inbox.messages.begin() + 100,
                                 inbox.messages.begin() + 100 + trial.expunged);
            for (unsigned uid = kIndexed + 2; uid < kIndexed + 2 + trial.arrived; ++uid) {
                inbox.messages.push_back(BulkMessage(uid, kWords));
            }
        });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        ExpectIndexHolds(ServerUids());
        EXPECT_EQ(InboxLines(3), std::vector<std::string>{
                                     "Folder changed while browsed: position 9999 holds UID " +
                                     std::to_string(10000 + trial.expunged) + ", not 10000"});
        // Not in step: the counters are those of the seeded file.
        const IndexFile first = ReadIndexFile(IndexPath("INBOX"));
        EXPECT_EQ(first.uidNext, kIndexed + 1);
        EXPECT_EQ(first.messages, kIndexed);

        ASSERT_NO_FATAL_FAILURE(RunOnce());
        ExpectIndexExact();
        EXPECT_EQ(ErrorLines("error"), std::vector<std::string>{});
    }
}

// A message leaves the view for one run only (it is hidden, then shown again, as a deleted
// flag set and cleared does): before the browse, or between two windows. The run that saw
// the folder without it must not store counters that equal the server's once it is back
// while the index lacks a message; the next run browses again and ends exact.
TEST_F(KestrelBrowseTest, AMessageHiddenForOneRunLeavesNoMessageMissing) {
    WriteConfig("indexperiod=100000\n");
    const struct {
        const char* when;
        size_t browse;  // the change comes before this browse of the run
        std::string line;
    } cases[] = {
        {"before the browse", 1,
         "Browse incomplete: 5012 of 5013 positions answered, from position 19998"},
        {"between two windows", 2,
         "Folder changed while browsed: position 9999 holds UID 10001, not 10000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        SetInbox(kIndexed + 1);
        ASSERT_NO_FATAL_FAILURE(RestoreIndexedInbox());
        auto hidden = std::make_shared<FakeMessage>();
        ChangeAtBrowse(c.browse, [hidden](FakeMailbox& inbox) {
            *hidden = inbox.messages[100];
            inbox.messages.erase(inbox.messages.begin() + 100);
        });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        ExpectIndexHolds(ServerUids());
        EXPECT_EQ(InboxLines(3), std::vector<std::string>{c.line});

        server_.SetScript(nullptr);
        EditInbox([&](FakeMailbox& inbox) {
            inbox.messages.insert(inbox.messages.begin() + 100, *hidden);
        });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        EXPECT_EQ(LogCount("[Entity][Mailbox] (~alice@example.com/INBOX) No mailbox changes"), 0);
        ExpectIndexExact();
    }
}

// A server that leaves every 7th position of a browse unanswered: without a check, 14 of 101
// indexed messages (3,572 of 25,010) would be removed and the counters stored over the gap, so
// that the index stayed short once the server answered whole again.
TEST_F(KestrelBrowseTest, ABrowseShortOfReportsRemovesNothing) {
    WriteConfig("indexperiod=100000\n");
    const struct {
        unsigned indexed;
        std::string line;
    } cases[] = {
        {101, "Browse incomplete: 88 of 102 positions answered, from position 0"},
        {kIndexed, "Browse incomplete: 8572 of 10000 positions answered, from position 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.indexed);
        SetMailboxes({BulkMailbox("INBOX", 1, c.indexed + 1, kWords)});
        if (c.indexed == kIndexed) {
            ASSERT_NO_FATAL_FAILURE(RestoreIndexedInbox());
        } else {
            ASSERT_NO_FATAL_FAILURE(
                Seed(IndexPath("INBOX"), Uids(1, c.indexed), c.indexed + 1, kWords));
        }
        EditInbox([](FakeMailbox& inbox) { inbox.unansweredEvery = 7; });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        // The new message may lie at a position left unanswered; every indexed one stays.
        ExpectIndexHolds(Uids(1, c.indexed));
        EXPECT_EQ(InboxLines(3), std::vector<std::string>{c.line});
        const IndexFile first = ReadIndexFile(IndexPath("INBOX"));
        EXPECT_EQ(first.uidNext, c.indexed + 1);
        EXPECT_EQ(first.messages, c.indexed);

        EditInbox([](FakeMailbox& inbox) { inbox.unansweredEvery = 0; });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        ExpectIndexExact();
        std::remove(IndexPath("INBOX").c_str());
    }
}

// Counts past 32 bits are read whole: a listing and folderOpen that claim 2^32 messages must
// not read as an empty folder (every row removed, the counters stored as 0), nor 2^32 + 1 as
// one message (199 of 200 removed). Both are past the bound: one line, nothing removed, the
// counters not stored; once the claim is gone the stored counters hold again.
TEST_F(KestrelBrowseTest, CountsPast32BitsAreTooManyAndNeverSmall) {
    WriteConfig("indexperiod=100000\n");
    for (const unsigned long long claimed : {4294967296ull, 4294967297ull}) {
        SCOPED_TRACE(claimed);
        SetMailboxes({BulkMailbox("INBOX", 1, 200, kWords)});
        ASSERT_NO_FATAL_FAILURE(Seed(IndexPath("INBOX"), Uids(1, 200), 201, kWords));
        EditInbox([claimed](FakeMailbox& inbox) { inbox.claimedMessages = claimed; });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")), (IndexFile{Uids(1, 200), 201, 200}));
        EXPECT_EQ(InboxLines(1), std::vector<std::string>{
                                     "Too many messages in folder: " + std::to_string(claimed) +
                                     ", indexing the newest 10000000"});

        EditInbox([](FakeMailbox& inbox) { inbox.claimedMessages = 0; });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")), (IndexFile{Uids(1, 200), 201, 200}));
        EXPECT_EQ(LogCount("[Entity][Mailbox] (~alice@example.com/INBOX) No mailbox changes"), 1);
        std::remove(IndexPath("INBOX").c_str());
    }
}

// A folderOpen answer without its message count (or its UIDNext) must not read as an empty
// folder: every indexed row removed and the counters stored as 0. The listing's counts are
// browsed: the new message is added, the expunged one stays for now, the counters are not
// stored; once the server answers whole, the next run leaves the index exact.
TEST_F(KestrelBrowseTest, AFolderOpenAnswerWithoutItsCountsLeavesTheIndexWhole) {
    WriteConfig("indexperiod=100000\n");
    for (const std::string omitted : {"messages", "UIDNext"}) {
        SCOPED_TRACE(omitted);
        SetInbox(201);
        EditInbox([](FakeMailbox& inbox) { inbox.messages.erase(inbox.messages.begin() + 4); });
        ASSERT_NO_FATAL_FAILURE(Seed(IndexPath("INBOX"), Uids(1, 200), 201, kWords));
        EditInbox([&omitted](FakeMailbox& inbox) { inbox.openOmits = omitted; });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")), (IndexFile{Uids(1, 201), 201, 200}));
        EXPECT_EQ(InboxLines(1), std::vector<std::string>{"XIMSS FolderReportResp parsing failed"});
        EXPECT_EQ(InboxLines(3), std::vector<std::string>{
                                     "Folder counts unreadable: browsing the listed 200 messages"});

        EditInbox([](FakeMailbox& inbox) { inbox.openOmits.clear(); });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        ExpectIndexExact();
        EXPECT_EQ(ErrorLines("error"), std::vector<std::string>{});
        std::remove(IndexPath("INBOX").c_str());
    }
}

// A message copied or moved into a folder keeps its date, so one that comes in right after
// folderOpen answered takes a position among the old ones and pushes the newest past the count.
// The browse goes on past the count to the folder's end: the newest stay (they were removed as
// vanished), the copies are added, and the counters, which describe another view, are not
// stored. The next run leaves the index exact.
TEST_F(KestrelBrowseTest, MessagesJoiningAtOldDatesAfterFolderOpenPushNoneOut) {
    WriteConfig("indexperiod=100000\n");
    const struct {
        unsigned indexed;  // in step; one copy came in since, at the date of UID 1
        unsigned copied;   // after folderOpen, at the dates of UIDs first, first + 5, ...
        unsigned first;
    } trials[] = {{50, 1, 20}, {600, 100, 10}, {kIndexed, 1, 14999}};
    for (const auto& trial : trials) {
        SCOPED_TRACE(std::to_string(trial.copied) + " copied into " +
                     std::to_string(trial.indexed + 1));
        SetMailboxes({BulkMailbox("INBOX", 1, trial.indexed, kWords)});
        if (trial.indexed == kIndexed) {
            ASSERT_NO_FATAL_FAILURE(RestoreIndexedInbox());
        } else {
            ASSERT_NO_FATAL_FAILURE(
                Seed(IndexPath("INBOX"), Uids(1, trial.indexed), trial.indexed + 1, kWords));
        }
        EditInbox([&trial](FakeMailbox& inbox) {
            inbox.messages.push_back(CopiedIn(trial.indexed + 1, 1));
            for (unsigned i = 0; i < trial.copied; ++i) {
                inbox.joinAfterOpen.push_back(CopiedIn(trial.indexed + 2 + i, trial.first + 5 * i));
            }
        });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        ExpectIndexHolds(ServerUids());
        EXPECT_EQ(InboxLines(3),
                  std::vector<std::string>{"Folder holds more messages than it was opened with: " +
                                           std::to_string(trial.indexed + 1 + trial.copied) +
                                           ", not " + std::to_string(trial.indexed + 1)});
        EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")).messages, trial.indexed);

        ASSERT_NO_FATAL_FAILURE(RunOnce());
        ExpectIndexExact();
        EXPECT_EQ(ErrorLines("error"), std::vector<std::string>{});
        std::remove(IndexPath("INBOX").c_str());
    }
}

// A message hidden at the last run (its deleted flag set) is shown again right after folderOpen
// answers, and pushes the newest message, which came in meanwhile, past the count. Then a
// message is expunged: after the run, which brings the listing back to the counters that run
// would have stored (and every later run found no change, the newest missing or the expunged
// one left, for good), or before the window past the count, whose first position, which the
// window before answered last, then holds another message. The next run leaves the index exact.
TEST_F(KestrelBrowseTest, AMessageShownAgainAfterFolderOpenLosesNothingWhenTheCountsComeBack) {
    WriteConfig("indexperiod=100000\n");
    const struct {
        const char* when;  // the expunge
        bool beforeTheSecondWindow;
        std::string line;
    } cases[] = {
        {"after the run", false,
         "Folder holds more messages than it was opened with: 201, not 200"},
        {"before the window past the count", true,
         "Folder changed while browsed: position 199 holds UID 201, not 200"},
    };
    const auto expunge = [](FakeMailbox& inbox) {
        inbox.messages.erase(inbox.messages.begin() + 6);  // UID 7
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        SetMailboxes({BulkMailbox("INBOX", 1, 201, kWords)});
        std::vector<unsigned> indexed = Uids(1, 200);
        indexed.erase(indexed.begin() + 49);  // UID 50, hidden at the last run
        ASSERT_NO_FATAL_FAILURE(Seed(IndexPath("INBOX"), indexed, 201, kWords));
        EditInbox([](FakeMailbox& inbox) {
            inbox.messages[49].hidden = true;
            inbox.showAfterOpen = {50};
        });
        if (c.beforeTheSecondWindow) ChangeAtBrowse(2, expunge);
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        ExpectIndexHolds(ServerUids());
        EXPECT_EQ(InboxLines(3), std::vector<std::string>{c.line});

        server_.SetScript(nullptr);
        if (!c.beforeTheSecondWindow) EditInbox(expunge);
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        EXPECT_EQ(LogCount("[Entity][Mailbox] (~alice@example.com/INBOX) No mailbox changes"), 0);
        ExpectIndexExact();
        std::remove(IndexPath("INBOX").c_str());
    }
}

// A server whose listing and folderOpen count 3 fewer messages than the folder holds: the
// browse goes past the count to the folder's end, so the newest are neither removed (201) nor
// left out (202, 203), and the counters are not stored over them, which made every later run
// find no change. Once the count is right, the next run leaves the index exact.
TEST_F(KestrelBrowseTest, ACountBelowTheFoldersLosesNothing) {
    WriteConfig("indexperiod=100000\n");
    SetInbox(203);
    ASSERT_NO_FATAL_FAILURE(Seed(IndexPath("INBOX"), Uids(1, 201), 202, kWords));
    EditInbox([](FakeMailbox& inbox) { inbox.claimedMessages = 200; });
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    ExpectIndexHolds(ServerUids());
    EXPECT_EQ(InboxLines(3),
              std::vector<std::string>{
                  "Folder holds more messages than it was opened with: 203, not 200"});
    const IndexFile first = ReadIndexFile(IndexPath("INBOX"));
    EXPECT_EQ(first.uidNext, 202u);
    EXPECT_EQ(first.messages, 201u);

    EditInbox([](FakeMailbox& inbox) { inbox.claimedMessages = 0; });
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    ExpectIndexExact();
    EXPECT_EQ(ErrorLines("error"), std::vector<std::string>{});
}

// Each report must answer the position asked. A server that leaves a position out of a folder
// that reaches one past its count answers as many positions as the count holds: taken in turn,
// the answers read as the whole folder to its end, and the message left out was removed. One
// that reports a position twice and leaves out the next is told as such (the UID reported twice
// showed it too). Nothing is removed, the counters are not stored, one line says why; once the
// server answers right, the next run leaves the index exact.
TEST_F(KestrelBrowseTest, EachReportMustAnswerThePositionAsked) {
    WriteConfig("indexperiod=100000\n");
    const struct {
        const char* what;
        long long reportedTwice;
        unsigned unansweredEvery;
        unsigned long long claimed;
        std::string line;
    } cases[] = {
        {"a position reported twice, the next left out", 40, 0, 0,
         "Browse report out of place: position 40, expected 41"},
        {"a position left out, the folder one past its count", -1, 60, 101,
         "Browse incomplete: 100 of 101 positions answered, from position 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetInbox(102);
        ASSERT_NO_FATAL_FAILURE(Seed(IndexPath("INBOX"), Uids(1, 102), 102, kWords));
        EditInbox([&c](FakeMailbox& inbox) {
            inbox.reportedTwice = c.reportedTwice;
            inbox.unansweredEvery = c.unansweredEvery;
            inbox.claimedMessages = c.claimed;
        });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")), (IndexFile{Uids(1, 102), 102, 102}));
        EXPECT_EQ(InboxLines(3), std::vector<std::string>{c.line});

        EditInbox([](FakeMailbox& inbox) {
            inbox.reportedTwice = -1;
            inbox.unansweredEvery = 0;
            inbox.claimedMessages = 0;
        });
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        ExpectIndexExact();
        std::remove(IndexPath("INBOX").c_str());
    }
}

// A server that answers only what a browse of its count asks for: one that fails every range
// reaching past its view (as a strict server: "Invalid message index"), one whose reports name no
// position, and one that does both. Each mailbox is a case: a first run; one new message in a
// folder of 0, 1, 9,999, 10,000 and 10,001 messages; one expunged; one copied in with an old date
// right after folderOpen, which pushes the newest past the count. After the run the index holds
// every message at the positions below the count and none that has gone, as a browse that asks
// nothing past the count leaves it, with no line more than such a browse writes; the run after
// leaves every mailbox exact.
TEST_F(KestrelBrowseTest, AServerThatAnswersNothingPastItsCountLosesNothing) {
    WriteConfig("indexperiod=100000\n");
    struct Case {
        FakeMailbox mailbox;            // as the server holds it at the first run
        bool seeded;                    // else no index file: a first run
        std::vector<unsigned> indexed;  // the index file, in step with the folder before
    };
    const auto bulk = [](const std::string& name, unsigned last) {
        return BulkMailbox(name, 1, last, kWords);
    };
    std::vector<Case> cases = {
        {bulk("First", 3), false, {}},
        {bulk("Was0", 0), true, {}},
        {bulk("Was1", 2), true, Uids(1, 1)},
        {bulk("Was9999", 10000), true, Uids(1, 9999)},
        {bulk("Was10000", 10001), true, Uids(1, 10000)},
        {bulk("Was10001", 10002), true, Uids(1, 10001)},
        {bulk("Expunged", 50), true, Uids(1, 50)},
        {bulk("CopiedIn", 50), true, Uids(1, 50)},
    };
    cases[1].mailbox.messages.push_back(BulkMessage(5, kWords));
    cases[6].mailbox.messages.erase(cases[6].mailbox.messages.begin() + 6);  // UID 7
    cases[7].mailbox.messages.push_back(CopiedIn(51, 1));
    cases[7].mailbox.joinAfterOpen.push_back(CopiedIn(52, 20));

    // The index files as they stood in step, seeded once: the three large ones from one.
    const std::string store = Path("store");
    std::filesystem::create_directories(store);
    const auto seedPath = [&](const Case& c) { return store + "/" + c.mailbox.name; };
    const Case& largest = cases[5];
    ASSERT_NO_FATAL_FAILURE(Seed(seedPath(largest), largest.indexed, 10002, kWords));
    for (const Case& c : cases) {
        if (!c.seeded || &c == &largest) continue;
        if (c.indexed.size() < 9999) {
            const unsigned uidNext = c.indexed.empty() ? 5 : c.indexed.back() + 1;
            ASSERT_NO_FATAL_FAILURE(Seed(seedPath(c), c.indexed, uidNext, kWords));
            continue;
        }
        ASSERT_TRUE(CopyFile(seedPath(largest), seedPath(c)));
        BTree::SQLiteFTS file(seedPath(c));
        ASSERT_FALSE(file.RemoveUids(Uids(c.indexed.size() + 1, 10001))) << file.GetError();
        ASSERT_FALSE(file.SetUidNext(static_cast<uint32_t>(c.indexed.size() + 1)));
        ASSERT_FALSE(file.SetMessagesCount(static_cast<uint32_t>(c.indexed.size())));
    }

    const struct {
        const char* mode;
        bool strict;
        bool positions;
    } modes[] = {{"strict", true, true}, {"no positions", false, false}, {"both", true, false}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.mode);
        std::vector<FakeMailbox> mailboxes;
        for (const Case& c : cases) {
            mailboxes.push_back(c.mailbox);
            const std::string path = AccountIndexPath(Path("base"), "alice", c.mailbox.name);
            std::remove(path.c_str());
            if (c.seeded) {
                std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                ASSERT_TRUE(CopyFile(seedPath(c), path));
            }
        }
        SetMailboxes(std::move(mailboxes));
        server_.SetStrictBrowse(mode.strict);
        server_.SetReportPositions(mode.positions);
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.mailbox.name);
            // The view the browse sees, the copy included, of which the count holds the first.
            std::vector<FakeMessage> view = c.mailbox.messages;
            view.insert(view.end(), c.mailbox.joinAfterOpen.begin(), c.mailbox.joinAfterOpen.end());
            std::stable_sort(view.begin(), view.end(), [](const auto& a, const auto& b) {
                return a.internalDate < b.internalDate;
            });
            std::set<unsigned> below, held;
            for (size_t i = 0; i < view.size(); ++i) {
                held.insert(view[i].uid);
                if (i < c.mailbox.messages.size()) below.insert(view[i].uid);
            }
            const IndexFile file = ReadIndexFile(IndexPath(c.mailbox.name));
            EXPECT_EQ(file.integrity, "ok");
            const std::set<unsigned> indexed(file.uids.begin(), file.uids.end());
            EXPECT_TRUE(std::includes(indexed.begin(), indexed.end(), below.begin(), below.end()));
            for (unsigned uid : c.indexed) {
                if (held.count(uid) == 0) {
                    EXPECT_EQ(indexed.count(uid), 0u) << uid;
                }
            }
        }
        const auto lines = [this](const Case& c) {
            std::vector<std::string> found;
            const std::string prefix =
                "[Entity][Mailbox] (~alice@example.com/" + c.mailbox.name + ") ";
            for (int level = 1; level <= 4; ++level) {
                for (const std::string& line : LogTexts(level)) {
                    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
                }
            }
            return found;
        };
        for (const Case& c : cases) {
            EXPECT_EQ(lines(c), (std::vector<std::string>{"Start indexing", "Done indexing"}))
                << c.mailbox.name;
        }

        ASSERT_NO_FATAL_FAILURE(RunOnce());
        for (const Case& c : cases) {
            std::vector<unsigned> uids;
            server_.EditWorld([&](FakeWorld& world) {
                for (const FakeMessage& message : world.FindAccount("alice@example.com")
                                                      ->FindMailbox(c.mailbox.name)
                                                      ->messages) {
                    uids.push_back(message.uid);
                }
            });
            std::sort(uids.begin(), uids.end());
            EXPECT_EQ(ReadIndexFile(IndexPath(c.mailbox.name)),
                      (IndexFile{uids, uids.back() + 1, static_cast<uint32_t>(uids.size())}))
                << c.mailbox.name;
        }
        EXPECT_EQ(ErrorLines("Mailbox"), std::vector<std::string>{});
        EXPECT_EQ(LogCount("[Entity][Mailbox]", 3), 0);
    }
    server_.SetStrictBrowse(false);
    server_.SetReportPositions(true);
}

// A server that claims 30 messages and answers every position asked, here those of a folder of
// 25,010: the run looks one window past the count, no further, and with one line leaves the
// index as it was (nothing removed, no counter stored), since the folder's end was not seen.
TEST_F(KestrelBrowseTest, TheLookPastTheCountTakesOneWindow) {
    WriteConfig("indexperiod=100000\n");
    SetInbox(kIndexed);
    ASSERT_NO_FATAL_FAILURE(RestoreIndexedInbox());
    EditInbox([](FakeMailbox& inbox) { inbox.claimedMessages = 30; });
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    std::vector<std::pair<std::string, std::string>> ranges;
    for (const FakeRequest& request : server_.Requests()) {
        if (request.name != "folderBrowse") continue;
        const XMLNode range = request.element.GetChild(0);
        ranges.emplace_back(range.GetAttribute("from"), range.GetAttribute("till"));
    }
    EXPECT_EQ(ranges,
              (std::vector<std::pair<std::string, std::string>>{{"0", "29"}, {"29", "10028"}}));
    EXPECT_EQ(InboxLines(3), std::vector<std::string>{
                                 "Folder end not seen within 10000 positions past its count"});
    EXPECT_EQ(InboxLines(1), std::vector<std::string>{});
    EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")),
              (IndexFile{Uids(1, kIndexed), kIndexed + 1, kIndexed}));
}

}  // namespace
}  // namespace Kestrel::Testing
