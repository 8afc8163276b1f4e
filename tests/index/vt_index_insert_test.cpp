// VTIndex insertion, checked on the file's pages: keys and posting pages, node splits at
// the root and below it, and posting chains that outgrow their first page.

#include <gtest/gtest.h>

#include "index/vt_index.h"
#include "index/vt_index_test_util.h"

namespace Kestrel::BTree {
namespace {

using Testing::FakeEmail;
using Testing::kPage;
using Testing::ReadFileBytes;
using Testing::ReadNodePage;
using Testing::U32;
using Heads = std::array<uint32_t, 6>;
using Uids = std::vector<uint32_t>;

// Joins the half-open range [from, to) and puts a space after each word.
std::string JoinWords(const std::vector<std::string>& words, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i) text += words[i] + " ";
    return text;
}

// index is a pointer, so a test can swap in a fresh object that reads only what is on disk.
class VTIndexInsertTest : public ::testing::Test {
protected:
    void Add(uint32_t uid, FakeEmail email) {
        ASSERT_FALSE(index->AddMessage(uid, 0, &email)) << index->GetError();
    }
    std::vector<uint8_t> Bytes() { return ReadFileBytes(path); }

    Testing::TempDir dir;
    std::string path = dir.Path("index.vt");
    std::unique_ptr<VTIndex> index = std::make_unique<VTIndex>(path);
};

TEST_F(VTIndexInsertTest, FirstMessageIntoANewFile) {
    Add(7, FakeEmail::Subject("Kestrel"));
    const std::vector<uint8_t> bytes = Bytes();
    // There are four pages: the header, the root node at 4096, the UID list at 8192 and the
    // subject posting page at 12288.
    ASSERT_EQ(4 * kPage, bytes.size());
    const Testing::Header header = Testing::ReadHeader(bytes);
    EXPECT_EQ(4096u, header.rootOffset);
    EXPECT_EQ(8192u, header.uidListOffset);

    const Testing::NodePage root = ReadNodePage(bytes, 4096);
    EXPECT_EQ(std::vector<std::string>{"kestrel"}, root.words);
    // Each key has six heads in the order subject, from, to, cc, bcc, body; zero means the field
    // has no list yet.
    EXPECT_EQ((Heads{12288, 0, 0, 0, 0, 0}), root.heads[0]);
    EXPECT_TRUE(root.children.empty());
    // The slot is the word, zero padding and the heads: nothing else on the page.
    std::vector<uint8_t> page(bytes.begin() + 4096, bytes.begin() + 8192);
    std::vector<uint8_t> expected(4096, 0);
    std::copy_n("kestrel", 7, expected.begin());
    // 12288 is 0x3000, so in little-endian order only the second byte of the head is nonzero.
    expected[41] = 0x30;  // 12288 little-endian at byte 40
    EXPECT_EQ(expected, page);

    EXPECT_EQ(Uids{7}, Testing::ReadChain(bytes, 12288));
    // The UID list records every added message, whatever the fields hold.
    EXPECT_EQ(Uids{7}, Testing::ReadChain(bytes, 8192));
}

TEST_F(VTIndexInsertTest, ListsStartPerFieldAndGrowInPlace) {
    Add(1, FakeEmail({"kestrel", "", "", "", "", "a kestrel, kestrel and KESTREL"}));
    std::vector<uint8_t> bytes = Bytes();
    // The pages are the header, root, UID list, the subject list at 12288 and the body list at
    // 16384.
    ASSERT_EQ(5 * kPage, bytes.size()) << "one key, a posting page per field";
    EXPECT_EQ((Heads{12288, 0, 0, 0, 0, 16384}), ReadNodePage(bytes, 4096).heads[0]);
    EXPECT_EQ(Uids{1}, Testing::ReadChain(bytes, 16384)) << "a repeated word is posted once";

    // A field without a list yet: a page is appended and the node page names it.
    Add(2, FakeEmail::Field(1, "kestrel@example.org"));
    Add(3, FakeEmail::Field(1, "Kestrel"));
    bytes = Bytes();
    ASSERT_EQ(7 * kPage, bytes.size());
    const Testing::NodePage root = ReadNodePage(bytes, 4096);
    ASSERT_EQ((std::vector<std::string>{"kestrel", "kestrel@example.org"}), root.words);
    EXPECT_EQ((Heads{12288, 24576, 0, 0, 0, 16384}), root.heads[0]);
    EXPECT_EQ((Uids{3}), Testing::ReadChain(bytes, 24576));

    // An existing list takes the next UID without a new page.
    Add(4, FakeEmail::Subject("kestrel"));
    Add(4, FakeEmail::Subject("kestrel"));
    bytes = Bytes();
    EXPECT_EQ(7 * kPage, bytes.size());
    EXPECT_EQ((Uids{1, 4, 4}), Testing::ReadChain(bytes, 12288)) << "no check for a known UID";
    EXPECT_EQ((Uids{1, 2, 3, 4, 4}), Testing::ReadChain(bytes, 8192));
}

TEST_F(VTIndexInsertTest, The1024thPostingAppendsAPageLinkedFromTheFullOne) {
    // 1023 UIDs fill a page exactly (1023 times 4 is 4092 bytes), and the next link at byte 4092
    // stays 0.
    for (uint32_t uid = 1; uid <= 1023; ++uid) Add(uid, FakeEmail::Subject("kestrel"));
    std::vector<uint8_t> bytes = Bytes();
    ASSERT_EQ(4 * kPage, bytes.size());
    EXPECT_EQ(0u, U32(bytes, 12288 + 4092));

    // The 1024th UID overflows both the posting page and the UID list, so each gets a new page
    // linked from its full page's next word.
    Add(1024, FakeEmail::Subject("kestrel"));
    bytes = Bytes();
    ASSERT_EQ(6 * kPage, bytes.size()) << "a posting page, then a UID list page";
    EXPECT_EQ(4 * kPage, U32(bytes, 12288 + 4092));
    EXPECT_EQ(1024u, U32(bytes, 4 * kPage));
    EXPECT_EQ(5 * kPage, U32(bytes, 8192 + 4092));

    Uids all(1024);
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i + 1;
    EXPECT_EQ(all, index->Search("kestrel", "subject"));
    // A fresh object reads the two-page chain from disk and finds the same 1024 UIDs through the
    // all-fields search.
    EXPECT_EQ(all, VTIndex(path).Search("kestrel", ""));
}

// The 59 words fill the root node, and inserting zulu first splits it, then adds zulu to the right
// half.
TEST_F(VTIndexInsertTest, AFullRootSplitsBeforeTheNextWord) {
    const std::vector<std::string> words = Testing::Words(59);
    Add(1, FakeEmail::Body(JoinWords(words, 0, 59)));
    std::vector<uint8_t> bytes = Bytes();
    const uint32_t end = static_cast<uint32_t>(bytes.size());
    ASSERT_EQ(59u, ReadNodePage(bytes, 4096).words.size());

    Add(2, FakeEmail::Subject("zulu"));
    bytes = Bytes();
    // The new pages are appended in order: the right half at end, the new root at end + kPage and
    // zulu's posting page at end + 2 * kPage.
    ASSERT_EQ(end + 3 * kPage, bytes.size()) << "right half, new root, posting page";
    const uint32_t right = end, newRoot = end + kPage;
    EXPECT_EQ(newRoot, U32(bytes, 8));

    const Testing::NodePage root = ReadNodePage(bytes, newRoot);
    EXPECT_EQ(std::vector<std::string>{words[29]}, root.words);
    EXPECT_EQ((Uids{4096, right}), root.children);
    const Testing::NodePage left = ReadNodePage(bytes, 4096);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 29), left.words);
    EXPECT_TRUE(left.children.empty());
    std::vector<std::string> rightWords(words.begin() + 30, words.end());
    rightWords.push_back("zulu");
    EXPECT_EQ(rightWords, ReadNodePage(bytes, right).words);
    // zulu is the last key of the right half, and its subject head names the page appended after
    // the new root.
    EXPECT_EQ(end + 2 * kPage, ReadNodePage(bytes, right).heads.back()[0]);

    // A new object starts from the new root.
    index = std::make_unique<VTIndex>(path);
    for (const std::string& word : {words[0], words[29], words[58], std::string("zulu")}) {
        EXPECT_EQ(Uids{word == "zulu" ? 2u : 1u}, index->Search(word, "")) << word;
    }
}

