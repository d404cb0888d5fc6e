// Event streams of the real build/qarn: events raised by real point-of-sale traffic through the
// proxy port and by the register poll reach the subscribers of their streams, every open call
// gets each event once, a call gets only the events raised while it is open, and the streams
// that nothing writes to stay silent.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/imc_records.h"
#include "driver/kkt_errors.h"
#include "support/gateway_rig.h"
#include "support/grpc_subscription.h"

namespace qarn {
namespace {

using google::protobuf::Empty;
using qarn_tspiot::CashierInfo;
using qarn_tspiot::Error;
using qarn_tspiot::ImcCheckSettings;
using qarn_tspiot::ImcData;
using qarn_tspiot::IsmNoticeData;
using qarn_tspiot::ReceiptImcData;
using qarn_tspiot::TSPIOTService;
using test::CommandBehaviour;
using test::GatewayRig;
using test::PosClient;
using test::Subscription;
using Stub = TSPIOTService::Stub;

const std::string kKi =
    "0104600439931256\x1D"
    "21ABCDEF";
// "Иванов" and "Петров" as the register's CP866 bytes.
const std::string kIvanovCp866 = "\x88\xA2\xA0\xAD\xAE\xA2";
const std::string kPetrovCp866 = "\x8F\xA5\xE2\xE0\xAE\xA2";

std::string hexOf(const std::string& text) {
    return bytesToHex(Bytes(text.begin(), text.end()));
}

// The error code field of the gateway's answer to a point-of-sale request.
std::string answerCode(PosClient& pos, uint8_t seq, const std::string& command,
                       const std::vector<std::string>& fields) {
    return test::errorField(test::posRequest(pos, seq, command, fields));
}

// Commands 0x02 (shift opening) and 0x31 (shift closing) carry the cashier in field 3.
std::vector<std::string> shiftFields(const std::string& cashier) {
    return {"00", "00", cashier, "00", "00"};
}

CashierInfo cashier(const std::string& name, const std::string& vatin) {
    CashierInfo info;
    info.set_operator_name(name);
    info.set_operator_vatin(vatin);
    return info;
}

template <typename Message>
std::vector<std::string> texts(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(m.ShortDebugString());
    return out;
}

// Waits until `count` subscription lines of this text have been logged.
bool subscribed(GatewayRig& rig, const std::string& line, size_t count = 1) {
    return rig.waitForMessages("[INFO] [gRPC] Client subscribed to " + line, count).size() == count;
}

TEST(GrpcSubscriptions, PointOfSaleTrafficReachesTheSubscribersOfEachStream) {
    GatewayRig rig({1});
    CommandBehaviour registerError;
    registerError.errorCode = 0x0E;
    rig.standin(0).setBehaviour("55", registerError);
    CommandBehaviour driveError;
    driveError.errorCode = 0x7C;
    rig.standin(0).setBehaviour("56", driveError);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));

    Stub& stub = rig.stub();
    Subscription<CashierInfo> cashiers(stub, &Stub::SubscribeToCashierRegistrationEvents);
    Subscription<Empty> opened(stub, &Stub::SubscribeToShiftOpeningEvents);
    Subscription<Empty> closed(stub, &Stub::SubscribeToShiftClosingEvents);
    Subscription<ImcData> local(stub, &Stub::SubscribeToImcLocalMethodsEvents);
    Subscription<ImcData> online(stub, &Stub::SubscribeToImcOnlineMethodsEvents);
    Subscription<ReceiptImcData> receipts(stub, &Stub::SubscribeToReceiptData);
    Subscription<Error> errors(stub, &Stub::SubscribeToEcrErrors);
    for (const char* line : {"cashier registration events", "shift opening events", "shift closing  events",
                             "local methods events", "online methods events", "receipt data", "ECR errors"}) {
        ASSERT_TRUE(subscribed(rig, line)) << line;
    }

    PosClient pos;
    ASSERT_TRUE(pos.connect(rig.posPort(0)));
    ASSERT_EQ(answerCode(pos, 0x21, "02", shiftFields(kIvanovCp866 + "|500100732259")), "0000");
    ASSERT_EQ(answerCode(pos, 0x22, "26", {"00", hexOf(kKi)}), "0000");
    ASSERT_EQ(answerCode(pos, 0x23, "14", {"00"}), "0000");
    ASSERT_EQ(answerCode(pos, 0x24, "21", {"00", hexOf(kKi)}), "0000");
    ASSERT_EQ(answerCode(pos, 0x25, "14", {"00"}), "0000");
    ASSERT_EQ(answerCode(pos, 0x26, "25", {"00"}), "0000");
    ASSERT_EQ(answerCode(pos, 0x27, "55", {}), "0E00");
    ASSERT_EQ(answerCode(pos, 0x28, "56", {}), "7C00");
    ASSERT_EQ(answerCode(pos, 0x29, "31", shiftFields(kIvanovCp866 + "|500100732259")), "0000");

