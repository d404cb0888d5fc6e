// The point-of-sale proxy port of Device: the local answers, the crypto gate, the binary block
// behind 0x70, units taken off a client's socket whatever the read boundaries, buffer bounds,
// and replies that reach only the connection that asked, through real sockets against the
// register stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "device_rig.h"
#include "device_test_access.h"
#include "driver/kkt_errors.h"
#include "support/bytes.h"
#include "support/joining_thread.h"
#include "support/pos_client.h"
#include "support/process.h"

namespace qarn::test {
namespace {

std::vector<std::string> fieldsOf(const Bytes& frame) {
    std::vector<std::string> out;
    for (const FrameField& field : parseReply(frame).fields) {
        out.push_back(field.str());
    }
    return out;
}

// The reply frame's sequence byte and command, or "none".
std::string headOf(const std::optional<Bytes>& frame) {
    if (!frame) {
        return "none";
    }
    const ParsedReply reply = parseReply(*frame);
    if (!reply.valid) {
        return "invalid";
    }
    return byteToHex(reply.seq) + " " + reply.command;
}

std::string head(uint8_t seq, const std::string& command) {
    return byteToHex(seq) + " " + command;
}

// Sends the frame and expects its own reply as the next frame; the exchange has been inspected
// by then.
void exchange(PosClient& client, uint8_t seq, const std::string& command,
              const std::vector<std::string>& fields = {}) {
    ASSERT_TRUE(client.send(clientFrame(seq, command, fields)));
    EXPECT_EQ(headOf(client.receiveFrame()), head(seq, command));
}

// The reply wait of a test whose register leaves a request unanswered on purpose: short, so that
// the silence soon ends the wait and re-opens the link, yet longer than a loaded stand-in takes
// over the replies it does send.
constexpr std::chrono::milliseconds kSilenceWait{1000};

class ProxyTest : public ::testing::Test {
protected:
    DeviceRig rig;
    const uint16_t port = freeLoopbackPort();

    // The device, with a reply wait that a loaded stand-in never misses unless `replyWait` is
    // given: a reply missed re-opens the link and drops the clients' requests queued.
    void makeDevice(std::chrono::milliseconds replyWait = kDeadline) {
        rig.makeTcpDevice(1, port);
        if (rig.device) rig.device->setResponseTimeout(replyWait);
    }

    // A device whose register answers `key` as `behaviour` says, started and Ready.
    void startWith(const std::string& key, const CommandBehaviour& behaviour,
                   std::chrono::milliseconds replyWait = kDeadline) {
        makeDevice(replyWait);
        rig.standin.setBehaviour(key, behaviour);
        startReady();
    }

    // Ready, and the device's own requests of its start have all gone to the register: the rest of
    // the start-up set after the 97 that made it Ready, and the poll the poll thread queues at
    // once (98 FF, then 43). A test's client units then follow them instead of taking turns with
    // them.
    void startReady() {
        if (!rig.device) {
            makeDevice();
        }
        rig.device->start();
        ASSERT_TRUE(rig.reaches(DeviceState::Ready));
        ASSERT_TRUE(eventually([&] { return ownStartRequestsSent(); }));
    }

    bool ownStartRequestsSent() {
        bool pollSent = false;
        bool pollDateSent = false;
        for (const ReceivedUnit& unit : rig.standin.units()) {
            if (unit.bytes.empty() || unit.bytes[0] != STX) continue;
            const std::vector<FrameField> fields = parseFields(unit.bytes);
            if (fields.empty()) continue;
            if (fields[0].str() == "98" && fields.size() > 1 && fields[1].str() == "FF") pollSent = true;
            if (pollSent && fields[0].str() == "43") pollDateSent = true;
        }
        return pollDateSent && DeviceTestAccess::queuedCommands(*rig.device).empty();
    }

    void connect(PosClient& client) {
        const size_t connected = rig.log.count("Подключен клиент ");
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(rig.log.waitFor("Подключен клиент ", connected + 1));
    }

    // The units the stand-in received, from the first one for which `first` holds.
    std::vector<Bytes> unitsFrom(const std::function<bool(const Bytes&)>& first) const {
        std::vector<Bytes> out;
        for (const ReceivedUnit& unit : rig.standin.units()) {
            if (!out.empty() || first(unit.bytes)) {
                out.push_back(unit.bytes);
            }
        }
        return out;
    }

