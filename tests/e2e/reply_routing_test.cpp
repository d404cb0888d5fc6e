// Every reply reaches only the request it answers, against a register that is slow, repeats
// late after a NAK, answers with another request's sequence byte or puts stray frames in front
// of its replies; end to end with the real build/qarn, its point-of-sale port and gRPC.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/link_frame.h"
#include "service/base64.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/gateway_probes.h"
#include "support/gateway_rig.h"
#include "support/joining_thread.h"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::CommandBehaviour;
using test::GatewayRig;
using test::PosClient;
using test::RegisterStandin;

constexpr int kAlways = CommandBehaviour::kAlways;
// Sequence byte of the gateway's start-up request 29.
constexpr uint8_t kSeqFnInfo = 0x29;

CommandBehaviour lateBy(std::chrono::milliseconds delay) {
    CommandBehaviour behaviour;
    behaviour.delay = delay;
    return behaviour;
}

// Answers carry `seq` instead of the request's, and every repeat comes `repeatDelay` after the NAK.
CommandBehaviour alwaysWrongSeq(uint8_t seq, std::chrono::milliseconds repeatDelay) {
    CommandBehaviour behaviour;
    behaviour.wrongSeq = kAlways;
    behaviour.wrongSeqValue = seq;
    behaviour.repeatDelay = repeatDelay;
    return behaviour;
}

// The field 5 of a reply frame, or "" when it has none.
std::string field5(const Bytes& reply) {
    const ParsedReply parsed = parseReply(reply);
    return parsed.valid && parsed.fields.size() > 5 ? parsed.fields[5].str() : "";
}

std::string commandOf(const Bytes& reply) {
    return parseReply(reply).command;
}

// 97 is always answered with the sequence byte of 29 and every repeat comes 30 ms after its NAK;
// the other replies come 150 ms late. The repeat asked for by the last NAK of the given-up 97
// arrives while 29 is in flight, with 29's sequence byte: it must not be taken for 29's reply.
TEST(ReplyRouting, StartUpIgnoresTheLateRepeatOfAGivenUpRequest) {
    GatewayRig rig({1});
    RegisterStandin& standin = rig.standin(0);
    standin.setBehaviour("*", lateBy(150ms));
    standin.setBehaviour("97", alwaysWrongSeq(kSeqFnInfo, 30ms));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    ASSERT_TRUE(test::eventually([&] { return standin.requestsWith("23") > 0; }, 10s));
    EXPECT_EQ(rig.messagesWith("команды 29").size(), 0u);
    EXPECT_EQ(rig.messagesWith("КРИТИЧЕСКАЯ ОШИБКА").size(), 0u);

    grpc::ClientContext ctx;
    google::protobuf::Empty request;
    qarn_tspiot::EcrInfo info;
    ASSERT_TRUE(rig.stub().GetEcrInfo(&ctx, request, &info).ok());
    EXPECT_FALSE(info.has_error());
    EXPECT_EQ(info.fn_version(), "fn-1.2");  // from 29's own reply
    EXPECT_EQ(info.fn_free_memory(), 1000u);
}

// Client A's request is answered only with client B's sequence byte, its repeats 30 ms late;
// B's request is answered 150 ms late. B gets the reply to its own command; A gets nothing.
TEST(ReplyRouting, AClientNeverGetsTheLateRepeatOfAnotherClientsRequest) {
    GatewayRig rig({1});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    RegisterStandin& standin = rig.standin(0);
    constexpr uint8_t kSeqA = 0x41;
    constexpr uint8_t kSeqB = 0x42;
    standin.setBehaviour("31", alwaysWrongSeq(kSeqB, 30ms));
    standin.setBehaviour("32", lateBy(150ms));

    PosClient a;
    PosClient b;
    ASSERT_TRUE(a.connect(rig.posPort(0)));
    ASSERT_TRUE(b.connect(rig.posPort(0)));
    ASSERT_TRUE(a.send(test::clientFrame(kSeqA, "31")));
    ASSERT_TRUE(test::eventually([&] { return standin.requestsWith("31") == 1; }));
    ASSERT_TRUE(b.send(test::clientFrame(kSeqB, "32")));

    const std::optional<Bytes> replyB = b.receiveFrame(10s);
    ASSERT_TRUE(replyB);
    EXPECT_EQ(commandOf(*replyB), "32");
    EXPECT_EQ((*replyB)[1], kSeqB);
    EXPECT_FALSE(a.receiveFrame(1s)) << "A got a reply of another request";
}

