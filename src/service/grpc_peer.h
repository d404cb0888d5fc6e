// The address of a gRPC client as the server's call context names it (ServerContext::peer), for
// the bounds that one peer may hold a share of.
#pragma once

#include <string>

namespace qarn {

// The peer's IP address without its port: "ipv4:10.0.0.5:41234" gives "10.0.0.5",
// "ipv6:[fe80::1]:41234" gives "fe80::1" (also with the brackets written as %5B and %5D), and an
// IPv4-mapped IPv6 address (::ffff:10.0.0.5) the IPv4 address it maps, so that a client counts as
// one peer whichever socket it came in on. Any other text (a Unix socket) is the peer as given.
std::string peerHost(const std::string& peer);

}  // namespace qarn
