#include "ximss/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/event_counter.h"
#include "support/fake_ximss_server.h"
#include "support/log_recorder.h"
#include "support/loopback_socket.h"
#include "ximss/listing_bounds.h"
#include "ximss/requests.h"
#include "ximss/responses.h"

namespace Kestrel {
namespace XIMSS {
namespace {

using ::Kestrel::Testing::EventCounter;
using ::Kestrel::Testing::FakeLogin;
using ::Kestrel::Testing::FakeReply;
using ::Kestrel::Testing::FakeRequest;
using ::Kestrel::Testing::FakeXimssServer;
using ::Kestrel::Testing::LogRecorder;
using ::Kestrel::Testing::UnusedLoopbackPort;

// What onCreated was called with.
struct Created {
    EventCounter calls;
    std::mutex mutex;  // guards the fields below
    ISession* session = nullptr;
    std::string error;
    std::thread::id thread;

    SessionCreatedHandler Handler() {
        return [this](ISession* created, const std::string& text) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                session = created;
                error = text;
                thread = std::this_thread::get_id();
            }
            calls.Add();
        };
    }
};

// Counts a request's completions and keeps the last outcome.
struct Outcomes {
    EventCounter done;
    std::atomic<int> lastCode{-1};
    CompletionHandler Handler() {
        return [this](Operation* operation) {
            lastCode = operation->GetErrorCode();
            done.Add();
        };
    }
};

// Counts the network errors reported and keeps the kind and thread of the last one.
struct NetworkErrors {
    EventCounter count;
    std::atomic<bool> lost{false};
    std::atomic<std::thread::id> thread{};
    NetworkErrorHandler Handler() {
        return [this](bool connectionLost, unsigned) {
            lost = connectionLost;
            thread = std::this_thread::get_id();
            count.Add();
        };
    }
};

class SessionTest : public ::testing::Test {
protected:
    SessionConfig Config(int authMethod = 0) const {
        SessionConfig config;
        config.server = server_.Address();
        config.user = "indexer";
        config.password = "secret";
        config.authMethod = authMethod;
        return config;
    }

    // A session whose login succeeded; null (with a failure recorded) otherwise.
    std::unique_ptr<Session> LogIn(const SessionConfig& config) {
        auto session = std::make_unique<Session>(config, created_.Handler(), log_.Handler());
        EXPECT_TRUE(created_.calls.WaitFor(1));
        std::lock_guard<std::mutex> lock(created_.mutex);
        EXPECT_EQ(created_.session, session.get()) << created_.error;
        if (created_.session != session.get()) return nullptr;
        return session;
    }

    std::thread::id Dispatcher() {
        std::lock_guard<std::mutex> lock(created_.mutex);
        return created_.thread;
    }

