#include "foundation/modified_utf7.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace Kestrel::Utils;

struct Case {
    std::string utf8;
    std::string encoded;
};

// Pairs that go both ways.
const Case kPairs[] = {
    {"INBOX", "INBOX"},
    {"Sent%2F2024", "Sent%2F2024"},
    {"Entwürfe", "Entw&APw-rfe"},
    {"é", "&AOk-"},
    {"日本語", "&ZeVnLIqe-"},
    {"A&B", "A&-B"},
    {"&", "&-"},
    {"a\tb", "a&AAk-b"},
    {"\x7F", "&AH8-"},
    {"éaé", "&AOk-a&AOk-"},
    {"~ -+,", "~ -+,"},
    // Above U+FFFF: a surrogate pair in one run.
    {"😀", "&2D3eAA-"},
    {"\xF0\x90\x80\x80", "&2ADcAA-"},  // U+10000
    {"\xF4\x8F\xBF\xBF", "&2,,f,w-"},  // U+10FFFF
    {"x😀é", "x&2D3eAADp-"},
};

TEST(ModifiedUTF7Test, Encodes) {
    for (const Case& c : kPairs) EXPECT_EQ(EncodeModifiedUTF7(c.utf8), c.encoded) << c.utf8;
    const Case one_way[] = {
        {"", ""},
        {"x\xFFy", "xy"},          // malformed bytes are dropped one at a time
        {"x\xC3", "x"},            // truncated at the end
        {"\xE6\x97Z", "Z"},        // truncated inside the text: lead and continuation dropped
        {"\xED\xA0\x80", ""},      // a lone surrogate has no UTF-16 form
        {"\xF7\xBF\xBF\xBF", ""},  // beyond Unicode
        {std::string("ab\0cd", 5), "ab"},
        // Bytes that begin no valid sequence are dropped one at a time and never end the name.
        {"abc\x80\x80xyz", "abcxyz"},                  // stray continuation bytes
        {"abc\x9E\xB2xyz", "abcxyz"},                  // a stray pair is no character either
        {"x\xC0\x80z", "xz"},                          // an overlong NUL
        {"x\xE0\x80\x80z", "xz"},                      // another one
        {"x\xC0\xA6z", "xz"},                          // an overlong "&"
        {"\xC1\xBFx", "x"},                            // an overlong DEL
        {"x\xF8\x88\x80\x80\x80z", "xz"},              // a five-byte form
        {"x\xF4\x90\x80\x80z", "xz"},                  // above U+10FFFF
        {"\xE6\x97\xA5\x80\xE6\x97\xA5", "&ZeVl5Q-"},  // valid text around a stray byte
    };
    for (const Case& c : one_way) EXPECT_EQ(EncodeModifiedUTF7(c.utf8), c.encoded) << c.utf8;
}

TEST(ModifiedUTF7Test, Decodes) {
    for (const Case& c : kPairs) EXPECT_EQ(DecodeModifiedUTF7(c.encoded), c.utf8) << c.encoded;
    const Case one_way[] = {
        {"a-b", "a-b"},    {"éé", "&AOk-&AOk-"},
        {"", ""},          {"", "&AAA-"},    // a unit of 0 writes nothing
        {"é", "&AOkA-"},                     // leftover bits end with the run
        {"😀", "&2D3eAA-"}, {"x", "&2D0-x"},  // a high surrogate without its low half writes nothing
        {"", "&3gA-"},                       // nor does a lone low surrogate
    };
    for (const Case& c : one_way) EXPECT_EQ(DecodeModifiedUTF7(c.encoded), c.utf8) << c.encoded;
}

TEST(ModifiedUTF7Test, InvalidTextComesBackUnchanged) {
    for (const std::string text : {"&AOk", "&A*k-", "&", "a&", "&AOk-&/w-", "&AO k-"}) {
        EXPECT_EQ(DecodeModifiedUTF7(text), text);
    }
}

