// Round trips of a small cliExecute through a XIMSS session against the fake mail server,
// one at a time and 100 in flight, beside a raw NUL-framed TCP ping-pong between two sockets
// of this process. Prints requests per second and the median microseconds per round trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_ximss_server.h"
#include "support/loopback_socket.h"
#include "ximss/requests.h"
#include "ximss/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kestrel::XIMSS::CliExecuteReq;
using Kestrel::XIMSS::ISession;
using Kestrel::XIMSS::Operation;
using Kestrel::XIMSS::Session;
using Kestrel::XIMSS::SessionConfig;

// A Figures{} with all values zero stands for a setup that failed. Its answered of 0 makes Print
// reject it.
struct Figures {
    double perSecond = 0;
    double medianMicros = 0;
    int answered = 0;  // round trips that ended with the answer asked for
};

double Micros(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Takes the value argument by copy, so nth_element does not reorder the caller's vector. For an
// even count it picks the upper middle value: of 4 values it picks the third smallest. An empty
// list gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Turns off Nagle's algorithm so that each small frame is sent at once rather than held back for
// an acknowledgement. The result of setsockopt is not checked.
void NoDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Reads up to and including the next NUL; false at the end of the stream.
bool ReadMessage(int fd, std::string& pending, std::string& message) {
    for (;;) {
        // pending keeps whatever was read past the NUL for the next call, so each socket needs one
        // pending string reused across all its calls. message never includes the NUL.
        const size_t nul = pending.find('\0');
        if (nul != std::string::npos) {
            message.assign(pending, 0, nul);
            pending.erase(0, nul + 1);
            return true;
        }
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A read error and end of stream both return false. Any partial frame stays in pending.
        if (got <= 0) return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        // Loops over short writes; a write that returns 0 or -1 ends with false.
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// One socket to the fake server, logged in by hand: what the session adds on top of the
// fake server's own work.
Figures RawToFakeServer(int port, int rounds) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    NoDelay(client);
    std::string pending, message;
    WriteAll(client,
             std::string("<login id=\"1\" authData=\"indexer\" password=\"secret\"/>") + '\0');
    // Skips every frame until one that starts with "<response". End of stream also ends the loop,
    // leaving message as the last frame read.
    while (ReadMessage(client, pending, message) && message.compare(0, 9, "<response") != 0) {
    }
    // A failed login returns all zeros, which Print then reports as 0 answered.
    if (message.find("errorText") != std::string::npos) {
        close(client);
        return Figures{};
    }
    const std::string ping =
        std::string("<cliExecute id=\"2\" report=\"xml\">MAINDOMAINNAME</cliExecute>") + '\0';
    std::vector<double> times;
    times.reserve(rounds);
    const Clock::time_point start = Clock::now();
    int answered = 0;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point sent = Clock::now();
        if (!WriteAll(client, ping)) break;
        // A round counts as answered only if a "<cliResult" frame arrived before the closing
        // "<response" frame and that response carries no errorText.
        bool result = false;
        do {
            if (!ReadMessage(client, pending, message)) break;
            result = result || message.compare(0, 10, "<cliResult") == 0;
        } while (message.compare(0, 9, "<response") != 0);
        if (result && message.find("errorText") == std::string::npos) ++answered;
        times.push_back(Micros(Clock::now() - sent));
    }
    // perSecond divides the number of timed rounds, not the requested count, by the whole loop's
    // duration.
    const double seconds = Micros(Clock::now() - start) / 1e6;
    close(client);
    return Figures{times.size() / seconds, Median(times), answered};
}

Figures RawPingPong(int rounds) {
    const Kestrel::Testing::LoopbackSocket listener(1);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    listener.ConnectFrom(client);
    // Both ends of the connection belong to this process: the client connects to the listener and
    // the server end is accepted from it.
    const int server = accept(listener.Fd(), nullptr, nullptr);
    NoDelay(client);
    NoDelay(server);

    const std::string ping =
        std::string("<cliExecute id=\"1\" report=\"xml\">MAINDOMAINNAME</cliExecute>") + '\0';
    const std::string pong = std::string("<response id=\"1\"/>") + '\0';
    // The echo thread answers every NUL-framed message with the fixed pong until a read or write
    // fails.
    std::thread echo([&] {
        std::string pending, message;
        while (ReadMessage(server, pending, message) && WriteAll(server, pong)) {
        }
    });
    std::vector<double> times;
    times.reserve(rounds);
    std::string pending, message;
    const Clock::time_point start = Clock::now();
    int answered = 0;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point sent = Clock::now();
        if (!WriteAll(client, ping) || !ReadMessage(client, pending, message)) break;
        times.push_back(Micros(Clock::now() - sent));
        // message arrives without its NUL, so one is appended before comparing with pong.
        if (message + '\0' == pong) ++answered;
    }
    const double seconds = Micros(Clock::now() - start) / 1e6;
    // The shutdown makes the echo thread's read return 0 so that its loop ends. Without it, join
    // would wait forever.
    shutdown(client, SHUT_RDWR);
    echo.join();
    close(client);
    close(server);
    return Figures{times.size() / seconds, Median(times), answered};
}

