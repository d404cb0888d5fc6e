// JoiningThread: a std::thread that is joined when it goes out of scope. A test body that leaves
// early (a failed ASSERT_*, an exception) would otherwise destroy a joinable std::thread, which
// ends the whole test binary in std::terminate, before any other case has run and without
// anything that cleans up after it. The thread's function must end by itself within a bounded
// time, or be told to by `stop`: the destructor waits for it.
#pragma once

#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace qarn::test {

class JoiningThread {
public:
    JoiningThread() = default;

    // Runs `function` on a new thread.
    template <typename Function,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Function>, JoiningThread>>>
    explicit JoiningThread(Function&& function) : thread(std::forward<Function>(function)) {}

    // For a thread that runs until it is told to end: `stop` tells it, on the owner's thread,
    // before every join (the destructor's too).
    template <typename Function>
    JoiningThread(std::function<void()> stop, Function&& function)
        : stopper(std::move(stop)), thread(std::forward<Function>(function)) {}

    ~JoiningThread() { join(); }

    JoiningThread(JoiningThread&&) noexcept = default;
    JoiningThread& operator=(JoiningThread&& other) noexcept {
        join();
        stopper = std::move(other.stopper);
        thread = std::move(other.thread);
        return *this;
    }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;

    // Stops (when a stop was given) and joins the thread; nothing when it is not joinable.
    void join() {
        if (!thread.joinable()) return;
        if (stopper) stopper();
        thread.join();
    }
    bool joinable() const { return thread.joinable(); }

private:
    std::function<void()> stopper;
    std::thread thread;
};

}  // namespace qarn::test
