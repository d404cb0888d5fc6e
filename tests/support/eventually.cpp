/*
 * Polls a predicate every 5 ms on the steady clock until it holds or the deadline passes.
 */
#include "support/eventually.h"

#include <thread>

namespace qarn::test {

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        // Checked before the deadline test, so a zero deadline still calls the predicate once.
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace qarn::test
