// VTIndex word splitter: the word rules, the two separator sets, the deleted characters and
// the stop words.

#include <gtest/gtest.h>

#include <set>

#include "foundation/text.h"
#include "index/vt_index.h"
#include "index/vt_index_format.h"
#include "index/vt_index_test_util.h"

namespace Kestrel::BTree {
namespace {

using Words = std::vector<std::string>;

class VTIndexWordsTest : public ::testing::Test {
protected:
    // The 3 is the shortest word kept, counted in characters rather than bytes: "Re" is dropped,
    // and so is a two-letter Cyrillic word even though it takes four bytes.
    Words Text(const std::string& text) {
        return index.Tokenize(text, 3, VTIndex::kTextSeparators);
    }
    Words Address(const std::string& text) {
        return index.Tokenize(text, 3, VTIndex::kAddressSeparators);
    }

    Testing::TempDir dir;
    VTIndex index{dir.Path("index.vt")};
};

TEST_F(VTIndexWordsTest, WordRules) {
    const std::string letters40(40, 'k');
    struct Case {
        const char* what;
        std::string text;
        bool address;
        Words words;
        // Lower-casing non-ASCII letters, and matching the stop words they form, depends on a
        // UTF-8 locale, so these cases are skipped where none is installed.
        bool needsLocale = false;
    } const cases[] = {
        {"stop word dropped", "The quick brown fox", false, {"quick", "brown", "fox"}},
        {"two bytes too short", "Re: Meeting", false, {"meeting"}},
        {"one word per spelling", "Report report REPORT", false, {"report"}},
        {"first occurrence order",
         "Beta alpha BETA gamma alpha",
         false,
         {"beta", "alpha", "gamma"}},
        {"only a stop word", "Hello", false, {}},
        {"apostrophe deleted in texts", "don't", false, {"dont"}},
        {"deletion yields a stop word", "can't", false, {}},
        {"apostrophe separates addresses", "don't", true, {"don"}},
        {"numbers, dates and rules", "2019-12-31 555_1234 --- 2_0", false, {}},
        {"hex and binary prefixes", "0x1f40 0b1010 0bar", false, {}},
        {"capital X is no prefix", "0Xab", false, {"0xab"}},
        {"digits inside a word", "mp3 x86_64", false, {"mp3", "x86_64"}},
        {"41 bytes", letters40 + "k", false, {}},
        {"40 bytes", letters40, false, {letters40}},
        {"separators only", " .,;:\t\r\n ", false, {}},
        {"empty", "", false, {}},
        {"address whole in address fields", "Ann.Lee@Example.com", true, {"ann.lee@example.com"}},
        {"address in parts in texts", "Ann.Lee@Example.com", false, {"ann", "lee", "example"}},
        {"broken UTF-8 token dropped, others kept",
         "abc \xff\xfe def \xc0\xaf\xc0\xaf\xc0\xaf ghi \xed\xa0\x80xy jkl\xf4\x90\x80\x80",
         false,
         {"abc", "def", "ghi"}},
        {"NUL inside a token", std::string("ab\0cd efg", 9), false, {"efg"}},
        {"characters counted, not bytes",
         "\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9",
         false,
         {"\xc3\xa9\xc3\xa9\xc3\xa9"}},
        {"deleted characters counted out",
         "a\xe2\x80\xa6"
         "b \xe2\x80\xa6\xe2\x80\xa6\xe2\x80\xa6",
         false,
         {}},
        {"cyrillic lower-cased",
         "\xd0\x9f\xd0\x98\xd0\xa1\xd0\xac\xd0\x9c\xd0\x9e",
         false,
         {"\xd0\xbf\xd0\xb8\xd1\x81\xd1\x8c\xd0\xbc\xd0\xbe"},
         true},
        {"cyrillic stop word", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", false, {}, true},
        {"four bytes, two characters", "\xd0\xb4\xd0\xb0", false, {}},
        {"guillemets deleted",
         "\xc2\xab\xd0\xa1\xd0\xbb\xd0\xbe\xd0\xb2\xd0\xbe\xc2\xbb",
         false,
         {"\xd1\x81\xd0\xbb\xd0\xbe\xd0\xb2\xd0\xbe"},
         true},
    };
    const bool haveLocale = Testing::HaveUTF8Locale();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsLocale && !haveLocale) continue;
        // Both helpers use the same minimum, so the only difference between a case's two runs is
        // the separator set.
        EXPECT_EQ(c.words, c.address ? Address(c.text) : Text(c.text));
    }
}

// U+023A has a two-byte capital and a three-byte small letter.
TEST_F(VTIndexWordsTest, WordsLongerThanAKeyAfterLowerCasingAreDropped) {
    if (!Testing::HaveUTF8Locale()) GTEST_SKIP() << "no en_US.UTF-8 locale";
    std::string capitals, smalls;
    for (int i = 0; i < 13; ++i) {
        capitals += "\xc8\xba";
        smalls += "\xe2\xb1\xa5";
    }
    // The byte counts below hold only if this locale lowers each two-byte capital to a three-byte
    // small letter, so the test stops here if it does not.
    ASSERT_EQ(smalls, Utils::ToLowerUTF8(capitals)) << "the locale maps U+023A to U+2C65";
    // The 40-byte limit applies to the lower-cased word: 13 capitals are 26 bytes and lower to 39,
    // which is kept.
    EXPECT_EQ(Words{smalls}, Text(capitals)) << "26 bytes become 39";
    // A fourteenth capital gives 28 bytes on input, which is under the limit, but 42 after
    // lower-casing, so the word is dropped.
    EXPECT_EQ(Words{}, Text(capitals + "\xc8\xba")) << "28 bytes become 42";
    // 38 ASCII letters plus one capital are 40 bytes as written and 41 once lower-cased, so the
    // address helper applies the same limit to the lower-cased word.
    EXPECT_EQ(Words{}, Address(std::string(38, 'a') + "\xc8\xba")) << "40 bytes become 41";
}

TEST_F(VTIndexWordsTest, SeparatorTables) {
    // The two sets as bytes; text separators minus . $ ~ % @, plus the apostrophe.
    const std::string text = " .,?!|\"`$#*~^%@&()\\/][><}{=+;:\t\f\v\n\r";
    std::string address;
    for (char c : text) {
        if (std::string(".$~%@").find(c) == std::string::npos) address += c;
    }
    address += '\'';
    ASSERT_EQ(35u, text.size());
    ASSERT_EQ(31u, address.size());

    for (bool isAddress : {false, true}) {
        const std::string& set = isAddress ? address : text;
        // NUL is left out because a NUL inside a token drops the whole token (see WordRules), so
        // it fits none of the three outcomes checked here.
        for (int b = 1; b < 0x80; ++b) {
            SCOPED_TRACE((isAddress ? "address byte " : "text byte ") + std::to_string(b));
            const char c = static_cast<char>(b);
            const std::string input = std::string("abc") + c + "def";
            const Words got = isAddress ? Address(input) : Text(input);
            if (set.find(c) != std::string::npos) {
                EXPECT_EQ((Words{"abc", "def"}), got);
            } else if (c == '\'') {
                EXPECT_EQ(Words{"abcdef"}, got);
            } else {
                const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                EXPECT_EQ(Words{std::string("abc") + lower + "def"}, got);
            }
        }
    }
}

TEST_F(VTIndexWordsTest, DeletedCharactersVanishFromInsideWords) {
    const char* const removed[] = {
        "\xc2\xb7",     "\xe2\x80\xa6", "\xe2\x88\x99", "\xc2\xa9",
        "\xc3\x97",     "\xe2\x80\x93", "\xc2\xbb",     "\xc2\xab",
        "\xe2\x80\x9c", "\xe2\x80\x9d", "\xe2\x80\x9e", "\xe2\x80\x98",
        "\xe2\x80\x99", "\xe2\x88\x9a", "\xe2\x89\xa0", "'",
        "\xe2\x84\x96",
    };
    for (const char* c : removed) {
        SCOPED_TRACE(c);
        // The character is placed both inside the word and at its end, so deletion is checked in
        // both positions; the em dash below stays in the word.
        EXPECT_EQ(Words{"abcd"}, Text(std::string("ab") + c + "cd" + c));
    }
    // An em dash is neither deleted nor a separator.
    EXPECT_EQ(Words{"ab\xe2\x80\x94"
                    "cd"},
              Text("ab\xe2\x80\x94"
                   "cd"));
}

TEST_F(VTIndexWordsTest, StopWordTable) {
    const std::vector<std::string> list = Utils::Split(VTFormat::StopWordList(), ' ');
    // 386 entries with no duplicates; the English words run up to index 154 and the Cyrillic ones
    // start at 155.
    ASSERT_EQ(386u, list.size());
    EXPECT_EQ(386u, std::set<std::string>(list.begin(), list.end()).size());
    EXPECT_EQ("ain't", list.front());
    EXPECT_EQ("yours", list[154]);
    EXPECT_EQ("\xd0\xb0\xd0\xb0", list[155]);            // аа
    EXPECT_EQ("\xd1\x8d\xd1\x85\xd1\x85", list.back());  // эхх

    // Every stop word that the length rules let through is dropped as a whole word only.
    size_t reached = 0;
    for (const std::string& word : list) {
        SCOPED_TRACE(word);
        const Words alone = Text(word);
        // In texts the apostrophe is deleted, so such a stop word comes back either dropped (too
        // short, or the joined form is itself a stop word) or as the joined word.
        if (word.find('\'') != std::string::npos) {
            std::string joined = word;
            joined.erase(joined.find('\''), 1);
            EXPECT_TRUE(alone.empty() || alone == Words{joined});
            continue;
        }
        // The address helper keeps the apostrophe-free word as one token, so an empty result here
        // means word plus one letter is still under three characters, e.g. a one-letter stop word.
        if (Address(word + "z").empty()) continue;  // too short even so
        EXPECT_EQ(Words{}, alone);
        EXPECT_EQ(Words{}, Address(word));
        // One extra letter makes the word no longer a stop word, so it is kept: matching is on
        // whole words, never prefixes.
        EXPECT_EQ(Words{word + "z"}, Text(word + "z"));
        ++reached;
    }
    // Guards against the skips above quietly leaving most of the table untested.
    EXPECT_GT(reached, 300u);
}

}  // namespace
}  // namespace Kestrel::BTree
