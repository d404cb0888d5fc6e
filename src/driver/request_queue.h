// RequestQueue: the requests waiting for a device's sender thread, taken in turns between their
// sources. Each point-of-sale connection is one source, the device's own requests (start-up,
// poll, information re-reads) are another, and its crypto chains a third. Each source keeps its
// own order in a lane; the sender takes the front item of the lane whose turn it is, and that
// lane goes to the back of the turns. A source whose lane was empty joins at the back. So a
// client that keeps many requests queued delays every other source by at most one of its items
// per turn, never by all of them, and a crypto chain waits at most one round of the others.
//
// Two exceptions to the turns:
// - The two requests of a crypto chain go out back to back: when the next item of the chains'
//   lane belongs to the chain just taken, it is taken next, whatever else waits.
// - While a start-up request (`startup`) waits, the device's own lane keeps the turn until the
//   last of them has gone, as if the device's requests were alone: no client request goes out
//   between the requests that bring a register up (the last of them clears the register's
//   marking-code records and frees its crypto module, which would undo a client's request sent
//   before it). The marks belong to one link opening's round: endStartup takes them off when
//   that link closes; as it opens the next link, the device marks again only the start-up
//   requests it still owes (Device::queueStartupOnly), each until it has gone out. So a register
//   that leaves them unanswered holds clients up for a few reply waits at most, never for good.
//
// Clients' items are bounded by producers that wait for room (pushWithin): in units and bytes
// per source, and in bytes of every client source together.
//
// Thread-safe, with a lock of its own. The predicates a caller hands in (`abandoned`, `stopped`,
// the matches and `keep`) run under it: they look only at the item or at atomics and never call
// back into the queue; `watch` alone runs without it. The number of waiting items
// is also kept in an atomic, so the sender can watch for an item without the lock. Items taken
// out (dropSource, clear) are handed back to the caller, so that the connections they hold are
// let go outside the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "driver/client_connection.h"
#include "frame/codecs.h"

namespace qarn {

// One request waiting for the sender thread. Copyable; the sender works on its own copy.
struct QueuedCommand {
    static constexpr int kFromClient = 0;
    static constexpr int kFromDevice = 1;

    int source = kFromClient;
    int socket = -1;     // the client's socket number, or the device id: the "[Serial N]" of dumps
    uint8_t step = 0;    // a RequestStep for source 1, handed to handleReply; 0 for client units
    bool quiet = false;  // a poll request: no dumps while skipDummy is set
    bool hasSecondFrame = false;
    // The crypto chain a request of steps 16 to 19 belongs to, drawn by its blocking call; 0 for
    // every other request. Its reply reaches only the call that drew the number.
    uint64_t chain = 0;
    // A client's command that took the crypto module for the point-of-sale side: the take's
    // number (Device::acquireCrypt), given back when the command never reaches the register; 0
    // for every other item.
    uint64_t cryptTake = 0;
    // One of the device's start-up requests: while any waits, the device's own lane keeps the turn.
    bool startup = false;
    Bytes frame;        // an STX frame or a control unit (ENQ, NAK, DLE + byte)
    Bytes secondFrame;  // sent after the first frame's reply: a client's binary block
    // Source 0: the connection the reply is written to, and the item's source in the queue.
    // Holding it keeps the socket number from being reused until the reply is written or the
    // item is dropped.
    std::shared_ptr<ClientConnection> client;
};

class RequestQueue {
public:
    // The lane an item waits in: its connection, ownLane() for the device's own requests or
    // chainLane() for the crypto chains. A lane holds its connection through its items, so the
    // address is not reused while the lane lives.
    using Source = const void*;
    using Match = std::function<bool(const QueuedCommand&)>;
    using Condition = std::function<bool()>;

    static Source ownLane() { return nullptr; }
    static Source chainLane() {
        static const char tag = 0;
        return &tag;
    }
    static Source sourceOf(const QueuedCommand& item) {
        if (item.client) {
            return item.client.get();
        }
        return item.chain != 0 ? chainLane() : ownLane();
    }
    // What one item counts towards the byte bounds: its frames.
    static size_t itemBytes(const QueuedCommand& item) { return item.frame.size() + item.secondFrame.size(); }

    // How much a client source may have waiting before its producer waits (pushWithin). A source
    // with nothing waiting may always queue one item, however large: the largest genuine unit
    // always goes through.
    struct Room {
        size_t units;        // items of the source
        size_t bytes;        // bytes of the source's items
        size_t sharedBytes;  // bytes of the items of every client source together
    };

