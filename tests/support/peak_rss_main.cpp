// peak-rss: runs a program and writes its peak resident set, in KiB, to a file.
// Usage: peak-rss RESULT-FILE PROGRAM [ARGUMENT...]
// The program inherits the environment, standard input and output; the exit status is the
// program's, or 128 + the signal that ended it. A program started straight from a large
// process reports that process's peak as its own (the kernel counts the memory it had before
// the exec), so the tests and benchmarks start it from this small one.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak-rss RESULT-FILE PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 127;
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 127;
    }
    if (FILE* out = std::fopen(argv[1], "w")) {
        std::fprintf(out, "%ld\n", static_cast<long>(usage.ru_maxrss));
        std::fclose(out);
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
