// RequestQueue: the order in which the sender takes the waiting requests of several sources, a
// departed source's items taken out, and the waits for an item and for room. No sockets: a
// connection without a descriptor stands for a point-of-sale client.
#include "driver/request_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace qarn {
namespace {

using namespace std::chrono_literals;

// Items are named by their frame bytes: "A1" is the first item of source A, the device's own
// items begin with '.', and with ".s" when they are start-up requests; ".X1"/".X2" are the halves
// of a chain.
struct Sources {
    std::map<char, std::shared_ptr<ClientConnection>> clients;

    // An item of `name[0]`'s source; '.' names the device's own requests.
    QueuedCommand item(const std::string& name, uint64_t chain = 0) {
        QueuedCommand item;
        item.frame.assign(name.begin(), name.end());
        item.chain = chain;
        if (name[0] == '.') {
            item.source = QueuedCommand::kFromDevice;
            item.startup = name.size() > 1 && name[1] == 's';
            return item;
        }
        std::shared_ptr<ClientConnection>& client = clients[name[0]];
        if (!client) {
            client = std::make_shared<ClientConnection>(-1);
        }
        item.client = client;
        return item;
    }
    RequestQueue::Source of(char name) { return clients.at(name).get(); }
};

std::string nameOf(const QueuedCommand& item) {
    return std::string(item.frame.begin(), item.frame.end());
}

// Takes every waiting item, in order.
std::vector<std::string> drain(RequestQueue& queue) {
    std::vector<std::string> out;
    while (std::optional<QueuedCommand> item = queue.take(0ms, [] { return false; })) {
        out.push_back(nameOf(*item));
    }
    return out;
}

// One step of a case: push an item ("A1"), push a chain ("X1+X2"), take one ("take"), end the
// start-up round ("end"), or push a device item unless one with its number waits ("?.s1").
struct TurnCase {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> taken;  // by the "take" steps, then what is left, drained
};

class RequestQueueTurns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(RequestQueueTurns, TakesInTurnsKeepingEachSourcesOrder) {
    const TurnCase& c = GetParam();
    Sources sources;
    RequestQueue queue;
    std::vector<std::string> taken;
    uint64_t chain = 0;
    for (const std::string& step : c.steps) {
        if (step == "take") {
            std::optional<QueuedCommand> item = queue.take(0ms, [] { return false; });
            ASSERT_TRUE(item);
            taken.push_back(nameOf(*item));
        } else if (step == "end") {
            queue.endStartup();
        } else if (step[0] == '?') {
            const char number = step.back();
            queue.pushUnless(sources.item(step.substr(1)), [number](const QueuedCommand& item) {
                return item.source == QueuedCommand::kFromDevice && item.frame.back() == number;
            });
        } else if (const size_t plus = step.find('+'); plus != std::string::npos) {
            ++chain;
            queue.pushChain(sources.item(step.substr(0, plus), chain),
                            sources.item(step.substr(plus + 1), chain));
        } else {
            queue.push(sources.item(step));
        }
    }
    for (const std::string& rest : drain(queue)) {
        taken.push_back(rest);
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(queue.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestQueueTurns,
    ::testing::Values(
        TurnCase{"OneSourceKeepsItsOrder", {"A1", "A2", "A3"}, {"A1", "A2", "A3"}},
        TurnCase{
            "SourcesTakeTurns", {"A1", "A2", "A3", "B1", ".1", ".2"}, {"A1", "B1", ".1", "A2", ".2", "A3"}},
        // A source with nothing waiting loses its place: it joins behind those that wait.
        TurnCase{"ASourceThatJoinsGoesToTheBack",
                 {"A1", "A2", "B1", "take", "take", "B2", "C1"},
                 {"A1", "B1", "A2", "B2", "C1"}},
        TurnCase{"ALateSourceWaitsOneTurnOfEachOther",
                 {"A1", "A2", "A3", "B1", "B2", "B3", "take", "C1"},
                 {"A1", "B1", "A2", "C1", "B2", "A3", "B3"}},
        // The halves of a chain go out back to back, whoever else waits; the chains take turns
        // as a source of their own, not behind the device's other requests.
        TurnCase{"AChainIsTakenBackToBack",
                 {"A1", "A2", ".X1+.X2", ".3", "B1"},
                 {"A1", ".X1", ".X2", ".3", "B1", "A2"}},
        TurnCase{"AChainTakesTurnsBesideTheDevicesOwnRequests",
                 {".1", ".2", ".3", "A1", "A2", ".X1+.X2"},
                 {".1", "A1", ".X1", ".X2", ".2", "A2", ".3"}},
        TurnCase{"ChainsOneBehindTheOther",
                 {".X1+.X2", ".Y1+.Y2", "A1", "A2"},
                 {".X1", ".X2", "A1", ".Y1", ".Y2", "A2"}},
        // While start-up requests wait, the device's lane keeps the turn, with what waits in
        // front of them; then the turns go on as before.
        TurnCase{"StartUpRequestsGoBeforeClients",
                 {".1", ".s2", ".s3", "A1", "A2", "B1", ".4"},
                 {".1", ".s2", ".s3", "A1", "B1", ".4", "A2"}},
        TurnCase{"StartUpQueuedWhileClientsWaitGoesNext",
                 {"A1", "A2", "B1", "take", ".s1", ".s2", "B2"},
                 {"A1", ".s1", ".s2", "B1", "A2", "B2"}},
        // A start-up request already waiting when the round is queued joins it.
        TurnCase{"AWaitingTwinJoinsTheStartUpRound", {"A1", "A2", ".1", "?.s1"}, {".1", "A1", "A2"}},
        // The round ends with the link it was queued for: what is left of it takes turns.
        TurnCase{"StartUpPrecedenceEndsWithItsRound",
                 {"A1", "A2", ".s1", ".s2", "take", "end"},
                 {".s1", "A1", ".s2", "A2"}},
        // A chain whose first request has gone out keeps its second in front of start-up
        // requests queued meanwhile; a chain not begun waits for them.
        TurnCase{"AChainBegunIsFinishedBeforeStartUp",
                 {".X1+.X2", ".Y1+.Y2", "take", ".s1", ".s2", "A1"},
                 {".X1", ".X2", ".s1", ".s2", "A1", ".Y1", ".Y2"}}),
    [](const ::testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

// Eight clients that keep 64 items queued each hold up a ninth source's single item for at most
// one turn of each: never behind their 512 items.
TEST(RequestQueue, ALoneRequestWaitsOneTurnOfEachBusySource) {
    constexpr size_t kBusy = 8;
    constexpr size_t kEach = 64;
    Sources sources;
    RequestQueue queue;
    for (size_t n = 1; n <= kEach; ++n) {
        for (size_t c = 0; c < kBusy; ++c) {
            queue.push(sources.item(std::string(1, static_cast<char>('A' + c)) + std::to_string(n)));
        }
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(queue.take(0ms, [] { return false; }));
    }
    queue.push(sources.item("Z1"));
    const std::vector<std::string> rest = drain(queue);
    const size_t at = static_cast<size_t>(std::find(rest.begin(), rest.end(), "Z1") - rest.begin());
    EXPECT_LE(at, kBusy);
    EXPECT_EQ(rest.size(), kBusy * kEach - 5 + 1);
}

// A crypto chain queued behind 127 busy clients and a device lane that keeps its re-reads queued
// goes out within one round of the others: never behind the device's own requests.
TEST(RequestQueue, AChainWaitsAtMostOneRound) {
    constexpr size_t kBusy = 127;
    Sources sources;
    RequestQueue queue;
    std::vector<std::shared_ptr<ClientConnection>> busy;
    const auto busyItem = [&](size_t c) {
        if (busy.size() <= c) {
            busy.push_back(std::make_shared<ClientConnection>(-1));
        }
        QueuedCommand item;
        item.client = busy[c];
        item.frame = {'b'};
        return item;
    };
    for (size_t round = 0; round < 3; ++round) {
        for (size_t c = 0; c < kBusy; ++c) {
            queue.push(busyItem(c));
        }
        queue.push(sources.item(".reread"));
    }
    ASSERT_TRUE(queue.take(0ms, [] { return false; }));
    queue.pushChain(sources.item(".X1", 7), sources.item(".X2", 7));
    size_t taken = 0;
    std::optional<QueuedCommand> item;
    while ((item = queue.take(0ms, [] { return false; })) && item->chain == 0) {
        ++taken;
        // The device keeps asking for its re-reads as they go out.
        if (nameOf(*item) == ".reread") {
            queue.push(sources.item(".reread"));
        }
    }
    ASSERT_TRUE(item);
    EXPECT_EQ(nameOf(*item), ".X1");
    EXPECT_LE(taken, kBusy + 1);
    EXPECT_EQ(nameOf(*queue.take(0ms, [] { return false; })), ".X2");
}

// A departed source's items are taken out, except those the caller keeps, which keep their
// place in the turns and their order.
TEST(RequestQueue, DropSourceTakesOutAllButTheKeptItems) {
    Sources sources;
    RequestQueue queue;
    for (const char* name : {"A1", "B1", "Ak2", "A3", "Ak4", ".1"}) {
        queue.push(sources.item(name));
    }
    const auto kept = [](const QueuedCommand& item) { return nameOf(item).find('k') != std::string::npos; };
    RequestQueue::Dropped dropped = queue.dropSource(sources.of('A'), kept);
    std::vector<std::string> names;
    for (const QueuedCommand& item : dropped.items) {
        names.push_back(nameOf(item));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A1", "A3"}));
    EXPECT_EQ(dropped.kept, 2u);
    EXPECT_EQ(queue.countOf(sources.of('A')), 2u);
    EXPECT_EQ(queue.countOf(sources.of('B')), 1u);
    EXPECT_EQ(queue.size(), 4u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"Ak2", "B1", ".1", "Ak4"}));

    // Nothing kept: the source leaves the turns; dropping it again finds nothing.
    queue.push(sources.item("A5"));
    queue.push(sources.item("B2"));
    dropped = queue.dropSource(sources.of('A'), [](const QueuedCommand&) { return false; });
    EXPECT_EQ(dropped.items.size(), 1u);
    EXPECT_EQ(dropped.kept, 0u);
    EXPECT_EQ(queue.dropSource(sources.of('A'), kept).items.size(), 0u);
    EXPECT_EQ(queue.countOf(sources.of('A')), 0u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"B2"}));

    // The lanes left empty serve new sources with none of the dropped items in them.
    queue.push(sources.item("C1"));
    queue.push(sources.item("D1"));
    queue.push(sources.item("C2"));
    EXPECT_EQ(queue.countOf(sources.of('C')), 2u);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"C1", "D1", "C2"}));
}

