// VTIndex search: field names, separator sets per field, and the intersection of several
// words' lists in the first word's order.

#include <gtest/gtest.h>

#include "index/vt_index.h"
#include "index/vt_index_test_util.h"

namespace Kestrel::BTree {
namespace {

using Testing::FakeEmail;
using Uids = std::vector<uint32_t>;

class VTIndexSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Lists: alpha {5, 7, 9} in the body, beta {9, 5}, gamma {7}.
        Add(9, FakeEmail({"", "", "", "", "", "beta alpha"}));
        Add(5, FakeEmail({"", "", "", "", "", "alpha beta"}));
        Add(7, FakeEmail({"Alpha", "", "", "", "", "alpha gamma"}));
        Add(11, FakeEmail({"report.pdf", "Ann.Lee@Example.com", "bob@example.org", "carol", "dave",
                           "see report.pdf"}));
    }
    void Add(uint32_t uid, FakeEmail email) {
        ASSERT_FALSE(index.AddMessage(uid, 0, &email)) << index.GetError();
    }

    Testing::TempDir dir;
    VTIndex index{dir.Path("index.vt")};
};

TEST_F(VTIndexSearchTest, Filters) {
    struct Case {
        std::string filter;
        std::string field;
        Uids uids;
    } const cases[] = {
        // All fields: a UID once per field that lists the word, the subject's first.
        {"alpha", "", {7, 9, 5, 7}},
        {"alpha", "body", {9, 5, 7}},
        {"alpha", "Subject", {7}},
        {"ALPHA", "SUBJECT", {7}},
        {"alpha alpha", "", {7, 9, 5, 7}},
        // Later words keep the first word's order, each UID once.
        {"alpha beta", "body", {9, 5}},
        {"beta alpha", "body", {9, 5}},
        {"alpha beta", "", {9, 5}},
        {"gamma beta alpha", "body", {}},
        {"missing alpha", "body", {}},
        {"alpha missing", "body", {}},
        // Stop words and short tokens are not looked up.
        {"the alpha", "body", {9, 5, 7}},
        {"the an", "body", {}},
        {"", "", {}},
        // No date search here: "date" and unknown names search all fields.
        {"gamma", "date", {7}},
        {"gamma", "nonsense", {7}},
        // Addresses stay whole in the address fields and in all-field searches...
        {"ann.lee@example.com", "from", {11}},
        {"Ann.Lee@Example.com", "", {11}},
        {"bob@example.org", "to", {11}},
        {"carol", "cc", {11}},
        {"dave", "bcc", {11}},
        {"carol", "to", {}},
        // ...while subject and body were split at full stops.
        {"report.pdf", "subject", {11}},
        {"report.pdf", "body", {11}},
        {"report.pdf", "", {}},
        {"report", "", {11, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("filter '" + c.filter + "' field '" + c.field + "'");
        EXPECT_EQ(c.uids, index.Search(c.filter, c.field));
    }
}

TEST_F(VTIndexSearchTest, WordsLongerThanAKeyAreNeitherStoredNorFound) {
    if (!Testing::HaveUTF8Locale()) GTEST_SKIP() << "no en_US.UTF-8 locale";
    // 41 bytes after lower-casing: U+023A becomes the three-byte U+2C65.
    const std::string word = std::string(38, 'k') + "\xc8\xba";
    const auto sizeBefore = Testing::ReadFileBytes(dir.Path("index.vt")).size();
    Add(20, FakeEmail::Subject(word));
    EXPECT_EQ(sizeBefore, Testing::ReadFileBytes(dir.Path("index.vt")).size())
        << "no key, no list page; the UID list has room";
    EXPECT_TRUE(index.Search(word, "subject").empty());
    EXPECT_TRUE(index.Search(std::string(38, 'k'), "subject").empty());
}

}  // namespace
}  // namespace Kestrel::BTree
