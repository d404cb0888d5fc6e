// ClientConnection: ownership and writes of one point-of-sale client socket.
#include "driver/client_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "frame/logger.h"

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
    const ssize_t written = ::send(socketFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written == static_cast<ssize_t>(bytes.size())) {
        return true;
    }
    if (written >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        // Part of a unit, or none of it, fits: the client has left its replies unread.
        closed = true;
        ::shutdown(socketFd, SHUT_RDWR);
        Logger::instance().warn("Клиент " + std::to_string(socketFd) +
                                " не забирает ответы: ответ не помещается, соединение закрыто");
    }
    return false;
}

ssize_t ClientConnection::receive(uint8_t* buffer, size_t size) {
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (closed) {
            return 0;
        }
    }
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
