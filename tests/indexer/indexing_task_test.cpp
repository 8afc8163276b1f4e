// The indexing task against the fake mail server: login methods, the session id in the log,
// failed and impossible logins, a lost connection, a failing keep-alive, and an abort in
// every state of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "indexer/run_fixture.h"
#include "support/loopback_socket.h"

namespace Kestrel {
namespace Testing {
namespace {

// Prefixes each expected text with "[Indexer] ", since TextsOf returns whole texts, prefix
// included.
std::vector<std::string> IndexerLines(std::vector<std::string> texts) {
    for (std::string& text : texts) text = "[Indexer] " + text;
    return texts;
}

// ---- Logins -----------------------------------------------------------------------------

struct LoginCase {
    // method is the configured login method, and cramMd5 whether a CRAM-MD5 exchange is expected.
    // urlID is the session id the fake server hands out; createdLine is the level-1 line expected
    // with that id masked.
    const char* name;
    const char* method;
    bool cramMd5;
    const char* urlID;
    const char* createdLine;
};

// Makes gtest print a failing parameter by its name.
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class LoginTest : public IndexingRunTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTest, LogsInWithTheConfiguredMethodAndNeverLogsTheSessionId) {
    const LoginCase& c = GetParam();
    // One user, so one account is indexed and checked at the end.
    config().userList = {"bob"};
    config().method = c.method;
    FakeLogin login;
    login.urlID = c.urlID;
    server.SetLogin(login);

    ASSERT_TRUE(RunOnce());

    const std::vector<FakeRequest> requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].name, "login");
    // CRAM-MD5 sends the method and no password, then exactly one auth request. A plain login
    // sends authData, the configured user name "indexer", and no auth request.
    if (c.cramMd5) {
        EXPECT_EQ(requests[0].Attribute("method"), "CRAM-MD5");
        EXPECT_FALSE(requests[0].element.HasAttribute("password"));
        EXPECT_EQ(server.CountRequests("auth"), 1u);
    } else {
        EXPECT_FALSE(requests[0].element.HasAttribute("method"));
        EXPECT_EQ(requests[0].Attribute("authData"), "indexer");
        EXPECT_EQ(server.CountRequests("auth"), 0u);
    }
    // The session must ask the server to cap its log level at 2 through setSessionOption.
    const auto option = std::find_if(requests.begin(), requests.end(), [](const FakeRequest& r) {
        return r.name == "setSessionOption";
    });
    ASSERT_NE(option, requests.end());
    EXPECT_EQ(option->Attribute("name"), "maxLogLevel");
    EXPECT_EQ(option->Attribute("value"), "2");

    // The id is masked: "3f9c2a7e5b1d4c8a9e0f" is logged as "3f9c***" and "77aa5d0c9e3b41f2b6c8d"
    // as "77aa***", while "short-id-42" shows no character at all.
    EXPECT_TRUE(log().Contains(1, c.createdLine));
    // No Indexer or Entity line may contain the full id.
    for (const char* prefix : {"[Indexer]", "[Entity]"}) {
        for (const std::string& text : log().TextsOf(prefix)) {
            EXPECT_EQ(text.find(c.urlID), std::string::npos) << text;
        }
    }
    EXPECT_EQ(ActualIndexFiles(base()), Expected({"bob@main.example"}));
}

// Method names compare with case, so "cram-md5" falls back to a plain login.
INSTANTIATE_TEST_SUITE_P(
    Methods, LoginTest,
    ::testing::Values(LoginCase{"CramMd5", "CRAM-MD5", true, "3f9c2a7e5b1d4c8a9e0f",
                                "[Indexer] XIMSS session created: 3f9c***"},
                      LoginCase{"CramMd5InOtherCaseIsPlain", "cram-md5", false, "short-id-42",
                                "[Indexer] XIMSS session created: ***"},
                      LoginCase{"Plain", "", false, "77aa5d0c9e3b41f2b6c8d",
                                "[Indexer] XIMSS session created: 77aa***"}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.name; });

