// Event streams of the real build/qarn: events raised by the register poll reach the
// subscribers of their stream; the streams that nothing writes to stay silent.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gateway_rig.h"
#include "support/grpc_subscription.h"

namespace qarn {
namespace {

using google::protobuf::Empty;
using qarn_tspiot::ImcCheckSettings;
using qarn_tspiot::IsmNoticeData;
using qarn_tspiot::TSPIOTService;
using test::GatewayRig;
using test::Subscription;
using Stub = TSPIOTService::Stub;

// Waits until `count` subscription lines of this text have been logged.
bool subscribed(GatewayRig& rig, const std::string& line, size_t count = 1) {
    return rig.waitForMessages("[INFO] [gRPC] Client subscribed to " + line, count).size() == count;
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