    FakeXimssServer server_;
    LogRecorder log_;
    Created created_;
};

TEST_F(SessionTest, PlainLoginReportsTheSessionOnTheDispatcher) {
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    EXPECT_NE(Dispatcher(), std::this_thread::get_id());
    EXPECT_EQ(created_.error, "");
    EXPECT_EQ(created_.calls.Count(), 1u);
    EXPECT_EQ(session->GetSessionID(), "fake-url-1");
    EXPECT_EQ(session->GetRealName(), "Index Robot");
    EXPECT_EQ(session->GetServerVersion(), "6.2.15");

    const FakeRequest login = server_.Requests().at(0);
    EXPECT_EQ(login.name, "login");
    EXPECT_EQ(login.Attribute("authData"), "indexer");
    EXPECT_EQ(login.Attribute("password"), "secret");
    EXPECT_FALSE(login.element.HasAttribute("method"));
    EXPECT_TRUE(log_.Contains(5, "[Session][TCPConnection] (out) <login id=\"" + login.id +
                                     "\" authData=\"indexer\" password=\"***\"/>"));
}

// The example exchange of RFC 2195.
TEST_F(SessionTest, CramMd5LoginAnswersTheChallengeAsRfc2195Says) {
    FakeLogin account;
    account.user = "tim";
    account.password = "tanstaaftanstaaf";
    account.challenge = "<1896.697170952@postoffice.reston.mci.net>";
    server_.SetLogin(account);
    SessionConfig config = Config(1);
    config.user = "tim";
    config.password = "tanstaaftanstaaf";
    auto session = LogIn(config);
    ASSERT_TRUE(session);

    const auto requests = server_.Requests();
    ASSERT_GE(requests.size(), 2u);
    const FakeRequest& login = requests[0];
    const FakeRequest& auth = requests[1];
    EXPECT_EQ(login.text, "<login id=\"" + login.id + "\" method=\"CRAM-MD5\"/>");
    EXPECT_EQ(auth.name, "auth");
    EXPECT_EQ(auth.id, login.id);
    EXPECT_EQ(auth.Attribute("value"), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
    EXPECT_TRUE(log_.Contains(
        5, "[Session][TCPConnection] (out) <auth id=\"" + login.id + "\" value=\"***\"/>"));
}

TEST_F(SessionTest, RefusedLoginReportsTheServersText) {
    for (int method : {0, 1}) {
        Created created;
        SessionConfig config = Config(method);
        config.password = "wrong";
        Session session(config, created.Handler(), log_.Handler());
        ASSERT_TRUE(created.calls.WaitFor(1)) << "method " << method;
        std::lock_guard<std::mutex> lock(created.mutex);
        EXPECT_EQ(created.session, nullptr);
        EXPECT_EQ(created.error, "Incorrect password or account name");
    }
}

// Reported on the constructing thread before the constructor returns; nothing keeps running.
TEST_F(SessionTest, FailedConnectIsReportedBeforeTheConstructorReturns) {
    const std::string servers[] = {
        "127.0.0.1:" + std::to_string(UnusedLoopbackPort()),
        "127.0.0.1:abc",
        "127.0.0.1:99999",
        "127.0.0.1:-5",
        "999.1.1.1",
    };
    for (const std::string& server : servers) {
        Created created;
        SessionConfig config = Config();
        config.server = server;
        {
            Session session(config, created.Handler(), log_.Handler());
            EXPECT_EQ(created.calls.Count(), 1u) << server;
            session.SendRequest(std::make_unique<NoopReq>(), nullptr, nullptr);
            session.StartKeepAlive();
            EventCounter closed;
            session.Close([&] { closed.Add(); });
            EXPECT_EQ(closed.Count(), 1u);
        }
        std::lock_guard<std::mutex> lock(created.mutex);
        EXPECT_EQ(created.session, nullptr) << server;
        EXPECT_EQ(created.error, "Could not create connection") << server;
        EXPECT_EQ(created.thread, std::this_thread::get_id()) << server;
    }
    EXPECT_TRUE(log_.Contains(1, "[Session] Invalid server port: abc"));
}

TEST(ServerAddressTest, HostAndPortOfTheServerSetting) {
    const struct {
        const char* server;
        bool valid;
        const char* host;
        int port;
    } cases[] = {
        {"mail.example.com", true, "mail.example.com", 11024},
        {"mail.example.com:", true, "mail.example.com", 11024},
        {"10.0.0.1:2000", true, "10.0.0.1", 2000},
        {"host:2000:3", true, "host", 2000},
        {"host: 2000x", true, "host", 2000},
        {"host:+25", true, "host", 25},
        {"host:abc", false, "", 0},
        {"host:0", false, "", 0},
        {"host:-5", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:99999999999999999999", false, "", 0},
    };
    for (const auto& c : cases) {
        const auto address = ParseServerAddress(c.server);
        ASSERT_EQ(address.has_value(), c.valid) << c.server;
        if (!address) continue;
        EXPECT_EQ(address->host, c.host) << c.server;
        EXPECT_EQ(address->port, c.port) << c.server;
    }
}

TEST_F(SessionTest, DataElementsThenCompletionOnTheDispatcher) {
    server_.EditWorld(
        [](::Kestrel::Testing::FakeWorld& world) { world.mainDomain = "example.com"; });
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    std::vector<std::string> events;  // dispatcher thread only, until done
    std::vector<std::thread::id> threads;
    EventCounter done;
    session->SendRequest(
        std::make_unique<CliExecuteReq>("MAINDOMAINNAME"),
        [&](Response* response) {
            auto* result = dynamic_cast<CliResultResp*>(response);
            events.push_back(result ? "result " + result->GetResult() : "other");
            threads.push_back(std::this_thread::get_id());
        },
        [&](Operation* operation) {
            events.push_back("complete " + std::to_string(operation->GetErrorCode()));
            threads.push_back(std::this_thread::get_id());
            done.Add();
        });
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(events, (std::vector<std::string>{"result example.com", "complete 0"}));
    EXPECT_EQ(threads, (std::vector<std::thread::id>{Dispatcher(), Dispatcher()}));
}

// Handlers send the next request themselves, as every entity does; eight owner threads send
// at the same time.
TEST_F(SessionTest, HandlersAndManyThreadsSendWithoutDeadlock) {
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    EventCounter chained;
    std::function<void(Operation*)> next = [&](Operation*) {
        chained.Add();
        if (chained.Count() < 50) {
            session->SendRequest(std::make_unique<CliExecuteReq>("MAINDOMAINNAME"), nullptr, next);
        }
    };
    session->SendRequest(std::make_unique<CliExecuteReq>("MAINDOMAINNAME"), nullptr, next);

    Outcomes outcomes;
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                session->SendRequest(std::make_unique<NoopReq>(), nullptr, outcomes.Handler());
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    ASSERT_TRUE(outcomes.done.WaitFor(400));
    ASSERT_TRUE(chained.WaitFor(50));
    EXPECT_EQ(outcomes.lastCode, 0);
    EXPECT_EQ(server_.CountRequests("noop"), 400u);
}

// Elements without id: asynchronous messages on the parser thread, a stray challenge
// dropped, unreadable ones logged; an element with an id goes to the queue whatever its name.
TEST_F(SessionTest, ElementsWithoutIdGoToTheAsynchronousHandler) {
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    std::mutex mutex;  // guards names and threads
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;
    EventCounter sentinel;
    session->SetAsyncMessageHandler([&](Message* message) -> Message* {
        std::lock_guard<std::mutex> lock(mutex);
        const bool isBye = dynamic_cast<ByeResp*>(message) != nullptr;
        names.push_back(message->GetName() + (isBye ? " (bye)" : ""));
        threads.push_back(std::this_thread::get_id());
        if (message->ToXML().find("sentinel") != std::string::npos) sentinel.Add();
        return message;
    });
    for (const char* text :
         {"<mailbox mailbox=\"INBOX\"/>", "<challenge value=\"eA==\"/>", "<foo/>", "<bad", "<bye/>",
          "<challenge id=\"77\" value=\"x\"/>", "<mailbox mailbox=\"sentinel\"/>"}) {
        server_.Send(text);
    }
    ASSERT_TRUE(sentinel.WaitFor(1));
    ASSERT_TRUE(log_.WaitForLine(3,
                                 "[Session][OperationQueue] Could not find active operation "
                                 "with ID 77"));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(names, (std::vector<std::string>{"mailbox", "bye (bye)", "mailbox"}));
    for (std::thread::id thread : threads) {
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_NE(thread, Dispatcher());
    }
    EXPECT_TRUE(log_.Contains(1, "[Session] XIMSS response parsing failed: <foo/>"));
    EXPECT_TRUE(log_.Contains(1, "[Session] xml parsing failed: bad, 4 bytes"));
    size_t level1 = 0;
    for (const auto& line : log_.Lines()) level1 += line.level == 1;
    EXPECT_EQ(level1, 2u);  // the stray challenge is dropped without a word
}

// What received elements cost the session depends on the level its owner logs at when each
// one arrives: below 4 no indented text, below 5 no traffic line. The level changes while the
// session runs, as a reload of the configuration changes it. A message nested thousands deep
// (any mail sender can make one) keeps an indented text no larger than a few times its size.
TEST_F(SessionTest, ReceivedElementsCostNoTextTheLogWillNotShow) {
    const int depth = 5000;
    std::string nested = "<mailbox mailbox=\"deep\">";
    for (int i = 0; i < depth; ++i) nested += "<p>";
    for (int i = 0; i < depth; ++i) nested += "</p>";
    nested += "</mailbox>";
    // The handler's state outlives the session, whose threads may call it until it is gone.
    std::atomic<unsigned> level{3};
    EventCounter received;
    std::mutex mutex;  // guards sizes
    std::vector<size_t> sizes;
    SessionConfig config = Config();
    config.currentLogLevel = [&level] { return level.load(); };
    auto session = LogIn(config);
    ASSERT_TRUE(session);
    session->SetAsyncMessageHandler([&](Message* message) -> Message* {
        {
            std::lock_guard<std::mutex> lock(mutex);
            sizes.push_back(message->ToXML().size());
        }
        received.Add();
        return message;
    });
    const struct {
        unsigned logLevel;
        bool text;
        bool traffic;
    } cases[] = {{3, false, false}, {5, true, true}, {4, true, false}, {3, false, false}};
    size_t messages = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("log level " + std::to_string(c.logLevel));
        level = c.logLevel;
        log_.Clear();
        Outcomes outcomes;
        session->SendRequest(std::make_unique<NoopReq>(), nullptr, outcomes.Handler());
        ASSERT_TRUE(outcomes.done.WaitFor(1));
        server_.Send("<mailbox mailbox=\"small\"/>");
        server_.Send(nested);
        messages += 2;
        ASSERT_TRUE(received.WaitFor(messages));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(sizes[messages - 2], c.text ? strlen("<mailbox mailbox=\"small\"/>\n") : 0u);
        if (c.text) {
            EXPECT_GT(sizes[messages - 1], nested.size());
            EXPECT_LT(sizes[messages - 1], 30 * nested.size());
        } else {
            EXPECT_EQ(sizes[messages - 1], 0u);
        }
        EXPECT_EQ(log_.TextsOf("[Session][TCPConnection] (in) ").size(), c.traffic ? 3u : 0u);
        EXPECT_EQ(log_.TextsOf("[Session][TCPConnection] (out) ").size(), c.traffic ? 1u : 0u);
    }
}

// Mail text reaches the log only at the traffic level: an element that does not parse is
// named, with its size, at level 1.
TEST_F(SessionTest, AnElementThatDoesNotParseIsLoggedByNameAndSize) {
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    const std::string secret = "Dear Bob, the code is 4711";
    const struct {
        std::string text;
        std::string name;  // as the line shows it
    } cases[] = {
        {"<folderMessage id=\"5\" UID=\"7\"><EMail>" + secret, "folderMessage, "},
        {secret, ""},
        {"<" + std::string(65, 'n') + " " + secret, ""},  // no name is that long
    };
    for (const auto& c : cases) {
        server_.Send(c.text);
        const std::string line =
            "[Session] xml parsing failed: " + c.name + std::to_string(c.text.size()) + " bytes";
        EXPECT_TRUE(log_.WaitForLine(1, line)) << line;
    }
    for (const auto& line : log_.Lines()) {
        if (line.level < 5) {
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        }
    }
    EXPECT_TRUE(log_.Contains(5, "[Session][TCPConnection] (in) " + secret));
}

// A declaration is no element, whatever it holds: an id in one past the size bound names no
// request to fail, and the request it seems to name ends with its own final answer.
TEST_F(SessionTest, AnIdInADeclarationNamesNoRequest) {
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    auto request = std::make_unique<MailboxListReq>("INBOX", "all");
    const std::string text =
        "<!X id=\"" + request->GetID() + "\" " + std::string(2 * 1024 * 1024, 'x') + ">";
    server_.SetScript([&text](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList") return false;
        reply.Send(text);
        reply.Ok();
        return true;
    });
    Outcomes outcomes;
    session->SendRequest(std::move(request), nullptr, outcomes.Handler());
    ASSERT_TRUE(outcomes.done.WaitFor(1));
    EXPECT_EQ(outcomes.lastCode, 0);
    const std::string line =
        "[Session] xml parsing failed: " + std::to_string(text.size()) + " bytes";
    EXPECT_TRUE(log_.Contains(1, line)) << line;
}

// An answer the session cannot keep, too long (past 64 MB) or holding more nodes than an answer
// to its request needs, is dropped with one line; the request it names in its start tag fails
// with 413, also when it was the request's final answer, and the link goes on with the next
// request.
TEST_F(SessionTest, AnAnswerTooLongOrTooDenseToKeepFailsItsRequestAndTheLinkGoesOn) {
    std::string dense;  // with the element and its id, two nodes past the bound
    for (size_t i = 0; i < kMaxAnswerNodes; ++i) dense += " a" + std::to_string(i) + "=\"\"";
    const std::string big(kMaxMessageBytes, 'x');
    const struct {
        const char* what;
        std::string start;  // the answer's start, before the id
        std::string rest;   // and after it
        bool final;         // the answer is the request's final element
        std::string line;   // before its size
        std::string cause;  // after its size
    } cases[] = {
        {"dense", "<cliResult id=\"", "\"" + dense + "/>", false,
         "[Session] xml parsing failed: cliResult, ", ": too many elements"},
        {"long", "<cliResult ID=\"", "\">" + big + "</cliResult>", false,
         "[Session] Received message longer than 67108864 bytes: cliResult, ", ""},
        {"long final", "<response id='", "' errorText=\"" + big + "\"/>", true,
         "[Session] Received message longer than 67108864 bytes: response, ", ""},
    };
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.Clear();
        server_.SetScript([&c](const FakeRequest& request, FakeReply& reply) {
            if (request.Command() != "MAINDOMAINNAME") return false;
            reply.Send(c.start + request.id + c.rest);
            reply.Ok();  // after a final answer that was dropped, one that answers nothing
            return true;
        });
        auto request = std::make_unique<CliExecuteReq>("MAINDOMAINNAME");
        const std::string id = request->GetID();
        const size_t size = c.start.size() + id.size() + c.rest.size();
        std::string text;  // dispatcher thread, until done
        Outcomes outcomes;
        session->SendRequest(std::move(request), nullptr, [&](Operation* operation) {
            text = operation->GetErrorText();
            outcomes.Handler()(operation);
        });
        ASSERT_TRUE(outcomes.done.WaitFor(1));
        EXPECT_EQ(outcomes.lastCode, kAnswerTooLargeCode);
        EXPECT_EQ(text, "Answer too large");
        const std::string line = c.line + std::to_string(size) + " bytes" + c.cause;
        EXPECT_TRUE(log_.WaitForLine(1, line)) << line;

        server_.SetScript(nullptr);
        Outcomes next;
        session->SendRequest(std::make_unique<NoopReq>(), nullptr, next.Handler());
        ASSERT_TRUE(next.done.WaitFor(1));
        EXPECT_EQ(next.lastCode, 0);
        // The answer that came after a dropped final one met no request: it had ended.
        EXPECT_EQ(log_.Contains(3,
                                "[Session][OperationQueue] Could not find active operation "
                                "with ID " +
                                    id),
                  c.final);
        EXPECT_EQ(outcomes.done.Count(), 1u);
    }
}

// What one element may hold is what an answer to its request can: a listing's element may be
// large, any other is bounded by kMaxAnswerNodes, and every node counts, texts and CDATA
// sections too; no data element may be larger than the request's whole answer, and the final
// "response", which carries an error text at most, is held to 1 MB whatever the request. Within
// its request's bounds an element is taken; one node or byte more and it is dropped unparsed
// with one line, and its request fails.
TEST_F(SessionTest, AnElementIsBoundedByWhatItsRequestCanBeAnsweredWith) {
    auto repeat = [](const std::string& part, size_t times) {
        std::string text;
        for (size_t i = 0; i < times; ++i) text += part;
        return text;
    };
    auto cli = [](const std::string& content) {
        return [content](const std::string& id) {
            return "<cliResult id=\"" + id + "\">" + content + "</cliResult>";
        };
    };
    // With the cliResult element and its id, two nodes more than the content.
    const std::string sections = "<![CDATA[]]>";
    const std::string entry = "<subKey key=\"a\">b</subKey>";
    const std::string megabyte(1024 * 1024, 'x');
    const std::string tooMany = ": too many elements";
    const std::string tooLong = "Received message longer than 1048576 bytes: ";
    const struct {
        std::string command;  // of a cliExecute; "" for the mailboxList of INBOX
        std::function<std::string(const std::string& id)> answer;
        bool final;  // the answer is the final element, else an Ok follows
        int code;
        std::string line;  // what the session's line says after "[Session] ", in part
    } cases[] = {
        {"MAINDOMAINNAME", cli(repeat(sections, kMaxAnswerNodes - 2)), false, 0, ""},
        {"MAINDOMAINNAME", cli(repeat(sections, kMaxAnswerNodes - 1)), false, kAnswerTooLargeCode,
         tooMany},
        {"MAINDOMAINNAME", cli(repeat("<x/>y", kMaxAnswerNodes / 2)), false, kAnswerTooLargeCode,
         tooMany},
        {"GETMAILBOXALIASES \"alice\"", cli(repeat(entry, (kAliasListingNodes - 2) / 3)), false, 0,
         ""},
        {"GETMAILBOXALIASES \"alice\"", cli(repeat(entry, (kAliasListingNodes - 2) / 3 + 1)), false,
         kAnswerTooLargeCode, tooMany},
        {"",
         [&megabyte](const std::string& id) {
             return "<mailbox id=\"" + id + "\" mailbox=\"INBOX\">" + megabyte + "</mailbox>";
         },
         false, kAnswerTooLargeCode, tooLong},
        {"",
         [&megabyte](const std::string& id) {
             const std::string start = "<response id=\"" + id + "\" errorNum=\"7\" errorText=\"";
             return start + megabyte.substr(0, megabyte.size() - start.size() - 3) + "\"/>";
         },
         true, 7, ""},
        {"",
         [&megabyte](const std::string& id) {
             const std::string start = "<response id=\"" + id + "\" errorNum=\"7\" errorText=\"";
             return start + megabyte.substr(0, megabyte.size() - start.size() - 2) + "\"/>";
         },
         true, kAnswerTooLargeCode, tooLong},
    };
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    for (const auto& c : cases) {
        std::unique_ptr<Request> request;
        if (c.command.empty()) {
            request = std::make_unique<MailboxListReq>("INBOX", "all");
        } else {
            request = std::make_unique<CliExecuteReq>(c.command);
        }
        const std::string text = c.answer(request->GetID());
        SCOPED_TRACE(text.substr(0, 40) + "..., " + std::to_string(text.size()) + " bytes");
        log_.Clear();
        server_.SetScript([&c, &text](const FakeRequest& request, FakeReply& reply) {
            if (request.name != "cliExecute" && request.name != "mailboxList") return false;
            reply.Send(text);
            if (!c.final) reply.Ok();
            return true;
        });
        Outcomes outcomes;
        session->SendRequest(std::move(request), nullptr, outcomes.Handler());
        ASSERT_TRUE(outcomes.done.WaitFor(1));
        EXPECT_EQ(outcomes.lastCode, c.code);
        bool logged = false;
        for (const auto& line : log_.Lines()) {
            logged = logged || (line.level == 1 && line.text.rfind("[Session] ", 0) == 0 &&
                                line.text.find(" bytes") != std::string::npos);
        }
        EXPECT_EQ(logged, !c.line.empty());
        if (!c.line.empty()) {
            const std::string name = text.substr(1, text.find(' ') - 1);
            const std::string line =
                c.line == tooMany
                    ? "[Session] xml parsing failed: " + name + ", " + std::to_string(text.size()) +
                          " bytes" + tooMany
                    : "[Session] " + tooLong + name + ", " + std::to_string(text.size()) + " bytes";
            EXPECT_TRUE(log_.Contains(1, line)) << line;
        }
    }
}

// A terminator that went missing joins an element to the next in one text: each element is
// taken as if it had come alone, whatever lies between them, so no request waits for an
// answer that followed an element without its NUL. An element that does not parse, or holds
// too many nodes, costs that element alone.
TEST_F(SessionTest, ElementsJoinedByAMissingTerminatorAreTakenOneByOne) {
    std::string dense;
    for (size_t i = 0; i < kMaxAnswerNodes; ++i) dense += "<x/>";
    enum First { kTaken, kMalformed, kTooDense };
    const struct {
        const char* what;
        std::vector<std::string> parts;  // joined into one text, "A" and "B" the two ids
        First first;                     // what becomes of the first part
        int codes[2];                    // of the two requests
        size_t results;                  // cliResult elements handed to the first's handler
    } cases[] = {
        {"answer and final",
         {"<cliResult id=\"A\">x</cliResult>", "<response id=\"A\"/>", "<response id=\"B\"/>"},
         kTaken,
         {0, 0},
         1},
        {"two requests",
         {"<response id=\"A\"/>", "\n<response id=\"B\" errorText=\"no\"/>"},
         kTaken,
         {0, kUnnumberedErrorCode},
         0},
        {"between them",
         {"<response id=\"A\"/>", "junk<!-- <x/> --></y><?p?>", "<response id=\"B\"/>"},
         kTaken,
         {0, 0},
         0},
        {"one malformed",
         {"<cliResult id=\"A\"></subKey>", "<response id=\"A\"/>", "<response id=\"B\"/>"},
         kMalformed,
         {0, 0},
         0},
        {"one too dense",
         {"<cliResult id=\"A\">" + dense + "</cliResult>", "<response id=\"A\"/>",
          "<response id=\"B\"/>"},
         kTooDense,
         {kAnswerTooLargeCode, 0},
         0},
    };
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    // Both requests reach the server, which leaves them to the test.
    server_.SetScript(
        [](const FakeRequest& request, FakeReply&) { return request.name == "noop"; });
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.Clear();
        auto a = std::make_unique<NoopReq>();
        auto b = std::make_unique<NoopReq>();
        const std::pair<std::string, std::string> ids[] = {{"\"A\"", "\"" + a->GetID() + "\""},
                                                           {"\"B\"", "\"" + b->GetID() + "\""}};
        std::vector<std::string> parts = c.parts;
        for (std::string& part : parts) {
            for (const auto& [mark, id] : ids) {
                const size_t at = part.find(mark);
                if (at != std::string::npos) part.replace(at, mark.size(), id);
            }
        }
        EventCounter results;
        Outcomes first, second;
        session->SendRequest(
            std::move(a),
            [&results](Response* response) {
                if (dynamic_cast<CliResultResp*>(response)) results.Add();
            },
            first.Handler());
        session->SendRequest(std::move(b), nullptr, second.Handler());
        sent += 2;
        ASSERT_TRUE(server_.WaitForRequests("noop", sent));
        std::string text;
        for (const std::string& part : parts) text += part;
        server_.Send(text);
        ASSERT_TRUE(first.done.WaitFor(1));
        ASSERT_TRUE(second.done.WaitFor(1));
        EXPECT_EQ(first.lastCode, c.codes[0]);
        EXPECT_EQ(second.lastCode, c.codes[1]);
        EXPECT_EQ(results.Count(), c.results);
        if (c.first != kTaken) {
            const std::string line = "[Session] xml parsing failed: cliResult, " +
                                     std::to_string(parts[0].size()) + " bytes" +
                                     (c.first == kTooDense ? ": too many elements" : "");
            EXPECT_TRUE(log_.Contains(1, line)) << line;
        }
    }
}