// Index file names are built from encoded names, so no two names may share an encoding,
// and every name must come back from its file name.
TEST(ModifiedUTF7Test, RoundTripKeepsNamesApart) {
    const std::vector<std::string> names = {
        "INBOX",       "Entwürfe",    "😀",         "\xEF\x98\x80" /* U+F600 */,
        "😀😁",          "a&b&-c",      "&&--",      "Ж\tЖ",
        "x\x01y\x1Fz", "日本語/中文", "🎉 party 🎉", "\xEF\xBF\xBD",
        "a😀é&"};
    std::set<std::string> encodings;
    for (const std::string& name : names) {
        const std::string encoded = EncodeModifiedUTF7(name);
        EXPECT_EQ(encoded.find_first_not_of(
                      " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                      "abcdefghijklmnopqrstuvwxyz{|}~"),
                  std::string::npos)
            << name;
        EXPECT_EQ(DecodeModifiedUTF7(encoded), name) << encoded;
        EXPECT_TRUE(encodings.insert(encoded).second) << "shared encoding " << encoded;
    }
}

// Index files on disk are named by these encodings: they must never change. Mailbox names as
// mail clients create them, in several languages and scripts.
TEST(ModifiedUTF7Test, RealNamesKeepTheirEncodings) {
    const Case names[] = {
        {"INBOX", "INBOX"},
        {"Sent Items", "Sent Items"},
        {"Drafts", "Drafts"},
        {"Trash", "Trash"},
        {"Junk E-mail", "Junk E-mail"},
        {"Archive%2F2019", "Archive%2F2019"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"Gesendete Objekte", "Gesendete Objekte"},
        {"Gelöschte Elemente", "Gel&APY-schte Elemente"},
        {"Papierkorb", "Papierkorb"},
        {"Éléments envoyés", "&AMk-l&AOk-ments envoy&AOk-s"},
        {"Brouillons", "Brouillons"},
        {"Corbeille", "Corbeille"},
        {"Elementos enviados", "Elementos enviados"},
        {"Posta inviata", "Posta inviata"},
        {"Borradores", "Borradores"},
        {"Входящие", "&BBIERQQ+BDQETwRJBDgENQ-"},
        {"Отправленные", "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"},
        {"Черновики", "&BCcENQRABD0EPgQyBDgEOgQ4-"},
        {"Корзина", "&BBoEPgRABDcEOAQ9BDA-"},
        {"Спам", "&BCEEPwQwBDw-"},
        {"已发送", "&XfJT0ZAB-"},
        {"草稿箱", "&g0l6P3ux-"},
        {"垃圾邮件", "&V4NXPpCuTvY-"},
        {"送信済みアイテム", "&kAFP4W4IMH8wojCkMMYw4A-"},
        {"下書き", "&Tgtm+DBN-"},
        {"ごみ箱", "&MFQwf3ux-"},
        {"보낸 편지함", "&vPSwuA- &07jJwNVo-"},
        {"Κάδος απορριμμάτων", "&A5oDrAO0A78Dwg- &A7EDwAO,A8EDwQO5A7wDvAOsA8QDyQO9-"},
        {"דואר יוצא", "&BdMF1QXQBeg- &BdkF1QXmBdA-"},
        {"البريد المرسل", "&BicGRAYoBjEGSgYv- &BicGRAZFBjEGMwZE-"},
        {"Wysłane", "Wys&AUI-ane"},
        {"Kosz", "Kosz"},
        {"Odeslaná pošta", "Odeslan&AOE- po&AWE-ta"},
        {"Lixo", "Lixo"},
        {"Rascunhos", "Rascunhos"},
        {"Skräppost", "Skr&AOQ-ppost"},
        {"Utkast", "Utkast"},
        {"Kladder", "Kladder"},
        {"Çöp Kutusu", "&AMcA9g-p Kutusu"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"R&D%2FQ1 Reports", "R&-D%2FQ1 Reports"},
        {"Re: Fwd: [list] ~notes", "Re: Fwd: [list] ~notes"},
        {"Family 👪", "Family &2D3cag-"},
        {"Travel ✈️ 2024", "Travel &Jwj+Dw- 2024"},
        {"Receipts 🧾%2F2023", "Receipts &2D7d,g-%2F2023"},
        {"Müller, Jörg", "M&APw-ller, J&APY-rg"},
        {"café", "caf&AOk-"},
        {"naïve résumé", "na&AO8-ve r&AOk-sum&AOk-"},
        {"a\tb", "a&AAk-b"},
        {"日本語%2F中文", "&ZeVnLIqe-%2F&Ti1lhw-"},
    };
    for (const Case& c : names) {
        EXPECT_EQ(EncodeModifiedUTF7(c.utf8), c.encoded) << c.utf8;
        EXPECT_EQ(DecodeModifiedUTF7(c.encoded), c.utf8) << c.encoded;
    }
}

}  // namespace
