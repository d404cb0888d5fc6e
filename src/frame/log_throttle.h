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

// LogBudget: lets the lines of the first `burst` occurrences of each interval through and
// counts the rest, so that one line per interval can say how many were left out. Not
// thread-safe: one thread owns a budget.
class LogBudget {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    LogBudget(size_t burst, std::chrono::milliseconds interval) : burst(burst), interval(interval) {}

    // The occurrences left out of the log, once the interval they fell in has passed; none while
    // it lasts or when none were left out. Called before admit, so that the count comes first.
    std::optional<size_t> leftOut(TimePoint now) {
        if (held == 0 || now - windowStart < interval) {
            return std::nullopt;
        }
        const size_t count = held;
        held = 0;
        return count;
    }
    // Counts one occurrence at `now`: true when its own line may be written.
    bool admit(TimePoint now) {
        if (!started || (held == 0 && now - windowStart >= interval)) {
            started = true;
            windowStart = now;
            admitted = 0;
        }
        if (admitted < burst) {
            ++admitted;
            return true;
        }
        ++held;
        return false;
    }

private:
    const size_t burst;
    const std::chrono::milliseconds interval;
    bool started = false;
    TimePoint windowStart{};
    size_t admitted = 0;
    size_t held = 0;
};

}  // namespace qarn
