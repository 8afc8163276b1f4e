/*
 * TCPConnection and its MessageFramer are tested against a fake XIMSS server and raw loopback
 * sockets. The tests cover NUL-delimited framing, the bound on one element, whole messages from
 * many sending threads, masking of secrets in the traffic log, and the reporting of a lost or
 * expected end of the link. They also cover Stop from inside and outside the I/O thread and
 * failing connects. Inbox and EventCounter gather what the connection's own thread delivers, under
 * a lock, so the test thread can wait for a count and then read the results. The fixture connects,
 * installs its handlers and only then starts the connection, so nothing can arrive before a
 * handler is set.
 */
#include "ximss/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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
    // Runs on the connection's thread. The message is stored before the count rises, so once
    // WaitFor(n) succeeds Messages() holds at least n entries.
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
    // Counts deliveries, so tests can block until a given number has arrived.
    EventCounter count_;
};

// A connection to the fake server, started, with its messages and log lines recorded.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = std::make_unique<TCPConnection>(log_.Handler());
        // Connect returns false on success, so this asserts the connect went through.
        ASSERT_FALSE(connection_->Connect("127.0.0.1", server_.Port()));
        connection_->SetReceiveHandler(inbox_.Handler());
        connection_->SetErrorHandler([this] { errors_.Add(); });
        connection_->Start();
        // Waits until the server has accepted the link, so that bytes the test sends from the
        // server side have a reader.
        ASSERT_TRUE(server_.WaitFor([&] { return server_.Connections() == 1; }));
    }

    FakeXimssServer server_;
    LogRecorder log_;
    Inbox inbox_;
    EventCounter errors_;
    // Declared last so it is destroyed first, stopping its thread before the recorders and
    // counters its handlers write to go away.
    std::unique_ptr<TCPConnection> connection_;
};

// Consecutive NULs yield no empty messages. An unterminated tail is carried until its NUL comes
// ("<b/>" leaves 4 bytes carried). Empty chunks change nothing, and "<a", "b", "c" with no NUL
// carries all 4 bytes.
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
            framer.Feed(
                chunk.data(), chunk.size(),
                [&](const std::string& message) { messages.push_back(message); },
                [&](const std::string& head, size_t) { ADD_FAILURE() << "dropped " << head; });
        }
        EXPECT_EQ(messages, c.messages) << "first chunk: " << c.chunks[0];
        EXPECT_EQ(framer.CarriedBytes(), c.carried) << "first chunk: " << c.chunks[0];
    }
}

// A message may reach the bound and not pass it. One that passes it is read to its end all the
// same, the messages after it delivered as usual; of it only its first 4 KB are kept, and
// handed on with its size once its end has come, however its bytes are cut.
TEST(MessageFramerTest, AMessageLongerThanItsBoundIsReadToItsEndWithoutBeingKept) {
    // The cases, with a bound of 8: an 8-byte message passes, while a 9-byte one is reported as
    // head "123456789" and size 9. The report waits for the terminating NUL, even across three
    // chunks ("123456789abc", size 12). The 5000-byte message keeps only its first 4096 bytes as
    // head but reports all 5000. Bytes after its NUL are carried as usual (4 for "<b/>").
    const std::string big(5000, 'x');
    const struct {
        std::vector<std::string> chunks;
        std::vector<std::string> events;  // "m:<message>" or "d:<head>:<size>", in order
        size_t carried;
    } cases[] = {
        {{std::string("12345678\0", 9)}, {"m:12345678"}, 0},
        {{"1234", std::string("5678\0", 5)}, {"m:12345678"}, 0},
        {{"12345678"}, {}, 8},
        {{std::string("123456789\0", 10)}, {"d:123456789:9"}, 0},
        {{"12345678", "9"}, {}, 9},
        {{"123456789", "abc", std::string("\0<c/>\0", 6)}, {"d:123456789abc:12", "m:<c/>"}, 0},
        {{std::string("<a/>\0", 5) + std::string("123456789\0<b/>\0", 15)},
         {"m:<a/>", "d:123456789:9", "m:<b/>"},
         0},
        {{"1234", std::string("56789\0<b/>\0", 11)}, {"d:123456789:9", "m:<b/>"}, 0},
        {{big.substr(0, 3000), big.substr(3000), std::string("\0", 1)},
         {"d:" + big.substr(0, 4096) + ":5000"},
         0},
        {{big + std::string("\0<b/>", 5)}, {"d:" + big.substr(0, 4096) + ":5000"}, 4},
    };
    for (const auto& c : cases) {
        MessageFramer framer(8);
        std::vector<std::string> events;
        for (const std::string& chunk : c.chunks) {
            framer.Feed(
                chunk.data(), chunk.size(),
                [&](const std::string& message) { events.push_back("m:" + message); },
                [&](const std::string& head, size_t size) {
                    events.push_back("d:" + head + ":" + std::to_string(size));
                });
            // Checked after every chunk: even while a 5000-byte message streams through, the
            // framer never holds more than the kept head.
            EXPECT_LE(framer.CarriedBytes(), kDroppedHeadBytes);
        }
        EXPECT_EQ(events, c.events) << "first chunk: " << c.chunks[0].substr(0, 16);
        EXPECT_EQ(framer.CarriedBytes(), c.carried) << "first chunk: " << c.chunks[0].substr(0, 16);
    }
}