    ASSERT_TRUE(cashiers.waitFor(1));
    EXPECT_EQ(texts(cashiers.received()), texts(std::vector<CashierInfo>{cashier("Иванов", "500100732259")}));
    ASSERT_TRUE(opened.waitFor(1));
    ASSERT_TRUE(closed.waitFor(1));

    ASSERT_TRUE(local.waitFor(1));
    ASSERT_EQ(local.received().size(), 1u);
    EXPECT_EQ(local.received()[0].json_data(), imcLocalJson({makeImcDataFrame(kKi, 0x03, 0x00)}));

    ASSERT_TRUE(online.waitFor(1));
    const std::string onlineJson = online.received()[0].json_data();
    EXPECT_NE(onlineJson.find("\"onlineValidation\""), std::string::npos) << onlineJson;
    EXPECT_NE(onlineJson.find("21ABCDEF"), std::string::npos) << onlineJson;

    // The first receipt has the record as made; after 0x21 the record needs an online check.
    ASSERT_TRUE(receipts.waitFor(2));
    const std::vector<ReceiptImcData> got = receipts.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].receipt_id(), got[0].receipt_id() + 1);
    const std::vector<std::pair<ReceiptImcData, std::string>> expectedStatus{{got[0], "0"}, {got[1], "1"}};
    for (const auto& [receipt, status] : expectedStatus) {
        EXPECT_EQ(receipt.ofd_status(), status);
        ASSERT_EQ(receipt.imc_size(), 1);
        EXPECT_EQ(receipt.imc(0).cis(), kKi);
        EXPECT_EQ(receipt.imc(0).ofd_status(), "");
    }

    ASSERT_TRUE(errors.waitFor(2));
    std::vector<Error> expectedErrors(2);
    expectedErrors[0].set_code(0x0E);
    expectedErrors[0].set_message(kktErrorText(0x0E));
    expectedErrors[0].set_module("ККТ");
    expectedErrors[1].set_code(0x0C);
    expectedErrors[1].set_message(kktErrorText(0x7C));
    expectedErrors[1].set_module("ФН");
    EXPECT_EQ(texts(errors.received()), texts(expectedErrors));

    rig.sync();
    const std::string id = std::to_string(got[1].receipt_id());
    EXPECT_EQ(rig.messagesWith("[RECEIPT]"),
              (std::vector<std::string>{"[INFO] [RECEIPT] Receipt id " + std::to_string(got[0].receipt_id()),
                                        "[INFO] [RECEIPT] ofdStatus 0", "[INFO] [RECEIPT] ki " + kKi,
                                        "[INFO] [RECEIPT] Receipt id " + id, "[INFO] [RECEIPT] ofdStatus 1",
                                        "[INFO] [RECEIPT] ki " + kKi}));
    std::vector<std::string> events;  // the poll's notices aside
    for (const std::string& line : rig.messagesWith("[EVENT]")) {
        if (line.find("ISM notice") == std::string::npos) events.push_back(line);
    }
    EXPECT_EQ(events, (std::vector<std::string>{
                          "[INFO] [EVENT] Cashier registration, notifying subscribers",
                          "[INFO] [EVENT] Shift opened, notifying subscribers",
                          "[INFO] [EVENT] Local method, notifying subscribers",
                          "[INFO] [EVENT] Receipt closed, notifying subscribers",
                          "[INFO] [EVENT] Receipt closed, notifying subscribers",
                          "[INFO] [EVENT] Online method, notifying subscribers",
                          "[INFO] [EVENT] Sending error <" + kktErrorText(0x0E) + "> to subscribers",
                          "[INFO] [EVENT] Sending error <" + kktErrorText(0x7C) + "> to subscribers",
                          "[INFO] [EVENT] Shift closed, notifying subscribers"}));
    // The documents span several lines of the log.
    const std::string out = rig.qarn().output();
    EXPECT_NE(out.find("[INFO] [JSON] " + local.received()[0].json_data() + "\n"), std::string::npos);
    EXPECT_NE(out.find("[INFO] [JSON] " + onlineJson + "\n"), std::string::npos);
}

