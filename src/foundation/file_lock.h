// FileLock: an exclusive flock(2), taken without waiting, on a file that other programs may
// also reach, held until the object is destroyed or released. The lock belongs to the open
// file, so it passes to a child that fork(2) makes, and a second open of the same file, in
// this process too, finds it held. Owned by whoever needs the lock; one thread at a time.
#pragma once

#include <functional>
#include <string>

#include "foundation/directory.h"

namespace Kestrel::Utils {

class FileLock {
public:
    struct Options {
        // Of a path only: true follows a symbolic link at its end (a file in the
        // administrator's directory). Otherwise the file is opened by OpenPlainFile's rule:
        // no link, regular, one name.
        bool followLinks = false;
        // A regular file that other names share (a hard-linked copy of the tree, or a second
        // name of anyone's file planted there) is made a file of its own: its lock is taken
        // through a read-only open, and a new file, locked and holding what carry makes (or
        // nothing), takes its name. The other names keep the old file as it was.
        bool replaceLinked = false;
        // What the new file of replaceLinked holds, made by the caller from the old file (open
        // for reading, its lock held). Never its bytes as they are: they may be anyone's, and
        // the new file is one that others may read.
        std::function<std::string(int oldFd)> carry;
        // A symbolic link, a pipe, a device, a socket or an empty directory under the name is
        // replaced by a new file, only the name going. Only where another lock keeps every
        // other writer of this name out meanwhile: a second one replacing at the same moment
        // could take the name from the first.
        bool replacePlanted = false;
    };

    enum class Status {
        kLocked,
        kHeld,        // another process holds the lock
        kNotRegular,  // the name is a link, a directory, a device or a pipe
        kLinked,      // a regular file that has other names as well
        kCannotOpen,  // the system's error of the open: so this process cannot write it either
        kFailed,      // the system's error of the lock, or the name kept naming another file
    };

    // Holds nothing.
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Opens path (made, mode 0644 before the umask, when missing) and locks it. A file that
    // was removed or replaced before the lock was taken is let go and the path tried again,
    // so a lock taken is one on the file the path names.
    static FileLock Take(const std::string& path, const Options& options);
    // The same for a name in dir, never through a link (followLinks does not apply).
    static FileLock Take(const Directory& dir, const std::string& name, const Options& options);

    bool IsLocked() const { return fd_ >= 0; }
    Status GetStatus() const { return status_; }
    // Why the lock was not taken, for a log line: "another kestrel holds it", "not a regular
    // file", "other links name it", or the system's error text.
    std::string Cause() const;
    // When Take had to replace what it found under the name first, why ("not a regular file",
    // "other links name it"); empty otherwise.
    const std::string& Replaced() const { return replaced_; }
    // The open file, or -1.
    int Descriptor() const { return fd_; }

    // True while path (followed as Take followed it) names the locked file.
    bool Names(const std::string& path) const;
    // True while name in dir names the locked file.
    bool Names(const Directory& dir, const std::string& name) const;

    // Closes the file, which ends the lock.
    void Release();

private:
    static FileLock TakeAt(int dirFd, const std::string& name, const Options& options);
    // Replaces what stands under name by a new locked file; see the options. The new file's
    // descriptor; -1 with status_ and error_ set when that did not happen; kTryAgain when
    // the name changed meanwhile.
    int Replace(int dirFd, const std::string& name, const Options& options);
    bool NamesAt(int dirFd, const std::string& name) const;
    // fstat(2) of an opened fd into info; on an error the file is closed and the lock failed.
    bool Examine(int fd, struct stat* info);

    static constexpr int kTryAgain = -2;

    int fd_ = -1;
    Status status_ = Status::kFailed;
    int error_ = 0;  // errno of kCannotOpen and kFailed; 0 when the path kept naming another file
    bool followLinks_ = false;
    std::string replaced_;
};

}  // namespace Kestrel::Utils
