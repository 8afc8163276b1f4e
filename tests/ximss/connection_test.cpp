#include "ximss/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/event_counter.h"
#include "support/fake_ximss_server.h"
#include "support/log_recorder.h"
#include "support/loopback_socket.h"

namespace Kestrel {
namespace XIMSS {
namespace {

using ::Kestrel::Testing::EventCounter;
using ::Kestrel::Testing::FakeXimssServer;
using ::Kestrel::Testing::LogRecorder;
using ::Kestrel::Testing::LoopbackSocket;
using ::Kestrel::Testing::UnusedLoopbackPort;

// The messages a connection delivered, in order.
class Inbox {
public:
    ReceiveHandler Handler() {
        return [this](const std::string& message) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(message);
            }
            count_.Add();
        };
    }
    bool WaitFor(size_t count) const { return count_.WaitFor(count); }
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;  // guards messages_
    std::vector<std::string> messages_;
    EventCounter count_;
};

// A connection to the fake server, started, with its messages and log lines recorded.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = std::make_unique<TCPConnection>(log_.Handler());
        ASSERT_FALSE(connection_->Connect("127.0.0.1", server_.Port()));
        connection_->SetReceiveHandler(inbox_.Handler());
        connection_->SetErrorHandler([this] { errors_.Add(); });
        connection_->Start();
        ASSERT_TRUE(server_.WaitFor([&] { return server_.Connections() == 1; }));
    }

    FakeXimssServer server_;
    LogRecorder log_;
    Inbox inbox_;
    EventCounter errors_;
    std::unique_ptr<TCPConnection> connection_;
};

TEST(MessageFramerTest, SplitsOnNulWhateverTheChunks) {
    const struct {
        std::vector<std::string> chunks;
        std::vector<std::string> messages;
        size_t carried;
    } cases[] = {
        {{std::string("<a/>\0<b/>\0", 10)}, {"<a/>", "<b/>"}, 0},
        {{"<a", std::string("/>\0", 3)}, {"<a/>"}, 0},
        {{std::string("<a/>\0<b", 7), std::string("/>\0<c/>\0", 8)}, {"<a/>", "<b/>", "<c/>"}, 0},
        {{std::string("\0\0<a/>\0\0", 8)}, {"<a/>"}, 0},
        {{"<a/>", std::string("\0<b/>", 5)}, {"<a/>"}, 4},
        {{"<a", std::string("\0", 1)}, {"<a"}, 0},
        {{"", std::string("<a/>\0", 5), ""}, {"<a/>"}, 0},
        {{"<a", "b", "c"}, {}, 4},
    };
    for (const auto& c : cases) {
        MessageFramer framer;
        std::vector<std::string> messages;
        for (const std::string& chunk : c.chunks) {
            framer.Feed(chunk.data(), chunk.size(),
                        [&](const std::string& message) { messages.push_back(message); });
        }
        EXPECT_EQ(messages, c.messages) << "first chunk: " << c.chunks[0];
        EXPECT_EQ(framer.CarriedBytes(), c.carried) << "first chunk: " << c.chunks[0];
    }
}

// A message may reach the bound and not pass it; the bytes it brings past the bound are
// never kept, however they are cut.
TEST(MessageFramerTest, RefusesAMessageLongerThanItsBound) {
    const struct {
        std::vector<std::string> chunks;
        std::vector<std::string> messages;  // delivered before the refusal, if any
        bool refused;
    } cases[] = {
        {{std::string("12345678\0", 9)}, {"12345678"}, false},
        {{"1234", std::string("5678\0", 5)}, {"12345678"}, false},
        {{"12345678"}, {}, false},
        {{"123456789"}, {}, true},
        {{"12345678", "9"}, {}, true},
        {{std::string("<a/>\0", 5) + "123456789"}, {"<a/>"}, true},
        {{"1234", std::string("56789\0<b/>\0", 11)}, {}, true},
    };
    for (const auto& c : cases) {
        MessageFramer framer(8);
        std::vector<std::string> messages;
        bool refused = false;
        for (const std::string& chunk : c.chunks) {
            ASSERT_FALSE(refused) << "fed after a refusal";
            refused = !framer.Feed(chunk.data(), chunk.size(), [&](const std::string& message) {
                messages.push_back(message);
            });
            EXPECT_LE(framer.CarriedBytes(), 8u);
        }
        EXPECT_EQ(refused, c.refused) << "first chunk: " << c.chunks[0];
        EXPECT_EQ(messages, c.messages) << "first chunk: " << c.chunks[0];
        if (refused) {
            EXPECT_EQ(framer.CarriedBytes(), 0u);
        }
    }
}

