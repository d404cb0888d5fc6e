// Socket options of accepted TCP connections (point-of-sale clients, gRPC clients), so that a
// peer that vanishes without closing (power cut, cable pulled) gives its connection back within
// about a minute while a live idle one keeps it.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace qarn {

// Data sent but not acknowledged for this long ends the connection (the system's own retries
// would last about 15 minutes). gRPC's own listener sets the same.
inline constexpr std::chrono::milliseconds kUnacknowledgedLimit{20000};
// Keepalive probes of an idle connection: the first after kKeepaliveIdle without traffic, then
// every kKeepaliveInterval; a peer that answers none is gone after kKeepaliveProbes of them, or
// earlier once kUnacknowledgedLimit has passed since it was last heard.
inline constexpr std::chrono::seconds kKeepaliveIdle{30};
inline constexpr std::chrono::seconds kKeepaliveInterval{10};
inline constexpr int kKeepaliveProbes = 3;

// TCP_USER_TIMEOUT of kUnacknowledgedLimit; a failure leaves the system's default.
inline void limitUnacknowledgedData(int socket) {
    const unsigned int limit = static_cast<unsigned int>(kUnacknowledgedLimit.count());
    ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
}

// TCP keepalive with the probes above; a failure leaves the connection without.
inline void probeIdlePeer(int socket) {
    const int on = 1;
    const int idle = static_cast<int>(kKeepaliveIdle.count());
    const int interval = static_cast<int>(kKeepaliveInterval.count());
    const int probes = kKeepaliveProbes;
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

}  // namespace qarn
