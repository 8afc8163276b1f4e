// Directories and files below a base directory that others may write.
//
// Walk (Below): one name at a time from an opened directory, each opened relative to the one
// before with openat(2), so no name above can be swapped under the walk. Per name:
//   lstat     nothing there: made when asked (mkdirat), or the walk fails
//             a symbolic link: followed only when root or this process's user owns it
//             anything else but a directory: the walk fails
//   open      O_DIRECTORY, and O_NOFOLLOW unless it is an allowed link
//   recheck   the name still names what was looked at, and a link still leads to the
//             directory opened: a link swapped in and out around the open is not taken
// Every later use of the directory goes through its descriptor.
#include "foundation/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "foundation/text.h"

namespace Kestrel::Utils {

struct Directory::Handle {
    explicit Handle(int descriptor) : fd(descriptor) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { ::close(fd); }
    const int fd;
};

namespace {

// A link that root or we made is an administrator's choice; one made by anyone else below
// the base directory is the mail server user's, and could lead anywhere.
bool TrustedLink(const struct stat& link) { return link.st_uid == 0 || link.st_uid == geteuid(); }

int OpenDirectoryAt(int dirFd, const char* name, bool followLink) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!followLink) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::openat(dirFd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

int OpenPlainFile(int dirFd, const char* name, int flags, mode_t mode, FileRefusal* refusal,
                  struct stat* opened) {
    FileRefusal ignored;
    if (refusal == nullptr) refusal = &ignored;
    *refusal = FileRefusal::kNone;
    // Looked at first, so that a device or a pipe is not even opened; looked at again after
    // the opening, for a name swapped in between.
    struct stat named;
    if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(named.st_mode)) {
        *refusal = FileRefusal::kNotRegular;
        errno = ELOOP;
        return -1;
    }
    int fd;
    do {
        fd = ::openat(dirFd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        // O_NOFOLLOW's error for a link differs between systems (ELOOP, EMLINK, EFTYPE).
        if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(named.st_mode)) {
            *refusal = FileRefusal::kNotRegular;
            errno = ELOOP;
        } else {
            errno = error;
        }
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
        *refusal = S_ISREG(info.st_mode) ? FileRefusal::kLinked : FileRefusal::kNotRegular;
        ::close(fd);
        errno = *refusal == FileRefusal::kLinked ? EMLINK : ELOOP;
        return -1;
    }
    // Regular files never block; callers may expect blocking semantics all the same.
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1 && (status & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    if (opened != nullptr) *opened = info;
    return fd;
}

Directory::Directory(std::shared_ptr<const Handle> fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)), reason_() {}

Directory Directory::Failed(const std::string& path, const std::string& reason, bool missing) {
    Directory failed;
    failed.path_ = path;
    failed.reason_ = reason;
    failed.missing_ = missing;
    return failed;
}

Directory Directory::Open(const std::string& path) {
    const int fd = OpenDirectoryAt(AT_FDCWD, path.c_str(), /*followLink=*/true);
    if (fd < 0) {
        const int error = errno;
        return Failed(path, SystemErrorText(error), error == ENOENT);
    }
    return Directory(std::make_shared<const Handle>(fd), path);
}

Directory Directory::Below(const std::string& relative, bool create, bool* created) const {
    if (created != nullptr) *created = false;
    if (!IsOpen()) return *this;
    std::shared_ptr<const Handle> current = fd_;
    std::string path = path_;
    std::string::size_type start = 0;
    while (start <= relative.size()) {
        std::string::size_type end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        path += "/" + name;
        if (name == "..") return Failed(path, "parent directory reference");

        struct stat before;
        if (::fstatat(current->fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error != ENOENT || !create)
                return Failed(path, SystemErrorText(error), error == ENOENT);
            if (::mkdirat(current->fd, name.c_str(), 0777) == 0) {
                if (created != nullptr) *created = true;
            } else if (errno != EEXIST) {
                return Failed(path, SystemErrorText(errno));
            }
            if (::fstatat(current->fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
                return Failed(path, SystemErrorText(errno));
            }
        }
        const bool link = S_ISLNK(before.st_mode);
        if (link && !TrustedLink(before)) return Failed(path, "symbolic link of another user");
        if (!link && !S_ISDIR(before.st_mode)) return Failed(path, SystemErrorText(ENOTDIR));

        const int fd = OpenDirectoryAt(current->fd, name.c_str(), link);
        if (fd < 0) return Failed(path, SystemErrorText(errno));
        auto next = std::make_shared<const Handle>(fd);
        struct stat after;
        struct stat opened;
        bool same = ::fstatat(current->fd, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
                    SameFile(before, after) && ::fstat(fd, &opened) == 0;
        if (same && link) {
            struct stat target;
            same =
                ::fstatat(current->fd, name.c_str(), &target, 0) == 0 && SameFile(target, opened);
        }
        if (!same) return Failed(path, "replaced while it was opened");
        current = std::move(next);
    }
    return Directory(std::move(current), path);
}

std::string Directory::Cause() const {
    if (IsOpen()) return std::string();
    return path_.empty() ? reason_ : path_ + ": " + reason_;
}

int Directory::Descriptor() const { return fd_ ? fd_->fd : -1; }

int Directory::OpenFile(const std::string& name, int flags, mode_t mode, FileRefusal* refusal,
                        struct stat* opened) const {
    if (!IsOpen()) {
        if (refusal != nullptr) *refusal = FileRefusal::kNone;
        errno = EBADF;
        return -1;
    }
    return OpenPlainFile(fd_->fd, name.c_str(), flags, mode, refusal, opened);
}

bool Directory::Stat(const std::string& name, struct stat* info) const {
    if (!IsOpen()) {
        errno = EBADF;
        return false;
    }
    return ::fstatat(fd_->fd, name.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0;
}

int Directory::Remove(const std::string& name) const {
    if (!IsOpen()) {
        errno = EBADF;
        return -1;
    }
    if (::unlinkat(fd_->fd, name.c_str(), 0) == 0) return 0;
    // A directory's name: EISDIR on Linux, EPERM elsewhere.
    if (errno != EISDIR && errno != EPERM) return -1;
    const int error = errno;
    struct stat info;
    if (!Stat(name, &info) || !S_ISDIR(info.st_mode)) {
        errno = error;
        return -1;
    }
    return ::unlinkat(fd_->fd, name.c_str(), AT_REMOVEDIR);
}

int Directory::Rename(const std::string& from, const std::string& to) const {
    if (!IsOpen()) {
        errno = EBADF;
        return -1;
    }
    return ::renameat(fd_->fd, from.c_str(), fd_->fd, to.c_str());
}

bool Directory::List(std::vector<std::string>* names) const {
    names->clear();
    if (!IsOpen()) return false;
    // An open of its own: a copy's descriptor shares its reading position with every copy.
    const int fd = OpenDirectoryAt(fd_->fd, ".", false);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    ::closedir(dir);
    return true;
}

}  // namespace Kestrel::Utils
