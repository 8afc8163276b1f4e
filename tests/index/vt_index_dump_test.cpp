// VTIndex listings: the word listing and the node listing, line for line.

#include <gtest/gtest.h>

#include <sstream>

#include "index/vt_index.h"
#include "index/vt_index_test_util.h"

namespace Kestrel::BTree {
namespace {

using Testing::FakeEmail;

// Each helper expects success, meaning a false return, and reports GetError otherwise.
class VTIndexDumpTest : public ::testing::Test {
protected:
    void Add(uint32_t uid, FakeEmail email) {
        ASSERT_FALSE(index.AddMessage(uid, 0, &email)) << index.GetError();
    }
    std::string Tree() {
        std::ostringstream out;
        EXPECT_FALSE(index.DumpTree(out)) << index.GetError();
        return out.str();
    }
    std::string Nodes() {
        std::ostringstream out;
        EXPECT_FALSE(index.DumpNode(out)) << index.GetError();
        return out.str();
    }

    Testing::TempDir dir;
    VTIndex index{dir.Path("index.vt")};
};

TEST_F(VTIndexDumpTest, NewFile) {
    EXPECT_EQ("", Tree());
    // A new file lists no words, yet it already has an empty root node at 4096.
    EXPECT_EQ("***** Node 4096 *****\nKeys: \nChildren: \n\n", Nodes());
}

TEST_F(VTIndexDumpTest, AKeyListsEveryFieldWithItsUids) {
    Add(5, FakeEmail::Subject("kestrel"));
    // The six strings are subject, from, to, cc, bcc and body; "Kestrel" is lower-cased and joins
    // UID 5 under one key.
    Add(7, FakeEmail({"Kestrel", "", "", "", "", "kestrels"}));
    EXPECT_EQ(
        "***** kestrel *****\nSUBJECT: 5,7,\nFROM: \nTO: \nCC: \nBCC: \nBODY: \n"
        "***** kestrels *****\nSUBJECT: \nFROM: \nTO: \nCC: \nBCC: \nBODY: 7,\n",
        Tree());
    // A single leaf root holds both keys in sorted order and has no children.
    EXPECT_EQ("***** Node 4096 *****\nKeys: kestrel kestrels \nChildren: \n\n", Nodes());
}

TEST_F(VTIndexDumpTest, AfterARootSplit) {
    std::vector<std::string> words = Testing::Words(59);
    std::string body;
    for (const std::string& word : words) body += word + " ";
    Add(1, FakeEmail::Body(body));
    // Field 4 is bcc, so zulu is listed under BCC while the 59 words are listed under BODY.
    Add(2, FakeEmail::Field(4, "zulu"));
    words.push_back("zulu");

    std::string tree;
    for (const std::string& word : words) {
        tree += "***** " + word + " *****\nSUBJECT: \nFROM: \nTO: \nCC: \n";
        tree += word == "zulu" ? "BCC: 2,\nBODY: \n" : "BCC: \nBODY: 1,\n";
    }
    EXPECT_EQ(tree, Tree());

    const std::vector<uint8_t> bytes = Testing::ReadFileBytes(dir.Path("index.vt"));
    const uint32_t root = Testing::U32(bytes, 8);
    // The right half is appended just before the new root, so it sits one page below it.
    const uint32_t right = root - Testing::kPage;
    std::string left = "Keys: ", rightKeys = "Keys: ";
    // Key 29 moves up into the root, the left leaf keeps keys 0 to 28, and the right leaf gets 30
    // onward plus zulu.
    for (size_t i = 0; i < 29; ++i) left += words[i] + " ";
    for (size_t i = 30; i < words.size(); ++i) rightKeys += words[i] + " ";
    // The node listing shows the root first, then its children from left to right.
    EXPECT_EQ("***** Node " + std::to_string(root) + " *****\nKeys: " + words[29] +
                  " \nChildren: 4096 " + std::to_string(right) + " \n\n" +
                  "***** Node 4096 *****\n" + left + "\nChildren: \n\n" + "***** Node " +
                  std::to_string(right) + " *****\n" + rightKeys + "\nChildren: \n\n",
              Nodes());
}

}  // namespace
}  // namespace Kestrel::BTree
