// The request parameters osprey reads, the JSON that it prints and the configuration paths
// a request may name.
#include "search/cgi.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>

namespace Osprey::Searcher {
namespace {

TEST(JsonStringTest, EscapesWhatJsonRequiresAndPassesTheRest) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"INBOX", "INBOX"},
        {"", ""},
        {"Say \"hi\"", "Say \\\"hi\\\""},
        {"C:\\mail", "C:\\\\mail"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"tab\there", "tab\\u0009here"},
        {"line\nend\r", "line\\u000Aend\\u000D"},
        {"\x1f\x20", "\\u001F "},
        {"Entw\xc3\xbcrfe \xe2\x9c\x89 \xf0\x9f\x93\xa8",
         "Entw\xc3\xbcrfe \xe2\x9c\x89 \xf0\x9f\x93\xa8"},
        {"a/b<c>&'", "a/b<c>&'"},
    };
    for (const Case& c : cases) {
        // Starting from "prefix:" checks that the escaped text is appended to what out already
        // holds rather than written over it.
        std::string out = "prefix:";
        AppendJsonString(out, c.text);
        EXPECT_EQ(out, "prefix:" + c.escaped) << "for " << c.text;
    }
}

// Objects come in mailbox order, then in UID order, and a mailbox with no UIDs adds neither an
// object nor a comma; A{}, B{1,2}, C{}, D{3}, E{} gives exactly three objects.
TEST(FormatResultsTest, OneObjectPerUidAndNothingForMailboxesWithoutHits) {
    struct Case {
        const char* what;
        std::vector<SearchResult> results;
        std::string json;
    };
    const Case cases[] = {
        {"no results", {}, "[]"},
        {"results without hits", {{"INBOX", {}}, {"Sent", {}}}, "[]"},
        {"one hit", {{"INBOX", {7}}}, R"([{"uid":7,"mailbox":"INBOX"}])"},
        {"empty mailboxes between and around hits",
         {{"A", {}}, {"B", {1, 2}}, {"C", {}}, {"D", {3}}, {"E", {}}},
         R"([{"uid":1,"mailbox":"B"},{"uid":2,"mailbox":"B"},{"uid":3,"mailbox":"D"}])"},
        {"largest UID", {{"X", {4294967295u}}}, R"([{"uid":4294967295,"mailbox":"X"}])"},
        {"escaped name in every object",
         {{"q\"\\", {1, 2}}},
         R"([{"uid":1,"mailbox":"q\"\\"},{"uid":2,"mailbox":"q\"\\"}])"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatResults(c.results), c.json) << c.what;
    }
}

// Joins count numbered names with commas and no comma at the end; ("M", 3) gives "M0,M1,M2".
std::string Names(const std::string& name, size_t count) {
    std::string names;
    for (size_t i = 0; i < count; ++i) names += (i ? "," : "") + name + std::to_string(i);
    return names;
}

// A decoded NUL in filter, filterField, sessionId or mailbox is refused, while one in a parameter
// ReadRequest does not read is ignored. "%2500" decodes to the text "%00" and passes, but "%000"
// decodes to a NUL and then '0'. The 4096-byte bound is counted after decoding, so 4095 f's plus
// "%41" (4098 bytes encoded) pass. One trailing comma after 1000 names adds no name, two add a
// 1001st empty one.
TEST(ReadRequestTest, RefusesNulsAndRequestsPastTheBounds) {
    const std::string tail = "&sessionId=s1&mailbox=INBOX";
    struct Case {
        std::string query;
        bool accepted;
    };
    const Case cases[] = {
        {"filter=budget" + tail, true},
        {"filter=bud%00get" + tail, false},
        {"filter=budget%00" + tail, false},
        {"filter=budget&filterField=subject%00" + tail, false},
        {"filter=budget&sessionId=s1%00&mailbox=INBOX", false},
        {"filter=budget&sessionId=s1&mailbox=INBOX%00,Work", false},
        {"filter=budget&sessionId=s1&mailbox=INBOX%0%00", false},
        {"filter=budget%2500" + tail, true},  // the text "%00", not a NUL
        {"filter=budget%000" + tail, false},
        {"filter=budget&x=%00" + tail, true},  // not a parameter of ours
        {"filter=" + std::string(4096, 'f') + tail, true},
        {"filter=" + std::string(4097, 'f') + tail, false},
        {"filter=" + std::string(4095, 'f') + "%41" + tail, true},  // counted decoded
        {"filter=b&sessionId=s1&mailbox=" + Names("M", 1000), true},
        {"filter=b&sessionId=s1&mailbox=" + Names("M", 1001), false},
        {"filter=b&sessionId=s1&mailbox=" + Names("M", 1000) + ",", true},  // no 1001st name
        {"filter=b&sessionId=s1&mailbox=" + Names("M", 1000) + ",,", false},
        {"sessionId=s1&mailbox=INBOX", false},
        {"filter=budget&mailbox=INBOX", false},
        {"filter=budget&sessionId=s1&mailbox=", false},
    };
    for (const Case& c : cases) {
        Request request;
        EXPECT_EQ(ReadRequest(c.query, &request), c.accepted) << c.query.substr(0, 100);
    }
}

// n terms made by term(i), joined by separator.
std::string Terms(size_t n, const std::string& separator,
                  const std::function<std::string(size_t)>& term) {
    std::string joined;
    for (size_t i = 0; i < n; ++i) joined += (i ? separator : "") + term(i);
    return joined;
}

