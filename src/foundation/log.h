// Log: appends one line per event to the text log that both programs share.
// The entry point owns the one instance (g_log). Safe for concurrent use from any thread;
// each line reaches the file whole, also when the other program appends at the same time.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

namespace Kestrel::Utils {

// The bytes that byte of a message takes in the file: one, or two or four for a control
// character (see ILog::Write).
size_t EscapedSize(unsigned char byte);

class ILog {
public:
    virtual ~ILog() = default;

    // A line is written when its level is at most this threshold; level 0 always is.
    virtual void SetLevel(unsigned level) = 0;
    // The threshold now; it may change at any moment (a reload while a run goes on).
    virtual unsigned GetLevel() const = 0;
    // The path in use changes nothing; another path closes the file and opens the new one.
    virtual void SetPath(const std::string& path) = 0;
    virtual bool IsOpen() const = 0;
    // Appends "<local time %Y-%m-%d_%H:%M:%S> <level> <message>\n", each control character
    // of message written as \n, \r, \t or \xHH, so that a message is always one line.
    // Failures are not reported: a line that cannot be written is dropped and the next call
    // reopens the file.
    virtual void Write(unsigned level, const std::string& message) = 0;
    // Starts a new file at the path when the open one was removed or moved away.
    virtual void ReopenIfMissing() = 0;
};

class Log : public ILog {
public:
    // Opens path for appending, creating it when missing; IsOpen() tells whether that worked.
    Log(const std::string& path, unsigned level);
    ~Log() override;

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void SetLevel(unsigned level) override;
    unsigned GetLevel() const override;
    void SetPath(const std::string& path) override;
    bool IsOpen() const override;
    void Write(unsigned level, const std::string& message) override;
    void ReopenIfMissing() override;

private:
    // Both run with mutex_ held.
    void Open();
    void Close();

    std::atomic<unsigned> level_;
    // Guards fd_, failed_ and path_, and makes each line one write(2) on fd_.
    mutable std::mutex mutex_;
    int fd_ = -1;
    bool failed_ = false;  // the last write failed: reopen before the next one
    std::string path_;
};

}  // namespace Kestrel::Utils
