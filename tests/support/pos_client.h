// PosClient: a point-of-sale client of a device's proxy port, for tests. One blocking TCP
// connection to 127.0.0.1, from 127.0.0.1 or another loopback address; every read is bounded by
// a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn::test {

using Bytes = std::vector<uint8_t>;

class PosClient {
public:
    static constexpr std::chrono::milliseconds kDeadline{5000};

    PosClient() = default;
    // A client whose connections come from the loopback address `source`, e.g. "127.0.0.2": the
    // gateway counts the connections of each address against its share.
    explicit PosClient(std::string source) : sourceAddress(std::move(source)) {}
    ~PosClient();

    PosClient(const PosClient&) = delete;
    PosClient& operator=(const PosClient&) = delete;

    // Creates the socket without connecting it: its descriptor number is taken from now on.
    bool open();
    // Connects to 127.0.0.1:port (with the socket made by open, if any), retrying until the
    // deadline: a device's accept thread may not listen yet right after start. TCP_NODELAY is
    // set, as the link protocol is one small unit at a time.
    bool connect(uint16_t port, std::chrono::milliseconds deadline = kDeadline);
    // Writes all bytes with one send call.
    bool send(const Bytes& bytes);
    // The next reply frame (STX .. ETX + 4 checksum bytes); none when the deadline passed or the
    // connection closed first. Bytes in front of the frame are an error: none is returned.
    std::optional<Bytes> receiveFrame(std::chrono::milliseconds deadline = kDeadline);
    // The next `count` bytes, whatever they are.
    std::optional<Bytes> receiveBytes(size_t count, std::chrono::milliseconds deadline = kDeadline);
    // Waits until the gateway has read everything sent on this connection (the receive queue of
    // its end, as /proc/net/tcp shows it, is empty).
    bool sentBytesRead(std::chrono::milliseconds deadline = kDeadline) const;
    // Waits until the gateway closes the connection; bytes still arriving are discarded.
    bool closedByPeer(std::chrono::milliseconds deadline = kDeadline);
    void close();
    // Resets the connection (SO_LINGER 0) instead of closing it in order.
    void reset();
    // Ends the sending direction only (shutdown SHUT_WR): the gateway reads the end of the
    // connection, while replies could still be read here.
    void finishSending();

private:
    // Reads once into `pending`, waiting up to `wait`; false on end of stream or error.
    bool fill(std::chrono::milliseconds wait);
    bool connectOnce(uint16_t port);

    const std::string sourceAddress;  // empty: the system's choice, 127.0.0.1
    int fd = -1;
    uint16_t serverPort = 0;
    uint16_t localPort = 0;
    Bytes pending;
    // Offset in `pending` up to which no ETX ends the frame at its front: where the next search
    // for one begins.
    size_t searched = 0;
};

// A request frame as a point-of-sale client sends it, with the stand-in's link password.
Bytes clientFrame(uint8_t seq, const std::string& command, const std::vector<std::string>& fields = {});

}  // namespace qarn::test
