// EncryptData and DecryptData of the real build/qarn through a register stand-in: the result
// container, round trips, the error replies, and the crypto module held by the gateway from an
// encryption to the next decryption while the point-of-sale side waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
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
#include "support/source_relay.h"

namespace qarn {
namespace {

using qarn_tspiot::EncryptedData;
using qarn_tspiot::ProtocolType;
using test::bytesOf;
using test::CommandBehaviour;
using test::GatewayRig;
using test::RegisterStandin;

constexpr uint32_t kReceiveTimeout = 0x100A1;
constexpr uint32_t kNotConnected = 0x100A3;

struct Reply {
    grpc::Status status;
    EncryptedData data;
};

// Gives a call of these tests a deadline far beyond any crypto wait of the gateway: a gateway that
// stopped answering cannot keep a test's thread, and the join of it, waiting for ever.
void boundCall(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
}

Reply encrypt(GatewayRig& rig, const std::string& base64, ProtocolType type) {
    grpc::ClientContext ctx;
    boundCall(ctx);
    EncryptedData request;
    request.set_data(base64);
    request.set_protocol_type(type);
    Reply reply;
    reply.status = rig.stub().EncryptData(&ctx, request, &reply.data);
    return reply;
}

Reply decrypt(GatewayRig& rig, const EncryptedData& request) {
    grpc::ClientContext ctx;
    boundCall(ctx);
    Reply reply;
    reply.status = rig.stub().DecryptData(&ctx, request, &reply.data);
    return reply;
}

Reply decrypt(GatewayRig& rig, const std::string& base64, ProtocolType type) {
    EncryptedData request;
    request.set_data(base64);
    request.set_protocol_type(type);
    return decrypt(rig, request);
}

void expectError(const Reply& reply, uint32_t code, const std::string& message, const std::string& module) {
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    ASSERT_TRUE(reply.data.has_error()) << reply.data.DebugString();
    EXPECT_EQ(reply.data.error().code(), code);
    EXPECT_EQ(reply.data.error().message(), message);
    EXPECT_EQ(reply.data.error().module(), module);
    EXPECT_FALSE(reply.data.has_extra_data());
    EXPECT_FALSE(reply.data.has_mtu());
}

// A gated point-of-sale command: 0x26 with a marking code in field 2.
std::optional<Bytes> posCheckCode(test::PosClient& pos) {
    return test::posRequest(pos, 0x41, "26", {"00", bytesToHex(bytesOf("0104600439931256"))});
}

TEST(GrpcCrypto, EncryptionGivesTheContainerAndDecryptionGivesThePlaintextBack) {
    GatewayRig rig({1});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    const std::string plaintext = "secret plaintext";

    for (const auto& [type, tag] : {std::pair{qarn_tspiot::CONTROLLED, uint8_t{0xA3}},
                                    std::pair{qarn_tspiot::TRUSTED, uint8_t{0xA4}}}) {
        const Reply encrypted = encrypt(rig, base64Encode(bytesOf(plaintext)), type);
        ASSERT_TRUE(encrypted.status.ok()) << encrypted.status.error_message();
        ASSERT_TRUE(encrypted.data.has_data()) << encrypted.data.DebugString();
        const Bytes container = base64Decode(encrypted.data.data());
        Bytes head{0xDD, 0x80, 0xCA, 0xA1, 0x82, tag, 0x00, 0x01};
        const Bytes serial = bytesOf(RegisterStandin::kFnSerial);
        head.insert(head.end(), serial.begin(), serial.end());
        ASSERT_GE(container.size(), head.size());
        EXPECT_EQ(Bytes(container.begin(), container.begin() + static_cast<long>(head.size())), head);

        const Reply decrypted = decrypt(rig, encrypted.data.data(), type);
        ASSERT_TRUE(decrypted.status.ok());
        ASSERT_TRUE(decrypted.data.has_data()) << decrypted.data.DebugString();
        EXPECT_EQ(base64Decode(decrypted.data.data()), bytesOf(plaintext)) << type;
    }

    // The plaintext appears in no log line, neither as text nor as hexadecimal text; the data
    // lines show its length.
    rig.sync();
    const std::string out = rig.qarn().output();
    EXPECT_EQ(out.find(plaintext), std::string::npos);
    EXPECT_EQ(out.find(bytesToHex(bytesOf(plaintext))), std::string::npos);
    // Other threads log in between, so the lines are counted: the data of each encryption
    // and the (empty) extra data of every request.
    EXPECT_EQ(rig.messagesWith("[gRPC] request->data()").size(), 4u);
    EXPECT_EQ(rig.messagesWith("[INFO] <16 bytes>").size(), 2u);
    EXPECT_EQ(rig.messagesWith("[INFO] <0 bytes>").size(), 4u);
    EXPECT_EQ(rig.messagesWith("request->protocolType").size(), 4u);
    EXPECT_EQ(rig.messagesWith("[INFO] [gRPC] request->protocolType = TRUSTED)").size(), 2u);
}

// The register's reply wait of a scene whose requests and replies carry about 131 KB: a stand-in
// and a gateway of a sanitizer build on a loaded machine may take well over the rig's 500 ms to
// read, answer and take in such a frame, and a reply that comes late re-opens the link.
const std::string kLongReplyWait =
    "<Timeouts responseMs=\"30000\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"5000\"/>";

// Makes `call` (one EncryptData or DecryptData through `rig`) again while it ends with
// kReceiveTimeout, at most three times in all, and gives the last reply. That error says that the
// call's chain did not end within its crypto wait, fixed at 5 s in the gateway: a chain that
// carries about 131 KB each way through a loaded machine may outlast it whatever the gateway does.
// Its late reply is still taken in as the reply to the request in flight (the reply wait is
// kLongReplyWait's), so the link stays; the next try begins once a point-of-sale round trip has
// come through behind that chain, so that its own wait is not spent on the chain before it.
template <typename Call>
Reply madeInTime(GatewayRig& rig, Call call) {
    Reply reply = call();
    for (int tries = 1; tries < 3 && reply.data.has_error() && reply.data.error().code() == kReceiveTimeout;
         ++tries) {
        EXPECT_TRUE(test::proxyRoundTrip(rig, 0, std::chrono::seconds(60)));
        reply = call();
    }
    return reply;
}

// The largest calls the chain carries, through the register stand-in, whose B5 result is one byte
// longer than the payload tree it was given. Data 5 bytes below the encryption bound give a result
// of 65535 bytes, the most a container counts, so the container is 65565 bytes long, the most
// DecryptData takes, and decrypts back to the data. At the bound itself the B5 request goes out,
// but its result of 65540 bytes does not fit a container and is refused. Neither the requests of
// about 131 KB nor their replies make the gateway re-open the link.
TEST(GrpcCrypto, TheLargestDataGoThroughTheChainBothWays) {
    GatewayRig rig({1});
    rig.setTimeoutsXml(0, kLongReplyWait);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));

