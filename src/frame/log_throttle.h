// LogThrottle: lets a line about a repeated occurrence (a refused connection, a failed accept)
// through at most once per interval, and counts the occurrences in between so that the line can
// say how many there were. Not thread-safe: one thread owns a throttle.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace qarn {

class LogThrottle {
public:
    explicit LogThrottle(std::chrono::milliseconds interval) : interval(interval) {}

    // Counts one occurrence. When a line may be written now, gives the number of occurrences
    // since the last line, this one included; otherwise none.
    std::optional<size_t> occurrence() {
        ++count;
        const auto now = std::chrono::steady_clock::now();
        if (lastLine && now - *lastLine < interval) {
            return std::nullopt;
        }
        lastLine = now;
        const size_t times = count;
        count = 0;
        return times;
    }

private:
    const std::chrono::milliseconds interval;
    std::optional<std::chrono::steady_clock::time_point> lastLine;
    size_t count = 0;
};

}  // namespace qarn
