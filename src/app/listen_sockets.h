// The listening sockets of the gRPC port, set up as gRPC's own listener sets them up.
//
// A wildcard host ("", "0.0.0.0", "::" or "[::]") is one IPv6 socket on "::" that takes IPv4
// clients too (IPV6_V6ONLY off), or one IPv4 socket on 0.0.0.0 where the host has no IPv6. Any
// other host is every address it resolves to that this host has, each bound once however often
// name resolution returns it; an IPv6 socket beside an IPv4 one takes IPv6 only. Port 0 lets the
// system pick a port for the first socket, and the others take the same one. Every socket listens
// with the largest backlog the system allows.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qarn {

// True for the hosts that mean every local address.
bool isWildcardHost(const std::string& host);

// The entries of `list` in order, without those whose address repeats an earlier entry's.
std::vector<const addrinfo*> distinctAddresses(const addrinfo* list);

// The listen backlog: /proc/sys/net/core/somaxconn, or SOMAXCONN where it cannot be read.
int listenBacklog();

// The sockets listenOnAll opened, or the system's reason why there are none.
struct Listeners {
    std::vector<int> sockets;
    // Empty when sockets were opened; else the text of the error that stopped it ("Address
    // already in use"), or name resolution's own text when the host does not resolve.
    std::string failure;
};

// Non-blocking, close-on-exec listening sockets for `host` (an IPv6 literal may be in brackets) at
// `port`. None when none can be bound: the host does not resolve, none of its addresses is this
// host's, or one of them fails for another reason (port in use), as the port must be the gateway's
// alone; then nothing stays open.
Listeners listenOnAll(const std::string& host, uint16_t port);

// The local port of a bound socket; 0 when it cannot be read.
uint16_t boundPort(int socket);

}  // namespace qarn
