// VTIndex opening, header, counters and the UID list, checked on the file's bytes.

#include "index/vt_index.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <sstream>

#include "index/vt_index_test_util.h"

namespace Kestrel::BTree {
namespace {

using Testing::FakeEmail;
using Testing::kPage;
using Testing::ReadFileBytes;
using Testing::TempDir;
using Testing::U32;

TEST(VTIndexOpenTest, FailuresLeaveAnObjectThatAnswersButStoresNothing) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string error;
    } const cases[] = {
        {"", "bad file name"},
        {dir.Path("missing/index.vt"), "failed to create file " + dir.Path("missing/index.vt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Covers an empty path and a path in a directory that does not exist.
        VTIndex index(c.path);
        EXPECT_FALSE(index.IsOk());
        EXPECT_EQ(c.error, index.GetError());
        EXPECT_EQ(0u, index.GetUidNext());
        EXPECT_EQ(0u, index.GetMessagesCount());
        EXPECT_TRUE(index.GetUids().empty());
        EXPECT_TRUE(index.Search("anything", "").empty());
        FakeEmail email = FakeEmail::Subject("anything");
        // True from AddMessage means failure.
        EXPECT_TRUE(index.AddMessage(1, 0, &email));
        // Nothing reaches a file, so the setters cannot report success; the error still
        // tells why the opening failed.
        EXPECT_TRUE(index.SetUidNext(7));
        // The in-memory value changes even though the setter reported failure.
        EXPECT_EQ(7u, index.GetUidNext());
        EXPECT_TRUE(index.SetMessagesCount(3));
        EXPECT_EQ(c.error, index.GetError());
        std::ostringstream out;
        // True here too, with nothing written out.
        EXPECT_TRUE(index.DumpTree(out));
        EXPECT_EQ("", out.str());
    }
}

TEST(VTIndexOpenTest, NewFileIsHeaderEmptyRootAndEmptyUidList) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    {
        VTIndex index(path);
        ASSERT_TRUE(index.IsOk()) << index.GetError();
        EXPECT_EQ("", index.GetError());
        EXPECT_EQ(0u, index.GetUidNext());
        EXPECT_EQ(0u, index.GetMessagesCount());
        EXPECT_TRUE(index.GetUids().empty());
    }
    std::vector<uint8_t> expected(3 * kPage, 0);
    // Header bytes 8 to 11 hold the root offset little-endian, so 0x10 at byte 9 reads as 0x1000 =
    // 4096; byte 13 likewise makes 0x2000 = 8192.
    expected[9] = 0x10;   // root at 4096
    expected[13] = 0x20;  // UID list at 8192
    EXPECT_EQ(expected, ReadFileBytes(path));
}

TEST(VTIndexOpenTest, ShortFileIsInitialisedAndLongFileIsReadUnchanged) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    { std::ofstream(path, std::ios::binary) << std::string(100, '\xff'); }
    {
        VTIndex index(path);
        ASSERT_TRUE(index.IsOk());
        EXPECT_EQ(0u, index.GetUidNext());
    }
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    std::vector<uint8_t> fresh(3 * kPage, 0);
    fresh[9] = 0x10;
    fresh[13] = 0x20;
    EXPECT_EQ(fresh, bytes) << "whatever a short file held is overwritten";

    // Now a file of 12288 bytes or more: opened and closed, it keeps every byte.
    {
        VTIndex index(path);
        FakeEmail email = FakeEmail::Subject("kestrel");
        ASSERT_FALSE(index.AddMessage(3, 0, &email));
        ASSERT_FALSE(index.SetUidNext(4));
    }
    bytes = ReadFileBytes(path);
    { VTIndex index(path); }
    EXPECT_EQ(bytes, ReadFileBytes(path));
}

TEST(VTIndexOpenTest, CountersPersistLittleEndianAcrossObjects) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    {
        VTIndex index(path);
        // A value with the top bit set checks that all 32 bits are stored unsigned.
        EXPECT_FALSE(index.SetUidNext(0x80000007u));
        EXPECT_FALSE(index.SetMessagesCount(0x01020304u));
        EXPECT_EQ(0x80000007u, index.GetUidNext());
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    const std::vector<uint8_t> header(bytes.begin(), bytes.begin() + 16);
    // 0x80000007 is stored as 07 00 00 80 and 0x01020304 as 04 03 02 01; the root and UID list
    // offsets follow unchanged.
    EXPECT_EQ((std::vector<uint8_t>{0x07, 0, 0, 0x80, 0x04, 0x03, 0x02, 0x01, 0, 0x10, 0, 0, 0,
                                    0x20, 0, 0}),
              header);
    VTIndex reopened(path);
    EXPECT_EQ(0x80000007u, reopened.GetUidNext());
    EXPECT_EQ(0x01020304u, reopened.GetMessagesCount());
}

