// peerHost: the address of a gRPC peer without its port, IPv4 and IPv6 alike.
#include "service/grpc_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qarn {
namespace {

// Square brackets, plain or percent-encoded as %5B and %5D, are stripped along with the port. An
// IPv4-mapped address gives its dotted IPv4 part, but "::ffff:1" has none and stays. Other forms
// (a unix socket, unbracketed IPv6, empty) come back whole.
TEST(GrpcPeer, HostWithoutThePortForEveryKindOfPeer) {
    for (const auto& [peer, host] : {
             std::pair<std::string, std::string>{"ipv4:127.0.0.1:54321", "127.0.0.1"},
             {"ipv4:10.20.30.40:1", "10.20.30.40"},
             {"ipv6:[::1]:54321", "::1"},
             {"ipv6:%5B::1%5D:54321", "::1"},
             {"ipv6:[fe80::1:2]:443", "fe80::1:2"},
             {"ipv6:[::ffff:127.0.0.1]:54321", "127.0.0.1"},
             {"ipv6:%5B::ffff:10.0.0.5%5D:7", "10.0.0.5"},
             {"ipv6:[::ffff:1]:7", "::ffff:1"},
             {"unix:/run/qarn.sock", "unix:/run/qarn.sock"},
             {"ipv6:::1", "ipv6:::1"},
             {"", ""},
         }) {
        EXPECT_EQ(peerHost(peer), host) << peer;
    }
}

}  // namespace
}  // namespace qarn
