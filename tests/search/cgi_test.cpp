// The JSON that osprey prints and the configuration paths a request may name.
#include "search/cgi.h"

#include <gtest/gtest.h>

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
        std::string out = "prefix:";
        AppendJsonString(out, c.text);
        EXPECT_EQ(out, "prefix:" + c.escaped) << "for " << c.text;
    }
}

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