// Clients that share one sequence byte, each sending requests with its own marker, which the
// register echoes, against a register that puts a stray frame in front of every reply (so every
// exchange has a NAK): no client ever receives another's marker, and nearly every request is
// answered. Two timings: the reply right behind the stray frame and the repeat 20 ms after the
// NAK; the reply 30 ms behind the stray frame (after the NAK) and the repeat 250 ms after it,
// later than the link's quiet period.
TEST(ReplyRouting, StrayFramesNeverHandAClientAnotherClientsReply) {
    struct Case {
        const char* name;
        std::chrono::milliseconds replyBehindStray;
        std::chrono::milliseconds repeatDelay;
        int clients;
        int requests;
    };
    for (const Case& row :
         {Case{"repeat at once", 0ms, 20ms, 3, 30}, Case{"slow repeat", 30ms, 250ms, 2, 15}}) {
        SCOPED_TRACE(row.name);
        GatewayRig rig({1});
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.waitForReady(1));
        CommandBehaviour behaviour;
        behaviour.stray = RegisterStandin::strayFrame({"stray"});
        if (row.replyBehindStray > 0ms) {
            behaviour.splitAt = {behaviour.stray.size()};
            behaviour.splitPause = row.replyBehindStray;
        }
        behaviour.repeatDelay = row.repeatDelay;
        behaviour.echo = true;
        rig.standin(0).setBehaviour("30", behaviour);

        constexpr uint8_t kSharedSeq = 0x50;
        std::atomic<int> foreign{0};
        std::vector<int> answered(static_cast<size_t>(row.clients), 0);
        std::vector<std::thread> clients;
        for (int c = 0; c < row.clients; ++c) {
            clients.emplace_back([&, c] {
                PosClient pos;
                if (!pos.connect(rig.posPort(0))) return;
                const std::string marker = "M" + std::to_string(c);
                for (int i = 0; i < row.requests; ++i) {
                    const std::string mine = marker + "-" + std::to_string(i);
                    const std::optional<Bytes> reply = test::posRequest(pos, kSharedSeq, "30", {mine}, 5s);
                    if (!reply) continue;
                    const std::string echoed = field5(*reply);
                    if (echoed.rfind(marker + "-", 0) != 0) ++foreign;
                    if (echoed == mine) ++answered[static_cast<size_t>(c)];
                }
            });
        }
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(foreign.load(), 0);
        for (int c = 0; c < row.clients; ++c) {
            EXPECT_GE(answered[static_cast<size_t>(c)], row.requests - 3) << "client " << c;
        }
    }
}

// Two exchanges with a NAK follow one another (a stray frame in front of each reply, the reply
// 30 ms behind it, so after the NAK), and the register repeats each reply 1.5 s after its NAK
// while it goes on answering. A third client's request, with the first client's sequence byte, is
// answered 2.5 s late, so both repeats arrive while it waits: it gets its own reply, never the
// first client's, and the first two got theirs.
TEST(ReplyRouting, TheLateRepeatOfAnEarlierExchangeWithANakAnswersNoLaterRequest) {
    GatewayRig rig({1});
    rig.setTimeoutsXml(0,
                       "<Timeouts responseMs=\"4000\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"60000\"/>");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    RegisterStandin& standin = rig.standin(0);
    CommandBehaviour strayThenReply;
    strayThenReply.stray = RegisterStandin::strayFrame({"stray"});
    strayThenReply.splitAt = {strayThenReply.stray.size()};
    strayThenReply.splitPause = 30ms;
    strayThenReply.repeatDelay = 1500ms;
    strayThenReply.repeatAside = true;
    standin.setBehaviour("30", strayThenReply);
    standin.setBehaviour("31", strayThenReply);
    standin.setBehaviour("32", lateBy(2500ms));

    constexpr uint8_t kSeqShared = 0x45;
    constexpr uint8_t kSeqOther = 0x46;
    const std::vector<std::pair<uint8_t, std::string>> requests{
        {kSeqShared, "30"}, {kSeqOther, "31"}, {kSeqShared, "32"}};
    std::vector<std::unique_ptr<PosClient>> clients;
    for (size_t i = 0; i < requests.size(); ++i) {
        clients.push_back(std::make_unique<PosClient>());
        ASSERT_TRUE(clients.back()->connect(rig.posPort(0)));
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& [seq, command] = requests[i];
        SCOPED_TRACE(command);
        const std::optional<Bytes> reply = test::posRequest(*clients[i], seq, command, {}, 10s);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(test::isReplyTo(*reply, seq, command)) << "command " << commandOf(*reply);
    }
    // Both repeats came while the third request waited, and were dropped.
    rig.sync();
    EXPECT_GE(rig.messagesWith("Повторы ответа ККТ после NAK отброшены").size(), 2u);
}