TEST_F(SessionTest, KeepAliveSendsNoopsAndReportsAFailedOne) {
    // Shared with the script, which the server may still run after this test's body; the
    // server thread only.
    auto noops = std::make_shared<int>(0);
    server_.SetScript([noops](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "noop") return false;
        if (++*noops == 1)
            reply.Fail("Busy");
        else
            reply.Ok();
        return true;
    });
    SessionConfig config = Config();
    config.keepAliveSeconds = 1;
    NetworkErrors errors;  // outlives the session, which may report until it is gone
    errors.lost = true;
    auto session = LogIn(config);
    ASSERT_TRUE(session);
    session->SetNetworkErrorHandler(errors.Handler());
    EXPECT_EQ(server_.CountRequests("noop"), 0u);
    session->StartKeepAlive();
    ASSERT_TRUE(server_.WaitForRequests("noop", 2));
    ASSERT_TRUE(errors.count.WaitFor(1));
    EXPECT_FALSE(errors.lost);
    EXPECT_EQ(errors.thread.load(), Dispatcher());

    Outcomes outcomes;  // the session goes on
    session->SendRequest(std::make_unique<CliExecuteReq>("MAINDOMAINNAME"), nullptr,
                         outcomes.Handler());
    ASSERT_TRUE(outcomes.done.WaitFor(1));
}

