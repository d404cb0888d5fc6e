// Peer addresses as text and the connections counted per peer.
#include "frame/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qarn {

std::string addressText(const sockaddr_storage& address) {
    // INET6_ADDRSTRLEN also fits any IPv4 text, so one buffer serves both families; a failed
    // inet_ntop gives "".
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const in_addr& ip = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
        return ::inet_ntop(AF_INET, &ip, text, sizeof text) ? text : "";
    }
    if (address.ss_family != AF_INET6) {
        return "";
    }
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
        // ::ffff:a.b.c.d: the last four bytes are the IPv4 address.
        in_addr mapped{};
        std::memcpy(&mapped, &ip.s6_addr[12], sizeof mapped);
        return ::inet_ntop(AF_INET, &mapped, text, sizeof text) ? text : "";
    }
    return ::inet_ntop(AF_INET6, &ip, text, sizeof text) ? text : "";
}

bool PeerCounts::take(const std::string& peer, size_t share) {
    // Uses of() rather than the map's subscript, so a refused peer adds no zero entry. Example
    // with share 2: the third take of one peer returns false.
    if (of(peer) >= share) {
        return false;
    }
    // The subscript creates the entry at 0 for a first connection before the increment.
    ++counts[peer];
    return true;
}

void PeerCounts::release(const std::string& peer) {
    const auto it = counts.find(peer);
    if (it == counts.end()) {
        return;
    }
    // Erased at zero so the map holds only peers with connections; releasing an unknown peer does
    // nothing.
    if (--it->second == 0) {
        counts.erase(it);
    }
}

size_t PeerCounts::of(const std::string& peer) const {
    const auto it = counts.find(peer);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace qarn