    // Number in the last "Подключен клиент N" line.
    int lastClientNumber() const {
        int number = -1;
        for (const std::string& message : rig.log.messages()) {
            const size_t at = message.find("Подключен клиент ");
            if (at != std::string::npos) {
                number = std::stoi(message.substr(at + std::string("Подключен клиент ").size()));
            }
        }
        return number;
    }
};

// A client that vanishes without closing (power cut, cable pulled) is noticed within about a
// minute: its connection sends keepalive probes after 30 s of quiet, every 10 s, 3 of them, and
// data it leaves unacknowledged for 20 s end it. A live client answers the probes.
TEST_F(ProxyTest, ConnectionsProbeForAVanishedClient) {
    startReady();
    PosClient client;
    connect(client);
    const int socket = lastClientNumber();
    const auto option = [socket](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(socket, level, name, &value, &length), 0) << name;
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
}

// 0x93 is answered at once with the client's sequence byte and error 06; the register sees
// nothing of it, and the answer is dumped with "serial<-".
TEST_F(ProxyTest, Command93IsAnsweredLocally) {
    startReady();
    PosClient client;
    connect(client);
    ASSERT_TRUE(client.send(clientFrame(0x41, "93")));
    const std::optional<Bytes> answer = client.receiveFrame();
    ASSERT_EQ(headOf(answer), head(0x41, "93"));
    EXPECT_EQ(fieldsOf(*answer), (std::vector<std::string>{"93", "88", "4039", "0600", "161212121A"}));
    EXPECT_TRUE(rig.log.waitFor("serial<-"));

    exchange(client, 0x42, "0A");
    EXPECT_EQ(rig.standin.requestsWith("93"), 0u);
}

// 0x70 is answered at once with 0000; the binary block behind it goes to the register as one
// two-frame item behind the 0x70 frame, and only the reply to the block comes back. A DLE + '3'
// inside the block goes out as a unit of its own; a DLE + '6' stays in the block.
TEST_F(ProxyTest, BinaryBlockFollowsCommand70) {
    CommandBehaviour firstReply;
    firstReply.fields = std::vector<std::string>{"88", "0000", "0000", "FIRST"};
    startWith("70", firstReply);
    PosClient client;
    connect(client);

    const Bytes frame70 = clientFrame(0x51, "70");
    ASSERT_TRUE(client.send(frame70));
    const std::optional<Bytes> answer = client.receiveFrame();
    ASSERT_EQ(headOf(answer), head(0x51, "70"));
    EXPECT_EQ(fieldsOf(*answer), (std::vector<std::string>{"70", "88", "0039", "0000", "161212121A"}));

    ASSERT_TRUE(client.send(concat({bytesOf("blk"), {DLE, '3'}, bytesOf("a")})));
    EXPECT_EQ(client.receiveBytes(1), Bytes{0x06});  // the stand-in's answer to DLE '3'
    ASSERT_TRUE(client.send(concat({bytesOf("b"), {DLE, '6'}, bytesOf("c"), {ESC, ESC}})));
    const std::optional<Bytes> blockReply = client.receiveFrame();
    ASSERT_EQ(headOf(blockReply), head(0x51, "70"));
    EXPECT_NE(fieldsOf(*blockReply).back(), "FIRST");

    const std::vector<Bytes> units = unitsFrom([](const Bytes& unit) { return unit[0] == DLE; });
    EXPECT_EQ(units,
              (std::vector<Bytes>{
                  {DLE, '3'}, frame70, concat({bytesOf("blkab"), {DLE, '6'}, bytesOf("c"), {ESC, ESC}})}));
    // The reply to the 0x70 frame itself never reaches the client.
    exchange(client, 0x52, "0A");
}

// The read that ends a block also carries a DLE pair and a request. A pair in front of the
// marker goes out at once, ahead of the block; a pair behind it goes out after the block. Either
// way the block ends at its marker in that read, with no further read, and the request behind it
// is a unit of its own with its own reply.
TEST_F(ProxyTest, BlockEndsAtItsMarkerWhateverFollowsInTheRead) {
    startReady();
    const Bytes dle{DLE, '1'};
    const Bytes block = concat({bytesOf("blkx"), {ESC, ESC}});
    struct Case {
        const char* name;
        Bytes endingRead;  // the rest of the block, the marker and what follows it, before the request
        bool pairFirst;
    };
    const std::vector<Case> cases = {
        {"pair in front of the marker", concat({bytesOf("blk"), dle, bytesOf("x"), {ESC, ESC}}), true},
        {"pair right behind the marker", concat({block, dle}), false},
    };
    uint8_t seq = 0x53;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PosClient client;
        connect(client);
        const Bytes frame70 = clientFrame(seq, "70");
        const Bytes request = clientFrame(static_cast<uint8_t>(seq + 1), "0A");
        ASSERT_TRUE(client.send(frame70));
        ASSERT_EQ(headOf(client.receiveFrame()), head(seq, "70"));
        rig.standin.clearUnits();

        ASSERT_TRUE(client.send(concat({c.endingRead, request})));
        if (c.pairFirst) {
            EXPECT_EQ(client.receiveBytes(1), Bytes{0x06});  // the stand-in's answer to the pair
        }
        EXPECT_EQ(headOf(client.receiveFrame()), head(seq, "70"));  // the block's reply
        if (!c.pairFirst) {
            EXPECT_EQ(client.receiveBytes(1), Bytes{0x06});
        }
        EXPECT_EQ(headOf(client.receiveFrame()), head(static_cast<uint8_t>(seq + 1), "0A"));

        std::vector<Bytes> units;
        for (const ReceivedUnit& unit : rig.standin.units()) {
            if (unit.bytes == dle || unit.bytes == frame70 || unit.bytes == block || unit.bytes == request) {
                units.push_back(unit.bytes);
            }
        }
        EXPECT_EQ(units, c.pairFirst ? (std::vector<Bytes>{dle, frame70, block, request})
                                     : (std::vector<Bytes>{frame70, block, dle, request}));
        seq = static_cast<uint8_t>(seq + 2);
    }
}

// A 0x70 frame, its whole block and a request in one write: the bytes between the frame and
// ESC ESC are the block, the request behind the marker gets its own reply, and neither dump
// shows the client's password.
TEST_F(ProxyTest, FrameBlockAndRequestInOneWrite) {
    startReady();
    PosClient client;
    connect(client);
    const Bytes frame70 = clientFrame(0x54, "70");
    const Bytes request = clientFrame(0x55, "0A");
    ASSERT_TRUE(client.send(concat({frame70, bytesOf("blk"), {ESC, ESC}, request})));
    EXPECT_EQ(headOf(client.receiveFrame()), head(0x54, "70"));  // the local answer
    EXPECT_EQ(headOf(client.receiveFrame()), head(0x54, "70"));  // the block's reply
    EXPECT_EQ(headOf(client.receiveFrame()), head(0x55, "0A"));  // the request's own reply
    const std::vector<Bytes> units = unitsFrom([&](const Bytes& unit) { return unit == frame70; });
    EXPECT_EQ(units, (std::vector<Bytes>{frame70, concat({bytesOf("blk"), {ESC, ESC}}), request}));
    EXPECT_EQ(rig.log.count(RegisterStandin::kDefaultPassword), 0u);
}

// Binary mode belongs to the connection that sent 0x70: another connection's frames are
// handled as usual meanwhile, and a connection that ends in the middle of a block takes its
// binary mode with it.
TEST_F(ProxyTest, BinaryModeBelongsToItsConnection) {
    startReady();
    PosClient binary;
    PosClient other;
    connect(binary);
    connect(other);
    ASSERT_TRUE(binary.send(clientFrame(0x55, "70")));
    ASSERT_EQ(headOf(binary.receiveFrame()), head(0x55, "70"));
    ASSERT_TRUE(binary.send(bytesOf("half a block")));
    ASSERT_TRUE(binary.sentBytesRead());

    exchange(other, 0x56, "0A");

    binary.close();
    ASSERT_TRUE(rig.log.waitFor("Отключен клиент"));
    PosClient next;
    connect(next);
    exchange(next, 0x57, "0B");
    EXPECT_EQ(rig.standin.requestsWith("70"), 0u);
}

// Units are taken off the accumulator whatever the read boundaries: bytes that begin no unit
// are dropped, several units in one write are handled in order, and a unit split over two
// writes is handled once its last byte is there.
TEST_F(ProxyTest, UnitsAreTakenWhateverTheReadBoundaries) {
    startReady();
    PosClient client;
    connect(client);
    const Bytes split = clientFrame(0x63, "0C", {"split"});
    ASSERT_TRUE(client.send(concat({bytesOf("xy"),
                                    clientFrame(0x61, "0A"),
                                    {DLE, '1'},
                                    clientFrame(0x62, "0B"),
                                    Bytes(split.begin(), split.begin() + 9)})));
    EXPECT_EQ(headOf(client.receiveFrame()), head(0x61, "0A"));
    EXPECT_EQ(client.receiveBytes(1), Bytes{0x06});
    EXPECT_EQ(headOf(client.receiveFrame()), head(0x62, "0B"));
    ASSERT_TRUE(client.send(Bytes(split.begin() + 9, split.end())));
    EXPECT_EQ(headOf(client.receiveFrame()), head(0x63, "0C"));
    EXPECT_EQ(unitsFrom([&](const Bytes& unit) { return unit == split; }), std::vector<Bytes>{split});
}

// A client STX frame without fields, or with a command that is not hexadecimal text, goes to
// the register unchanged and the register's answer comes back; the connection goes on.
TEST_F(ProxyTest, UnreadableFramesAreForwardedUnchanged) {
    startReady();
    PosClient client;
    connect(client);
    Bytes noFields =
        concat({{STX}, bytesOf(RegisterStandin::kDefaultPassword), {0x71}, bytesOf("0A"), {ETX}});
    const Bytes checksum = bccToHex(byteSum(noFields));
    noFields.insert(noFields.end(), checksum.begin(), checksum.end());
    const Bytes notHex = clientFrame(0x72, "ZZ");
    for (const Bytes& frame : {noFields, notHex}) {
        ASSERT_TRUE(client.send(frame));
        const std::optional<Bytes> reply = client.receiveFrame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(parseReply(*reply).seq, frame[5]);
        EXPECT_EQ(unitsFrom([&](const Bytes& unit) { return unit == frame; }).size(), 1u);
    }
    exchange(client, 0x73, "0B");
}

// Bytes that arrive while the device is Initializing or in Error are lost: never answered,
// never forwarded, not kept for later.
TEST(ProxyNotReady, DataIsLost) {
    struct Case {
        const char* name;
        DeviceState notReady;
    };
    for (const Case& c :
         {Case{"Initializing", DeviceState::Initializing}, Case{"Error", DeviceState::Error}}) {
        SCOPED_TRACE(c.name);
        DeviceRig local;
        ASSERT_TRUE(local.standin.startTcp());
        const uint16_t listenPort = freeLoopbackPort();
        local.makeDevice(std::make_unique<TcpCommunication>("127.0.0.1", local.standin.port(), 0), 1,
                         listenPort);
        // No reply comes too late for its wait on a loaded machine: a link opened anew would
        // make the device Ready until the start-up's 97 is answered again.
        local.device->setResponseTimeout(kDeadline);
        if (c.notReady == DeviceState::Initializing) {
            // The device stays Initializing while the first reply is awaited: the register holds
            // its answers until the client's bytes have been read.
            local.device->setResponseTimeout(kNever);
            local.standin.holdAnswers();
        } else {
            CommandBehaviour refused;
            refused.errorCode = 0x01;  // a refused start-up request puts the device in Error
            local.standin.setBehaviour("97", refused);
            local.device->setIsmNoticeDelay(100ms);
        }
        local.device->start();
        ASSERT_TRUE(local.reaches(c.notReady));

        PosClient client;
        ASSERT_TRUE(client.connect(listenPort));
        ASSERT_TRUE(client.send(clientFrame(0x81, "0A")));
        ASSERT_TRUE(client.sentBytesRead());
        ASSERT_EQ(local.device->getState(), c.notReady);
        local.standin.releaseAnswers();

        if (c.notReady == DeviceState::Error) {
            // A link failure and its reconnection bring the device back to Ready.
            local.standin.clearBehaviour("97");
            CommandBehaviour drop;
            drop.drop = 1;
            local.standin.setBehaviour("98 FF", drop);
        }
        // The sender finds a dropped link once the reply wait of the request in flight has passed.
        ASSERT_TRUE(local.reaches(DeviceState::Ready, 3 * kDeadline));
        exchange(client, 0x82, "0B");
        const std::vector<std::string> units = local.units();
        EXPECT_EQ(std::count(units.begin(), units.end(), "0A"), 0);
    }
}

// While the gateway holds the crypto module, each gated command waits about 5 s and is then
// refused by the proxy with its own command text and error 6E; the register sees none. Once
// the module is free the command is forwarded and the client's side holds the module.
TEST_F(ProxyTest, GatedCommandsAreRefusedWhileTheGatewayHoldsTheCryptoModule) {
    startReady();
    ASSERT_TRUE(rig.device->acquireCrypt(CryptOwner::Gateway, 0));
    const std::vector<std::string> gated{"26", "23", "11", "12"};
    std::vector<std::thread> clients;
    std::mutex mutex;
    std::vector<std::vector<std::string>> answers;
    for (size_t i = 0; i < gated.size(); ++i) {
        clients.emplace_back([&, i] {
            PosClient client;
            const uint8_t seq = static_cast<uint8_t>(0x90 + i);
            if (!eventually([&] { return client.connect(port); }) ||
                !client.send(clientFrame(seq, gated[i]))) {
                return;
            }
            const std::optional<Bytes> answer = client.receiveFrame(10000ms);
            std::lock_guard<std::mutex> lock(mutex);
            if (answer && parseReply(*answer).seq == seq) {
                answers.push_back(fieldsOf(*answer));
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    ASSERT_EQ(answers.size(), gated.size());
    for (const std::string& command : gated) {
        EXPECT_NE(std::find(answers.begin(), answers.end(),
                            std::vector<std::string>{command, "88", "4039", "6E00", "161212121A"}),
                  answers.end())
            << command;
    }
    for (uint8_t seq = 0x90; seq < 0x90 + gated.size(); ++seq) {
        EXPECT_TRUE(unitsFrom([&](const Bytes& unit) { return unit[0] == STX && unit[5] == seq; }).empty());
    }
    EXPECT_TRUE(rig.log.waitFor("serial<-", gated.size()));
    EXPECT_EQ(rig.log.count("[ERROR] [Device 1]  ECR set to [+] [ FAIL ]"), gated.size());

    rig.device->releaseCrypt(CryptOwner::Gateway);
    PosClient client;
    connect(client);
    ASSERT_TRUE(client.send(clientFrame(0x95, "26", {"00", "30313233"})));
    const std::optional<Bytes> reply = client.receiveFrame();
    ASSERT_EQ(headOf(reply), head(0x95, "26"));
    EXPECT_EQ(fieldsOf(*reply)[3], "0000");
    EXPECT_EQ(unitsFrom([](const Bytes& unit) { return unit[0] == STX && unit[5] == 0x95; }).size(), 1u);
    EXPECT_EQ(rig.log.count("[INFO] [Device 1]  ECR set to [+] [ OK ]"), 1u);
}

// A reply goes only to the connection that asked. A client that leaves while its request is
// in flight keeps its descriptor number taken until that reply is done with: a client that
// connects meanwhile gets another number and only its own replies. Once the reply is done the
// number is free again and serves a new client normally.
//
// Descriptor numbers are handed out lowest first, this process holds both ends of every
// connection, and the accept thread takes its number when a connection has arrived. So the
// client sockets are made up front and the free numbers below the one under test are parked.
// From parking to the accept under test no thread of the process takes a descriptor.
TEST_F(ProxyTest, RepliesReachOnlyTheConnectionThatAsked) {
    // The reply to 0C stays in flight while a client leaves and others connect; the reply wait
    // outlasts it, so no reconnection opens a descriptor in between.
    makeDevice();
    rig.device->setResponseTimeout(kDeadline);
    CommandBehaviour slow;
    slow.delay = 500ms;
    rig.standin.setBehaviour("0C", slow);
    startReady();
    PosClient meanwhile;
    PosClient reusing;
    for (PosClient* client : {&meanwhile, &reusing}) {
        ASSERT_TRUE(client->open());
    }
    std::vector<int> parked;
    const auto parkBelow = [&parked](int number) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (; fd >= 0 && fd < number; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            parked.push_back(fd);
        }
        ::close(fd);
    };

    PosClient leaving;
    connect(leaving);
    const int leavingNumber = lastClientNumber();
    ASSERT_TRUE(leaving.send(clientFrame(0xA1, "0C")));
    // At the register before the client leaves: a request still queued then would be dropped.
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("0C") == 1; }));
    leaving.close();
    ASSERT_TRUE(rig.log.waitFor("Отключен клиент"));

    parkBelow(leavingNumber);
    ASSERT_TRUE(meanwhile.connect(port));
    ASSERT_TRUE(meanwhile.send(clientFrame(0xA3, "0D")));
    // The reply to 0C comes first from the register and must not reach this client.
    EXPECT_EQ(headOf(meanwhile.receiveFrame()), head(0xA3, "0D"));
    EXPECT_NE(lastClientNumber(), leavingNumber);
    EXPECT_EQ(rig.standin.requestsWith("0C"), 1u);

    parkBelow(leavingNumber);
    ASSERT_TRUE(reusing.connect(port));
    exchange(reusing, 0xA5, "0E");
    for (const int fd : parked) {
        ::close(fd);
    }
    EXPECT_EQ(lastClientNumber(), leavingNumber);
}

// A client's NAK is answered by the gateway from that client's own last reply, in the order of
// the client's units, and never reaches the register: a client that has had no reply gets
// nothing, not the register's repeat of another client's reply.
TEST_F(ProxyTest, NakIsAnsweredFromTheClientsOwnLastReply) {
    startReady();
    PosClient first;
    PosClient other;
    connect(first);
    connect(other);
    ASSERT_TRUE(other.send(clientFrame(0x31, "0A")));
    const std::optional<Bytes> otherReply = other.receiveFrame();
    ASSERT_EQ(headOf(otherReply), head(0x31, "0A"));

    // Nothing for the NAK: the first frame that comes is the reply to the request behind it.
    ASSERT_TRUE(first.send(concat({{NAK}, clientFrame(0x32, "0B"), {NAK}})));
    const std::optional<Bytes> firstReply = first.receiveFrame();
    ASSERT_EQ(headOf(firstReply), head(0x32, "0B"));
    EXPECT_EQ(first.receiveFrame(), firstReply);  // the NAK right behind the request
    ASSERT_TRUE(first.send({NAK}));
    EXPECT_EQ(first.receiveFrame(), firstReply);
    ASSERT_TRUE(other.send({NAK}));
    EXPECT_EQ(other.receiveFrame(), otherReply);

    // A local answer is the client's last reply too.
    ASSERT_TRUE(first.send(concat({clientFrame(0x33, "93"), {NAK}})));
    const std::optional<Bytes> answer = first.receiveFrame();
    ASSERT_EQ(headOf(answer), head(0x33, "93"));
    EXPECT_EQ(first.receiveFrame(), answer);
    const std::vector<std::string> units = rig.units();
    EXPECT_EQ(std::count(units.begin(), units.end(), "NAK"), 0);
}

// A client that leaves, by reset or by closing in order, while its requests wait behind another
// client's at a slow register: they are dropped at once with one WARN line that counts them, and
// the register sees only the request already in flight. The register holds its answer to that
// request until the leaving client is gone, within a reply wait that holding never reaches.
TEST_F(ProxyTest, ClientThatLeavesLosesItsQueuedRequests) {
    makeDevice();
    rig.device->setResponseTimeout(kNever);
    startReady();
    constexpr size_t kRequests = 10;
    const std::string dropped = "снято запросов из очереди: ";
    PosClient waiting;
    connect(waiting);
    for (const bool byReset : {true, false}) {
        SCOPED_TRACE(byReset ? "reset" : "closed in order");
        const size_t sentBefore = rig.standin.requestsWith("0A");
        const size_t warningsBefore = rig.log.count(dropped);
        rig.standin.holdAnswers();
        ASSERT_TRUE(waiting.send(clientFrame(0x30, "0A")));
        ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("0A") == sentBefore + 1; }));
        PosClient leaving;
        connect(leaving);
        Bytes requests;
        for (size_t i = 0; i < kRequests; ++i) {
            requests = concat({requests, clientFrame(static_cast<uint8_t>(0x40 + i), "0A")});
        }
        ASSERT_TRUE(leaving.send(requests));
        ASSERT_TRUE(leaving.sentBytesRead());
        if (byReset) {
            leaving.reset();
        } else {
            leaving.close();
        }

        ASSERT_TRUE(rig.log.waitFor(dropped, warningsBefore + 1));
        rig.standin.releaseAnswers();
        const std::vector<std::string> messages = rig.log.messages();
        const auto warning = std::find_if(
            messages.rbegin(), messages.rend(),
            [&](const std::string& message) { return message.find(dropped) != std::string::npos; });
        EXPECT_EQ(warning->rfind("[WARN] [Device 1] Клиент ", 0), 0u) << *warning;
        EXPECT_EQ(std::stoul(warning->substr(warning->find(dropped) + dropped.size())), kRequests);
        EXPECT_EQ(headOf(waiting.receiveFrame()), head(0x30, "0A"));
        exchange(waiting, 0x31, "0B");
        EXPECT_EQ(rig.standin.requestsWith("0A"), sentBefore + 1);
        EXPECT_EQ(rig.log.count(dropped), warningsBefore + 1);
    }
}

