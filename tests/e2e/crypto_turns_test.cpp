// The crypto module taken in turns by the two sides of a register while the other side keeps
// asking for it, through the real build/qarn and a register that answers each 98 after 10 ms (one
// that answers at once hides every overlap of the two sides).
//
// Gateway rows: 1, 2 and 4 gRPC callers, each running EncryptData and then DecryptData of its
// result back to back, and 2 that pause 30 ms between pairs, while a point-of-sale client sends a
// gated 0x26 every 100 ms and, each time it gets the module, keeps it 50 ms and gives it back with
// 0x22. Every 0x26 gets the module: a take waits for the gateway's calls that run when it comes,
// not for those that come after it, so no more chains go to the register while it waits than there
// are callers (counted in chains, not in time). No "98 B1" reaches the register inside the
// client's hold, and the callers still complete their pairs without being cancelled.
//
// The reverse row: a client that takes and gives back the module in a loop without pause, and
// one caller: every EncryptData gets the module and its container, and the turns still go in the
// order asked, so the client's takes too wait for no more chains than there are callers.
//
// Each row ends by counts (30 answered 0x26; 20 ended EncryptData), or as soon as it has failed
// (refusals or cancellations), never by the clock: the deadline is only a bound for a gateway that
// stopped answering.
#include "support/crypto_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <ostream>
#include <string>

#include "support/gateway_rig.h"

namespace qarn::test {

// A row by its name in gtest's messages.
void PrintTo(const TurnsRow& row, std::ostream* out) {
    *out << row.name;
}

}  // namespace qarn::test

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::TurnsEnd;
using test::TurnsFigures;
using test::TurnsRow;

constexpr size_t kChecks = 30;
constexpr size_t kEncryptions = 20;
// A row has failed once this many 0x26 were refused or calls cancelled; running on would only
// cost each its full wait for the module.
constexpr size_t kFailedEnough = 3;
constexpr auto kDeadline = 150s;
// Chains counted ahead of a take beyond one per caller: the count begins when the client sends
// its 0x26, a moment before the gateway reads it, and a chain may begin in between.
constexpr size_t kChainsBeforeTheGatewayReads = 2;

class CryptoTurns : public testing::TestWithParam<TurnsRow> {};

TEST_P(CryptoTurns, EachSideGetsTheModuleWhileTheOtherKeepsAsking) {
    const TurnsRow& row = GetParam();
    test::GatewayRig rig({1});
    rig.setTimeoutsXml(0,
                       "<Timeouts responseMs=\"2000\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"5000\"/>");
    test::answerCryptoAfter(rig.standin(0), test::kTurnsReplyDelay);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));

    TurnsEnd end{kDeadline};
    end.refusals = kFailedEnough;
    end.cancelled = kFailedEnough;
    if (row.clientInALoop) {
        end.encryptions = kEncryptions;
    } else {
        end.checks = kChecks;
    }
    const TurnsFigures figures =
        test::runCryptoTurns(row.scene(), end, rig.serverPort(), rig.posPort(0), rig.standin(0));
    std::cout << row.name << ": " << figures.summary() << std::endl;
    ASSERT_EQ(figures.fault, "") << figures.summary();

    if (row.clientInALoop) {
        EXPECT_GE(figures.encryptions, kEncryptions) << "ended before its count: " << figures.summary();
        EXPECT_EQ(figures.encryptCancelled, 0u) << "EncryptData kept out: " << figures.summary();
        EXPECT_EQ(figures.encryptionsOk, figures.encryptions) << figures.summary();
        EXPECT_GT(figures.checksTaken, 0u) << figures.summary();
    } else {
        EXPECT_EQ(figures.checks, kChecks) << "ended before its count: " << figures.summary();
        EXPECT_EQ(figures.checksRefused, 0u) << "the client was refused the module: " << figures.summary();
        EXPECT_EQ(figures.checksTaken, figures.checks) << figures.summary();
        EXPECT_GT(figures.pairs, 0u) << figures.summary();
        EXPECT_EQ(figures.encryptCancelled, 0u) << figures.summary();
    }
    EXPECT_LE(figures.mostChainsAheadOfATake, row.callers + kChainsBeforeTheGatewayReads)
        << "the gateway's calls went on ahead of a waiting take: " << figures.summary();
    EXPECT_EQ(figures.chainStartsInHolds, 0u)
        << "a gateway chain inside the client's hold: " << figures.summary();
}

INSTANTIATE_TEST_SUITE_P(Rows, CryptoTurns, testing::ValuesIn(test::turnsRows()),
                         [](const testing::TestParamInfo<TurnsRow>& info) { return info.param.name; });

}  // namespace
}  // namespace qarn
