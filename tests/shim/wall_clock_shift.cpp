// wall_clock_shift: a library that the daemon's tests preload (LD_PRELOAD) into the programs
// they start, to move the wall clock. time(), gettimeofday() and clock_gettime() of the
// real-time clocks answer the real time plus the seconds written in the file that the
// variable KESTREL_WALL_CLOCK_SHIFT names (none when it is unset, missing or unreadable);
// the steady clocks keep their course. The file is read at every call, so a test moves the
// clock of a running program by rewriting it.
//
// Linux only. It makes raw system calls, so that it never calls back into a sanitizer's
// interceptors or the functions it replaces, and is built without sanitizers, so that it
// preloads into sanitized programs too.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

long Shift() {
    static const char* const path = getenv("KESTREL_WALL_CLOCK_SHIFT");
    if (path == nullptr) return 0;
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32];
    const long size = syscall(SYS_read, fd, text, sizeof text - 1);
    syscall(SYS_close, fd);
    long seconds = 0;
    bool negative = false;
    for (long i = 0; i < size; ++i) {
        if (i == 0 && text[i] == '-') {
            negative = true;
        } else if (text[i] >= '0' && text[i] <= '9') {
            seconds = seconds * 10 + (text[i] - '0');
        } else {
            break;
        }
    }
    return negative ? -seconds : seconds;
}

bool IsRealTime(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE ||
           clock == CLOCK_REALTIME_ALARM;
}

int RealClock(clockid_t clock, timespec* now) {
    return static_cast<int>(syscall(SYS_clock_gettime, clock, now));
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* now) {
    const int result = RealClock(clock, now);
    if (result == 0 && IsRealTime(clock)) now->tv_sec += Shift();
    return result;
}

int gettimeofday(timeval* now, void* /*zone*/) {
    timespec real;
    if (RealClock(CLOCK_REALTIME, &real) != 0) return -1;
    now->tv_sec = real.tv_sec + Shift();
    now->tv_usec = real.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) {
    timespec real;
    if (RealClock(CLOCK_REALTIME, &real) != 0) return static_cast<time_t>(-1);
    const time_t now = real.tv_sec + Shift();
    if (out != nullptr) *out = now;
    return now;
}

}  // extern "C"
