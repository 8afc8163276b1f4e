// osprey against a mail server that sends what no real one does: answers of millions of
// attributes, once or without end, and elements it must log by the hundred. The built osprey
// answers within its memory, its log and its 30 s bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "indexer/own_lines.h"
#include "search/osprey_test_util.h"
#include "support/build_cost.h"
#include "support/dense_elements.h"
#include "support/search_world.h"

namespace Kestrel::Testing {
namespace {

// The built osprey and alice's quiet INBOX, whose search finds its one message.
class OspreyServerBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
        ASSERT_TRUE(PublishQuietInbox(sw));
    }

    // The peak memory of a run that read what it was sent without keeping it.
    static void ExpectPeakWithinCeiling(const OspreyRun& run) {
        EXPECT_GT(run.peakRssKb, 0);
        EXPECT_LT(run.peakRssKb, 384 * 1024 * kMemoryPerByte) << "KB";
    }

    SearchWorld sw;
};

// The attributes of an element of some 60 MB, within the 64 MB one element may hold: one
// empty attribute twelve million times. Parsed, such an element took 1.6 GB. On two loaded
// cores AddressSanitizer's build ran past the search's 30 s with it, and ThreadSanitizer's took
// 13 s for a million: they are sent two million and 100,000, still many times what a search's
// answer may hold.
std::shared_ptr<const std::string> MillionsOfAttributes() {
    return RepeatedAttributes(kThreadSanitizer ? 100000 : kSlowdown > 1 ? 2000000 : 12000000);
}

// One answer of twelve million attributes to the listing of alice's aliases: far more start
// tags and attributes than any answer to a search holds, so it is dropped unparsed with one
// line, the listing fails (a search goes on without aliases) and the search answers, its memory
// near what it read. (Without counting the attributes, 1.6 GB.)
TEST_F(OspreyServerBoundsTest, AnAnswerOfMillionsOfAttributesFailsItsRequestUnparsed) {
    const auto attributes = MillionsOfAttributes();
    sw.Server().SetScript([attributes](const FakeRequest& request, FakeReply& reply) {
        if (request.Command().rfind("GETMAILBOXALIASES", 0) != 0) return false;
        reply.SendRepeated("<cliResult id=\"" + request.id + "\"" + *attributes + "/>", 1);
        reply.Ok();
        return true;
    });
    const OspreyRun run = sw.MeasuredSearch(Query("INBOX"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}}));
    size_t dropped = 0;
    for (const LogLine& line : sw.ReadLog()) {
        dropped += line.level == 1 &&
                   line.text.rfind("[Session] xml parsing failed: cliResult, ", 0) == 0 &&
                   line.text.find(" bytes: too many elements") == line.text.size() - 25;
    }
    EXPECT_EQ(dropped, 1u) << sw.LogText().substr(0, 4096);
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] CLI GETMAILBOXALIASES failed: Answer too large"));
    ExpectPeakWithinCeiling(run);
}

// Such elements without an id and without end, in place of the answer to the session's first
// question: each one is dropped as it comes, and osprey ends at its 30 s bound (a sanitizer's
// start-up and exit on top) within bounded memory. (Without counting the attributes each one
// was parsed: 35-46 s, 1.7 GB.)
TEST_F(OspreyServerBoundsTest, AnEndlessStreamOfSuchElementsEndsAtTheBound) {
    // Shared: the server copies its script for every request.
    const auto element =
        std::make_shared<const std::string>("<cliResult" + *MillionsOfAttributes() + "/>");
    sw.Server().SetScript([element](const FakeRequest& request, FakeReply& reply) {
        if (request.Command().rfind("GETSESSION", 0) != 0) return false;
        reply.Flood(*element);
        return true;
    });
    const auto start = std::chrono::steady_clock::now();
    const OspreyRun run = sw.MeasuredSearch(Query("INBOX"));
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), "[]");
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Search timed out"));
    EXPECT_TRUE(sw.LogHas(1, "[Session] xml parsing failed: cliResult, " +
                                 std::to_string(element->size()) + " bytes: too many elements"));
    EXPECT_LT(seconds.count(), 30.0 + 2.0 * kSlowdown);
    ExpectPeakWithinCeiling(run);
}