// A server (or a mail) that sends an element past the bound (64 MB; 1 MB here): the
// connection holds at most the bound of it, reads it to its end and hands on its start and
// size, and the messages after it arrive as usual. The link stays up.
TEST(ConnectionBoundTest, AnElementPastTheBoundIsReadToItsEndAndTheLinkGoesOn) {
    constexpr size_t kBound = 1024 * 1024;
    FakeXimssServer server;
    LogRecorder log;
    Inbox inbox;
    EventCounter errors, dropped;
    std::mutex mutex;  // guards heads and sizes
    std::vector<std::string> heads;
    std::vector<size_t> sizes;
    // The fourth argument sets the element bound to 1 MB; LogLevelSource() is passed
    // default-constructed.
    TCPConnection connection(log.Handler(), std::chrono::seconds(30), LogLevelSource(), kBound);
    ASSERT_FALSE(connection.Connect("127.0.0.1", server.Port()));
    connection.SetReceiveHandler(inbox.Handler());
    connection.SetDroppedHandler([&](std::string head, size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            heads.push_back(std::move(head));
            sizes.push_back(size);
        }
        dropped.Add();
    });
    connection.SetErrorHandler([&] { errors.Add(); });
    connection.Start();
    ASSERT_TRUE(server.WaitFor([&] { return server.Connections() == 1; }));

    // 3 + (kBound - 7) + 4 bytes makes exactly kBound, the largest element still delivered whole.
    const std::string whole = "<m>" + std::string(kBound - 7, 'x') + "</m>";  // just fits
    server.SendBytes(std::string("<small/>\0", 9) + whole + std::string(1, '\0'));
    ASSERT_TRUE(inbox.WaitFor(2));
    const std::string start = "<folderMessage id=\"9\">";
    const std::string chunk(64 * 1024, 'x');
    server.SendBytes(start);
    size_t sent = start.size();
    // Keeps sending 64 KB chunks until more than three bounds have gone out. sent tracks the
    // element's bytes so far, the closing tag is added below, and the NUL is left out of the
    // reported size.
    for (; sent <= 3 * kBound; sent += chunk.size()) server.SendBytes(chunk);
    server.SendBytes(std::string("</folderMessage>\0<after/>\0", 27));
    sent += strlen("</folderMessage>");
    ASSERT_TRUE(inbox.WaitFor(3));
    ASSERT_TRUE(dropped.WaitFor(1));
    EXPECT_TRUE(inbox.Messages() == (std::vector<std::string>{"<small/>", whole, "<after/>"}));
    // The start tag plus one 64 KB chunk is longer than the kept head, so the head is just its
    // leading kDroppedHeadBytes.
    const std::string head = (start + chunk).substr(0, kDroppedHeadBytes);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(heads, std::vector<std::string>{head});
        EXPECT_EQ(sizes, std::vector<size_t>{sent});
    }
    EXPECT_FALSE(connection.IsStopped());
    // The traffic line shows what was kept, and the size.
    EXPECT_TRUE(log.Contains(
        5, "[TCPConnection] (in) " + head + " ... (" + std::to_string(sent) + " bytes)"));
    // Every line is a level-5 traffic line: an oversized element is neither logged as an error nor
    // reported to the error handler.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.level, 5u) << line.text;
    connection.Stop();
    EXPECT_EQ(errors.Count(), 0u);
}

// The 2 MB element is under the default bound and arrives split across two sends. The three NULs
// after "<three/>" yield a single message.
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
    // The sizes run from 16 bytes to just over 256 KB, and the odd remainders keep them off
    // buffer-sized boundaries.
    const size_t sizes[] = {16, 4096, 65536 + 7, 262144 + 3};
    // Each message carries its thread and sequence number and a body of one letter per thread, so
    // a message mixed from two writes would fail the text check.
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

    // std::map::operator[] starts each thread at 0, so the first message seen from any thread must
    // be its n=0.
    std::map<int, int> next;  // thread -> the n expected next
    for (const auto& request : server_.Requests()) {
        const int t = std::stoi(request.Attribute("t"));
        const int n = std::stoi(request.Attribute("n"));
        // Each thread's numbers must rise by exactly one in the server's arrival order, and the
        // whole text must match, so no message was split or interleaved with another.
        EXPECT_EQ(n, next[t]) << "thread " << t;
        EXPECT_EQ(request.text, text(t, n));
        next[t] = n + 1;
    }
}

