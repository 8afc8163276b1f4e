// The daemon against a mail server that sends what no real one does: answers of millions of
// attributes, an answer past the size of one element, hundreds of thousands of elements it
// cannot read, elements it must log, elements faster than its handlers take them. The built
// kestrel stays within its memory, its log and its stop, and the run goes on past what it
// cannot take.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "daemon/kestrel_index_fixture.h"
#include "indexer/own_lines.h"
#include "support/build_cost.h"
#include "support/dense_elements.h"
#include "support/index_file.h"
#include "ximss/listing_bounds.h"
#include "ximss/requests.h"

namespace Kestrel::Testing {
namespace {

// The attributes of an element of some 60 MB, within the 64 MB one element may hold: one
// empty attribute twelve million times. Parsed, such an element took 1.6 GB. ThreadSanitizer's
// build took 71 s of a run's wait for one on two loaded cores: it is sent three million, still
// three hundred times the nodes an element of a listing of mailboxes may hold.
std::shared_ptr<const std::string> MillionsOfAttributes() {
    return RepeatedAttributes(kThreadSanitizer ? 3000000 : 12000000);
}

// A mailbox element that answers request id, with those attributes.
std::string ElementOfMillionsOfAttributes(const std::string& id, const std::string& attributes) {
    return "<mailbox id=\"" + id + "\" mailbox=\"~alice@example.com/INBOX\"" + attributes + "/>";
}

// alice's two mailboxes and bob's INBOX, each of a few generated messages with UIDs of its own.
FakeWorld TwoAccountsWorld() {
    FakeWorld world = SmallWorld();
    world.domains[0].accounts[0].mailboxes = {BulkMailbox("INBOX", 1, 5),
                                              BulkMailbox("Archive", 20, 22)};
    world.domains[0].accounts.push_back(
        FakeAccount{"bob", "bob.macnt", {BulkMailbox("INBOX", 10, 11)}, {}});
    return world;
}

// The error text with which the server fails a request: 20 KB, of which a line quotes 4 KB.
const std::string& LongErrorText() {
    static const std::string text(20480, 'e');
    return text;
}
const std::string& QuotedLongErrorText() {
    static const std::string text = std::string(4096, 'e') + " ... (20480 bytes)";
    return text;
}

class KestrelServerBoundsTest : public KestrelIndexTest {
protected:
    std::vector<uint32_t> IndexedUids(const std::string& account, const std::string& mailbox) {
        return ReadIndexFile(AccountIndexPath(Path("base"), account, mailbox)).uids;
    }

    // Of total lines at level that begin with prefix, and read tail from the first mark after
    // it, the connection's budget let more than a hundred and fewer than 256 be written; the
    // rest were counted in one line, and the log stayed within what the budget lets it hold.
    void ExpectBudgetedLines(unsigned level, const std::string& prefix, const std::string& mark,
                             const std::string& tail, size_t total) {
        size_t written = 0;
        for (const std::string& line : LogTexts(level)) {
            if (line.rfind(prefix, 0) != 0) continue;
            ++written;
            const size_t at = line.find(mark, prefix.size());
            EXPECT_EQ(at == std::string::npos ? line : line.substr(at), tail);
        }
        EXPECT_GT(written, 100u);
        EXPECT_LT(written, 256u);
        EXPECT_EQ(LogCount("[Session] Lines about received elements not logged: " +
                               std::to_string(total - written),
                           1),
                  1);
        EXPECT_LT(ReadFile(LogPath()).size(), kBudgetedLogBytes);
    }

    // alice's message uid in mailbox is told of once: the failed read, which of the bounds it
    // passed and by how much, and that it is stored without its text. No line of the session's
    // names the element it came in.
    void ExpectStoredWithoutTextTold(const std::string& mailbox, unsigned uid) {
        const std::string prefix =
            "[Entity][Message] (~alice@example.com/" + mailbox + ")(" + std::to_string(uid) + ") ";
        const std::string stored = "; stored by its UID and date, without its text";
        size_t told = 0;
        for (const std::string& line : LogTexts()) {
            if (line.rfind(prefix, 0) != 0 || line.find(" Start indexing") != std::string::npos)
                continue;
            ++told;
            EXPECT_EQ(line.rfind(prefix + kStoredWithoutText, 0), 0u) << line.substr(0, 300);
            EXPECT_NE(line.find(", past the bound of "), std::string::npos) << line.substr(0, 300);
            EXPECT_EQ(line.size() - line.rfind(stored), stored.size()) << line.substr(0, 300);
        }
        EXPECT_EQ(told, 1u) << prefix;
        EXPECT_EQ(LogCount(prefix + kStoredWithoutText, 1), 1) << prefix;
        for (const std::string& line : LogTexts()) {
            EXPECT_NE(line.rfind("[Session] xml parsing failed: folderMessage", 0), 0u)
                << line.substr(0, 200);
            EXPECT_NE(line.rfind("[Session] Received message longer than ", 0), 0u)
                << line.substr(0, 200);
        }
    }

    void ExpectFailingIndexDirectoriesCounted(size_t accounts, long* peakKb);

