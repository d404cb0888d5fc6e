// MemoryTrimmer in this process: memory that a burst left free inside malloc, held there by a
// block allocated behind it, goes back to the system once the burst is over.
#include "app/memory_trim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/eventually.h"

namespace qarn {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator, not glibc's, serves malloc
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(MemoryTrimmer, GivesBackWhatABurstLeftFree) {
    if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator serves malloc";
    constexpr size_t kBlock = 4096;
    constexpr size_t kBurst = 64 * 1024 * 1024;
    const MemoryTrimmer trimmer;
    std::vector<std::unique_ptr<char[]>> burst;
    for (size_t taken = 0; taken < kBurst; taken += kBlock) {
        burst.emplace_back(new char[kBlock]);
        std::memset(burst.back().get(), 1, kBlock);
    }
    // Keeps the freed blocks below it from going back with the top of the heap.
    const std::unique_ptr<char[]> pin(new char[kBlock]);
    std::memset(pin.get(), 1, kBlock);
    const size_t peak = residentBytes();
    burst.clear();
    EXPECT_TRUE(
        test::eventually([&] { return residentBytes() + kBurst / 2 < peak; }, std::chrono::seconds(10)))
        << "resident " << residentBytes() << " bytes, " << peak << " at the peak";
}

}  // namespace
}  // namespace qarn
