// Process-level tests of what the daemon holds for one mailbox: its peak memory against a
// mailbox of large messages, against a folder that claims four billion messages and against an
// index file planted with a huge schema, with every message indexed and a stop that comes at
// once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/kestrel_index_fixture.h"
#include "support/build_cost.h"
#include "support/prose.h"

namespace Kestrel::Testing {
namespace {

// A folderMessage answering request with the EMail element of message.
std::string FolderMessage(const FakeRequest& request, const FakeMessage& message) {
    return "<folderMessage id=\"" + request.id + "\" folder=\"" + request.Attribute("folder") +
           "\" UID=\"" + std::to_string(message.uid) + "\">" + message.email + "</folderMessage>";
}

class KestrelMemoryTest : public KestrelIndexTest {
protected:
    void SetUp() override {
        KestrelIndexTest::SetUp();
        // AddressSanitizer keeps what is freed in a quarantine of 256 MB, which would hide
        // what the daemon itself holds.
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment_["ASAN_OPTIONS"] =
            std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=8";
    }
};

// Legitimate messages of 1 MB of text each, as large as a folderRead asks for: a transaction
// of a thousand of them would hold some 1.3 GB of changed pages until its commit (690 MB for
// these 300). Committed every 32 MB of text, with the index's segments merged a few at a time,
// the daemon peaks at about 200 MB (280 MB with FTS3's own merge of 256 segments at once),
// and every message is indexed.
TEST_F(KestrelMemoryTest, AMailboxOfLargeMessagesIsIndexedWholeInBoundedMemory) {
    // A sanitizer's allocator makes SQLite's inserts some ten times slower: there, enough
    // for one commit by size, and under ThreadSanitizer, slower still (12 took 114 s on two
    // loaded cores), a few messages.
    const unsigned count = kThreadSanitizer ? 3 : kSlowdown > 1 ? 36 : 300;
    const size_t textBytes = 1000000;
    FakeMailbox inbox;
    inbox.name = "INBOX";
    // The world lists the messages; the script sends each one's text, made when it is asked
    // for, so that the test holds none of them.
    for (unsigned uid = 1; uid <= count; ++uid) {
        inbox.messages.push_back(MakeFakeMessage(uid, MinuteDate(uid), "Large", ""));
    }
    SetMailboxes({inbox});
    server_.SetRecording(false);
    server_.SetScript([textBytes](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderRead") return false;
        const unsigned uid = static_cast<unsigned>(std::stoul(request.Attribute("UID")));
        reply.Send(FolderMessage(
            request, MakeFakeMessage(uid, MinuteDate(uid), "Large message " + std::to_string(uid),
                                     Prose(uid, textBytes))));
        reply.Ok();
        return true;
    });
    WriteConfig("indexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    const long peakKb = PeakRssKb(pid);
    Stop(pid);

    EXPECT_EQ((IndexFile{Uids(1, count), count + 1, count}), ReadIndexFile(IndexPath("INBOX")));
    EXPECT_EQ(ErrorLines("error"), std::vector<std::string>{});
    EXPECT_EQ(ErrorLines("failed"), std::vector<std::string>{});
    ExpectPeakBelowMb(peakKb, 256);
}

// A folder that claims four billion messages and answers every browse with UIDs never seen
// before, each a message of a few bytes: the daemon says once that it browses only the
// newest positions, then fetches window after window, and holds no more after thirty
// windows than after three. (Without the windows every UID reported became a queued message
// entity before the first fetch, some 480 bytes each: gigabytes.) A stop ends it at once.
TEST_F(KestrelMemoryTest, AFolderClaimingFourBillionMessagesSizesNothing) {
    // The windows after which memory is read. ThreadSanitizer's build takes 12-20 s a window on
    // two loaded cores (36-58 s for the first three): there, after two and after four.
    const unsigned early = kThreadSanitizer ? 2 : 3;
    const unsigned windows = kThreadSanitizer ? 4 : kSlowdown > 1 ? 10 : 30;
    SetMailboxes({BulkMailbox("INBOX", 1, 2)});
    const std::string claimed = "4000000000";
    // The script's own: it may run on after a failed assertion ends this body.
    const auto browsed = std::make_shared<std::atomic<unsigned>>(0);
    server_.SetRecording(false);
    server_.SetScript([claimed, browsed](const FakeRequest& request, FakeReply& reply) {
        const std::string head =
            "id=\"" + request.id + "\" folder=\"" + request.Attribute("folder") + "\"";
        if (request.name == "folderOpen") {
            reply.Send("<folderReport " + head + " mode=\"init\" messages=\"" + claimed +
                       "\" UIDNext=\"4294967295\"/>");
        } else if (request.name == "folderBrowse") {
            const XMLNode range = request.element.GetChild(0);
            const unsigned long from = std::stoul(range.GetAttribute("from"));
            const unsigned long till = std::stoul(range.GetAttribute("till"));
            for (unsigned long position = from; position <= till; ++position) {
                reply.Send("<folderReport " + head + " index=\"" + std::to_string(position) +
                           "\" UID=\"" + std::to_string(position + 1) +
                           "\"><INTERNALDATE localTime=\"20200101T000000\"/></folderReport>");
            }
            ++*browsed;
        } else if (request.name == "folderRead") {
            const unsigned uid = static_cast<unsigned>(std::stoul(request.Attribute("UID")));
            reply.Send(FolderMessage(request, MakeFakeMessage(uid, "20200101T000000", "s", "b")));
        } else if (request.name != "folderClose") {
            return false;
        }
        reply.Ok();
        return true;
    });
    WriteConfig("indexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(server_.WaitFor([&] { return *browsed >= early; }, kRunBound));
    const long earlyKb = PeakRssKb(pid);
    ASSERT_TRUE(server_.WaitFor([&] { return *browsed >= windows; }, kRunBound));
    const long lateKb = PeakRssKb(pid);
    ExpectStopsAtOnce(pid);
    EXPECT_EQ(LogCount("[Entity][Mailbox] (~alice@example.com/INBOX) Too many messages in "
                       "folder: 4000000000, indexing the newest 10000000",
                       1),
              1);
    if (HavePeakRss()) {
        EXPECT_GT(earlyKb, 0);
        EXPECT_LT(lateKb - earlyKb, 16 * 1024 * kMemoryPerByte) << "KB";
        EXPECT_LT(lateKb, 64 * 1024 * kMemoryPerByte) << "KB";
    }
}

// A file planted with a schema far larger than ours costs the run what any file rebuilt for its
// schema does: refused from its pages, also when the schema lies in a write-ahead log beside
// it, with one line, and rebuilt in the same run, in about the time and memory of a run that
// meets one view too many. Parsed first, 200,000 views took the run over a minute and SQLite
// 112 MB, 2,000 views of 25 KB some 100 MB.
TEST_F(KestrelMemoryTest, AFilePlantedWithAHugeSchemaCostsWhatAnyRebuiltFileDoes) {
    const std::string path = IndexPath("INBOX");
    SetMailboxes({BulkMailbox("INBOX", 1, 300)});
    WriteConfig("indexperiod=100000\n");
    double rebuiltSeconds = 0;
    long rebuiltKb = 0;
    bool first = true;
    // The first: what any rebuilt file costs.
    for (const auto& c : PlantedSchemas()) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Path("base"));
        Seed(path, Uids(1, 250), 251);
        ASSERT_EQ(Plant(path, c), "");
        std::remove(LogPath().c_str());

        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = StartDaemon();
        ASSERT_TRUE(
            Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        const long peakKb = PeakRssKb(pid);
        Stop(pid);

        EXPECT_EQ(ErrorLines("/INBOX)"),
                  std::vector<std::string>{"[Entity][Mailbox] (~alice@example.com/INBOX) "
                                           "Damaged index file, rebuilding: " +
                                           path + ": unexpected schema: view"});
        EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 300), 301, 300}));
        EXPECT_FALSE(PathExists(path + "-wal"));
        if (first) {
            first = false;
            rebuiltSeconds = seconds.count();
            rebuiltKb = peakKb;
            continue;
        }
        EXPECT_LT(seconds.count(), 2 * rebuiltSeconds + 2 * kSlowdown);
        if (HavePeakRss()) {
            EXPECT_LT(peakKb, rebuiltKb + 16 * 1024 * kMemoryPerByte) << "KB";
        }
    }
}

}  // namespace
}  // namespace Kestrel::Testing
