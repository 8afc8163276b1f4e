// Directories and files below a base directory that others may write.
//
// Walk (Below): one name at a time from an opened directory, each opened relative to the one
// before with openat(2), so no name above can be swapped under the walk. Per name:
//   lstat     nothing there: made when asked (mkdirat), or the walk fails
//             a symbolic link: see below
//             anything else but a directory: the walk fails
//   open      for search alone, O_DIRECTORY | O_NOFOLLOW: whatever the name holds by then, only
//             a directory opens
// A directory is opened for search alone (O_PATH, O_SEARCH or O_EXEC): to pass it and reach the
// names in it takes what the system's own walk takes, the right to search it, not the right to
// list it (a 0711 directory of the mail server's, or of root's along an administrator's link).
// Only List opens a directory for reading. Where the system has no such open, a directory that
// may be searched but not read is passed by name: the next one is opened through it from the
// last directory opened, and is kept only when '..' leads from it back up through the very
// directories looked at (".." is never a link, so nothing swapped meanwhile can lead it
// elsewhere); a link lying in such a directory, or one to be made there, is refused, and the
// walk's last directory must be opened.
// A symbolic link is followed only when root or this process's user owns it and it has no
// other name; its owner, link count and text are read from that one link (through a
// descriptor of it where the system gives one, else looked at before and after the text is
// read, and unchanged), so a link swapped in meanwhile never lends its text to a trusted one. The
// text is then walked by the same rule, name by name, from the directory where the link lies or
// from "/": a link of another user on the way ends the walk as one in the tree would. ".." in a
// link's text is the administrator's and is followed; in a walked path it is refused. At most
// kMaxLinks links are followed in one walk, so that a loop of links ends. Every later use of the
// directory goes through its descriptor.
#include "foundation/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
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

// As many as the system's own resolution of a path follows before it fails with ELOOP.
constexpr int kMaxLinks = 40;

const char kReplaced[] = "replaced while it was opened";

// An open that reads or writes never waits (a pipe planted under the name) nor takes a terminal,
// whatever a system checks first.
constexpr int kNoWait = O_NONBLOCK | O_NOCTTY;

// How a directory is opened to be passed, and whether it is passed by name where it may not be
// read. KESTREL_WITHOUT_SEARCH_OPEN builds the walk of a system that has none of these, for its
// tests.
#if defined(O_PATH) && !defined(KESTREL_WITHOUT_SEARCH_OPEN)
constexpr int kPassFlags = O_PATH;
constexpr bool kPassesByName = false;
#elif defined(O_SEARCH) && !defined(KESTREL_WITHOUT_SEARCH_OPEN)
constexpr int kPassFlags = O_SEARCH | kNoWait;
constexpr bool kPassesByName = false;
#elif defined(O_EXEC) && !defined(KESTREL_WITHOUT_SEARCH_OPEN)
constexpr int kPassFlags = O_EXEC | kNoWait;
constexpr bool kPassesByName = false;
#else
constexpr int kPassFlags = O_RDONLY | kNoWait;
constexpr bool kPassesByName = true;
#endif

// The directory name in dirFd, opened with access, kept only when its descriptor is of one: where
// a system does not hold O_DIRECTORY against a link, O_PATH | O_NOFOLLOW opens the link itself.
int OpenDirectoryAt(int dirFd, const char* name, int access, bool followLink) {
    int flags = access | O_DIRECTORY | O_CLOEXEC;
    if (!followLink) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::openat(dirFd, name, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
        ::close(fd);
        errno = ENOTDIR;
        return -1;
    }
    return fd;
}

// To be passed, and to reach the names in it.
int PassDirectoryAt(int dirFd, const char* name, bool followLink) {
    return OpenDirectoryAt(dirFd, name, kPassFlags, followLink);
}

// To be listed.
int ReadDirectoryAt(int dirFd, const char* name) {
    return OpenDirectoryAt(dirFd, name, O_RDONLY | kNoWait, /*followLink=*/false);
}

// A descriptor closed on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }

    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_;
};

