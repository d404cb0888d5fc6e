// CallTurn: one caller at a time, each waiting for its turn only until a deadline of its own.
// It is the part of a timed mutex that std::unique_lock needs (try_lock_until, unlock), built on
// a mutex and a condition variable: std::timed_mutex takes its timed lock through
// pthread_mutex_clocklock, which ThreadSanitizer does not see, so every unlock after it would be
// reported as an unlock of a free mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qarn {

class CallTurn {
public:
    // True when the caller has the turn, which it gives back with unlock; false when the
    // deadline passed first. Any thread.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!freed.wait_until(lock, deadline, [this] { return !taken; })) {
            return false;
        }
        taken = true;
        return true;
    }

    // The holder gives its turn back; one waiter, if any, takes it.
    void unlock() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken = false;
        }
        freed.notify_one();
    }

private:
    std::mutex mutex;  // a leaf lock: held only inside the two members above
    std::condition_variable freed;
    bool taken = false;
};

}  // namespace qarn