// A dropped link is reported once, on the dispatcher after its last handler; requests still
// outstanding never complete.
TEST_F(SessionTest, LostConnectionIsReportedOnceAndEndsEveryRequest) {
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    NetworkErrors errors;
    session->SetNetworkErrorHandler(errors.Handler());
    server_.PauseAnswers();
    Outcomes outcomes;
    for (int i = 0; i < 150; ++i) {
        session->SendRequest(std::make_unique<NoopReq>(), nullptr, outcomes.Handler());
    }
    ASSERT_TRUE(server_.WaitForRequests("noop", 101));
    server_.Drop();
    ASSERT_TRUE(errors.count.WaitFor(1));
    EXPECT_TRUE(errors.lost);
    EXPECT_TRUE(log_.Contains(1, "[Session][TCPConnection] Socket read error: End of file"));
    session.reset();  // joins every thread: nothing can be reported any more
    EXPECT_EQ(errors.count.Count(), 1u);
    EXPECT_EQ(outcomes.done.Count(), 0u);
}

// The owner installs its network handler only after the login: a login that never ends
// must reach onCreated.
TEST_F(SessionTest, LoginThatNeverEndsIsAFailedCreation) {
    const struct {
        const char* what;
        bool drop;  // otherwise the login stays unanswered until the request time-out
    } cases[] = {{"link dropped", true}, {"no answer", false}};
    for (const auto& c : cases) {
        FakeXimssServer server;
        server.SetScript([&](const FakeRequest& request, FakeReply& reply) {
            if (request.name != "login") return false;
            if (c.drop) reply.Drop();
            return true;
        });
        SessionConfig config = Config();
        config.server = server.Address();
        config.requestTimeout = std::chrono::milliseconds(200);
        Created created;
        Session session(config, created.Handler(), log_.Handler());
        ASSERT_TRUE(created.calls.WaitFor(1)) << c.what;
        std::lock_guard<std::mutex> lock(created.mutex);
        EXPECT_EQ(created.session, nullptr) << c.what;
        EXPECT_EQ(created.error, "Could not create connection") << c.what;
    }
}

