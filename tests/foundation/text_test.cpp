#include "foundation/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Kestrel::Utils;

struct TextCase {
    std::string input;
    std::string expected;
};

bool UTF8LocaleSelected() {
    SelectUTF8Locale();
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    return name && (std::strstr(name, "UTF-8") || std::strstr(name, "utf8"));
}

TEST(TextTest, ToLowerUTF8) {
    if (!UTF8LocaleSelected()) GTEST_SKIP() << "locale en_US.UTF-8 is not installed";
    const TextCase cases[] = {
        {"", ""},
        {"INBOX Sent", "inbox sent"},
        {"ÄÖÜ Straße", "äöü straße"},
        {"ΑΒΓ Дом ÉCOLE", "αβγ дом école"},
        {"日本語 😀", "日本語 😀"},
        // Bytes that are not UTF-8 come back as they are; the valid text around them is
        // lower-cased, and nothing past the end is read.
        {"A\xFFZ", "a\xFFz"},
        {"Ä\xC3", "ä\xC3"},                          // truncated sequence at the end
        {"\xE6\x97Z", "\xE6\x97z"},                  // truncated inside the text
        {"\x80\xBFQ", "\x80\xBFq"},                  // stray continuation bytes
        {"\xC0\xAFX", "\xC0\xAFx"},                  // overlong form
        {"\xED\xA0\x80Y", "\xED\xA0\x80y"},          // encoded surrogate
        {"\xF4\x90\x80\x80W", "\xF4\x90\x80\x80w"},  // above U+10FFFF
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const TextCase& c : cases) EXPECT_EQ(ToLowerUTF8(c.input), c.expected) << c.input;
}

// Character by character, as the lower-casing is defined.
std::string LowerOneByOne(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        const size_t length = DecodeUTF8(text.data() + i, text.size() - i, &c);
        if (length == 0) {
            out.push_back(text[i++]);
            continue;
        }
        AppendUTF8(ToLowerCodePoint(c), &out);
        i += length;
    }
    return out;
}

// Long ASCII runs go eight bytes at a time: wherever those steps fall, and whatever stops
// them, the text is the one a character-by-character pass gives.
TEST(TextTest, ToLowerUTF8OfLongTextsAgreesWithOneByOne) {
    if (!UTF8LocaleSelected()) GTEST_SKIP() << "locale en_US.UTF-8 is not installed";
    std::string everyAscii;
    for (int c = 0; c < 0x80; ++c) everyAscii.push_back(static_cast<char>(c));
    const std::string pieces[] = {
        everyAscii,
        "Subject: RE: Re: Fwd: MEETING AT 10AM ",
        "\xC8\xBA\xC8\xBA\xC8\xBA",  // U+023A, whose lower case takes a byte more
        "\xC4\xB0STANBUL",           // U+0130, whose lower case takes a byte less
        "ÄÖÜ Straße ΑΒΓ Дом",
        "\xFF\xC3 BROKEN \xE6\x97",  // bytes that are not UTF-8
    };
    std::string text;
    for (const std::string& piece : pieces) text += piece + piece + "QRSTUVWXYZ@[`{";
    for (size_t shift = 0; shift <= 8; ++shift) {
        const std::string shifted = std::string(shift, 'K') + text;
        EXPECT_EQ(ToLowerUTF8(shifted), LowerOneByOne(shifted)) << "shift " << shift;
        // Every length, so that the text ends at every place within a step.
        for (size_t end = 0; end <= 40; ++end) {
            const std::string head = shifted.substr(0, end);
            EXPECT_EQ(ToLowerUTF8(head), LowerOneByOne(head))
                << "shift " << shift << " end " << end;
        }
    }
    EXPECT_EQ(ToLowerUTF8("\xC8\xBA\xC8\xBA ABCDEFGHIJ"), "\xE2\xB1\xA5\xE2\xB1\xA5 abcdefghij");
}