class FailedLoginTest : public IndexingRunTest,
                        public ::testing::WithParamInterface<const char*> {};

// The fake server expects another password, so both methods fail: two Indexer lines, no Entity
// line, and no commands reach the server.
TEST_P(FailedLoginTest, EndsTheRunBeforeAnyEntity) {
    config().method = GetParam();
    FakeLogin login;
    login.password = "another secret";
    server.SetLogin(login);

    ASSERT_TRUE(RunOnce());

    EXPECT_EQ(log().TextsOf("[Indexer] "),
              IndexerLines({"Start indexing",
                            "XIMSS session create failed: Incorrect password or account name"}));
    EXPECT_TRUE(log().TextsOf("[Entity]").empty());
    EXPECT_TRUE(server.Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Methods, FailedLoginTest, ::testing::Values("", "CRAM-MD5"));

TEST_F(IndexingRunTest, UnreachableServerEndsTheRunAtOnce) {
    // A bound socket that does not listen: connecting to it is refused.
    const LoopbackSocket refusing;
    ASSERT_TRUE(refusing.Ok());
    config().server = refusing.Address();

    ASSERT_TRUE(RunOnce());
    // The run ends after "Start indexing" and the connection failure, with no session line.
    EXPECT_EQ(log().TextsOf("[Indexer] "),
              IndexerLines(
                  {"Start indexing", "XIMSS session create failed: Could not create connection"}));
}

// ---- Network errors ---------------------------------------------------------------------

TEST_F(IndexingRunTest, LostConnectionEndsTheRunAndTheNextRunCatchesUp) {
    config().userList = {"bob"};
    // Dropping the connection at UID 2's folderRead cuts the run mid-account. The script returns
    // false for every other request, leaving it to the fake server.
    server.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderRead" || request.Attribute("UID") != "2") return false;
        reply.Drop();
        return true;
    });

    ASSERT_TRUE(RunOnce());

    EXPECT_TRUE(log().Contains(1, "[Indexer] XIMSS session network error"));
    // After a network error there is neither "Done indexing" nor "XIMSS session closed".
    EXPECT_FALSE(log().Contains(0, "[Indexer] Done indexing"));
    EXPECT_FALSE(log().Contains(1, "[Indexer] XIMSS session closed"));
    const IndexFiles expected = Expected({"bob@main.example"});
    EXPECT_NE(ActualIndexFiles(base()), expected);

    // Without the script, and with the log cleared, a second run must finish and produce the
    // complete index files.
    server.SetScript(nullptr);
    log().Clear();
    ASSERT_TRUE(RunOnce());
    EXPECT_TRUE(log().Contains(0, "[Indexer] Done indexing"));
    EXPECT_EQ(ActualIndexFiles(base()), expected);
}

TEST_F(IndexingRunTest, FailedKeepAliveIsLoggedAndTheRunGoesOn) {
    config().userList = {"bob"};
    // The listing is held, so the link falls idle and keep-alive starts asking.
    server.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name == "noop") reply.Fail("Keep-alive refused");
        return request.name == "noop" || request.name == "mailboxList";
    });
    Indexer::TaskOptions options;
    // A one-second keep-alive lets the idle link send noops while the listing is held.
    options.keepAliveSeconds = 1;
    Indexer::Task task(options);
    BackgroundRun run(task);

    // A failed keep-alive is logged as a network error, yet the run must still be waiting for the
    // listing.
    ASSERT_TRUE(log().WaitForLine(1, "[Indexer] XIMSS session network error"));
    std::string listingId;
    // The held listing's id is needed to answer it by hand.
    for (const FakeRequest& request : server.Requests()) {
        if (request.name == "mailboxList") listingId = request.id;
    }
    ASSERT_FALSE(listingId.empty());
    // One mailbox entry, then the response that ends the listing, lets the run go on to index
    // INBOX.
    server.Send("<mailbox id=\"" + listingId +
                "\" mailbox=\"~bob/INBOX\" Messages=\"3\" BoxSeq=\"1\" UIDNext=\"4\"/>");
    server.Send("<response id=\"" + listingId + "\"/>");

    ASSERT_TRUE(run.WaitFinished());
    EXPECT_TRUE(log().Contains(0, "[Indexer] Done indexing"));
    // Expected: UIDs 1 to 3, UIDNext 4, and 3 messages, as in the fake account's INBOX.
    EXPECT_EQ(ReadIndexFile(base() + "/domains/main.example/bob.macnt/account.web/private/index/"
                                     "INBOX-1.db"),
              (IndexFile{{1, 2, 3}, 4, 3}));
}

