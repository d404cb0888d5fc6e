// gRPC subscribers that misbehave, end to end: they subscribe and cancel by the dozen, vanish with
// their process, or keep their call open and stop reading it. The process stays up and answers
// gRPC, the subscribers that behave go on receiving events once the others are gone, the
// registers are Ready, and the process's descriptors and threads come back to where they were.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/fault_fixture.h"
#include "support/gateway_probes.h"
#include "support/grpc_subscription.h"

namespace qarn {
namespace {

using google::protobuf::Empty;
using qarn_tspiot::IsmNoticeData;
using qarn_tspiot::TSPIOTService;
using test::GatewayRig;
using test::Subscription;
using Stub = TSPIOTService::Stub;

// Every register raises a notice event at every poll.
constexpr std::chrono::milliseconds kPollPeriod{50};

class SubscriberFaults : public test::GatewayFaultTest {
protected:
    SubscriberFaults() : GatewayFaultTest(kPollPeriod) {}

    // A subscriber that behaves still receives notices, and everything else has recovered.
    void expectRecovered() {
        Subscription<IsmNoticeData> witness(rig.stub(), &Stub::SubscribeToIsmNoticeEvents);
        EXPECT_TRUE(witness.waitFor(3));
        witness.cancel();
        GatewayFaultTest::expectRecovered();
    }
};

// Forty subscriptions over five streams, opened together and cancelled together, three times.
TEST_F(SubscriberFaults, SubscribeAndCancelByTheDozen) {
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Subscription<IsmNoticeData>>> notices;
        std::vector<std::unique_ptr<Subscription<qarn_tspiot::Error>>> errors;
        std::vector<std::unique_ptr<Subscription<Empty>>> shifts;
        std::vector<std::unique_ptr<Subscription<qarn_tspiot::ReceiptImcData>>> receipts;
        for (int i = 0; i < 10; ++i) {
            notices.push_back(
                std::make_unique<Subscription<IsmNoticeData>>(rig.stub(), &Stub::SubscribeToIsmNoticeEvents));
            errors.push_back(
                std::make_unique<Subscription<qarn_tspiot::Error>>(rig.stub(), &Stub::SubscribeToEcrErrors));
            shifts.push_back(std::make_unique<Subscription<Empty>>(
                rig.stub(),
                i % 2 == 0 ? &Stub::SubscribeToShiftOpeningEvents : &Stub::SubscribeToShiftClosingEvents));
            receipts.push_back(std::make_unique<Subscription<qarn_tspiot::ReceiptImcData>>(
                rig.stub(), &Stub::SubscribeToReceiptData));
        }
        for (const auto& subscription : notices) EXPECT_TRUE(subscription->waitFor(2));
        EXPECT_TRUE(test::gatewayAlive(rig, 2));
    }
    expectRecovered();
}

// Followers in processes of their own (qarn-client follow) that are killed while subscribed: the
// gateway learns it from the lost connection alone.
TEST_F(SubscriberFaults, SubscribersThatVanish) {
    const std::string server = "127.0.0.1:" + std::to_string(rig.serverPort());
    for (int i = 0; i < 10; ++i) {
        test::QarnProcess follower(std::nullopt);
        follower.start(QARN_CLIENT_BINARY, {"--server", server, "follow", i % 2 == 0 ? "notices" : "errors"});
        if (i % 2 == 0) {
            ASSERT_TRUE(follower.waitForLine("SubscribeToIsmNoticeEvents {")) << follower.output();
        } else {
            ASSERT_TRUE(rig.qarn().waitForLine("[gRPC] Client subscribed to ECR errors"));
        }
    }  // each follower is killed (SIGKILL) as it goes out of scope
    expectRecovered();
}

// A subscriber that keeps its call open and reads nothing, with a small flow-control window, and
// then leaves while the gateway's write to it is blocked: that write ends with the call, and its
// thread and descriptor go. Meanwhile the subscriber that reads, the registers and the register
// queries go on.
TEST_F(SubscriberFaults, SubscriberThatStopsReading) {
    {
        grpc::ChannelArguments narrow;
        narrow.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        narrow.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
        const std::unique_ptr<test::GrpcClient> stalledClient = rig.newClient(narrow);
        grpc::ClientContext stalled;
        const auto reader = stalledClient->stub().SubscribeToIsmNoticeEvents(&stalled, Empty());
        Subscription<IsmNoticeData> reading(rig.stub(), &Stub::SubscribeToIsmNoticeEvents);
        // Two registers raise 40 notices a second; about 20 fill the stalled call's window.
        EXPECT_TRUE(reading.waitFor(100));
        EXPECT_TRUE(test::gatewayAlive(rig, 2));
        EXPECT_TRUE(test::proxyRoundTrip(rig, 0));
        stalled.TryCancel();
        for (IsmNoticeData unread; reader->Read(&unread);) {
        }
        reader->Finish();
    }
    expectRecovered();
}

}  // namespace
}  // namespace qarn