// Frames of `command` that `sender` sent: the requests carry the sender's name as field 1.
size_t requestsOf(const DeviceRig& rig, const std::string& command, const std::string& sender) {
    return rig.standin.requestsWith(command, sender);
}

// `count` requests of `command`, each with `sender` as field 1 and its number as field 2, in
// one write.
Bytes requestRun(uint8_t seq, const std::string& command, const std::string& sender, size_t count) {
    Bytes out;
    for (size_t n = 0; n < count; ++n) {
        out = concat({out, clientFrame(seq, command, {sender, byteToHex(static_cast<uint8_t>(n))})});
    }
    return out;
}

// The clients of one register take turns: while several clients keep the queue full of slow
// requests, another client's single request goes out within a turn of each, and every client's
// requests reach the register in the order it sent them.
TEST_F(ProxyTest, ClientsTakeTurns) {
    CommandBehaviour slow;
    slow.delay = 50ms;
    startWith("0A", slow);
    constexpr size_t kBusyClients = 4;
    constexpr size_t kEach = 100;  // more than the 64 a connection may have waiting
    std::vector<std::unique_ptr<PosClient>> busy;
    for (size_t c = 0; c < kBusyClients; ++c) {
        busy.push_back(std::make_unique<PosClient>());
        connect(*busy.back());
        ASSERT_TRUE(busy.back()->send(requestRun(0x40, "0A", "C" + std::to_string(c), kEach)));
    }
    for (size_t c = 0; c < kBusyClients; ++c) {
        ASSERT_TRUE(eventually([&] { return requestsOf(rig, "0A", "C" + std::to_string(c)) >= 2; }));
    }
    // The lone request is counted from the moment it is seen in the queue, not from its send: a
    // loaded machine may take its time to read it off the socket while busy requests go on
    // going out. One that passes through the queue unseen is followed by another.
    PosClient lone;
    connect(lone);
    size_t before = 0;
    std::string loneName;
    for (int attempt = 0; loneName.empty() && attempt < 20; ++attempt) {
        const std::string name = "L" + std::to_string(attempt);
        const Bytes request = clientFrame(0x51, "0B", {name});
        ASSERT_TRUE(lone.send(request));
        bool seen = false;
        ASSERT_TRUE(eventually([&] {
            // Counted only when the stand-in recorded nothing while the queue was looked at: the
            // lone request then still waited behind the `before` units recorded.
            const size_t recorded = rig.standin.unitCount();
            if (DeviceTestAccess::queued(*rig.device, request) && rig.standin.unitCount() == recorded) {
                seen = true;
                before = recorded;
                return true;
            }
            return requestsOf(rig, "0B", name) > 0;
        }));
        EXPECT_EQ(headOf(lone.receiveFrame()), head(0x51, "0B"));
        if (seen) loneName = name;
    }
    ASSERT_FALSE(loneName.empty());

    std::vector<std::string> senders;
    size_t lonePosition = 0;
    std::map<std::string, std::vector<std::string>> numbers;
    for (const ReceivedUnit& unit : rig.standin.units()) {
        std::vector<std::string> fields;
        for (const FrameField& field : parseFields(unit.bytes)) {
            fields.push_back(field.str());
        }
        if (fields.size() >= 3 && fields[0] == "0A") {
            numbers[fields[1]].push_back(fields[2]);
        }
        if (fields.size() >= 2 && fields[0] == "0B" && fields[1] == loneName) {
            lonePosition = senders.size();
        }
        senders.push_back(fields.empty() ? "?" : fields[0]);
    }
    ASSERT_GE(lonePosition, before);
    // Ahead of it at most: the unit that may have been on its way to the stand-in when the queue
    // was looked at, one of each busy client and one of the device's own.
    EXPECT_LE(lonePosition - before, kBusyClients + 2);
    for (const auto& [sender, sent] : numbers) {
        EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end())) << sender;
    }
}