// The poll's notice, with its times in the process's local time (UTC here).
TEST(GrpcSubscriptions, IsmNoticeOfThePollReachesItsSubscribers) {
    GatewayRig rig({1}, std::chrono::milliseconds(200));
    ASSERT_TRUE(rig.start());
    Subscription<IsmNoticeData> notices(rig.stub(), &Stub::SubscribeToIsmNoticeEvents);
    ASSERT_TRUE(subscribed(rig, "notice events"));
    ASSERT_TRUE(notices.waitFor(2));

    IsmNoticeData expected;
    expected.set_issue_date("2023-09-12 06:06:56");
    expected.set_send_date("2024-10-04 14:11:12");
    expected.set_notice_id(1);
    EXPECT_EQ(notices.received()[0].ShortDebugString(), expected.ShortDebugString());
    EXPECT_EQ(notices.received()[1].ShortDebugString(), expected.ShortDebugString());
    EXPECT_FALSE(rig.waitForMessages("[INFO] [EVENT] ISM notice method, notifying subscribers", 2).empty());
}

// Two calls of one RPC each get every event; a call opened after an event gets nothing of it.
TEST(GrpcSubscriptions, EachOpenCallGetsTheEventsRaisedWhileItIsOpen) {
    GatewayRig rig({1});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    Stub& stub = rig.stub();
    PosClient pos;
    ASSERT_TRUE(pos.connect(rig.posPort(0)));

    Subscription<Empty> first(stub, &Stub::SubscribeToShiftOpeningEvents);
    Subscription<Empty> second(stub, &Stub::SubscribeToShiftOpeningEvents);
    Subscription<CashierInfo> early(stub, &Stub::SubscribeToCashierRegistrationEvents);
    ASSERT_TRUE(subscribed(rig, "shift opening events", 2));
    ASSERT_TRUE(subscribed(rig, "cashier registration events"));
    ASSERT_EQ(answerCode(pos, 0x31, "02", shiftFields(kIvanovCp866 + "|500100732259")), "0000");
    ASSERT_TRUE(first.waitFor(1));
    ASSERT_TRUE(second.waitFor(1));
    ASSERT_TRUE(early.waitFor(1));

    Subscription<CashierInfo> late(stub, &Stub::SubscribeToCashierRegistrationEvents);
    ASSERT_TRUE(subscribed(rig, "cashier registration events", 2));
    ASSERT_EQ(answerCode(pos, 0x32, "02", shiftFields(kPetrovCp866 + "|7707083893")), "0000");
    ASSERT_TRUE(early.waitFor(2));
    ASSERT_TRUE(late.waitFor(1));
    ASSERT_TRUE(first.waitFor(2));
    ASSERT_TRUE(second.waitFor(2));

    const CashierInfo ivanov = cashier("Иванов", "500100732259");
    const CashierInfo petrov = cashier("Петров", "7707083893");
    EXPECT_EQ(texts(early.received()), texts(std::vector<CashierInfo>{ivanov, petrov}));
    EXPECT_EQ(texts(late.received()), texts(std::vector<CashierInfo>{petrov}));
    rig.sync();
    EXPECT_EQ(first.received().size(), 2u);
    EXPECT_EQ(second.received().size(), 2u);
}

// A cancelled call leaves its list: the next error goes to the remaining subscriber only, and
// no write to the cancelled call is attempted.
TEST(GrpcSubscriptions, ACancelledSubscriberIsRemoved) {
    GatewayRig rig({1});
    CommandBehaviour registerError;
    registerError.errorCode = 0x0E;
    rig.standin(0).setBehaviour("55", registerError);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));

    auto leaving = std::make_unique<Subscription<Error>>(rig.stub(), &Stub::SubscribeToEcrErrors);
    Subscription<Error> staying(rig.stub(), &Stub::SubscribeToEcrErrors);
    ASSERT_TRUE(subscribed(rig, "ECR errors", 2));
    EXPECT_EQ(leaving->cancel().error_code(), grpc::StatusCode::CANCELLED);
    const size_t unsubscribed =
        rig.waitForMessages("[INFO] [gRPC] Client unsubscribed from errors", 1).size();
    ASSERT_EQ(unsubscribed, 1u);
    const size_t before = rig.sync();

    PosClient pos;
    ASSERT_TRUE(pos.connect(rig.posPort(0)));
    ASSERT_EQ(answerCode(pos, 0x41, "55", {}), "0E00");
    ASSERT_TRUE(staying.waitFor(1));
    EXPECT_EQ(leaving->received().size(), 0u);
    rig.sync();
    EXPECT_EQ(rig.messagesWith("[EVENT] Sending error <", before).size(), 1u);
    EXPECT_EQ(rig.messagesWith("Failed to send error to subscriber", before).size(), 0u);
}

