// Accept loops (the point-of-sale ports, the gRPC listener) and a failed accept(2): a failure for
// want of descriptors or memory repeats at once, so the loop pauses before it accepts again, and
// the listener stays open.
#pragma once

#include <cerrno>
#include <chrono>

namespace qarn {

inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

inline bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace qarn
