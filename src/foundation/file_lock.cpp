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

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int StatPath(const std::string& path, bool followLinks, struct stat* info) {
    return followLinks ? ::stat(path.c_str(), info) : ::lstat(path.c_str(), info);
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
    }
    return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileLock FileLock::Take(const std::string& path, const Options& options) {
    FileLock lock;
    lock.followLinks_ = options.followLinks;
    // Non-blocking, so that a pipe planted under the name cannot hold the open.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    if (!options.followLinks) flags |= O_NOFOLLOW;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) {
            lock.error_ = errno;
            struct stat named;
            const bool planted =
                StatPath(path, options.followLinks, &named) == 0 && !S_ISREG(named.st_mode);
            lock.status_ = planted ? Status::kNotRegular : Status::kCannotOpen;
            return lock;
        }
        struct stat opened;
        if (fstat(fd, &opened) != 0) {
            lock.error_ = errno;
            lock.status_ = Status::kFailed;
            ::close(fd);
            return lock;
        }
        if (!S_ISREG(opened.st_mode) || (!options.followLinks && opened.st_nlink > 1)) {
            lock.status_ = S_ISREG(opened.st_mode) ? Status::kLinked : Status::kNotRegular;
            ::close(fd);
            return lock;
        }
        const int error = Lock(fd);
        if (error != 0) {
            lock.error_ = error;
            lock.status_ = IsHeld(error) ? Status::kHeld : Status::kFailed;
            ::close(fd);
            return lock;
        }
        struct stat named;
        if (StatPath(path, options.followLinks, &named) == 0 && SameFile(opened, named)) {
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

bool FileLock::Names(const std::string& path) const {
    struct stat locked;
    struct stat named;
    return fd_ >= 0 && fstat(fd_, &locked) == 0 && StatPath(path, followLinks_, &named) == 0 &&
           SameFile(locked, named);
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
