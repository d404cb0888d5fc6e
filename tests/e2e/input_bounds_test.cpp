// What once left the real build/qarn up but useless, each shown with its mend: a register host
// that drops SYNs, a register that gave one short reply, a Timeouts element without responseMs,
// crypto data the register's chain cannot carry, more subscribers than the bound, and a block
// too big for a serial line's output queue.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/link_frame.h"
#include "service/base64.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/fault_fixture.h"
#include "support/gateway_probes.h"
#include "support/paced_line.h"
#include "support/syn_dropping_listener.h"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::CommandBehaviour;
using test::GatewayRig;
using test::RegisterStandin;

std::string tcpConnection(uint16_t port) {
    return "<Connection type=\"tcp\"><IpAddress>127.0.0.1</IpAddress><Port>" + std::to_string(port) +
           "</Port></Connection>";
}

// A host that drops SYNs costs each start and each reconnection the connect bound (ETIMEDOUT,
// 110), not the kernel's two minutes of retries: gRPC comes up, the other register is Ready and
// the reconnections go on.
TEST(LinkBounds, ARegisterHostThatDropsSynsHoldsUpNeitherGrpcNorTheOtherRegister) {
    test::SynDroppingListener dropping;
    GatewayRig rig({1, 2}, 100ms);
    rig.setConnectionXml(0, tcpConnection(dropping.port()));
    ASSERT_TRUE(rig.start()) << test::lastLines(rig.qarn().output(), 20);
    EXPECT_TRUE(rig.waitForReady(2));
    EXPECT_EQ(rig.messagesWith("[ERROR] Ошибка подключения к ККТ, код:110").size(), 1u);
    EXPECT_EQ(rig.waitForMessages("[ERROR] Ошибка подключения к ККТ, коды:110", 2, 0, 20s).size(), 2u);
    EXPECT_TRUE(test::gatewayAlive(rig, 2));
    EXPECT_TRUE(test::proxyRoundTrip(rig, 1));
}

// A Timeouts element without responseMs reads 0; every reply wait then ended at once while the
// register was reported Ready. Now the default 2000 ms applies, with a warning, and a register
// that takes a while to answer stays Ready without a single reconnection.
TEST(ConfigBounds, ATimeoutsElementWithoutResponseMsWaitsTheDefault) {
    GatewayRig rig({1}, 100ms);
    rig.setTimeoutsXml(0, "<Timeouts reconnectDelayMs=\"100\" ismNoticeDelayMs=\"100\"/>");
    CommandBehaviour slow;
    slow.delay = 30ms;
    for (const char* command : {"97", "29", "43", "78", "23", "98", test::kPlainCommand}) {
        rig.standin(0).setBehaviour(command, slow);
    }
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(
        rig.messagesWith("responseMs"),
        std::vector<std::string>{"[WARN] [Device 1] Некорректный responseMs (0), используется 2000 мс"});
    ASSERT_TRUE(test::readyAgain(rig, 0));
    const size_t polls = rig.standin(0).requestsWith("43");
    ASSERT_TRUE(test::eventually([&] { return rig.standin(0).requestsWith("43") >= polls + 10; }, 10s));
    EXPECT_TRUE(test::listedWithoutError(rig, 0));
    EXPECT_TRUE(test::proxyRoundTrip(rig, 0));
    EXPECT_EQ(rig.messagesWith("Переподключение ККТ...").size(), 0u);
}

// Registers that GetConnectedEcrList marks as in Error.
size_t listedInError(GatewayRig& rig) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    qarn_tspiot::EcrList list;
    EXPECT_TRUE(rig.stub().GetConnectedEcrList(&context, google::protobuf::Empty(), &list).ok());
    size_t count = 0;
    for (const qarn_tspiot::EcrInfo& info : list.list()) count += info.has_error() ? 1 : 0;
    return count;
}

// The registers answer every request: their reply wait is one a loaded stand-in never misses,
// since a reply missed re-opens the link, which asks for the start-up requests again.
class RegisterAnswersAgain : public test::GatewayFaultTest {
protected:
    RegisterAnswersAgain() : GatewayFaultTest(100ms) {
        for (const size_t index : {0, 1}) rig.setReplyWait(index, 5s);
    }
};