TEST_F(SessionTest, RequestWithoutAnswerTimesOutAsALostConnection) {
    server_.SetScript([](const FakeRequest& request, FakeReply&) {
        return request.name == "cliExecute";  // never answered
    });
    SessionConfig config = Config();
    config.requestTimeout = std::chrono::seconds(1);  // the login must still get through
    auto session = LogIn(config);
    ASSERT_TRUE(session);
    NetworkErrors errors;
    session->SetNetworkErrorHandler(errors.Handler());
    auto request = std::make_unique<CliExecuteReq>("LISTDOMAINS");
    const std::string id = request->GetID();
    Outcomes outcomes;
    session->SendRequest(std::move(request), nullptr, outcomes.Handler());
    ASSERT_TRUE(errors.count.WaitFor(1));
    EXPECT_TRUE(errors.lost);
    EXPECT_TRUE(log_.Contains(1, "[Session][OperationQueue] Operation timed out with ID " + id));
    ASSERT_TRUE(server_.WaitFor([&] { return server_.OpenConnections() == 0; }));
    session.reset();
    EXPECT_EQ(errors.count.Count(), 1u);
    EXPECT_EQ(outcomes.done.Count(), 0u);
}

// The tasks close from a completion handler and destroy the session as soon as onClosed has
// woken them, before Close has returned on the dispatcher.
TEST_F(SessionTest, CloseFromACompletionHandlerThenDestroyAtOnce) {
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    EventCounter closed, errors;
    std::atomic<bool> closedOnDispatcher{false};
    session->SetNetworkErrorHandler([&](bool, unsigned) { errors.Add(); });
    Session* borrowed = session.get();
    session->SendRequest(std::make_unique<NoopReq>(), nullptr, [&](Operation*) {
        borrowed->Close([&] {
            closedOnDispatcher = std::this_thread::get_id() == Dispatcher();
            closed.Add();
        });
    });
    for (int i = 0; i < 20; ++i)
        session->SendRequest(std::make_unique<NoopReq>(), nullptr, nullptr);
    ASSERT_TRUE(closed.WaitFor(1));
    session.reset();
    EXPECT_TRUE(closedOnDispatcher);
    ASSERT_TRUE(server_.WaitForRequests("bye", 1));
    EXPECT_EQ(errors.Count(), 0u);
}

