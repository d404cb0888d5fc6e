// MemoryTrimmer: gives the memory that a burst (many connections, large messages, many calls)
// left free inside malloc back to the system once the burst is over. malloc keeps what its
// threads free for later use, so without this the process would stay at the size of its largest
// burst for months.
//
// Its thread reads the resident size and malloc's free bytes (mallinfo2: a walk of the free
// lists, cheap while they are short) every kCheckInterval. It trims (malloc_trim gives back every
// free page) when either has grown by at least kTrimSlack since the last trim and has stopped
// growing since the previous reading:
//   - the resident size: a burst is over and what it left free goes back;
//   - the free bytes: memory was freed after the last trim. A burst that still held its memory
//     when the resident size stopped growing was trimmed with nothing to give back; what it frees
//     later stays resident inside malloc, and only the free bytes show it.
// The sizes after a trim are the new marks; a mark follows its size down. A steady load that
// keeps its memory in use is trimmed at most once per kTrimSlack of growth or of freed memory.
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

// Bytes malloc holds free in its arenas (mallinfo2's fordblks), resident or not.
size_t heapFreeBytes();

}  // namespace qarn