// One short reply to the poll's 43 used to leave a register with a working link in Error for
// good, its point-of-sale traffic ignored. It stays in Error, with no start-up request sent, only
// while the register keeps answering short; the next good 43 brings the start-up requests again,
// and with them Ready and the point-of-sale traffic.
TEST_F(RegisterAnswersAgain, ErrorEndsOnceTheRegisterAnswersTheStartUpRequestsAgain) {
    RegisterStandin& faulty = rig.standin(0);
    const size_t from = rig.sync();
    CommandBehaviour shortDateTime;
    shortDateTime.fields = RegisterStandin::replyFields(0, {"161224"});
    faulty.setBehaviour("43", shortDateTime);
    // One line for each short reply: a loaded machine may let several pass before this looks.
    EXPECT_FALSE(rig.waitForMessages(
                        "[Device 1] Ошибка инициализации: Ответ команды 43 содержит менее 6 полей.", 1, from)
                     .empty());
    ASSERT_TRUE(test::eventually([&] { return listedInError(rig) == 1; }));
    const size_t fiscal = faulty.requestsWith("97");
    const size_t polls = faulty.requestsWith("43");
    ASSERT_TRUE(test::eventually([&] { return faulty.requestsWith("43") >= polls + 3; }));
    EXPECT_EQ(listedInError(rig), 1u);
    EXPECT_EQ(faulty.requestsWith("97"), fiscal);

    faulty.clearBehaviour("43");
    EXPECT_EQ(rig.waitForMessages("[Device 1] Инициализация завершена. Статус шлюза: READY", 1, from).size(),
              1u);
    EXPECT_TRUE(test::eventually([&] { return listedInError(rig) == 0 && test::proxyRoundTrip(rig, 0); }));
    EXPECT_EQ(faulty.requestsWith("97"), fiscal + 1);
    expectRecovered();
}

class CryptoBounds : public test::GatewayFaultTest {
protected:
    CryptoBounds() : GatewayFaultTest(5s) {}

    // The call's status; its reply in `reply`.
    grpc::Status call(bool encryption, size_t size, qarn_tspiot::EncryptedData& reply) {
        qarn_tspiot::EncryptedData request;
        request.set_data(base64Encode(Bytes(size, kFill)));
        request.set_protocol_type(qarn_tspiot::CONTROLLED);
        grpc::ClientContext context;
        return encryption ? rig.stub().EncryptData(&context, request, &reply)
                          : rig.stub().DecryptData(&context, request, &reply);
    }
    qarn_tspiot::EncryptedData call(bool encryption, size_t size) {
        qarn_tspiot::EncryptedData reply;
        const grpc::Status status = call(encryption, size, reply);
        EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
        return reply;
    }
    // A point-of-sale client's 0x26 goes through at once: the gateway does not hold the crypto
    // module.
    void expectModuleFree() {
        test::PosClient pos;
        ASSERT_TRUE(pos.connect(rig.posPort(0)));
        const std::string code = bytesToHex(test::bytesOf("0104600439931256"));
        EXPECT_EQ(test::errorField(test::posRequest(pos, 0x41, "26", {"00", code}, 2s)), "0000");
    }

    static constexpr uint8_t kFill = 0xAB;
};

void expectRefused(const qarn_tspiot::EncryptedData& reply, const std::string& message) {
    ASSERT_TRUE(reply.has_error()) << reply.DebugString();
    EXPECT_EQ(reply.error().code(), 0x100A0u);
    EXPECT_EQ(reply.error().message(), message);
    EXPECT_EQ(reply.error().module(), "КАРН");
}

// Data longer than the chain's 16-bit lengths can carry are the gateway's own refusal, before
// the crypto module is taken and before anything is queued: nothing reaches the register, a
// point-of-sale client's 0x26 goes through at once, and the log shows only the data's length.
// 780 000 bytes are 1 040 000 base64 characters, within the 1 MiB bound of a request message.
TEST_F(CryptoBounds, DataTheChainCannotCarryAreRefusedBeforeTheModuleIsTaken) {
    RegisterStandin& crypto = rig.standin(0);
    expectRefused(call(true, 70000), "Данные слишком длинные: 70000 байт, допустимо не более 65527 байт");
    expectModuleFree();

    expectRefused(call(false, 780000), "Данные слишком длинные: 780000 байт, допустимо не более 65565 байт");
    EXPECT_EQ(
        crypto.requestsWith("98", "B1") + crypto.requestsWith("98", "B5") + crypto.requestsWith("98", "B6"),
        0u);
    rig.sync();
    EXPECT_EQ(rig.messagesWith("[WARN] [gRPC] Данные слишком длинные").size(), 2u);
    EXPECT_EQ(rig.messagesWith("[INFO] <70000 bytes>").size(), 1u);
    EXPECT_EQ(rig.messagesWith("[INFO] <780000 bytes>").size(), 1u);
    EXPECT_EQ(rig.qarn().output().find("ABABABAB"), std::string::npos);
    expectRecovered();
}

