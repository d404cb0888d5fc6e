// MemoryTrimmer: the trimming thread and the resident size it watches.
#include "app/memory_trim.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace qarn {

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t totalPages = 0;
    size_t residentPages = 0;
    if (!(statm >> totalPages >> residentPages)) {
        return 0;
    }
    return residentPages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

MemoryTrimmer::MemoryTrimmer() : thread(&MemoryTrimmer::run, this) {}

MemoryTrimmer::~MemoryTrimmer() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void MemoryTrimmer::run() {
    size_t mark = residentBytes();
    size_t previous = mark;
    std::unique_lock<std::mutex> lock(mutex);
    while (!wake.wait_for(lock, kCheckInterval, [this] { return stopping; })) {
        const size_t now = residentBytes();
        if (now >= mark + kTrimSlack && now <= previous) {
            ::malloc_trim(0);
            mark = residentBytes();
            previous = mark;
            continue;
        }
        mark = std::min(mark, now);
        previous = now;
    }
}

}  // namespace qarn
