// RequestQueue: lanes per source taken in turns; see request_queue.h.
#include "driver/request_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qarn {

namespace {

// Emptied lanes kept for reuse, at most.
constexpr size_t kSpareLanes = 16;

}  // namespace

void RequestQueue::push(QueuedCommand item) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        appendLocked(std::move(item));
    }
    itemCv.notify_one();
}

// One wake-up is enough for both items: once the first is taken, `items` is still non-zero, so the
// next take returns the second without waiting.
void RequestQueue::pushChain(QueuedCommand first, QueuedCommand second) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        appendLocked(std::move(first));
        appendLocked(std::move(second));
    }
    itemCv.notify_one();
}

bool RequestQueue::pushUnless(QueuedCommand item, const Match& waiting) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The twin may wait in any lane. A start-up item passes its mark to the twin instead of
        // being queued twice, and counts the mark once, so `startupItems` stays equal to the
        // number of marked items.
        if (QueuedCommand* twin = findLocked(waiting)) {
            if (item.startup && !twin->startup) {
                twin->startup = true;
                ++startupItems;
            }
            return false;
        }
        appendLocked(std::move(item));
    }
    itemCv.notify_one();
    return true;
}

void RequestQueue::endStartup() {
    std::lock_guard<std::mutex> lock(mutex);
    // With no marked item there is nothing to clear, and the walk over every lane is skipped.
    if (startupItems == 0) {
        return;
    }
    for (Lane& lane : turns) {
        for (QueuedCommand& item : lane.items) {
            item.startup = false;
        }
    }
    startupItems = 0;
}

bool RequestQueue::pushWithin(QueuedCommand item, const Room& room, std::chrono::milliseconds period,
                              const Condition& abandoned, const std::function<void()>& watch) {
    const Source source = sourceOf(item);
    const size_t bytes = itemBytes(item);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A deadline, not a wait per wake-up: the taker wakes every waiting producer at each take,
        // which must not put the watch off for as long as other sources keep the sender busy.
        auto watchAt = std::chrono::steady_clock::now() + period;
        // `abandoned` is asked before the room test on every pass. Once it holds, nothing is
        // appended, even when room has appeared.
        while (true) {
            if (abandoned()) {
                return false;
            }
            if (roomLocked(source, bytes, room)) {
                break;
            }
            // This returns on any notify or a spurious wake as well as at the deadline. The loop
            // tests `abandoned` and the room again in every case.
            roomCv.wait_until(lock, watchAt);
            if (std::chrono::steady_clock::now() >= watchAt) {
                // `watch` runs without the lock, so the queue may change meanwhile. The next
                // deadline counts from when `watch` returns. For example, with a period of 1 s and
                // a watch that takes 0.2 s, the next watch comes about 1.2 s after the first
                // began.
                lock.unlock();
                watch();
                lock.lock();
                watchAt = std::chrono::steady_clock::now() + period;
            }
        }
        appendLocked(std::move(item));
    }
    itemCv.notify_one();
    return true;
}

// Example with Room{4, 1000, 5000}: a lane of 3 items and 900 bytes cannot take a 200-byte item,
// because 900 + 200 > 1000. The producer waits until a take or dropSource makes room.
bool RequestQueue::roomLocked(Source source, size_t bytes, const Room& room) const {
    const auto lane = lanes.find(source);
    // No lane means nothing of this source waits, since empty lanes are always removed. The item
    // is admitted even beyond `sharedBytes`.
    if (lane == lanes.end()) {
        return true;  // one item, however large, always goes in
    }
    const Lane& waiting = *lane->second;
    return waiting.items.size() < room.units && waiting.bytes + bytes <= room.bytes &&
           clientItemBytes + bytes <= room.sharedBytes;
}