// The register answers the first request with a wrong sequence byte, so the gateway NAKs it and
// takes the repeat. A client that sends the very same request again at once gets the very same
// reply, within the reply wait of that NAK: it is the answer, not a late repeat, and the link is
// not re-opened for want of one. A third identical request is answered too.
TEST(ReplyRouting, TheSameRequestAgainAfterANakedExchangeIsAnswered) {
    GatewayRig rig({1});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    RegisterStandin& standin = rig.standin(0);
    CommandBehaviour onceWrong;
    onceWrong.wrongSeq = 1;
    standin.setBehaviour("30", onceWrong);
    const size_t from = rig.sync();

    constexpr uint8_t kSeq = 0x51;
    PosClient pos;
    ASSERT_TRUE(pos.connect(rig.posPort(0)));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::optional<Bytes> reply = test::posRequest(pos, kSeq, "30", {}, 5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(commandOf(*reply), "30");
        EXPECT_EQ((*reply)[1], kSeq);
    }
    EXPECT_EQ(standin.requestsWith("30"), 3u);
    const std::vector<test::ReceivedUnit> units = standin.units();
    EXPECT_TRUE(std::any_of(units.begin(), units.end(),
                            [](const test::ReceivedUnit& unit) { return unit.bytes == Bytes{NAK}; }));
    rig.sync();
    EXPECT_EQ(rig.messagesWith("Переподключение", from).size(), 0u);
}

// The poll's reply is NAKed once; with a reply wait (3 s) longer than the poll period (1 s), the
// next polls get the identical reply within the reply wait of that NAK. Each is an answer: the
// notices keep coming and the link is not re-opened.
TEST(ReplyRouting, IdenticalPollRepliesWithinTheReplyWaitOfANakAreAnswers) {
    GatewayRig rig({1}, 1000ms);
    rig.setTimeoutsXml(0,
                       "<Timeouts responseMs=\"3000\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"1000\"/>");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    RegisterStandin& standin = rig.standin(0);
    const size_t from = rig.sync();
    CommandBehaviour onceWrong;
    onceWrong.wrongSeq = 1;
    standin.setBehaviour("98 FF", onceWrong);
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::vector<test::ReceivedUnit> units = standin.units();
            return std::any_of(units.begin(), units.end(),
                               [](const test::ReceivedUnit& unit) { return unit.bytes == Bytes{NAK}; });
        },
        10s));
    const size_t afterNak = rig.sync();
    EXPECT_EQ(rig.waitForMessages("ISM notice method", 4, afterNak, 15s).size(), 4u);
    EXPECT_EQ(rig.messagesWith("Переподключение", from).size(), 0u);
}

// The two requests of a crypto chain go out back to back, whatever a point-of-sale client sends
// meanwhile.
TEST(ReplyRouting, ChainRequestsGoOutBackToBack) {
    GatewayRig rig({1});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    std::atomic<bool> done{false};
    const auto sendUntilDone = [&] {
        PosClient pos;
        if (!pos.connect(rig.posPort(0))) return;
        for (uint8_t seq = 0x20; !done; seq = static_cast<uint8_t>(seq == 0x7F ? 0x20 : seq + 1)) {
            if (!test::posRequest(pos, seq, test::kPlainCommand, {}, 5s)) break;
        }
    };
    test::JoiningThread client([&] { done = true; }, sendUntilDone);
    for (int i = 0; i < 10; ++i) {
        grpc::ClientContext encryptCtx;
        qarn_tspiot::EncryptedData request;
        request.set_data(base64Encode(test::bytesOf("chain " + std::to_string(i))));
        qarn_tspiot::EncryptedData encrypted;
        ASSERT_TRUE(rig.stub().EncryptData(&encryptCtx, request, &encrypted).ok());
        ASSERT_FALSE(encrypted.has_error()) << encrypted.DebugString();
        grpc::ClientContext decryptCtx;
        qarn_tspiot::EncryptedData decrypted;
        ASSERT_TRUE(rig.stub().DecryptData(&decryptCtx, encrypted, &decrypted).ok());
        ASSERT_FALSE(decrypted.has_error()) << decrypted.DebugString();
    }
    client.join();
    // A decryption's B2 goes out after its caller has had the result with B6.
    ASSERT_TRUE(test::eventually([&] { return rig.standin(0).requestsWith("98", "B2") == 10; }));

    const std::vector<test::ReceivedUnit> units = rig.standin(0).units();
    size_t chains = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const std::vector<FrameField> fields = parseFields(units[i].bytes);
        if (fields.size() < 2 || fields[0].str() != "98") continue;
        const std::string sub = fields[1].str();
        if (sub != "B1" && sub != "B6") continue;
        ++chains;
        ASSERT_LT(i + 1, units.size());
        const std::vector<FrameField> next = parseFields(units[i + 1].bytes);
        ASSERT_GE(next.size(), 2u);
        EXPECT_EQ(next[0].str() + " " + next[1].str(), sub == "B1" ? "98 B5" : "98 B2");
    }
    EXPECT_EQ(chains, 20u);
}

}  // namespace
}  // namespace qarn
