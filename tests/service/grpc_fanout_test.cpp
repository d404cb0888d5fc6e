// The event streams of GrpcServerImpl in-process, on a real gRPC server over loopback: the
// messages and log lines of the notify operations, and events raised from several threads while
// subscribers come and go.
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/device_manager.h"
#include "service/grpc_server.h"
#include "support/grpc_client.h"
#include "support/grpc_subscription.h"
#include "support/log_capture.h"

namespace qarn {
namespace {

using google::protobuf::Empty;
using Stub = qarn_tspiot::TSPIOTService::Stub;
using test::Subscription;

// The service on an empty registry, served on a free loopback port, with a client of it.
class GrpcFanout : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, and AddListeningPort writes the chosen one into
    // `port` once BuildAndStart has bound it. The client connects before any test subscribes.
    void SetUp() override {
        int port = 0;
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
        client = std::make_unique<test::GrpcClient>(static_cast<uint16_t>(port));
        ASSERT_TRUE(client->waitForConnected());
    }
    // Calls still open are cancelled at once; their handlers have returned when this ends.
    void TearDown() override {
        if (server) server->Shutdown(std::chrono::system_clock::now());
    }

    Stub& stub() { return client->stub(); }
    // Waits until the server's log line has appeared `count` times, because opening a stream gives
    // the client no sign that the handler is listening; the tests raise events only after this
    // returns.
    bool subscribed(const std::string& stream, size_t count = 1) {
        return log.waitFor("[gRPC] Client subscribed to " + stream, count);
    }

    test::LogCapture log;
    DeviceManager manager;
    GrpcServerImpl service{manager};
    // Declared after `service` so that it is destroyed first, since a gRPC server must not outlive
    // a service registered with it.
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<test::GrpcClient> client;
};

// A frame with only its marking code set; every other field keeps its default.
ImcDataFrame record(const std::string& ki) {
    ImcDataFrame frame;
    frame.data.imcParams.ki = ki;
    return frame;
}

TEST_F(GrpcFanout, NotifyOperationsBuildTheirMessagesAndLogLines) {
    Subscription<qarn_tspiot::ReceiptImcData> receipts(stub(), &Stub::SubscribeToReceiptData);
    Subscription<qarn_tspiot::ImcCheckSettings> settings(stub(), &Stub::SubscribeToSettings);
    Subscription<qarn_tspiot::Error> errors(stub(), &Stub::SubscribeToEcrErrors);
    ASSERT_TRUE(subscribed("receipt data"));
    ASSERT_TRUE(subscribed("imc check settings"));
    ASSERT_TRUE(subscribed("ECR errors"));

    // A marking code that is not UTF-8 still reaches the subscriber, readable, with U+FFFD.
    std::vector<ImcDataFrame> frames{record("0104600439931256"), record("01\xFF"
                                                                        "21")};
    // 4294967295, the largest 32-bit unsigned value, checks that the receipt id is carried without
    // narrowing.
    service.notifyReceiptClosed(4294967295u, "1", frames);
    std::vector<ImcDataFrame> none;
    // A receipt with no codes still reaches subscribers, with an empty imc list and no ki log
    // lines.
    service.notifyReceiptClosed(7, "0", none);
    // A timeout of 0 must still be sent as set; has_cdn_codes_check_timeout below tells it apart
    // from an absent field.
    service.notifyImcCheckSettings(0, 300);
    // Angle brackets and Cyrillic text pass through to the message unchanged, and the log line
    // wraps the message in its own brackets.
    service.notifyEcrError(0x6E, "a <b> c", "ККТ");

    ASSERT_TRUE(receipts.waitFor(2));
    const auto got = receipts.received();
    EXPECT_EQ(got[0].receipt_id(), 4294967295u);
    EXPECT_EQ(got[0].ofd_status(), "1");
    ASSERT_EQ(got[0].imc_size(), 2);
    EXPECT_EQ(got[0].imc(0).cis(), "0104600439931256");
    // The byte 0xFF became EF BF BD, the UTF-8 form of U+FFFD, while the valid bytes around it
    // stay.
    EXPECT_EQ(got[0].imc(1).cis(),
              "01\xEF\xBF\xBD"
              "21");
    EXPECT_EQ(got[0].imc(1).ofd_status(), "");
    EXPECT_EQ(got[1].receipt_id(), 7u);
    EXPECT_EQ(got[1].ofd_status(), "0");
    EXPECT_EQ(got[1].imc_size(), 0);

    ASSERT_TRUE(settings.waitFor(1));
    const qarn_tspiot::ImcCheckSettings sent = settings.received()[0];
    EXPECT_TRUE(sent.has_cdn_codes_check_timeout());
    EXPECT_EQ(sent.cdn_codes_check_timeout(), 0u);
    EXPECT_EQ(sent.cdn_health_check_timeout(), 300u);

    ASSERT_TRUE(errors.waitFor(1));
    const qarn_tspiot::Error error = errors.received()[0];
    EXPECT_EQ(error.code(), 0x6Eu);
    EXPECT_EQ(error.message(), "a <b> c");
    EXPECT_EQ(error.module(), "ККТ");

    const std::vector<std::string> lines = log.messages();
    const long first = log.indexOf("[EVENT] Receipt closed");
    ASSERT_GE(first, 0);
    // Nine lines from the first event. Six are for the first receipt: the warning comes just
    // before the ki it concerns, which the log prints with its raw byte. The other three are for
    // the second receipt, which has no ki.
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + first, lines.begin() + first + 9),
        (std::vector<std::string>{
            "[INFO] [EVENT] Receipt closed, notifying subscribers", "[INFO] [RECEIPT] Receipt id 4294967295",
            "[INFO] [RECEIPT] ofdStatus 1", "[INFO] [RECEIPT] ki 0104600439931256",
            "[WARN] [RECEIPT] ki is not valid UTF-8; its invalid bytes are sent as U+FFFD",
            "[INFO] [RECEIPT] ki 01\xFF"
            "21",
            "[INFO] [EVENT] Receipt closed, notifying subscribers", "[INFO] [RECEIPT] Receipt id 7",
            "[INFO] [RECEIPT] ofdStatus 0"}));
    EXPECT_EQ(log.count("[INFO] [EVENT] IMC check settings, notifying subscribers"), 1u);
    EXPECT_EQ(log.count("[INFO] [EVENT] Sending error <a <b> c> to subscribers"), 1u);
}