TEST(RequestQueue, QueriesSeeEveryLane) {
    Sources sources;
    RequestQueue queue;
    queue.push(sources.item("A1"));
    queue.push(sources.item("AN"));
    queue.push(sources.item(".1"));
    queue.push(sources.item("B1"));
    const auto isN = [](const QueuedCommand& item) { return nameOf(item).back() == 'N'; };
    EXPECT_TRUE(queue.backMatches(sources.of('A'), isN));
    EXPECT_FALSE(queue.backMatches(sources.of('B'), isN));
    EXPECT_FALSE(queue.backMatches(nullptr, isN));
    EXPECT_TRUE(queue.any(isN));
    EXPECT_TRUE(
        queue.any([](const QueuedCommand& item) { return item.source == QueuedCommand::kFromDevice; }));
    std::vector<std::string> names;
    for (const QueuedCommand& item : queue.snapshot()) {
        names.push_back(nameOf(item));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A1", "AN", ".1", "B1"}));
    EXPECT_EQ(queue.size(), 4u);
    EXPECT_EQ(queue.clear().size(), 4u);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.any(isN));
    EXPECT_FALSE(queue.backMatches(sources.of('A'), isN));
}

// pushUnless queues nothing while a matching item of any source waits, and queues once none does.
TEST(RequestQueue, PushUnlessQueuesOnlyWhenNoneSuchWaits) {
    Sources sources;
    RequestQueue queue;
    const auto isInfo = [](const QueuedCommand& item) { return nameOf(item) == ".info"; };
    queue.push(sources.item("A1"));
    EXPECT_TRUE(queue.pushUnless(sources.item(".info"), isInfo));
    EXPECT_FALSE(queue.pushUnless(sources.item(".info"), isInfo));
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(nameOf(*queue.take(0ms, [] { return false; })), "A1");
    EXPECT_EQ(nameOf(*queue.take(0ms, [] { return false; })), ".info");
    EXPECT_TRUE(queue.pushUnless(sources.item(".info"), isInfo));
    EXPECT_EQ(drain(queue), (std::vector<std::string>{".info"}));
}