    for (const auto& [type, bound] : {std::pair{qarn_tspiot::CONTROLLED, size_t{65527}},
                                      std::pair{qarn_tspiot::TRUSTED, size_t{65477}}}) {
        Bytes data(bound - 5);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        const Reply encrypted =
            madeInTime(rig, [&, type = type] { return encrypt(rig, base64Encode(data), type); });
        ASSERT_TRUE(encrypted.status.ok()) << encrypted.status.error_message();
        ASSERT_TRUE(encrypted.data.has_data()) << type << " " << encrypted.data.error().DebugString();
        EXPECT_EQ(base64Decode(encrypted.data.data()).size(), 65565u) << type;
        const Reply decrypted =
            madeInTime(rig, [&, type = type] { return decrypt(rig, encrypted.data.data(), type); });
        ASSERT_TRUE(decrypted.status.ok()) << decrypted.status.error_message();
        ASSERT_TRUE(decrypted.data.has_data()) << type << " " << decrypted.data.error().DebugString();
        EXPECT_TRUE(base64Decode(decrypted.data.data()) == data) << type << ": other data came back";

        data.resize(bound, 0x42);
        const size_t executed = rig.standin(0).requestsWith("98", "B5");
        expectError(madeInTime(rig, [&, type = type] { return encrypt(rig, base64Encode(data), type); }),
                    0x100A2, "KKT Encryption Hardware Timeout", "ККТ");
        EXPECT_GT(rig.standin(0).requestsWith("98", "B5"), executed) << type;
    }
    rig.sync();
    EXPECT_EQ(rig.messagesWith("[ERROR] [Device 1] Ошибка: Результат шифрования слишком длинный: 65540 байт.")
                  .size(),
              2u);
    EXPECT_EQ(rig.messagesWith("Переподключение ККТ").size(), 0u);
    EXPECT_EQ(rig.standin(0).connections(), 1u);
}