// One sequence at a time, never past the given size: the modified UTF-7 encoder drops a
// byte for which this gives 0 and reads on after it.
TEST(TextTest, DecodeUTF8ReadsOneSequenceAndNoFurther) {
    struct Case {
        std::vector<unsigned char> bytes;
        char32_t code_point;
        size_t length;  // 0: malformed
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{'A'}, 'A', 1},
        {{0xC3, 0xA4}, 0xE4, 2},
        {{0xE6, 0x97, 0xA5}, 0x65E5, 3},
        {{0xF0, 0x9F, 0x98, 0x80}, 0x1F600, 4},
        {{0xF4, 0x8F, 0xBF, 0xBF, 'x'}, 0x10FFFF, 4},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 0, 0},        // five-byte form
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0, 0},  // six-byte form
        {{0xFE}, 0, 0},
        {{0xFF, 'a'}, 0, 0},
        {{0xC3}, 0, 0},  // truncated by the end of the text
        {{0xE6, 0x97}, 0, 0},
        {{0xF0, 0x9F, 0x98}, 0, 0},
        {{0xE6, 'a', 0xA5}, 0, 0},
        {{0x80, 0x80}, 0, 0},  // stray continuation bytes
        {{0x9E, 0xB2}, 0, 0},
        {{0xC0, 0x80}, 0, 0},  // overlong forms
        {{0xC1, 0xBF}, 0, 0},
        {{0xE0, 0x80, 0x80}, 0, 0},
        {{0xF0, 0x80, 0x80, 0x80}, 0, 0},
        {{0xED, 0xA0, 0x80}, 0, 0},        // an encoded surrogate
        {{0xF4, 0x90, 0x80, 0x80}, 0, 0},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        // The vector's buffer is exactly sized: a read past it shows under the address
        // sanitizer.
        const char* text = reinterpret_cast<const char*>(c.bytes.data());
        char32_t code_point = 0;
        EXPECT_EQ(DecodeUTF8(text, c.bytes.size(), &code_point), c.length) << c.bytes.size();
        if (c.length > 0) {
            EXPECT_EQ(code_point, c.code_point) << c.bytes.size();
        }
    }
}

