/*
 * Implements PosClient on one blocking TCP socket plus the byte buffer `pending`. open may bind a
 * source address, connect retries connectOnce until its deadline, and receiveFrame and
 * receiveBytes take bytes from pending, calling fill whenever it lacks what they need. close
 * clears the buffer and the search offset, so a new connection never sees old bytes. sentBytesRead
 * finds the gateway's end of the connection in /proc/net/tcp by the two ports connectOnce stored.
 */
#include "support/pos_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "driver/link_frame.h"
#include "support/eventually.h"
#include "support/register_standin.h"

namespace qarn::test {

namespace {

constexpr size_t kReadChunk = 4096;

using Clock = std::chrono::steady_clock;

// Time left until `until` in whole milliseconds, truncated and never negative, so a deadline
// already passed polls with timeout 0.
std::chrono::milliseconds remaining(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

uint16_t portOf(int socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// "0100007F:1F90" -> 0x1F90
uint16_t portOfProcAddress(const std::string& address) {
    // No colon gives 0; the part after it is parsed as hex by std::stoul, which throws on text
    // that is not hex.
    const size_t colon = address.find(':');
    return colon == std::string::npos
               ? 0
               : static_cast<uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

// Unread bytes of the IPv4 socket with these local and remote ports; none when there is none.
std::optional<unsigned long> receiveQueue(uint16_t local, uint16_t remote) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream columns(line);
        std::string slot, localAddress, remoteAddress, state, queues;
        // The columns are sl, local_address, rem_address, st and tx_queue:rx_queue; the gateway's
        // end has the server port as local and this client's port as remote.
        columns >> slot >> localAddress >> remoteAddress >> state >> queues;
        if (portOfProcAddress(localAddress) != local || portOfProcAddress(remoteAddress) != remote) {
            continue;
        }
        const size_t colon = queues.find(':');  // tx_queue:rx_queue
        return std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
    return std::nullopt;
}

}  // namespace

PosClient::~PosClient() {
    close();
}

bool PosClient::open() {
    close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With no source address there is nothing to bind, and the result only says whether the socket
    // was made.
    if (fd < 0 || sourceAddress.empty()) {
        return fd >= 0;
    }
    // The port is chosen at connect, as without bind: bind would take it from the ports handed
    // out for listeners.
    const int noPort = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // A source that is not a dotted IPv4 address, or one that cannot be bound, closes the socket
    // and fails.
    if (::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        close();
        return false;
    }
    return true;
}

bool PosClient::connect(uint16_t port, std::chrono::milliseconds deadline) {
    return eventually([&] { return connectOnce(port); }, deadline);
}

bool PosClient::connectOnce(uint16_t port) {
    if (fd < 0 && !open()) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close();  // a socket whose connect failed cannot be used again
        return false;
    }
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    serverPort = port;
    localPort = portOf(fd);
    return true;
}

bool PosClient::send(const Bytes& bytes) {
    // A short send counts as a failure; MSG_NOSIGNAL makes a send to a closed peer return an error
    // instead of raising SIGPIPE.
    return fd >= 0 &&
           ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool PosClient::fill(std::chrono::milliseconds wait) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    if (polled <= 0) {
        return false;
    }
    uint8_t chunk[kReadChunk];
    const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) {
        return false;
    }
    pending.insert(pending.end(), chunk, chunk + count);
    return true;
}

std::optional<Bytes> PosClient::receiveFrame(std::chrono::milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    for (;;) {
        // Every frame starts with STX: any other first byte means stray bytes, and the call fails,
        // leaving them in pending.
        if (!pending.empty() && pending[0] != STX) {
            return std::nullopt;
        }
        // A long frame arrives in many reads: each read's bytes alone are searched for its ETX.
        const auto from =
            pending.begin() + static_cast<long>(std::min(std::max<size_t>(searched, 1), pending.size()));
        const auto etx = std::find(from, pending.end(), ETX);
        // With no ETX found, searched becomes the buffer's size: after a first read of 100 bytes
        // with none, the next pass scans from offset 100. The floor of 1 skips the STX at the
        // front.
        searched = static_cast<size_t>(etx - pending.begin());
        // An ETX alone does not end a frame; frameLength decides, and when it gives 0, searched
        // stays at that ETX, so after the next read the same ETX is tried again.
        const size_t length = etx == pending.end() ? 0 : frameLength(pending);
        if (length != 0) {
            Bytes frame(pending.begin(), pending.begin() + static_cast<long>(length));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
            searched = 0;
            return frame;
        }
        // Each read waits only for the time left, so one deadline bounds the whole frame however
        // many reads it takes.
        if (fd < 0 || !fill(remaining(until))) {
            return std::nullopt;
        }
    }
}

std::optional<Bytes> PosClient::receiveBytes(size_t count, std::chrono::milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    while (pending.size() < count) {
        if (fd < 0 || !fill(remaining(until))) {
            return std::nullopt;
        }
    }
    Bytes bytes(pending.begin(), pending.begin() + static_cast<long>(count));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(count));
    // Taking raw bytes may cut into a frame, so the next ETX search starts again from the front.
    searched = 0;
    return bytes;
}

bool PosClient::sentBytesRead(std::chrono::milliseconds deadline) const {
    return eventually(
        [this] {
            const std::optional<unsigned long> unread = receiveQueue(serverPort, localPort);
            return unread && *unread == 0;
        },
        deadline);
}

bool PosClient::closedByPeer(std::chrono::milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    while (fd >= 0 && Clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        // A poll timeout loops back to the deadline check; data is read and dropped until recv
        // reports end of stream or an error.
        if (::poll(&ready, 1, static_cast<int>(remaining(until).count())) <= 0) {
            continue;
        }
        uint8_t chunk[kReadChunk];
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) {
            return true;
        }
    }
    return false;
}

void PosClient::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    pending.clear();
    searched = 0;
}

void PosClient::reset() {
    if (fd >= 0) {
        // Lingering on with 0 seconds makes the close send a reset and drop any unsent data.
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    close();
}

void PosClient::finishSending() {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_WR);
    }
}

Bytes clientFrame(uint8_t seq, const std::string& command, const std::vector<std::string>& fields) {
    // The password goes into the frame as its raw characters, without a terminator.
    const std::string password = RegisterStandin::kDefaultPassword;
    return buildFrame(Bytes(password.begin(), password.end()), seq, command, fields);
}

}  // namespace qarn::test