// Answers of millions of empty CDATA sections (66 MB, within the 64 MiB one element may hold),
// which the bound once let pass uncounted: to the listing of alice's aliases, the largest answer
// a search asks for; to her account's location; and without an id and without end, in place of
// the answer to the session's first question. Each is dropped unparsed with one line (too many
// nodes; a location, too many bytes as well), and osprey answers as it does when that request
// fails (with her INBOX's hit; with nothing; with nothing at its 30 s bound), within 300 MB.
// The sanitizers' builds, which read them some ten times slower, are sent 400,000 (4.8 MB) and,
// under ThreadSanitizer, 100,000 (1.2 MB): still three times the nodes of a listing of aliases,
// and more bytes than a location may bring. (Uncounted, the sections were parsed: 774, 774 and
// 887 MB.)
TEST_F(OspreyServerBoundsTest, AnswersOfMillionsOfCdataSectionsAreDroppedUnparsed) {
    const size_t count = kThreadSanitizer ? 100000 : kSlowdown > 1 ? 400000 : 5500000;
    std::string sections;
    sections.reserve(count * 12);
    for (size_t i = 0; i < count; ++i) sections += "<![CDATA[]]>";
    // Shared: the server copies its script for every request.
    const auto dense = std::make_shared<const std::string>(std::move(sections));
    const std::string tooMany = "[Session] xml parsing failed: cliResult, ";
    const struct {
        const char* what;
        const char* command;  // the question answered with the sections
        bool endless;         // without an id, again and again
        std::string body;
        std::string dropped;  // the session's line, before the element's size
        std::string line;     // the searcher's, at level 1 or 3
    } cases[] = {
        {"listing", "GETMAILBOXALIASES", false, Hits({{1, "INBOX"}}), tooMany,
         "[Searcher] CLI GETMAILBOXALIASES failed: Answer too large"},
        {"location", "GETACCOUNTLOCATION", false, "[]",
         "[Session] Received message longer than 1048576 bytes: cliResult, ",
         "[Searcher] CLI GETACCOUNTLOCATION failed: Answer too large"},
        {"endless stream", "GETSESSION", true, "[]", tooMany, "[Searcher] Search timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(sw.LogPath().c_str());
        const std::string command = c.command;
        const bool endless = c.endless;
        sw.Server().SetScript(
            [dense, command, endless](const FakeRequest& request, FakeReply& reply) {
                if (request.Command().rfind(command, 0) != 0) return false;
                const std::string id = endless ? "" : " id=\"" + request.id + "\"";
                const std::string element = "<cliResult" + id + ">" + *dense + "</cliResult>";
                if (endless) {
                    reply.Flood(element);
                } else {
                    reply.SendRepeated(element, 1);
                    reply.Ok();
                }
                return true;
            });
        const auto start = std::chrono::steady_clock::now();
        const OspreyRun run = sw.MeasuredSearch(Query("INBOX"));
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.Body(), c.body);
        const std::string end = c.dropped == tooMany ? " bytes: too many elements" : " bytes";
        size_t dropped = 0;
        for (const LogLine& line : sw.ReadLog()) {
            dropped += line.level == 1 && line.text.rfind(c.dropped, 0) == 0 &&
                       line.text.size() > end.size() &&
                       line.text.compare(line.text.size() - end.size(), end.size(), end) == 0;
        }
        EXPECT_GE(dropped, 1u) << sw.LogText().substr(0, 4096);
        EXPECT_TRUE(sw.LogHas(1, c.line) || sw.LogHas(3, c.line)) << c.line;
        EXPECT_LT(seconds.count(), 30.0 + 2.0 * kSlowdown);
        EXPECT_GT(run.peakRssKb, 0);
        EXPECT_LT(run.peakRssKb, 300 * 1024 * kMemoryPerByte) << "KB";
    }
}