// Wraps modulo 26, so i = 27 gives "b".
std::string Letter(size_t i) { return std::string(1, static_cast<char>('a' + i % 26)); }

// Every byte a query may not hold as it is goes percent-encoded.
std::string UrlEncode(const std::string& text) {
    std::string encoded;
    for (const char c : text) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
        encoded += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : escaped;
    }
    return encoded;
}

// Terms are what the index's tokenizer makes of the filter, blanks or no blanks.
TEST(ReadRequestTest, FiltersOfMoreThan64TermsAreRefused) {
    const auto prefix = [](size_t i) { return Letter(i) + "*"; };
    const auto word = [](size_t i) { return "w" + std::to_string(i); };
    const auto x = [](size_t) { return std::string("x"); };
    const std::string e = "\xc3\xa9";  // é
    struct Case {
        const char* what;
        std::string filter;
        bool accepted;
    };
    const Case cases[] = {
        {"64 words", Terms(64, " ", word), true},
        {"65 words", Terms(65, " ", word), false},
        {"1,024 prefix terms", Terms(1024, " ", prefix), false},
        {"64 prefix terms, no blanks", Terms(64, "", prefix), true},
        {"65 prefix terms, no blanks", Terms(65, "", prefix), false},
        {"65 terms between punctuation", "(" + Terms(65, ")-_.:/(", Letter) + ")", false},
        {"operators count", Terms(33, " OR ", x), false},
        {"operators within the bound", Terms(32, " OR ", x), true},
        {"column names count", Terms(33, " ", [](size_t) { return "subject:x"; }), false},
        {"65 non-ASCII words", Terms(65, " ", [&](size_t) { return e; }), false},
        {"65 non-ASCII letters in one word", Terms(65, "", [&](size_t) { return e; }), true},
        {"a date range", "#T01-01-2020_00:00:00 #T31-12-2020_23:59:59", true},
        {"punctuation only", "\"*-*\" ()", true},
    };
    for (const Case& c : cases) {
        Request request;
        EXPECT_EQ(
            ReadRequest("filter=" + UrlEncode(c.filter) + "&sessionId=s1&mailbox=INBOX", &request),
            c.accepted)
            << c.what;
        // Only accepted cases compare the filter, checking that the encoding decodes back to the
        // original text.
        if (c.accepted) {
            EXPECT_EQ(request.filter, c.filter) << c.what;
        }
    }
}

// "+" decodes to a space, and %2C becomes a comma that still splits names, so splitting happens
// after decoding. "INBOX,Work" therefore yields a second INBOX, which is dropped, and Work. The
// empty name between commas is kept once, at its first place.
TEST(ReadRequestTest, NamesListedTwiceAreKeptOnceWhereTheyFirstAppear) {
    Request request;
    ASSERT_TRUE(ReadRequest(
        "filter=a+b&filterField=subject&sessionId=s1&mailbox=Sent,INBOX,,Sent,INBOX%2CWork,,",
        &request));
    EXPECT_EQ(request.filter, "a b");
    EXPECT_EQ(request.filterField, "subject");
    EXPECT_EQ(request.sessionId, "s1");
    EXPECT_EQ(request.mailboxes, (std::vector<std::string>{"Sent", "INBOX", "", "Work"}));
}

// Only an entry that is exactly the name followed by '=' counts, even with an empty value; a
// longer or shorter name, or the bare name without '=', does not count, and a null array gives 0.
TEST(ConfigPathTest, CountsEachEntryThatSetsTheName) {
    char a[] = "HTTP_H_OSPREY_CONFIG=/etc/a.cfg";
    char b[] = "HTTP_H_OSPREY_CONFIG=";
    char longer[] = "HTTP_H_OSPREY_CONFIGX=/x";
    char shorter[] = "HTTP_H_OSPREY_CONFI=/x";
    char bare[] = "HTTP_H_OSPREY_CONFIG";
    char other[] = "PATH=/bin";
    char* once[] = {other, a, longer, shorter, bare, nullptr};
    char* twice[] = {a, other, b, nullptr};
    char* none[] = {nullptr};
    EXPECT_EQ(CountVariable(once, "HTTP_H_OSPREY_CONFIG"), 1u);
    EXPECT_EQ(CountVariable(twice, "HTTP_H_OSPREY_CONFIG"), 2u);
    EXPECT_EQ(CountVariable(none, "HTTP_H_OSPREY_CONFIG"), 0u);
    EXPECT_EQ(CountVariable(nullptr, "HTTP_H_OSPREY_CONFIG"), 0u);
}

// A path must begin with '/', and no component may be exactly "..", whether it is last or followed
// by a slash. Components that merely contain dots, single "." components and doubled slashes pass;
// a leading space or an empty path does not.
TEST(ConfigPathTest, AcceptsOnlyAbsolutePathsWithoutParentComponents) {
    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {"/var/Veltra/kestrel.cfg", true},
        {"/etc/osprey/../kestrel.cfg", false},
        {"/..", false},
        {"/a/..", false},
        {"/a/../", false},
        {"/a/..b/c", true},
        {"/a/b../c", true},
        {"/a/.../c", true},
        {"/a/./c", true},
        {"//a//b", true},
        {"kestrel.cfg", false},
        {"./kestrel.cfg", false},
        {"../kestrel.cfg", false},
        {"", false},
        {" /kestrel.cfg", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsAcceptableConfigPath(c.path), c.accepted) << "for \"" << c.path << "\"";
    }
}

}  // namespace
}  // namespace Osprey::Searcher
