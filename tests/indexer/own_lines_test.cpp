#include "indexer/own_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Kestrel::Entity {
namespace {

using Kind = OwnLines::Kind;

// Each kind has its own budget: past its lines, or its bytes as the log writes them, the rest of
// that kind are counted, and the other kinds are still written.
TEST(OwnLinesTest, EachKindWritesItsFirstLinesAndCountsTheRest) {
    const struct {
        const char* what;
        std::string line;
        uint64_t admitted;
    } cases[] = {
        {"short lines, up to their number", "x", 10},
        {"lines of 100 bytes, up to their bytes", std::string(100, 'x'), 5},
        {"lines of a byte more", std::string(101, 'x'), 4},
        // Measured as written: \x01 takes four bytes there.
        {"control bytes", std::string(25, '\x01'), 5},
    };
    for (const auto& c : cases) {
        OwnLines lines(OwnLines::Bounds{10, 500}, [] { return 3u; });
        for (uint64_t i = 0; i < c.admitted; ++i) {
            ASSERT_TRUE(lines.Admit(Kind::kIndexDirectories, 1, c.line)) << c.what << ": " << i;
        }
        EXPECT_FALSE(lines.Admit(Kind::kIndexDirectories, 1, c.line)) << c.what;
        // Once one is counted, so is every later one of the kind, however short.
        EXPECT_FALSE(lines.Admit(Kind::kIndexDirectories, 3, "x")) << c.what;
        // Not written at this level: neither admitted nor counted.
        EXPECT_FALSE(lines.Admit(Kind::kIndexDirectories, 4, "x")) << c.what;
        EXPECT_EQ(lines.Withheld(Kind::kIndexDirectories), 2u) << c.what;
        // The other kinds are not silenced.
        EXPECT_TRUE(lines.Admit(Kind::kIndexFiles, 1, c.line)) << c.what;
        EXPECT_EQ(lines.Withheld(Kind::kIndexFiles), 0u) << c.what;
    }
}

// The first line of a kind is written however long: it tells the cause of what is counted.
TEST(OwnLinesTest, TheFirstLineOfAKindIsAlwaysWritten) {
    OwnLines lines(OwnLines::Bounds{10, 100});
    EXPECT_TRUE(lines.Admit(Kind::kIndexFiles, 1, std::string(4096, 'x')));
    EXPECT_FALSE(lines.Admit(Kind::kIndexFiles, 1, "x"));
    EXPECT_TRUE(lines.Admit(Kind::kDomainDirectories, 1, std::string(4096, 'x')));
}

// One line for each kind that withheld any, with its count grouped by thousands.
TEST(OwnLinesTest, TellsEachKindsCount) {
    OwnLines lines(OwnLines::Bounds{1, 1 << 20});
    for (int i = 0; i < 999745; ++i) lines.Admit(Kind::kIndexDirectories, 1, "x");
    for (int i = 0; i < 3; ++i) lines.Admit(Kind::kMessagesWithoutText, 1, "x");
    std::vector<std::pair<unsigned, std::string>> told;
    lines.Tell(
        [&told](unsigned level, const std::string& text) { told.emplace_back(level, text); });
    EXPECT_EQ(told, (std::vector<std::pair<unsigned, std::string>>{
                        {1, "Lines about index directories not logged: 999,744"},
                        {1, "Lines about messages stored without their text not logged: 2"}}));
}

TEST(OwnLinesTest, GroupsCountsByThousands) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {999744, "999,744"}, {1234567, "1,234,567"}};
    for (const auto& c : cases) EXPECT_EQ(GroupedCount(c.first), c.second);
}

}  // namespace
}  // namespace Kestrel::Entity