// The chain times out: the error names the code, and the gateway keeps the crypto module, so
// the point-of-sale side is refused until the next DecryptData gives the module back.
TEST(GrpcCrypto, AfterAnEncryptionThePointOfSaleWaitsForTheNextDecryption) {
    GatewayRig rig({1});
    CommandBehaviour silentB5;
    silentB5.silent = 1;
    rig.standin(0).setBehaviour("98 B5", silentB5);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));

    expectError(encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED), kReceiveTimeout,
                "KKT Encryption Hardware Timeout", "ККТ");

    test::PosClient pos;
    ASSERT_TRUE(pos.connect(rig.posPort(0)));
    const std::optional<Bytes> refused = posCheckCode(pos);
    EXPECT_EQ(test::errorField(refused), "6E00");
    ASSERT_TRUE(refused);
    EXPECT_EQ(parseReply(*refused).fields[0].str(), "26");
    EXPECT_EQ(rig.standin(0).requestsWith("26"), 0u) << "the register saw the command";

    // Empty data: nothing goes to the register, and the module is given back.
    const Reply empty = decrypt(rig, "", qarn_tspiot::CONTROLLED);
    EXPECT_TRUE(empty.status.ok());
    EXPECT_TRUE(empty.data.has_data());
    EXPECT_EQ(empty.data.data(), "");

    EXPECT_EQ(test::errorField(posCheckCode(pos)), "0000");
    EXPECT_EQ(rig.standin(0).requestsWith("26"), 1u);
}

// Starts `rig` with its register Ready and has `pos` take the crypto module for the point-of-sale
// side with a gated command.
void startWithModuleAtPointOfSale(GatewayRig& rig, test::PosClient& pos) {
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    // The start-up's own 23 gives the module back when it passes: the point of sale takes the
    // module only after it, once the poll that follows the start-up has reached the register.
    ASSERT_TRUE(test::eventually([&] { return rig.standin(0).requestsWith("98", "FF") >= 1; }));
    ASSERT_TRUE(pos.connect(rig.posPort(0)));
    ASSERT_EQ(test::errorField(posCheckCode(pos)), "0000");
}

TEST(GrpcCrypto, EncryptionIsCancelledWhileThePointOfSaleKeepsTheModule) {
    GatewayRig rig({1});
    test::PosClient pos;
    startWithModuleAtPointOfSale(rig, pos);
    if (HasFatalFailure()) return;

    const Reply reply = encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED);
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(reply.status.error_message(), "");
    rig.sync();
    EXPECT_EQ(rig.messagesWith("[ERROR] [Device 1]  QARN set to [+] [ FAIL ]").size(), 1u);
    EXPECT_EQ(rig.standin(0).requestsWith("98", "B1"), 0u) << "no chain was started";
}

// Starts `count` EncryptData calls on `stub`, each on a thread of its own; `refused` counts those
// that end with RESOURCE_EXHAUSTED, `cancelled` those that waited for the module in vain.
void startEncryptions(std::vector<test::JoiningThread>& calls, qarn_tspiot::TSPIOTService::Stub& stub,
                      size_t count, std::atomic<size_t>& refused, std::atomic<size_t>& cancelled) {
    for (size_t i = 0; i < count; ++i) {
        calls.emplace_back([&] {
            grpc::ClientContext ctx;
            boundCall(ctx);
            EncryptedData request;
            request.set_data(base64Encode(bytesOf("abc")));
            EncryptedData reply;
            const grpc::StatusCode code = stub.EncryptData(&ctx, request, &reply).error_code();
            if (code == grpc::StatusCode::RESOURCE_EXHAUSTED) ++refused;
            if (code == grpc::StatusCode::CANCELLED) ++cancelled;
        });
    }
}

