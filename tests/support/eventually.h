// Waiting on a condition with a deadline: tests never sleep a fixed time to let something happen.
#pragma once

#include <chrono>
#include <functional>

namespace qarn::test {

using namespace std::chrono_literals;

// Polls `predicate` every few milliseconds until it holds (true) or `deadline` has passed (false).
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

}  // namespace qarn::test