TEST(VTIndexOpenTest, BatchCallsAndRemovalChangeNothing) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    VTIndex index(path);
    FakeEmail email = FakeEmail::Subject("kestrel");
    ASSERT_FALSE(index.AddMessage(5, 0, &email));
    const std::vector<uint8_t> before = ReadFileBytes(path);
    // Each call returns false, meaning success, and none touches the file; uid 5 is still found
    // after RemoveUids({5}).
    EXPECT_FALSE(index.PrepareInsert());
    EXPECT_FALSE(index.BeginTransaction());
    EXPECT_FALSE(index.EndTransaction());
    EXPECT_FALSE(index.Finalize());
    EXPECT_FALSE(index.RemoveUids({}));
    EXPECT_FALSE(index.RemoveUids({5}));
    EXPECT_EQ(before, ReadFileBytes(path));
    EXPECT_EQ(std::vector<uint32_t>{5}, index.Search("kestrel", ""));
}

TEST(VTIndexUidListTest, GetUidsHoldsTheListAsOpened) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    FakeEmail empty;
    {
        VTIndex index(path);
        ASSERT_FALSE(index.AddMessage(9, 0, &empty));
        ASSERT_FALSE(index.AddMessage(4, 0, &empty));
        // GetUids gives the list read at opening, so UIDs added during this object's life do not
        // show.
        EXPECT_TRUE(index.GetUids().empty());
    }
    VTIndex index(path);
    EXPECT_EQ((std::vector<uint32_t>{9, 4}), index.GetUids());
    // A UID added twice is listed twice: nothing checks for it.
    ASSERT_FALSE(index.AddMessage(9, 0, &empty));
    // A temporary object reads the file again and sees the third entry.
    EXPECT_EQ((std::vector<uint32_t>{9, 4, 9}), VTIndex(path).GetUids());
}

TEST(VTIndexUidListTest, The1024thUidAppendsAPageLinkedFromTheFullOne) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    FakeEmail empty;
    VTIndex index(path);
    for (uint32_t uid = 1; uid <= 1023; ++uid) ASSERT_FALSE(index.AddMessage(uid, 0, &empty));
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    ASSERT_EQ(3 * kPage, bytes.size()) << "1023 UIDs fit the first page";
    // The list page starts at 8192; slot 1022 at 4088 holds the 1023rd UID and bytes 4092 to 4095
    // the next link, still 0.
    EXPECT_EQ(1023u, U32(bytes, 2 * kPage + 4088));
    EXPECT_EQ(0u, U32(bytes, 2 * kPage + 4092));

    ASSERT_FALSE(index.AddMessage(1024, 0, &empty));
    ASSERT_FALSE(index.AddMessage(1025, 0, &empty));
    bytes = ReadFileBytes(path);
    ASSERT_EQ(4 * kPage, bytes.size());
    // The 1024th UID opens a page appended at 12288, the end of the three-page file, and the full
    // page's next link names it.
    EXPECT_EQ(3 * kPage, U32(bytes, 2 * kPage + 4092));
    EXPECT_EQ(1024u, U32(bytes, 3 * kPage));
    EXPECT_EQ(1025u, U32(bytes, 3 * kPage + 4));

    const std::vector<uint32_t> uids = VTIndex(path).GetUids();
    ASSERT_EQ(1025u, uids.size());
    for (uint32_t i = 0; i < uids.size(); ++i) ASSERT_EQ(i + 1, uids[i]);
}

TEST(VTIndexUidListTest, AChainOfFiveIsReadWithoutLookingAtNext) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    FakeEmail empty;
    {
        VTIndex index(path);
        for (uint32_t uid = 1; uid <= 5; ++uid) ASSERT_FALSE(index.AddMessage(uid, 0, &empty));
    }
    // A next link on a page that is not full is never followed, whatever it names.
    Testing::PatchU32(path, 2 * kPage + 4092, 0xFFFFF000u);
    VTIndex index(path);
    ASSERT_TRUE(index.IsOk()) << index.GetError();
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), index.GetUids());
}

