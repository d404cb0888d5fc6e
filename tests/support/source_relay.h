// SourceRelay: a loopback TCP port whose connections are carried to another loopback port from a
// source address of the test's choosing (127.0.0.2, 127.0.0.3, ...), so that a client on this
// machine reaches a server as a peer address of its own, as a client on another host would.
// Bytes are copied both ways unchanged; each end's close or reset ends the pair.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {

class SourceRelay {
public:
    // Listens on 127.0.0.1 (a free port); every accepted connection is relayed to
    // 127.0.0.1:targetPort from sourceAddress. Throws std::runtime_error when a socket call fails.
    SourceRelay(uint16_t targetPort, const std::string& sourceAddress);
    // Closes every connection and joins every thread.
    ~SourceRelay();

    SourceRelay(const SourceRelay&) = delete;
    SourceRelay& operator=(const SourceRelay&) = delete;

    uint16_t port() const { return listenPort; }

private:
    void acceptLoop();
    void relay(int client, int server);

    const uint16_t target;
    const std::string source;
    int listenFd = -1;
    int wakeRead = -1;  // readable once the relay stops
    int wakeWrite = -1;
    uint16_t listenPort = 0;
    std::mutex mutex;  // guards pumps
    std::vector<std::thread> pumps;
    std::thread acceptor;
};

}  // namespace qarn::test