// The size of each large element of the test below. On two loaded cores AddressSanitizer's
// build took 30 s of the search's 30 s for twenty of 1 MB, ThreadSanitizer's ran past it, and
// took 9 s for twenty of 16 KB, most of it what any search takes; twenty of 128 KB and of 8 KB
// still hold more than the quote.
constexpr size_t kAsynchronousKilobytes = kThreadSanitizer ? 8 : kSlowdown > 1 ? 128 : 1024;

// At level 4 osprey logs every element the server sends without an id: twenty of 1 MB (a third
// of their bytes TABs, which the log writes as two) and three hundred small ones. Each line
// quotes at most 4 KB as the file holds it, past 256 lines they are counted, and the search
// answers. (Without the mend each line held its whole element: 28 MB.)
TEST_F(OspreyServerBoundsTest, AsynchronousMessagesAreLoggedWithinTheBudgetAndTheQuote) {
    sw.WriteConfig("loglevel=4\n");
    std::string text;
    while (text.size() < (kAsynchronousKilobytes << 10)) text += "x\tx";
    const auto big =
        std::make_shared<const std::string>("<mailbox mailbox=\"big\">" + text + "</mailbox>");
    sw.Server().SetScript([big](const FakeRequest& request, FakeReply& reply) {
        if (request.Command().rfind("GETSESSION", 0) != 0) return false;
        reply.SendRepeated(*big, 20);
        reply.SendRepeated("<mailbox mailbox=\"small\"/>", 300);
        return false;  // the world's answer follows
    });
    const OspreyRun run = sw.Search(Query("INBOX"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}}));
    const std::string async = "[Searcher] Async message received: ";
    size_t bigLines = 0, smallLines = 0;
    for (const LogLine& line : sw.ReadLog()) {
        bigLines += line.text.rfind(async + "<mailbox mailbox=\"big\">x\\tx", 0) == 0;
        smallLines += line.text.rfind(async + "<mailbox mailbox=\"small\"/>", 0) == 0;
    }
    EXPECT_EQ(bigLines, 20u);
    EXPECT_EQ(smallLines, 236u);
    EXPECT_TRUE(sw.LogHas(1, "[Session] Lines about received elements not logged: 64"));
    std::istringstream file(sw.LogText());
    size_t longest = 0;
    for (std::string line; std::getline(file, line);) longest = std::max(longest, line.size());
    // The time, the level, the prefix, 4 KB and the size.
    EXPECT_LT(longest, 4096u + 100);
    EXPECT_LT(sw.LogText().size(), 1024u * 1024);
}

