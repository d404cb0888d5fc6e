// The qarn-client tool against the real build/qarn and a register stand-in: what a newcomer
// types after `make run`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gateway_probes.h"

namespace qarn {
namespace {

using test::GatewayRig;
using test::QarnProcess;

class QarnClient : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.waitForReady(1));
    }

    // Runs qarn-client against the gateway with `arguments`; its output once it has ended.
    std::string run(const std::vector<std::string>& arguments, int expectedStatus = 0) {
        std::vector<std::string> all{"--server", "127.0.0.1:" + std::to_string(rig.serverPort())};
        all.insert(all.end(), arguments.begin(), arguments.end());
        QarnProcess client(std::nullopt);
        client.start(QARN_CLIENT_BINARY, all);
        EXPECT_EQ(client.waitForExit(), expectedStatus) << arguments[0];
        return client.output();
    }

    GatewayRig rig{{1}, std::chrono::milliseconds(100)};
};

TEST_F(QarnClient, ListsInfoAndConnect) {
    const std::string list = run({"list"});
    EXPECT_NE(list.find("1 register(s), in ascending id order (the list carries no ids)\n"
                        "--- entry 1 of 1, serial 0000000000000777\n"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("ecr_serial: \"0000000000000777\""), std::string::npos) << list;
    EXPECT_NE(list.find("developer: \"АО ТОРВЕЛ\""), std::string::npos) << list;

    const std::string info = run({"info"});
    EXPECT_NE(info.find("fn_serial: \"9960440300012345\""), std::string::npos) << info;
    EXPECT_NE(info.find("model_name: \"Standin-01\""), std::string::npos) << info;

    EXPECT_EQ(run({"connect", "0000000000000777"}), "register 0000000000000777 is connected\n");
    const std::string missing = run({"connect", "nope"}, 1);
    EXPECT_NE(missing.find("message: \"ECR not found\""), std::string::npos) << missing;
    run({"follow", "no-such-stream"}, 2);
}

TEST_F(QarnClient, FollowPrintsEveryMessageOnALine) {
    QarnProcess follower(std::nullopt);
    follower.start(QARN_CLIENT_BINARY,
                   {"--server", "127.0.0.1:" + std::to_string(rig.serverPort()), "follow", "notices"});
    ASSERT_TRUE(
        follower.waitForLine("SubscribeToIsmNoticeEvents { issue_date: \"2023-09-12 06:06:56\" "
                             "send_date: \"2024-10-04 14:11:12\" notice_id: 1 }"))
        << follower.output();
}

}  // namespace
}  // namespace qarn