// While the point-of-sale side keeps the crypto module, encryptions wait for it. One peer address
// runs at most 32 calls at once, whatever its connections: its 64 calls leave the other half of
// the 64 for other peers, and another client's decryption runs meanwhile instead of being
// refused. A second peer takes the other half; then a call of a third peer, over IPv6, is refused
// at the bound of all calls, while a list call still answers. The gRPC port listens as by default,
// on one IPv6 socket that takes the IPv4 clients too: they count by their IPv4 addresses. Each refusal comes
// at once with a WARN line, and the calls that ran end as one call alone would.
TEST(GrpcCrypto, OnePeerRunsAtMostHalfTheCryptoCallsAndTheBoundCountsOverAllPeers) {
    GatewayRig rig({1});
    rig.setGrpcAddress(std::nullopt);  // the default: one IPv6 socket that takes IPv4 clients too
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    const Reply container = encrypt(rig, base64Encode(bytesOf("honest client")), qarn_tspiot::CONTROLLED);
    ASSERT_TRUE(container.data.has_data()) << container.data.DebugString();
    ASSERT_TRUE(decrypt(rig, container.data).data.has_data());  // and the module is given back
    ASSERT_TRUE(test::eventually([&] { return rig.standin(0).requestsWith("98", "FF") >= 1; }));
    test::PosClient pos;
    ASSERT_TRUE(pos.connect(rig.posPort(0)));
    ASSERT_EQ(test::errorField(posCheckCode(pos)), "0000");

    const std::string waiting = "[INFO] [Device 1] try QARN set to [+] for 00";
    const size_t waitingBefore = rig.messagesWith(waiting).size();
    // The second peer's client outlives the calls made over it (the calls are joined first).
    test::SourceRelay second(rig.serverPort(), "127.0.0.2");
    test::GrpcClient other(second.port());
    std::atomic<size_t> refused{0};
    std::atomic<size_t> cancelled{0};
    std::vector<test::JoiningThread> calls;
    const auto refusalsBegin = std::chrono::steady_clock::now();
    startEncryptions(calls, rig.stub(), 64, refused, cancelled);
    EXPECT_TRUE(test::eventually(
        [&] { return refused == 32 && rig.messagesWith(waiting).size() == waitingBefore + 32; },
        std::chrono::seconds(10)));
    // Each refusal's line was logged before the refused call ended.
    const auto refusalsSpan = std::chrono::steady_clock::now() - refusalsBegin;

    grpc::ClientContext decryptCtx;
    EncryptedData decrypted;
    ASSERT_TRUE(other.stub().DecryptData(&decryptCtx, container.data, &decrypted).ok());
    ASSERT_TRUE(decrypted.has_data()) << decrypted.DebugString();
    EXPECT_EQ(base64Decode(decrypted.data()), bytesOf("honest client"));

    startEncryptions(calls, other.stub(), 32, refused, cancelled);
    EXPECT_TRUE(test::eventually([&] { return rig.messagesWith(waiting).size() == waitingBefore + 64; },
                                 std::chrono::seconds(10)));
    EXPECT_EQ(refused, 32u);
    test::GrpcClient lastPeer("[::1]", rig.serverPort());
    grpc::ClientContext refusedCtx;
    EncryptedData request;
    EncryptedData reply;
    EXPECT_EQ(lastPeer.stub().EncryptData(&refusedCtx, request, &reply).error_code(),
              grpc::StatusCode::RESOURCE_EXHAUSTED);
    grpc::ClientContext listCtx;
    qarn_tspiot::EcrList list;
    EXPECT_TRUE(lastPeer.stub().GetConnectedEcrList(&listCtx, google::protobuf::Empty(), &list).ok());
    EXPECT_LT(cancelled, 64u) << "the list was answered only after every call had ended";

    for (test::JoiningThread& call : calls) call.join();
    EXPECT_EQ(cancelled, 64u);
    EXPECT_EQ(refused, 32u);
    rig.sync();
    // The first refusal's line counts 1; a later one, at most one a second however long the
    // refusals took, counts those since the line before, so the lines count no more than were
    // refused.
    const std::vector<std::string> peerLines =
        rig.messagesWith("[WARN] [gRPC] EncryptData от ipv4:127.0.0.1:");
    ASSERT_FALSE(peerLines.empty());
    EXPECT_LE(peerLines.size(), 1 + static_cast<size_t>(refusalsSpan / std::chrono::seconds(1)));
    const std::string peerReason =
        " отклонён: с адреса 127.0.0.1 уже выполняются 32 вызова шифрования и "
        "расшифровки (отклонено: ";
    size_t reported = 0;
    for (const std::string& line : peerLines) {
        const size_t reason = line.find(peerReason);
        ASSERT_NE(reason, std::string::npos) << line;
        const size_t count = std::stoul(line.substr(reason + peerReason.size()));
        if (reported == 0) {
            EXPECT_EQ(count, 1u) << line;
        }
        reported += count;
    }
    EXPECT_LE(reported, 32u);
    EXPECT_EQ(rig.messagesWith("[WARN] [gRPC] EncryptData от ipv6:").size(), 1u);
    EXPECT_EQ(rig.messagesWith(" отклонён: уже выполняются 64 вызова шифрования и расшифровки (отклонено: 1)")
                  .size(),
              1u);
}

// The units of `standin` that are frames, as "<command>" or "<command> <field 1>".
std::vector<std::string> framesReceived(const RegisterStandin& standin) {
    std::vector<std::string> out;
    for (const test::ReceivedUnit& unit : standin.units()) {
        if (unit.bytes.empty() || unit.bytes[0] != STX) continue;
        const std::vector<FrameField> fields = parseFields(unit.bytes);
        if (fields.empty()) continue;
        out.push_back(fields.size() > 1 && fields[0].str() == "98" ? "98 " + fields[1].str()
                                                                   : fields[0].str());
    }
    return out;
}

