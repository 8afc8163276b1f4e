// osprey's output and its last resort, in child processes that stop in a system call that does
// not return: whatever was written before, the alarm completes the answer as the bound would
// and never repeats or follows what the program wrote itself.
#include "search/answer_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace Osprey::Searcher
