// Each line is formatted in full and handed to the kernel in one write(2) on a descriptor
// opened with O_APPEND: the mutex keeps this process's threads apart, and the kernel appends
// each write at the end of the file as one piece, also against the other program.
#include "foundation/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "foundation/directory.h"

namespace Kestrel::Utils {

namespace {

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

// The local time of now as "%Y-%m-%d_%H:%M:%S ".
std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64];
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d_%H:%M:%S ", &local) == 0) {
        return "0000-00-00_00:00:00 ";
    }
    return text;
}

bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// A control character in a message becomes visible text, so that every message stays one
// line: request values and mail text must not start lines of their own. Bytes from 0x80 on
// (UTF-8) pass unchanged.
void AppendEscaped(std::string& out, const std::string& message) {
    static const char kHex[] = "0123456789abcdef";
    size_t plain = 0;  // start of the run not yet copied
    for (size_t i = 0; i < message.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(message[i]);
        if (!IsControl(byte)) continue;
        out.append(message, plain, i - plain);
        plain = i + 1;
        out.push_back('\\');
        switch (byte) {
            case '\n':
                out.push_back('n');
                break;
            case '\r':
                out.push_back('r');
                break;
            case '\t':
                out.push_back('t');
                break;
            default:
                out.push_back('x');
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xF]);
                break;
        }
    }
    out.append(message, plain, std::string::npos);
}

}  // namespace

size_t EscapedSize(unsigned char byte) {
    if (!IsControl(byte)) return 1;
    return byte == '\n' || byte == '\r' || byte == '\t' ? 2 : 4;
}

Log::Log(const std::string& path, unsigned level) : level_(level), path_(path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Open();
}

Log::~Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    Close();
}

void Log::Open() {
    do {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    failed_ = false;
}

void Log::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Log::SetLevel(unsigned level) { level_.store(level); }

unsigned Log::GetLevel() const { return level_.load(); }

void Log::SetPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path == path_) return;
    path_ = path;
    Close();
    Open();
}

bool Log::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

void Log::Write(unsigned level, const std::string& message) {
    if (level > level_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || failed_) {
        Close();
        Open();
        if (fd_ < 0) return;
    }
    // Stamped under the lock, so the lines of this process stay in time order.
    std::string line = TimeStamp();
    line += std::to_string(level);
    line.push_back(' ');
    line.reserve(line.size() + message.size() + 1);
    AppendEscaped(line, message);
    line.push_back('\n');
    failed_ = !WriteAll(fd_, line);
}

void Log::ReopenIfMissing() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also a different file now at the path (the other program may have started one after
    // the old file was moved away) means ours is no longer the log.
    struct stat at_path;
    struct stat open_file;
    if (fd_ >= 0 && ::stat(path_.c_str(), &at_path) == 0 && ::fstat(fd_, &open_file) == 0 &&
        SameFile(at_path, open_file)) {
        return;
    }
    Close();
    Open();
}

}  // namespace Kestrel::Utils
