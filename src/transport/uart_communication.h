// UartCommunication: the link to a register on a serial line: a terminal device in
// non-canonical mode without echo, signal characters, software flow control or output
// processing, read by polling a non-blocking descriptor.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/descriptor_communication.h"
#include "transport/parity.h"

namespace qarn {

class UartCommunication final : public DescriptorCommunication {
public:
    static constexpr int kDefaultReadBufferSize = 1024;
    static constexpr int kDefaultBaudRate = 115200;
    static constexpr uint8_t kDefaultDataBits = 8;
    static constexpr uint8_t kDefaultStopBits = 1;

    // parity is a Parity code; stopBits 2 gives two stop bits, anything else one. readBufferSize
    // 0 or negative gives kDefaultReadBufferSize. Opens nothing.
    UartCommunication(std::string port, int baudRate, uint8_t dataBits, int parity, uint8_t stopBits,
                      int readBufferSize);
    ~UartCommunication() override;

    // The device path, as configured.
    std::string endpoint() const override;

    // 9600 to 460800 as their speed constants; any other value (compared as unsigned) B115200.
    static speed_t toSpeed(int baudRate);
    // The settings the line runs with for the configured values: a speed of the table of
    // toSpeed (else kDefaultBaudRate), 5 to 8 data bits (else 8), 1 or 2 stop bits (else 1).
    static int usedBaudRate(int baudRate);
    static uint8_t usedDataBits(uint8_t dataBits);
    static uint8_t usedStopBits(uint8_t stopBits);
    // Longest a send of `bytes` may take, waiting for room and for the drain: 12 bits per byte
    // (start, 8 data, parity, 2 stop: the most a line takes) at the line's speed (toSpeed's), plus a margin
    // of 1000 ms.
    static std::chrono::milliseconds sendTimeBound(size_t bytes, int baudRate);
    // The line settings made at every open, on the attributes the device had: speed, character
    // size (5-8, else 8), parity, stop bits, CLOCAL|CREAD, raw input without echo, signals or
    // software flow control, no output processing, VMIN 1 / VTIME 0. Every other flag
    // (CR/NL translation, break and parity-error handling, IEXTEN, HUPCL, hardware flow
    // control) keeps the device's value; a parity code outside Parity leaves parity alone.
    static void applyLineSettings(termios& tio, int baudRate, uint8_t dataBits, int parity, uint8_t stopBits);

private:
    // Opens the device (O_RDWR | O_NOCTTY | O_NONBLOCK), applies the line settings at once and
    // discards unread input.
    int acquireDescriptor() override;
    bool establish(int fd) override;
    void wake(int fd) override;
    ReadOutcome readChunk(int fd, uint8_t* buffer, size_t size, size_t& got) override;
    // Discards unread input, writes everything, then waits for the line to drain. A full output
    // queue is waited out; the whole send takes at most sendTimeBound, after which it fails
    // (ETIMEDOUT) with a WARN line. close() ends the waits within 50 ms.
    bool transmit(int fd, const std::vector<uint8_t>& data) override;
    // After EAGAIN: polls for room until the deadline; false with errno ETIMEDOUT, or when the
    // line is gone or being closed.
    bool awaitRoom(int fd, std::chrono::steady_clock::time_point deadline) const;
    // Waits while the output queue holds bytes, up to the deadline or close().
    void awaitDrain(int fd, std::chrono::steady_clock::time_point deadline) const;

    const std::string port;
    const int baudRate;
    const uint8_t dataBits;
    const int parity;
    const uint8_t stopBits;
};

}  // namespace qarn
