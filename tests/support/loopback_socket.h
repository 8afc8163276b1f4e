// LoopbackSocket: a TCP socket bound to 127.0.0.1 on a port the system picks, for tests that
// need a peer that refuses connections, accepts none or never answers. Closed when destroyed.
// Owned by its test or benchmark; used from one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace Kestrel {
namespace Testing {

class LoopbackSocket {
public:
    // Without a backlog the socket is only bound, and a connect to its port is refused;
    // with one it listens, and connects complete in the kernel until the queue is full.
    static constexpr int kNotListening = -1;
    explicit LoopbackSocket(int backlog = kNotListening) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        if (fd_ < 0 || bind(fd_, Generic(), sizeof address_) != 0 ||
            (backlog != kNotListening && listen(fd_, backlog) != 0) ||
            getsockname(fd_, Generic(), &length) != 0) {
            address_.sin_port = 0;
        }
    }
    ~LoopbackSocket() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool Ok() const { return Port() != 0; }
    int Fd() const { return fd_; }
    int Port() const { return ntohs(address_.sin_port); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
    // Connects fd to this socket; the result of connect(2).
    int ConnectFrom(int fd) const {
        return connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    }
    // Whether a connect to this listening socket has completed in the kernel within bound: one
    // waits in its queue, never accepted.
    bool WaitForPendingConnection(std::chrono::milliseconds bound) const {
        pollfd pending{fd_, POLLIN, 0};
        return poll(&pending, 1, static_cast<int>(bound.count())) == 1;
    }

private:
    sockaddr* Generic() { return reinterpret_cast<sockaddr*>(&address_); }

    int fd_ = -1;
    sockaddr_in address_{};
};

// A loopback port that nothing listens on: bound by the system, then released, so that a
// connect to it is refused. 0 when no socket could be had.
inline int UnusedLoopbackPort() { return LoopbackSocket().Port(); }

}  // namespace Testing
}  // namespace Kestrel
