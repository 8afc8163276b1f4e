// rename_after_read: a library that tests preload (LD_PRELOAD) into the programs they start, to
// rename a file in at one exact moment of the program's reading of another: right after the
// program's Nth read at offset 0 of the file that KESTREL_RENAME_WATCH names, the file
// KESTREL_RENAME_FROM is renamed to KESTREL_RENAME_TO, once. N is KESTREL_RENAME_AFTER. An index
// opening reads its file's start three times: SQLite's header when it opens the file, page 1
// under the first lock, and the look at the schema; the third read is the moment after the look.
//
// Linux only. It makes raw system calls, so that it never calls back into a sanitizer's
// interceptors or the functions it replaces, and is built without sanitizers, so that it
// preloads into sanitized programs too.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> g_reads{0};
std::atomic<bool> g_renamed{false};

long After() {
    static const char* const text = getenv("KESTREL_RENAME_AFTER");
    long count = 0;
    for (const char* c = text; c != nullptr && *c >= '0' && *c <= '9'; ++c)
        count = count * 10 + (*c - '0');
    return count;
}

// After a read at offset 0 of fd: the rename, when this was the read it waits for.
void AfterRead(int fd) {
    static const char* const watch = getenv("KESTREL_RENAME_WATCH");
    static const char* const from = getenv("KESTREL_RENAME_FROM");
    static const char* const to = getenv("KESTREL_RENAME_TO");
    if (watch == nullptr || from == nullptr || to == nullptr || g_renamed.load()) return;
    struct stat read;
    struct stat watched;
    if (syscall(SYS_fstat, fd, &read) != 0 ||
        syscall(SYS_newfstatat, AT_FDCWD, watch, &watched, 0) != 0 ||
        read.st_dev != watched.st_dev || read.st_ino != watched.st_ino) {
        return;
    }
    if (g_reads.fetch_add(1) + 1 != After() || g_renamed.exchange(true)) return;
    syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
}

ssize_t Read(int fd, void* buffer, size_t size, off_t offset) {
    const ssize_t result = syscall(SYS_pread64, fd, buffer, size, offset);
    if (offset == 0 && result >= 0) AfterRead(fd);
    return result;
}

}  // namespace

extern "C" {

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
    return Read(fd, buffer, size, offset);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    return Read(fd, buffer, size, offset);
}

}  // extern "C"
