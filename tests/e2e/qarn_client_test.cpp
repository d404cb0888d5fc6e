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

// Runs qarn-client against 127.0.0.1:`serverPort` with `arguments`, expecting `expectedStatus`;
// its standard output once it has ended.
std::string runClient(uint16_t serverPort, const std::vector<std::string>& arguments, int expectedStatus) {
    std::vector<std::string> all{"--server", "127.0.0.1:" + std::to_string(serverPort)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    QarnProcess client(std::nullopt);
    client.start(QARN_CLIENT_BINARY, all);
    EXPECT_EQ(client.waitForExit(std::chrono::seconds(20)), expectedStatus) << arguments[0];
    return client.output();
}

class QarnClient : public testing::Test {
protected:
    void SetUp() override {
        // A reply wait far above any stand-in's delay on a loaded machine: the register is in Error
        // only where a test takes its stand-in away, and a list a test expects clean is clean.
        rig.setTimeoutsXml(
            0, "<Timeouts responseMs=\"5000\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"100\"/>");
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.waitForReady(1));
    }

    std::string run(const std::vector<std::string>& arguments, int expectedStatus = 0) {
        return runClient(rig.serverPort(), arguments, expectedStatus);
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

// A register that was Ready and lost its link: `list` and `info` both give exit status 1, with
// what they show printed all the same (GetEcrInfo itself marks no register in Error, `info`
// finds register 1 in the list); once the register is Ready again both give 0.
TEST_F(QarnClient, ARegisterInErrorExitsWithOneUntilItIsBack) {
    rig.standin(0).stop();
    ASSERT_FALSE(rig.waitForMessages("Ошибка подключения к ККТ, коды:", 1).empty());
    const std::string list = run({"list"}, 1);
    EXPECT_NE(list.find("message: \"Hardware Error or Disconnected\""), std::string::npos) << list;
    EXPECT_NE(list.find("ecr_serial: \"0000000000000777\""), std::string::npos) << list;
    const std::string info = run({"info"}, 1);
    EXPECT_NE(info.find("ecr_serial: \"0000000000000777\""), std::string::npos) << info;

    const uint16_t port = rig.standin(0).port();
    ASSERT_TRUE(rig.standin(0).startTcp(port));
    ASSERT_TRUE(test::readyAgain(rig, 0));
    run({"list"}, 0);
    run({"info"}, 0);
}

// `info` answers for register 1 alone, `list` for every register: a register never reached
// (connection refused from the start, its data "Unknown") fails the commands that show it, and
// only those.
TEST(QarnClientReach, InfoAndListExitWithOneForTheUnreachableRegistersTheyShow) {
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::vector<bool> reachable;
        int infoStatus;
        int listStatus;
    };
    const Case cases[] = {
        {"register 1 unreachable", {1}, {false}, 1, 1},
        {"register 1 unreachable, register 2 Ready", {1, 2}, {false, true}, 1, 1},
        {"register 1 Ready, register 2 unreachable", {1, 2}, {true, false}, 0, 1},
        {"both Ready", {1, 2}, {true, true}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayRig rig{c.ids, std::chrono::milliseconds(100)};
        // A port bound by this process without listening: every connection is refused.
        const uint16_t refused = test::freeLoopbackPort();
        for (size_t i = 0; i < c.ids.size(); ++i) {
            if (c.reachable[i]) continue;
            rig.setConnectionXml(i, "<Connection type=\"tcp\"><IpAddress>127.0.0.1</IpAddress><Port>" +
                                        std::to_string(refused) + "</Port></Connection>");
        }
        ASSERT_TRUE(rig.start());
        for (size_t i = 0; i < c.ids.size(); ++i) {
            if (c.reachable[i]) {
                ASSERT_TRUE(rig.waitForReady(c.ids[i]));
            }
        }
        // The first failed reconnection puts the unreachable register in Error.
        if (c.listStatus != 0) {
            ASSERT_FALSE(rig.waitForMessages("Ошибка подключения к ККТ, коды:", 1).empty());
        }

        const std::string info = runClient(rig.serverPort(), {"info"}, c.infoStatus);
        const char* shown = c.reachable[0] ? "ecr_serial: \"0000000000000777\"" : "ecr_serial: \"Unknown\"";
        EXPECT_NE(info.find(shown), std::string::npos) << info;
        runClient(rig.serverPort(), {"list"}, c.listStatus);
    }
}

// `info` without a register 1 is answered with an error; a server that is not there fails every
// call.
TEST(QarnClientFailures, ErrorsAndFailedCallsExitWithOne) {
    GatewayRig rig{{2}, std::chrono::milliseconds(100)};
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(2));
    const std::string info = runClient(rig.serverPort(), {"info"}, 1);
    EXPECT_NE(info.find("message: \"ККМ не сконфигурирована\""), std::string::npos) << info;
    runClient(rig.serverPort(), {"list"}, 0);

    const uint16_t nobody = test::freeLoopbackPort();
    for (const std::string command : {"list", "info"}) runClient(nobody, {command}, 1);
    runClient(nobody, {"connect", "0000000000000777"}, 1);
}

}  // namespace
}  // namespace qarn
