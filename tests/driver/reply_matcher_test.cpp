// ReplyMatcher: which received frame answers the request in flight, and how long the link
// settles after an exchange during which a NAK went out. Timings are given, not waited for.
#include "driver/reply_matcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReplyMatcher::TimePoint;

constexpr std::chrono::milliseconds kRepeatWait{500};
const TimePoint kStart = TimePoint{} + 1h;

Bytes reply(uint8_t seq, const std::string& marker) {
    return buildReplyFrame(seq, "30", {"88", "0000", "0000", "161212121A", marker});
}

// One link, fed at given offsets from kStart; takes happen at the time of the last arrival
// unless a time is given.
struct Link {
    ReplyMatcher matcher{1024};
    std::chrono::milliseconds now{0};
    void at(std::chrono::milliseconds offset, const Bytes& bytes) {
        now = offset;
        matcher.receive(bytes, kStart + offset);
    }
    void nakAt(std::chrono::milliseconds offset) {
        now = offset;
        matcher.nakSent(kStart + offset);
    }
    std::optional<ReplyMatcher::Taken> takeAt(std::chrono::milliseconds offset) {
        return matcher.takeReply(kStart + offset);
    }
    Bytes take() {
        std::optional<ReplyMatcher::Taken> taken = takeAt(now);
        return taken ? taken->bytes : Bytes{};
    }
    // Whether the unit at the front is taken as a repeat of an earlier reply.
    bool takesRepeat() {
        std::optional<ReplyMatcher::Taken> taken = takeAt(now);
        return taken && taken->repeat;
    }
};

TEST(ReplyMatcher, AnExchangeWithoutNakEndsAtOnce) {
    Link link;
    link.at(0ms, reply(1, "old"));  // before the request: cannot answer it
    link.matcher.beginExchange(ReplyType::Frame);
    EXPECT_FALSE(link.matcher.replyReady());
    link.at(5ms, test::concat({Bytes{0x00, 0x7F}, reply(1, "A")}));  // noise in front is dropped as it comes
    ASSERT_TRUE(link.matcher.replyReady());
    EXPECT_EQ(link.take(), reply(1, "A"));
    EXPECT_FALSE(link.matcher.endExchange(kRepeatWait));
    EXPECT_FALSE(link.matcher.settling());
}

// Noise between two buffered frames does not hide the second.
TEST(ReplyMatcher, BytesBetweenFramesAreSkipped) {
    Link link;
    link.matcher.beginExchange(ReplyType::Frame);
    link.at(0ms, test::concat({reply(9, "stray"), Bytes{0x41, 0x42}, reply(1, "A")}));
    EXPECT_EQ(link.take(), reply(9, "stray"));
    ASSERT_TRUE(link.matcher.replyReady());
    EXPECT_EQ(link.take(), reply(1, "A"));
}

TEST(ReplyMatcher, AByteAnswerIsAnyByte) {
    Link link;
    link.matcher.beginExchange(ReplyType::Byte);
    link.at(0ms, Bytes{0x06, 0x07});
    EXPECT_EQ(link.take(), Bytes{0x06});
}

// How long the link settles after exchanges with NAKs: each row feeds the frames of one exchange
// and what comes after it, and gives what the settling drops and when it ends.
struct SettleCase {
    std::string name;
    std::function<void(Link&)> exchange;                             // from beginExchange to the last take
    std::vector<std::pair<std::chrono::milliseconds, Bytes>> after;  // arrivals while settling
    size_t dropped;
    std::chrono::milliseconds settledAt;
};

