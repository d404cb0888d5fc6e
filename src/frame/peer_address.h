// Peer addresses of accepted connections (point-of-sale clients, gRPC clients) and the share of a
// connection bound that one peer address may hold, so that a single peer cannot keep the others
// out. A peer is its IP address without the port: the connections of one host count together,
// whatever their ports. An IPv4 client of a dual-stack IPv6 socket is seen as ::ffff:a.b.c.d and
// counts as a.b.c.d, the same peer as on an IPv4 socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <unordered_map>

namespace qarn {

// The address of `address` (as accept gives a peer's) without its port: dotted IPv4, or IPv6 in
// its usual text ("::1"); an IPv4-mapped IPv6 address as the IPv4 address it maps. Empty for
// another family.
std::string addressText(const sockaddr_storage& address);

// The connections one peer may hold of a bound of `bound`: half of it, at least one.
inline size_t peerShare(size_t bound) {
    return bound / 2 > 0 ? bound / 2 : 1;
}

// Connections counted by peer address. Not thread-safe: its owner locks.
class PeerCounts {
public:
    // Counts one more connection of `peer`; false (nothing counted) when it holds `share` already.
    bool take(const std::string& peer, size_t share);
    // Forgets one connection of `peer` that take counted.
    void release(const std::string& peer);
    // The connections of `peer` counted now.
    size_t of(const std::string& peer) const;

private:
    std::unordered_map<std::string, size_t> counts;  // only peers with connections
};

}  // namespace qarn