// A thousand names and alice's INBOX, for which the server fails one request each with 20 KB
// of error text: the listing of each own name, or the rights of each shared one. The failure
// lines share the connection's budget of lines about what it received, whose half a megabyte
// holds fewer than 256 of them, the rest are counted in one line, the log stays well under a
// megabyte, and INBOX is searched. Names of the web user's own that are refused (a wildcard in
// each) are no text of the server's: every one is told, and they spend nothing of the budget.
// Either way the line about a damaged index file of hers is written. (Without the mend one 4 KB
// line a name: 4.2 MB for a thousand; with 256 lines and no byte total, 1.08 MB. With the
// refused names and the index file's line in the budget, three hundred names hid that line.)
// The sanitizers' builds ask for three hundred with 5 KB each: a thousand of 20 KB took
// AddressSanitizer's osprey 4-7 s on a loaded machine, past a fifth of its 30 s bound, and
// three hundred of 20 KB ThreadSanitizer's 4-5 s on two loaded cores (of 5 KB, 2-3 s).
TEST_F(OspreyServerBoundsTest, FailedRequestsShareTheBudgetAndHideNoLineAboutTheRequest) {
    const int names = kSlowdown > 1 ? 300 : 1000;
    const size_t errorBytes = kSlowdown > 1 ? 5120 : 20480;
    const struct {
        std::string failing;  // the request failed for each name; none when the names are refused
        std::string name;     // the names, numbered
        std::string line;     // their line, up to the error text or the name
    } cases[] = {
        {"mailboxList", "Box", "[Searcher] XIMSS mailboxList request failed: "},
        {"GETMAILBOXRIGHTS", "~bob/Box", "[Searcher] CLI GETMAILBOXRIGHTS failed: "},
        {"", "Box*", "[Searcher] Mailbox name refused: "},
    };
    // Her mailbox whose index file is no database.
    sw.world.domains[0].accounts[0].mailboxes.push_back(Box("Damaged", 2, {{2, "Budget"}}));
    sw.Server().SetWorld(sw.world);
    ASSERT_TRUE(std::ofstream(sw.BaseDir() + "/Domains/example.com/alice.macnt/" + sw.IndexDir() +
                              "/Damaged-2.db")
                << std::string(4096, 'x'));
    // Shared with the scripts, which the server may still run after the test has ended.
    const auto error = std::make_shared<const std::string>(errorBytes, 'e');
    const std::string quoted =
        std::string(4096, 'e') + " ... (" + std::to_string(errorBytes) + " bytes)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sw.Server().SetScript(
            [failing = c.failing, error](const FakeRequest& request, FakeReply& reply) {
                if (failing.empty() ||
                    (request.name != failing && request.Command().rfind(failing, 0) != 0))
                    return false;
                const std::string filter = request.Attribute("filter");
                if (filter == "~alice@example.com/INBOX" || filter == "~alice@example.com/Damaged")
                    return false;
                reply.Fail(*error);
                return true;
            });
        // As many as a request may name, with her two.
        const int numbered = names - 2;
        std::string mailboxes;
        for (int i = 1; i <= numbered; ++i) mailboxes += c.name + std::to_string(i) + ",";
        std::remove(sw.LogPath().c_str());
        const OspreyRun run = sw.Search(Query(mailboxes + "Damaged,INBOX"));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}}));
        const bool budgeted = !c.failing.empty();
        size_t written = 0;
        for (const LogLine& line : sw.ReadLog()) {
            if (line.text.rfind(c.line, 0) != 0) continue;
            ++written;
            EXPECT_EQ(line.text, c.line + (budgeted ? quoted : c.name + std::to_string(written)));
        }
        if (budgeted) {
            EXPECT_GT(written, 100u);
            EXPECT_LT(written, 256u);
            EXPECT_TRUE(sw.LogHas(1, "[Session] Lines about received elements not logged: " +
                                         std::to_string(numbered - written)));
        } else {
            EXPECT_EQ(written, static_cast<size_t>(numbered));
            EXPECT_EQ(sw.LogText().find("[Session] Lines about received elements not logged"),
                      std::string::npos);
        }
        EXPECT_TRUE(sw.LogHas(1,
                              "[Entity][Mailbox] (~alice@example.com/Damaged) Init index error: "
                              "file is not a database"));
        EXPECT_LT(sw.LogText().size(), kBudgetedLogBytes);
    }
}