// A client that sends a request every few milliseconds from the moment it connects (while the
// register is not Ready they are dropped) until it is destroyed.
class EagerClient {
public:
    explicit EagerClient(uint16_t port) : thread([this, port] { run(port); }) {}
    ~EagerClient() {
        stop = true;
        thread.join();
    }

private:
    void run(uint16_t port) {
        PosClient client;
        if (!client.connect(port)) {
            return;
        }
        while (!stop && client.send(clientFrame(0x41, "0A", {"E"}))) {
            client.receiveFrame(10ms);  // paces the requests; a reply ends the wait early
        }
    }

    std::atomic<bool> stop{false};
    std::thread thread;
};

// The register's start-up requests all reach it before any client request, although it is slow
// to answer 29, 43 and 78 and a client sends from the first moment: the start-up's 23 clears the
// marking-code records and frees the crypto module, which would undo a client's request sent
// before it. At start, and at a reconnection from Error.
TEST_F(ProxyTest, StartUpRequestsGoBeforeAnyClientRequest) {
    CommandBehaviour slow;
    slow.delay = 150ms;
    for (const char* command : {"29", "43", "78"}) {
        rig.standin.setBehaviour(command, slow);
    }
    makeDevice();
    rig.device->setIsmNoticeDelay(100ms);
    const auto expectStartUpFirst = [&] {
        const std::vector<std::string> units = rig.units();
        const auto client = std::find_if(units.begin(), units.end(),
                                         [](const std::string& unit) { return unit.rfind("0A", 0) == 0; });
        ASSERT_NE(client, units.end());
        for (const char* request : {"97", "29", "43", "78 06", "23"}) {
            EXPECT_NE(std::find(units.begin(), client, request), client) << request;
        }
    };
    {
        SCOPED_TRACE("at start");
        EagerClient client(port);
        rig.device->start();
        ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("0A") >= 3; }));
    }
    expectStartUpFirst();

    SCOPED_TRACE("at a reconnection from Error");
    const uint16_t registerPort = rig.standin.port();
    rig.standin.stop();
    // The sender finds the link gone once the reply wait of the request in flight has passed.
    ASSERT_TRUE(rig.reaches(DeviceState::Error, 3 * kDeadline));
    rig.standin.clearUnits();
    {
        EagerClient client(port);
        ASSERT_TRUE(rig.standin.startTcp(registerPort));
        ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("0A") >= 3; }));
    }
    expectStartUpFirst();
}

