// Listening sockets of the gRPC port: wildcard or resolved host, each address once, the system's
// largest backlog.
#include "app/listen_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "frame/error_text.h"

namespace qarn {

namespace {

// The host as getaddrinfo takes it: an IPv6 literal loses its brackets.
std::string withoutBrackets(const std::string& host) {
    // Brackets are removed only when they enclose the whole text, so "[::1]" becomes "::1" while
    // "[::1" or "fe80::1" pass through unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// An address this host does not have, or of a family it does not support ("localhost" resolves to
// ::1 on a host without IPv6 too).
bool isAbsentAddress(int error) {
    // Such errors let the caller skip that address, or fall back to IPv4, instead of treating them
    // as a failure.
    return error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

void setPort(sockaddr_storage& address, uint16_t port) {
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    } else if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    }
}

// A listening socket on `address`, or -1 with errno of the step that failed. An IPv6 socket takes
// IPv4 clients too unless `v6Only`.
int listenOn(const sockaddr_storage& address, socklen_t length, bool v6Only) {
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    // SO_REUSEADDR lets the port be bound again while connections from an earlier run still linger
    // in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.ss_family == AF_INET6) {
        const int only = v6Only ? 1 : 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, listenBacklog()) != 0) {
        // close may overwrite errno, so the bind or listen error is saved and restored for the
        // caller, which reads errno after a -1.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

Listeners failedWith(int error) {
    return {{}, systemErrorText(error)};
}

// "::" for IPv4 and IPv6 clients alike, or 0.0.0.0 where the host has no IPv6.
Listeners listenOnWildcard(uint16_t port) {
    sockaddr_storage any6{};
    reinterpret_cast<sockaddr_in6&>(any6).sin6_family = AF_INET6;
    reinterpret_cast<sockaddr_in6&>(any6).sin6_addr = in6addr_any;
    setPort(any6, port);
    // With v6Only false this one socket serves IPv4 clients too, through mapped addresses.
    int fd = listenOn(any6, sizeof(sockaddr_in6), false);
    if (fd < 0 && isAbsentAddress(errno)) {
        sockaddr_storage any4{};
        reinterpret_cast<sockaddr_in&>(any4).sin_family = AF_INET;
        reinterpret_cast<sockaddr_in&>(any4).sin_addr.s_addr = htonl(INADDR_ANY);
        setPort(any4, port);
        fd = listenOn(any4, sizeof(sockaddr_in), false);
    }
    if (fd < 0) {
        return failedWith(errno);
    }
    return {{fd}, ""};
}

Listeners listenOnResolved(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always the port in decimal, so the resolver is told not to look up service
    // names.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        // Only EAI_SYSTEM leaves its cause in errno; other codes have their own text.
        return resolved == EAI_SYSTEM ? failedWith(errno) : Listeners{{}, ::gai_strerror(resolved)};
    }
    const std::vector<const addrinfo*> addresses = distinctAddresses(found);
    // When the host also resolves to IPv4, its IPv6 sockets are made IPv6-only. Otherwise a
    // dual-stack IPv6 socket would already hold the IPv4 port, and the IPv4 bind would fail.
    bool hasIpv4 = false;
    for (const addrinfo* address : addresses) {
        hasIpv4 = hasIpv4 || address->ai_family == AF_INET;
    }
    Listeners listeners;
    // What is reported when no address is left: every one was absent.
    int lastError = EADDRNOTAVAIL;
    uint16_t chosenPort = port;
    for (const addrinfo* address : addresses) {
        sockaddr_storage bound{};
        // An address too long for sockaddr_storage cannot be copied, so it is skipped.
        if (address->ai_addrlen > sizeof bound) {
            continue;
        }
        std::memcpy(&bound, address->ai_addr, address->ai_addrlen);
        // A port of 0 asks the system for a free port. The first socket's actual port is then
        // reused for the rest: with 0 and a first bind on 41234, every later address binds 41234
        // too.
        setPort(bound, chosenPort);
        const int fd = listenOn(bound, address->ai_addrlen, hasIpv4);
        if (fd < 0) {
            lastError = errno;
        }
        if (fd < 0 && isAbsentAddress(lastError)) {
            continue;
        }
        // Any failure other than an absent address discards every socket opened so far. The result
        // is then empty, and its failure text comes from that error.
        if (fd < 0) {
            for (const int open : listeners.sockets) {
                ::close(open);
            }
            listeners.sockets.clear();
            break;
        }
        listeners.sockets.push_back(fd);
        chosenPort = boundPort(fd);
    }
    ::freeaddrinfo(found);
    if (listeners.sockets.empty()) {
        listeners.failure = systemErrorText(lastError);
    }
    return listeners;
}

}  // namespace

bool isWildcardHost(const std::string& host) {
    // Both bracketed and bare "::" count as wildcard, as do the empty text and 0.0.0.0.
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

std::vector<const addrinfo*> distinctAddresses(const addrinfo* list) {
    std::vector<const addrinfo*> distinct;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        bool repeated = false;
        for (const addrinfo* earlier : distinct) {
            // Entries match only when their lengths and bytes are equal. Binding the same address
            // twice would fail with an error that is not an absent one, which would close every
            // socket already open.
            repeated = repeated || (earlier->ai_addrlen == entry->ai_addrlen &&
                                    std::memcmp(earlier->ai_addr, entry->ai_addr, entry->ai_addrlen) == 0);
        }
        if (!repeated) {
            distinct.push_back(entry);
        }
    }
    return distinct;
}

int listenBacklog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int backlog = 0;
    // An unreadable file, or a value of 0 or less, falls back to the compile-time SOMAXCONN.
    if (file >> backlog && backlog > 0) {
        return backlog;
    }
    return SOMAXCONN;
}

Listeners listenOnAll(const std::string& host, uint16_t port) {
    // Brackets are removed only on the resolved path, because "[::]" is already caught as a
    // wildcard.
    return isWildcardHost(host) ? listenOnWildcard(port) : listenOnResolved(withoutBrackets(host), port);
}

uint16_t boundPort(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // The value 0 stands for failure, because no bound socket reports port 0.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    return 0;
}

}  // namespace qarn
