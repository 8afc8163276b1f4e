#include "foundation/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/text.h"

namespace Kestrel::Utils {

namespace {

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

// Far above any real settings file; osprey takes the path from a request header, so the
// file may be anything at all.
constexpr off_t kMaxFileBytes = 1024 * 1024;

// True for a file that only root or this process's user can have written: the file opened,
// not whatever the path names a moment later.
bool OnlyOwnerMayWrite(const struct stat& info) {
    return (info.st_uid == 0 || info.st_uid == ::geteuid()) &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The whole file at path, when it is a regular file of at most kMaxFileBytes that origin
// allows. Opening does not block (a FIFO without a writer would), and a device, FIFO or
// directory is refused before anything is read.
bool ReadSettingsFile(const std::string& path, ConfigOrigin origin, std::string* text) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    // A link would let whoever may write its directory choose the file.
    if (origin == ConfigOrigin::kEnvironment) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileBytes &&
              (origin == ConfigOrigin::kAdministrator || OnlyOwnerMayWrite(info));
    // One byte more than allowed tells a file that grew since fstat.
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text->append(buffer, static_cast<size_t>(n));
        ok = text->size() <= static_cast<size_t>(kMaxFileBytes);
    }
    ::close(fd);
    return ok;
}

// value taken relative to the directory of the file at path, when it is relative.
std::string BesideFile(const std::string& path, const std::string& value) {
    if (value.empty() || value[0] == '/') return value;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? value : path.substr(0, slash + 1) + value;
}

}  // namespace

Config::Config(const std::string& path, ConfigOrigin origin) : origin_(origin), path_(path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Load();
}

void Config::Reload(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!path.empty()) path_ = path;
    Load();
}

void Config::Load() {
    std::string text;
    if (!ReadSettingsFile(path_, origin_, &text)) return;
    // Lines are taken whole and nothing is trimmed: a blank around the key, or a CR before
    // the line feed, stays part of key or value.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "server") {
            server_ = value;
        } else if (key == "username") {
            username_ = value;
        } else if (key == "password") {
            password_ = value;
        } else if (key == "basedir") {
            basedir_ = BesideFile(path_, value);
        } else if (key == "indexdir") {
            indexdir_ = value;
        } else if (key == "indexlog") {
            indexlog_ = value;
        } else if (key == "method") {
            method_ = value;
        } else if (key == "loglevel") {
            ParseInt32(value, &loglevel_);  // not a number: the previous value stays
        } else if (key == "indexperiod") {
            ParseInt32(value, &indexperiod_);
        } else if (key == "userlist") {
            ParseList(userlist_, value);
        } else if (key == "domainlist") {
            ParseList(domainlist_, value);
        }
    }
    if (basedir_.empty()) basedir_ = kDefaultBaseDir;
    if (indexdir_.empty()) indexdir_ = "account.web/private/index";
    // Always under the fixed directory, whatever basedir says.
    if (indexlog_.empty()) indexlog_ = std::string(kDefaultBaseDir) + "/kestrel.log";
    if (loglevel_ == 0) loglevel_ = 3;
    if (indexperiod_ == 0) indexperiod_ = 3600;
}

void Config::ParseList(std::vector<std::string>& list, const std::string& value) {
    list.clear();
    size_t start = 0;
    for (size_t comma; (comma = value.find(',', start)) != std::string::npos; start = comma + 1) {
        list.push_back(value.substr(start, comma - start));
    }
    list.push_back(value.substr(start));
}

bool Config::IsValid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !server_.empty() && !username_.empty() && !password_.empty();
}

std::string Config::GetServer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
}

std::string Config::GetUsername() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return username_;
}

std::string Config::GetPassword() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return password_;
}

std::string Config::GetBaseDir() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return basedir_;
}

std::string Config::GetIndexDir() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return indexdir_;
}

std::string Config::GetIndexLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return indexlog_;
}

std::string Config::GetMethod() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return method_;
}

int Config::GetLogLevel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loglevel_;
}

int Config::GetIndexPeriod() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return indexperiod_;
}

std::vector<std::string> Config::GetUserList() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return userlist_;
}

std::vector<std::string> Config::GetDomainList() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return domainlist_;
}

}  // namespace Kestrel::Utils