// Password attributes and auth values are masked, while a CRAM-MD5 login and "password=" text
// inside a CLI command are left as they are. A GETSESSION argument keeps a "web-" prefix and masks
// the rest, and a short one is masked whole. Other commands' arguments are not touched.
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
    // Scans every recorded line, not just the expected ones, so no secret leaks through some other
    // log line.
    for (const auto& line : log_.Lines()) {
        EXPECT_EQ(line.text.find("p&amp;w"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("dGltIGI5MTM="), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("7d1e5c9a"), std::string::npos) << line.text;
    }
}

// The session id is masked in the log only: the session still receives it whole.
TEST_F(ConnectionTest, TrafficLogMasksReceivedSessionIds) {
    // urlID is masked only in session elements, wherever it stands among the attributes, while
    // sessionData keeps its urlID. Each message still reaches the inbox unchanged.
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
    // The server closes the link: the connection reports one error, logs the end of file at level
    // 1 and stops.
    server_.Drop();
    ASSERT_TRUE(errors_.WaitFor(1));
    EXPECT_TRUE(log_.Contains(1, "[TCPConnection] Socket read error: End of file"));
    EXPECT_TRUE(connection_->IsStopped());

    // Sending after the link is lost is dropped without a traffic line. Stopping twice adds no
    // second error report.
    connection_->Send("<noop id=\"5\"/>");
    EXPECT_TRUE(log_.TextsOf("[TCPConnection] (out)").empty());
    connection_->Stop();
    connection_->Stop();
    EXPECT_EQ(errors_.Count(), 1u);
}

// Once the owner expects the end (it is saying goodbye), the server ending the link, closed or
// reset, is neither logged nor reported; before that it is.
TEST(ConnectionEndTest, AnExpectedEndIsQuietAnUnexpectedOneIsNot) {
    const struct {
        const char* what;
        bool expected;
        bool reset;  // otherwise the server closes the link
        size_t lines;
    } cases[] = {{"end of file", true, false, 0},
                 {"reset", true, true, 0},
                 {"unexpected end of file", false, false, 1},
                 {"unexpected reset", false, true, 1}};
    for (const auto& c : cases) {
        // The test accepts the link itself, so it controls whether the peer closes normally or
        // with a reset.
        const LoopbackSocket listener(1);
        ASSERT_TRUE(listener.Ok());
        LogRecorder log;
        EventCounter errors;
        TCPConnection connection(log.Handler());
        ASSERT_FALSE(connection.Connect("127.0.0.1", listener.Port()));
        connection.SetErrorHandler([&] { errors.Add(); });
        const int peer = accept(listener.Fd(), nullptr, nullptr);
        ASSERT_GE(peer, 0);
        connection.Start();
        // ExpectEnd is called after Start and before the peer goes away, as an owner saying
        // goodbye would.
        if (c.expected) connection.ExpectEnd();
        if (c.reset) {
            // A linger of zero seconds makes close send a reset instead of a normal end of stream.
            const linger abort{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(peer);
        const auto end = std::chrono::steady_clock::now() + ::Kestrel::Testing::kWaitBound;
        // Polls in 5 ms steps until the connection stops on its own, for at most kWaitBound.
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
    // The bye is queued before Stop. Stop still writes it out, then closes the link, which the
    // server sees as zero open connections.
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
    // Replaces the handler on a running connection. Calling Stop from the I/O thread must return,
    // and the reset below then joins that thread.
    connection_->SetReceiveHandler([&](const std::string&) {
        connection_->Stop();
        stopped.Add();
    });
    server_.Send("<noop/>");
    ASSERT_TRUE(stopped.WaitFor(1));
    connection_.reset();  // joins the I/O thread
    EXPECT_EQ(errors_.Count(), 0u);
}

// Connect returns true on failure and writes exactly one level-1 line. The cases: a host that is
// not an address, a refused port, and ports 0 and 70000, both rejected with EINVAL.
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
        // Stop on a connection that was never started returns at once.
        connection.Stop();  // never started: nothing to wait for
    }
}

// localhost may resolve to ::1 first while the server listens on 127.0.0.1 only.
TEST(ConnectTest, HostNameTriesEveryAddress) {
    FakeXimssServer server;
    LogRecorder log;
    TCPConnection connection(log.Handler());
    EXPECT_FALSE(connection.Connect("localhost", server.Port()));
    // The idle time reads 0 right after a successful connect.
    EXPECT_EQ(connection.GetIdleSeconds(), 0);
    EXPECT_TRUE(server.WaitFor([&] { return server.Connections() == 1; }));
}

// A listener whose queue is full drops new SYNs, so a connect to it hangs.
class FullListener {
public:
    // Three non-blocking connects fill the listener's queue; being non-blocking, they cannot stall
    // this constructor if their own SYNs go unanswered.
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

// With a 300 ms connect time-out the hanging connect is abandoned: Connect returns true and logs
// "Connection timed out" at level 1.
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
