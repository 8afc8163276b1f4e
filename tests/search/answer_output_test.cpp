// osprey's output and its last resort, in child processes that stop in a system call that does
// not return: whatever was written before, the alarm completes the answer as the bound would
// and never repeats or follows what the program wrote itself.
#include "search/answer_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace Osprey::Searcher {
namespace {

const char kHeader[] = "Content-Type: text/plain;charset=utf-8\n\n";

struct Ended {
    std::string output;  // what the child wrote, as far as its pipe holds it
    int status = -1;     // exit status; -1 when it did not end by itself
};

// Forks a child with standard output on a pipe that nobody reads until it has ended. The child
// does `steps`, which arm a one-second alarm (Arm) where the case needs it, and then waits in a
// read that never returns.
Ended RunChild(void (*steps)()) {
    Ended ended;
    int out[2];
    if (pipe(out) != 0) return ended;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        steps();
        int never[2];
        if (pipe(never) == 0) {
            char byte;
            for (;;) {
                const ssize_t ignored = read(never[0], &byte, 1);
                (void)ignored;
            }
        }
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return ended;
    }
    // Some twenty times what the alarm and its one second of grace take.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        ended.status = WEXITSTATUS(status);
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t count; (count = read(out[0], buffer, sizeof buffer)) > 0;) {
        ended.output.append(buffer, static_cast<size_t>(count));
    }
    close(out[0]);
    return ended;
}

void Arm() { AnswerOutput::ArmLastResort(std::chrono::seconds(1)); }

// Far more than a pipe holds: its write stalls, since nobody reads.
const std::string& LargeBody() {
    static const std::string body = "[" + std::string(4 << 20, ' ') + "]";
    return body;
}

TEST(AnswerOutputTest, TheAlarmAddsOnlyWhatTheAnswerLacks) {
    struct Case {
        const char* what;
        void (*steps)();
        std::string output;
    };
    // Armed after the writes: on a loaded machine a child may take longer than the alarm's
    // second to get to them.
    const Case cases[] = {
        {"nothing written", [] { Arm(); }, std::string(kHeader) + "[]"},
        {"the header written",
         [] {
             AnswerOutput::WriteHeader();
             Arm();
         },
         std::string(kHeader) + "[]"},
        {"an answer written",
         [] {
             AnswerOutput::WriteHeader();
             AnswerOutput::WriteBody("[{\"uid\":1,\"mailbox\":\"INBOX\"}]");
             Arm();
         },
         std::string(kHeader) + "[{\"uid\":1,\"mailbox\":\"INBOX\"}]"},
        {"an error line written",
         [] {
             AnswerOutput::WriteHeader();
             AnswerOutput::WriteBody("Error: bad params\n");
             Arm();
         },
         std::string(kHeader) + "Error: bad params\n"},
        {"an answer written after arming, a blocked alarm signal pending before (an exec keeps "
         "it)",
         [] {
             sigset_t alarmOnly;
             sigemptyset(&alarmOnly);
             sigaddset(&alarmOnly, SIGALRM);
             sigprocmask(SIG_BLOCK, &alarmOnly, nullptr);
             raise(SIGALRM);
             AnswerOutput::WriteHeader();
             Arm();  // the pending one is not the alarm's: the answer that follows goes out
             AnswerOutput::WriteBody("[{\"uid\":2,\"mailbox\":\"INBOX\"}]");
         },
         std::string(kHeader) + "[{\"uid\":2,\"mailbox\":\"INBOX\"}]"},
    };
    for (const Case& c : cases) {
        const Ended ended = RunChild(c.steps);
        EXPECT_EQ(ended.output, c.output) << c.what;
        EXPECT_EQ(ended.status, 0) << c.what;
    }
}

// A write of the answer that stalls is given one second more, then the process ends with what
// got through: nothing is appended to a partial answer.
TEST(AnswerOutputTest, AnAnswerThatStallsIsCutNotFollowed) {
    const Ended ended = RunChild([] {
        const std::string& body = LargeBody();  // made first: under load that takes a while
        AnswerOutput::WriteHeader();
        Arm();
        AnswerOutput::WriteBody(body);
    });
    EXPECT_EQ(ended.status, 0);
    const std::string whole = kHeader + LargeBody();
    ASSERT_GT(ended.output.size(), sizeof kHeader - 1);
    EXPECT_LT(ended.output.size(), whole.size());
    EXPECT_EQ(ended.output, whole.substr(0, ended.output.size()));
}

// The answer's write stalls on a full pipe when the alarm comes; its reader drains the pipe
// within the second of grace that follows. The whole answer gets through, and nothing after it.
// The child arms the alarm right before the answer's write, so the alarm comes a second after
// the parent sees the answer begin (or a little less); it drains a fifth of a second after that,
// an answer of 1 MB, which leaves the rest of the grace for the transfer. A child that has ended
// by then was held up too long between the two: it is run again.
TEST(AnswerOutputTest, AnAnswerThatStallsWhenTheAlarmComesMayStillBeCompleted) {
    const std::string body = "[" + std::string(1 << 20, ' ') + "]";
    const std::string whole = kHeader + body;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            dup2(out[1], STDOUT_FILENO);
            AnswerOutput::WriteHeader();
            Arm();
            AnswerOutput::WriteBody(body);
            for (;;) pause();  // the alarm after the grace ends the process
        }
        close(out[1]);
        std::string output(sizeof kHeader - 1, '\0');
        ASSERT_EQ(read(out[0], &output[0], output.size()), static_cast<ssize_t>(output.size()));
        pollfd begun{out[0], POLLIN, 0};
        ASSERT_EQ(poll(&begun, 1, 40000), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        int status = 0;
        const bool endedBefore = waitpid(pid, &status, WNOHANG) == pid;
        // To its end, which the child's comes with; some forty times the grace at most.
        bool ended = false;
        char buffer[65536];
        for (pollfd readable{out[0], POLLIN, 0}; !ended && poll(&readable, 1, 40000) == 1;) {
            const ssize_t count = read(out[0], buffer, sizeof buffer);
            if (count < 0) break;
            ended = count == 0;
            output.append(buffer, static_cast<size_t>(count));
        }
        close(out[0]);
        if (!ended) kill(pid, SIGKILL);
        if (!endedBefore) waitpid(pid, &status, 0);
        if (endedBefore) continue;
        EXPECT_TRUE(ended) << "the child did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(output.size(), whole.size());
        EXPECT_TRUE(output == whole) << "ends in \"" << output.substr(output.size() - 8) << "\"";
        return;
    }
    FAIL() << "the child was held up past the grace in every attempt";
}

}  // namespace
}  // namespace Osprey::Searcher
