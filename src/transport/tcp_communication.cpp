#include "transport/tcp_communication.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "frame/logger.h"
#include "transport/request_log.h"

namespace qarn {

namespace {

constexpr const char* kDumpPrefix = "tcp-";

bool setNonBlocking(int fd, bool nonBlocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Waits for a non-blocking connect on fd to end, at most kConnectTimeout: true once connected,
// false with errno set (ETIMEDOUT when the time ran out). A shutdown by close() ends the wait.
bool awaitConnect(int fd) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + TcpCommunication::kConnectTimeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) continue;  // the deadline test above ends the wait
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
        if (error != 0) {
            errno = error;
            return false;
        }
        return true;
    }
}

}  // namespace

TcpCommunication::TcpCommunication(std::string host, uint16_t port, int readBufferSize)
    : DescriptorCommunication(readBufferSize, kDefaultReadBufferSize), host(std::move(host)), port(port) {}

TcpCommunication::~TcpCommunication() {
    close();
}

std::string TcpCommunication::endpoint() const {
    return host + ":" + std::to_string(port);
}

int TcpCommunication::acquireDescriptor() {
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

bool TcpCommunication::establish(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;  // not an IPv4 literal: inet_pton itself sets no error number
        return false;
    }
    // Connected without blocking, so that a host that drops SYNs costs at most kConnectTimeout
    // instead of the kernel's minutes of retries; the reader and send then block as usual.
    if (!setNonBlocking(fd, true)) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        (errno != EINPROGRESS || !awaitConnect(fd))) {
        return false;
    }
    return setNonBlocking(fd, false);
}

void TcpCommunication::wake(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

DescriptorCommunication::ReadOutcome TcpCommunication::readChunk(int fd, uint8_t* buffer, size_t size,
                                                                 size_t& got) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n > 0) {
        got = static_cast<size_t>(n);
        return ReadOutcome::Data;
    }
    if (n == 0) return ReadOutcome::Closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadOutcome::Again;
    return ReadOutcome::End;
}

bool TcpCommunication::transmit(int fd, const std::vector<uint8_t>& data) {
    Logger::instance().infoBytes(kDumpPrefix, requestForLog(data));
    return writeAll(fd, data, [](int socket, const uint8_t* bytes, size_t size) {
        return ::send(socket, bytes, size, MSG_NOSIGNAL);
    });
}

}  // namespace qarn
