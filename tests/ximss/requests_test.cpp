/*
 * Checks the request classes in two ways: the exact XML each writes, and the AnswerLimit each
 * computes for what may come back. Expected texts are patterns in which $ marks the request's id.
 * WithID fills the id in after the request is built, since only then is it known. Selection builds
 * the BrowseSelection that the folder browse rows use.
 */
#include "ximss/requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Kestrel {
namespace XIMSS {
namespace {

// expected holds "$" where the request's drawn id goes.
struct WireCase {
    // Passed to SCOPED_TRACE, so a failing row names itself.
    const char* what;
    // A factory rather than a built request, so each run of the loop gets a new request with its
    // own id.
    std::function<std::unique_ptr<Request>()> make;
    std::string expected;
};

// Replaces every $ with id and copies every other character. Example: "<noop id=\"$\"/>" with id
// "7" gives "<noop id=\"7\"/>". A pattern with no $, like the auth rows that set their id
// explicitly, comes back unchanged.
std::string WithID(const std::string& pattern, const std::string& id) {
    std::string out;
    for (char c : pattern) {
        if (c == '$') {
            out += id;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Always uses the element name "index"; ranges are from/till pairs and values are single
// positions.
BrowseSelection Selection(std::vector<std::pair<uint64_t, uint64_t>> ranges,
                          std::vector<unsigned> values) {
    BrowseSelection selection;
    selection.element = "index";
    selection.ranges = std::move(ranges);
    selection.values = std::move(values);
    return selection;
}

// The rows show which attributes are optional. An empty password or method is left out, while
// AuthReq and SetSessionOptionReq write empty values as they are. MailboxListReq omits an empty
// filter and a class of exactly "all", but writes an empty class as mailboxClass="". "ALL" is
// kept, since the match is exact.
const WireCase kWireCases[] = {
    {"plain login", [] { return std::make_unique<LoginReq>("alice", "s3cret"); },
     R"(<login id="$" authData="alice" password="s3cret"/>)"},
    {"login without password", [] { return std::make_unique<LoginReq>("alice", ""); },
     R"(<login id="$" authData="alice"/>)"},
    {"login by method", [] { return std::make_unique<LoginReq>("CRAM-MD5"); },
     R"(<login id="$" method="CRAM-MD5"/>)"},
    {"login with empty method", [] { return std::make_unique<LoginReq>(""); },
     R"(<login id="$"/>)"},
    {"auth", [] { return std::make_unique<AuthReq>("YWxpY2UgZjA=", "9"); },
     R"(<auth id="9" value="YWxpY2UgZjA="/>)"},
    {"auth with empty value", [] { return std::make_unique<AuthReq>("", "12"); },
     R"(<auth id="12" value=""/>)"},
    {"noop", [] { return std::make_unique<NoopReq>(); }, R"(<noop id="$"/>)"},
    {"bye", [] { return std::make_unique<ByeReq>(); }, R"(<bye id="$"/>)"},
    {"session option", [] { return std::make_unique<SetSessionOptionReq>("maxLogLevel", "2"); },
     R"(<setSessionOption id="$" name="maxLogLevel" value="2"/>)"},
    {"empty session option", [] { return std::make_unique<SetSessionOptionReq>("", ""); },
     R"(<setSessionOption id="$" name="" value=""/>)"},
    {"cli command", [] { return std::make_unique<CliExecuteReq>("LISTDOMAINS"); },
     R"(<cliExecute id="$" report="xml">LISTDOMAINS</cliExecute>)"},
    {"cli command escaped",
     [] { return std::make_unique<CliExecuteReq>("GETACCOUNTLOCATION a<b&c>\"d\""); },
     R"(<cliExecute id="$" report="xml">)"
     R"(GETACCOUNTLOCATION a&lt;b&amp;c&gt;&quot;d&quot;</cliExecute>)"},
    {"mailbox list, empty class", [] { return std::make_unique<MailboxListReq>("", ""); },
     R"(<mailboxList id="$" mailboxClass=""/>)"},
    {"mailbox list, class all", [] { return std::make_unique<MailboxListReq>("*", "all"); },
     R"(<mailboxList id="$" filter="*"/>)"},
    {"mailbox list, class ALL is not all",
     [] { return std::make_unique<MailboxListReq>("INBOX", "ALL", true); },
     R"(<mailboxList id="$" filter="INBOX" mailboxClass="ALL" pureFolder="yes"/>)"},
    {"mailbox list, nothing", [] { return std::make_unique<MailboxListReq>("", "all", false); },
     R"(<mailboxList id="$"/>)"},
    {"folder open",
     [] {
         // hideDeleted is written only when true, and each requested field becomes a child element
         // in order; with no fields the element closes itself.
         return std::make_unique<FolderOpenReq>("f1", "INBOX", "INTERNALDATE", true,
                                                std::vector<std::string>{"UID", "Subject"});
     },
     R"(<folderOpen id="$" folder="f1" mailbox="INBOX" sortField="INTERNALDATE" hideDeleted="yes">)"
     R"(<field>UID</field><field>Subject</field></folderOpen>)"},
    {"folder open, all empty",
     [] { return std::make_unique<FolderOpenReq>("", "", "", false, std::vector<std::string>{}); },
     R"(<folderOpen id="$" folder="" mailbox="" sortField=""/>)"},
    {"folder browse, ranges before values",
     [] {
         // Ranges are written before single values, and positions past 32 bits are written in
         // full.
         return std::make_unique<FolderBrowseReq>(
             "f1", Selection({{0, 9999}, {10000, 4294967295u}, {4294967296u, 4294967297u}},
                             {7, 4294967295u}));
     },
     R"(<folderBrowse id="$" folder="f1"><index from="0" till="9999"/>)"
     R"(<index from="10000" till="4294967295"/><index from="4294967296" till="4294967297"/>)"
     R"(<index>7</index><index>4294967295</index></folderBrowse>)"},
    {"folder browse, empty selection",
     [] { return std::make_unique<FolderBrowseReq>("f1", Selection({}, {})); },
     R"(<folderBrowse id="$" folder="f1"/>)"},
    {"folder read, zeros", [] { return std::make_unique<FolderReadReq>("f1", 0, 0); },
     R"(<folderRead id="$" folder="f1" UID="0"/>)"},
    {"folder read, everything",
     [] {
         // partID, mode and x509 appear only when non-empty, and totalSizeLimit only when nonzero.
         // UID is always written, even as 0.
         return std::make_unique<FolderReadReq>("f1", 4294967295u, 4294967295u, "1.2", "raw",
                                                "cert");
     },
     R"(<folderRead id="$" folder="f1" UID="4294967295" partID="1.2" mode="raw")"
     R"( totalSizeLimit="4294967295" x509="cert"/>)"},
    {"folder read, limit only", [] { return std::make_unique<FolderReadReq>("f1", 42, 1024); },
     R"(<folderRead id="$" folder="f1" UID="42" totalSizeLimit="1024"/>)"},
    {"folder close", [] { return std::make_unique<FolderCloseReq>("f&1"); },
     R"(<folderClose id="$" folder="f&amp;1"/>)"},
};

// Comparing the full text checks attribute order and escaping as well as values.
TEST(RequestWireTest, EveryRequestWritesItsExactText) {
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<Request> request = c.make();
        const std::string expected = WithID(c.expected, request->GetID());
        EXPECT_EQ(request->ToXML(), expected);
        EXPECT_EQ(request->ToXML(), expected);  // built anew each time, same text
    }
}

// Changing the caller's selection after construction leaves the written text as it was, so the
// request holds its own copy.
TEST(RequestWireTest, BrowseSelectionIsCopied) {
    BrowseSelection selection = Selection({{1, 2}}, {});
    FolderBrowseReq request("f", selection);
    selection.ranges.clear();
    selection.values.push_back(3);
    EXPECT_EQ(request.ToXML(),
              WithID(R"(<folderBrowse id="$" folder="f"><index from="1" till="2"/></folderBrowse>)",
                     request.GetID()));
}

// What each request can legitimately be answered with: one mailbox or a listing, by the
// filter's wildcards; each browsed position once; one element otherwise, of nodes and bytes
// as the listing it may be, or the message within the read's size limit, can hold.
TEST(RequestAnswerLimitTest, FollowsWhatTheRequestAsksFor) {
    // Byte limits are counted in MB of 1048576 bytes.
    constexpr size_t kMB = 1024 * 1024;
    const struct {
        const char* what;
        std::function<std::unique_ptr<Request>()> make;
        size_t elements;
        size_t bytes;
        size_t nodes;  // of one element
    } cases[] = {
        {"one mailbox", [] { return std::make_unique<MailboxListReq>("~a@b.c/INBOX", ""); }, 16,
         kMB, 10000},
        {"a listing", [] { return std::make_unique<MailboxListReq>("~a@b.c/*", ""); }, 100000,
         64 * kMB, 10000},
        {"a listing of one level", [] { return std::make_unique<MailboxListReq>("Lists/%", ""); },
         100000, 64 * kMB, 10000},
        {"a listing of all", [] { return std::make_unique<MailboxListReq>("", ""); }, 100000,
         64 * kMB, 10000},
        {"positions",
         [] {
             // Ranges are inclusive and overlaps are summed, not merged. 0..9999 gives 10000, 5..6
             // gives 2 more and 7 one more, so 10003 elements of 4096 bytes each.
             return std::make_unique<FolderBrowseReq>("f", Selection({{0, 9999}, {5, 6}}, {7}));
         },
         10003, 10003 * 4096, 10000},
        {"a range backwards",
         [] {
             // A range whose from exceeds its till counts nothing, so the limit is 0 elements and
             // 0 bytes.
             return std::make_unique<FolderBrowseReq>("f", Selection({{9, 2}}, {}));
         },
         0, 0, 10000},
        {"every position",
         [] {
             // 0..4294967295 counts 4294967296 positions, one more than 32 bits can hold, so the
             // element count is a size_t.
             return std::make_unique<FolderBrowseReq>("f", Selection({{0, 4294967295u}}, {}));
         },
         size_t{4294967296}, size_t{4294967296} * 4096, 10000},
        {"positions past 32 bits",
         [] {
             // Two positions above 2^32 count as 2 and are not wrapped to small numbers.
             return std::make_unique<FolderBrowseReq>("f",
                                                      Selection({{4294967296u, 4294967297u}}, {}));
         },
         2, 2 * 4096, 10000},
        {"every 64-bit position, twice",
         [] {
             // The full 64-bit range plus two more positions cannot be counted exactly. The count
             // saturates at SIZE_MAX / 4096, so multiplying by 4096 bytes each still fits in a
             // size_t.
             return std::make_unique<FolderBrowseReq>("f",
                                                      Selection({{0, UINT64_MAX}, {0, 1}}, {}));
         },
         SIZE_MAX / 4096, SIZE_MAX / 4096 * 4096, 10000},
        {"the domains", [] { return std::make_unique<CliExecuteReq>("LISTDOMAINS"); }, 16, 64 * kMB,
         220016},
        {"the accounts", [] { return std::make_unique<CliExecuteReq>("LISTACCOUNTS \"b.c\""); }, 16,
         64 * kMB, 3300016},
        {"the aliases",
         [] { return std::make_unique<CliExecuteReq>("GETMAILBOXALIASES \"a@b.c\""); }, 16,
         64 * kMB, 33016},
        {"a location",
         [] { return std::make_unique<CliExecuteReq>("GETACCOUNTLOCATION \"a@b.c\""); }, 16, kMB,
         10000},
        {"a word that begins as a listing's",
         [] { return std::make_unique<CliExecuteReq>("LISTACCOUNTSX"); }, 16, kMB, 10000},
        {"a message", [] { return std::make_unique<FolderReadReq>("f", 1, 1048576); }, 16, 16531456,
         240016},
        {"a message of any size", [] { return std::make_unique<FolderReadReq>("f", 1, 0); }, 16,
         64 * kMB, 240016},
        {"a login", [] { return std::make_unique<LoginReq>("u", "p"); }, 16, kMB, 10000},
    };
    // The CLI listing commands get 64 MB and larger node counts. A word that only begins like a
    // listing's, LISTACCOUNTSX, gets the plain 1 MB and 10000 nodes. A read with a size limit gets
    // a byte bound that follows that limit, and a limit of 0 gets 64 MB.
    for (const auto& c : cases) {
        const AnswerLimit limit = c.make()->GetAnswerLimit();
        EXPECT_EQ(limit.elements, c.elements) << c.what;
        EXPECT_EQ(limit.bytes, c.bytes) << c.what;
        EXPECT_EQ(limit.nodes, c.nodes) << c.what;
    }
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
