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
    EXPECT_FALSE(lines.Admit(4));
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(lines.Admit(i % 2 ? 1 : 3)) << i;
    EXPECT_EQ(lines.Withheld(), 0u);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(lines.Admit(1));
    EXPECT_FALSE(lines.Admit(5));
    EXPECT_EQ(lines.Withheld(), 10u);

    ReceivedLines everyLevel;
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(everyLevel.Admit(5));
    EXPECT_FALSE(everyLevel.Admit(0));
    EXPECT_EQ(everyLevel.Withheld(), 1u);
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