// A request message above the 1 MiB bound (790 000 bytes of data are 1 053 336 base64
// characters) ends with gRPC's own RESOURCE_EXHAUSTED before the gateway sees it: nothing is
// logged of it, nothing reaches the register and the crypto module is not taken. A message just
// below the bound reaches the gateway (above).
TEST_F(CryptoBounds, AMessageAboveTheBoundEndsWithResourceExhausted) {
    RegisterStandin& crypto = rig.standin(0);
    for (const bool encryption : {true, false}) {
        qarn_tspiot::EncryptedData reply;
        const grpc::Status status = call(encryption, 790000, reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    }
    expectModuleFree();
    EXPECT_EQ(
        crypto.requestsWith("98", "B1") + crypto.requestsWith("98", "B5") + crypto.requestsWith("98", "B6"),
        0u);
    rig.sync();
    EXPECT_TRUE(rig.messagesWith("Получен сетевой запрос").empty());
    expectRecovered();
}

// The bound of open subscriptions over all ten streams.
constexpr size_t kSubscriptionBound = 256;
constexpr size_t kChannels = 4;

// One open server-streaming call that nobody reads: no thread of its own on the client's side.
struct OpenCall {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<google::protobuf::Empty>> shifts;
    std::unique_ptr<grpc::ClientReader<qarn_tspiot::Error>> errors;

    grpc::Status end() {
        context.TryCancel();
        return shifts ? shifts->Finish() : errors->Finish();
    }
};

class SubscriptionBound : public test::GatewayFaultTest {
protected:
    SubscriptionBound() : GatewayFaultTest(5s) {}
};

// Every subscription holds a server thread: thousands of idle subscribers took thousands of
// threads. At the bound one more is refused with RESOURCE_EXHAUSTED and a warning, and unary
// calls still answer at once; the bound counts over the streams, and frees up as calls end. A
// client that keeps subscribing gets a warning at most once a second, counting the refusals.
TEST_F(SubscriptionBound, OneMoreThanTheBoundIsRefusedAndUnaryCallsStillAnswer) {
    grpc::ChannelArguments ownConnection;
    ownConnection.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    std::vector<std::unique_ptr<test::GrpcClient>> clients;
    for (size_t i = 0; i < kChannels; ++i) clients.push_back(rig.newClient(ownConnection));
    const size_t from = rig.sync();
    std::vector<std::unique_ptr<OpenCall>> calls;
    for (size_t i = 0; i < kSubscriptionBound; ++i) {
        auto call = std::make_unique<OpenCall>();
        auto& stub = clients[i % kChannels]->stub();
        if (i % 2 == 0) {
            call->shifts = stub.SubscribeToShiftOpeningEvents(&call->context, google::protobuf::Empty());
        } else {
            call->errors = stub.SubscribeToEcrErrors(&call->context, google::protobuf::Empty());
        }
        calls.push_back(std::move(call));
    }
    ASSERT_EQ(rig.waitForMessages("[gRPC] Client subscribed to", kSubscriptionBound, from, 30s).size(),
              kSubscriptionBound);

    const auto refusedOnce = [&] {
        OpenCall refused;
        refused.errors = rig.stub().SubscribeToEcrErrors(&refused.context, google::protobuf::Empty());
        qarn_tspiot::Error message;
        EXPECT_FALSE(refused.errors->Read(&message));
        const grpc::Status status = refused.errors->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    };
    const std::string warning = "[WARN] [gRPC] Подписка ";
    const auto started = std::chrono::steady_clock::now();
    refusedOnce();
    size_t refusals = 1;
    ASSERT_EQ(rig.waitForMessages("подписок (отклонено: 1)", 1, from).size(), 1u);
    EXPECT_TRUE(test::eventually(
        [&] {
            refusedOnce();
            ++refusals;
            return rig.messagesWith(warning, from).size() == 2;
        },
        10s));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const std::vector<std::string> lines = rig.messagesWith(warning, from);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds.count()) + 1);
    // The refusals since the first line; the line may show a moment after its refusal.
    const std::string counted = "(отклонено: ";
    const size_t at = lines[1].find(counted);
    ASSERT_NE(at, std::string::npos) << lines[1];
    const size_t times = std::stoul(lines[1].substr(at + counted.size()));
    EXPECT_GT(times, 1u) << lines[1];
    EXPECT_LT(times, refusals) << lines[1];
    EXPECT_TRUE(test::gatewayAlive(rig, 2));
    EXPECT_TRUE(test::proxyRoundTrip(rig, 0));

    // A cancelled call is noticed within a second; then its place is free again.
    calls.back()->end();
    calls.pop_back();
    ASSERT_EQ(rig.waitForMessages("[gRPC] Client unsubscribed from errors", 1, from).size(), 1u);
    OpenCall again;
    again.shifts = rig.stub().SubscribeToShiftOpeningEvents(&again.context, google::protobuf::Empty());
    EXPECT_EQ(rig.waitForMessages("[gRPC] Client subscribed to", kSubscriptionBound + 1, from).size(),
              kSubscriptionBound + 1);
    EXPECT_EQ(again.end().error_code(), grpc::StatusCode::CANCELLED);
    for (const auto& call : calls) call->end();
    calls.clear();
    clients.clear();  // their connections count among the gateway's descriptors
    expectRecovered();
}

