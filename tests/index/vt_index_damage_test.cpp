// VTIndex on damaged files: a loop in a chain or in the tree, an offset past the end and a
// node whose counts do not fit end each walk with an error text instead of looping or
// reading outside the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "index/vt_index.h"
#include "index/vt_index_test_util.h"

namespace Kestrel::BTree {
namespace {

using Testing::FakeEmail;
using Testing::kPage;
using Testing::PatchU32;

class VTIndexDamageTest : public ::testing::Test {
protected:
    // A two-level tree: root [qabd], leaves q0..q28 at 4096 and q30..q58 + zulu at right;
    // qaaa's body list at 12288.
    void SetUp() override {
        // Fifty-nine body words fill one node, and adding zulu splits it, which gives the
        // two-level tree described above.
        VTIndex index(path);
        std::string body;
        for (const std::string& word : words) body += word + " ";
        FakeEmail first = FakeEmail::Body(body), second = FakeEmail::Subject("zulu");
        ASSERT_FALSE(index.AddMessage(1, 0, &first));
        ASSERT_FALSE(index.AddMessage(2, 0, &second));
        const std::vector<uint8_t> bytes = Testing::ReadFileBytes(path);
        // The header keeps the root's offset at byte 8.
        root = Testing::U32(bytes, 8);
        // The right leaf is the root's second child, read from the node page's child list.
        right = Testing::ReadNodePage(bytes, root).children.at(1);
        // The file length is the first offset past the end, used by the out-of-range cases.
        size = static_cast<uint32_t>(bytes.size());
    }

    // Every entry of the list page at offset in use, and next pointing at next.
    void FillListPage(uint32_t offset, uint32_t next) {
        // There are 1023 four-byte entries holding the values 100 upward, which fill bytes 0 to
        // 4091; the next link is the last word, at 4092.
        for (uint32_t i = 0; i < 1023; ++i) PatchU32(path, offset + 4 * i, 100 + i);
        PatchU32(path, offset + 4092, next);
    }