// How an attempt at a scene whose calls must run at once ended: judged (asserted on, passed or
// not), or missed because the calls did not overlap as the scene needs, which their crypto waits
// decide, not the rule under test; `why` says what was missing.
struct Attempt {
    bool missed = false;
    std::string why;
};

// One attempt at the scene of DecryptionRefusedAtTheCallBoundGivesTheModuleBack, on a gateway of
// its own. Every call ends within its 5 s crypto wait, and the scene needs one peer's whole share
// of calls running when the DecryptData comes, the call whose chain is at the register to get its
// result, and another call still waiting for its turn when that chain ends: a loaded machine may
// let that moment pass. The attempt is then missed, and nothing is asserted about the give-back.
void attemptRefusedDecryption(Attempt& attempt) {
    constexpr size_t kCalls = 32;  // one peer's share of the crypto calls
    GatewayRig rig({1});
    // The held answer's wait never ends during the scene, and the poll runs its first round only:
    // a poll request sent while answers are held would keep the chain from the register.
    rig.setTimeoutsXml(
        0, "<Timeouts responseMs=\"60000\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"600000\"/>");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    ASSERT_TRUE(test::eventually([&] { return rig.standin(0).requestsWith("98", "FF") >= 1; }));
    RegisterStandin& standin = rig.standin(0);
    const std::string deferred = "[INFO] [Device 1] Возврат криптомодуля отложен";
    const std::string posWaits = "[INFO] [Device 1] try ECR set to [+] for 26";
    const std::string gatewayTakes = "[INFO] [Device 1]  QARN set to [+] [ OK ]";
    const Bytes checkCode = test::clientFrame(0x41, "26", {"00", bytesToHex(bytesOf("0104600439931256"))});
    test::PosClient pos;
    ASSERT_TRUE(pos.connect(rig.posPort(0)));

    const Reply kept = encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED);
    ASSERT_TRUE(kept.data.has_data()) << kept.data.DebugString();
    ASSERT_TRUE(pos.send(checkCode));
    ASSERT_EQ(rig.waitForMessages(posWaits, 1).size(), 1u);
    ASSERT_TRUE(decrypt(rig, kept.data).data.has_data());
    EXPECT_EQ(test::errorField(pos.receiveFrame(std::chrono::seconds(15))), "0000");
    ASSERT_EQ(test::errorField(test::posRequest(pos, 0x42, "23")),
              "0000");  // the point of sale gives it back
    rig.sync();
    EXPECT_TRUE(rig.messagesWith(deferred).empty());

    const size_t taken = rig.messagesWith(gatewayTakes).size();
    const size_t unitsBefore = framesReceived(standin).size();
    standin.holdAnswers();
    std::vector<Reply> replies(kCalls);
    // Declared after the rig: every call ends, within its crypto wait, before the gateway does.
    std::vector<test::JoiningThread> calls;
    const auto startCall = [&](size_t i) {
        calls.emplace_back(
            [&, i] { replies[i] = encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED); });
    };
    startCall(0);
    ASSERT_TRUE(test::eventually([&] { return standin.requestsWith("98", "B1") == 2; }));
    for (size_t i = 1; i < kCalls; ++i) startCall(i);
    EXPECT_EQ(rig.waitForMessages(gatewayTakes, taken + kCalls).size(), taken + kCalls);
    ASSERT_TRUE(pos.send(checkCode));
    EXPECT_EQ(rig.waitForMessages(posWaits, 2).size(), 2u);

    const grpc::StatusCode refusal = decrypt(rig, kept.data).status.error_code();
    if (refusal != grpc::StatusCode::RESOURCE_EXHAUSTED) {
        standin.releaseAnswers();
        attempt = {true, "the DecryptData came when the share was no longer full (status " +
                             std::to_string(refusal) + ")"};
        return;
    }
    EXPECT_EQ(rig.waitForMessages(deferred, 1).size(), 1u);
    standin.releaseAnswers();
    EXPECT_EQ(test::errorField(pos.receiveFrame(std::chrono::seconds(15))), "0000");
    for (test::JoiningThread& call : calls) call.join();
    if (replies[0].data.has_error() && replies[0].data.error().code() == kReceiveTimeout) {
        attempt = {true, "the chain at the register outlasted its call's crypto wait"};
        return;
    }
    EXPECT_TRUE(replies[0].data.has_data()) << replies[0].data.DebugString();
    if (std::none_of(replies.begin() + 1, replies.end(),
                     [](const Reply& reply) { return reply.data.has_data(); })) {
        attempt = {true, "no other call was still waiting for its turn when the first chain ended"};
        return;
    }

    const std::vector<std::string> frames = framesReceived(standin);
    const auto checked = std::find(frames.begin() + static_cast<long>(unitsBefore), frames.end(), "26");
    ASSERT_NE(checked, frames.end());
    EXPECT_GE(std::count(frames.begin() + static_cast<long>(unitsBefore), checked, "98 B5"), 2)
        << "the second encryption's chain went out after the 0x26";
    for (const char* chainRequest : {"98 B1", "98 B5"}) {
        EXPECT_EQ(std::find(checked, frames.end(), chainRequest), frames.end())
            << chainRequest << " inside the point-of-sale hold";
    }
}