    // Appends the item to its source's lane and wakes the taker.
    void push(QueuedCommand item);
    // Appends both items to the lane of `first` under one hold of the lock; they are taken one
    // right behind the other when they carry the same non-zero chain number (the chains' lane).
    void pushChain(QueuedCommand first, QueuedCommand second);
    // Appends the item as push does unless a waiting item, of any source, is one for which
    // `waiting` holds; the test and the push are one hold of the lock. False when one waits; a
    // `startup` item then marks the first such item `startup` instead (it joins the round).
    bool pushUnless(QueuedCommand item, const Match& waiting);
    // Takes the `startup` mark off every waiting item: the round they were queued for is over and
    // they take their turns like the device's other requests.
    void endStartup();
    // Appends the item of a client source when it finds `room` (Room); else waits for room (the
    // taker takes a client item, or dropSource runs), calling `watch` without the lock once
    // every `period` while it waits. `abandoned` is asked under the lock before every test: once
    // it holds nothing is queued (false), and so nothing of a source is queued after the
    // dropSource that followed its end. wake() ends a wait for a new test.
    bool pushWithin(QueuedCommand item, const Room& room, std::chrono::milliseconds period,
                    const Condition& abandoned, const std::function<void()>& watch);

    // The next item in turn. Waits while none waits, at most `wait` when given, and returns none
    // when the wait ran out or once `stopped` holds (asked under the lock; wake() makes it ask).
    std::optional<QueuedCommand> take(std::optional<std::chrono::milliseconds> wait,
                                      const Condition& stopped);

    struct Dropped {
        std::vector<QueuedCommand> items;  // taken out, in their order
        size_t kept = 0;                   // left in place because `keep` held for them
    };
    // Takes the items of `source` out, except those for which `keep` holds, which keep their
    // place and order. Wakes the producers waiting for room.
    Dropped dropSource(Source source, const Match& keep);
    // Every waiting item, taken out.
    std::vector<QueuedCommand> clear();

    // Items of `source` waiting, and their bytes.
    size_t countOf(Source source) const;
    size_t bytesOf(Source source) const;
    // Bytes of every client source's waiting items together.
    size_t clientBytes() const;
    // The last waiting item of `source` is one for which `matches` holds.
    bool backMatches(Source source, const Match& matches) const;
    // Some waiting item, of any source, is one for which `matches` holds.
    bool any(const Match& matches) const;
    // Every waiting item, lane by lane in turn order, each lane in its own order.
    std::vector<QueuedCommand> snapshot() const;
    // Items waiting; without the lock, for a watch. Exact once the lock is taken.
    size_t size() const { return waiting.load(std::memory_order_acquire); }

    // Wakes every thread waiting in take or pushWithin to ask its predicate again.
    void wake();

private:
    struct Lane {
        Source source = nullptr;
        std::deque<QueuedCommand> items;
        size_t bytes = 0;  // itemBytes of its items
    };
    using Turns = std::list<Lane>;
    using LaneIndex = std::unordered_map<Source, Turns::iterator>;

    // Under the lock: appends the item to its source's lane and counts it.
    void appendLocked(QueuedCommand item);
    // Under the lock: the item leaves `lane` (taken or dropped); uncounts it.
    void uncountLocked(Lane& lane, const QueuedCommand& item);
    // Under the lock: the item of `source` fits `room`.
    bool roomLocked(Source source, size_t bytes, const Room& room) const;
    // Under the lock, with an item waiting: the lane whose front item goes next.
    Turns::iterator nextLaneLocked();
    // Under the lock: the lane of `source`, appended at the back of the turns when it had none.
    Lane& laneOf(Source source);
    // Under the lock: the first waiting item, in turn order, for which `matches` holds; null when none.
    QueuedCommand* findLocked(const Match& matches);
    // Under the lock: takes the lane at `at`, which has no item waiting, out of the turns.
    void removeLane(Turns::iterator at);
    // Under the lock: stores the number of waiting items for the watch.
    void countChanged();

    mutable std::mutex mutex;
    std::condition_variable itemCv;  // the taker waits for an item
    std::condition_variable roomCv;  // producers wait for room in their lane
    Turns turns;                     // front: the lane whose turn is next
    LaneIndex lanes;
    // Lanes that emptied, with their index entries, kept (a few) for the next source that gets a
    // lane: a client with one request at a time empties its lane at every take, and making and
    // freeing a lane (list node, deque, index node) each time put four allocations and four
    // frees under the lock on every exchange.
    Turns spareLanes;
    std::vector<LaneIndex::node_type> spareEntries;
    size_t items = 0;
    size_t startupItems = 0;     // waiting items marked `startup`
    size_t clientItemBytes = 0;  // bytes of the waiting items of every client source
    // The chain whose first request was taken last while its second still waits; 0 when none.
    uint64_t openChain = 0;
    std::atomic<size_t> waiting{0};
};

}  // namespace qarn