TEST(VTIndexNodePageTest, AFortyByteWordFillsItsFieldAndReadsBackWhole) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    const std::string word(40, 'w');
    {
        VTIndex index(path);
        FakeEmail email = FakeEmail::Body(word);
        ASSERT_FALSE(index.AddMessage(6, 0, &email));
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    // Slot 0 of the root page: 40 bytes of word with no terminating zero, then six 4-byte heads at
    // 40 to 63.
    EXPECT_EQ(word, std::string(bytes.begin() + 4096, bytes.begin() + 4136));
    // Head 0 is the subject list, empty here.
    EXPECT_EQ(0u, U32(bytes, 4096 + 40));
    // Head 5, at 40 + 4 * 5 = 60, is the body list, on the page appended at 12288.
    EXPECT_EQ(3 * kPage, U32(bytes, 4096 + 60)) << "the body head follows the word directly";
    EXPECT_EQ(std::vector<uint32_t>{6}, VTIndex(path).Search(word, "body"));
}

TEST(VTIndexNodePageTest, ASlotStartingWithZeroEndsTheKeys) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    {
        VTIndex index(path);
        FakeEmail email = FakeEmail::Body("alpha bravo charlie");
        ASSERT_FALSE(index.AddMessage(1, 0, &email));
    }
    // Slot 1 (bravo) loses its first byte; charlie in slot 2 is no longer a key.
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    // Keys sit in sorted 64-byte slots, so bravo is slot 1 at 4160; clearing the low byte of the
    // little-endian word zeroes bravo's first byte.
    Testing::PatchU32(path, 4096 + 64, U32(bytes, 4096 + 64) & 0xFFFFFF00u);
    VTIndex index(path);
    std::ostringstream nodes;
    EXPECT_FALSE(index.DumpNode(nodes));
    // The reader stops at the empty slot, so only alpha is listed, and a leaf shows no children.
    EXPECT_EQ("***** Node 4096 *****\nKeys: alpha \nChildren: \n\n", nodes.str());
    EXPECT_EQ(std::vector<uint32_t>{1}, index.Search("alpha", ""));
    EXPECT_TRUE(index.Search("charlie", "").empty());
}

TEST(VTIndexAddTest, RefusedMessagesWriteNothing) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    VTIndex index(path);
    const std::vector<uint8_t> before = ReadFileBytes(path);
    FakeEmail email = FakeEmail::Subject("kestrel");
    // Uid 0 is refused as well as a null message, and the file stays as it was.
    EXPECT_TRUE(index.AddMessage(0, 0, &email));
    EXPECT_EQ("uid 0 cannot be indexed", index.GetError());
    EXPECT_TRUE(index.AddMessage(1, 0, nullptr));
    EXPECT_EQ("no message to add", index.GetError());
    EXPECT_EQ(before, ReadFileBytes(path));
}

// Writes past RLIMIT_FSIZE fail (SIGXFSZ ignored), as on a full disk.
class FileSizeLimit {
public:
    // Only the soft limit changes. With SIGXFSZ ignored, a write past the limit fails with an
    // error instead of ending the process.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Puts back the saved limit and handler so later tests can grow files.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, savedHandler_);
    }

private:
    rlimit saved_{};
    void (*savedHandler_)(int) = nullptr;
};

TEST(VTIndexAddTest, AFailedWriteIsReported) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    VTIndex index(path);
    FakeEmail first = FakeEmail::Subject("kestrel");
    ASSERT_FALSE(index.AddMessage(1, 0, &first));
    const size_t size = ReadFileBytes(path).size();

    FakeEmail second = FakeEmail::Subject("osprey");
    bool failed;
    {
        // The limit equals the current size, so any write that would grow the file fails.
        FileSizeLimit limit(size);
        failed = index.AddMessage(2, 0, &second);
    }
    EXPECT_TRUE(failed);
    // The failing write starts at the old end of the file.
    EXPECT_EQ("failed to write at " + std::to_string(size), index.GetError());
    EXPECT_TRUE(index.Search("osprey", "").empty());

    // Room again: the object carries on.
    ASSERT_FALSE(index.AddMessage(2, 0, &second)) << index.GetError();
    EXPECT_EQ(std::vector<uint32_t>{2}, index.Search("osprey", ""));
    EXPECT_EQ(std::vector<uint32_t>{1}, index.Search("kestrel", ""));
}

TEST(VTIndexAddTest, AFailedCounterWriteIsReported) {
    TempDir dir;
    const std::string path = dir.Path("index.vt");
    VTIndex index(path);
    bool failed;
    {
        // Even the header page cannot be rewritten below its own end.
        FileSizeLimit limit(100);
        failed = index.SetMessagesCount(3);
    }
    EXPECT_TRUE(failed);
    // The reported position is 0, the header's start, not 4, where the count sits.
    EXPECT_EQ("failed to write at 0", index.GetError());
}

}  // namespace
}  // namespace Kestrel::BTree
