// Accept loops (the point-of-sale ports, the gRPC listener) and a failed accept(2): a failure for
// want of descriptors or memory repeats at once, so the loop pauses before it accepts again, and
// the listener stays open. Each kind of port serves at most its share of the descriptor limit.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>

namespace qarn {

inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

inline bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Connections one kind of port may hold at once: the soft descriptor limit divided by `divisor`,
// at most `cap` (`cap` itself when the limit cannot be read or is unlimited).
inline size_t descriptorShare(rlim_t divisor, size_t cap) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return cap;
    }
    return std::min<size_t>(cap, limit.rlim_cur / divisor);
}

}  // namespace qarn
