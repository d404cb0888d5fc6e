// Faults of a register link, end to end: the stand-in of register 1 misbehaves while register 2
// stays healthy. For each fault the process stays up, gRPC keeps answering, register 2 keeps
// forwarding, a point-of-sale client of register 1 never receives a reply that is not its own,
// register 1 is Ready again once the fault ends, and the process's descriptors and threads come
// back to where they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "driver/link_frame.h"
#include "service/base64.h"
#include "support/eventually.h"
#include "support/fault_fixture.h"
#include "support/gateway_probes.h"

namespace qarn {
namespace {

using test::CommandBehaviour;
using test::GatewayRig;
using test::RegisterStandin;

constexpr size_t kFaulty = 0;
constexpr size_t kHealthy = 1;
constexpr int kAlways = CommandBehaviour::kAlways;
constexpr std::chrono::milliseconds kPollPeriod{100};
// The commands of the register's traffic: the poll (98 "FF" and 43) and a client's request.
const std::vector<std::string> kTrafficKeys{"98", "43", test::kPlainCommand};

const std::string kReconnecting = "Переподключение ККТ...";
const std::string kDumpsLeftOut = "Кадры ККТ, не отвечающие на запрос, не выведены в журнал: ";
const std::string kRepeatsDropped = "Повторы ответа ККТ после NAK отброшены: ";
const std::string kBadReply = "КРИТИЧЕСКАЯ ОШИБКА: Не удалось распарсить структуру ответа";

size_t naksReceived(const RegisterStandin& standin) {
    size_t count = 0;
    for (const test::ReceivedUnit& unit : standin.units()) count += unit.bytes == test::Bytes{NAK} ? 1 : 0;
    return count;
}

void setOnTraffic(RegisterStandin& standin, const CommandBehaviour& behaviour) {
    for (const std::string& key : kTrafficKeys) standin.setBehaviour(key, behaviour);
}

void clearOnTraffic(RegisterStandin& standin) {
    for (const std::string& key : kTrafficKeys) standin.clearBehaviour(key);
}

// How the gateway shows that it has met a fault: a count that grows with every encounter.
using Evidence = std::function<size_t(GatewayRig&)>;

Evidence logLines(const std::string& needle) {
    return [needle](GatewayRig& rig) { return test::occurrences(rig.qarn().output(), needle); };
}

Evidence naks() {
    return [](GatewayRig& rig) { return naksReceived(rig.standin(kFaulty)); };
}

Evidence connections() {
    return [](GatewayRig& rig) { return rig.standin(kFaulty).connections(); };
}

Evidence requests() {
    return [](GatewayRig& rig) { return rig.standin(kFaulty).unitCount(); };
}

void clearFault(GatewayRig& rig) {
    clearOnTraffic(rig.standin(kFaulty));
}

struct RegisterFault {
    std::string name;
    std::function<void(GatewayRig&)> inject;
    Evidence evidence;
    size_t encounters = 3;  // the fault is kept up until the evidence has grown by this much
    std::function<void(GatewayRig&)> end = clearFault;
    // Requests still reach the register and their replies the client while the fault lasts.
    bool forwardsMeanwhile = false;
};

CommandBehaviour behaviour(const std::function<void(CommandBehaviour&)>& set) {
    CommandBehaviour b;
    set(b);
    return b;
}

std::function<void(GatewayRig&)> onTraffic(const CommandBehaviour& b) {
    return [b](GatewayRig& rig) { setOnTraffic(rig.standin(kFaulty), b); };
}

// A register that sends stray frames without pause, or one frame that never ends.
test::Bytes strayFrame() {
    return RegisterStandin::strayFrame({"stray"});
}
std::function<void(GatewayRig&)> flood(const test::Bytes& unit, const test::Bytes& lead = {}) {
    return [unit, lead](GatewayRig& rig) { rig.standin(kFaulty).setFlood(unit, lead); };
}
std::function<void(GatewayRig&)> flood(const RegisterStandin::Flood& endless) {
    return flood(endless.unit, endless.lead);
}
void endFlood(GatewayRig& rig) {
    rig.standin(kFaulty).setFlood({});
}

std::vector<size_t> byteOffsets(size_t count) {
    std::vector<size_t> offsets;
    for (size_t i = 1; i < count; ++i) offsets.push_back(i);
    return offsets;
}

const std::vector<RegisterFault>& registerFaults() {
    static const std::vector<RegisterFault> faults{
        {"Silent", onTraffic(behaviour([](auto& b) { b.silent = kAlways; })), logLines(kReconnecting)},
        {"GarbageInFrontOfEveryReply",
         onTraffic(behaviour([](auto& b) { b.garbage = {0x00, 0xFF, 'g', ETX, NAK, ENQ, DLE, ESC, FS}; })),
         requests(), 3, clearFault, true},
        {"GarbageOpeningAFrame", onTraffic(behaviour([](auto& b) {
             b.garbage = {STX, 'x', FS, 'y'};
         })),
         naks()},
        {"WrongSequenceByte", onTraffic(behaviour([](auto& b) { b.wrongSeq = kAlways; })), naks()},
        {"BadChecksum", onTraffic(behaviour([](auto& b) { b.badChecksum = kAlways; })), logLines(kBadReply)},
        {"SplitByteByByte", onTraffic(behaviour([](auto& b) {
             b.splitAt = byteOffsets(80);
             b.splitPause = std::chrono::milliseconds(1);
         })),
         requests(), 3, clearFault, true},
        {"DropsConnectionMidReply", onTraffic(behaviour([](auto& b) { b.cutMidReply = kAlways; })),
         connections()},
        {"DropsConnectionInsteadOfReplying", onTraffic(behaviour([](auto& b) { b.drop = kAlways; })),
         connections()},
        {"Restarts", [](GatewayRig& rig) { ASSERT_TRUE(test::restartStandin(rig, kFaulty)); }, connections(),
         1, [](GatewayRig&) {}},
        {"FloodsStrayFrames", flood(strayFrame()), logLines(kDumpsLeftOut), 2, endFlood},
        {"FloodsOneEndlessFrame", flood(RegisterStandin::endlessFrameFlood()), logLines(kReconnecting), 3,
         endFlood},
        {"StaysDownThenReturns", [](GatewayRig& rig) { rig.standin(kFaulty).stop(); },
         logLines("Ошибка подключения к ККТ, коды:"), 3,
         [](GatewayRig& rig) {
             RegisterStandin& standin = rig.standin(kFaulty);
             ASSERT_TRUE(standin.startTcp(standin.port()));
         }},
    };
    return faults;
}

void PrintTo(const RegisterFault& fault, std::ostream* out) {
    *out << fault.name;
}

// The fixture's registers 0 and 1 are the faulty and the healthy one.
// The healthy register answers every request: its reply wait is one a loaded stand-in never
// misses, since a reply missed there would re-open its link too.
class RegisterFaults : public test::GatewayFaultTest, public testing::WithParamInterface<RegisterFault> {
protected:
    RegisterFaults() : GatewayFaultTest(kPollPeriod) { rig.setReplyWait(kHealthy, std::chrono::seconds(5)); }
};

// A client of the faulty register may get no reply while the fault lasts, but any reply it does
// get answers its own request.
void expectOnlyOwnReplies(GatewayRig& rig, uint8_t seq) {
    test::PosClient client;
    ASSERT_TRUE(client.connect(rig.posPort(kFaulty)));
    ASSERT_TRUE(client.send(test::clientFrame(seq, test::kPlainCommand)));
    if (const auto reply = client.receiveFrame(std::chrono::milliseconds(600))) {
        EXPECT_TRUE(test::answers(*reply, seq, test::kPlainCommand));
    }
}

TEST_P(RegisterFaults, GatewayRidesOutTheFaultAndRecovers) {
    const RegisterFault& fault = GetParam();
    const size_t before = fault.evidence(rig);
    fault.inject(rig);
    uint8_t seq = 0x60;
    EXPECT_TRUE(test::eventually(
        [&] {
            expectOnlyOwnReplies(rig, seq++);
            return fault.evidence(rig) >= before + fault.encounters;
        },
        std::chrono::seconds(15)))
        << "the gateway never met the fault";
    EXPECT_TRUE(test::gatewayAlive(rig, 2));
    EXPECT_TRUE(test::proxyRoundTrip(rig, kHealthy, std::chrono::seconds(10)));
    if (fault.forwardsMeanwhile) {
        EXPECT_TRUE(test::proxyRoundTrip(rig, kFaulty, std::chrono::seconds(3)));
    }

    fault.end(rig);
    expectRecovered();
}

INSTANTIATE_TEST_SUITE_P(Register, RegisterFaults, testing::ValuesIn(registerFaults()),
                         [](const testing::TestParamInfo<RegisterFault>& info) { return info.param.name; });

// A client's request that the gateway gives up after five replies with a wrong sequence byte
// leaves the register's repeat of that reply in flight. The next requests, of another client,
// get their own replies: never the leftover, and never one reply behind.
TEST(RegisterFaultsOwnership, LeftoverOfAGivenUpRequestReachesNoOtherClient) {
    GatewayRig rig({1}, std::chrono::seconds(60));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(test::readyAgain(rig, 0));
    RegisterStandin& standin = rig.standin(0);
    // The first answer and its five repeats carry the sequence byte plus one.
    standin.setBehaviour("45", behaviour([](auto& b) { b.wrongSeq = 6; }));
    const size_t naksBefore = naksReceived(standin);

    test::PosClient first;
    ASSERT_TRUE(first.connect(rig.posPort(0)));
    ASSERT_TRUE(first.send(test::clientFrame(0x50, "45")));
    ASSERT_TRUE(test::eventually([&] { return naksReceived(standin) >= naksBefore + 5; }));

    test::PosClient second;
    ASSERT_TRUE(second.connect(rig.posPort(0)));
    for (const auto& [seq, command] :
         std::vector<std::pair<uint8_t, std::string>>{{0x51, "46"}, {0x52, "47"}}) {
        ASSERT_TRUE(second.send(test::clientFrame(seq, command)));
        const std::optional<test::Bytes> reply = second.receiveFrame();
        ASSERT_TRUE(reply.has_value()) << command;
        EXPECT_TRUE(test::isReplyTo(*reply, seq, command)) << command;
    }
}

// A register's link that is lost or cannot be opened: one WARN naming the device, the address or
// path and the reason, however many reconnections fail behind it, and one INFO once a frame comes
// over the link again. The other register logs neither.
struct LinkOutage {
    std::string name;
    std::function<void(GatewayRig&)> beforeStart;
    std::function<void(GatewayRig&)> cut;  // once both registers are Ready, unless it was cut before
    std::function<std::vector<std::string>(GatewayRig&)> warnings;  // the WARN is one of these
    std::function<void(GatewayRig&)> mend;                          // none: the link never comes back
};

std::string tcpEndpoint(GatewayRig& rig) {
    return "127.0.0.1:" + std::to_string(rig.standin(kFaulty).port());
}

void restartFaulty(GatewayRig& rig) {
    RegisterStandin& standin = rig.standin(kFaulty);
    ASSERT_TRUE(standin.startTcp(standin.port()));
}

const std::string kNoSuchLine = "/nonexistent/qarn-tty";

const std::vector<LinkOutage>& linkOutages() {
    const auto none = [](GatewayRig&) {};
    const auto stop = [](GatewayRig& rig) { rig.standin(kFaulty).stop(); };
    static const std::vector<LinkOutage> outages{
        // A register that goes away while a request of the gateway waits unread in its socket
        // resets the connection instead of closing it.
        {"RegisterGoesAwayAndReturns", none, stop,
         [](GatewayRig& rig) {
             const std::string lost = "[WARN] [Device 1] Связь с ККТ " + tcpEndpoint(rig) + " потеряна: ";
             return std::vector<std::string>{lost + "ККТ закрыла соединение",
                                             lost + "Connection reset by peer"};
         },
         restartFaulty},
        {"RegisterAbsentAtStart", stop, none,
         [](GatewayRig& rig) {
             return std::vector<std::string>{"[WARN] [Device 1] Не удалось подключиться к ККТ " +
                                             tcpEndpoint(rig) + ": Connection refused"};
         },
         restartFaulty},
        // The link opens again at every reconnection, and is closed again at the next request,
        // whichever it is: no frame ever comes over it.
        {"ConnectionDroppedAtEveryRequest", none,
         [](GatewayRig& rig) {
             rig.standin(kFaulty).setBehaviour("*", behaviour([](auto& b) { b.drop = kAlways; }));
         },
         [](GatewayRig& rig) {
             return std::vector<std::string>{"[WARN] [Device 1] Связь с ККТ " + tcpEndpoint(rig) +
                                             " потеряна: ККТ закрыла соединение"};
         },
         [](GatewayRig& rig) { rig.standin(kFaulty).clearBehaviour("*"); }},
        {"SerialLineThatDoesNotExist",
         [](GatewayRig& rig) {
             rig.setConnectionXml(kFaulty,
                                  "<Connection type=\"uart\"><Port>" + kNoSuchLine +
                                      "</Port><BaudRate>9600</BaudRate><DataBits>8</DataBits><Parity/>"
                                      "<StopBits>1</StopBits><ReadBufferSize>0</ReadBufferSize>"
                                      "</Connection>");
         },
         none,
         [](GatewayRig&) {
             return std::vector<std::string>{"[WARN] [Device 1] Не удалось подключиться к ККТ " +
                                             kNoSuchLine + ": No such file or directory"};
         },
         nullptr},
    };
    return outages;
}

void PrintTo(const LinkOutage& outage, std::ostream* out) {
    *out << outage.name;
}

class LinkOutages : public testing::TestWithParam<LinkOutage> {};

TEST_P(LinkOutages, OneWarningPerOutageAndOneInfoWhenTheLinkWorksAgain) {
    const LinkOutage& outage = GetParam();
    GatewayRig rig({1, 2}, kPollPeriod);
    outage.beforeStart(rig);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(2));
    const std::vector<std::string> warnings = outage.warnings(rig);
    const std::string back = "[INFO] [Device 1] Связь с ККТ " + tcpEndpoint(rig) + " восстановлена";
    // The link lines of one device, in the order logged.
    const auto linkLines = [&rig](const std::string& device) {
        std::vector<std::string> lines;
        for (const std::string& line : rig.messagesWith(device)) {
            if (line.find(device + "Связь с ККТ") != std::string::npos ||
                line.find(device + "Не удалось подключиться к ККТ") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    outage.cut(rig);
    // Several reconnections fail behind the first.
    ASSERT_FALSE(rig.waitForMessages(kReconnecting, rig.messagesWith(kReconnecting).size() + 4).empty());
    rig.sync();
    const std::vector<std::string> cutLines = linkLines("[Device 1] ");
    ASSERT_EQ(cutLines.size(), 1u) << testing::PrintToString(cutLines);
    const std::string warning = cutLines[0];
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end()) << warning;
    if (!outage.mend) return;

    outage.mend(rig);
    ASSERT_FALSE(rig.waitForMessages(back, 1).empty()) << test::lastLines(rig.qarn().output(), 30);
    EXPECT_TRUE(test::readyAgain(rig, kFaulty));
    rig.sync();
    EXPECT_EQ(linkLines("[Device 1] "), (std::vector<std::string>{warning, back}));
    EXPECT_TRUE(linkLines("[Device 2] ").empty());
}

INSTANTIATE_TEST_SUITE_P(Register, LinkOutages, testing::ValuesIn(linkOutages()),
                         [](const testing::TestParamInfo<LinkOutage>& info) { return info.param.name; });

// The sum of the counts that end the lines containing `needle`.
size_t countedIn(const std::vector<std::string>& lines, const std::string& needle) {
    size_t sum = 0;
    for (const std::string& line : lines) {
        const size_t at = line.find(needle);
        if (at != std::string::npos) sum += std::stoul(line.substr(at + needle.size()));
    }
    return sum;
}

// A register that sends stray frames without pause: while it sends a hundred thousand of them,
// the gateway writes no more than a few lines a second (each such frame used to be dumped), and
// once it stops, the register is served again.
TEST(RegisterFlood, StrayFramesWithoutPauseWriteFewLogLines) {
    GatewayRig rig({1}, kPollPeriod);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(test::readyAgain(rig, 0));
    const size_t from = rig.sync();
    rig.standin(0).setFlood(strayFrame());
    constexpr size_t kFrames = 100000;
    EXPECT_TRUE(test::eventually(
        [&] { return countedIn(rig.messagesWith(kRepeatsDropped, from), kRepeatsDropped) >= kFrames; },
        std::chrono::seconds(60)));
    const size_t lines = rig.messages().size() - from;
    EXPECT_LT(lines, 2000u);
    EXPECT_GE(rig.messagesWith(kDumpsLeftOut, from).size(), 1u);

    rig.standin(0).setFlood({});
    test::PosClient client;
    ASSERT_TRUE(client.connect(rig.posPort(0)));
    EXPECT_TRUE(test::eventually(
        [&] {
            const std::optional<test::Bytes> reply =
                test::posRequest(client, 0x61, test::kPlainCommand, {}, std::chrono::seconds(2));
            return reply && test::isReplyTo(*reply, 0x61, test::kPlainCommand);
        },
        std::chrono::seconds(15)));
}

const std::string kPaced = "приём от ККТ приостанавливается";

// A register that sends stray frames without pause, or one frame that never ends: its reading is
// paced (the line says so), and once it stops, the register is served again.
TEST(RegisterFlood, BytesThatAnswerNothingArePaced) {
    for (const RegisterStandin::Flood& flooding :
         {RegisterStandin::Flood{strayFrame(), {}}, RegisterStandin::endlessFrameFlood()}) {
        SCOPED_TRACE(flooding.lead.empty() ? "stray frames" : "one endless frame");
        GatewayRig rig({1}, kPollPeriod);
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(test::readyAgain(rig, 0));
        const size_t from = rig.sync();
        rig.standin(0).setFlood(flooding.unit, flooding.lead);
        EXPECT_EQ(rig.waitForMessages("[WARN] [Device 1] ККТ передаёт больше 1024 КиБ/с: " + kPaced, 1, from,
                                      std::chrono::seconds(20))
                      .size(),
                  1u);
        rig.standin(0).setFlood({});
        EXPECT_TRUE(test::readyAgain(rig, 0, std::chrono::seconds(20)));
    }
}

// Large replies to the request in flight are never paced, however many follow one another: 20
// EncryptData calls whose 98 "B5" replies are about 130 KB each, and three point-of-sale
// requests answered with about 900 KB each, are all answered, and the reading is never paused.
// The reply wait is long: a loaded stand-in and gateway of a sanitizer build may take well over
// the rig's 500 ms over such a frame, and a reply that came late would answer nothing. An
// encryption whose chain outlasted the call's crypto wait (fixed at 5 s, error 0x100A1), which the
// load decides and not the gateway, is made again once a point-of-sale round trip has come
// through behind that chain; its late reply still answers the request in flight.
TEST(RegisterFlood, LargeRepliesToTheRequestInFlightAreNotPaced) {
    constexpr uint32_t kChainOutlastedTheCall = 0x100A1;
    GatewayRig rig({1});
    rig.setTimeoutsXml(
        0, "<Timeouts responseMs=\"30000\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"60000\"/>");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(test::readyAgain(rig, 0));
    const size_t from = rig.sync();
    for (int i = 0; i < 20; ++i) {
        qarn_tspiot::EncryptedData request;
        request.set_data(base64Encode(test::Bytes(65000, static_cast<uint8_t>('a' + i))));
        request.set_protocol_type(qarn_tspiot::CONTROLLED);
        qarn_tspiot::EncryptedData encrypted;
        for (int tries = 0; tries < 3; ++tries) {
            if (tries > 0) {
                EXPECT_TRUE(test::proxyRoundTrip(rig, 0, std::chrono::seconds(60)));
            }
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
            encrypted.Clear();
            ASSERT_TRUE(rig.stub().EncryptData(&context, request, &encrypted).ok());
            if (encrypted.error().code() != kChainOutlastedTheCall) break;
        }
        ASSERT_FALSE(encrypted.has_error()) << encrypted.error().message();
        EXPECT_GT(encrypted.data().size(), 65000u);
    }
    const std::string large(900000, 'P');
    rig.standin(0).setBehaviour(test::kPlainCommand, behaviour([&](auto& b) {
                                    b.fields = RegisterStandin::replyFields(0, {large});
                                }));
    test::PosClient client;
    ASSERT_TRUE(client.connect(rig.posPort(0)));
    for (uint8_t seq = 0x61; seq < 0x64; ++seq) {
        const std::optional<test::Bytes> reply =
            test::posRequest(client, seq, test::kPlainCommand, {}, std::chrono::seconds(10));
        ASSERT_TRUE(reply);
        EXPECT_TRUE(test::isReplyTo(*reply, seq, test::kPlainCommand));
        EXPECT_GT(reply->size(), large.size());
    }
    rig.sync();
    EXPECT_TRUE(rig.messagesWith(kPaced, from).empty());
}

// A long frame that answers nothing (here the first answer, with a wrong sequence byte) is dumped
// only in part, with its length; the repeat that answers the request is dumped whole.
TEST(RegisterFlood, ALongFrameThatAnswersNothingIsDumpedInPart) {
    GatewayRig rig({1}, std::chrono::seconds(60));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(test::readyAgain(rig, 0));
    const std::string marker(4000, 'L');
    const test::Bytes answer =
        buildReplyFrame(0x62, test::kPlainCommand, RegisterStandin::replyFields(0, {marker}));
    rig.standin(0).setBehaviour(test::kPlainCommand, behaviour([&](auto& b) {
                                    b.wrongSeq = 1;
                                    b.wrongSeqValue = 0x63;
                                    b.fields = RegisterStandin::replyFields(0, {marker});
                                }));
    const size_t from = rig.sync();
    test::PosClient client;
    ASSERT_TRUE(client.connect(rig.posPort(0)));
    const std::optional<test::Bytes> reply = test::posRequest(client, 0x62, test::kPlainCommand);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, answer);
    rig.sync();
    size_t inPart = 0;
    size_t whole = 0;
    for (const std::string& line : rig.messagesWith("] <-", from)) {
        if (line.find("... <" + std::to_string(answer.size()) + " bytes>") != std::string::npos) {
            ++inPart;
            EXPECT_LT(line.size(), 400u);
        } else if (line.find(marker) != std::string::npos) {
            ++whole;
        }
    }
    EXPECT_EQ(inPart, 1u);
    EXPECT_EQ(whole, 1u);
}

}  // namespace
}  // namespace qarn