// ---- Abort ------------------------------------------------------------------------------

enum class AbortWhen { kBeforeTheRun, kDuringConnect, kWhileHeld };

struct AbortCase {
    const char* name;
    AbortWhen when;
    const char* method;
    // heldCount lets the abort come after earlier arrivals of the same request were answered, e.g.
    // 2 for the second folderRead.
    const char* heldRequest;  // held unanswered; the abort comes once it has arrived
    size_t heldCount;         // the held request's arrivals before the abort
    std::vector<std::string> indexerLines;
};

void PrintTo(const AbortCase& c, std::ostream* out) { *out << c.name; }

class AbortTest : public IndexingRunTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortTest, EndsTheRunInEveryStateAndTheNextRunCatchesUp) {
    const AbortCase& c = GetParam();
    config().userList = {"bob"};
    config().method = c.method;
    const std::string held = c.heldRequest;
    const size_t heldCount = c.heldCount;
    // The counter is shared through a pointer because the script is copied by value. It is atomic
    // since the server's thread runs the script. It counts only arrivals of the held request, and
    // holds from the heldCount-th on.
    auto arrivals = std::make_shared<std::atomic<size_t>>(0);
    server.SetScript([=](const FakeRequest& request, FakeReply&) {
        return request.name == held && ++*arrivals >= heldCount;
    });
    {
        // Destroyed before the next run, as the daemon does: the entities it still holds keep
        // their index files open.
        Indexer::Task task;
        // Aborting before the run logs "Abort indexing" ahead of "Start indexing", and no
        // connection is made.
        if (c.when == AbortWhen::kBeforeTheRun) task.Abort();
        if (c.when == AbortWhen::kDuringConnect) {
            // Called by the run's own thread right before it creates the session; the abort
            // comes from another thread, as the daemon's does.
            config().beforeConnect = [&task] { std::thread([&task] { task.Abort(); }).join(); };
        }
        BackgroundRun run(task);
        if (c.when == AbortWhen::kWhileHeld) {
            // Waiting for the held request places the abort in that state of the run.
            ASSERT_TRUE(server.WaitForRequests(held, heldCount));
            task.Abort();
        }
        // Leaving the block destroys the task before the catch-up run, so its entities release
        // their index files first.
        ASSERT_TRUE(run.WaitFinished());
    }
    // Cleared because the hook captures a reference to the destroyed task.
    config().beforeConnect = nullptr;

    EXPECT_EQ(log().TextsOf("[Indexer] "), IndexerLines(c.indexerLines));
    if (c.when == AbortWhen::kBeforeTheRun) {
        EXPECT_EQ(server.Connections(), 0);
    }

    server.SetScript(nullptr);
    // With the script gone, the next run must leave the same index files as an uninterrupted one.
    ASSERT_TRUE(RunOnce());
    EXPECT_EQ(ActualIndexFiles(base()), Expected({"bob@main.example"}));
}

