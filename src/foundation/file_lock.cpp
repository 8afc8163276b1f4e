#include "foundation/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "foundation/text.h"

namespace Kestrel::Utils {
namespace {

// Tried again this often when the path no longer names the file that was locked: a holder
// that removes its file while it holds the lock leaves a lock on a file nobody else sees.
constexpr int kAttempts = 10;

int StatAt(int dirFd, const std::string& name, bool followLinks, struct stat* info) {
    return ::fstatat(dirFd, name.c_str(), info, followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
}

// 0 when locked, else errno.
int Lock(int fd) {
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

bool IsHeld(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept { *this = std::move(other); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        status_ = std::exchange(other.status_, Status::kFailed);
        error_ = std::exchange(other.error_, 0);
        followLinks_ = other.followLinks_;
        replaced_ = std::move(other.replaced_);
    }
    return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileLock FileLock::Take(const std::string& path, const Options& options) {
    return TakeAt(AT_FDCWD, path, options);
}

FileLock FileLock::Take(const Directory& dir, const std::string& name, const Options& options) {
    if (!dir.IsOpen()) {
        FileLock lock;
        lock.status_ = Status::kCannotOpen;
        lock.error_ = EBADF;
        return lock;
    }
    Options plain = options;
    plain.followLinks = false;
    return TakeAt(dir.Descriptor(), name, plain);
}

FileLock FileLock::TakeAt(int dirFd, const std::string& name, const Options& options) {
    FileLock lock;
    lock.followLinks_ = options.followLinks;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        FileRefusal refusal = FileRefusal::kNone;
        struct stat opened;
        int fd;
        if (options.followLinks) {
            // Non-blocking, so that a pipe planted under the name cannot hold the open.
            fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
            if (fd >= 0 && !lock.Examine(fd, &opened)) return lock;
            if (fd >= 0 && !S_ISREG(opened.st_mode)) {
                ::close(fd);
                lock.status_ = Status::kNotRegular;
                return lock;
            }
        } else {
            fd = OpenPlainFile(dirFd, name.c_str(), O_RDWR | O_CREAT, 0644, &refusal, &opened);
        }
        if (fd < 0 && refusal == FileRefusal::kNone) {
            lock.error_ = errno;
            struct stat named;
            // A directory named by a followed path: EISDIR, but no file we could write.
            const bool planted =
                StatAt(dirFd, name, options.followLinks, &named) == 0 && !S_ISREG(named.st_mode);
            lock.status_ = planted ? Status::kNotRegular : Status::kCannotOpen;
            return lock;
        }
        if (fd < 0) {
            const bool linked = refusal == FileRefusal::kLinked;
            if (!(linked ? options.replaceLinked : options.replacePlanted)) {
                lock.status_ = linked ? Status::kLinked : Status::kNotRegular;
                return lock;
            }
            fd = lock.Replace(dirFd, name, options);
            if (fd == kTryAgain) continue;
            if (fd < 0 || !lock.Examine(fd, &opened)) return lock;
        } else {
            const int error = Lock(fd);
            if (error != 0) {
                lock.error_ = error;
                lock.status_ = IsHeld(error) ? Status::kHeld : Status::kFailed;
                ::close(fd);
                return lock;
            }
        }
        struct stat named;
        if (StatAt(dirFd, name, options.followLinks, &named) == 0 && SameFile(opened, named)) {
            lock.fd_ = fd;
            lock.status_ = Status::kLocked;
            lock.error_ = 0;
            return lock;
        }
        ::close(fd);
    }
    lock.status_ = Status::kFailed;
    lock.error_ = 0;
    return lock;
}

bool FileLock::Examine(int fd, struct stat* info) {
    if (::fstat(fd, info) == 0) return true;
    error_ = errno;
    status_ = Status::kFailed;
    ::close(fd);
    return false;
}

// The old file's lock is held while its name is taken, so a writer that opened it before
// finds it held, and after finds the new file held or the name changed (and tries again). The
// new file is made under a name of its own that nobody else can have opened (O_EXCL), locked
// and given its content there, so that whoever opens it under the lock file's name finds it
// whole and held.
int FileLock::Replace(int dirFd, const std::string& name, const Options& options) {
    struct stat found;
    if (StatAt(dirFd, name, false, &found) != 0) return kTryAgain;
    int old = -1;
    std::string content;
    if (S_ISREG(found.st_mode)) {
        old = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info;
        if (old < 0 || ::fstat(old, &info) != 0 || !SameFile(info, found)) {
            if (old >= 0) ::close(old);
            return kTryAgain;
        }
        const int error = Lock(old);
        if (error != 0) {
            error_ = error;
            status_ = IsHeld(error) ? Status::kHeld : Status::kFailed;
            ::close(old);
            return -1;
        }
        if (options.carry) content = options.carry(old);
    } else if (S_ISDIR(found.st_mode)) {
        // Only an empty one goes: what is in it is somebody's.
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
            status_ = Status::kNotRegular;
            return -1;
        }
        replaced_ = "not a regular file";
        return kTryAgain;
    }

    int fd = -1;
    std::string temporary;
    for (int attempt = 0; fd < 0 && attempt < kAttempts; ++attempt) {
        temporary = name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = ::openat(dirFd, temporary.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if ((error = Lock(fd)) == 0 && !WriteAll(fd, content)) {
            error = errno != 0 ? errno : ENOSPC;
        } else if (error == 0 && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
            error = errno;
        }
        if (error != 0) {
            ::unlinkat(dirFd, temporary.c_str(), 0);
            ::close(fd);
            fd = -1;
        }
    }
    const bool linked = old >= 0;
    if (linked) ::close(old);
    if (fd < 0) {
        error_ = error;
        status_ = Status::kFailed;
        return -1;
    }
    replaced_ = linked ? "other links name it" : "not a regular file";
    return fd;
}

bool FileLock::Names(const std::string& path) const { return NamesAt(AT_FDCWD, path); }

bool FileLock::Names(const Directory& dir, const std::string& name) const {
    return dir.IsOpen() && NamesAt(dir.Descriptor(), name);
}

bool FileLock::NamesAt(int dirFd, const std::string& name) const {
    struct stat locked;
    struct stat named;
    return fd_ >= 0 && ::fstat(fd_, &locked) == 0 &&
           StatAt(dirFd, name, followLinks_, &named) == 0 && SameFile(locked, named);
}

std::string FileLock::Cause() const {
    switch (status_) {
        case Status::kLocked:
            return "";
        case Status::kHeld:
            return "another kestrel holds it";
        case Status::kNotRegular:
            return "not a regular file";
        case Status::kLinked:
            return "other links name it";
        case Status::kCannotOpen:
        case Status::kFailed:
            break;
    }
    return error_ != 0 ? SystemErrorText(error_) : "the file kept being replaced";
}

}  // namespace Kestrel::Utils
