// The gRPC port's listening sockets on real loopback sockets: which hosts are the wildcard, an
// address listed twice bound once, a backlog that holds more waiting clients than the old 128,
// and the wildcard taking IPv4 and IPv6 clients on one socket.
#include "app/listen_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace qarn {
namespace {

// A connection from the loopback address of `family` to `port`, whose handshake completes
// without anybody accepting it (the listener's backlog holds it); false when it does not within
// `wait`. Closed with the object.
class WaitingClient {
public:
    WaitingClient(int family, uint16_t port, int waitMs = 2000)
        : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            in6.sin6_port = htons(port);
            length = sizeof in6;
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(address);
            in4.sin_family = AF_INET;
            in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in4.sin_port = htons(port);
            length = sizeof in4;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            connected = true;
            return;
        }
        pollfd writable{fd, POLLOUT, 0};
        int error = 0;
        socklen_t errorLength = sizeof error;
        connected = errno == EINPROGRESS && ::poll(&writable, 1, waitMs) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0 && error == 0;
    }
    ~WaitingClient() { ::close(fd); }
    WaitingClient(const WaitingClient&) = delete;
    WaitingClient& operator=(const WaitingClient&) = delete;

    bool connected = false;

private:
    int fd;
};

void closeAll(const std::vector<int>& sockets) {
    for (const int fd : sockets) ::close(fd);
}

TEST(ListenSockets, WildcardHosts) {
    for (const std::string host : {"", "0.0.0.0", "::", "[::]"}) {
        EXPECT_TRUE(isWildcardHost(host)) << host;
    }
    for (const std::string host : {"127.0.0.1", "::1", "[::1]", "localhost", "0.0.0.1", "[::"}) {
        EXPECT_FALSE(isWildcardHost(host)) << host;
    }
}

// Entries of an addrinfo list over IPv4 and IPv6 addresses, linked in order.
struct AddressList {
    explicit AddressList(const std::vector<std::pair<std::string, uint16_t>>& addresses)
        : storage(addresses.size()), entries(addresses.size()) {
        for (size_t i = 0; i < addresses.size(); ++i) {
            addrinfo& entry = entries[i];
            sockaddr_storage& address = storage[i];
            if (addresses[i].first.find(':') != std::string::npos) {
                auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
                in6.sin6_family = AF_INET6;
                ::inet_pton(AF_INET6, addresses[i].first.c_str(), &in6.sin6_addr);
                in6.sin6_port = htons(addresses[i].second);
                entry.ai_family = AF_INET6;
                entry.ai_addrlen = sizeof in6;
            } else {
                auto& in4 = reinterpret_cast<sockaddr_in&>(address);
                in4.sin_family = AF_INET;
                ::inet_pton(AF_INET, addresses[i].first.c_str(), &in4.sin_addr);
                in4.sin_port = htons(addresses[i].second);
                entry.ai_family = AF_INET;
                entry.ai_addrlen = sizeof in4;
            }
            entry.ai_socktype = SOCK_STREAM;
            entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
            entry.ai_next = i + 1 < addresses.size() ? &entries[i + 1] : nullptr;
        }
    }
    std::vector<sockaddr_storage> storage;
    std::vector<addrinfo> entries;
};

TEST(ListenSockets, AnAddressListedTwiceIsTakenOnce) {
    struct Case {
        std::vector<std::pair<std::string, uint16_t>> resolved;
        std::vector<size_t> kept;
    };
    const std::vector<Case> cases{
        {{{"127.0.0.1", 50051}}, {0}},
        {{{"127.0.0.1", 50051}, {"127.0.0.1", 50051}}, {0}},
        {{{"::1", 50051}, {"127.0.0.1", 50051}, {"::1", 50051}, {"127.0.0.1", 50051}}, {0, 1}},
        {{{"127.0.0.1", 50051}, {"127.0.1.1", 50051}, {"127.0.0.1", 50051}}, {0, 1}},
        // Same address, another port: not a repeat.
        {{{"127.0.0.1", 50051}, {"127.0.0.1", 50052}}, {0, 1}},
    };
    for (const Case& c : cases) {
        const AddressList list(c.resolved);
        std::vector<const addrinfo*> expected;
        for (const size_t index : c.kept) expected.push_back(&list.entries[index]);
        EXPECT_EQ(distinctAddresses(&list.entries[0]), expected) << c.resolved.size() << " entries";
    }
    EXPECT_TRUE(distinctAddresses(nullptr).empty());
}