// A producer whose source is at a bound waits until the taker takes an item that makes room,
// calling its watch meanwhile: its own item for the bounds of its source, any client's item for
// the bytes of all clients. A source with nothing waiting queues one item whatever its size.
struct RoomCase {
    std::string name;
    std::vector<std::pair<std::string, size_t>> waiting;  // name, bytes beyond the name
    RequestQueue::Room room;
    std::pair<std::string, size_t> pushed;
    bool waits;
    std::vector<std::string> taken;  // the first one taken while the producer waits, then drained
};

class RequestQueueRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(RequestQueueRoom, AProducerAtABoundWaitsForRoom) {
    const RoomCase& c = GetParam();
    Sources sources;
    RequestQueue queue;
    const auto sized = [&](const std::pair<std::string, size_t>& spec) {
        QueuedCommand item = sources.item(spec.first);
        item.secondFrame.assign(spec.second, 0x1B);
        return item;
    };
    for (const auto& spec : c.waiting) {
        queue.push(sized(spec));
    }
    std::atomic<int> watched{0};
    std::atomic<bool> queued{false};
    std::thread producer([&] {
        queued = queue.pushWithin(
            sized(c.pushed), c.room, 1ms, [] { return false; }, [&] { ++watched; });
    });
    std::vector<std::string> taken;
    if (c.waits) {
        // Not fatal: the take below makes the room the producer waits for, so it can be joined.
        EXPECT_TRUE(test::eventually([&] { return watched >= 3; }));
        EXPECT_FALSE(queued);
        taken.push_back(nameOf(*queue.take(0ms, [] { return false; })));
    }
    producer.join();
    EXPECT_TRUE(queued);
    for (const std::string& rest : drain(queue)) {
        taken.push_back(rest);
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(queue.clientBytes(), 0u);
}

constexpr size_t kAny = 1 << 30;

INSTANTIATE_TEST_SUITE_P(Cases, RequestQueueRoom,
                         ::testing::Values(RoomCase{"UnitsOfItsSource",
                                                    {{"A1", 0}, {"A2", 0}, {"B1", 0}},
                                                    {2, kAny, kAny},
                                                    {"A3", 0},
                                                    true,
                                                    {"A1", "B1", "A2", "A3"}},
                                           RoomCase{"BytesOfItsSource",
                                                    {{"A1", 1000}, {"A2", 1000}, {"B1", 0}},
                                                    {64, 2500, kAny},
                                                    {"A3", 1000},
                                                    true,
                                                    {"A1", "B1", "A2", "A3"}},
                                           // Another client's item taken makes the room.
                                           RoomCase{"BytesOfAllClients",
                                                    {{"B1", 1000}, {"A1", 1000}, {"B2", 1000}},
                                                    {64, kAny, 3500},
                                                    {"A2", 1000},
                                                    true,
                                                    {"B1", "A1", "B2", "A2"}},
                                           RoomCase{"OneItemOfASourceWithNothingWaitingAlwaysFits",
                                                    {{"B1", 5000}},
                                                    {64, 100, 100},
                                                    {"A1", 3000},
                                                    false,
                                                    {"B1", "A1"}}),
                         [](const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

// A waiting producer gives up once `abandoned` holds: the watch may make it hold (the client
// left), or wake() makes it ask (stop); nothing is queued.
TEST(RequestQueue, PushWithinGivesUpWhenAbandoned) {
    for (const bool byWatch : {true, false}) {
        SCOPED_TRACE(byWatch ? "the watch ends it" : "woken");
        Sources sources;
        RequestQueue queue;
        queue.push(sources.item("A1"));
        std::atomic<bool> abandoned{false};
        std::atomic<bool> done{false};
        bool queued = true;
        std::thread producer([&] {
            queued = queue.pushWithin(
                sources.item("A2"), {1, kAny, kAny}, byWatch ? 1ms : 1h, [&] { return abandoned.load(); },
                [&] { abandoned = true; });
            done = true;
        });
        if (!byWatch) {
            abandoned = true;
            queue.wake();
        }
        producer.join();
        EXPECT_TRUE(done);
        EXPECT_FALSE(queued);
        EXPECT_EQ(queue.countOf(sources.of('A')), 1u);
    }
}

// A producer that was abandoned before any test queues nothing, even with room.
TEST(RequestQueue, NothingIsQueuedForAnAbandonedSource) {
    Sources sources;
    RequestQueue queue;
    EXPECT_FALSE(queue.pushWithin(
        sources.item("A1"), {64, kAny, kAny}, 1ms, [] { return true; }, [] {}));
    EXPECT_EQ(queue.size(), 0u);
}

// take waits for an item; it returns none when its wait runs out, and at once when stopped,
// also while it waits without a limit.
TEST(RequestQueue, TakeWaitsForAnItemUntilStopped) {
    Sources sources;
    RequestQueue queue;
    EXPECT_FALSE(queue.take(1ms, [] { return false; }));

    std::optional<QueuedCommand> taken;
    std::thread taker([&] { taken = queue.take(std::nullopt, [] { return false; }); });
    queue.push(sources.item("A1"));
    taker.join();
    ASSERT_TRUE(taken);
    EXPECT_EQ(nameOf(*taken), "A1");

    std::atomic<bool> stopped{false};
    std::thread waiting([&] { taken = queue.take(std::nullopt, [&] { return stopped.load(); }); });
    stopped = true;
    queue.wake();
    waiting.join();
    EXPECT_FALSE(taken);
    queue.push(sources.item("A2"));
    EXPECT_FALSE(queue.take(0ms, [] { return true; }));
    EXPECT_EQ(queue.size(), 1u);
}

}  // namespace
}  // namespace qarn