// The locale is selected once; calls on many threads at once must agree.
TEST(TextTest, ToLowerUTF8OnManyThreads) {
    if (!UTF8LocaleSelected()) GTEST_SKIP() << "locale en_US.UTF-8 is not installed";
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 200; ++i) wrong[t] += ToLowerUTF8("ÄÖÜ X") != "äöü x";
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(TextTest, ReplaceAll) {
    struct Case {
        std::string text, from, to, expected;
    };
    const Case cases[] = {
        {"a/b/c", "/", "%2F", "a%2Fb%2Fc"},
        {"a%2Fb%2Fc", "%2F", "/", "a/b/c"},
        {"aaaa", "aa", "a", "aa"},  // no second pass over the result
        {"/", "/", "//", "//"},     // inserted text is not searched again
        {"abc", "x", "y", "abc"},
        {"", "/", "%2F", ""},
        {"abc", "", "y", "abc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.expected) << c.text << " " << c.from;
    }
}

TEST(TextTest, HtmlToText) {
    const TextCase cases[] = {
        {"", ""},
        {"<html><body><p>Hi</p></body></html>", " Hi "},
        {"<html><head><title>T</title></head><body>B</body></html>", "B"},
        {"<body class=\"x\">Hi</body>", " Hi "},  // markers not found: only tags replaced
        {"<title>T</title><body class=x>B", " T  B"},
        {"<body>no end", " no end"},
        {"a < b", "a < b"},
        {"a > b <i>c", "a > b  c"},
        {"&amp; <br/>", "&amp;  "},
        {"<body></body>", ""},
    };
    for (const TextCase& c : cases) EXPECT_EQ(HtmlToText(c.input), c.expected) << c.input;
}

TEST(TextTest, UrlDecode) {
    const TextCase cases[] = {
        {"", ""},
        {"a%2Fb+c%zz", "a/b c%zz"},
        {"x%00y", "x"},
        {"%4a%4A", "JJ"},
        {"%C3%A4", "ä"},
        {"100%", "100%"},  // a '%' near the end reads no further than the text
        {"%4", "%4"},
        {"%%41", "%A"},
        {std::string("a\0%41", 5), "a"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(UrlDecode(c.input), c.expected) << c.input;
}

TEST(TextTest, GetQueryParameter) {
    struct Case {
        std::string name, query, expected;
    };
    const Case cases[] = {
        {"filter", "filter=abc", "abc"},
        {"filter", "mailbox=INBOX&filter=a+b%21&sessionId=7", "a b!"},
        // A name matches only where a parameter starts.
        {"filter", "xfilter=1&filter=2", "2"},
        {"sessionId", "xsessionId=evil&sessionId=good", "good"},
        {"sessionId", "xsessionId=evil", ""},
        {"filter", "a=filter=3", ""},
        {"filter", "filter=&a=b", ""},
        {"filter", "filterField=from", ""},
        {"filterField", "filter=x&filterField=from", "from"},
        {"filter", "filter=1&filter=2", "1"},
        {"filter", "&&filter=x&", "x"},
        {"filter", "filter", ""},
        {"mailbox", "mailbox=INBOX%2CSent%2FOld", "INBOX,Sent/Old"},
        {"", "=x", ""},
        {"filter", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetQueryParameter(c.name, c.query), c.expected) << c.name << " in " << c.query;
    }
}

TEST(TextTest, SplitAndJoin) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"", {}},          {"a", {"a"}},  {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}}, {"a,", {"a"}}, {",", {""}},         {",,", {"", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(Split(c.text, ','), c.pieces) << c.text;

    EXPECT_EQ(Join({}, ", "), "");
    EXPECT_EQ(Join({"INBOX"}, ", "), "INBOX");
    EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
}

TEST(TextTest, MaskSessionId) {
    const TextCase cases[] = {
        {"", ""},
        {"a", "***"},
        {"0123456789abcde", "***"},  // 15 characters: nothing of it shown
        {"0123456789abcdef", "0123***"},
        {"3f9c8d7e6b5a4c3d2e1f", "3f9c***"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(MaskSessionId(c.input), c.expected) << c.input;
}

TEST(TextTest, ByteReaders) {
    const unsigned char bytes[] = {0xFF, 0x78, 0x56, 0x34, 0x12, 'a', 'b', 0, 'c'};
    uint32_t expected = 0;
    std::memcpy(&expected, bytes + 1, 4);  // host order, from an odd address
    EXPECT_EQ(ReadUInt32(bytes + 1), expected);
    EXPECT_EQ(StringFromBytes(bytes + 5, 4), "ab");
    EXPECT_EQ(StringFromBytes(bytes + 5, 2), "ab");
    EXPECT_EQ(StringFromBytes(bytes + 5, 0), "");
}

TEST(TextTest, NumbersNeverThrowOrOverflow) {
    struct Case {
        std::string text;
        bool signed_ok;
        int32_t signed_value;
        bool unsigned_ok;
        uint32_t unsigned_value;
    };
    const Case cases[] = {
        {"42", true, 42, true, 42},
        {"  +7xyz", true, 7, true, 7},
        {"\t-12", true, -12, false, 0},
        {"-0", true, 0, true, 0},
        {"007", true, 7, true, 7},
        {"2147483647", true, 2147483647, true, 2147483647u},
        {"2147483648", false, 0, true, 2147483648u},
        {"-2147483648", true, INT32_MIN, false, 0},
        {"-2147483649", false, 0, false, 0},
        {"4294967295", false, 0, true, 4294967295u},
        {"4294967296", false, 0, false, 0},
        {"99999999999999999999999999", false, 0, false, 0},
        {"", false, 0, false, 0},
        {"abc", false, 0, false, 0},
        {"-", false, 0, false, 0},
        {"+-1", false, 0, false, 0},
        {"- 1", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        int32_t s = 99;
        uint32_t u = 99;
        EXPECT_EQ(ParseInt32(c.text, &s), c.signed_ok) << c.text;
        EXPECT_EQ(s, c.signed_ok ? c.signed_value : 99) << c.text;
        EXPECT_EQ(ToInt32(c.text), c.signed_value) << c.text;
        EXPECT_EQ(ParseUInt32(c.text, &u), c.unsigned_ok) << c.text;
        EXPECT_EQ(u, c.unsigned_ok ? c.unsigned_value : 99u) << c.text;
        EXPECT_EQ(ToUInt32(c.text), c.unsigned_value) << c.text;
    }
}

// Every number reader of the programs stands on this one: where it stops and when the digits
// no longer fit 64 bits.
TEST(TextTest, ReadDecimal) {
    struct Case {
        std::string text;
        bool negative;
        uint64_t magnitude;
        bool overflow;
        size_t digits;
        size_t end;
    };
    const Case cases[] = {
        {"", false, 0, false, 0, 0},
        {" \t-", true, 0, false, 0, 3},
        {"+12x", false, 12, false, 2, 3},
        {"\n-0042 7", true, 42, false, 4, 6},
        {"18446744073709551615", false, UINT64_MAX, false, 20, 20},
        {"18446744073709551616", false, UINT64_MAX, true, 20, 20},
        {"-99999999999999999999999y", true, UINT64_MAX, true, 23, 24},
        {"x1", false, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        const Decimal number = ReadDecimal(c.text);
        EXPECT_EQ(number.negative, c.negative) << c.text;
        EXPECT_EQ(number.magnitude, c.magnitude) << c.text;
        EXPECT_EQ(number.overflow, c.overflow) << c.text;
        EXPECT_EQ(number.digits, c.digits) << c.text;
        EXPECT_EQ(number.end, c.end) << c.text;
    }
}

// Counters and BoxSeq numbers that we wrote ourselves: digits only, 32 bits.
TEST(TextTest, ParseDigits) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"", false, 0},
        {" 1", false, 0},
        {"+1", false, 0},
        {"-0", false, 0},
        {"1 ", false, 0},
        {"12a", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t value = 99;
        EXPECT_EQ(ParseDigits(c.text, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 99u) << c.text;
    }
}

}  // namespace