    static constexpr const char* kStoredWithoutText =
        "XIMSS folderRead request failed: Answer too large: folderMessage of ";
};

// One answer of twelve million attributes to the listing of alice's mailboxes: it holds far
// more nodes than any answer needs, so it is dropped unparsed with one line and alice's listing
// fails; bob's mailboxes are indexed in the same run, and the daemon's memory stays near what it
// reads. (Without counting the attributes, 1.6 GB.)
TEST_F(KestrelServerBoundsTest, AnAnswerOfMillionsOfAttributesFailsItsRequestUnparsed) {
    server_.SetWorld(TwoAccountsWorld());
    const auto attributes = MillionsOfAttributes();
    server_.SetScript([attributes](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList" || request.Attribute("filter") != "~alice@example.com/*")
            return false;
        reply.SendRepeated(ElementOfMillionsOfAttributes(request.id, *attributes), 1);
        reply.Ok();
        return true;
    });
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    const long peakKb = PeakRssKb(pid);
    Stop(pid);
    size_t dropped = 0;
    for (const std::string& line : LogTexts(1)) {
        dropped += line.rfind("[Session] xml parsing failed: mailbox, " +
                                  std::to_string(attributes->size()).substr(0, 4),
                              0) == 0 &&
                   line.find(" bytes: too many elements") == line.size() - 25;
    }
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(LogCount("[Entity][User] (alice@example.com) XIMSS mailboxList request failed: "
                       "Answer too large",
                       1),
              1);
    EXPECT_EQ(IndexedUids("bob", "INBOX"), (std::vector<uint32_t>{10, 11}));
    ExpectPeakBelowMb(peakKb, 384);
}

// The same answer without end: each one is dropped as it comes, so a stop ends the daemon at
// once and its memory stays bounded. (Without counting the attributes each one was parsed:
// 1.6 GB, and some 8 s to stop.)
TEST_F(KestrelServerBoundsTest, AnEndlessStreamOfSuchAnswersEndsAtSigtermAtOnce) {
    server_.SetWorld(TwoAccountsWorld());
    const auto attributes = MillionsOfAttributes();
    server_.SetScript([attributes](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList" || request.Attribute("filter") != "~alice@example.com/*")
            return false;
        reply.Flood(ElementOfMillionsOfAttributes(request.id, *attributes));
        return true;
    });
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    // Four of them dropped (or, were they parsed, memory past any bound); two in a sanitizer's
    // build, which reads them three to ten times slower (four took 33 s on two loaded cores).
    const int dropped = kSlowdown > 1 ? 2 : 4;
    // The parser drops them; the first one's failure reaches the listing's handler on another
    // thread, in its own time.
    const std::string failed =
        "[Entity][User] (alice@example.com) XIMSS mailboxList request failed: Answer too large";
    ASSERT_TRUE(Eventually([&] {
        return (LogCount("[Session] xml parsing failed: mailbox, ", 1) >= dropped &&
                LogCount(failed, 1) > 0) ||
               PeakRssKb(pid) > 1024 * 1024 * kMemoryPerByte;
    }));
    const long peakKb = PeakRssKb(pid);
    ExpectStopsAtOnce(pid);
    EXPECT_EQ(LogCount(failed, 1), 1);
    ExpectPeakBelowMb(peakKb, 384);
}

// A server that ignores the size limit of a read and answers one of alice's messages with an
// element past the 64 MB one element may hold (67,109,266 bytes). It is read to its end without
// being kept, the message is stored without its text (as a message past its bound is, below)
// and told of once, and the run goes on: alice's other messages, her other mailbox and bob's
// are indexed in the same run. (Without the mend the link was given up: the run ended there,
// every run. Told as a failure, it took the session's line about the element and the read's.)
TEST_F(KestrelServerBoundsTest, AnAnswerPastTheElementSizeFailsOneReadAndTheRunGoesOn) {
    server_.SetWorld(TwoAccountsWorld());
    constexpr size_t kSize = 67109266;
    server_.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderRead" || request.Attribute("UID") != "3") return false;
        std::string text = "<folderMessage id=\"" + request.id + "\" UID=\"3\"><EMail><MIME>";
        const std::string end = "</MIME></EMail></folderMessage>";
        text.append(kSize - text.size() - end.size(), 'x').append(end);
        reply.SendRepeated(std::move(text), 1);
        reply.Ok();
        return true;
    });
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    // The end of the run, whole or cut short.
    ASSERT_TRUE(Eventually(
        [&] {
            return LogCount("[Indexer] Done indexing", 0) == 1 ||
                   LogCount("[Indexer] XIMSS session network error", 1) == 1;
        },
        kRunBound));
    EXPECT_EQ(LogCount("[Indexer] Done indexing", 0), 1);
    const long peakKb = PeakRssKb(pid);
    Stop(pid);
    ExpectStoredWithoutTextTold("INBOX", 3);
    EXPECT_EQ(IndexedUids("alice", "INBOX"), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(IndexedUids("alice", "Archive"), (std::vector<uint32_t>{20, 21, 22}));
    EXPECT_EQ(IndexedUids("bob", "INBOX"), (std::vector<uint32_t>{10, 11}));
    ExpectPeakBelowMb(peakKb, 384);
}

// Messages whose trees would hold far more than a real message does: alice's third message
// answered with 2,000,000 empty elements (8 MB), 1,000,000 empty CDATA sections (12 MB) or
// 5,000,000 of them (60 MB). Past what a message may hold (240,016 nodes, every kind counted;
// 16 MB for a read of at most 1 MB of text) it is dropped unparsed, stored with what the browse
// told of it, its UID and date, so that the next run does not fetch it again, and told of in
// one line that names it; the mailbox's other messages, her other mailbox and bob's are indexed
// in the same run, and kestrel's memory stays near what it read. (With the bound of a listing
// the elements were parsed: 552 MB; CDATA sections were not counted at all: 706 MB for five
// million. Left out, the message was fetched again in every run. Told as a failure, it took the
// session's line about an element, without mailbox or UID, and the read's "Answer too large".)
// ThreadSanitizer's build, which took 71 s of a run's wait for 60 MB on two loaded cores, is
// sent 500,000, 500,000 and 1,400,000 (17 MB): still past each bound (the last past its bytes).
TEST_F(KestrelServerBoundsTest, AMessagePastWhatAMessageMayHoldIsStoredWithoutItsText) {
    const struct {
        const char* what;
        std::string node;
        size_t count;
    } cases[] = {
        {"empty elements", "<x/>", kThreadSanitizer ? 500000u : 2000000u},
        {"empty CDATA sections", "<![CDATA[]]>", kThreadSanitizer ? 500000u : 1000000u},
        {"more empty CDATA sections", "<![CDATA[]]>", kThreadSanitizer ? 1400000u : 5000000u},
    };
    server_.SetWorld(TwoAccountsWorld());
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code error;
        std::filesystem::remove_all(Path("base"), error);
        std::remove(LogPath().c_str());
        std::string email = "<EMail><Subject>Dense</Subject>";
        email.reserve(email.size() + c.node.size() * c.count + 16);
        for (size_t i = 0; i < c.count; ++i) email += c.node;
        const auto dense = std::make_shared<const std::string>(email + "</EMail>");
        const auto reads = std::make_shared<std::atomic<int>>(0);
        server_.SetScript([dense, reads](const FakeRequest& request, FakeReply& reply) {
            if (request.name != "folderRead" || request.Attribute("UID") != "3") return false;
            ++*reads;
            reply.SendRepeated(
                "<folderMessage id=\"" + request.id + "\" UID=\"3\">" + *dense + "</folderMessage>",
                1);
            reply.Ok();
            return true;
        });
        const pid_t pid = StartDaemon();
        ASSERT_TRUE(
            Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
        const long peakKb = PeakRssKb(pid);
        Stop(pid);
        ExpectStoredWithoutTextTold("INBOX", 3);
        EXPECT_EQ(IndexedUids("alice", "INBOX"), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(IndexedUids("alice", "Archive"), (std::vector<uint32_t>{20, 21, 22}));
        EXPECT_EQ(IndexedUids("bob", "INBOX"), (std::vector<uint32_t>{10, 11}));
        ExpectPeakBelowMb(peakKb, 400);
        {
            // Its date is the browse's, so a search by date finds it with the others.
            BTree::SQLiteFTS index(AccountIndexPath(Path("base"), "alice", "INBOX"));
            EXPECT_EQ(index.Search("#T01-12-2019_00:00:00 #T31-01-2020_23:59:59", "date"),
                      (std::vector<uint32_t>{1, 2, 3, 4, 5}));
            EXPECT_EQ(index.Search("dense", ""), std::vector<uint32_t>{});
        }
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        EXPECT_EQ(reads->load(), 1);
        EXPECT_EQ(IndexedUids("alice", "INBOX"), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    }
}

// A real message of 10,000 MIME parts, as many as mail servers let a message have, each with
// attributes as a server writes them and a word of its own: it is indexed whole, every part's
// word found. (The same message counted against the bound of any other answer, 10,000 nodes,
// was dropped.)
TEST_F(KestrelServerBoundsTest, AMessageOfTenThousandPartsIsIndexedWhole) {
    std::string email =
        "<EMail INTERNALDATE=\"20200101T000300\"><From realName=\"Many Parts\">parts@example.com"
        "</From><Subject>Ten thousand parts</Subject><To>alice@example.com</To>"
        "<MIME type=\"multipart\" subtype=\"mixed\" partID=\"1\" estimatedSize=\"1000000\">";
    for (int i = 1; i <= 10000; ++i) {
        const std::string n = std::to_string(i);
        email += "\n<MIME type=\"text\" subtype=\"plain\" partID=\"1." + n +
                 "\" charset=\"us-ascii\" estimatedSize=\"12\" disposition=\"inline\">w" + n +
                 "x</MIME>";
    }
    email += "</MIME></EMail>";
    FakeWorld world = TwoAccountsWorld();
    world.domains[0].accounts[0].mailboxes[0].messages[2].email = email;
    server_.SetWorld(world);
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    EXPECT_EQ(LogCount("[Entity][Message] (~alice@example.com/INBOX)(3)"), 0);
    EXPECT_EQ(IndexedUids("alice", "INBOX"), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    BTree::SQLiteFTS index(AccountIndexPath(Path("base"), "alice", "INBOX"));
    for (const char* word : {"w1x", "w5000x", "w10000x", "thousand"}) {
        EXPECT_EQ(index.Search(word, ""), std::vector<uint32_t>{3}) << word;
    }
}

// alice's third message as a server writes it that puts a body in CDATA sections, split where
// the body holds their end marker: each part's text is several text items, and the words of
// every one of them are found, those of the last too. (Only the first item was indexed: the
// words after it were never found.)
TEST_F(KestrelServerBoundsTest, ABodyInSeveralSectionsIsIndexedWhole) {
    FakeWorld world = TwoAccountsWorld();
    world.domains[0].accounts[0].mailboxes[0].messages[2].email =
        "<EMail><Subject>Sections</Subject><MIME type=\"multipart\" subtype=\"mixed\">"
        "<MIME type=\"text\" subtype=\"plain\"><![CDATA[plainfirst a]]]]><![CDATA[>b ]]>"
        "<![CDATA[plainlast]]></MIME>"
        "<MIME type=\"text\" subtype=\"html\"><![CDATA[<p>htmlfirst]]><![CDATA[ htmllast</p>]]>"
        "</MIME></MIME></EMail>";
    server_.SetWorld(world);
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    EXPECT_EQ(IndexedUids("alice", "INBOX"), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    BTree::SQLiteFTS index(AccountIndexPath(Path("base"), "alice", "INBOX"));
    for (const char* word : {"plainfirst", "plainlast", "htmlfirst", "htmllast", "sections"}) {
        EXPECT_EQ(index.Search(word, ""), std::vector<uint32_t>{3}) << word;
    }
}

// An element whose NUL went missing: alice's third message comes joined to the final answer
// of its read in one text. Both are taken, the message is indexed, and the run goes on at once
// to her other mailbox and to bob's. (Without the mend the final answer was lost with the rest
// of the text: the read waited for its 300 s time-out, and the run ended there, bob never
// indexed, in every run.)
TEST_F(KestrelServerBoundsTest, AnElementWithoutItsNulCostsNoRequestItsTimeOut) {
    const FakeWorld world = TwoAccountsWorld();
    const std::string email = world.domains[0].accounts[0].mailboxes[0].messages[2].email;
    server_.SetWorld(world);
    server_.SetScript([email](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderRead" || request.Attribute("UID") != "3") return false;
        reply.SendBytes("<folderMessage id=\"" + request.id + "\" folder=\"" +
                        request.Attribute("folder") + "\" UID=\"3\">" + email + "</folderMessage>");
        reply.Ok();
        return true;
    });
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    // Waits well within the request's time-out of 300 s.
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    EXPECT_EQ(LogCount("[Session][OperationQueue] Operation timed out"), 0);
    EXPECT_EQ(IndexedUids("alice", "INBOX"), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(IndexedUids("alice", "Archive"), (std::vector<uint32_t>{20, 21, 22}));
    EXPECT_EQ(IndexedUids("bob", "INBOX"), (std::vector<uint32_t>{10, 11}));
    BTree::SQLiteFTS index(AccountIndexPath(Path("base"), "alice", "INBOX"));
    EXPECT_EQ(index.Search("u3w0", ""), std::vector<uint32_t>{3});
}

// A server that puts a document type declaration before its answers to alice's reads, as XML
// allows: one whose quoted id, or an entity's value in its internal subset, holds a final answer
// to the read, and one whose quoted id holds the start of a comment. The declarations are passed
// over as the parser passes them, and everything is indexed as without them. (Ended at their
// first '>', the first two let a forged final answer end the read before its message came, and
// the third hid the message in a comment that never ends: UIDs 2, 3 and 4 missing, the
// counters not stored, every run.)
TEST_F(KestrelServerBoundsTest, ADeclarationBeforeAnAnswerChangesNothingIndexed) {
    server_.SetWorld(TwoAccountsWorld());
    server_.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderRead" ||
            request.Attribute("folder").find("INBOX") == std::string::npos) {
            return false;
        }
        const std::string uid = request.Attribute("UID");
        const std::string forged = "<response id=\"" + request.id + "\"/>";
        if (uid == "2") {
            reply.SendBytes("<!DOCTYPE folderMessage SYSTEM 'x>" + forged + "'>");
        } else if (uid == "3") {
            reply.SendBytes("<!DOCTYPE folderMessage [<!ENTITY e '>" + forged + "'>]>\n");
        } else if (uid == "4") {
            reply.SendBytes("<!DOCTYPE folderMessage PUBLIC \"p>q<!--\" \"s\">");
        }
        return false;  // the world's answer follows in the same text
    });
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    size_t failures = 0;
    for (const std::string& line : LogTexts()) {
        failures += line.find("xml parsing failed") != std::string::npos ||
                    line.find("folderRead request failed") != std::string::npos;
    }
    EXPECT_EQ(failures, 0u);
    const IndexFile inbox = ReadIndexFile(AccountIndexPath(Path("base"), "alice", "INBOX"));
    EXPECT_EQ(inbox, (IndexFile{{1, 2, 3, 4, 5}, 6, 5, "ok"}));
    BTree::SQLiteFTS index(AccountIndexPath(Path("base"), "alice", "INBOX"));
    for (uint32_t uid = 1; uid <= 5; ++uid) {
        EXPECT_EQ(index.Search("u" + std::to_string(uid) + "w0", ""), std::vector<uint32_t>{uid});
    }
    EXPECT_EQ(IndexedUids("alice", "Archive"), (std::vector<uint32_t>{20, 21, 22}));
    EXPECT_EQ(IndexedUids("bob", "INBOX"), (std::vector<uint32_t>{10, 11}));
}

// The whole log of one run against a server that answers each account's listing of mailboxes
// with 99,999 nameless mailbox elements: one line each would be some 9 MB an account. The
// lines about them share the connection's 256, the rest are counted in one line at the end.
TEST_F(KestrelServerBoundsTest, LinesAboutAnswersThatCannotBeReadShareTheConnectionsBudget) {
    FakeWorld world = TwoAccountsWorld();
    world.domains[0].accounts.push_back(FakeAccount{"carol", "carol.macnt", {}, {}});
    server_.SetWorld(world);
    server_.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList") return false;
        reply.SendRepeated("<mailbox id=\"" + request.id + "\"/>", 99999);
        reply.Ok();
        return true;
    });
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    Stop(pid);
    EXPECT_EQ(LogCount("[Entity][User] (alice@example.com) XIMSS MailboxResp response parsing "
                       "failed",
                       1),
              256);
    EXPECT_EQ(LogCount("[Session] Lines about received elements not logged: " +
                           std::to_string(3 * 99999 - 256),
                       1),
              1);
    EXPECT_LT(ReadFile(LogPath()).size(), 256u * 1024);
}

// At level 4 the daemon logs every element the server sends without an id: twenty of 1 MB (a
// third of their bytes TABs, which the log writes as two) and three hundred small ones. Each
// line quotes at most 4 KB as the file holds it, and past 256 lines they are counted. (Without
// the mend each line held its whole element: 28 MB.)
TEST_F(KestrelServerBoundsTest, AsynchronousMessagesAreLoggedWithinTheBudgetAndTheQuote) {
    std::string text;
    while (text.size() < (1u << 20)) text += "x\tx";
    const auto big =
        std::make_shared<const std::string>("<mailbox mailbox=\"big\">" + text + "</mailbox>");
    server_.SetScript([big](const FakeRequest& request, FakeReply& reply) {
        if (request.Command() != "LISTDOMAINS") return false;
        reply.SendRepeated(*big, 20);
        reply.SendRepeated("<mailbox mailbox=\"small\"/>", 300);
        return false;  // the world's answer follows
    });
    WriteConfig("loglevel=4\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    Stop(pid);
    const std::string async = "[Indexer] Async message received: ";
    EXPECT_EQ(LogCount(async + "<mailbox mailbox=\"big\">x\\tx", 4), 20);
    EXPECT_EQ(LogCount(async + "<mailbox mailbox=\"small\"/>", 4), 236);
    EXPECT_EQ(LogCount("[Session] Lines about received elements not logged: 64", 1), 1);
    std::istringstream file(ReadFile(LogPath()));
    size_t longest = 0;
    for (std::string line; std::getline(file, line);) longest = std::max(longest, line.size());
    // The time, the level, the prefix, 4 KB and the size.
    EXPECT_LT(longest, 4096u + 100);
    EXPECT_LT(ReadFile(LogPath()).size(), 1024u * 1024);
}

// A server that fails every fetch of alice's INBOX with an error text of 20 KB, three thousand
// of them (a thousand in the sanitizers' builds: 18 s under ThreadSanitizer on two loaded
// cores): the failed fetches share the connection's budget of lines about what it received,
// whose half a megabyte holds fewer than 256 of them, the rest are counted in one line, and the
// run ends. The lines about what the daemon's own index holds are written all the same: a
// message of her Archive past what a message may hold, stored without its text, and bob's index
// directory, where a file stands. (Without the mend one 4 KB line a message: 12 MB; with 256
// lines and no byte total, 1.1 MB. With the lines about the tree in the budget, bob's account
// showed only "Start indexing".)
TEST_F(KestrelServerBoundsTest, FailedFetchesShareTheBudgetAndHideNoLineAboutTheTree) {
    const unsigned messages = kSlowdown > 1 ? 1000 : 3000;
    FakeWorld world = TwoAccountsWorld();
    world.domains[0].accounts[0].mailboxes[0] = BulkMailbox("INBOX", 1, messages, 1);
    server_.SetWorld(world);
    // Shared: the server copies its script for every request.
    auto dense = std::make_shared<std::string>("<EMail>");
    for (size_t i = 0; i <= XIMSS::kMaxMessageNodes; ++i) *dense += "<x/>";
    server_.SetScript([dense](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderRead") return false;
        if (request.Attribute("folder") == "~alice@example.com/INBOX-Kestrel") {
            reply.Fail(LongErrorText());
            return true;
        }
        if (request.Attribute("UID") != "21") return false;
        reply.Send("<folderMessage id=\"" + request.id + "\" UID=\"21\">" + *dense +
                   "</EMail></folderMessage>");
        reply.Ok();
        return true;
    });
    const std::string blocked = Path("base/example.com/bob.macnt/account.web");
    std::error_code error;
    std::filesystem::create_directories(Path("base/example.com/bob.macnt"), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(std::ofstream(blocked) << "not a directory");
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    Stop(pid);
    ExpectBudgetedLines(3, "[Entity][Message] (~alice@example.com/INBOX)(", ")",
                        ") XIMSS folderRead request failed: " + QuotedLongErrorText(), messages);
    ExpectStoredWithoutTextTold("Archive", 21);
    EXPECT_EQ(IndexedUids("alice", "Archive"), (std::vector<uint32_t>{20, 21, 22}));
    EXPECT_EQ(LogCount("[Entity][User] (bob@example.com) Could not open index directory: " +
                           blocked + ": Not a directory",
                       1),
              1);
}

// Ten thousand accounts (six hundred in the sanitizers' builds, where ten thousand took
// AddressSanitizer's run 50 s on a loaded machine) whose listing of mailboxes the server fails
// with 20 KB of error text, at level 1: the failure lines share the budget too. (Without the
// mend one 4 KB line an account: 42 MB; with 256 lines and no byte total, 1.1 MB.)
TEST_F(KestrelServerBoundsTest, AccountsWhoseListingFailsShareTheConnectionsBudget) {
    const int accounts = kSlowdown > 1 ? 600 : 10000;
    FakeWorld world = SmallWorld();
    world.domains[0].accounts.clear();
    for (int i = 0; i < accounts; ++i) {
        const std::string name = "user" + std::to_string(i);
        world.domains[0].accounts.push_back(FakeAccount{name, name + ".macnt", {}, {}});
    }
    server_.SetWorld(world);
    server_.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList") return false;
        reply.Fail(LongErrorText());
        return true;
    });
    WriteConfig("loglevel=1\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    Stop(pid);
    ExpectBudgetedLines(1, "[Entity][User] (user", "@",
                        "@example.com) XIMSS mailboxList request failed: " + QuotedLongErrorText(),
                        accounts);
}

// A domain whose name is 10 KB long: every line of its entities, its account's, mailbox's
// and message's (one fetch fails), names it quoted to 256 bytes, and the mailbox is indexed.
// (Quoted to 4 KB, as received texts are, a domain of such a name cost 4 KB a line of each of
// its accounts, mailboxes and messages.)
TEST_F(KestrelServerBoundsTest, LinesQuoteTheNamesTheServerGives) {
    const std::string domain(10240, 'd');
    FakeWorld world = AliceWorld({BulkMailbox("INBOX", 1, 3)});
    world.domains[0].name = domain;
    world.mainDomain = domain;
    server_.SetWorld(world);
    server_.SetScript([](const FakeRequest& request, FakeReply& reply) {
        // Reports that do not echo the folder's name, which would not fit a position's 4 KB.
        if (request.name == "folderBrowse") {
            for (unsigned uid = 1; uid <= 3; ++uid) {
                reply.Send("<folderReport id=\"" + request.id + "\" index=\"" +
                           std::to_string(uid - 1) + "\" UID=\"" + std::to_string(uid) +
                           "\"><INTERNALDATE localTime=\"" + MinuteDate(uid) +
                           "\"/></folderReport>");
            }
            reply.Ok();
            return true;
        }
        if (request.name != "folderRead" || request.Attribute("UID") != "2") return false;
        reply.Fail("No such message");
        return true;
    });
    WriteConfig("loglevel=4\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    Stop(pid);
    EXPECT_EQ(IndexedUids("alice", "INBOX"), (std::vector<uint32_t>{1, 3}));
    for (const std::string& prefix :
         {"[Entity][Domain] (" + std::string(256, 'd') + " ... (10240 bytes)) Start indexing",
          "[Entity][User] (alice@" + std::string(250, 'd') + " ... (10246 bytes)) Start indexing",
          "[Entity][Mailbox] (~alice@" + std::string(249, 'd') +
              " ... (10253 bytes)) Start indexing",
          "[Entity][Message] (~alice@" + std::string(249, 'd') +
              " ... (10253 bytes))(2) XIMSS folderRead request failed: No such message"}) {
        EXPECT_EQ(LogCount(prefix), 1) << prefix.substr(0, 40);
    }
    std::istringstream file(ReadFile(LogPath()));
    size_t longest = 0;
    for (std::string line; std::getline(file, line);) longest = std::max(longest, line.size());
    // The time, the level, a prefix and its quoted name, the line's own words.
    EXPECT_LT(longest, 256u + 200);
}

// Removes what the directory at fd holds, one name at a time: its paths may be longer than
// one call may name. Closes fd.
void EmptyDeepDirectory(int fd) {
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const std::string& name : names) {
        if (::unlinkat(fd, name.c_str(), 0) == 0) continue;
        const int below = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (below >= 0) EmptyDeepDirectory(below);
        ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
    ::closedir(listing);
}

// Directories below dir, made one name at a time (the whole path is longer than one call may
// name), with a regular file named file in the last; all of it removed at the end.
class DeepDirectories {
public:
    DeepDirectories(const std::string& dir, const std::string& relative, const std::string& file)
        : dir_(dir), top_(relative.substr(0, relative.find('/'))) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        for (size_t start = 0; fd >= 0;) {
            const size_t slash = std::min(relative.find('/', start), relative.size());
            const std::string name = relative.substr(start, slash - start);
            const int next = ::mkdirat(fd, name.c_str(), 0755) == 0 || errno == EEXIST
                                 ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY)
                                 : -1;
            ::close(fd);
            fd = next;
            start = slash + 1;
            if (fd >= 0 && start > relative.size()) {
                const int made = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT, 0644);
                made_ = made >= 0 && ::close(made) == 0;
                ::close(fd);
                break;
            }
        }
    }
    ~DeepDirectories() {
        const int fd = ::open((dir_ + "/" + top_).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd >= 0) EmptyDeepDirectory(fd);
        ::rmdir((dir_ + "/" + top_).c_str());
    }
    bool Made() const { return made_; }

private:
    const std::string dir_;
    const std::string top_;
    bool made_ = false;
};

// Two hundred accounts whose location, 10 KB of names, leads to a directory where a file
// stands at the first name of the index directory: each account's line is written, one an
// account whatever the server's lines have spent and within the run's budget of lines about
// index directories, and names the path quoted to 4 KB, with its cause. (Without the quote each
// line held the whole path: 2 MB. Within the budget of lines about what the server sent, three
// in five accounts had no line.)
TEST_F(KestrelServerBoundsTest, IndexDirectoriesThatDoNotOpenAreEachToldWithTheirPathQuoted) {
    constexpr size_t kAccounts = 200;
    std::string location;
    for (int i = 0; i < 40; ++i) {
        location += (i == 0 ? "" : "/") + std::string(250, static_cast<char>('a' + i % 26));
    }
    FakeWorld world = SmallWorld();
    world.domains[0].accounts.clear();
    for (size_t i = 0; i < kAccounts; ++i) {
        world.domains[0].accounts.push_back(
            FakeAccount{"user" + std::to_string(i), location, {}, {}});
    }
    server_.SetWorld(world);
    std::error_code error;
    std::filesystem::create_directories(Path("base/example.com"), error);
    ASSERT_FALSE(error) << error.message();
    const DeepDirectories deep(Path("base/example.com"), location, "account.web");
    ASSERT_TRUE(deep.Made());
    WriteConfig("loglevel=1\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    Stop(pid);
    const std::string path = Path("base/example.com/") + location + "/account.web";
    const std::string refused = "Could not open index directory: " + path.substr(0, 4096) +
                                " ... (" + std::to_string(path.size()) + " bytes): Not a directory";
    // Read once: the log holds over a megabyte.
    std::vector<int> told(kAccounts);
    for (const std::string& line : LogTexts(1)) {
        const size_t end = line.find("@example.com) ");
        if (line.rfind("[Entity][User] (user", 0) != 0 || end == std::string::npos) continue;
        EXPECT_EQ(line.substr(end + 14), refused);
        const size_t account = std::stoul(line.substr(20, end - 20));
        if (account < kAccounts) ++told[account];
    }
    EXPECT_EQ(told, std::vector<int>(kAccounts, 1));
    EXPECT_EQ(LogCount("[Session] Lines about received elements not logged: "), 0);
    // Each line: the time, the level, the prefix, the quoted path and its cause.
    EXPECT_LT(ReadFile(LogPath()).size(), kAccounts * (4096 + 200) + 64 * 1024);
}

// 4 KB of names: sixteen of 255 bytes.
std::string FourKilobyteLocation() {
    std::string location;
    for (int i = 0; i < 16; ++i) {
        location += (i == 0 ? "" : "/") + std::string(255, static_cast<char>('a' + i));
    }
    return location;
}

// The run's lines of kind that begin with prefix and, past mark, end with tail: the first of
// them (the first account's or mailbox's, the one that holds first) is written, the rest past
// the run's budget of them are counted in one line at the end, and the log stays within that
// budget. total: the lines the run had to tell.
void ExpectOwnLinesWithinTheRunsBudget(const std::vector<std::string>& log,
                                       const std::string& first, const std::string& prefix,
                                       const std::string& mark, const std::string& tail,
                                       const std::string& kind, size_t total, size_t logBytes) {
    size_t written = 0;
    bool firstWritten = false;
    for (const std::string& line : log) {
        if (line.rfind(prefix, 0) != 0) continue;
        const size_t at = line.find(mark, prefix.size());
        if (at == std::string::npos || line.compare(at + mark.size(), std::string::npos, tail) != 0)
            continue;
        firstWritten = firstWritten || line.find(first) != std::string::npos;
        ++written;
    }
    EXPECT_TRUE(firstWritten) << first.substr(0, 100);
    EXPECT_GE(written, 100u);
    EXPECT_LT(written, total);
    const std::string told =
        "[Indexer] Lines about " + kind + " not logged: " + Entity::GroupedCount(total - written);
    EXPECT_EQ(std::count(log.begin(), log.end(), told), 1) << told;
    // The budget's texts, their prefixes (a few hundred bytes each at most) and the run's
    // other lines.
    EXPECT_LT(logBytes,
              Entity::OwnLines::kRun.bytes + Entity::OwnLines::kRun.lines * 400 + 64 * 1024);
}

// accounts accounts of a domain whose location is 4 KB of names, each account's location
// leading to a directory where a file stands at the index directory's first name: every index
// directory fails, each in a line that quotes 4 KB of its path. The first is written with its
// path and cause; past the run's budget of lines about index directories the rest are counted in
// one line, and the run's log stays within that budget. The daemon's peak memory, in KB, goes to
// *peakKb.
void KestrelServerBoundsTest::ExpectFailingIndexDirectoriesCounted(size_t accounts, long* peakKb) {
    const std::string location = FourKilobyteLocation();
    FakeWorld world = SmallWorld();
    world.domains[0].location = location;
    world.domains[0].accounts.clear();
    world.domains[0].accounts.reserve(accounts);
    for (size_t i = 0; i < accounts; ++i) {
        world.domains[0].accounts.push_back(FakeAccount{"user" + std::to_string(i), "a", {}, {}});
    }
    server_.SetWorld(world);
    std::error_code error;
    std::filesystem::create_directories(Path("base"), error);
    ASSERT_FALSE(error) << error.message();
    const DeepDirectories deep(Path("base"), location + "/a", "account.web");
    ASSERT_TRUE(deep.Made());
    WriteConfig("loglevel=1\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually(
        [&] { return LogCount("[Indexer] Lines about index directories not logged: ", 1) == 1; },
        kRunBound * (accounts / 20000 + 1)));
    *peakKb = PeakRssKb(pid);
    Stop(pid);
    const std::string path = Path("base/") + location + "/a/account.web";
    const std::string refused = "Could not open index directory: " + path.substr(0, 4096) +
                                " ... (" + std::to_string(path.size()) + " bytes): Not a directory";
    ExpectOwnLinesWithinTheRunsBudget(LogTexts(1), "[Entity][User] (user0@example.com) " + refused,
                                      "[Entity][User] (user", "@example.com) ", refused,
                                      "index directories", accounts, ReadFile(LogPath()).size());
}

// Twenty thousand such accounts (two thousand in the sanitizers' builds). (Without the mend one
// 4 KB line an account, 83.5 MB for twenty thousand.)
TEST_F(KestrelServerBoundsTest, IndexDirectoriesThatFailByTheThousandAreCountedPastTheBudget) {
    long peakKb = 0;
    ExpectFailingIndexDirectoriesCounted(kSlowdown > 1 ? 2000 : 20000, &peakKb);
}

// A million, as many as a domain's listing may hold: minutes of a run, so run by hand
// (--gtest_also_run_disabled_tests) in a build without sanitizers. Prints the log's size and the
// daemon's peak memory. (Without the mend 4,175,889,280 bytes of log in 893 s, and 6.1 GB, each
// account's entity holding its own copy of the domain's 4 KB path.)
TEST_F(KestrelServerBoundsTest, DISABLED_AMillionIndexDirectoriesThatFailAreCountedPastTheBudget) {
    long peakKb = 0;
    const auto start = std::chrono::steady_clock::now();
    ExpectFailingIndexDirectoriesCounted(XIMSS::kMaxAccounts, &peakKb);
    std::printf("log %zu bytes, peak %ld KB, %.0f s\n", ReadFile(LogPath()).size(), peakKb,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ExpectPeakBelowMb(peakKb, 2500);
}

// One account of a hundred thousand mailboxes (ten thousand in the sanitizers' builds) whose
// names of 248 bytes leave room for their index files' names but not for their lock files':
// the lock of each fails "File name too long". The first line is written with its path and
// cause, the rest past the run's budget of lines about index files are counted in one line.
// (Without the mend one line a mailbox: 447 MB for a hundred thousand under a long location.)
TEST_F(KestrelServerBoundsTest, LockFilesThatFailByTheThousandAreCountedPastTheBudget) {
    const size_t mailboxes = kSlowdown > 1 ? 10000 : 100000;
    const auto name = [](size_t i) {
        char number[16];
        std::snprintf(number, sizeof number, "M%06zu", i);
        return number + std::string(241, 'x');
    };
    std::vector<FakeMailbox> boxes(mailboxes);
    for (size_t i = 0; i < mailboxes; ++i) boxes[i].name = name(i);
    server_.SetWorld(AliceWorld(std::move(boxes)));
    WriteConfig("loglevel=1\nindexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually(
        [&] { return LogCount("[Indexer] Lines about index files not logged: ", 1) == 1; },
        kRunBound));
    Stop(pid);
    // The name in the prefix is quoted to 256 bytes; the path holds it whole.
    const std::string first =
        ") Lock index file failed: " + IndexPath(name(0)) + "-lock: File name too long";
    ExpectOwnLinesWithinTheRunsBudget(LogTexts(1), first, "[Entity][Mailbox] (~alice@example.com/M",
                                      std::string(241, 'x') + "-1.db", "-lock: File name too long",
                                      "index files", mailboxes, ReadFile(LogPath()).size());
}

// A message the server itself fails with 413 "Answer too large" is a failed read like any
// other: not stored, and fetched again by the next run, which indexes it. (Taken for our own
// bound, it was stored without its text and never fetched again.)
TEST_F(KestrelServerBoundsTest, TheServersAnswerTooLargeIsAFailedReadFetchedAgain) {
    server_.SetWorld(TwoAccountsWorld());
    const auto reads = std::make_shared<std::atomic<int>>(0);
    server_.SetScript([reads](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderRead" || request.Attribute("UID") != "3") return false;
        if (++*reads > 1) return false;
        reply.Fail("Answer too large", 413);
        return true;
    });
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    EXPECT_EQ(LogCount("[Entity][Message] (~alice@example.com/INBOX)(3) XIMSS folderRead request "
                       "failed: Answer too large",
                       3),
              1);
    EXPECT_EQ(IndexedUids("alice", "INBOX"), (std::vector<uint32_t>{1, 2, 4, 5}));
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    EXPECT_EQ(reads->load(), 2);
    EXPECT_EQ(IndexedUids("alice", "INBOX"), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

// While kestrel's handler is busy (each index file of alice's is locked by another program, so
// the opening of each waits two seconds for it), the server floods messages that carry an id,
// each of twenty thousand attributes (100 KB; parsed and kept, some 2 MB). They wait for the
// handler within the ceiling on what a connection holds, their attributes counted, so kestrel stops
// reading instead of holding them all; once the handler is free it takes them, and a stop ends
// it at once. (Without counting the queued elements, or their attributes, every element
// parsed meanwhile waited in memory: gigabytes.)
TEST_F(KestrelServerBoundsTest, ElementsWaitingForABusyHandlerStayWithinTheCeiling) {
    constexpr int kMailboxes = 8;
    FakeWorld world = SmallWorld();
    auto& alice = world.domains[0].accounts[0];
    alice.mailboxes.clear();
    for (int i = 1; i <= kMailboxes; ++i) {
        alice.mailboxes.push_back(BulkMailbox("Box" + std::to_string(i), 1, 2));
    }
    server_.SetWorld(world);
    // A first run writes the index files.
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    std::vector<sqlite3*> locks;
    for (int i = 1; i <= kMailboxes; ++i) {
        sqlite3* db = nullptr;
        const std::string path = IndexPath("Box" + std::to_string(i));
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK)
            << path;
        locks.push_back(db);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
            << path;
    }
    // The listing's answer, then elements with its id without end, while the mailboxes wait.
    server_.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList") return false;
        for (int i = 1; i <= kMailboxes; ++i) {
            reply.Send("<mailbox id=\"" + request.id + "\" mailbox=\"~alice@example.com/Box" +
                       std::to_string(i) + "\" Messages=\"3\" BoxSeq=\"1\" UIDNext=\"4\"/>");
        }
        reply.Ok();
        std::string flood = "<folderMessage id=\"" + request.id + "\" UID=\"1\"><EMail";
        for (int i = 0; i < 20000; ++i) flood += " a=\"\"";
        reply.Flood(flood + "/></folderMessage>");
        return true;
    });
    std::remove(LogPath().c_str());
    const pid_t pid = StartDaemon();
    const std::string waited = "[Entity][Mailbox] (~alice@example.com/Box";
    // Until every mailbox has waited out its lock and the flood has begun, or the flood has gone
    // far past the ceiling.
    const unsigned long long begun = 16ull << 20;
    ASSERT_TRUE(Eventually([&] {
        size_t failed = 0;
        for (const std::string& line : LogTexts(1)) {
            failed += line.rfind(waited, 0) == 0 &&
                      line.find(") Init index error: ") != std::string::npos;
        }
        return (failed == kMailboxes && server_.SentBytes() > begun) ||
               server_.SentBytes() >= (1ull << 30);
    }));
    const long peakKb = PeakRssKb(pid);
    for (sqlite3* db : locks) sqlite3_close(db);
    ExpectStopsAtOnce(pid);
    ExpectPeakBelowMb(peakKb, 256);
}

}  // namespace
}  // namespace Kestrel::Testing
