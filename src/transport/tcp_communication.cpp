#include "transport/tcp_communication.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "frame/logger.h"
#include "transport/request_log.h"

namespace qarn {

namespace {

constexpr const char* kDumpPrefix = "tcp-";

}  // namespace

TcpCommunication::TcpCommunication(std::string host, uint16_t port, int readBufferSize)
    : DescriptorCommunication(readBufferSize, kDefaultReadBufferSize), host(std::move(host)), port(port) {}

TcpCommunication::~TcpCommunication() {
    close();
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
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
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
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadOutcome::Again;
    return ReadOutcome::End;  // 0: the register closed the connection; or a socket error
}

bool TcpCommunication::transmit(int fd, const std::vector<uint8_t>& data) {
    Logger::instance().infoBytes(kDumpPrefix, requestForLog(data));
    return writeAll(fd, data, [](int socket, const uint8_t* bytes, size_t size) {
        return ::send(socket, bytes, size, MSG_NOSIGNAL);
    });
}

}  // namespace qarn