// A register that never answers one of the gateway's own requests, and answers all the rest,
// keeps no client out: the request's wait ends, the link is opened anew, the start-up's
// precedence ends with the link it was queued for, and the client's requests take their turns.
// The start-up's 23, which clears the register's marking-code records and frees its crypto
// module, reaches it at most once per link opening.
struct SilentCase {
    std::string name;
    std::string key;  // the stand-in's key of the request it leaves unanswered
    bool encrypts;    // the request belongs to the encryption chain: a call queues it
};

class SilentOnOneRequest : public ProxyTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentOnOneRequest, KeepsNoClientOut) {
    const SilentCase& c = GetParam();
    rig.standin.setBehaviour(c.key, CommandBehaviour::silentForEver());
    makeDevice(kSilenceWait);
    rig.device->setIsmNoticeDelay(200ms);
    rig.device->start();
    JoiningThread encryption;
    if (c.encrypts) {
        // The serial is known a moment before the device is Ready; an encryption in between is
        // refused without a chain.
        ASSERT_TRUE(eventually([&] {
            return rig.device->getKnownFnSerial().has_value() && rig.device->getState() == DeviceState::Ready;
        }));
        encryption = JoiningThread([&] {
            uint32_t error = 0;
            rig.device->encryptDataSyncBlock(bytesOf("for the fiscal drive"), {}, CryptoProtocol::Controlled,
                                             error);
        });
    }
    PosClient client;
    connect(client);
    // Only the replies to requests sent once the register has had the request it leaves
    // unanswered count: a chain's request may reach it only after the client's first replies.
    const size_t blank = c.key.find(' ');
    const auto silenced = [&] {
        return blank == std::string::npos
                   ? rig.standin.requestsWith(c.key) > 0
                   : rig.standin.requestsWith(c.key.substr(0, blank), c.key.substr(blank + 1)) > 0;
    };
    // Requests sent while the device is not Ready yet are dropped unanswered: the client asks again.
    std::set<uint8_t> sentAfterSilence;
    size_t replies = 0;
    uint8_t seq = 0x20;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (replies < 5 && std::chrono::steady_clock::now() < deadline) {
        if (silenced()) sentAfterSilence.insert(seq);
        ASSERT_TRUE(client.send(clientFrame(seq++, "0A", {"S"})));
        const std::optional<Bytes> reply = client.receiveFrame(1s);
        if (!reply) continue;
        const ParsedReply parsed = parseReply(*reply);
        replies += parsed.command == "0A" && sentAfterSilence.count(parsed.seq) != 0 ? 1 : 0;
    }
    encryption.join();
    EXPECT_GE(replies, 5u);
    EXPECT_GE(rig.standin.connections(), 2u) << "the silence re-opened the link";
    EXPECT_LE(rig.standin.requestsWith("23"), rig.standin.connections());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentOnOneRequest,
    ::testing::Values(SilentCase{"FiscalInfo97", "97", false}, SilentCase{"FnInfo29", "29", false},
                      SilentCase{"DateTime43", "43", false}, SilentCase{"OismTimeout78", "78 06", false},
                      SilentCase{"Command23", "23", false}, SilentCase{"EncryptPrepareB1", "98 B1", true},
                      SilentCase{"EncryptExecuteB5", "98 B5", true}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

// A crypto chain takes turns as a source of its own: behind 20 busy clients of a slow register
// and a client whose 0x10 replies keep the device's own lane full of information re-reads, an
// encryption waits at most one round of them (one unit of each), not behind the re-reads.
TEST_F(ProxyTest, AChainGoesOutWithinOneRoundOfBusyClientsAndReReads) {
    CommandBehaviour slow;
    slow.delay = 30ms;
    startWith("0A", slow);
    constexpr size_t kBusyClients = 20;
    std::vector<std::unique_ptr<PosClient>> busy;
    for (size_t c = 0; c < kBusyClients; ++c) {
        busy.push_back(std::make_unique<PosClient>());
        connect(*busy.back());
        ASSERT_TRUE(busy.back()->send(requestRun(0x40, "0A", "C" + std::to_string(c), 100)));
    }
    PosClient cashier;
    connect(cashier);
    ASSERT_TRUE(cashier.send(requestRun(0x50, "10", "R", 100)));
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("10") >= 2; }));
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("97") >= 2; }));

    const size_t before = rig.standin.unitCount();
    uint32_t error = 1;
    const Bytes container = rig.device->encryptDataSyncBlock(bytesOf("for the fiscal drive"), {},
                                                             CryptoProtocol::Controlled, error);
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(container.empty());
    const std::vector<std::string> units = rig.units();
    const auto prepare = std::find(units.begin() + static_cast<long>(before), units.end(), "98 B1");
    ASSERT_NE(prepare, units.end());
    EXPECT_EQ(*(prepare + 1), "98 B5");
    // Each busy client, the cashier and the device's own lane at most once, and the unit that
    // was at the register (or about to go) when the chain was queued.
    EXPECT_LE(static_cast<size_t>(prepare - units.begin()) - before, kBusyClients + 3);
}