TEST(ReplyMatcher, SettlesUntilEveryRepeatHasComeAndTheLinkIsQuiet) {
    const Bytes stray = reply(0x7E, "stray");
    const std::vector<SettleCase> cases = {
        {"the repeat of the last NAK of a given-up request comes late",
         [](Link& link) {
             for (int round = 0; round < 5; ++round) {
                 link.at(std::chrono::milliseconds(40 * round), reply(2, "A"));
                 link.take();
                 link.nakAt(std::chrono::milliseconds(40 * round + 1));
             }
         },
         {{190ms, reply(2, "A")}},
         1,
         190ms + ReplyMatcher::kQuietPeriod},
        {"the real reply was buffered behind the stray frame that was NAKed",
         [&](Link& link) {
             link.at(0ms, test::concat({stray, reply(1, "A")}));
             link.take();
             link.nakAt(1ms);
             link.take();
         },
         {{30ms, reply(1, "A")}},
         1,
         30ms + ReplyMatcher::kQuietPeriod},
        {"the real reply came after the NAK, and the repeat behind it",
         [&](Link& link) {
             link.at(0ms, stray);
             link.take();
             link.nakAt(1ms);
             link.at(10ms, reply(1, "A"));
             link.take();
         },
         {{40ms, reply(1, "A")}},
         1,
         40ms + ReplyMatcher::kQuietPeriod},
        {"a register that never repeats: settled at the repeat wait",
         [&](Link& link) {
             link.at(0ms, test::concat({stray, reply(1, "A")}));
             link.take();
             link.nakAt(1ms);
             link.take();
         },
         {},
         0,
         1ms + kRepeatWait},
        {"a register that keeps talking: settled at the repeat wait all the same",
         [&](Link& link) {
             link.at(0ms, stray);
             link.take();
             link.nakAt(1ms);
             link.at(2ms, reply(1, "A"));
             link.take();
         },
         {{90ms, stray}, {180ms, stray}, {270ms, stray}, {360ms, stray}, {450ms, stray}},
         5,
         1ms + kRepeatWait},
    };
    for (const SettleCase& row : cases) {
        SCOPED_TRACE(row.name);
        Link link;
        link.matcher.beginExchange(ReplyType::Frame);
        row.exchange(link);
        ASSERT_TRUE(link.matcher.endExchange(kRepeatWait));
        size_t dropped = 0;
        for (const auto& [offset, bytes] : row.after) {
            EXPECT_LT(kStart + offset, link.matcher.settleDeadline());
            link.at(offset, bytes);
            dropped += link.matcher.takeSettleFrames().size();
        }
        EXPECT_EQ(dropped, row.dropped);
        EXPECT_EQ(link.matcher.settleDeadline(), kStart + row.settledAt);
        link.matcher.finishSettling();
        EXPECT_FALSE(link.matcher.settling());
    }
}

// The next request starts clean, also when the settling ended at its limit with a repeat owed.
TEST(ReplyMatcher, TheNextExchangeOwesNothing) {
    Link link;
    link.matcher.beginExchange(ReplyType::Frame);
    link.at(0ms, reply(2, "A"));
    link.take();
    link.nakAt(1ms);
    ASSERT_TRUE(link.matcher.endExchange(kRepeatWait));
    link.matcher.finishSettling();
    link.matcher.beginExchange(ReplyType::Frame);
    link.at(600ms, reply(1, "B"));
    EXPECT_EQ(link.take(), reply(1, "B"));
    EXPECT_FALSE(link.matcher.endExchange(kRepeatWait));
}

// An exchange whose real reply came after the NAK of the stray frame in front of it (and was
// answered with), the link settled, and the next exchange begun: the repeat of `replyA` that the
// NAK asked for may still come, within kRepeatWait of the NAK at 1 ms. `request` and `next` are
// the requests of the two exchanges (none: not compared).
void settledAfterReplyBehindNak(Link& link, const Bytes& stray, const Bytes& replyA,
                                const Bytes& request = {}, const Bytes& next = {}) {
    link.matcher.beginExchange(ReplyType::Frame, request);
    link.at(0ms, stray);
    link.take();
    link.nakAt(1ms);
    link.at(10ms, replyA);
    EXPECT_FALSE(link.takesRepeat());
    ASSERT_TRUE(link.matcher.endExchange(kRepeatWait));
    link.matcher.finishSettling();
    link.matcher.beginExchange(ReplyType::Frame, next);
}

// Repeats that no count tells from a reply, known by their bytes while a repeat may be owed.
TEST(ReplyMatcher, ARepeatOfAnEarlierReplyIsNeverAnAnswer) {
    const Bytes stray = reply(0x7E, "stray");
    const Bytes replyA = reply(5, "A");
    const Bytes replyB = reply(5, "B");

    // The register had not taken B's request when the NAK came: it repeats A's reply.
    Link lost;
    lost.matcher.beginExchange(ReplyType::Frame);
    lost.at(0ms, replyA);
    EXPECT_FALSE(lost.takesRepeat());
    lost.matcher.beginExchange(ReplyType::Frame);
    lost.at(10ms, stray);
    EXPECT_FALSE(lost.takesRepeat());
    lost.nakAt(11ms);
    lost.at(20ms, replyA);
    EXPECT_TRUE(lost.takesRepeat());
    lost.at(30ms, replyB);
    EXPECT_FALSE(lost.takesRepeat());

    // The real reply came after the NAK (and was answered with); the next exchange begins once
    // the link has settled, and the repeat comes within the repeat wait (held back, and dropped
    // when the reply to the request in flight follows it; an identical reply is an answer) or
    // past it (an answer at once).
    Link slow;
    settledAfterReplyBehindNak(slow, stray, replyA);
    slow.at(300ms, replyA);
    EXPECT_FALSE(slow.takeAt(300ms));
    EXPECT_EQ(slow.matcher.holdEnd(), kStart + 300ms + ReplyMatcher::kQuietPeriod);
    slow.at(310ms, replyA);
    EXPECT_TRUE(slow.takesRepeat());
    EXPECT_FALSE(slow.takesRepeat());
    Link late;
    settledAfterReplyBehindNak(late, stray, replyA);
    late.at(600ms, replyA);
    EXPECT_FALSE(late.takesRepeat());

    // Identical requests answered without a NAK get identical replies.
    Link plain;
    for (int i = 0; i < 3; ++i) {
        plain.matcher.beginExchange(ReplyType::Frame);
        plain.at(std::chrono::milliseconds(10 * i), replyA);
        EXPECT_FALSE(plain.takesRepeat());
        EXPECT_FALSE(plain.matcher.endExchange(kRepeatWait));
    }
}