// An EncryptData left the module with the gateway and a point-of-sale client's 0x26 waits for it.
// A DecryptData with no other call running gives the module back at once: the 0x26 goes to the
// register. Then, while the register holds its answers, an encryption's chain is at the register
// and more encryptions fill one peer's share of the crypto calls, each having taken the module,
// while the client's 0x26 waits again. A DecryptData of that peer is refused at its share and
// gives the module back as every DecryptData that finds its register does, but only once those
// encryptions have ended: none of their chains reaches the register inside the point-of-sale
// hold, and the 0x26 follows the last of them. A scene that slipped by is set up anew.
TEST(GrpcCrypto, DecryptionRefusedAtTheCallBoundGivesTheModuleBack) {
    constexpr int kAttempts = 3;
    std::string missed;
    for (int i = 1; i <= kAttempts; ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i));
        Attempt attempt;
        attemptRefusedDecryption(attempt);
        if (!attempt.missed) return;
        missed += "\n  " + attempt.why;
    }
    FAIL() << "the scene never formed in " << kAttempts << " attempts:" << missed;
}

// A point-of-sale client that holds the module and leaves with 0x23, which gives it back, queued
// behind slow requests: those requests are dropped, the 0x23 still reaches the register, and
// the next EncryptData gets the module and its container instead of waiting 5 s to be cancelled.
TEST(GrpcCrypto, EncryptionSucceedsAfterAClientLeftHoldingTheModule) {
    GatewayRig rig({1});
    CommandBehaviour slow;
    slow.delay = std::chrono::milliseconds(300);
    rig.standin(0).setBehaviour("0A", slow);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    // The start-up's own 0x23 gives the module back too: it has gone out before the client takes it.
    ASSERT_TRUE(test::eventually([&] { return rig.standin(0).requestsWith("23") == 1; }));
    test::PosClient pos;
    ASSERT_TRUE(pos.connect(rig.posPort(0)));
    ASSERT_EQ(test::errorField(posCheckCode(pos)), "0000");

    ASSERT_TRUE(pos.send(test::concat({test::clientFrame(0x42, "0A"), test::clientFrame(0x43, "0A"),
                                       test::clientFrame(0x44, "0A"), test::clientFrame(0x45, "23")})));
    ASSERT_TRUE(pos.sentBytesRead());
    ASSERT_TRUE(test::eventually([&] { return rig.standin(0).requestsWith("0A") == 1; }));
    pos.close();
    EXPECT_EQ(rig.waitForMessages("снято запросов из очереди: 2", 1).size(), 1u);
    EXPECT_EQ(rig.waitForMessages("[INFO] [Device 1]  ECR set to [-] [ OK ]", 1).size(), 1u);

    const Reply reply = encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED);
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_code();
    EXPECT_TRUE(reply.data.has_data());
    EXPECT_FALSE(reply.data.has_error());
    EXPECT_EQ(rig.standin(0).requestsWith("23"), 2u);
    EXPECT_EQ(rig.standin(0).requestsWith("0A"), 1u);
    rig.sync();
    EXPECT_TRUE(rig.messagesWith("QARN set to [+] [ FAIL ]").empty());
}