    Testing::TempDir dir;
    // path, root, right and size are filled before each test and shared by its cases.
    std::string path = dir.Path("index.vt");
    std::vector<std::string> words = Testing::Words(59);
    uint32_t root = 0, right = 0, size = 0;
};

// Damage that the constructor reads (the header's root and UID list offsets, and the root page)
// must stop the file from opening at all.
TEST_F(VTIndexDamageTest, DamagedHeaderOrRootRefusesToOpen) {
    struct Case {
        const char* what;
        std::function<void()> patch;
        std::function<std::string()> error;
    } const cases[] = {
        {"root past the end", [&] { PatchU32(path, 8, 0x10000000); },
         [] { return std::string("bad page offset 268435456"); }},
        {"root is the header", [&] { PatchU32(path, 8, 0); },
         [] { return std::string("bad page offset 0"); }},
        {"root on the last partial page", [&] { std::filesystem::resize_file(path, root + 100); },
         [&] { return "bad page offset " + std::to_string(root); }},
        {"UID list past the end", [&] { PatchU32(path, 12, size); },
         [&] { return "bad page offset " + std::to_string(size); }},
        {"UID list loops on itself", [&] { FillListPage(8192, 8192); },
         [] { return std::string("page 8192 visited twice"); }},
        {"root with more children than keys allow", [&] { PatchU32(path, root + 3776 + 8, 4096); },
         [&] { return "bad node page " + std::to_string(root); }},
    };
    // The undamaged bytes are written back before each case, so patches from earlier cases never
    // accumulate.
    const std::vector<uint8_t> original = Testing::ReadFileBytes(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Testing::WriteFileBytes(path, original);
        c.patch();
        VTIndex index(path);
        EXPECT_FALSE(index.IsOk());
        EXPECT_EQ(c.error(), index.GetError());
        EXPECT_EQ(IIndex::Failure::kDamaged, index.LastFailure());
        // A failed object still answers: a search returns nothing and keeps the damaged failure,
        // and AddMessage returns true for failure.
        EXPECT_TRUE(index.Search("zulu", "").empty());
        EXPECT_EQ(IIndex::Failure::kDamaged, index.LastFailure());
        FakeEmail email = FakeEmail::Subject("zulu");
        EXPECT_TRUE(index.AddMessage(3, 0, &email));
    }
}

// Each walk, and the check, which walks everything.
TEST_F(VTIndexDamageTest, DamagedPagesEndEachWalkWithAnError) {
    struct Case {
        const char* what;
        std::function<void()> patch;
        std::function<std::string()> error;
        std::string word;       // searched, then added in the subject
        bool nodeListingFails;  // the node listing reads no posting lists
    } const cases[] = {
        {"child past the end", [&] { PatchU32(path, root + 3776 + 4, 0x7FFFF000); },
         [] { return std::string("bad page offset 2147479552"); }, "zulu", true},
        {"child inside the header", [&] { PatchU32(path, root + 3776 + 4, 12); },
         [] { return std::string("bad page offset 12"); }, "zulu", true},
        {"child is its own parent", [&] { PatchU32(path, root + 3776 + 4, root); },
         [&] { return "page " + std::to_string(root) + " visited twice"; }, "zulu", true},
        {"leaf turned into an inner node of the wrong size",
         [&] { PatchU32(path, right + 3776, 4096); },
         [&] { return "bad node page " + std::to_string(right); }, "zulu", true},
        {"posting list loops on itself", [&] { FillListPage(12288, 12288); },
         [] { return std::string("page 12288 visited twice"); }, "qaaa", false},
        {"posting list runs past the end", [&] { FillListPage(12288, 0x7FFFF000); },
         [] { return std::string("bad page offset 2147479552"); }, "qaaa", false},
        {"posting list head inside the header", [&] { PatchU32(path, 4096 + 40 + 20, 100); },
         [] { return std::string("bad page offset 100"); }, "qaaa", false},
    };
    const std::vector<uint8_t> original = Testing::ReadFileBytes(path);
    // The undamaged file passes Check, which returns false when no error is found.
    EXPECT_FALSE(VTIndex(path).Check());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Testing::WriteFileBytes(path, original);
        c.patch();
        const std::string error = c.error();
        {
            VTIndex index(path);
            EXPECT_TRUE(index.Check());
            EXPECT_EQ(error, index.GetError());
            EXPECT_EQ(IIndex::Failure::kDamaged, index.LastFailure());
        }
        {
            VTIndex index(path);
            ASSERT_TRUE(index.IsOk()) << index.GetError();
            EXPECT_TRUE(index.Search(c.word, "").empty());
            EXPECT_EQ(error, index.GetError());
            EXPECT_EQ(IIndex::Failure::kDamaged, index.LastFailure());
        }
        {
            VTIndex index(path);
            FakeEmail email = FakeEmail::Body(c.word);
            EXPECT_TRUE(index.AddMessage(3, 0, &email));
            EXPECT_EQ(error, index.GetError());
            EXPECT_EQ(IIndex::Failure::kDamaged, index.LastFailure());
        }
        {
            VTIndex index(path);
            std::ostringstream tree, nodes;
            EXPECT_TRUE(index.DumpTree(tree));
            EXPECT_EQ(error, index.GetError());
            // DumpNode reads node pages only, so it fails only for the tree cases; a damaged
            // posting list goes unnoticed there.
            EXPECT_EQ(c.nodeListingFails, index.DumpNode(nodes));
        }
    }
}

TEST_F(VTIndexDamageTest, NodeListingVisitsEveryPageOnce) {
    // Both children name the left leaf: lookups stay bounded, the listing stops there.
    PatchU32(path, root + 3776 + 4, 4096);
    VTIndex index(path);
    // words[0] sits in the left leaf, so the search succeeds and reports no failure despite the
    // patch.
    EXPECT_EQ(std::vector<uint32_t>{1}, index.Search(words[0], ""));
    EXPECT_EQ(IIndex::Failure::kNone, index.LastFailure());
    std::ostringstream nodes;
    EXPECT_TRUE(index.DumpNode(nodes));
    EXPECT_EQ("page 4096 visited twice", index.GetError());
    const std::string listing = nodes.str();
    // Each node header has ten asterisks, so dividing the count by ten gives the number of pages
    // listed.
    EXPECT_EQ(2, std::count(listing.begin(), listing.end(), '*') / 10)
        << "the root and the leaf once: " << listing;
}

}  // namespace
}  // namespace Kestrel::BTree
