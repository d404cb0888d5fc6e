#include "support/source_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace qarn::test {

namespace {

// Throws std::runtime_error when address is not dotted IPv4 text.
sockaddr_in loopback(const std::string& address, uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + address);
    }
    return at;
}

// Copies what `from` has to `to`; false once `from` ended or a write failed.
bool copy(int from, int to) {
    std::array<char, 16384> buffer{};
    // There is one recv per call, so a pump goes back to poll between chunks and can see the wake
    // pipe. A return of 0 (peer closed) or -1 ends the pair alike.
    const ssize_t count = ::recv(from, buffer.data(), buffer.size(), 0);
    if (count <= 0) {
        return false;
    }
    // send may take only part of the chunk, so this loops until the whole count is out.
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    for (ssize_t written = 0; written < count;) {
        const ssize_t sent =
            ::send(to, buffer.data() + written, static_cast<size_t>(count - written), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        written += sent;
    }
    return true;
}

}  // namespace

SourceRelay::SourceRelay(uint16_t targetPort, const std::string& sourceAddress)
    : target(targetPort), source(sourceAddress) {
    std::array<int, 2> wake{};
    if (::pipe(wake.data()) != 0) {
        throw std::runtime_error("pipe failed");
    }
    wakeRead = wake[0];
    wakeWrite = wake[1];
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname below reads back the port it chose into the same
    // struct.
    sockaddr_in at = loopback("127.0.0.1", 0);
    socklen_t size = sizeof at;
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listenFd, SOMAXCONN) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        throw std::runtime_error("relay listener failed");
    }
    listenPort = ntohs(at.sin_port);
    // The thread starts last, once every descriptor it polls exists.
    acceptor = std::thread(&SourceRelay::acceptLoop, this);
}

SourceRelay::~SourceRelay() {
    const char stop = 1;
    // The byte is never read, so wakeRead stays readable for the acceptor and for every pump at
    // once.
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &stop, 1);
    // The acceptor is joined first; after that no pump can be added, so the list swapped out below
    // is complete.
    acceptor.join();
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> lock(mutex);
        running.swap(pumps);
    }
    for (std::thread& pump : running) {
        pump.join();
    }
    ::close(listenFd);
    ::close(wakeRead);
    ::close(wakeWrite);
}

void SourceRelay::acceptLoop() {
    while (true) {
        std::array<pollfd, 2> watched{pollfd{listenFd, POLLIN, 0}, pollfd{wakeRead, POLLIN, 0}};
        ::poll(watched.data(), watched.size(), -1);
        // The wake pipe is checked before accepting, so stopping wins when both are ready.
        if (watched[1].revents != 0) {
            return;
        }
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binding port 0 on the source address fixes only the address, and the kernel picks the
        // port. The target then sees that address as the peer.
        const sockaddr_in from = loopback(source, 0);
        const sockaddr_in to = loopback("127.0.0.1", target);
        // On any failure the accepted client is closed at once, so it sees its connection end
        // instead of waiting on nothing.
        if (server < 0 || ::bind(server, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        pumps.emplace_back(&SourceRelay::relay, this, client, server);
    }
}

void SourceRelay::relay(int client, int server) {
    while (true) {
        std::array<pollfd, 3> watched{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0},
                                      pollfd{wakeRead, POLLIN, 0}};
        ::poll(watched.data(), watched.size(), -1);
        // A hang-up or error on a socket also sets revents; copy's recv then returns 0 or -1 and
        // ends the pair.
        if (watched[2].revents != 0) break;
        if (watched[0].revents != 0 && !copy(client, server)) break;
        if (watched[1].revents != 0 && !copy(server, client)) break;
    }
    ::close(client);
    ::close(server);
}

}  // namespace qarn::test
