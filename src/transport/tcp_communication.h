// TcpCommunication: the link to a register's network port, as an IPv4 TCP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/descriptor_communication.h"

namespace qarn {

class TcpCommunication final : public DescriptorCommunication {
public:
    static constexpr int kDefaultReadBufferSize = 4096;
    // Longest connect: a register host that drops SYNs fails open with ETIMEDOUT after this.
    static constexpr std::chrono::seconds kConnectTimeout{3};

    // host must be a dotted IPv4 literal: names are never looked up. readBufferSize 0 or
    // negative gives kDefaultReadBufferSize. Opens nothing.
    TcpCommunication(std::string host, uint16_t port, int readBufferSize);
    ~TcpCommunication() override;

    // "host:port", as configured.
    std::string endpoint() const override;

private:
    // Socket creation; the connect happens in establish, outside the state lock.
    int acquireDescriptor() override;
    // Connect of at most kConnectTimeout (then ETIMEDOUT); close() aborts it by shutting the
    // socket down.
    bool establish(int fd) override;
    void wake(int fd) override;
    ReadOutcome readChunk(int fd, uint8_t* buffer, size_t size, size_t& got) override;
    // Logs the bytes once as "tcp-" + text (password masked), then writes with MSG_NOSIGNAL.
    bool transmit(int fd, const std::vector<uint8_t>& data) override;

    const std::string host;
    const uint16_t port;
};

}  // namespace qarn
