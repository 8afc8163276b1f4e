// FileLock: an exclusive flock(2), taken without waiting, on a file that other programs may
// also reach, held until the object is destroyed or released. The lock belongs to the open
// file, so it passes to a child that fork(2) makes, and a second open of the same file, in
// this process too, finds it held. Owned by whoever needs the lock; one thread at a time.
#pragma once

#include <string>

namespace Kestrel::Utils {

class FileLock {
public:
    struct Options {
        // False: a symbolic link at the end of the path is refused, as is a file with more
        // than one name, for a file in a directory that others may write, where they could
        // plant a link to a file of ours.
        bool followLinks = false;
    };

    enum class Status {
        kLocked,
        kHeld,        // another process holds the lock
        kNotRegular,  // the path names a link, a directory, a device or a pipe
        kLinked,      // a regular file that has other names as well
        kCannotOpen,  // the system's error of the open: so this process cannot write it either
        kFailed,      // the system's error of the lock, or the path kept naming another file
    };

    // Holds nothing.
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Opens path, made (mode 0644 before the umask) when missing, and locks it. A file that
    // was removed or replaced before the lock was taken is let go and the path tried again,
    // so a lock taken is one on the file the path names.
    static FileLock Take(const std::string& path, const Options& options);

    bool IsLocked() const { return fd_ >= 0; }
    Status GetStatus() const { return status_; }
    // Why the lock was not taken, for a log line: "another kestrel holds it", "not a regular
    // file", "other links name it", or the system's error text.
    std::string Cause() const;
    // The open file, or -1.
    int Descriptor() const { return fd_; }

    // True while path (followed as Take followed it) names the locked file.
    bool Names(const std::string& path) const;

    // Closes the file, which ends the lock.
    void Release();

private:
    int fd_ = -1;
    Status status_ = Status::kFailed;
    int error_ = 0;  // errno of kCannotOpen and kFailed; 0 when the path kept naming another file
    bool followLinks_ = false;
};

}  // namespace Kestrel::Utils