// Sends rounds requests through a logged-in session, keeping inFlight outstanding; each
// completion handler sends the next one, as the indexing entities do.
Figures SessionRoundTrips(const std::string& server, int rounds, int inFlight) {
    SessionConfig config;
    config.server = server;
    config.user = "indexer";
    config.password = "secret";
    // loggedIn and answered are also written only while this mutex is held.
    std::mutex mutex;  // guards done and times
    std::condition_variable changed;
    bool loggedIn = false;
    int done = 0;
    int answered = 0;
    std::vector<double> times;
    times.reserve(rounds);
    Session session(
        config,
        [&](ISession* created, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            // A null session means the login failed. loggedIn then stays false, and the wait below
            // gives up after 10 seconds and returns all zeros.
            loggedIn = created != nullptr;
            changed.notify_all();
        },
        nullptr);
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return loggedIn; })) {
            return Figures{};
        }
    }

    int sent = 0;  // dispatcher thread only once the first requests are out
    // Each call stamps its own start time. Its completion handler records the time, counts the
    // answer, and then sends one more request while sent < rounds, so each completion replaces
    // itself and the number outstanding stays constant. sendOne is captured by reference, so it
    // must outlive every handler; it does, because this function returns only once all rounds are
    // done.
    std::function<void()> sendOne = [&] {
        const Clock::time_point start = Clock::now();
        ++sent;
        session.SendRequest(std::make_unique<CliExecuteReq>("MAINDOMAINNAME"), nullptr,
                            [&, start](Operation* operation) {
                                {
                                    std::lock_guard<std::mutex> lock(mutex);
                                    times.push_back(Micros(Clock::now() - start));
                                    if (operation->GetErrorCode() == 0) ++answered;
                                    // Waking the main thread once, on the last completion, is
                                    // enough because its predicate checks done == rounds.
                                    if (++done == rounds) changed.notify_all();
                                }
                                if (sent < rounds) sendOne();
                            });
    };
    // The clock starts before the priming request, so that request's round trip falls inside the
    // elapsed seconds, though its time and answer are not recorded.
    const Clock::time_point start = Clock::now();
    // The priming request's handler starts the first batch. With inFlight = 100 and rounds =
    // 20,000, 100 requests go out at once and each completion sends one more until 20,000 have
    // been sent; inFlight = 1 makes the requests strictly sequential.
    session.SendRequest(std::make_unique<CliExecuteReq>("MAINDOMAINNAME"), nullptr,
                        [&](Operation*) {
                            // Started from the dispatcher, so that sent is never shared.
                            for (int i = 0; i < inFlight && sent < rounds; ++i) sendOne();
                        });
    std::unique_lock<std::mutex> lock(mutex);
    // No timeout here: this returns only once every request has completed.
    changed.wait(lock, [&] { return done == rounds; });
    const double seconds = Micros(Clock::now() - start) / 1e6;
    // The rate uses the requested count, since every round completed before the wait ended.
    return Figures{rounds / seconds, Median(times), answered};
}

// Prints the figures of rounds round trips; false, with the figures left out, when not every
// one of them was answered.
bool Print(const char* name, int rounds, const Figures& figures) {
    if (figures.answered != rounds) {
        std::fprintf(stderr, "%s: %d of %d round trips answered\n", name, figures.answered, rounds);
        return false;
    }
    std::printf("%-28s %8d %12.0f %12.1f\n", name, rounds, figures.perSecond, figures.medianMicros);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a non-numeric argument, which the clamp raises to 1. With no argument,
    // 20,000 rounds are run.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    Kestrel::Testing::FakeXimssServer server;
    Kestrel::Testing::FakeWorld world;
    world.mainDomain = "example.com";
    // The world, with its main domain, is set before any round trip is measured.
    server.SetWorld(world);

    std::printf("XIMSS round trips over 127.0.0.1 (cliExecute MAINDOMAINNAME)\n");
    std::printf("%-28s %8s %12s %12s\n", "mode", "requests", "requests/s", "median us");
    const Figures raw = RawPingPong(rounds);
    // The || stops at the first failure, so if the ping-pong fails, the fake-server run is skipped
    // and the bench exits with 1.
    if (!Print("raw NUL ping-pong", rounds, raw) ||
        !Print("raw client, fake server", rounds, RawToFakeServer(server.Port(), rounds))) {
        return 1;
    }
    const Figures sequential = SessionRoundTrips(server.Address(), rounds, 1);
    if (!Print("session, one at a time", rounds, sequential) ||
        !Print("session, 100 in flight", rounds,
               SessionRoundTrips(server.Address(), rounds, 100))) {
        return 1;
    }
    // The ratio of medians: for example, 40 µs per sequential session round trip against 20 µs for
    // the ping-pong prints 2.0 x.
    std::printf("sequential round trip / raw ping-pong: %.1f x\n",
                sequential.medianMicros / raw.medianMicros);
    return 0;
}