// A client that leaves while its thread is parked at the queue bound (it sent more than the 64
// requests a connection may have waiting, to a slow register) is noticed: its requests still
// queued are dropped and no more of them reach the register than the one that may have been on
// its way. Also when every reply could still be written to it (it only ended its sending
// direction, which the gateway takes for leaving, as a read of the end would show).
TEST_F(ProxyTest, ClientThatLeavesWhileParkedAtTheBoundSendsNoMore) {
    CommandBehaviour slow;
    slow.delay = 100ms;
    startWith("0A", slow);
    const std::string dropped = "снято запросов из очереди: ";
    struct Case {
        std::string name;  // also field 1 of the client's requests
        std::function<void(PosClient&)> leave;
    };
    const std::vector<Case> cases{
        {"closed", [](PosClient& client) { client.close(); }},
        {"reset", [](PosClient& client) { client.reset(); }},
        {"halfclosed", [](PosClient& client) { client.finishSending(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PosClient leaving;
        connect(leaving);
        const size_t warnings = rig.log.count(dropped);
        ASSERT_TRUE(leaving.send(requestRun(0x60, "0A", c.name, 100)));
        ASSERT_TRUE(leaving.sentBytesRead());
        ASSERT_TRUE(eventually([&] { return requestsOf(rig, "0A", c.name) >= 1; }));
        const size_t atTheEnd = requestsOf(rig, "0A", c.name);
        c.leave(leaving);
        ASSERT_TRUE(rig.log.waitFor(dropped, warnings + 1));
        PosClient other;
        connect(other);
        exchange(other, 0x61, "0B");
        EXPECT_LE(requestsOf(rig, "0A", c.name), atTheEnd + 1);
    }
}

// A client that leaves while its thread waits for the crypto module (the gateway holds it) is
// noticed at once: the wait ends without the refusal, and neither the gated command nor the
// request behind it reaches the register.
TEST_F(ProxyTest, ClientThatLeavesDuringTheCryptoWaitSendsNoMore) {
    startReady();
    ASSERT_TRUE(rig.device->acquireCrypt(CryptOwner::Gateway, 0));
    PosClient leaving;
    connect(leaving);
    ASSERT_TRUE(leaving.send(concat({clientFrame(0x71, "26", {"00", "414243"}), clientFrame(0x72, "0A")})));
    ASSERT_TRUE(rig.log.waitFor("] try ECR set to [+] for 26"));
    leaving.close();
    ASSERT_TRUE(rig.log.waitFor("Отключен клиент"));

    rig.device->releaseCrypt(CryptOwner::Gateway);
    PosClient other;
    connect(other);
    exchange(other, 0x73, "0B");
    EXPECT_EQ(rig.standin.requestsWith("26"), 0u);
    EXPECT_EQ(rig.standin.requestsWith("0A"), 0u);
    EXPECT_EQ(rig.log.count("ECR set to [+] [ FAIL ]"), 0u);
}

// A client that holds the crypto module and leaves with a command that gives it back (0x23)
// queued behind slow requests: those requests are dropped as for any client that has gone, but
// the 0x23 still goes out, so the module is free for the gateway at once rather than after a
// refused 5 s wait.
TEST_F(ProxyTest, DepartedClientStillGivesTheCryptoModuleBack) {
    CommandBehaviour slow;
    slow.delay = 300ms;
    startWith("0A", slow);
    // The start-up's own 0x23 gives the module back too: it has gone out before the client takes it.
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("23") == 1; }));
    PosClient leaving;
    connect(leaving);
    exchange(leaving, 0x81, "26", {"00", "414243"});
    ASSERT_TRUE(DeviceTestAccess::cryptBusyFor(*rig.device, CryptOwner::Gateway));

    ASSERT_TRUE(leaving.send(concat({requestRun(0x82, "0A", "L", 3), clientFrame(0x83, "23")})));
    ASSERT_TRUE(leaving.sentBytesRead());
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("0A") == 1; }));
    leaving.close();

    ASSERT_TRUE(rig.log.waitFor("снято запросов из очереди: 2"));
    ASSERT_TRUE(rig.log.waitFor("[INFO] [Device 1]  ECR set to [-] [ OK ]"));
    EXPECT_EQ(rig.standin.requestsWith("23"), 2u);
    EXPECT_EQ(rig.standin.requestsWith("0A"), 1u);
    EXPECT_FALSE(DeviceTestAccess::cryptBusyFor(*rig.device, CryptOwner::Gateway));
    EXPECT_TRUE(rig.device->acquireCrypt(CryptOwner::Gateway, 0));
    EXPECT_EQ(rig.log.count("QARN set to [+] [ FAIL ]"), 0u);
}

// A client takes the crypto module with 0x26 when its thread reads the command, queued behind its
// own request, and leaves while that request is at the register (which holds its answer). The
// 0x26 is dropped with the client's other queued units. When the register never saw a command of
// the point-of-sale side's hold and no other take of the hold waits, the take is given back: the
// gateway gets the module at once instead of waiting 5 s to be refused. A hold whose command
// reached the register stays, and so does one with another client's take still waiting, whether
// that take came after the one given up or before it. The gateway's side then waits for the
// point-of-sale hold as for any other: the other client's 0x26 reaches the register before the
// encryption's B1, which follows only once that client's 0x23 has given the module back.
TEST_F(ProxyTest, DepartedClientsTakeThatNeverWentOutIsGivenBack) {
    makeDevice();
    rig.device->setResponseTimeout(kNever);
    startReady();
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("23") == 1; }));
    const std::string givenBack = "команда, занявшая криптомодуль, в ККТ не передана: криптомодуль возвращён";
    const std::string taken = "ECR set to [+] [ OK ]";
    enum class Other { None, TakesSince, TakesBefore };
    struct Case {
        const char* name;
        bool sentOneBefore;  // the client's 0x26 went to the register before the one it leaves
        Other other;         // another client's 0x0A and 0x26, sent after or before the leaving client's
        bool expectGivenBack;
    };
    for (const Case& c :
         {Case{"never went out", false, Other::None, true},
          Case{"an earlier command of the hold reached the register", true, Other::None, false},
          Case{"another client took the module since", false, Other::TakesSince, false},
          Case{"another client's take of the hold waits before it", false, Other::TakesBefore, false}}) {
        SCOPED_TRACE(c.name);
        const size_t sent0A = rig.standin.requestsWith("0A");
        const size_t givenBackBefore = rig.log.count(givenBack);
        const size_t unitsBefore = rig.standin.unitCount();
        // Position among the units received of the first frame of this case that `matches`; none
        // when no such frame came.
        const auto position = [&](const std::function<bool(const Bytes&)>& matches) -> std::optional<size_t> {
            const std::vector<ReceivedUnit> units = rig.standin.units();
            for (size_t i = unitsBefore; i < units.size(); ++i) {
                if (!units[i].bytes.empty() && units[i].bytes[0] == STX && matches(units[i].bytes)) {
                    return i;
                }
            }
            return std::nullopt;
        };
        const auto withSeq = [](uint8_t seq) { return [seq](const Bytes& unit) { return unit[5] == seq; }; };
        const auto request0AAnd26 = [](uint8_t seq, const char* data) {
            return concat(
                {clientFrame(seq, "0A"), clientFrame(static_cast<uint8_t>(seq + 1), "26", {"00", data})});
        };
        PosClient leaving;
        PosClient other;
        connect(leaving);
        if (c.sentOneBefore) {
            exchange(leaving, 0x90, "26", {"00", "414243"});
        }
        // The requests that wait while the first 0x0A is at the register: the other client's come
        // before the leaving client's, or after them.
        const std::string dropped =
            std::string("снято запросов из очереди: ") + (c.other == Other::TakesBefore ? "2" : "1");
        const size_t droppedBefore = rig.log.count(dropped);
        size_t takes = rig.log.count(taken);
        rig.standin.holdAnswers();
        if (c.other == Other::TakesBefore) {
            connect(other);
            ASSERT_TRUE(other.send(request0AAnd26(0x93, "474849")));
            ASSERT_TRUE(rig.log.waitFor(taken, ++takes));
            ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("0A") == sent0A + 1; }));
        }
        ASSERT_TRUE(leaving.send(request0AAnd26(0x91, "444546")));
        ASSERT_TRUE(rig.log.waitFor(taken, ++takes));
        ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("0A") == sent0A + 1; }));
        if (c.other == Other::TakesSince) {
            connect(other);
            ASSERT_TRUE(other.send(request0AAnd26(0x93, "474849")));
            ASSERT_TRUE(rig.log.waitFor(taken, ++takes));
        }
        leaving.close();
        ASSERT_TRUE(rig.log.waitFor(dropped, droppedBefore + 1));
        EXPECT_FALSE(position(withSeq(0x92))) << "the dropped 0x26 reached the register";
        EXPECT_EQ(rig.log.count(givenBack), givenBackBefore + (c.expectGivenBack ? 1 : 0));
        EXPECT_EQ(DeviceTestAccess::cryptBusyFor(*rig.device, CryptOwner::Gateway), !c.expectGivenBack);

        if (c.other != Other::None) {
            bool acquired = false;
            uint32_t error = 1;
            std::thread encryption([&] {
                acquired = rig.device->acquireCrypt(CryptOwner::Gateway, 0);
                if (acquired) {
                    rig.device->encryptDataSyncBlock(bytesOf("abc"), {}, CryptoProtocol::Controlled, error);
                }
            });
            rig.standin.releaseAnswers();
            EXPECT_EQ(headOf(other.receiveFrame()), head(0x93, "0A"));
            EXPECT_EQ(headOf(other.receiveFrame()), head(0x94, "26"));
            exchange(other, 0x95, "23");  // a releasing command: the hold ends with its reply
            encryption.join();
            EXPECT_TRUE(acquired);
            EXPECT_EQ(error, 0u);
            const std::optional<size_t> prepare = position([](const Bytes& unit) {
                const std::vector<FrameField> fields = parseFields(unit);
                return fields.size() > 1 && fields[0].str() == "98" && fields[1].str() == "B1";
            });
            ASSERT_TRUE(prepare);
            EXPECT_LT(position(withSeq(0x94)).value_or(SIZE_MAX), *prepare) << "the other client's 0x26";
            EXPECT_LT(position(withSeq(0x95)).value_or(SIZE_MAX), *prepare) << "the other client's 0x23";
        } else {
            rig.standin.releaseAnswers();
        }
        // The answers released go out before the next case holds them again: a round trip behind
        // them ends only once the sender is done with every unit before it.
        PosClient probe;
        connect(probe);
        exchange(probe, 0x9F, "0B");
        // Back to a free module for the next case; the gateway's take is then at once either way.
        rig.device->releaseCrypt(CryptOwner::Ecr);
        EXPECT_TRUE(rig.device->acquireCrypt(CryptOwner::Gateway, 0));
        rig.device->releaseCrypt(CryptOwner::Gateway);
    }
}

