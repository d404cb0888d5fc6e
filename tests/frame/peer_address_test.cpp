// Peer addresses as text (an IPv4 client of a dual-stack socket is the same peer as on an IPv4
// socket; the port plays no part) and the connections counted per peer against its share.
#include "frame/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace qarn {
namespace {

sockaddr_storage socketAddress(const std::string& ip, uint16_t port) {
    sockaddr_storage address{};
    if (ip.find(':') != std::string::npos) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr), 1) << ip;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in4.sin_addr), 1) << ip;
    }
    return address;
}

TEST(PeerAddress, TextWithoutPortIpv4MappedAsIpv4) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"10.1.2.3", "10.1.2.3"},
        {"::ffff:127.0.0.2", "127.0.0.2"},
        {"::FFFF:192.168.0.10", "192.168.0.10"},
        {"::1", "::1"},
        {"fe80::1:2", "fe80::1:2"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        // IPv4-compatible (not mapped) addresses stay IPv6.
        {"::127.0.0.1", "::127.0.0.1"},
    };
    for (const auto& [ip, text] : cases) {
        EXPECT_EQ(addressText(socketAddress(ip, 50051)), text) << ip;
        EXPECT_EQ(addressText(socketAddress(ip, 1)), text) << ip;
    }
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_EQ(addressText(local), "");
}

TEST(PeerAddress, ShareIsHalfTheBoundAtLeastOne) {
    const std::pair<size_t, size_t> cases[] = {{1024, 512}, {128, 64}, {33, 16}, {2, 1}, {1, 1}, {0, 1}};
    for (const auto& [bound, share] : cases) EXPECT_EQ(peerShare(bound), share) << bound;
}

TEST(PeerCounts, EachPeerUpToItsShare) {
    PeerCounts counts;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(counts.take("127.0.0.2", 3)) << i;
    EXPECT_FALSE(counts.take("127.0.0.2", 3));
    EXPECT_EQ(counts.of("127.0.0.2"), 3u);
    // Another peer is not held back by the first.
    EXPECT_TRUE(counts.take("127.0.0.1", 3));
    EXPECT_TRUE(counts.take("::1", 3));
    // A connection given back makes room for one more, and no more.
    counts.release("127.0.0.2");
    EXPECT_TRUE(counts.take("127.0.0.2", 3));
    EXPECT_FALSE(counts.take("127.0.0.2", 3));
    for (int i = 0; i < 3; ++i) counts.release("127.0.0.2");
    EXPECT_EQ(counts.of("127.0.0.2"), 0u);
    // Releasing a peer without connections changes nothing.
    counts.release("127.0.0.2");
    EXPECT_EQ(counts.of("127.0.0.2"), 0u);
    EXPECT_EQ(counts.of("127.0.0.1"), 1u);
}

}  // namespace
}  // namespace qarn