// "localhost" may resolve to ::1 and 127.0.0.1; each is bound once, on one port even with port 0.
TEST(ListenSockets, ResolvedHostListensOnEachAddressAtOnePort) {
    const std::vector<int> sockets = listenOnAll("localhost", 0).sockets;
    ASSERT_FALSE(sockets.empty());
    const uint16_t port = boundPort(sockets.front());
    EXPECT_NE(port, 0);
    for (const int fd : sockets) EXPECT_EQ(boundPort(fd), port);
    EXPECT_TRUE(WaitingClient(AF_INET, port).connected);
    closeAll(sockets);
}

// The default address takes a client on 127.0.0.1 and one on ::1, on one socket.
TEST(ListenSockets, WildcardTakesIpv4AndIpv6ClientsOnOneSocket) {
    for (const std::string host : {"0.0.0.0", "::", "[::]", ""}) {
        const std::vector<int> sockets = listenOnAll(host, 0).sockets;
        ASSERT_EQ(sockets.size(), 1u) << host;
        const uint16_t port = boundPort(sockets.front());
        EXPECT_TRUE(WaitingClient(AF_INET, port).connected) << host;
        if (test::hostHasIpv6Loopback()) {
            EXPECT_TRUE(WaitingClient(AF_INET6, port).connected) << host;
        }
        closeAll(sockets);
    }
}

// Clients whose handshake completes while nobody accepts: more than the 128 the backlog held.
TEST(ListenSockets, BacklogHoldsAsManyWaitingClientsAsTheSystemAllows) {
    constexpr size_t kWaiting = 300;
    if (listenBacklog() < static_cast<int>(kWaiting) + 10) {
        GTEST_SKIP() << "net.core.somaxconn is " << listenBacklog();
    }
    const std::vector<int> sockets = listenOnAll("127.0.0.1", 0).sockets;
    ASSERT_EQ(sockets.size(), 1u);
    const uint16_t port = boundPort(sockets.front());
    std::vector<std::unique_ptr<WaitingClient>> clients;
    for (size_t i = 0; i < kWaiting; ++i) {
        clients.push_back(std::make_unique<WaitingClient>(AF_INET, port));
        ASSERT_TRUE(clients.back()->connected) << "client " << i;
    }
    closeAll(sockets);
}

// A port in use elsewhere, a host that does not resolve, an address this host does not have: no
// socket, nothing left open, and the system's reason. Sockets that open have no failure.
TEST(ListenSockets, PortThatCannotBeOpenedGivesNoneAndTheReason) {
    const Listeners first = listenOnAll("127.0.0.1", 0);
    ASSERT_EQ(first.sockets.size(), 1u);
    EXPECT_EQ(first.failure, "");
    const uint16_t port = boundPort(first.sockets.front());
    const struct {
        std::string host;
        std::string failure;
    } cases[] = {
        {"127.0.0.1", "Address already in use"},          {"0.0.0.0", "Address already in use"},
        {"localhost", "Address already in use"},          {"[::1", "Name or service not known"},
        {"192.0.2.1", "Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        const Listeners refused = listenOnAll(c.host, port);
        EXPECT_TRUE(refused.sockets.empty()) << c.host;
        EXPECT_EQ(refused.failure, c.failure) << c.host;
    }
    closeAll(first.sockets);
}

}  // namespace
}  // namespace qarn