// A client queues a request the register never answers and a gated 0x26 behind it. The silence
// closes the link, the register cannot be reached again at once, and the sender drops the queued
// 0x26 unsent at a reconnection while its client is still connected: the hold stays, since the
// client may go on with it. Once that client leaves, nothing the register has seen needs the hold
// and nobody is left to end it: the module is given back, and the gateway takes it at once when
// the register is back.
TEST_F(ProxyTest, HoldWhoseCommandWasDroppedAtAReconnectionEndsWhenItsClientLeaves) {
    startWith("0A", CommandBehaviour::silentForEver(), kSilenceWait);
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("23") == 1; }));
    const std::string givenBack = "команда, занявшая криптомодуль, в ККТ не передана: криптомодуль возвращён";
    const std::string reconnecting = "Переподключение ККТ...";
    PosClient client;
    connect(client);
    ASSERT_TRUE(client.send(concat({clientFrame(0xA1, "0A"), clientFrame(0xA2, "26", {"00", "414243"})})));
    ASSERT_TRUE(rig.log.waitFor("ECR set to [+] [ OK ]"));
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("0A") == 1; }));
    rig.standin.stop();  // the reconnections fail until it serves again

    const auto queued26 = [&] {
        const std::vector<std::string> queued = DeviceTestAccess::queuedCommands(*rig.device);
        return std::find(queued.begin(), queued.end(), "26") != queued.end();
    };
    ASSERT_TRUE(eventually([&] { return !queued26(); }));
    // The sender drops an item it takes before it reconnects once more: at once, or after its
    // idle wait (5 s) when the queue was empty behind it.
    ASSERT_TRUE(rig.log.waitFor(reconnecting, rig.log.count(reconnecting) + 1, 3 * kDeadline));
    EXPECT_EQ(rig.standin.requestsWith("26"), 0u);
    EXPECT_TRUE(DeviceTestAccess::cryptBusyFor(*rig.device, CryptOwner::Gateway)) << "kept for its client";
    EXPECT_EQ(rig.log.count(givenBack), 0u);

    client.close();
    ASSERT_TRUE(rig.log.waitFor(givenBack));
    EXPECT_FALSE(DeviceTestAccess::cryptBusyFor(*rig.device, CryptOwner::Gateway));
    ASSERT_TRUE(rig.standin.startTcp(rig.standin.port()));
    ASSERT_TRUE(rig.reaches(DeviceState::Ready));
    EXPECT_TRUE(rig.device->acquireCrypt(CryptOwner::Gateway, 0));
    EXPECT_EQ(rig.log.count("QARN set to [+] [ FAIL ]"), 0u);
}

// A request that the sender gives up (no reply in time) gets no answer; the client's next
// request is answered as usual.
TEST_F(ProxyTest, GivenUpRequestGetsNoAnswer) {
    CommandBehaviour silent;
    silent.silent = 1;
    startWith("0A", silent, kSilenceWait);
    PosClient client;
    connect(client);
    ASSERT_TRUE(client.send(clientFrame(0xB1, "0A")));
    ASSERT_TRUE(rig.log.waitFor("Переподключение ККТ..."));
    exchange(client, 0xB2, "0B");
}

// A client that passes a buffer bound without completing a unit is disconnected with a WARN
// line; another client of the same device goes on being served.
TEST_F(ProxyTest, ClientPassingABufferBoundIsDisconnected) {
    startReady();
    struct Case {
        const char* name;
        Bytes head;
        size_t fill;
    };
    const std::vector<Case> cases{
        {"unfinished frame", {STX}, 70 * 1024},
        {"binary block without its end", clientFrame(0xC1, "70"), 1100 * 1024},
    };
    PosClient other;
    connect(other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t warnings = rig.log.count("[WARN]");
        PosClient greedy;
        connect(greedy);
        greedy.send(concat({c.head, Bytes(c.fill, 'a')}));
        // A loaded machine takes its time over a megabyte read in small pieces.
        EXPECT_TRUE(greedy.closedByPeer(6 * kDeadline));
        EXPECT_TRUE(rig.log.waitFor("[WARN]", warnings + 1));
        exchange(other, 0xC2, "0A");
    }
}

// A client whose binary blocks wait for a register that does not answer yet is read no further
// once its queued units reach the bytes a connection may have waiting (4 MiB), far below its 64
// units, and is read again as they go out: every block reaches the register, and every reply the
// client.
TEST_F(ProxyTest, ClientAtTheByteBoundIsParkedAndResumes) {
    // The stand-in takes its time over a block of a megabyte on a loaded machine, and it holds its
    // answers until the blocks have piled up.
    makeDevice(30s);
    startReady();
    constexpr size_t kBlocks = 8;
    constexpr size_t kBlockBytes = 1000 * 1024;
    constexpr size_t kBound = 4 * 1024 * 1024;
    Bytes all;
    for (size_t n = 0; n < kBlocks; ++n) {
        all = concat(
            {all, clientFrame(static_cast<uint8_t>(0x40 + n), "70"), Bytes(kBlockBytes, 'b'), {ESC, ESC}});
    }
    PosClient client;
    connect(client);
    // The register answers nothing while the client's blocks pile up: a loaded machine may read
    // them off the socket no faster than a register that answers sends them on.
    rig.standin.holdAnswers();
    JoiningThread sending([&] { client.send(all); });
    size_t mostQueued = 0;
    const auto sample = [&] {
        const size_t queued = DeviceTestAccess::queuedClientBytes(*rig.device);
        mostQueued = std::max(mostQueued, queued);
        return queued;
    };
    EXPECT_TRUE(eventually([&] { return sample() > 2 * kBlockBytes; }, 60s));
    rig.standin.releaseAnswers();
    // Once the last 0x70 frame has reached the register, its block is on its way and nothing waits.
    EXPECT_TRUE(eventually([&] { return sample() == 0 && rig.standin.requestsWith("70") == kBlocks; }, 60s));
    sending.join();
    EXPECT_GT(mostQueued, 2 * kBlockBytes);  // it did reach the bound
    EXPECT_LE(mostQueued, kBound);
    // Each 0x70 is answered at once, each block by the register: two replies for each.
    std::map<std::string, size_t> replies;
    for (size_t n = 0; n < 2 * kBlocks; ++n) {
        ++replies[headOf(client.receiveFrame())];
    }
    for (size_t n = 0; n < kBlocks; ++n) {
        EXPECT_EQ(replies[head(static_cast<uint8_t>(0x40 + n), "70")], 2u) << n;
    }
}

