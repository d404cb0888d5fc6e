// CallTurn: one caller at a time, in the order they came, each within its own deadline.
#include "driver/call_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "support/eventually.h"
#include "support/joining_thread.h"

namespace qarn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Far enough that a waiting caller never reaches it in a passing test.
constexpr std::chrono::seconds kFar{30};

// The case the turn has always served: a free turn is taken at once, a held one when its holder
// gives it back within the caller's deadline, and not at all when the deadline passes first.
TEST(CallTurn, FreeTurnIsTakenAtOnceAndAHeldOneWhenItIsGivenBack) {
    CallTurn turn;
    ASSERT_TRUE(turn.try_lock_until(Clock::now() + kFar));
    EXPECT_FALSE(turn.try_lock_until(Clock::now() + std::chrono::milliseconds(20)));
    std::atomic<bool> got{false};
    JoiningThread waiter([&] {
        got = turn.try_lock_until(Clock::now() + kFar);
        turn.unlock();
    });
    ASSERT_TRUE(eventually([&] { return turn.waiting() == 1; }));
    EXPECT_FALSE(got);
    turn.unlock();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(turn.waiting(), 0u);
}

// A caller whose deadline has passed when the turn is free does not take it: it would start work
// it has no time left for. A waiter's wait that ends at its deadline ends so too.
TEST(CallTurn, DeadlineThatHasPassedWhenTheTurnIsFreeTakesNothing) {
    CallTurn turn;
    EXPECT_FALSE(turn.try_lock_until(Clock::now() - std::chrono::milliseconds(1)));
    // Nothing was taken: a caller with time left takes the turn at once.
    EXPECT_TRUE(turn.try_lock_until(Clock::now() + kFar));
    turn.unlock();
}

// Callers get the turn in the order they came; a holder that gives its turn back and asks again
// at once goes behind those already waiting, instead of taking the turn again before any of them
// wakes. A waiter whose deadline passes leaves the line without holding up those behind it.
TEST(CallTurn, TurnsGoInArrivalOrderAndAGreedyHolderWaitsItsTurn) {
    CallTurn turn;
    ASSERT_TRUE(turn.try_lock_until(Clock::now() + kFar));
    std::mutex mutex;
    std::vector<int> order;  // mutex
    std::vector<JoiningThread> waiters;
    std::atomic<bool> leaverGaveUp{false};
    for (int i = 0; i < 4; ++i) {
        if (i == 2) {
            // Second in line for a moment only: its deadline passes while the turn is held.
            JoiningThread leaver(
                [&] { leaverGaveUp = !turn.try_lock_until(Clock::now() + std::chrono::milliseconds(50)); });
            ASSERT_TRUE(eventually([&] { return leaverGaveUp.load(); }));
            leaver.join();
        }
        waiters.emplace_back([&, i] {
            ASSERT_TRUE(turn.try_lock_until(Clock::now() + kFar));
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }
            turn.unlock();
        });
        const size_t inLine = static_cast<size_t>(i) + 1;
        ASSERT_TRUE(eventually([&] { return turn.waiting() == inLine; }));
    }
    // The holder gives its turn back and asks again at once: it is served after all four.
    turn.unlock();
    ASSERT_TRUE(turn.try_lock_until(Clock::now() + kFar));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    }
    turn.unlock();
    for (JoiningThread& waiter : waiters) {
        waiter.join();
    }
}

}  // namespace
}  // namespace qarn::test