// As many shared names of bob's as a request may carry beside INBOX (seventy in the sanitizers'
// builds), each of which the server lists as sixteen mailboxes (what a name may bring), bob's
// location (10 KB) leading to no index directory: the search of each mailbox fails with a line
// that quotes 4 KB of the path and gives its cause after it. That of the first mailbox of each
// name is written whatever the server's lines have spent, within the request's budget of lines
// about index files: the first of them always, the rest past it counted in one line. Those of the
// fifteen more the server listed for each share the connection's budget, and INBOX is searched.
// The log stays within 1 MB. (With one line a name outside any budget, 4.2 MB for 999 names;
// without the quote and the budget one 4 KB line a mailbox, 67 MB.) Seventy names took
// ThreadSanitizer's osprey some 4 s on two loaded cores, within a fifth of its 30 s bound, and
// still pass the budget of their first mailboxes.
TEST_F(OspreyServerBoundsTest, FailedSearchesAreToldWithinTheirBudgetAndTheConnections) {
    constexpr int kNames = kSlowdown > 1 ? 70 : 999;
    constexpr int kListed = 16;
    std::vector<FakeMailbox> boxes;
    std::string mailboxes;
    for (int i = 0; i < kNames; ++i) {
        boxes.push_back(Box("Box" + std::to_string(i), 2, {}, {{"alice@example.com", "lr"}}));
        mailboxes += "~bob/Box" + std::to_string(i) + ",";
    }
    FakeAccount bob = Account("bob", boxes);
    bob.location = std::string(10240, 'b');
    sw.world.domains[0].accounts.push_back(bob);
    sw.Server().SetWorld(sw.world);
    sw.Server().SetScript([](const FakeRequest& request, FakeReply& reply) {
        const std::string filter = request.Attribute("filter");
        if (request.name != "mailboxList" || filter.rfind("~bob@example.com/", 0) != 0)
            return false;
        for (int i = 0; i < kListed; ++i) {
            reply.Send("<mailbox id=\"" + request.id + "\" mailbox=\"" + filter + "/" +
                       std::to_string(i) + "\" BoxSeq=\"1\" Messages=\"1\" UIDNext=\"2\"/>");
        }
        reply.Ok();
        return true;
    });
    const OspreyRun run = sw.Search(Query(mailboxes + "INBOX"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}}));
    const std::string failed =
        ") Init index error: " + sw.BaseDir() + "/Domains/example.com/" + std::string(64, 'b');
    size_t firsts = 0;
    size_t others = 0;
    bool firstOfFirst = false;
    for (const LogLine& line : sw.ReadLog()) {
        if (line.text.rfind("[Entity][Mailbox] (~bob@example.com/Box", 0) != 0) continue;
        EXPECT_EQ(line.level, 1u);
        EXPECT_NE(line.text.find(failed), std::string::npos) << line.text.substr(0, 200);
        // The path quoted alone, its cause whole after it.
        EXPECT_EQ(line.text.size() - line.text.rfind(" bytes): File name too long"), 27u)
            << line.text.substr(0, 200);
        EXPECT_LT(line.text.size(), 4096u + 150);
        if (line.text.find("/0) Init index error: ") != std::string::npos) {
            firstOfFirst = firstOfFirst ||
                           line.text.rfind("[Entity][Mailbox] (~bob@example.com/Box0/0)", 0) == 0;
            ++firsts;
        } else {
            ++others;
        }
    }
    EXPECT_TRUE(firstOfFirst);
    EXPECT_GT(firsts, 50u);
    EXPECT_LT(firsts, static_cast<size_t>(kNames));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Lines about index files not logged: " +
                                 Entity::GroupedCount(kNames - firsts)));
    EXPECT_GT(others, 100u);
    EXPECT_LT(others, 256u);
    EXPECT_TRUE(sw.LogHas(1, "[Session] Lines about received elements not logged: " +
                                 std::to_string(kNames * (kListed - 1) - others)));
    EXPECT_LT(sw.LogText().size(), 1024u * 1024);
}

