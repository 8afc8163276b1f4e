// Who writes standard output: one state, moved on by the main thread and by the alarm.
//
//   kNothing --main--> kWriting --> kHeader --main--> kWriting --> kAnswered
//   kNothing, kHeader --alarm--> kEnding
//
// The main thread takes the output from kNothing or kHeader; the alarm takes it from the same
// two states and writes the rest of the bound's answer. In kWriting the alarm grants one second
// more, then ends the process; in kAnswered and kEnding (its own write stalled: the next alarm
// finds it so) it ends the process at once. The handler does only what is async-signal-safe:
// atomic loads and exchanges, write(2), alarm(2) and _exit(2).
#include "search/answer_output.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "foundation/directory.h"

namespace Osprey::Searcher {
namespace {

using Kestrel::Utils::WriteAll;

enum State : int { kNothing, kHeader, kWriting, kAnswered, kEnding };

std::atomic<int> g_state{kNothing};
static_assert(std::atomic<int>::is_always_lock_free, "the alarm's handler reads the state");
// Set by the alarm that found the main thread writing.
volatile sig_atomic_t g_graceGiven = 0;

const char kHeaderText[] = "Content-Type: text/plain;charset=utf-8\n\n";
const char kBoundAnswer[] = "[]";

void OnAlarm(int) {
    const int savedErrno = errno;
    int state = g_state.load();
    for (;;) {
        if (state == kWriting) {
            if (g_graceGiven) _exit(0);
            g_graceGiven = 1;
            alarm(1);
            errno = savedErrno;
            return;
        }
        if (state == kAnswered || state == kEnding) _exit(0);
        if (g_state.compare_exchange_weak(state, kEnding)) break;
    }
    // Nobody may read the output: a write that stalls is ended by the next alarm.
    alarm(1);
    if (state == kNothing) WriteAll(STDOUT_FILENO, kHeaderText, sizeof kHeaderText - 1);
    WriteAll(STDOUT_FILENO, kBoundAnswer, sizeof kBoundAnswer - 1);
    _exit(0);
}

void Write(const char* data, size_t size, int from, int to) {
    int expected = from;
    if (!g_state.compare_exchange_strong(expected, kWriting)) {
        assert(expected == kEnding);
        for (;;) pause();  // the alarm's handler is writing the answer on another thread
    }
    WriteAll(STDOUT_FILENO, data, size);
    g_state.store(to);
}

}  // namespace

// Whoever starts osprey may have left an alarm running, SIGALRM ignored or blocked (and then
// perhaps pending): each is inherited across exec. The old alarm is cancelled and a pending
// signal discarded (setting SIG_IGN does that) before the handler is installed and the signal
// unblocked, so that the one alarm that fires is ours, and fires.
void AnswerOutput::ArmLastResort(std::chrono::seconds after) {
    alarm(0);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    action.sa_handler = OnAlarm;
    // SA_NODEFER: an alarm that comes while the handler's own write stalls still runs. No
    // SA_RESTART: a runtime that defers handlers to the end of the call (ThreadSanitizer's)
    // would otherwise never run it. The handler returns only while the main thread writes,
    // with no other thread left, and that write goes on after EINTR.
    action.sa_flags = SA_NODEFER;
    sigaction(SIGALRM, &action, nullptr);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(static_cast<unsigned>(after.count()));
}

void AnswerOutput::WriteHeader() { Write(kHeaderText, sizeof kHeaderText - 1, kNothing, kHeader); }

void AnswerOutput::WriteBody(const std::string& body) {
    Write(body.data(), body.size(), kHeader, kAnswered);
}

}  // namespace Osprey::Searcher