// The late repeat of an exchange with a NAK reaches no other request, however slowly the
// register answers that request: another client's request with the same sequence byte, sent
// once the link has settled, gets its own reply, and never the earlier request's. The same
// request sent again still has the held frame as its answer when nothing follows it.
TEST(ReplyMatcher, ALateRepeatNeverAnswersAnotherRequest) {
    const Bytes stray = reply(0x7E, "stray");
    const Bytes requestA = {0x02, 'A', 'B', 'C', 'D', 0x35, 'B', '6', 0x03};
    const Bytes requestB = {0x02, 'A', 'B', 'C', 'D', 0x35, '2', '3', 0x03};
    const Bytes replyA = reply(0x35, "plaintext of A");
    const Bytes replyB = reply(0x35, "B");
    for (const bool sameRequest : {false, true}) {
        SCOPED_TRACE(sameRequest ? "the same request again" : "another request");
        Link link;
        settledAfterReplyBehindNak(link, stray, replyA, requestA, sameRequest ? requestA : requestB);
        link.at(300ms, replyA);  // the repeat, slow; the reply to the request in flight slower still
        std::optional<ReplyMatcher::Taken> taken = link.takeAt(450ms);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->bytes, replyA);
        EXPECT_EQ(taken->repeat, !sameRequest);
        if (!sameRequest) {
            link.at(460ms, replyB);
            EXPECT_EQ(link.take(), replyB);
        }
    }
}

// A frame equal to the last reply of an exchange with a NAK, arriving within the repeat wait of
// that NAK, is either the repeat the NAK asked for or the genuine reply to the same request sent
// again (or to the next identical poll). It is held back: a frame beginning behind it makes it
// the repeat; none within the quiet period makes it the answer. Each row: what arrives after the
// settled exchange, and what each take gives at its time.
struct HoldCase {
    std::string name;
    std::vector<std::pair<std::chrono::milliseconds, Bytes>> arrivals;
    struct Take {
        std::chrono::milliseconds at;
        enum { Nothing, Answer, Repeat } outcome;
        Bytes bytes;
    };
    std::vector<Take> takes;
};

// Feeds the row's arrivals and checks what each of its takes gives.
void playArrivalsAndTakes(Link& link, const HoldCase& row) {
    using Take = HoldCase::Take;
    for (const auto& [offset, bytes] : row.arrivals) link.at(offset, bytes);
    for (const Take& take : row.takes) {
        SCOPED_TRACE(take.at.count());
        const std::optional<ReplyMatcher::Taken> taken = link.takeAt(take.at);
        if (take.outcome == Take::Nothing) {
            EXPECT_FALSE(taken);
            continue;
        }
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->bytes, take.bytes);
        EXPECT_EQ(taken->repeat, take.outcome == Take::Repeat);
    }
}

