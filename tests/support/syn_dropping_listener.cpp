/*
 * Makes a loopback listener that never accepts and fills its accept queue at once with a
 * connection of its own. Later connects to its port then get no answer. connectPending reads the
 * kernel's IPv4 TCP table to tell whether a connect to a port is still waiting. The object holds
 * both descriptors and closes them on destruction.
 */
#include "support/syn_dropping_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qarn::test {

namespace {

// /proc/net/tcp state of a socket whose SYN is unanswered.
constexpr const char* kSynSent = "02";

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

SynDroppingListener::SynDroppingListener() {
    listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    // Backlog 0 leaves one slot in the accept queue; the filler takes it.
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd, 0) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listener did not start");
    }
    listenPort = ntohs(address.sin_port);
    // The filler's connect completes in the kernel without any accept, and it takes the queue's
    // one slot.
    fillerFd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in target = loopback(listenPort);
    if (fillerFd < 0 ||
        ::connect(fillerFd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        throw std::runtime_error("the accept queue could not be filled");
    }
}

SynDroppingListener::~SynDroppingListener() {
    ::close(fillerFd);
    ::close(listenFd);
}

bool connectPending(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the table's header line.
    std::getline(table, line);
    char remote[32];
    // /proc/net/tcp shows ports as four upper-case hex digits after a colon, so port 8080 is
    // ":1F90".
    std::snprintf(remote, sizeof(remote), ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        // The columns are slot, local address, remote address and state. The match is on the
        // remote column's last five characters, so only the port is compared.
        fields >> slot >> local >> rem >> state;
        if (rem.size() > 5 && rem.substr(rem.size() - 5) == remote && state == kSynSent) return true;
    }
    return false;
}

}  // namespace qarn::test