// Data that decode to nothing: an empty reply without error and without a request to the
// register; the module the encryption before it took is given back each time.
TEST(GrpcCrypto, DecryptionOfNothingAnswersEmptyAndGivesTheModuleBack) {
    GatewayRig rig({1});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));

    std::vector<std::pair<std::string, EncryptedData>> cases;
    for (const std::string data : {"", "=QUJD", " QUJD"}) {
        EncryptedData request;
        request.set_data(data);
        cases.emplace_back("data '" + data + "'", request);
    }
    EncryptedData holdingError;
    holdingError.mutable_error()->set_code(1);
    cases.emplace_back("error instead of data", holdingError);

    for (const auto& [name, request] : cases) {
        const Reply encrypted = encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED);
        ASSERT_TRUE(encrypted.data.has_data()) << name;
        const size_t before = rig.sync();
        const Reply reply = decrypt(rig, request);
        EXPECT_TRUE(reply.status.ok()) << name;
        EXPECT_TRUE(reply.data.has_data()) << name;
        EXPECT_EQ(reply.data.data(), "") << name;
        EXPECT_EQ(rig.waitForMessages("[Device 1]  QARN set to [-] [ OK ]", 1, before).size(), 1u) << name;
        EXPECT_EQ(rig.messagesWith("encryptedData is empty...", before).size(), 1u) << name;
    }
    EXPECT_EQ(rig.standin(0).requestsWith("98", "B6"), 0u);
}

constexpr const char* kSerialUnknownText =
    "Номер ФН неизвестен: фискальная информация ККТ (команда 97) ещё не считана";

// A register that never answers its 97 (it answers everything else, so it is Ready) has no
// fiscal-drive serial: EncryptData is refused by the gateway, with nothing sent to the register
// and the module given back. A client that keeps calling gets a WARN line at most once a second,
// counting the refusals. Once 97 is answered, the next encryption carries the serial.
TEST(GrpcCrypto, EncryptionIsRefusedWhileTheFiscalDriveSerialWasNeverRead) {
    GatewayRig rig({1});
    rig.standin(0).setBehaviour("97", CommandBehaviour::silentForEver());
    ASSERT_TRUE(rig.start());

    // Ready once a reconnection (after the silent 97) has opened the link; until then each call
    // is refused as for a register that is not ready, and counts for nothing here.
    const auto started = std::chrono::steady_clock::now();
    size_t refusals = 0;
    const std::string warning =
        "[WARN] [gRPC] " + std::string(kSerialUnknownText) + ", запрос отклонён (отклонено: ";
    EXPECT_TRUE(test::eventually(
        [&] {
            const Reply reply = encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED);
            if (reply.data.has_error() && reply.data.error().message() == kSerialUnknownText) {
                expectError(reply, kNotConnected, kSerialUnknownText, "КАРН");
                ++refusals;
            }
            return rig.messagesWith(warning).size() == 2;
        },
        std::chrono::seconds(20)));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(rig.standin(0).requestsWith("98", "B1"), 0u);
    rig.sync();
    const std::vector<std::string> lines = rig.messagesWith(warning);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds.count()) + 1);
    EXPECT_EQ(lines[0], warning + "1)");
    size_t counted = 0;
    for (const std::string& line : lines) counted += std::stoul(line.substr(warning.size()));
    EXPECT_LE(counted, refusals);
    EXPECT_GT(counted, 2u) << "the refusals between the lines are counted";
    // Every refused call gave the module back.
    EXPECT_GE(rig.messagesWith("QARN set to [-] [ OK ]").size(), refusals);

    rig.standin(0).clearBehaviour("97");
    EXPECT_TRUE(test::eventually(
        [&] {
            grpc::ClientContext ctx;
            qarn_tspiot::EcrInfo info;
            return rig.stub().GetEcrInfo(&ctx, google::protobuf::Empty(), &info).ok() &&
                   info.fn_serial() == RegisterStandin::kFnSerial;
        },
        std::chrono::seconds(15)));
    const Reply encrypted = encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED);
    ASSERT_TRUE(encrypted.data.has_data()) << encrypted.data.DebugString();
    const Bytes container = base64Decode(encrypted.data.data());
    const Bytes serial = bytesOf(RegisterStandin::kFnSerial);
    ASSERT_GE(container.size(), 8 + serial.size());
    EXPECT_EQ(Bytes(container.begin() + 8, container.begin() + 8 + static_cast<long>(serial.size())), serial);
}