std::optional<QueuedCommand> RequestQueue::take(std::optional<std::chrono::milliseconds> wait,
                                                const Condition& stopped) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto ready = [&] { return items != 0 || stopped(); };
    if (wait) {
        itemCv.wait_for(lock, *wait, ready);
    } else {
        itemCv.wait(lock, ready);
    }
    // A stop wins over waiting items. After `wait_for` runs out, `ready` may still be false, so
    // the test is made again here.
    if (items == 0 || stopped()) {
        return std::nullopt;
    }
    const Turns::iterator from = nextLaneLocked();
    QueuedCommand item = std::move(from->items.front());
    from->items.pop_front();
    uncountLocked(*from, item);
    countChanged();
    // This is cleared on every take, so a chain stays open for exactly one further take.
    openChain = 0;
    // An emptied lane leaves the turns. The source's next push rejoins at the back, after every
    // lane that still waits.
    if (from->items.empty()) {
        removeLane(from);
    } else if (item.chain != 0 && from->items.front().chain == item.chain) {
        openChain = item.chain;  // its second request is taken next
    } else {
        turns.splice(turns.end(), turns, from);  // its turn is over; iterators stay valid
    }
    // Only client items count against Room, so only their take can free room for a producer. The
    // notify comes after the lock is released.
    const bool roomMade = item.client != nullptr;
    lock.unlock();
    if (roomMade) {
        roomCv.notify_all();
    }
    return item;
}

RequestQueue::Dropped RequestQueue::dropSource(Source source, const Match& keep) {
    Dropped dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto lane = lanes.find(source);
        if (lane == lanes.end()) {
            return dropped;
        }
        // Items that are kept are moved into a fresh deque in their order. Dropped ones are moved
        // out, and their moved-from shells stay in the old deque until the swap or removeLane
        // discards them.
        std::deque<QueuedCommand> kept;
        for (QueuedCommand& item : lane->second->items) {
            if (keep(item)) {
                kept.push_back(std::move(item));
            } else {
                uncountLocked(*lane->second, item);
                dropped.items.push_back(std::move(item));
            }
        }
        dropped.kept = kept.size();
        countChanged();
        if (kept.empty()) {
            removeLane(lane->second);
        } else {
            lane->second->items.swap(kept);
        }
    }
    roomCv.notify_all();
    return dropped;
}

std::vector<QueuedCommand> RequestQueue::clear() {
    std::vector<QueuedCommand> out;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared lanes are freed, not kept as spares; the spare pools are left as they are.
        for (Lane& lane : turns) {
            std::move(lane.items.begin(), lane.items.end(), std::back_inserter(out));
        }
        turns.clear();
        lanes.clear();
        items = 0;
        startupItems = 0;
        clientItemBytes = 0;
        openChain = 0;
        countChanged();
    }
    roomCv.notify_all();
    return out;
}

size_t RequestQueue::countOf(Source source) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto lane = lanes.find(source);
    return lane == lanes.end() ? 0 : lane->second->items.size();
}

size_t RequestQueue::bytesOf(Source source) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto lane = lanes.find(source);
    return lane == lanes.end() ? 0 : lane->second->bytes;
}

size_t RequestQueue::clientBytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return clientItemBytes;
}

bool RequestQueue::backMatches(Source source, const Match& matches) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto lane = lanes.find(source);
    // `back()` is valid whenever a lane is found, because a lane with no items is always removed
    // from `lanes` and `turns`.
    return lane != lanes.end() && matches(lane->second->items.back());
}

bool RequestQueue::any(const Match& matches) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(turns.begin(), turns.end(), [&](const Lane& lane) {
        return std::any_of(lane.items.begin(), lane.items.end(), matches);
    });
}

QueuedCommand* RequestQueue::findLocked(const Match& matches) {
    for (Lane& lane : turns) {
        const auto found = std::find_if(lane.items.begin(), lane.items.end(), matches);
        if (found != lane.items.end()) {
            return &*found;
        }
    }
    return nullptr;
}

