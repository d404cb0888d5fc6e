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

namespace {

// One size the trimmer watches: its mark (the size after the last trim, or lower since) and the
// previous reading.
struct Watched {
    size_t mark;
    size_t previous;

    explicit Watched(size_t now) : mark(now), previous(now) {}

    // Grown by kTrimSlack since the mark and not growing since the previous reading.
    bool grownAndSettled(size_t now) const {
        return now >= mark + MemoryTrimmer::kTrimSlack && now <= previous;
    }
    void read(size_t now) {
        mark = std::min(mark, now);
        previous = now;
    }
};

}  // namespace

size_t heapFreeBytes() {
    return ::mallinfo2().fordblks;
}

void MemoryTrimmer::run() {
    Watched resident(residentBytes());
    Watched heapFree(heapFreeBytes());
    std::unique_lock<std::mutex> lock(mutex);
    while (!wake.wait_for(lock, kCheckInterval, [this] { return stopping; })) {
        const size_t residentNow = residentBytes();
        const size_t freeNow = heapFreeBytes();
        if (resident.grownAndSettled(residentNow) || heapFree.grownAndSettled(freeNow)) {
            ::malloc_trim(0);
            resident = Watched(residentBytes());
            heapFree = Watched(heapFreeBytes());
            continue;
        }
        resident.read(residentNow);
        heapFree.read(freeNow);
    }
}

}  // namespace qarn