// Close from the owner's thread, from the parser thread, with requests outstanding: each
// returns, onClosed runs on the calling thread, the bye reaches the server, and the link
// the server then closes reports nothing.
TEST_F(SessionTest, CloseFromAnyThreadReturnsAndReportsNothingAfterwards) {
    for (const bool fromParser : {false, true}) {
        FakeXimssServer server;
        SessionConfig config = Config();
        config.server = server.Address();
        Created created;
        auto session = std::make_unique<Session>(config, created.Handler(), log_.Handler());
        ASSERT_TRUE(created.calls.WaitFor(1));
        EventCounter closed, errors;
        std::atomic<bool> onCallingThread{false};
        session->SetNetworkErrorHandler([&](bool, unsigned) { errors.Add(); });
        server.PauseAnswers();
        for (int i = 0; i < 150; ++i)
            session->SendRequest(std::make_unique<NoopReq>(), nullptr, nullptr);
        ASSERT_TRUE(server.WaitForRequests("noop", 101));
        Session* borrowed = session.get();
        auto close = [&] {
            const auto caller = std::this_thread::get_id();
            borrowed->Close([&, caller] {
                onCallingThread = std::this_thread::get_id() == caller;
                closed.Add();
            });
        };
        if (fromParser) {
            session->SetAsyncMessageHandler([&](Message*) -> Message* {
                close();
                return nullptr;
            });
            server.Send("<mailbox mailbox=\"INBOX\"/>");
            ASSERT_TRUE(closed.WaitFor(1));
        } else {
            close();
            EXPECT_EQ(closed.Count(), 1u);
        }
        EXPECT_TRUE(onCallingThread);
        server.ResumeAnswers();
        ASSERT_TRUE(server.WaitForRequests("bye", 1));
        ASSERT_TRUE(server.WaitFor([&] { return server.OpenConnections() == 0; }));
        session.reset();
        EXPECT_EQ(errors.Count(), 0u);
    }
}