// Many clients at once, each with its own sequence byte, each get exactly their own replies.
// The reply wait is generous: an answer late on a loaded machine would have its request given up
// (no answer, by rule) and the link re-opened.
TEST_F(ProxyTest, ManyClientsEachGetTheirOwnReplies) {
    makeDevice();
    rig.device->setResponseTimeout(kDeadline);
    startReady();
    constexpr size_t kClients = 50;
    const std::vector<std::string> commands{"0A", "0B", "0C"};
    std::vector<std::unique_ptr<PosClient>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<PosClient>());
        connect(*clients.back());  // one at a time: the backlog is only 10
    }
    std::atomic<size_t> ownReplies{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            const auto seq = static_cast<uint8_t>(0x20 + i);
            for (const std::string& command : commands) {
                if (!clients[i]->send(clientFrame(seq, command))) {
                    return;
                }
                if (headOf(clients[i]->receiveFrame(10000ms)) != head(seq, command)) {
                    return;
                }
                ++ownReplies;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ownReplies.load(), kClients * commands.size());
}

// stop ends the accept thread and every client thread, whatever each client is doing, and
// closes the client connections.
TEST_F(ProxyTest, StopEndsEveryClientThread) {
    startReady();
    PosClient idle;
    PosClient inBlock;
    PosClient midFrame;
    connect(idle);
    connect(inBlock);
    connect(midFrame);
    ASSERT_TRUE(inBlock.send(concat({clientFrame(0xD1, "70"), bytesOf("part")})));
    ASSERT_EQ(headOf(inBlock.receiveFrame()), head(0xD1, "70"));
    const Bytes frame = clientFrame(0xD2, "0A");
    ASSERT_TRUE(midFrame.send(Bytes(frame.begin(), frame.begin() + 5)));
    ASSERT_TRUE(midFrame.sentBytesRead());

    EXPECT_TRUE(stopsPromptly(rig.device));
    for (PosClient* client : {&idle, &inBlock, &midFrame}) {
        EXPECT_TRUE(client->closedByPeer());
    }
    PosClient late;
    EXPECT_FALSE(late.connect(port, 0ms));
}

// A client thread waiting for the crypto module held by the gateway does not hold stop up: the
// wait ends with the device, without the refusal's FAIL line.
TEST_F(ProxyTest, StopEndsAClientWaitingForTheCryptoModule) {
    startReady();
    ASSERT_TRUE(rig.device->acquireCrypt(CryptOwner::Gateway, 0));
    PosClient client;
    connect(client);
    ASSERT_TRUE(client.send(clientFrame(0xD3, "26")));
    ASSERT_TRUE(rig.log.waitFor("] try ECR set to [+] for 26"));

    EXPECT_TRUE(stopsPromptly(rig.device));
    EXPECT_EQ(rig.log.count("ECR set to [+] [ FAIL ]"), 0u);
    EXPECT_TRUE(client.closedByPeer());
}

// A proxy port that another socket holds leaves the device without a proxy, silently; the
// device reaches Ready and stops as usual.
TEST_F(ProxyTest, TakenPortLeavesTheDeviceWorking) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // beside freeLoopbackPort's keeper
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    startReady();
    EXPECT_TRUE(stopsPromptly(rig.device));
    EXPECT_EQ(rig.log.count("Подключен клиент"), 0u);
    ::close(holder);
}

// The point-of-sale traffic raises the device events: every client exchange is inspected
// before its reply goes back to the client, so the events of an exchange are there once the
// client has its reply.
class ProxyEventsTest : public ProxyTest {
protected:
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<ImcDataFrame> receiptFrames;

    void record(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }

    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::vector<ImcDataFrame> lastReceiptFrames() {
        std::lock_guard<std::mutex> lock(mutex);
        return receiptFrames;
    }

    void installHandlers() {
        Device& device = *rig.device;
        device.setOnShiftOpened([this] { record("shift opened"); });
        device.setOnCashierRegistration([this](const std::string& name, const std::string& vatin) {
            record("cashier " + name + " " + vatin);
        });
        device.setOnLocalMethod([this](const std::string& json) {
            record("local " + nlohmann::json::parse(json)["imcData"]["imcParams"]["ki"].get<std::string>());
        });
        device.setOnReceiptClosed([this](uint32_t receipt, const char*, std::vector<ImcDataFrame>& frames) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                receiptFrames = frames;
            }
            record("receipt " + std::to_string(receipt));
        });
        device.setOnError([this](uint32_t code, const std::string& message, const std::string& module) {
            record("error " + std::to_string(code) + " " + message + " " + module);
        });
    }
};

TEST_F(ProxyEventsTest, ClientExchangesRaiseDeviceEvents) {
    CommandBehaviour refused;
    refused.errorCode = 0x01;
    startWith("0A", refused);
    installHandlers();
    PosClient client;
    connect(client);

    exchange(client, 0xE1, "02", {"00", "00", "Ivanov|770000000001", "00"});
    ASSERT_EQ(recorded(), (std::vector<std::string>{"cashier Ivanov 770000000001", "shift opened"}));

    exchange(client, 0xE2, "26", {"00", "414243"});
    exchange(client, 0xE3, "14");
    const std::vector<std::string> afterShift = recorded();
    EXPECT_EQ(std::vector<std::string>(afterShift.begin() + 2, afterShift.end()),
              (std::vector<std::string>{"local ABC", "receipt 1"}));
    const std::vector<ImcDataFrame> frames = lastReceiptFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data.imcParams.ki, "ABC");

    exchange(client, 0xE4, "0A");
    EXPECT_EQ(recorded().back(), "error 1 " + kktErrorText(0x01) + " ККТ");
}

// A client that checks marking codes without end and never closes the receipt: the records stop
// at 1000, each further 0x26 still raises its local-method event, one WARN line says so, the
// closed receipt carries the 1000 kept, and once 0x23 has cleared them new records are kept.
TEST_F(ProxyEventsTest, MarkingCodeRecordsStopAtTheBound) {
    startReady();
    installHandlers();
    PosClient client;
    connect(client);
    const std::string bound =
        "] Записи кодов маркировки чека достигли предела (1000 записей или 1 МиБ КИ): "
        "новые записи не сохраняются до очистки списка (команда 0x17 или 0x23)";
    const auto ki = [](size_t i) { return "KI" + std::to_string(i); };
    const auto seqOf = [](size_t i) { return static_cast<uint8_t>(0x20 + i % 0xC0); };
    constexpr size_t kSent = kMaxImcFrames + 3;
    for (size_t i = 0; i < kSent; ++i) {
        ASSERT_NO_FATAL_FAILURE(exchange(client, seqOf(i), "26", {"00", bytesToHex(bytesOf(ki(i)))}));
    }
    exchange(client, 0x21, "14");
    const std::vector<std::string> events = recorded();
    ASSERT_EQ(events.size(), kSent + 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "local " + ki(0)), static_cast<std::ptrdiff_t>(kSent));
    const std::vector<ImcDataFrame> kept = lastReceiptFrames();
    ASSERT_EQ(kept.size(), kMaxImcFrames);
    EXPECT_EQ(kept.front().data.imcParams.ki, ki(0));
    EXPECT_EQ(kept.back().data.imcParams.ki, ki(kMaxImcFrames - 1));
    EXPECT_EQ(rig.log.count(bound), 1u);

    exchange(client, 0x22, "23");
    exchange(client, 0x23, "26", {"00", bytesToHex(bytesOf("after"))});
    exchange(client, 0x24, "14");
    const std::vector<ImcDataFrame> afterClear = lastReceiptFrames();
    ASSERT_EQ(afterClear.size(), 1u);
    EXPECT_EQ(afterClear[0].data.imcParams.ki, "after");
    EXPECT_EQ(rig.log.count(bound), 1u);
}

}  // namespace
}  // namespace qarn::test
