// MemoryTrimmer in this process: memory that a burst left free inside malloc, held there by a
// block allocated behind it, goes back to the system once the burst is over, also when the burst
// frees it only after the trimmer has found the resident size settled at the peak.
#include "app/memory_trim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace qarn {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator, not glibc's, serves malloc
#else
constexpr bool kOwnAllocator = false;
#endif

constexpr size_t kBlock = 4096;
constexpr size_t kBurst = 64 * 1024 * 1024;

// kBurst bytes in small blocks, touched, then a block behind them that keeps them from going
// back with the top of the heap when they are freed.
struct Burst {
    Burst() {
        for (size_t taken = 0; taken < kBurst; taken += kBlock) {
            blocks.emplace_back(new char[kBlock]);
            std::memset(blocks.back().get(), 1, kBlock);
        }
        pin.reset(new char[kBlock]);
        std::memset(pin.get(), 1, kBlock);
    }

    std::vector<std::unique_ptr<char[]>> blocks;
    std::unique_ptr<char[]> pin;
};

// The burst is freed at once: the resident size stops growing with its memory already free.
TEST(MemoryTrimmer, GivesBackWhatABurstLeftFree) {
    if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator serves malloc";
    const MemoryTrimmer trimmer;
    Burst burst;
    const size_t peak = residentBytes();
    burst.blocks.clear();
    EXPECT_TRUE(
        test::eventually([&] { return residentBytes() + kBurst / 2 < peak; }, std::chrono::seconds(10)))
        << "resident " << residentBytes() << " bytes, " << peak << " at the peak";
}

// The burst holds its memory for a few of the trimmer's readings, so that it is trimmed at the
// peak with nothing to give back, and frees it only then: that is given back too.
TEST(MemoryTrimmer, GivesBackWhatABurstFreesAfterATrim) {
    if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator serves malloc";
    const MemoryTrimmer trimmer;
    Burst burst;
    const size_t peak = residentBytes();
    // The burst's own length, not a wait for the trimmer: it outlasts three readings.
    std::this_thread::sleep_for(3 * MemoryTrimmer::kCheckInterval);
    burst.blocks.clear();
    EXPECT_TRUE(
        test::eventually([&] { return residentBytes() + kBurst / 2 < peak; }, std::chrono::seconds(10)))
        << "resident " << residentBytes() << " bytes, " << peak << " at the peak";
}

}  // namespace
}  // namespace qarn
