// The fake mail server answers as the indexing engine and the search program expect; these
// tests pin the shapes that their tests rely on, through a real session.
#include "support/fake_ximss_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/event_counter.h"
#include "ximss/requests.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Testing {
namespace {

using XIMSS::Operation;
using XIMSS::Request;
using XIMSS::Response;

// The data elements and the outcome of one request.
struct Answer {
    std::vector<std::string> elements;  // each as the session re-serialised it
    std::vector<XMLNode> nodes;
    int code = -1;
    std::string error;
};

// Fixture giving each test a fake server loaded with a fixed world, and a session logged in to it
// as "indexer"; the tests below read their expected names, counts and rights from this world.
class FakeXimssServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two domains: a.example is the main domain and holds alice and bob, while b.example has
        // no accounts and only shows up in LISTDOMAINS.
        FakeWorld world;
        world.mainDomain = "a.example";
        FakeDomain a{"a.example", "dom/a.example", {}};
        FakeAccount alice{"alice", "alice.macnt", {}, {{"Shared", "~bob@a.example/INBOX"}}};
        // The second field is what MAILBOX reports as BoxSeq, which is 4 in
        // ListsMailboxesByFilter.
        FakeMailbox inbox{"INBOX", 4, 0, {}, {}};
        // The messages are added out of date order (UIDs 10, 11, 12 with the third, first and
        // second dates), so a folder opened sorted by date must reorder them to 11, 12, 10.
        inbox.messages.push_back(MakeFakeMessage(10, "20200301T000000", "third", "c"));
        // The "&" in this body checks that text survives XML escaping on the way out and parsing
        // on the way back.
        inbox.messages.push_back(MakeFakeMessage(11, "20200101T000000", "first", "a & b"));
        inbox.messages.push_back(MakeFakeMessage(12, "20200201T000000", "second", "b"));
        alice.mailboxes.push_back(inbox);
        // The nested name "Archive/2019" is what tells the "*" filter apart from the "%" filter.
        alice.mailboxes.push_back(FakeMailbox{"Archive/2019", 7, 5, {}, {}});
        FakeAccount bob{"bob", "bob.macnt", {}, {}};
        // Bob's INBOX grants "lr" to alice only, so GETMAILBOXRIGHTS gives "lr" for alice and an
        // empty scalar for anyone else.
        bob.mailboxes.push_back(FakeMailbox{"INBOX", 1, 0, {}, {{"alice@a.example", "lr"}}});
        a.accounts = {alice, bob};
        world.domains = {a, FakeDomain{"b.example", "dom/b.example", {}}};
        world.webSessions["s1"] = {"alice", "a.example"};
        server_.SetWorld(world);

        XIMSS::SessionConfig config;
        config.server = server_.Address();
        config.user = "indexer";
        config.password = "secret";
        // SetUp blocks until the session reports its creation once, so every test starts with a
        // ready session; on a timeout the ASSERT ends SetUp and the test fails.
        EventCounter created;
        session_ = std::make_unique<XIMSS::Session>(
            config, [&](XIMSS::ISession*, const std::string&) { created.Add(); }, nullptr);
        ASSERT_TRUE(created.WaitFor(1));
    }

    // Sends one request and waits for its completion. The data handler adds each data element's
    // name and parsed XML in arrival order, and the completion handler stores the error code and
    // text. Both handlers share the Answer through a shared_ptr, which keeps it alive whichever
    // thread calls them. If the wait times out, EXPECT records a failure and the partial Answer
    // comes back with code -1.
    Answer Ask(std::unique_ptr<Request> request) {
        auto answer = std::make_shared<Answer>();
        EventCounter done;
        session_->SendRequest(
            std::move(request),
            [answer](Response* response) {
                answer->elements.push_back(response->GetName());
                answer->nodes.push_back(XMLNode::ParseString(response->ToXML()));
            },
            [answer, &done](Operation* operation) {
                answer->code = operation->GetErrorCode();
                answer->error = operation->GetErrorText();
                done.Add();
            });
        EXPECT_TRUE(done.WaitFor(1));
        return std::move(*answer);
    }

    // Runs one CLI command line through the same path as any other request.
    Answer Cli(const std::string& command) {
        return Ask(std::make_unique<XIMSS::CliExecuteReq>(command));
    }

    FakeXimssServer server_;
    std::unique_ptr<XIMSS::Session> session_;
};

