// Register queries of the real build/qarn against register stand-ins: the register list with the
// values the registers reported, a register in Error, the register with id 1, and Connect.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/gateway_rig.h"

namespace qarn {
namespace {

using google::protobuf::Empty;
using google::protobuf::util::MessageDifferencer;
using qarn_tspiot::EcrInfo;
using test::CommandBehaviour;
using test::RegisterStandin;

// kNotConnected is the error code expected for a register left in Error and for a Connect whose
// serial matches no register; kNotConfigured is expected from GetEcrInfo when no register has id
// 1.
constexpr uint32_t kNotConnected = 0x100A3;
constexpr uint32_t kNotConfigured = 0x100A4;

CommandBehaviour answer(const std::vector<std::string>& data, const std::string& status = "0000") {
    CommandBehaviour behaviour;
    behaviour.fields = RegisterStandin::replyFields(0, data, status);
    return behaviour;
}

// A fixed register clock: 31.12.24 23:59.
CommandBehaviour fixedClock() {
    return answer({"311224", "2359"});
}

// Each call gets a fresh ClientContext, because a context serves one RPC. A failed call only
// records a non-fatal failure, so the caller still receives whatever the reply holds.
std::vector<EcrInfo> registerList(test::GatewayRig& rig) {
    grpc::ClientContext ctx;
    qarn_tspiot::EcrList list;
    const grpc::Status status = rig.stub().GetConnectedEcrList(&ctx, Empty(), &list);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return {list.list().begin(), list.list().end()};
}

// Returns the first listed register with exactly this serial, or nullopt. This lets eventually()
// poll until the register shows up with the expected values.
std::optional<EcrInfo> listed(test::GatewayRig& rig, const std::string& serial) {
    for (const EcrInfo& info : registerList(rig)) {
        if (info.ecr_serial() == serial) return info;
    }
    return std::nullopt;
}

// GetEcrInfo takes no register id. The test without register 1 shows that it answers for the
// register with id 1.
EcrInfo ecrInfo(test::GatewayRig& rig) {
    grpc::ClientContext ctx;
    EcrInfo info;
    const grpc::Status status = rig.stub().GetEcrInfo(&ctx, Empty(), &info);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return info;
}

// Register 2 answers with values that need every conversion (trimmed texts, little-endian
// numbers, the shift bit of the status word, the clock text); register 1 refuses its start-up
// request 97 and so stays in Error while its link keeps working.
TEST(GrpcQueries, RegisterListCarriesTheReportedValuesAndMarksARegisterInError) {
    test::GatewayRig rig({2, 1});
    // The padded serial, registration number and INN are expected back trimmed, e.g. "  SN-0042  "
    // becomes "SN-0042". Status "0008" is what makes the expected shift state OPENED.
    rig.standin(0).setBehaviour("97", answer({"Model-X", "fw 2.5", "  SN-0042  ", " 0001234567 ",
                                              " 7701234567 ", "", "9960440300099999"},
                                             "0008"));
    // Field n of the reply to 29 sits at index n-5, so 17 entries cover fields 5 through 21.
    std::vector<std::string> fnData(17);  // fields 5 to 21 of the reply to 29
    // Read little-endian: "3412" gives 0x1234, "FFFF" gives 65535 documents, and "1027" gives
    // 0x2710, which is 10000 bytes of free memory.
    fnData[12 - 5] = "3412";
    fnData[13 - 5] = "311230";
    fnData[14 - 5] = "fn-1.5";
    fnData[20 - 5] = "FFFF";
    fnData[21 - 5] = "1027";
    rig.standin(0).setBehaviour("29", answer(fnData));
    rig.standin(0).setBehaviour("43", fixedClock());
    CommandBehaviour refused;
    // errorCode 0x01 makes register 1 refuse request 97. The logged error line is awaited so the
    // refusal is confirmed before polling begins.
    refused.errorCode = 0x01;
    rig.standin(1).setBehaviour("97", refused);
    rig.standin(1).setBehaviour("43", fixedClock());
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(2));
    ASSERT_TRUE(rig.qarn().waitForLine("[Device 1] ККТ вернул код ошибки: 0100 на шаге: 1"));

    // Both registers have stored the replies to 29 and 43 once the clock shows.
    ASSERT_TRUE(test::eventually([&] {
        const auto ready = listed(rig, "SN-0042");
        const auto failed = listed(rig, "Unknown");
        return ready && failed && ready->ecr_date_time() == "2024-12-31 23:59:00" &&
               failed->ecr_date_time() == "2024-12-31 23:59:00" && ready->fn_free_memory() == 10000 &&
               failed->fn_version() == "fn-1.2";
    }));
    // The mark is taken after polling, so the log lines from eventually()'s repeated list calls
    // are excluded from the count checked below.
    const size_t before = rig.sync();
    const std::vector<EcrInfo> list = registerList(rig);
    ASSERT_EQ(list.size(), 2u);

    EcrInfo expected;
    expected.set_ecr_serial("SN-0042");
    expected.set_ecr_reg_number("0001234567");
    expected.set_ecr_inn("7701234567");
    expected.set_fn_serial("9960440300099999");
    expected.set_fn_version("fn-1.5");
    expected.set_fn_validity_date("311230");
    expected.set_fn_fiscal_document_number(0x1234);
    expected.set_fn_fiscal_document_count(65535);
    expected.set_fn_free_memory(10000);
    expected.set_model_name("Model-X");
    expected.set_ecr_fw_version("fw 2.5");
    expected.set_qarn_version("1.0");
    expected.set_developer("АО ТОРВЕЛ");
    expected.set_manufacturer("АО ТОРВЕЛ");
    expected.set_shift_state(qarn_tspiot::OPENED);
    expected.set_ecr_date_time("2024-12-31 23:59:00");
    // The list is ordered by ascending id, so register 1 comes first even though it was configured
    // second.
    const EcrInfo& failed = list[0];  // id 1
    const EcrInfo& ready = list[1];   // id 2
    EXPECT_TRUE(MessageDifferencer::Equals(ready, expected)) << ready.DebugString();

