#include "transport/request_log.h"

#include <algorithm>

namespace qarn {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr size_t kPasswordOffset = 1;
constexpr size_t kPasswordSize = 4;
constexpr uint8_t kMask = '*';

}  // namespace

std::vector<uint8_t> requestForLog(const std::vector<uint8_t>& unit) {
    std::vector<uint8_t> copy = unit;
    if (copy.empty() || copy[0] != kStx) return copy;
    const size_t end = std::min(copy.size(), kPasswordOffset + kPasswordSize);
    std::fill(copy.begin() + kPasswordOffset, copy.begin() + static_cast<long>(end), kMask);
    return copy;
}

}  // namespace qarn