// A client that keeps its call open but never reads: the gateway's writes to it block once its
// flow-control window is full, and when 1024 messages wait for it, it is dropped with a WARN line
// and its call cancelled. Meanwhile every point-of-sale request is answered, the other
// subscriber gets every event, and subscriptions and unary calls are served.
TEST(GrpcSubscriptions, ASubscriberThatStopsReadingIsDroppedAndHoldsUpNothing) {
    constexpr size_t kPendingLimit = 1024;
    // A narrow stream window that never grows: only a few messages fit in before writes block.
    constexpr int kWindowBytes = 1024;
    constexpr size_t kEvents = kPendingLimit + 256;
    GatewayRig rig({1});
    CommandBehaviour registerError;
    registerError.errorCode = 0x0E;
    rig.standin(0).setBehaviour("55", registerError);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));

    grpc::ChannelArguments narrow;
    narrow.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kWindowBytes);
    narrow.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    const std::unique_ptr<test::GrpcClient> stalledClient = rig.newClient(narrow);
    grpc::ClientContext stalledContext;
    const std::unique_ptr<grpc::ClientReader<Error>> stalled =
        stalledClient->stub().SubscribeToEcrErrors(&stalledContext, Empty());
    ASSERT_TRUE(subscribed(rig, "ECR errors"));
    Subscription<Error> reading(rig.stub(), &Stub::SubscribeToEcrErrors);
    ASSERT_TRUE(subscribed(rig, "ECR errors", 2));

    PosClient pos;
    ASSERT_TRUE(pos.connect(rig.posPort(0)));
    for (size_t i = 0; i < kEvents; ++i) {
        ASSERT_EQ(answerCode(pos, static_cast<uint8_t>(0x20 + i % 0x5F), "55", {}), "0E00")
            << "request " << i;
        if (i % 256 == 255) {
            grpc::ClientContext ctx;
            qarn_tspiot::EcrInfo info;
            ASSERT_TRUE(rig.stub().GetEcrInfo(&ctx, Empty(), &info).ok()) << "after request " << i;
            Subscription<Empty> passing(rig.stub(), &Stub::SubscribeToShiftOpeningEvents);
            ASSERT_TRUE(subscribed(rig, "shift opening events", (i + 1) / 256)) << "after request " << i;
        }
    }
    ASSERT_TRUE(reading.waitFor(kEvents));
    EXPECT_EQ(reading.received().size(), kEvents);

    const std::vector<std::string> warned = rig.waitForMessages(" не забирает события", 1);
    ASSERT_EQ(warned.size(), 1u);
    const std::string prefix = "[WARN] [gRPC] Подписчик ipv4:127.0.0.1:";
    const std::string suffix =
        " потока SubscribeToEcrErrors не забирает события: вызов отменён, не отправлено событий: 1024";
    EXPECT_EQ(warned[0].substr(0, prefix.size()), prefix) << warned[0];
    EXPECT_EQ(warned[0].substr(warned[0].size() - suffix.size()), suffix) << warned[0];
    ASSERT_EQ(rig.waitForMessages("[INFO] [gRPC] Client unsubscribed from errors", 1).size(), 1u);

    // What was in flight before the writes blocked is still readable; then the call ends.
    size_t delivered = 0;
    for (Error message; stalled->Read(&message);) ++delivered;
    EXPECT_EQ(stalled->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_LT(delivered, kEvents - kPendingLimit);
}

// Nothing writes to these two streams: they stay silent, SetImcPermission included, and end
// when the client cancels them.
TEST(GrpcSubscriptions, PermissionAndSettingsStreamsStaySilent) {
    GatewayRig rig({1}, std::chrono::milliseconds(200));
    ASSERT_TRUE(rig.start());
    Subscription<Empty> permissions(rig.stub(), &Stub::SubscribeToImcPermissionRequests);
    Subscription<ImcCheckSettings> settings(rig.stub(), &Stub::SubscribeToSettings);
    Subscription<IsmNoticeData> notices(rig.stub(), &Stub::SubscribeToIsmNoticeEvents);
    ASSERT_TRUE(subscribed(rig, "imc permission requests"));
    ASSERT_TRUE(subscribed(rig, "imc check settings"));
    ASSERT_TRUE(subscribed(rig, "notice events"));

    for (const bool success : {true, false}) {
        grpc::ClientContext ctx;
        qarn_tspiot::ImcPermission permission;
        permission.set_success(success);
        permission.set_reason("reason text");
        Empty reply;
        EXPECT_TRUE(rig.stub().SetImcPermission(&ctx, permission, &reply).ok());
    }
    // Events keep flowing on another stream meanwhile.
    ASSERT_TRUE(notices.waitFor(2));

    EXPECT_EQ(permissions.cancel().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(settings.cancel().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(permissions.received().empty());
    EXPECT_TRUE(settings.received().empty());
    rig.sync();
    EXPECT_EQ(rig.messagesWith("SetImcPermission"),
              (std::vector<std::string>{"[INFO] [gRPC] SetImcPermission: ALLOWED",
                                        "[INFO] [gRPC] SetImcPermission: DENIED"}));
    EXPECT_EQ(rig.messagesWith("reason text").size(), 0u);
}

}  // namespace
}  // namespace qarn
