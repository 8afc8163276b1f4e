// Directory: an opened directory below which files are reached by name, never by a path
// that someone could redirect, and the one rule for opening a file where others may write.
// Index trees lie in the mail server's directories, whose user may plant links, pipes and
// second names anywhere below the base directory. A value: copies share one descriptor,
// closed with the last copy. Safe for concurrent use once made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrel::Utils {

// Why OpenPlainFile refused a file that the system would have opened.
enum class FileRefusal {
    kNone,
    kNotRegular,  // a symbolic link, a directory, a pipe, a device or a socket
    kLinked,      // a regular file that other names share
};

// True when a and b (stat(2) results) are one file.
bool SameFile(const struct stat& a, const struct stat& b);

// write(2) until every byte is written: false on an error. Async-signal-safe.
bool WriteAll(int fd, const char* data, size_t size);
inline bool WriteAll(int fd, const std::string& text) {
    return WriteAll(fd, text.data(), text.size());
}

// Opens name in the directory dirFd (AT_FDCWD: name is a path) without following a link at
// its end and without waiting (a pipe cannot hold the open), and keeps it only when it is a
// regular file with one name: a link planted there would have us write, or read back, a file
// of someone else's choice. flags are open(2)'s; O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are
// added, and O_NONBLOCK is taken off again once the file is known to be regular. The
// descriptor, or -1 with errno: the system's, or ELOOP (kNotRegular) or EMLINK (kLinked),
// with *refusal saying which. *opened receives the file's fstat.
int OpenPlainFile(int dirFd, const char* name, int flags, mode_t mode,
                  FileRefusal* refusal = nullptr, struct stat* opened = nullptr);

class Directory {
public:
    // Opens nothing; Cause says "not opened".
    Directory() = default;

    // Opens path as a directory, for search alone as every directory of a walk: that takes the
    // right to search it, not to list it. Links on the way are followed: the path is the
    // administrator's (the configured base directory).
    static Directory Open(const std::string& path);

    // The directory at relative below this one, walked one name at a time: "" and "." are
    // skipped, ".." is refused, and a symbolic link is followed only when it belongs to root or
    // to this process's user (an administrator's link to another disk) and has no other name,
    // never when anyone else made it; its text is walked by the same rule, name by name, and at
    // most 40 links are followed. A directory on the way takes the right to search it, as the
    // system's own walk does, not the right to list it. A link's owner, link count and text are
    // those of one link, so one swapped in meanwhile is not taken for the link looked at. create:
    // missing directories are made (mode 0777 before the umask) and *created tells whether any was;
    // a link's text is never made. A failure shows in IsOpen and Cause.
    Directory Below(const std::string& relative, bool create = false,
                    bool* created = nullptr) const;

    bool IsOpen() const { return fd_ != nullptr; }
    // The descriptor, valid for as long as a copy of this Directory lives; -1 when not open.
    int Descriptor() const;
    // The path it was reached by, for log lines; the name of a file in it is Path() + "/" + name.
    const std::string& Path() const;
    // Why it is not open: "<path>: <reason>", the reason "symbolic link of another user",
    // "symbolic link with other names", "parent directory reference", "replaced while it was
    // opened" or the system's text; "not opened" for the empty one. The path is where the walk
    // stopped, within a link's text too.
    std::string Cause() const;
    // The reason alone.
    const std::string& Reason() const { return reason_; }
    // Not open because a name of the walked path does not exist, or could not be made.
    bool Missing() const { return missing_; }

    // OpenPlainFile in this directory.
    int OpenFile(const std::string& name, int flags, mode_t mode, FileRefusal* refusal = nullptr,
                 struct stat* opened = nullptr) const;
    // lstat(2) of name: false, errno set, when there is nothing to stat.
    bool Stat(const std::string& name, struct stat* info) const;
    // Removes the name (a directory only when it is empty): 0, or -1 with errno. What a link
    // names is never touched.
    int Remove(const std::string& name) const;
    // rename(2) within this directory: 0, or -1 with errno.
    int Rename(const std::string& from, const std::string& to) const;
    // Every name in the directory, "." and ".." left out: false when it cannot be read. The one
    // use that takes the right to read the directory.
    bool List(std::vector<std::string>* names) const;

private:
    struct Handle;

    Directory(std::shared_ptr<const Handle> fd, std::string path);
    static Directory Failed(const std::string& path, const std::string& reason,
                            bool missing = false);

    std::shared_ptr<const Handle> fd_;
    // Shared by the copies: a path of kilobytes copied for each of a million accounts' entities
    // would take gigabytes. Null for the empty one.
    std::shared_ptr<const std::string> path_;
    std::string reason_ = "not opened";  // empty once open
    bool missing_ = false;
};

}  // namespace Kestrel::Utils