// The link is lost and re-opened, and the register is slow to answer the 97 that every
// reconnection asks for again: the serial read before the outage serves meanwhile, so an
// EncryptData right after the link re-opened is not refused; its chain follows the re-read.
TEST(GrpcCrypto, SerialReadBeforeAnOutageServesRightAfterTheLinkReopens) {
    GatewayRig rig({1});
    rig.setTimeoutsXml(0,
                       "<Timeouts responseMs=\"3000\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"5000\"/>");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    ASSERT_TRUE(encrypt(rig, base64Encode(bytesOf("before")), qarn_tspiot::CONTROLLED).data.has_data());

    RegisterStandin& standin = rig.standin(0);
    const uint16_t port = standin.port();
    const size_t fiscalReads = standin.requestsWith("97");
    standin.stop();
    CommandBehaviour slow97;
    slow97.delay = std::chrono::milliseconds(1500);
    standin.setBehaviour("97", slow97);
    ASSERT_TRUE(standin.startTcp(port));
    ASSERT_TRUE(
        test::eventually([&] { return standin.requestsWith("97") > fiscalReads; }, std::chrono::seconds(10)));

    const Reply encrypted = encrypt(rig, base64Encode(bytesOf("after")), qarn_tspiot::CONTROLLED);
    ASSERT_TRUE(encrypted.status.ok()) << encrypted.status.error_message();
    ASSERT_TRUE(encrypted.data.has_data()) << encrypted.data.DebugString();
    const Bytes container = base64Decode(encrypted.data.data());
    const Bytes serial = bytesOf(RegisterStandin::kFnSerial);
    ASSERT_GE(container.size(), 8 + serial.size());
    EXPECT_EQ(Bytes(container.begin() + 8, container.begin() + 8 + static_cast<long>(serial.size())), serial);
    rig.sync();
    EXPECT_TRUE(rig.messagesWith(kSerialUnknownText).empty());
}

// Four concurrent calls of one kind against a register that takes 3 s per chain: one runs at a
// time, and a call's wait for its turn counts inside its 5 s crypto wait. The first call gets its
// result; the others end as chains that timed out, with the error of their kind.
TEST(GrpcCrypto, ConcurrentCallsOfOneKindEndWithinTheCryptoWait) {
    constexpr int kCalls = 4;
    struct Case {
        const char* name;
        bool encryption;
        const char* slowRequest;
        const char* timeoutText;
    };
    for (const Case& c : {Case{"EncryptData", true, "98 B5", "KKT Encryption Hardware Timeout"},
                          Case{"DecryptData", false, "98 B6", "Таймаут приема"}}) {
        SCOPED_TRACE(c.name);
        GatewayRig rig({1});
        rig.setTimeoutsXml(
            0, "<Timeouts responseMs=\"5000\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"5000\"/>");
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.waitForReady(1));
        const Reply container = encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED);
        ASSERT_TRUE(container.data.has_data()) << container.data.DebugString();
        CommandBehaviour slow;
        slow.delay = std::chrono::milliseconds(3000);
        rig.standin(0).setBehaviour(c.slowRequest, slow);

        std::vector<Reply> replies(kCalls);
        std::vector<std::thread> calls;
        for (int i = 0; i < kCalls; ++i) {
            calls.emplace_back([&, i] {
                replies[i] = c.encryption
                                 ? encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED)
                                 : decrypt(rig, container.data.data(), qarn_tspiot::CONTROLLED);
            });
        }
        for (std::thread& call : calls) {
            call.join();
        }
        int results = 0;
        for (const Reply& reply : replies) {
            EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
            if (reply.data.has_data()) {
                ++results;
            } else {
                expectError(reply, kReceiveTimeout, c.timeoutText, "ККТ");
            }
        }
        EXPECT_EQ(results, 1);
    }
}

// Without a register with id 1, or with that register in Error: the gateway's own refusal.
TEST(GrpcCrypto, WithoutAReadyRegisterTheGatewayRefuses) {
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "register 1 in Error" : "no register 1");
        GatewayRig rig({configured ? 1 : 2});
        CommandBehaviour refused;
        refused.errorCode = 0x01;
        rig.standin(0).setBehaviour("97", refused);
        ASSERT_TRUE(rig.start());
        if (configured) {
            ASSERT_TRUE(rig.qarn().waitForLine("[Device 1] ККТ вернул код ошибки:"));
        }

        expectError(encrypt(rig, base64Encode(bytesOf("abc")), qarn_tspiot::CONTROLLED), kNotConnected,
                    "Device Not Ready or Disconnected", "КАРН");
        expectError(decrypt(rig, base64Encode(Bytes(40, 0x11)), qarn_tspiot::CONTROLLED), kNotConnected,
                    "ККМ не подключена", "КАРН");
        EXPECT_EQ(rig.standin(0).requestsWith("98", "B1") + rig.standin(0).requestsWith("98", "B6"), 0u);
        // The encryption took the module and gave it back, and so did the decryption.
        rig.sync();
        EXPECT_EQ(rig.messagesWith("QARN set to [-] [ OK ]").size(), configured ? 2u : 0u);
    }
}

}  // namespace
}  // namespace qarn
