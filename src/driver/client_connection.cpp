// ClientConnection: ownership and writes of one point-of-sale client socket.
#include "driver/client_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "frame/link_bytes.h"
#include "frame/logger.h"

namespace qarn {

ClientConnection::ClientConnection(int fd, GoneHandler onGone) : socketFd(fd), onGone(std::move(onGone)) {}

ClientConnection::~ClientConnection() {
    if (socketFd >= 0) {
        ::close(socketFd);
    }
}

// An empty unit writes nothing and returns false without ending the connection; it also keeps the
// bytes[0] test below in range.
bool ClientConnection::send(const Bytes& bytes) {
    if (bytes.empty()) {
        return false;
    }
    bool written = false;
    bool reportGone = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        written = writeLocked(bytes);
        // Only an STX frame written whole becomes lastReply, so resendLastReply repeats the last
        // reply and never another kind of unit.
        if (written && bytes[0] == STX) {
            lastReply = bytes;
        }
        // Asked under writeMutex, so of failing writers and close racing each other only one gets
        // true.
        reportGone = !written && takeGoneReport();
    }
    // The gone handler runs here, after writeMutex is released.
    return finishWrite(written, reportGone);
}

bool ClientConnection::resendLastReply() {
    bool written = false;
    bool reportGone = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        // With no reply yet nothing is written, and no gone report is taken even when the
        // connection has ended.
        if (lastReply.empty()) {
            return false;
        }
        written = writeLocked(lastReply);
        reportGone = !written && takeGoneReport();
    }
    return finishWrite(written, reportGone);
}

bool ClientConnection::finishWrite(bool written, bool reportGone) {
    if (reportGone && onGone) {
        onGone(*this);
    }
    return written;
}

bool ClientConnection::writeLocked(const Bytes& bytes) {
    if (closed) {
        return false;
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT makes a full
    // buffer give EAGAIN or a short count instead of blocking.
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
    } else if (errno == EPIPE || errno == ECONNRESET) {
        // The client reset or closed its connection: ended as a read of 0 would end it.
        closed = true;
        ::shutdown(socketFd, SHUT_RDWR);
    }
    // Any other errno fails only this write and leaves the connection open.
    return false;
}

bool ClientConnection::takeGoneReport() {
    if (!closed || goneReported) {
        return false;
    }
    goneReported = true;
    return true;
}

ssize_t ClientConnection::receive(uint8_t* buffer, size_t size) {
    if (closed) {
        return 0;
    }
    // While this flag is set, endIfPeerLeft skips its poll and leaves the end of the stream to
    // this recv.
    receiving = true;
    const ssize_t count = ::recv(socketFd, buffer, size, 0);
    receiving = false;
    return count;
}

bool ClientConnection::endIfPeerLeft() {
    if (closed) {
        return true;
    }
    if (receiving) {
        return false;
    }
    // POLLRDHUP: the client's FIN has arrived, also while bytes it sent before it wait unread.
    pollfd watched{socketFd, POLLRDHUP, 0};
    // A zero timeout never waits; a poll error or no hang-up event counts as still connected.
    if (::poll(&watched, 1, 0) <= 0 || (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
        return false;
    }
    close();
    return true;
}

void ClientConnection::shutdown() {
    ::shutdown(socketFd, SHUT_RDWR);
}

void ClientConnection::close() {
    bool reportGone = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        // Setting closed under writeMutex means any writer finishes its send before close takes
        // effect.
        closed = true;
        ::shutdown(socketFd, SHUT_RDWR);
        reportGone = takeGoneReport();
    }
    finishWrite(false, reportGone);
}

}  // namespace qarn