// "XIMSS session created: ***" appears only in the states reached after login: listing and reading
// messages.
INSTANTIATE_TEST_SUITE_P(
    States, AbortTest,
    ::testing::Values(AbortCase{"BeforeTheRun",
                                AbortWhen::kBeforeTheRun,
                                "",
                                "",
                                1,
                                {"Abort indexing", "Start indexing"}},
                      AbortCase{"DuringConnect",
                                AbortWhen::kDuringConnect,
                                "",
                                "login",
                                1,
                                {"Start indexing", "Abort indexing", "XIMSS session closed"}},
                      AbortCase{"DuringPlainLogin",
                                AbortWhen::kWhileHeld,
                                "",
                                "login",
                                1,
                                {"Start indexing", "Abort indexing", "XIMSS session closed"}},
                      AbortCase{"DuringCramMd5Login",
                                AbortWhen::kWhileHeld,
                                "CRAM-MD5",
                                "auth",
                                1,
                                {"Start indexing", "Abort indexing", "XIMSS session closed"}},
                      AbortCase{"WhileListing",
                                AbortWhen::kWhileHeld,
                                "",
                                "mailboxList",
                                1,
                                {"Start indexing", "XIMSS session created: ***", "Abort indexing",
                                 "XIMSS session closed"}},
                      AbortCase{"WhileReadingMessages",
                                AbortWhen::kWhileHeld,
                                "",
                                "folderRead",
                                2,
                                {"Start indexing", "XIMSS session created: ***", "Abort indexing",
                                 "XIMSS session closed"}}),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return info.param.name; });

struct RaceCase {
    const char* name;
    // An empty trigger means the abort comes after the run has finished.
    const char* trigger;  // the log line during which the abort comes; "" after the run
    // Without waiting, the abort runs alongside the rest of the run.
    bool waitForAbort;    // the writer of that line waits for the abort to return
    int repeat;
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class AbortRaceTest : public IndexingRunTest, public ::testing::WithParamInterface<RaceCase> {};

// However the abort meets the run's end, the log holds exactly one "XIMSS session closed" and one
// "Abort indexing", and the index files are complete.
TEST_P(AbortRaceTest, AbortRacingTheEndClosesTheSessionOnce) {
    const RaceCase& c = GetParam();
    config().userList = {"bob"};
    for (int round = 0; round < c.repeat; ++round) {
        log().Clear();
        Indexer::Task task;
        std::thread aborter;
        // exchange lets at most one aborter start, even if the trigger line is written again.
        std::atomic<bool> fired{false};
        const std::string trigger = c.trigger;
        const bool wait = c.waitForAbort;
        log().SetHook([&](unsigned, const std::string& text) {
            // The hook runs on the thread writing the line; with wait set, that writer blocks
            // until Abort returns.
            if (text != trigger || fired.exchange(true)) return;
            aborter = std::thread([&task] { task.Abort(); });
            if (wait) aborter.join();
        });
        {
            BackgroundRun run(task);
            ASSERT_TRUE(run.WaitFinished());
            // The AfterTheRun case aborts only once the run is over.
            if (trigger.empty()) task.Abort();
        }
        // The aborter is joined before the thread object is destroyed at the end of the round,
        // since destroying a joinable std::thread calls std::terminate.
        if (aborter.joinable()) aborter.join();
        // The hook is removed so later rounds and tests write without it.
        log().SetHook(nullptr);

        const std::vector<std::string> lines = log().TextsOf("[Indexer] ");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Indexer] XIMSS session closed"), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Indexer] Abort indexing"), 1);
        EXPECT_EQ(ActualIndexFiles(base()), Expected({"bob@main.example"}));
    }
}

// AlongsideTheEnd repeats 20 times, because its non-waiting abort meets the run's end at a
// different moment each time.
INSTANTIATE_TEST_SUITE_P(
    Moments, AbortRaceTest,
    ::testing::Values(RaceCase{"AtTheLastAccountsEnd", "[Entity][User] (bob) Done indexing", true,
                               1},
                      RaceCase{"AtDoneIndexing", "[Indexer] Done indexing", true, 1},
                      RaceCase{"InsideTheClose", "[Indexer] XIMSS session closed", true, 1},
                      RaceCase{"AfterTheRun", "", false, 1},
                      RaceCase{"AlongsideTheEnd", "[Entity][User] (bob) Done indexing", false, 20}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Testing
}  // namespace Kestrel