// A server (or a mail) that sends an element without end: the connection holds at most the
// bound (64 MB; 1 MB here), then gives the link up as lost, with one line that says why.
TEST(ConnectionBoundTest, AnElementPastTheBoundLosesTheLink) {
    constexpr size_t kBound = 1024 * 1024;
    FakeXimssServer server;
    LogRecorder log;
    Inbox inbox;
    EventCounter errors;
    TCPConnection connection(log.Handler(), std::chrono::seconds(30), LogLevelSource(), kBound);
    ASSERT_FALSE(connection.Connect("127.0.0.1", server.Port()));
    connection.SetReceiveHandler(inbox.Handler());
    connection.SetErrorHandler([&] { errors.Add(); });
    connection.Start();
    ASSERT_TRUE(server.WaitFor([&] { return server.Connections() == 1; }));

    const std::string whole = "<m>" + std::string(kBound - 7, 'x') + "</m>";  // just fits
    server.SendBytes(std::string("<small/>\0", 9) + whole + std::string(1, '\0'));
    ASSERT_TRUE(inbox.WaitFor(2));
    const std::string chunk(64 * 1024, 'x');
    server.SendBytes("<folderMessage>");
    for (size_t sent = 0; sent <= kBound; sent += chunk.size()) server.SendBytes(chunk);
    ASSERT_TRUE(errors.WaitFor(1));
    EXPECT_TRUE(connection.IsStopped());
    EXPECT_TRUE(inbox.Messages() == (std::vector<std::string>{"<small/>", whole}));
    const auto lines = log.LinesOf("[TCPConnection] Received message longer than ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].text, "1048576 bytes");
    server.Drop();  // reports nothing more
    connection.Stop();
    EXPECT_EQ(errors.Count(), 1u);
}

TEST_F(ConnectionTest, DeliversEveryMessageWholeHoweverTheBytesArrive) {
    const std::string big = "<big>" + std::string(2 * 1024 * 1024, 'x') + "</big>";
    server_.SendBytes(std::string("<one/>\0<two/>\0", 14));
    server_.SendBytes("<thr");
    server_.SendBytes(std::string("ee/>\0\0\0", 7));
    server_.SendBytes(big.substr(0, 1000));
    server_.SendBytes(big.substr(1000) + std::string(1, '\0'));
    ASSERT_TRUE(inbox_.WaitFor(4));
    const std::vector<std::string> expected = {"<one/>", "<two/>", "<three/>", big};
    EXPECT_EQ(inbox_.Messages(), expected);
    EXPECT_TRUE(log_.Contains(5, "[TCPConnection] (in) <three/>"));
}

// One writer: messages sent from many threads at once reach the server whole, each thread's
// in its order, also when they are far larger than a socket buffer.
TEST_F(ConnectionTest, MessagesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    const size_t sizes[] = {16, 4096, 65536 + 7, 262144 + 3};
    auto text = [&](int thread, int n) {
        return "<m t=\"" + std::to_string(thread) + "\" n=\"" + std::to_string(n) + "\">" +
               std::string(sizes[(thread + n) % 4], static_cast<char>('a' + thread)) + "</m>";
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; n < kPerThread; ++n) connection_->Send(text(t, n));
        });
    }
    for (std::thread& sender : senders) sender.join();
    ASSERT_TRUE(server_.WaitForRequests("m", kThreads * kPerThread));

    std::map<int, int> next;  // thread -> the n expected next
    for (const auto& request : server_.Requests()) {
        const int t = std::stoi(request.Attribute("t"));
        const int n = std::stoi(request.Attribute("n"));
        EXPECT_EQ(n, next[t]) << "thread " << t;
        EXPECT_EQ(request.text, text(t, n));
        next[t] = n + 1;
    }
}

