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

struct Link {
    ReplyMatcher matcher{1024};
    void at(std::chrono::milliseconds offset, const Bytes& bytes) { matcher.receive(bytes, kStart + offset); }
    void nakAt(std::chrono::milliseconds offset) { matcher.nakSent(kStart + offset); }
    Bytes take() {
        std::optional<ReplyMatcher::Taken> taken = matcher.takeReply();
        return taken ? taken->bytes : Bytes{};
    }
    // Whether the unit at the front is taken as a repeat of an earlier reply.
    bool takesRepeat() {
        std::optional<ReplyMatcher::Taken> taken = matcher.takeReply();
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
    // the link has settled, and the repeat comes within the repeat wait (dropped once, and an
    // identical reply after it is an answer again) or past it (an answer).
    const auto settledAfterReplyBehindNak = [&](Link& link) {
        link.matcher.beginExchange(ReplyType::Frame);
        link.at(0ms, stray);
        link.take();
        link.nakAt(1ms);
        link.at(10ms, replyA);
        EXPECT_FALSE(link.takesRepeat());
        ASSERT_TRUE(link.matcher.endExchange(kRepeatWait));
        link.matcher.finishSettling();
        link.matcher.beginExchange(ReplyType::Frame);
    };
    Link slow;
    settledAfterReplyBehindNak(slow);
    slow.at(300ms, replyA);
    EXPECT_TRUE(slow.takesRepeat());
    slow.at(310ms, replyA);
    EXPECT_FALSE(slow.takesRepeat());
    Link late;
    settledAfterReplyBehindNak(late);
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