TEST(ReplyMatcher, AFrameLikeTheLastNakedReplyIsHeldBackNotLost) {
    const Bytes stray = reply(0x7E, "stray");
    const Bytes replyA = reply(5, "A");
    const Bytes replyB = reply(5, "B");
    const Bytes noise{0x41, 0x42};
    using Take = HoldCase::Take;
    const std::vector<HoldCase> cases = {
        {"the same request again: nothing behind it within the quiet period",
         {{200ms, replyA}},
         {{200ms, Take::Nothing, {}}, {299ms, Take::Nothing, {}}, {300ms, Take::Answer, replyA}}},
        {"the late repeat, then the reply to the request in flight",
         {{200ms, replyA}, {260ms, replyB}},
         {{260ms, Take::Repeat, replyA}, {260ms, Take::Answer, replyB}}},
        {"the late repeat and the reply in one read",
         {{200ms, test::concat({replyA, replyB})}},
         {{200ms, Take::Repeat, replyA}, {200ms, Take::Answer, replyB}}},
        {"the reply behind it has only begun",
         {{200ms, replyA}, {250ms, Bytes(replyB.begin(), replyB.begin() + 5)}},
         {{250ms, Take::Repeat, replyA}, {250ms, Take::Nothing, {}}}},
        {"noise behind it begins no frame",
         {{200ms, replyA}, {220ms, noise}},
         {{220ms, Take::Nothing, {}}, {300ms, Take::Answer, replyA}}},
        {"the hold is counted from its arrival, also when taken late",
         {{200ms, replyA}},
         {{450ms, Take::Answer, replyA}}},
    };
    for (const HoldCase& row : cases) {
        SCOPED_TRACE(row.name);
        Link link;
        settledAfterReplyBehindNak(link, stray, replyA);
        playArrivalsAndTakes(link, row);
    }

    // Once a held frame has answered, the next identical reply (the same request a third time)
    // is no longer suspect.
    Link again;
    settledAfterReplyBehindNak(again, stray, replyA);
    again.at(200ms, replyA);
    ASSERT_TRUE(again.takeAt(300ms));
    EXPECT_FALSE(again.matcher.endExchange(kRepeatWait));
    again.matcher.beginExchange(ReplyType::Frame);
    again.at(320ms, replyA);
    const std::optional<ReplyMatcher::Taken> third = again.takeAt(320ms);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->repeat);
}

// One exchange of `request` with a NAK, from `start`: a stray frame, the NAK, then `answer` (the
// real reply after the NAK, which counts as its repeat), and the link settled.
void nakedExchange(Link& link, std::chrono::milliseconds start, const Bytes& request, const Bytes& answer) {
    link.matcher.beginExchange(ReplyType::Frame, request);
    link.at(start, reply(0x7E, "stray"));
    link.take();
    link.nakAt(start + 1ms);
    link.at(start + 10ms, answer);
    EXPECT_EQ(link.take(), answer);
    ASSERT_TRUE(link.matcher.endExchange(kRepeatWait));
    link.matcher.finishSettling();
}

