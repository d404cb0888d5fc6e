/*
 * Records the receive callback's chunks under one mutex, both as they came and as one byte stream,
 * and wakes waiters. takeFrame consumes complete reply frames from the front of that stream.
 */
#include "support/chunk_recorder.h"

#include <algorithm>

#include "driver/link_frame.h"

namespace qarn::test {

DataCallback ChunkRecorder::callback() {
    return [this](const std::vector<uint8_t>& chunk) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(chunk);
            pending.insert(pending.end(), chunk.begin(), chunk.end());
        }
        arrived.notify_all();
    };
}

std::vector<std::vector<uint8_t>> ChunkRecorder::chunks() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

std::vector<uint8_t> ChunkRecorder::bytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return pending;
}

bool ChunkRecorder::waitForBytes(size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, deadline, [&] { return pending.size() >= count; });
}

std::optional<std::vector<uint8_t>> ChunkRecorder::takeFrame(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    size_t length = 0;
    const bool complete = arrived.wait_for(lock, deadline, [&] {
        // Runs under the lock on every wake. It drops everything before the first STX (all of it
        // when there is none), then asks for the length of a complete frame at the front, which is
        // 0 while the frame is incomplete.
        pending.erase(pending.begin(), std::find(pending.begin(), pending.end(), STX));
        length = completeReplyLength(pending, ReplyType::Frame);
        return length != 0;
    });
    if (!complete) return std::nullopt;
    std::vector<uint8_t> frame(pending.begin(), pending.begin() + static_cast<long>(length));
    // Taken bytes leave the stream; chunks() keeps them.
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
    return frame;
}

}  // namespace qarn::test
