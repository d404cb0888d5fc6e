// LogBudget: the first lines of each interval through, the rest counted in one line after it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "frame/log_throttle.h"

namespace qarn {
namespace {

using namespace std::chrono_literals;

const LogBudget::TimePoint kStart = LogBudget::TimePoint{} + 1h;

TEST(LogBudget, LetsABurstThroughAndCountsTheRestOnceTheirIntervalHasPassed) {
    struct Step {
        std::chrono::milliseconds at;
        std::optional<size_t> leftOut;  // what leftOut gives before the occurrence
        bool admitted;
    };
    const std::vector<Step> steps = {
        {0ms, std::nullopt, true},    {10ms, std::nullopt, true},   {20ms, std::nullopt, true},
        {30ms, std::nullopt, false},  {999ms, std::nullopt, false}, {1000ms, 2u, true},
        {1001ms, std::nullopt, true}, {1002ms, std::nullopt, true}, {1003ms, std::nullopt, false},
        {5000ms, 1u, true},           {9000ms, std::nullopt, true},
    };
    LogBudget budget(3, 1000ms);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(budget.leftOut(kStart + step.at), step.leftOut);
        EXPECT_EQ(budget.admit(kStart + step.at), step.admitted);
    }
}

}  // namespace
}  // namespace qarn