// words[29] moves up into the root during the split, so its new from list is named from the root's
// slot and not from a leaf.
TEST_F(VTIndexInsertTest, AWordEqualToTheMiddleKeyIsPostedAfterTheSplit) {
    const std::vector<std::string> words = Testing::Words(59);
    Add(1, FakeEmail::Body(JoinWords(words, 0, 59)));
    const uint32_t end = static_cast<uint32_t>(Bytes().size());

    Add(2, FakeEmail::Field(1, words[29]));
    const std::vector<uint8_t> bytes = Bytes();
    ASSERT_EQ(end + 3 * kPage, bytes.size()) << "right half, new root, list page for from";
    const Testing::NodePage root = ReadNodePage(bytes, end + kPage);
    ASSERT_EQ(std::vector<std::string>{words[29]}, root.words);
    // root.heads[0][1] is the from head of the root's only key.
    EXPECT_EQ(end + 2 * kPage, root.heads[0][1]);

    const Testing::TreeCheck tree = Testing::CheckTree(bytes);
    EXPECT_EQ("", tree.problem);
    EXPECT_EQ(words, tree.words) << "each word once";
    // The results follow field order (from, then body) rather than UID order.
    EXPECT_EQ((Uids{2, 1}), index->Search(words[29], "")) << "the from list before the body's";
}