// "key=value" for a dictionary entry, the text for an array item, the text of a scalar.
std::vector<std::string> Entries(const Answer& answer) {
    // For every data node, a node without children adds its own text (an empty scalar adds ""),
    // and each child adds either "key=text" for a subKey or its text; a node that has children
    // never adds its own text. For example, LISTACCOUNTS yields "alice=macnt" and "bob=macnt".
    std::vector<std::string> entries;
    for (const auto& node : answer.nodes) {
        if (node.ChildCount() == 0) entries.push_back(node.GetText());
        for (int i = 0; i < node.ChildCount(); ++i) {
            const XMLNode child = node.GetChild(i);
            entries.push_back(child.GetName() == "subKey"
                                  ? child.GetAttribute("key") + "=" + child.GetText()
                                  : child.GetText());
        }
    }
    return entries;
}

// Each case names the entries it expects and the error text; an empty error means the code must be
// 0 and a non-empty one means a failure with no data elements. "GETACCOUNTLOCATION \"bob\"" checks
// that a name without a domain is answered like a full address, and the unknown command checks
// that the fake rejects anything outside the list it serves.
TEST_F(FakeXimssServerTest, AnswersTheCliCommandsOfTheWalkAndTheSearch) {
    const struct {
        std::string command;
        std::vector<std::string> entries;
        std::string error;  // "" for success
    } cases[] = {
        {"LISTDOMAINS", {"a.example", "b.example"}, ""},
        {"LISTACCOUNTS \"a.example\"", {"alice=macnt", "bob=macnt"}, ""},
        {"MAINDOMAINNAME", {"a.example"}, ""},
        {"GETDOMAINLOCATION \"a.example\"", {"dom/a.example"}, ""},
        {"GETACCOUNTLOCATION \"alice@a.example\"", {"alice.macnt"}, ""},
        {"GETACCOUNTLOCATION \"bob\"", {"bob.macnt"}, ""},
        {"GETSESSION \"s1\"",
         {"accountName=alice", "domainName=a.example", "address=[127.0.0.1]"},
         ""},
        {"GETMAILBOXALIASES \"alice@a.example\"", {"Shared=~bob@a.example/INBOX"}, ""},
        {"GETMAILBOXRIGHTS \"bob@a.example\" MAILBOX \"INBOX\" AUTH \"alice@a.example\"",
         {"lr"},
         ""},
        {"GETMAILBOXRIGHTS \"bob@a.example\" MAILBOX \"INBOX\" AUTH \"carol@a.example\"", {""}, ""},
        {"GETDOMAINLOCATION \"nowhere\"", {}, "Unknown domain name"},
        {"GETSESSION \"gone\"", {}, "Unknown session"},
        {"DELETEACCOUNT \"alice\"", {}, "Unknown command"},
    };
    for (const auto& c : cases) {
        const Answer answer = Cli(c.command);
        EXPECT_EQ(answer.code == 0, c.error.empty()) << c.command;
        EXPECT_EQ(answer.error, c.error) << c.command;
        EXPECT_EQ(Entries(answer), c.entries) << c.command;
    }
}

// "*" matches nested names such as Archive/2019 while "%" stops at "/". Each name is reported in
// the account form the filter used, and a filter that matches nothing still completes with code 0.
TEST_F(FakeXimssServerTest, ListsMailboxesByFilter) {
    const struct {
        std::string filter;
        std::vector<std::string> names;
    } cases[] = {
        {"~alice@a.example/*", {"~alice@a.example/INBOX", "~alice@a.example/Archive/2019"}},
        {"~alice@a.example/%", {"~alice@a.example/INBOX"}},
        {"~alice/INBOX", {"~alice/INBOX"}},
        {"~alice@a.example/Nothing", {}},
    };
    for (const auto& c : cases) {
        const Answer answer = Ask(std::make_unique<XIMSS::MailboxListReq>(c.filter, ""));
        std::vector<std::string> names;
        for (const auto& node : answer.nodes) names.push_back(node.GetAttribute("mailbox"));
        EXPECT_EQ(names, c.names) << c.filter;
        EXPECT_EQ(answer.code, 0) << c.filter;
    }
    // Messages counts the three messages, BoxSeq is the mailbox's own field, and UIDNext is 13,
    // one past the highest UID 12.
    const Answer inbox = Ask(std::make_unique<XIMSS::MailboxListReq>("~alice/INBOX", ""));
    ASSERT_EQ(inbox.nodes.size(), 1u);
    EXPECT_EQ(inbox.nodes[0].GetAttribute("Messages"), "3");
    EXPECT_EQ(inbox.nodes[0].GetAttribute("BoxSeq"), "4");
    EXPECT_EQ(inbox.nodes[0].GetAttribute("UIDNext"), "13");
}