// Several registers raise events at once while other calls subscribe and leave: every call that
// stays open gets every event exactly once.
TEST_F(GrpcFanout, ConcurrentEventsReachEveryOpenCallOnce) {
    // Each staying subscription expects 4 × 25 = 100 shift-opening events.
    constexpr int kRaisers = 4;
    constexpr int kEventsEach = 25;
    std::vector<std::unique_ptr<Subscription<Empty>>> staying;
    for (int i = 0; i < 3; ++i) {
        staying.push_back(
            std::make_unique<Subscription<Empty>>(stub(), &Stub::SubscribeToShiftOpeningEvents));
    }
    ASSERT_TRUE(subscribed("shift opening events", 3));

    std::atomic<bool> raising{true};
    // Opens and drops two subscriptions per loop, one on the stream being raised and one on
    // errors, so that subscribers come and go while the raisers fan events out.
    std::thread churn([&] {
        while (raising) {
            Subscription<Empty> passing(stub(), &Stub::SubscribeToShiftOpeningEvents);
            Subscription<qarn_tspiot::Error> errors(stub(), &Stub::SubscribeToEcrErrors);
        }
    });
    std::vector<std::thread> raisers;
    for (int r = 0; r < kRaisers; ++r) {
        raisers.emplace_back([this, r] {
            for (int i = 0; i < kEventsEach; ++i) {
                service.notifyShiftOpened();
                service.notifyEcrError(static_cast<uint32_t>(r), "raised", "ККТ");
            }
        });
    }
    for (std::thread& t : raisers) t.join();
    // Set only after every raiser has joined, so the churn lasts the whole time events are raised.
    raising = false;
    churn.join();

    for (const auto& subscription : staying) {
        EXPECT_TRUE(subscription->waitFor(kRaisers * kEventsEach));
        subscription->cancel();
        // Exactly 100 after waiting for 100, with every raiser finished, also fails on an event
        // delivered twice.
        EXPECT_EQ(subscription->received().size(), static_cast<size_t>(kRaisers * kEventsEach));
    }
}

}  // namespace
}  // namespace qarn