TEST_F(ConnectionTest, TrafficLogMasksPasswordsCramAnswersAndWebSessionIds) {
    const struct {
        std::string sent;
        std::string logged;
    } cases[] = {
        {"<login id=\"1\" authData=\"u\" password=\"p&amp;w\"/>",
         "(out) <login id=\"1\" authData=\"u\" password=\"***\"/>"},
        {"<auth id=\"2\" value=\"dGltIGI5MTM=\"/>", "(out) <auth id=\"2\" value=\"***\"/>"},
        {"<login id=\"3\" method=\"CRAM-MD5\"/>", "(out) <login id=\"3\" method=\"CRAM-MD5\"/>"},
        {"<cliExecute id=\"4\" report=\"xml\">password=\"x\"</cliExecute>",
         "(out) <cliExecute id=\"4\" report=\"xml\">password=\"x\"</cliExecute>"},
        // A web session id shows as every other line shows it.
        {"<cliExecute id=\"5\" report=\"xml\">GETSESSION &quot;web-7d1e5c9a2b4f4e0d8c6a&quot;"
         "</cliExecute>",
         "(out) <cliExecute id=\"5\" report=\"xml\">GETSESSION &quot;web-***&quot;</cliExecute>"},
        {"<cliExecute id=\"6\" report=\"xml\">GETSESSION &quot;short&quot;</cliExecute>",
         "(out) <cliExecute id=\"6\" report=\"xml\">GETSESSION &quot;***&quot;</cliExecute>"},
        {"<cliExecute id=\"7\" report=\"xml\">GETACCOUNTLOCATION &quot;a@b&quot;</cliExecute>",
         "(out) <cliExecute id=\"7\" report=\"xml\">GETACCOUNTLOCATION &quot;a@b&quot;"
         "</cliExecute>"},
    };
    for (const auto& c : cases) {
        connection_->Send(c.sent);
        EXPECT_TRUE(log_.Contains(5, "[TCPConnection] " + c.logged)) << c.sent;
    }
    for (const auto& line : log_.Lines()) {
        EXPECT_EQ(line.text.find("p&amp;w"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("dGltIGI5MTM="), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("7d1e5c9a"), std::string::npos) << line.text;
    }
}

// The session id is masked in the log only: the session still receives it whole.
TEST_F(ConnectionTest, TrafficLogMasksReceivedSessionIds) {
    const struct {
        std::string received;
        std::string logged;
    } cases[] = {
        {"<session id=\"1\" urlID=\"17-a7Xq9\" userName=\"alice@example.com\"/>",
         "(in) <session id=\"1\" urlID=\"***\" userName=\"alice@example.com\"/>"},
        {"<session urlID=\"17-a7Xq9\"/>", "(in) <session urlID=\"***\"/>"},
        {"<response id=\"2\"/>", "(in) <response id=\"2\"/>"},
        {"<sessionData urlID=\"kept\"/>", "(in) <sessionData urlID=\"kept\"/>"},
    };
    for (const auto& c : cases) server_.Send(c.received);
    ASSERT_TRUE(inbox_.WaitFor(std::size(cases)));
    const std::vector<std::string> messages = inbox_.Messages();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(messages[i], cases[i].received);
        EXPECT_TRUE(log_.Contains(5, "[TCPConnection] " + cases[i].logged)) << cases[i].received;
    }
    for (const auto& line : log_.Lines()) {
        EXPECT_EQ(line.text.find("17-a7Xq9"), std::string::npos) << line.text;
    }
}

TEST_F(ConnectionTest, LostLinkIsReportedOnceAndLaterSendsAreDropped) {
    server_.Drop();
    ASSERT_TRUE(errors_.WaitFor(1));
    EXPECT_TRUE(log_.Contains(1, "[TCPConnection] Socket read error: End of file"));
    EXPECT_TRUE(connection_->IsStopped());

    connection_->Send("<noop id=\"5\"/>");
    EXPECT_TRUE(log_.TextsOf("[TCPConnection] (out)").empty());
    connection_->Stop();
    connection_->Stop();
    EXPECT_EQ(errors_.Count(), 1u);
}