// Elements still waiting for the handlers when the owner closes answer a session that is
// ending: the handler that is running finishes, and no other runs. The dispatcher decides on
// the next element as soon as that handler returns, on its own thread, while the owner only
// then wakes to destroy the session: had the close left the queue running, the next handler
// would nearly always have run by then (47 times in 50 on a loaded machine).
TEST_F(SessionTest, CloseDropsTheElementsThatWaitForTheHandlers) {
    server_.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "cliExecute") return false;
        for (int i = 0; i < 10; ++i) reply.CliResult("r" + std::to_string(i));
        reply.Ok();
        return true;
    });
    auto session = LogIn(Config());
    ASSERT_TRUE(session);
    EventCounter sentinel, entered, returning, completed;
    std::atomic<int> handled{0};
    std::mutex mutex;  // guards released
    std::condition_variable wake;
    bool released = false;
    session->SetAsyncMessageHandler([&](Message* message) -> Message* {
        sentinel.Add();
        return message;
    });
    session->SendRequest(
        std::make_unique<CliExecuteReq>("LISTDOMAINS"),
        [&](Response*) {
            if (++handled > 1) return;
            entered.Add();
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return released; });
            }
            returning.Add();
        },
        [&](Operation*) { completed.Add(); });
    ASSERT_TRUE(entered.WaitFor(1));
    // Parsed after the whole answer: every element of it waits in the queue by now.
    server_.Send("<mailbox mailbox=\"sentinel\"/>");
    ASSERT_TRUE(sentinel.WaitFor(1));
    EventCounter closed;
    session->Close([&] { closed.Add(); });
    EXPECT_EQ(closed.Count(), 1u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    wake.notify_all();
    ASSERT_TRUE(returning.WaitFor(1));
    session.reset();  // no handler runs after this
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(completed.Count(), 0u);
}