// A full node below the root splits while the insert descends, so the root gains a key and a child
// instead of being replaced.
TEST_F(VTIndexInsertTest, AFullLeafBelowTheRootSplitsOnTheWayDown) {
    // 59 q-words split the root into q0..q28 | q29 | q30..q58; then 30 r-words fill the right
    // leaf to 59 keys, and the next r-word splits it at its key 29, r0.
    const std::vector<std::string> q = Testing::Words(59, "q"), r = Testing::Words(31, "r");
    Add(1, FakeEmail::Body(JoinWords(q, 0, 59)));
    Add(2, FakeEmail::Body(JoinWords(r, 0, 30)));
    std::vector<uint8_t> bytes = Bytes();
    const uint32_t rootOffset = U32(bytes, 8);
    const Testing::NodePage before = ReadNodePage(bytes, rootOffset);
    ASSERT_EQ(2u, before.children.size());
    ASSERT_EQ(59u, ReadNodePage(bytes, before.children[1]).words.size());
    const uint32_t end = static_cast<uint32_t>(bytes.size());

    Add(3, FakeEmail::Body(r[30]));
    bytes = Bytes();
    // Only two pages are added, because the UID list is not yet full.
    ASSERT_EQ(end + 2 * kPage, bytes.size()) << "new right half, then the word's list page";
    EXPECT_EQ(rootOffset, U32(bytes, 8)) << "the root stays where it was";
    const Testing::NodePage root = ReadNodePage(bytes, rootOffset);
    EXPECT_EQ((std::vector<std::string>{q[29], r[0]}), root.words);
    // The old right leaf keeps its offset as the middle child, and the new right half at end
    // becomes the third child.
    EXPECT_EQ((Uids{4096, before.children[1], end}), root.children);

    const Testing::NodePage left = ReadNodePage(bytes, before.children[1]);
    const Testing::NodePage right = ReadNodePage(bytes, end);
    EXPECT_TRUE(left.children.empty());
    EXPECT_TRUE(right.children.empty());
    EXPECT_EQ(std::vector<std::string>(q.begin() + 30, q.end()), left.words);
    EXPECT_EQ(std::vector<std::string>(r.begin() + 1, r.end()), right.words);

    const Testing::TreeCheck tree = Testing::CheckTree(bytes);
    EXPECT_EQ("", tree.problem);
    // The count is 29 + 29 + 30 leaf keys plus 2 root keys, which is all 90 words with none
    // repeated.
    EXPECT_EQ(90u, tree.words.size());
    EXPECT_EQ(Uids{3}, index->Search(r[30], "body"));
    EXPECT_EQ(Uids{2}, VTIndex(path).Search(r[0], "body"));
}

}  // namespace
}  // namespace Kestrel::BTree