constexpr unsigned kLineSpeed = 115200;

// Register 1 on a serial line at 115200 baud, read at that pace, in front of its stand-in. The
// pseudo-terminal holds about 12 KB that a drain does not wait for, a second of line time before
// the register can answer: the reply wait is longer than the rig's.
class SerialLineBounds : public test::GatewayFaultTest {
protected:
    SerialLineBounds()
        : GatewayFaultTest(5s),
          line(std::make_unique<test::PacedSerialLine>(rig.standin(0).port(), kLineSpeed)) {
        rig.setTimeoutsXml(
            0, "<Timeouts responseMs=\"3000\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"5000\"/>");
        rig.setConnectionXml(
            0, "<Connection type=\"uart\"><Port>" + line->path() + "</Port><BaudRate>" +
                   std::to_string(kLineSpeed) +
                   "</BaudRate><DataBits>8</DataBits><Parity>None</Parity><StopBits>1</StopBits>"
                   "<ReadBufferSize>0</ReadBufferSize></Connection>");
    }

    std::unique_ptr<test::PacedSerialLine> line;
};

// A 30 KB block behind a client's 0x70 is more than the line's output queue takes at once. The
// write that found the queue full counted as a failed send: the block never reached the
// register, and the link was re-opened. Now the send waits while the line drains, and the block
// arrives whole and in order.
TEST_F(SerialLineBounds, ABlockBiggerThanTheOutputQueueReachesTheRegisterWhole) {
    RegisterStandin& serial = rig.standin(0);
    Bytes block(30000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>('A' + i % 26);
    block.insert(block.end(), {ESC, ESC});

    test::PosClient pos;
    ASSERT_TRUE(pos.connect(rig.posPort(0)));
    EXPECT_EQ(test::errorField(test::posRequest(pos, 0x51, "70")), "0000");
    serial.clearUnits();
    ASSERT_TRUE(pos.send(block));
    const std::optional<Bytes> reply = pos.receiveFrame(15s);
    ASSERT_TRUE(reply.has_value()) << test::lastLines(rig.qarn().output(), 80);
    EXPECT_TRUE(test::answers(*reply, 0x51, "70"));
    bool whole = false;
    for (const test::ReceivedUnit& unit : serial.units()) whole = whole || unit.bytes == block;
    EXPECT_TRUE(whole);
    EXPECT_EQ(rig.messagesWith("Переподключение ККТ...").size(), 0u);
    pos.close();
    expectRecovered();
}

}  // namespace
}  // namespace qarn