// Nothing about the link changed: a link renamed away and back, or swapped, has a new change
// time (or is another link).
bool Unchanged(const struct stat& a, const struct stat& b) {
    return SameFile(a, b) && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The text of the link name in dirFd, and that link's own lstat, both of one link: a link
// of another user swapped in between would otherwise lend its text to a trusted one. Empty
// on success, else the reason.
std::string ReadLink(int dirFd, const char* name, struct stat* link, std::string* text) {
    char buffer[PATH_MAX];
    ssize_t size = -1;
#ifdef O_PATH
    {
        const Fd own(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (own.Get() >= 0 && ::fstat(own.Get(), link) == 0) {
            if (!S_ISLNK(link->st_mode)) return kReplaced;
            // Where the system reads no text through the link's descriptor: as below.
            size = ::readlinkat(own.Get(), "", buffer, sizeof buffer);
        }
    }
#endif
    if (size < 0) {
        if (::fstatat(dirFd, name, link, AT_SYMLINK_NOFOLLOW) != 0) return SystemErrorText(errno);
        if (!S_ISLNK(link->st_mode)) return kReplaced;
        size = ::readlinkat(dirFd, name, buffer, sizeof buffer);
        struct stat after;
        if (size < 0 || ::fstatat(dirFd, name, &after, AT_SYMLINK_NOFOLLOW) != 0 ||
            !Unchanged(*link, after)) {
            return kReplaced;
        }
    }
    if (static_cast<size_t>(size) >= sizeof buffer) return SystemErrorText(ENAMETOOLONG);
    text->assign(buffer, static_cast<size_t>(size));
    return std::string();
}

// Where a walk stands: a directory opened and, only where the system opens no directory for
// search alone, the names below it passed without being opened.
struct Place {
    // The walk's first place, a directory that its caller keeps open meanwhile.
    static Place Borrowed(int fd, std::string path) {
        Place place;
        place.fd = fd;
        place.path = std::move(path);
        return place;
    }
    static Place Opened(Fd fd, std::string path) {
        Place place;
        place.fd = fd.Get();
        place.owned = std::move(fd);
        place.path = std::move(path);
        return place;
    }

    bool Reached() const { return fd >= 0; }
    // A name in it, as reached from fd.
    std::string At(const std::string& name) const { return passed + name; }

    Fd owned;                             // fd, unless the caller's
    int fd = -1;                          // -1: the walk stopped
    std::string path;                     // as reached, for lines ("" for "/")
    std::string passed;                   // each name followed by '/'
    std::vector<struct stat> passedDirs;  // each as it was looked at
};

// The directory opened through place's passed names lies in the last of them, that one in the
// one before, and so on up to place's directory.
bool LiesIn(int fd, const Place& place) {
    std::string up = "..";
    struct stat parent;
    for (auto it = place.passedDirs.rbegin(); it != place.passedDirs.rend(); ++it, up += "/..") {
        if (::fstatat(fd, up.c_str(), &parent, 0) != 0 || !SameFile(parent, *it)) return false;
    }
    struct stat start;
    return ::fstatat(fd, up.c_str(), &parent, 0) == 0 && ::fstat(place.fd, &start) == 0 &&
           SameFile(parent, start);
}

// The names of one walk, followed by one rule; the failure's path and reason, when it fails.
class Walk {
public:
    enum class Names {
        kFind,      // a walked path's: a missing one is missing
        kMake,      // the same, a missing one made
        kLinkText,  // a link's text: a missing one is none of ours to make
    };

    // The directory name at from, reached; not Reached() when the walk stops there.
    Place Open(Place from, const std::string& name, Names names);

    bool Created() const { return created_; }
    const std::string& FailedPath() const { return failedPath_; }
    const std::string& Reason() const { return reason_; }
    bool Missing() const { return missing_; }

private:
    Place FollowLink(Place from, const std::string& name, const std::string& path);
    Place Up(Place from);
    Place Fail(const std::string& path, const std::string& reason, bool missing = false);

    int links_ = 0;
    bool created_ = false;
    std::string failedPath_;
    std::string reason_;
    bool missing_ = false;
};

Place Walk::Fail(const std::string& path, const std::string& reason, bool missing) {
    failedPath_ = path;
    reason_ = reason;
    missing_ = missing;
    return Place();
}

Place Walk::Open(Place from, const std::string& name, Names names) {
    const std::string path = from.path + "/" + name;
    const std::string at = from.At(name);
    // Whatever lies in a directory passed by name is looked at through names that may be
    // swapped meanwhile: nothing is made there, and no link is read there.
    const bool byName = !from.passed.empty();
    struct stat before;
    if (::fstatat(from.fd, at.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        const bool missing = error == ENOENT && names != Names::kLinkText;
        if (!missing || names != Names::kMake) return Fail(path, SystemErrorText(error), missing);
        if (byName) return Fail(path, SystemErrorText(EACCES));
        // One that could not be made is as missing as before.
        if (::mkdirat(from.fd, name.c_str(), 0777) == 0) {
            created_ = true;
        } else if (errno != EEXIST) {
            return Fail(path, SystemErrorText(errno), /*missing=*/true);
        }
        if (::fstatat(from.fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail(path, SystemErrorText(errno));
        }
    }
    if (S_ISLNK(before.st_mode)) {
        if (byName) return Fail(path, SystemErrorText(EACCES));
        return FollowLink(std::move(from), name, path);
    }
    if (!S_ISDIR(before.st_mode)) return Fail(path, SystemErrorText(ENOTDIR));
    // Whatever the name holds by now, only a directory opens.
    Fd fd(PassDirectoryAt(from.fd, at.c_str(), /*followLink=*/false));
    if (fd.Get() < 0) {
        if (!kPassesByName || errno != EACCES) return Fail(path, SystemErrorText(errno));
        from.passed = at + "/";
        from.passedDirs.push_back(before);
        from.path = path;
        return from;
    }
    if (byName && !LiesIn(fd.Get(), from)) return Fail(path, kReplaced);
    return Place::Opened(std::move(fd), path);
}

// The directory above: a name passed goes back, or ".." is opened (never a link: the directory
// above, where the one before really lies).
Place Walk::Up(Place from) {
    const std::string path = from.path + "/..";
    if (!from.passed.empty()) {
        from.passed.erase(from.passed.rfind('/', from.passed.size() - 2) + 1);
        from.passedDirs.pop_back();
        from.path = path;
        return from;
    }
    Fd fd(PassDirectoryAt(from.fd, "..", /*followLink=*/false));
    if (fd.Get() < 0) return Fail(path, SystemErrorText(errno));
    return Place::Opened(std::move(fd), path);
}

// A link that root or we made is an administrator's choice (another disk, say); one made by
// anyone else below the base directory is the mail server user's, and could lead anywhere, as
// could a second name that user gave to one of root's links. from is where the link lies.
Place Walk::FollowLink(Place from, const std::string& name, const std::string& path) {
    if (++links_ > kMaxLinks) return Fail(path, SystemErrorText(ELOOP));
    struct stat link;
    std::string text;
    const std::string unread = ReadLink(from.fd, name.c_str(), &link, &text);
    if (!unread.empty()) return Fail(path, unread);
    if (link.st_uid != 0 && link.st_uid != geteuid()) {
        return Fail(path, "symbolic link of another user");
    }
    if (link.st_nlink != 1) return Fail(path, "symbolic link with other names");
    if (text.empty()) return Fail(path, SystemErrorText(ENOENT));

    Place at = std::move(from);
    if (text[0] == '/') {
        Fd root(PassDirectoryAt(AT_FDCWD, "/", /*followLink=*/false));
        if (root.Get() < 0) return Fail("/", SystemErrorText(errno));
        at = Place::Opened(std::move(root), std::string());
    }
    for (std::string::size_type start = 0; start <= text.size();) {
        std::string::size_type end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        at = part == ".." ? Up(std::move(at)) : Open(std::move(at), part, Names::kLinkText);
        if (!at.Reached()) return at;
    }
    return at;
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
    : fd_(std::move(fd)), path_(std::make_shared<const std::string>(std::move(path))), reason_() {}

Directory Directory::Failed(const std::string& path, const std::string& reason, bool missing) {
    Directory failed;
    failed.path_ = std::make_shared<const std::string>(path);
    failed.reason_ = reason;
    failed.missing_ = missing;
    return failed;
}

Directory Directory::Open(const std::string& path) {
    const int fd = PassDirectoryAt(AT_FDCWD, path.c_str(), /*followLink=*/true);
    if (fd < 0) {
        const int error = errno;
        return Failed(path, SystemErrorText(error), error == ENOENT);
    }
    return Directory(std::make_shared<const Handle>(fd), path);
}

Directory Directory::Below(const std::string& relative, bool create, bool* created) const {
    if (created != nullptr) *created = false;
    if (!IsOpen()) return *this;
    Place place = Place::Borrowed(fd_->fd, Path());
    std::string path = Path();
    Walk walk;
    std::string::size_type start = 0;
    while (start <= relative.size()) {
        std::string::size_type end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return Failed(path + "/" + name, "parent directory reference");
        place = walk.Open(std::move(place), name, create ? Walk::Names::kMake : Walk::Names::kFind);
        if (created != nullptr) *created = walk.Created();
        if (!place.Reached()) return Failed(walk.FailedPath(), walk.Reason(), walk.Missing());
        // Named as walked, a link's text left out.
        path += "/" + name;
        place.path = path;
    }
    // Files are reached through a descriptor of their directory, which a name passed is not.
    if (!place.passed.empty()) return Failed(path, SystemErrorText(EACCES));
    if (place.owned.Get() < 0) return Directory(fd_, path);
    return Directory(std::make_shared<const Handle>(place.owned.Release()), path);
}

const std::string& Directory::Path() const {
    static const std::string kNone;
    return path_ ? *path_ : kNone;
}

std::string Directory::Cause() const {
    if (IsOpen()) return std::string();
    return Path().empty() ? reason_ : Path() + ": " + reason_;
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
    // An open of its own, for reading: the directory's own descriptor serves to reach names in it
    // (and a copy's would share its reading position with every copy).
    const int fd = ReadDirectoryAt(fd_->fd, ".");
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
