#include "ximss/received_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace Kestrel {
namespace XIMSS {
namespace {

// A quote takes at most 4 KB of the log file, however the file writes what it quotes.
TEST(ReceivedLinesTest, QuotesAtMost4KBAsWrittenAndTheSize) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const struct {
        const char* what;
        std::string text;
        std::string quoted;
    } cases[] = {
        {"short", "<foo/>", "<foo/>"},
        {"exactly 4 KB", std::string(4096, 'x'), std::string(4096, 'x')},
        {"a byte more", std::string(4097, 'x'), std::string(4096, 'x') + " ... (4097 bytes)"},
        {"a character across the cut", std::string(4095, 'x') + euro + "y",
         std::string(4095, 'x') + " ... (4099 bytes)"},
        {"a character up to the cut", std::string(4093, 'x') + euro + "yz",
         std::string(4093, 'x') + euro + " ... (4098 bytes)"},
        {"20 MB", std::string(20 << 20, 'x'),
         std::string(4096, 'x') + " ... (" + std::to_string(20 << 20) + " bytes)"},
        // Measured as the log writes it: \x01 takes four bytes there, TAB two.
        {"control bytes", std::string(2000, '\x01'),
         std::string(1024, '\x01') + " ... (2000 bytes)"},
        {"control bytes that fit", std::string(1024, '\x01'), std::string(1024, '\x01')},
        {"tabs", std::string(2049, '\t'), std::string(2048, '\t') + " ... (2049 bytes)"},
        {"a tab across the cut", std::string(4095, 'x') + "\t",
         std::string(4095, 'x') + " ... (4096 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReceivedLines::Quote(c.text), c.quoted) << c.what;
    }
}

// The first 256 lines that the log writes pass, the rest are counted; a line the log would
// not write at its level neither passes nor counts.
TEST(ReceivedLinesTest, AdmitsTheFirstLinesTheLogWritesAndCountsTheRest) {
    ReceivedLines lines([] { return 3u; });
    EXPECT_FALSE(lines.Admit(4, "x"));
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(lines.Admit(i % 2 ? 1 : 3, "x")) << i;
    EXPECT_EQ(lines.Withheld(), 0u);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(lines.Admit(1, "x"));
    EXPECT_FALSE(lines.Admit(5, "x"));
    EXPECT_EQ(lines.Withheld(), 10u);

    ReceivedLines everyLevel;
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(everyLevel.Admit(5, "x"));
    EXPECT_FALSE(everyLevel.Admit(0, "x"));
    EXPECT_EQ(everyLevel.Withheld(), 1u);
}

// Past half a megabyte of lines, as the log file writes them, the rest are counted too: long
// lines stop the budget before their number does.
TEST(ReceivedLinesTest, AdmitsLinesUntilTheirTextsTakeHalfAMegabyte) {
    const struct {
        const char* what;
        std::string line;
        uint64_t admitted;
    } cases[] = {
        {"short lines, up to their number", "x", 256},
        {"4 KB lines", std::string(4096, 'x'), 128},
        {"lines of a byte less", std::string(4095, 'x'), 128},
        {"lines of a byte more", std::string(4097, 'x'), 127},
        // Measured as the log writes them: \x01 takes four bytes there, TAB two.
        {"control bytes", std::string(4096, '\x01'), 32},
        {"tabs", std::string(4096, '\t'), 64},
    };
    for (const auto& c : cases) {
        ReceivedLines lines([] { return 3u; });
        for (uint64_t i = 0; i < c.admitted; ++i) {
            ASSERT_TRUE(lines.Admit(1, c.line)) << c.what << ": line " << i;
        }
        EXPECT_FALSE(lines.Admit(1, c.line)) << c.what;
        EXPECT_FALSE(lines.Admit(1, "x")) << c.what;
        // Not written at this level: neither admitted nor counted, however long.
        EXPECT_FALSE(lines.Admit(4, std::string(1 << 20, 'x'))) << c.what;
        EXPECT_EQ(lines.Withheld(), 2u) << c.what;
    }
}

// A line that would take the texts past the total is counted, and so is every line after it,
// however short: what is written is the connection's first lines.
TEST(ReceivedLinesTest, ALineThatDoesNotFitSpendsTheBudget) {
    ReceivedLines lines;
    for (int i = 0; i < 127; ++i) ASSERT_TRUE(lines.Admit(1, std::string(4096, 'x'))) << i;
    EXPECT_FALSE(lines.Admit(1, std::string(5000, 'x')));
    EXPECT_FALSE(lines.Admit(1, "x"));
    EXPECT_EQ(lines.Withheld(), 2u);
}

// A name in a line's prefix is quoted to 256 bytes, with the same mark.
TEST(ReceivedLinesTest, QuotesNamesTo256Bytes) {
    const struct {
        std::string name;
        std::string quoted;
    } cases[] = {
        {"example.com", "example.com"},
        {std::string(256, 'd'), std::string(256, 'd')},
        {std::string(10240, 'd'), std::string(256, 'd') + " ... (10240 bytes)"},
        {std::string(200, '\x01'), std::string(64, '\x01') + " ... (200 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReceivedLines::QuoteName(c.name), c.quoted) << c.name.size();
    }
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