// Three hundred names, each an alias of one that is itself an alias of a shared name of 20 KB
// without the slash that parts owner from mailbox. At level 4 every line that names that
// target (the aliases', the shared mailbox's, its refusal) quotes 4 KB of it and shares the
// connection's budget; a malformed shared name the web user gave is written whole all the same,
// and INBOX is searched. (Without the mend two 20 KB lines a name: 12 MB.)
TEST_F(OspreyServerBoundsTest, LinesAboutAnAliasesTargetShareTheBudget) {
    constexpr int kNames = 300;
    const std::string target = "~" + std::string(20480, 't');
    std::string mailboxes;
    auto& aliases = sw.world.domains[0].accounts[0].aliases;
    aliases["Far"] = target;
    for (int i = 0; i < kNames; ++i) {
        aliases["Old" + std::to_string(i)] = "Far";
        mailboxes += "Old" + std::to_string(i) + ",";
    }
    sw.Server().SetWorld(sw.world);
    sw.WriteConfig("loglevel=4\n");
    const OspreyRun run = sw.Search(Query(mailboxes + "~carol,INBOX"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}}));
    const std::string quoted = "~" + std::string(4095, 't') + " ... (20481 bytes)";
    EXPECT_TRUE(sw.LogHas(4, "[Searcher] Alias: Far -> " + quoted));
    EXPECT_TRUE(sw.LogHas(4, "[Searcher] Shared mailbox: " + quoted));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Shared mailbox name parsing failed: " + quoted));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Shared mailbox name parsing failed: ~carol"));
    bool counted = false;
    for (const LogLine& line : sw.ReadLog()) {
        counted |= line.text.rfind("[Session] Lines about received elements not logged: ", 0) == 0;
    }
    EXPECT_TRUE(counted);
    std::istringstream file(sw.LogText());
    size_t longest = 0;
    for (std::string line; std::getline(file, line);) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 4096u + 100);
    EXPECT_LT(sw.LogText().size(), kBudgetedLogBytes);
}

// The names the server gives (the web user's domain, an alias's target, the mailboxes it
// lists, bob's location, which leads to no index directory), 10 KB long: at level 4 every line
// that names one quotes 4 KB of it, a prefix 256 bytes, and the search answers. (Without the
// mend each such line held the whole name; quoted to 4 KB, a name in a prefix cost 4 KB a
// line.)
TEST_F(OspreyServerBoundsTest, LinesQuoteTheNamesTheServerGives) {
    const std::string domain(10240, 'd');
    const std::string target = "Archive/" + std::string(10240, 'a');
    sw.world = OneAccountWorld(
        domain, "Domains/example.com",
        Account("alice", {Box("INBOX", 1, {{1, "Budget plan"}})}, {{"Old", target}}), kSession);
    FakeAccount bob =
        Account("bob", {Box("INBOX", 2, {{2, "Budget"}}, {{"alice@" + domain, "lr"}})});
    bob.location = std::string(10240, 'b');
    sw.world.domains[0].accounts.push_back(bob);
    ASSERT_TRUE(sw.Publish({"alice@" + domain}));
    sw.WriteConfig("loglevel=4\n");
    const OspreyRun run = sw.Search(Query("Old,INBOX,~bob/INBOX"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}}));
    EXPECT_TRUE(sw.LogHas(
        2, "[Searcher] (alice@" + std::string(250, 'd') + " ... (10246 bytes)) Start processing"));
    EXPECT_TRUE(sw.LogHas(
        4, "[Searcher] Alias: Old -> Archive/" + std::string(4088, 'a') + " ... (10248 bytes)"));
    EXPECT_TRUE(sw.LogHas(4, "[Entity][Mailbox] (~alice@" + std::string(249, 'd') +
                                 " ... (10253 bytes)) Start searching"));
    const std::string bobsInbox =
        "[Entity][Mailbox] (~bob@" + std::string(251, 'd') + " ... (10251 bytes)) ";
    const std::string failed =
        bobsInbox + "Init index error: " + sw.BaseDir() + "/Domains/example.com/bbbb";
    size_t failures = 0;
    for (const LogLine& line : sw.ReadLog()) {
        // The path quoted alone, its cause whole after it.
        failures += line.level == 1 && line.text.rfind(failed, 0) == 0 &&
                    line.text.rfind(" bytes): File name too long") == line.text.size() - 27;
    }
    EXPECT_EQ(failures, 1u);
    std::istringstream file(sw.LogText());
    size_t longest = 0;
    for (std::string line; std::getline(file, line);) longest = std::max(longest, line.size());
    // The time, the level, a name quoted in a prefix, a quoted path.
    EXPECT_LT(longest, 4096u + 256 + 200);
}

}  // namespace
}  // namespace Kestrel::Testing
