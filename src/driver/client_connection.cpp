// ClientConnection: ownership and writes of one point-of-sale client socket.
#include "driver/client_connection.h"

#include <sys/socket.h>
#include <unistd.h>

namespace qarn {

ClientConnection::ClientConnection(int fd) : socketFd(fd) {}

ClientConnection::~ClientConnection() {
    if (socketFd >= 0) {
        ::close(socketFd);
    }
}

bool ClientConnection::send(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(writeMutex);
    if (closed || bytes.empty()) {
        return false;
    }
    const ssize_t written = ::send(socketFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return written == static_cast<ssize_t>(bytes.size());
}

ssize_t ClientConnection::receive(uint8_t* buffer, size_t size) {
    return ::recv(socketFd, buffer, size, 0);
}

void ClientConnection::shutdown() {
    ::shutdown(socketFd, SHUT_RDWR);
}

void ClientConnection::close() {
    std::lock_guard<std::mutex> lock(writeMutex);
    closed = true;
    ::shutdown(socketFd, SHUT_RDWR);
}

}  // namespace qarn
