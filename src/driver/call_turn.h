// CallTurn: one caller at a time, served in the order they came, each waiting for its turn only
// until a deadline of its own. It is the part of a timed mutex that std::unique_lock needs
// (try_lock_until, unlock), built on a mutex and a condition variable: std::timed_mutex takes its
// timed lock through pthread_mutex_clocklock, which ThreadSanitizer does not see, so every unlock
// after it would be reported as an unlock of a free mutex; and it hands a freed lock to any
// waiter, so a caller could be passed over again and again until its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace qarn {

class CallTurn {
public:
    // True when the caller has the turn, which it gives back with unlock; false when the
    // deadline passed first. Callers take the turn in the order they called; one whose deadline
    // passes leaves the line without holding up those behind it. The deadline is tested again
    // once the turn is free: a turn freed just as the deadline passed is not taken, so a caller
    // never starts work it has no time left for. Any thread.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto ticket = line.insert(line.end(), Waiter{});
        const auto myTurn = [&] { return !taken && line.begin() == ticket; };
        const bool free = freed.wait_until(lock, deadline, myTurn);
        const bool inTime = free && std::chrono::steady_clock::now() < deadline;
        line.erase(ticket);
        if (!inTime) {
            const bool nextMayTake = !taken && !line.empty();
            lock.unlock();
            if (nextMayTake) {
                freed.notify_all();  // this caller was first in line: the next one takes the turn
            }
            return false;
        }
        taken = true;
        return true;
    }

    // Callers waiting in line now, for a watch.
    size_t waiting() const {
        std::lock_guard<std::mutex> lock(mutex);
        return line.size();
    }

    // The holder gives its turn back; the first caller in line takes it.
    void unlock() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken = false;
        }
        // Every waiter tests whether it is first; at most the calls of one kind wait here.
        freed.notify_all();
    }

private:
    struct Waiter {};

    mutable std::mutex mutex;  // a leaf lock: held only inside the members above
    std::condition_variable freed;
    std::list<Waiter> line;  // the callers waiting, first come first
    bool taken = false;
};

}  // namespace qarn