// Exchanges with a NAK that follow one another each keep their late window, until the repeat wait
// after their NAK: the repeat of the first, coming late, is still a repeat to a third request
// with its sequence byte (another client's), and the first request sent again still gets its
// answer. Each row: A's exchange at 0 ms (NAK at 1 ms), B's at 200 ms (NAK at 201 ms), then the
// third request, what arrives and what each take gives.
TEST(ReplyMatcher, EveryExchangeWithANakKeepsItsOwnLateWindow) {
    const Bytes requestA = {0x02, 'A', 'B', 'C', 'D', 0x35, '3', '0', 0x03};
    const Bytes requestB = {0x02, 'A', 'B', 'C', 'D', 0x36, '3', '1', 0x03};
    const Bytes requestC = {0x02, 'W', 'X', 'Y', 'Z', 0x35, '3', '2', 0x03};
    const Bytes replyA = reply(0x35, "A");
    const Bytes replyB = reply(0x36, "B");
    const Bytes replyC = reply(0x35, "C");
    using Take = HoldCase::Take;
    struct Row {
        std::string name;
        Bytes third;
        HoldCase arrivalsAndTakes;
    };
    const std::vector<Row> rows = {
        {"A's late repeat during another client's request with A's sequence byte",
         requestC,
         {"",
          {{450ms, replyA}, {460ms, replyC}},
          {{450ms, Take::Repeat, replyA}, {460ms, Take::Answer, replyC}}}},
        {"both late repeats, in order",
         requestC,
         {"",
          {{450ms, replyA}, {470ms, replyB}, {480ms, replyC}},
          {{450ms, Take::Repeat, replyA}, {470ms, Take::Repeat, replyB}, {480ms, Take::Answer, replyC}}}},
        {"A's repeat later than its window: nothing tells it from a reply",
         requestC,
         {"", {{520ms, replyA}}, {{520ms, Take::Answer, replyA}}}},
        {"A's request sent again: its reply is held, then the answer",
         requestA,
         {"", {{450ms, replyA}}, {{450ms, Take::Nothing, {}}, {550ms, Take::Answer, replyA}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Link link;
        nakedExchange(link, 0ms, requestA, replyA);
        nakedExchange(link, 200ms, requestB, replyB);
        link.matcher.beginExchange(ReplyType::Frame, row.third);
        playArrivalsAndTakes(link, row.arrivalsAndTakes);
    }

    // The windows kept are bounded: with one exchange with a NAK more than are kept, the oldest
    // one's repeat is no longer known, the next one's still is.
    Link many;
    for (size_t i = 0; i <= ReplyMatcher::kLateWindows; ++i) {
        nakedExchange(many, std::chrono::milliseconds(20 * i), requestA, reply(0x35, std::to_string(i)));
    }
    many.matcher.beginExchange(ReplyType::Frame, requestC);
    many.at(300ms, test::concat({reply(0x35, "0"), reply(0x35, "1")}));
    EXPECT_FALSE(many.takesRepeat());
    EXPECT_TRUE(many.takesRepeat());
}

// Bytes that come while nothing is awaited are dropped as they come; a frame that the register
// sends slowly, a few bytes at a time, is still found whole.
TEST(ReplyMatcher, BytesBetweenExchangesAreDroppedAndSlowFramesFound) {
    Link link;
    link.at(0ms, reply(1, "idle"));
    EXPECT_EQ(link.matcher.bufferedBytes(), 0u);
    link.matcher.beginExchange(ReplyType::Frame);
    const Bytes answer = reply(1, "A");
    for (size_t i = 0; i < answer.size(); ++i) {
        EXPECT_FALSE(link.matcher.replyReady());
        link.at(std::chrono::milliseconds(i), Bytes{answer[i]});
    }
    EXPECT_EQ(link.take(), answer);
    EXPECT_FALSE(link.matcher.endExchange(kRepeatWait));
    link.at(100ms, reply(1, "after"));
    EXPECT_EQ(link.matcher.bufferedBytes(), 0u);
}

// Which received bytes count as answering nothing (the input pacing counts only those): each row
// opens what it needs, feeds its chunks (taking off what the sender would) and gives the count.
TEST(ReplyMatcher, CountsOnlyBytesThatAnswerNothing) {
    const Bytes large = reply(1, std::string(850, 'x'));  // most of the 1024-byte bound
    const Bytes stray = reply(0x7E, "stray");
    const Bytes noise{0x41, 0x42, 0x43};
    Bytes endless{STX};
    endless.resize(3000, 'f');
    const auto chunksOf = [](const Bytes& bytes, size_t size) {
        std::vector<Bytes> chunks;
        for (size_t at = 0; at < bytes.size(); at += size) {
            chunks.emplace_back(
                bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + size)));
        }
        return chunks;
    };
    const auto open = [](Link& link) { link.matcher.beginExchange(ReplyType::Frame); };
    const auto settling = [&](Link& link) {
        open(link);
        link.at(0ms, stray);
        link.take();
        link.nakAt(1ms);
        link.at(2ms, reply(1, "A"));
        link.take();
        ASSERT_TRUE(link.matcher.endExchange(kRepeatWait));
    };
    const size_t strays = 60;
    struct Row {
        std::string name;
        std::function<void(Link&)> before;
        std::vector<Bytes> chunks;
        bool takeEach;  // the sender takes what is complete after each chunk
        size_t unanswered;
    };
    const std::vector<Row> rows = {
        {"a reply to the request in flight, however it is cut", open, chunksOf(large, 100), false, 0},
        {"bytes while nothing is awaited", [](Link&) {}, {large}, false, large.size()},
        {"noise in front of the reply", open, {test::concat({noise, large})}, false, noise.size()},
        {"a frame that never ends: every byte, once past the bound", open, chunksOf(endless, 500), false,
         endless.size()},
        {"stray frames beyond the most one reply can be", open, std::vector<Bytes>(strays, stray), true,
         strays * stray.size() - 1024},
        {"while the link settles", settling, {stray, large}, false, stray.size() + large.size()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Link link;
        row.before(link);
        size_t unanswered = 0;
        for (const Bytes& chunk : row.chunks) {
            unanswered += link.matcher.receive(chunk, kStart + 10ms).unanswered;
            if (row.takeEach) link.take();
        }
        EXPECT_EQ(unanswered, row.unanswered);
    }
}

TEST(ReplyMatcher, KeepsOnlyACompleteUnitPastItsBound) {
    ReplyMatcher matcher(64);
    matcher.beginExchange(ReplyType::Frame);
    const Bytes first = reply(1, "A");
    Bytes flood = test::concat({first, Bytes{STX}});
    flood.resize(200, 'x');
    const ReplyMatcher::Arrival arrival = matcher.receive(flood, kStart);
    EXPECT_TRUE(arrival.complete);
    EXPECT_EQ(arrival.dropped, flood.size() - first.size());
    EXPECT_EQ(matcher.bufferedBytes(), first.size());
}

}  // namespace
}  // namespace qarn
