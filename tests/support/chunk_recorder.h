// ChunkRecorder: collects what a transport's reader thread hands to its receive callback, for
// tests that look at the chunks or wait for a complete reply among them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/communication.h"

namespace qarn::test {

class ChunkRecorder {
public:
    // The callback to install with setDataCallback; the recorder must outlive the transport's reader.
    DataCallback callback();

    std::vector<std::vector<uint8_t>> chunks() const;
    // Every byte received and not yet taken, in order.
    std::vector<uint8_t> bytes() const;
    // Waits until the received bytes hold at least `count` bytes; false at the deadline.
    bool waitForBytes(size_t count, std::chrono::milliseconds deadline) const;
    // Waits for a complete reply frame at the front of the bytes not yet taken (bytes in front of
    // its STX are dropped) and takes it; nullopt at the deadline.
    std::optional<std::vector<uint8_t>> takeFrame(std::chrono::milliseconds deadline);

private:
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<std::vector<uint8_t>> received;
    std::vector<uint8_t> pending;
};

}  // namespace qarn::test
