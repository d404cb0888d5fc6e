// MemoryTrimmer: gives the memory that a burst (many connections, large messages, many calls)
// left free inside malloc back to the system once the burst is over. malloc keeps what its
// threads free for later use, so without this the process would stay at the size of its largest
// burst for months.
//
// Its thread reads the resident size every kCheckInterval; when it has grown by at least
// kTrimSlack since the last trim and has stopped growing since the previous reading, the burst is
// over: malloc_trim gives back every free page, and the size after it is the new mark. A steady
// load that keeps its memory in use is trimmed at most once per kTrimSlack of growth.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace qarn {

class MemoryTrimmer {
public:
    static constexpr std::chrono::seconds kCheckInterval{1};
    static constexpr size_t kTrimSlack = 4 * 1024 * 1024;

    // Starts the thread.
    MemoryTrimmer();
    // Stops and joins the thread.
    ~MemoryTrimmer();

    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

private:
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;  // mutex
    std::thread thread;
};

// The process's resident size in bytes (/proc/self/statm); 0 when it cannot be read.
size_t residentBytes();

}  // namespace qarn
