// SynDroppingListener: a loopback TCP port whose accept queue is full, so that the kernel drops
// every further SYN: a connect to it neither succeeds nor fails until the connector gives up,
// like a register host that drops SYNs. Nobody ever accepts.
#pragma once

#include <cstdint>

namespace qarn::test {

class SynDroppingListener {
public:
    // Listens on 127.0.0.1 with the smallest backlog and fills the queue with a connection of
    // its own. Throws std::runtime_error when a socket call fails.
    SynDroppingListener();
    ~SynDroppingListener();

    SynDroppingListener(const SynDroppingListener&) = delete;
    SynDroppingListener& operator=(const SynDroppingListener&) = delete;

    uint16_t port() const { return listenPort; }

private:
    int listenFd = -1;
    int fillerFd = -1;
    uint16_t listenPort = 0;
};

// True while some socket on this machine is connecting to 127.0.0.1:port (SYN_SENT).
bool connectPending(uint16_t port);

}  // namespace qarn::test
