// A serial line's pace for tests: bytes read off a pseudo-terminal no faster than a line of a
// given speed carries them (10 bits per byte), so that a writer meets a full output queue as it
// would on a real line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {

using Bytes = std::vector<uint8_t>;

// How many bytes a line of `bitsPerSecond` lets through now. While the line is busy (the last
// take used all it was allowed, so more may be waiting) its reader may come late, as a thread on
// a loaded machine does: the line kept sending meanwhile, so what it would have carried is
// allowed on top, up to kCatchUp of line time. Time the line stands idle is not saved up: after
// a pause it carries one tick's worth at a time again.
class LinePace {
public:
    explicit LinePace(unsigned bitsPerSecond);
    // Bytes that may be taken now (0 until the line is free again).
    size_t allowance() const;
    // Time until allowance() is above 0.
    std::chrono::milliseconds untilFree() const;
    // `bytes` were taken out of an allowance of `allowed`.
    void took(size_t bytes, size_t allowed);

private:
    size_t bytesIn(std::chrono::steady_clock::duration lineTime) const;

    const unsigned bitsPerSecond;
    const size_t tickBytes;
    std::chrono::steady_clock::time_point freeAt;
    bool busy = false;
};

// Reads `count` bytes from fd at the pace of a line of `bitsPerSecond`; fewer when `deadline`
// passes or the descriptor fails first.
Bytes readAtLinePace(int fd, size_t count, unsigned bitsPerSecond, std::chrono::milliseconds deadline);

// A serial line from the gateway to a register stand-in serving TCP: a pseudo-terminal in raw
// mode whose slave path the gateway opens as its Connection Port. What the gateway writes is
// read off the master at the line's pace and passed to the stand-in; the stand-in's replies go
// back at once. One relay thread, ended by the destructor.
class PacedSerialLine {
public:
    // Throws std::runtime_error when the pseudo-terminal or the connection cannot be made.
    PacedSerialLine(uint16_t standinPort, unsigned bitsPerSecond);
    ~PacedSerialLine();

    PacedSerialLine(const PacedSerialLine&) = delete;
    PacedSerialLine& operator=(const PacedSerialLine&) = delete;

    const std::string& path() const { return slavePath; }

private:
    void relay();

    LinePace pace;
    int master = -1;
    int slave = -1;  // held, so the master never sees a hang-up between the gateway's opens
    int register_ = -1;
    int stopRead = -1;
    int stopWrite = -1;
    std::string slavePath;
    std::thread thread;
};

}  // namespace qarn::test