    // The register in Error still carries its stored clock and FN version, but reports
    // kNotConnected with an empty module, the "Unknown" serial and a closed shift.
    ASSERT_TRUE(failed.has_error());
    EXPECT_EQ(failed.error().code(), kNotConnected);
    EXPECT_EQ(failed.error().message(), "Hardware Error or Disconnected");
    EXPECT_EQ(failed.error().module(), "");
    EXPECT_EQ(failed.ecr_serial(), "Unknown");
    EXPECT_EQ(failed.shift_state(), qarn_tspiot::CLOSED);

    // The same register through GetEcrInfo (id 1): every field as listed, no error.
    EcrInfo withoutError = failed;
    withoutError.clear_error();
    const EcrInfo single = ecrInfo(rig);
    EXPECT_TRUE(MessageDifferencer::Equals(single, withoutError)) << single.DebugString();

    // SetImcPermission logs after GetEcrInfo: a line of GetEcrInfo would come before it.
    grpc::ClientContext ctx;
    qarn_tspiot::ImcPermission permission;
    permission.set_success(true);
    Empty empty;
    ASSERT_TRUE(rig.stub().SetImcPermission(&ctx, permission, &empty).ok());
    // Exactly four gRPC lines are expected after the mark: the list header, one line per register
    // in list order, and the permission line, where success=true is logged as ALLOWED.
    EXPECT_EQ(
        rig.waitForMessages("[gRPC]", 4, before),
        (std::vector<std::string>{
            "[INFO] [gRPC] Запрос списка подключенных ККТ.", "[INFO] [gRPC] ККТ - " + list[0].ecr_serial(),
            "[INFO] [gRPC] ККТ - " + list[1].ecr_serial(), "[INFO] [gRPC] SetImcPermission: ALLOWED"}));
}

TEST(GrpcQueries, RegisterListComesInAscendingIdOrder) {
    // The ids are deliberately unsorted, and each serial is derived from its id, so the result
    // checks sorting by id rather than by configuration order.
    const std::vector<int> configured = {3, 7, 1, 2};
    test::GatewayRig rig(configured);
    for (size_t i = 0; i < configured.size(); ++i) {
        const std::string serial = "SN-" + std::to_string(configured[i]);
        rig.standin(i).setBehaviour("97",
                                    answer({"M", "F", serial, "R", "I", "", RegisterStandin::kFnSerial}));
    }
    ASSERT_TRUE(rig.start());
    // Waiting for every register keeps any of them from being missing from the list.
    for (const int id : configured) ASSERT_TRUE(rig.waitForReady(id)) << id;

    std::vector<std::string> serials;
    for (const EcrInfo& info : registerList(rig)) serials.push_back(info.ecr_serial());
    EXPECT_EQ(serials, (std::vector<std::string>{"SN-1", "SN-2", "SN-3", "SN-7"}));
}

TEST(GrpcQueries, WithoutRegisterOneGetEcrInfoAnswersOnlyNotConfigured) {
    test::GatewayRig rig({2});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(2));

    EcrInfo expected;
    // With no register 1, the reply holds only the error and no other fields, while the list still
    // reports register 2.
    expected.mutable_error()->set_code(kNotConfigured);
    expected.mutable_error()->set_message("ККМ не сконфигурирована");
    const EcrInfo info = ecrInfo(rig);
    EXPECT_TRUE(MessageDifferencer::Equals(info, expected)) << info.DebugString();
    EXPECT_EQ(registerList(rig).size(), 1u);
}

TEST(GrpcQueries, ConnectAcceptsOnlyTheExactSerialNumber) {
    test::GatewayRig rig({1});
    rig.standin(0).setBehaviour("97",
                                answer({"M", "F", "Reg-Abc", "R", "I", "", RegisterStandin::kFnSerial}));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));

    struct Case {
        std::string serial;
        bool accepted;
    };
    // Serial matching is exact: a case change, a trailing space, the "Unknown" placeholder of
    // registers in Error, and an empty serial are all rejected.
    for (const Case& c : {Case{"Reg-Abc", true}, Case{"reg-abc", false}, Case{"Reg-Abc ", false},
                          Case{"Unknown", false}, Case{"", false}}) {
        // The mark is taken per case, so each case's three log lines are checked on their own.
        const size_t before = rig.messages().size();
        grpc::ClientContext ctx;
        qarn_tspiot::EcrInfo request;
        request.set_ecr_serial(c.serial);
        qarn_tspiot::Error reply;
        // The RPC itself succeeds even on rejection; the outcome travels in the Error reply, which
        // is all defaults when the serial is accepted.
        ASSERT_TRUE(rig.stub().Connect(&ctx, request, &reply).ok());

        qarn_tspiot::Error expected;
        if (!c.accepted) {
            expected.set_code(kNotConnected);
            expected.set_message("ECR not found");
        }
        EXPECT_TRUE(MessageDifferencer::Equals(reply, expected)) << c.serial << ": " << reply.DebugString();
        EXPECT_EQ(
            rig.waitForMessages("[gRPC]", 3, before),
            (std::vector<std::string>{
                "[INFO] [gRPC] Connect.", "[INFO] [gRPC] Connection to " + c.serial,
                c.accepted ? "[INFO] [gRPC] Connection accepted" : "[INFO] [gRPC] Connection rejected"}))
            << c.serial;
    }
}

}  // namespace
}  // namespace qarn