// Once the owner expects the end (it is saying goodbye), the server ending the link is neither
// logged nor reported; a failure of another kind still is.
TEST(ConnectionEndTest, AnExpectedEndIsQuietButOtherFailuresAreNot) {
    constexpr size_t kBound = 64 * 1024;
    const struct {
        const char* what;
        bool pastTheBound;  // otherwise the server closes the link
        size_t lines;
    } cases[] = {{"end of file", false, 0}, {"an element past the bound", true, 1}};
    for (const auto& c : cases) {
        FakeXimssServer server;
        LogRecorder log;
        EventCounter errors;
        TCPConnection connection(log.Handler(), std::chrono::seconds(30), LogLevelSource(), kBound);
        ASSERT_FALSE(connection.Connect("127.0.0.1", server.Port()));
        connection.SetErrorHandler([&] { errors.Add(); });
        connection.Start();
        ASSERT_TRUE(server.WaitFor([&] { return server.Connections() == 1; }));
        connection.ExpectEnd();
        if (c.pastTheBound) {
            server.SendBytes(std::string(kBound + 1, 'x'));
        } else {
            server.Drop();
        }
        const auto end = std::chrono::steady_clock::now() + ::Kestrel::Testing::kWaitBound;
        while (!connection.IsStopped() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(connection.IsStopped()) << c.what;
        connection.Stop();
        EXPECT_EQ(log.Lines().size(), c.lines) << c.what;
        EXPECT_EQ(errors.Count(), c.lines) << c.what;
    }
}

// Stop writes what was queued before it (the bye of a closing session), then ends.
TEST_F(ConnectionTest, StopDeliversQueuedMessagesAndNeverReportsAnError) {
    connection_->Send("<bye id=\"9\"/>");
    connection_->Stop();
    EXPECT_TRUE(connection_->IsStopped());
    ASSERT_TRUE(server_.WaitForRequests("bye", 1));
    EXPECT_EQ(server_.Requests().back().text, "<bye id=\"9\"/>");
    ASSERT_TRUE(server_.WaitFor([&] { return server_.OpenConnections() == 0; }));
    connection_.reset();
    EXPECT_EQ(errors_.Count(), 0u);
}

// A receive handler may stop its own connection: the I/O thread does not wait for itself.
TEST_F(ConnectionTest, StopFromTheReceiveHandlerDoesNotHang) {
    EventCounter stopped;
    connection_->SetReceiveHandler([&](const std::string&) {
        connection_->Stop();
        stopped.Add();
    });
    server_.Send("<noop/>");
    ASSERT_TRUE(stopped.WaitFor(1));
    connection_.reset();  // joins the I/O thread
    EXPECT_EQ(errors_.Count(), 0u);
}

TEST(ConnectTest, FailuresAreLoggedAndReturnTrue) {
    const struct {
        std::string host;
        int port;
        std::string line;  // the start of the level-1 line
    } cases[] = {
        {"999.1.1.1", 11024, "[TCPConnection] Could not parse server IP: "},
        {"127.0.0.1", UnusedLoopbackPort(),
         "[TCPConnection] Socket connect error: Connection refused"},
        {"127.0.0.1", 0, "[TCPConnection] Socket connect error: Invalid argument"},
        {"127.0.0.1", 70000, "[TCPConnection] Socket connect error: Invalid argument"},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        TCPConnection connection(log.Handler());
        EXPECT_TRUE(connection.Connect(c.host, c.port)) << c.host << ":" << c.port;
        const auto lines = log.LinesOf(c.line);
        ASSERT_EQ(lines.size(), 1u) << c.host << ":" << c.port;
        EXPECT_EQ(lines[0].level, 1u);
        connection.Stop();  // never started: nothing to wait for
    }
}

// localhost may resolve to ::1 first while the server listens on 127.0.0.1 only.
TEST(ConnectTest, HostNameTriesEveryAddress) {
    FakeXimssServer server;
    LogRecorder log;
    TCPConnection connection(log.Handler());
    EXPECT_FALSE(connection.Connect("localhost", server.Port()));
    EXPECT_EQ(connection.GetIdleSeconds(), 0);
    EXPECT_TRUE(server.WaitFor([&] { return server.Connections() == 1; }));
}

// A listener whose queue is full drops new SYNs, so a connect to it hangs.
class FullListener {
public:
    FullListener() {
        for (int i = 0; i < 3; ++i) {
            const int filler = socket(AF_INET, SOCK_STREAM, 0);
            fcntl(filler, F_SETFL, O_NONBLOCK);
            listener_.ConnectFrom(filler);
            fillers_.push_back(filler);
        }
    }
    ~FullListener() {
        for (int filler : fillers_) close(filler);
    }
    int port() const { return listener_.Port(); }

private:
    LoopbackSocket listener_{0};
    std::vector<int> fillers_;
};

TEST(ConnectTest, GivesUpAfterTheConnectTimeOut) {
    FullListener listener;
    LogRecorder log;
    TCPConnection connection(log.Handler(), std::chrono::milliseconds(300));
    EXPECT_TRUE(connection.Connect("127.0.0.1", listener.port()));
    EXPECT_TRUE(log.Contains(1, "[TCPConnection] Socket connect error: Connection timed out"));
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