// The server closes the link as soon as it has answered the bye, as servers do. The session
// has chosen to close by then, so the end of the link is the one it expects: no error line
// and no handler, however the close and the server's answer fall between the threads. The
// tasks close from a completion handler. Sessions run on several threads at once, so that a
// closing thread is now and then held up between sending the bye and stopping the link: the
// end of the link then reaches the I/O thread first (a few sessions in a thousand).
TEST_F(SessionTest, TheServerEndingTheLinkAfterTheByeIsNoError) {
    server_.SetCloseAfterBye(true);
    constexpr int kThreads = 8;
    constexpr int kSessionsPerThread = 150;
    EventCounter errors;  // outlives every session, whose threads may report until it is gone
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kSessionsPerThread; ++i) {
                Created created;
                auto session =
                    std::make_unique<Session>(Config(), created.Handler(), log_.Handler());
                ASSERT_TRUE(created.calls.WaitFor(1));
                session->SetNetworkErrorHandler([&](bool, unsigned) { errors.Add(); });
                EventCounter closed;
                Session* borrowed = session.get();
                session->SendRequest(std::make_unique<NoopReq>(), nullptr,
                                     [&](Operation*) { borrowed->Close([&] { closed.Add(); }); });
                ASSERT_TRUE(closed.WaitFor(1));
                session.reset();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(server_.WaitForRequests("bye", kThreads * kSessionsPerThread));
    for (const auto& line : log_.Lines()) {
        EXPECT_GT(line.level, 1u) << line.text;
    }
    EXPECT_EQ(errors.Count(), 0u);
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