std::vector<QueuedCommand> RequestQueue::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<QueuedCommand> out;
    for (const Lane& lane : turns) {
        out.insert(out.end(), lane.items.begin(), lane.items.end());
    }
    return out;
}

void RequestQueue::wake() {
    // Taking the lock once orders this wake after any waiter's test of its predicate.
    { std::lock_guard<std::mutex> lock(mutex); }
    itemCv.notify_all();
    roomCv.notify_all();
}

void RequestQueue::appendLocked(QueuedCommand item) {
    // laneOf makes a new lane at the back of the turns when the source has none, so a newcomer
    // waits one full round.
    Lane& lane = laneOf(sourceOf(item));
    const size_t bytes = itemBytes(item);
    lane.bytes += bytes;
    if (item.client) {
        clientItemBytes += bytes;
    }
    startupItems += item.startup ? 1 : 0;
    lane.items.push_back(std::move(item));
    ++items;
    countChanged();
}

void RequestQueue::uncountLocked(Lane& lane, const QueuedCommand& item) {
    const size_t bytes = itemBytes(item);
    lane.bytes -= bytes;
    if (item.client) {
        clientItemBytes -= bytes;
    }
    startupItems -= item.startup ? 1 : 0;
    --items;
}

RequestQueue::Turns::iterator RequestQueue::nextLaneLocked() {
    // Precedence is: the open chain's second request first, then the device's own lane while
    // start-up items wait, then the front of the turns.
    if (openChain != 0) {
        const auto chains = lanes.find(chainLane());
        // The front is checked again because the chain's second request may have been dropped or
        // cleared since its first was taken.
        if (chains != lanes.end() && chains->second->items.front().chain == openChain) {
            return chains->second;
        }
    }
    if (startupItems != 0) {
        return lanes.at(ownLane());  // start-up items wait only in the device's own lane
    }
    return turns.begin();
}

RequestQueue::Lane& RequestQueue::laneOf(Source source) {
    const auto found = lanes.find(source);
    if (found != lanes.end()) {
        return *found->second;
    }
    Turns::iterator lane;
    // A spare list node is reused in place of a new one. It has no items, so it behaves exactly
    // like a new lane.
    if (spareLanes.empty()) {
        lane = turns.insert(turns.end(), Lane{source, {}});
    } else {
        lane = spareLanes.begin();
        turns.splice(turns.end(), spareLanes, lane);
        lane->source = source;  // a spare lane has no items: as a new one but for its memory
    }
    if (spareEntries.empty()) {
        lanes.emplace(source, lane);
    } else {
        // The spare index node is reused, given this source as its key and the lane's iterator, so
        // the insert allocates nothing.
        LaneIndex::node_type entry = std::move(spareEntries.back());
        spareEntries.pop_back();
        entry.key() = source;
        entry.mapped() = lane;
        lanes.insert(std::move(entry));
    }
    return *lane;
}

void RequestQueue::removeLane(Turns::iterator at) {
    // The index node is extracted whole so that it can be kept. When the spares are full, the lane
    // is erased and the extracted node is freed as `entry` goes out of scope.
    LaneIndex::node_type entry = lanes.extract(at->source);
    if (spareLanes.size() >= kSpareLanes) {
        turns.erase(at);
        return;
    }
    at->items.clear();  // dropSource leaves the items it moved out behind
    spareLanes.splice(spareLanes.end(), turns, at);
    // Reserving up front means later `push_back` calls never reallocate under the lock.
    // `spareEntries` grows and shrinks together with `spareLanes`, so it never exceeds
    // kSpareLanes.
    if (spareEntries.capacity() < kSpareLanes) {
        spareEntries.reserve(kSpareLanes);
    }
    spareEntries.push_back(std::move(entry));
}

void RequestQueue::countChanged() {
    // The release store pairs with the acquire load in `size()`, so a watcher that reads the count
    // without the lock sees the value published here.
    waiting.store(items, std::memory_order_release);
}

}  // namespace qarn