// The mailbox synchronisation's exchange: open sorted by date, browse, read, close.
TEST_F(FakeXimssServerTest, OpensBrowsesReadsAndClosesAFolder) {
    // Opens the folder as "F1"; the later browse, read and close requests all name the folder by
    // this id.
    const Answer open =
        Ask(std::make_unique<XIMSS::FolderOpenReq>("F1", "~alice@a.example/INBOX", "INTERNALDATE",
                                                   true, std::vector<std::string>{"INTERNALDATE"}));
    ASSERT_EQ(open.nodes.size(), 1u);
    EXPECT_EQ(open.nodes[0].GetAttribute("messages"), "3");
    EXPECT_EQ(open.nodes[0].GetAttribute("UIDNext"), "13");

    XIMSS::BrowseSelection selection;
    selection.element = "index";
    // The range 0 to 9999 covers every index of the three-message folder.
    selection.ranges.push_back({0, 9999});
    const Answer browse = Ask(std::make_unique<XIMSS::FolderBrowseReq>("F1", selection));
    std::vector<std::string> reports;
    // Each report is index:UID:date; sorted by date, UID 11 comes at index 0, 12 at 1 and 10 at 2.
    for (const auto& node : browse.nodes) {
        reports.push_back(node.GetAttribute("index") + ":" + node.GetAttribute("UID") + ":" +
                          node.GetChild(0).GetAttribute("localTime"));
    }
    EXPECT_EQ(reports, (std::vector<std::string>{"0:11:20200101T000000", "1:12:20200201T000000",
                                                 "2:10:20200301T000000"}));

    const Answer read = Ask(std::make_unique<XIMSS::FolderReadReq>("F1", 11, 1048576));
    ASSERT_EQ(read.elements, std::vector<std::string>{"folderMessage"});
    const XMLNode email = read.nodes[0].GetChild(0);
    EXPECT_EQ(email.GetName(), "EMail");
    EXPECT_EQ(email.GetChild(1).GetText(), "first");
    // The "&" that was escaped on the wire comes back as plain text after parsing.
    EXPECT_EQ(email.GetChild(3).GetText(), "a & b");

    // UID 99 is not in the folder, so the read fails with "Unknown message".
    EXPECT_EQ(Ask(std::make_unique<XIMSS::FolderReadReq>("F1", 99, 0)).error, "Unknown message");
    EXPECT_EQ(Ask(std::make_unique<XIMSS::FolderCloseReq>("F1")).code, 0);
    // After the close, the id "F1" no longer names a folder.
    EXPECT_EQ(Ask(std::make_unique<XIMSS::FolderReadReq>("F1", 11, 0)).error, "Unknown folder");
}

TEST_F(FakeXimssServerTest, HeldAnswersGoOutInOrderWhenReleased) {
    // While paused, the server holds each answer instead of sending it; the wait below makes sure
    // all three noops have arrived before any answer is released.
    server_.PauseAnswers();
    std::vector<std::string> order;  // dispatcher thread only, until all are done
    EventCounter done;
    for (const char* name : {"one", "two", "three"}) {
        session_->SendRequest(std::make_unique<XIMSS::NoopReq>(), nullptr,
                              [&order, &done, name](Operation*) {
                                  order.push_back(name);
                                  done.Add();
                              });
    }
    ASSERT_TRUE(server_.WaitFor([&] { return server_.HeldAnswers() == 3; }));
    // Releasing one answer ends exactly one operation, which leaves two held; resuming then lets
    // the rest go out, and all three must complete in the order they were sent.
    server_.ReleaseAnswers(1);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(server_.HeldAnswers(), 2u);
    server_.ResumeAnswers();
    ASSERT_TRUE(done.WaitFor(3));
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(FakeMessageTest, CorpusMessagesKeepTheirDate) {
    // When the corpus is missing, the test is skipped instead of failed. The second argument
    // becomes the UID, the date comes from the corpus, and a first argument with no corpus message
    // gives nullopt.
    const auto message = FakeMessageFromCorpus(15, 7);
    if (!message) GTEST_SKIP() << "corpus not found at " << KESTREL_CORPUS_DIR;
    EXPECT_EQ(message->uid, 7u);
    EXPECT_EQ(message->internalDate, "20091117T193614");
    const XMLNode email = XMLNode::ParseString(message->email);
    EXPECT_EQ(email.GetName(), "EMail");
    EXPECT_FALSE(FakeMessageFromCorpus(9999, 1).has_value());
}

}  // namespace
}  // namespace Testing
}  // namespace Kestrel
