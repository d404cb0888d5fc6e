// Point-of-sale clients that misbehave, end to end: they flood garbage, send STX without ETX,
// connect and leave by the hundred, vanish while a reply is on its way, or stop reading. The
// process stays up and answers gRPC, the other register is untouched, the register of the
// clients is Ready once they have gone, every reply reaches only the client that asked, and the
// process's descriptors and threads come back to where they were.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/link_frame.h"
#include "service/base64.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/fault_fixture.h"
#include "support/gateway_probes.h"

namespace qarn {
namespace {

using test::Bytes;
using test::GatewayRig;
using test::PosClient;

constexpr size_t kClients = 0;  // the register whose clients misbehave
constexpr size_t kOther = 1;
constexpr std::chrono::milliseconds kPollPeriod{100};

// Requests with `command` that the stand-in received.
// A raw client socket for what PosClient does not do: tiny buffers, writes that may block.
// Client addresses of the loopback range; the gateway counts the connections of each against its
// share.
constexpr const char* kTwoAddresses[] = {"127.0.0.1", "127.0.0.2"};

class RawClient {
public:
    explicit RawClient(uint16_t port, int receiveBuffer = 0, const char* source = "127.0.0.1")
        : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // The port is chosen at connect, as without bind.
        const int noPort = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd); }

    bool connected = false;
    // Writes everything, blocking; false once a write failed or made no progress for `stall`.
    bool writeAll(const Bytes& bytes, std::chrono::milliseconds stall) {
        const timeval limit{static_cast<time_t>(stall.count() / 1000),
                            static_cast<suseconds_t>(stall.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        for (size_t offset = 0; offset < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (n <= 0) return false;
            offset += static_cast<size_t>(n);
        }
        return true;
    }
    // Whatever has arrived, without waiting.
    Bytes drain() {
        Bytes all;
        uint8_t buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            all.insert(all.end(), buffer, buffer + n);
        return all;
    }
    // Resets the connection instead of closing it in order.
    void reset() {
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }

private:
    int fd;
};

// The registers answer every request here: their reply wait is one a loaded stand-in never
// misses, since a reply missed re-opens the link and drops the requests of the clients queued.
class PosFaults : public test::GatewayFaultTest {
protected:
    PosFaults() : GatewayFaultTest(kPollPeriod) {
        for (const size_t index : {kClients, kOther}) rig.setReplyWait(index, std::chrono::seconds(5));
    }
};

// 64 MiB of random bytes: frames of junk, lone control bytes, stray ETX. The gateway takes the
// client's units no faster than its register answers them, so the flood stalls in the socket
// buffers (a write makes no progress for a while) and never fills the gateway's memory.
TEST_F(PosFaults, FloodOfGarbage) {
    constexpr int kFloodMiB = 64;
    const long residentBefore = test::residentKiB(pid);
    std::mt19937 random(7);
    Bytes noise(1 << 20);
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
    {
        RawClient flood(rig.posPort(kClients));
        ASSERT_TRUE(flood.connected);
        int taken = 0;
        while (taken < kFloodMiB && flood.writeAll(noise, std::chrono::milliseconds(1500))) ++taken;
        EXPECT_LT(taken, kFloodMiB);
        EXPECT_LT(test::residentKiB(pid), residentBefore + kFloodMiB * 1024);
        EXPECT_TRUE(test::proxyRoundTrip(rig, kOther));
        EXPECT_TRUE(test::gatewayAlive(rig, 2));
    }
    expectRecovered();
}

// STX and then 100 KiB without ETX: the unfinished unit is bounded, the client disconnected.
TEST_F(PosFaults, StxWithoutEtx) {
    PosClient client;
    ASSERT_TRUE(client.connect(rig.posPort(kClients)));
    Bytes endless{STX, 'K', 'M', 'T', 'Z', 0x30, '4', '5', FS};
    endless.resize(100 * 1024, 'A');
    EXPECT_TRUE(client.send(endless));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(rig.qarn().waitForLine("незавершённая посылка длиннее"));
    client.close();
    expectRecovered();
}

// Connections whose client threads have started (each logs one line).
size_t accepted(GatewayRig& rig) {
    return test::occurrences(rig.qarn().output(), "Подключен клиент");
}

// Opens `count` connections to the register of the clients, from two addresses in turn (one
// address holds at most half a register's connections), and waits until the gateway has accepted
// them all. A burst beyond the listening backlog would only be held back by TCP.
std::vector<std::unique_ptr<RawClient>> openConnections(GatewayRig& rig, size_t count) {
    constexpr size_t kBurst = 8;
    std::vector<std::unique_ptr<RawClient>> open;
    while (open.size() < count) {
        const size_t before = accepted(rig);
        const size_t burst = std::min(kBurst, count - open.size());
        for (size_t i = 0; i < burst; ++i) {
            open.push_back(std::make_unique<RawClient>(rig.posPort(kClients), 0, kTwoAddresses[i % 2]));
        }
        EXPECT_TRUE(test::eventually([&] { return accepted(rig) >= before + burst; }));
    }
    return open;
}

// Three hundred connections that leave at once, with nothing, half a frame or a whole request,
// some by reset; then a hundred that are open at the same time.
TEST_F(PosFaults, ConnectAndLeaveByTheHundred) {
    const Bytes request = test::clientFrame(0x41, test::kPlainCommand);
    const Bytes half(request.begin(), request.begin() + static_cast<long>(request.size() / 2));
    for (int batch = 0; batch < 30; ++batch) {
        std::vector<std::unique_ptr<RawClient>> clients = openConnections(rig, 10);
        for (size_t i = 0; i < clients.size(); ++i) {
            ASSERT_TRUE(clients[i]->connected);
            if (i % 3 == 1) clients[i]->writeAll(half, std::chrono::seconds(1));
            if (i % 3 == 2) clients[i]->writeAll(request, std::chrono::seconds(1));
            if (i % 2 == 0) clients[i]->reset();
        }
    }
    {
        const std::vector<std::unique_ptr<RawClient>> open = openConnections(rig, 100);
        EXPECT_TRUE(test::proxyRoundTrip(rig, kClients));
        EXPECT_TRUE(test::gatewayAlive(rig, 2));
    }
    expectRecovered();
}

// Clients that leave, in order or by reset, while the register is still answering their request;
// each time a new client connects at once, may be handed the same descriptor number, and must
// receive its own reply only.
TEST_F(PosFaults, VanishWhileAReplyIsOnItsWay) {
    test::CommandBehaviour slow;
    slow.delay = std::chrono::milliseconds(50);
    rig.standin(kClients).setBehaviour(test::kPlainCommand, slow);
    const size_t asked = rig.standin(kClients).requestsWith(test::kPlainCommand);
    for (int i = 0; i < 20; ++i) {
        {
            RawClient leaving(rig.posPort(kClients));
            ASSERT_TRUE(leaving.connected);
            ASSERT_TRUE(
                leaving.writeAll(test::clientFrame(0x50, test::kPlainCommand), std::chrono::seconds(1)));
            if (i % 2 == 0) leaving.reset();
        }
        PosClient next;
        ASSERT_TRUE(next.connect(rig.posPort(kClients)));
        const uint8_t seq = static_cast<uint8_t>(0x60 + i);
        ASSERT_TRUE(next.send(test::clientFrame(seq, "46")));
        const std::optional<Bytes> reply = next.receiveFrame();
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_TRUE(test::isReplyTo(*reply, seq, "46")) << i;
    }
    // A request of a client that left reaches the register at most once, and not at all when the
    // gateway saw the client leave before the request's turn came.
    EXPECT_LE(rig.standin(kClients).requestsWith(test::kPlainCommand), asked + 20);
    expectRecovered();
}

// A client that keeps sending requests but never reads its replies: the register goes on
// serving its other clients, and the gateway its polls and gRPC.
TEST_F(PosFaults, ClientThatStopsReading) {
    test::CommandBehaviour bulky;
    bulky.fields = test::RegisterStandin::replyFields(0, {std::string(30000, 'R')});
    rig.standin(kClients).setBehaviour("4A", bulky);
    {
        RawClient deaf(rig.posPort(kClients), 1024);
        ASSERT_TRUE(deaf.connected);
        Bytes requests;
        for (int i = 0; i < 100; ++i) {
            const Bytes one = test::clientFrame(static_cast<uint8_t>(0x30 + i % 64), "4A");
            requests.insert(requests.end(), one.begin(), one.end());
        }
        for (int round = 0; round < 100 && deaf.writeAll(requests, std::chrono::milliseconds(500)); ++round) {
        }
        // The line comes once a reply no longer fits the socket buffers, which the kernel lets
        // grow to megabytes: at a loaded register's pace that takes many replies of 30 KB.
        EXPECT_TRUE(rig.qarn().waitForLine("не забирает ответы", std::chrono::seconds(60)))
            << test::lastLines(rig.qarn().output(), 60);
        // Behind the units of the cut-off client still queued for the register.
        EXPECT_TRUE(test::proxyRoundTrip(rig, kClients, std::chrono::seconds(10)));
        EXPECT_TRUE(test::proxyRoundTrip(rig, kOther));
        EXPECT_TRUE(test::gatewayAlive(rig, 2));
    }
    expectRecovered();
}

// A hundred clients connected together from two addresses, one round trip each, then all gone:
// their threads and descriptors are gone at once, without another client connecting.
TEST_F(PosFaults, HundredClientsThatLeaveTogetherLeaveNothingBehind) {
    constexpr size_t kTogether = 100;
    {
        std::vector<std::unique_ptr<PosClient>> clients;
        for (size_t i = 0; i < kTogether; ++i) {
            clients.push_back(std::make_unique<PosClient>(kTwoAddresses[i % 2]));
            ASSERT_TRUE(clients.back()->connect(rig.posPort(kClients)));
        }
        for (size_t i = 0; i < kTogether; ++i) {
            const auto seq = static_cast<uint8_t>(0x20 + i);
            const std::optional<Bytes> reply = test::posRequest(*clients[i], seq, test::kPlainCommand);
            ASSERT_TRUE(reply && test::isReplyTo(*reply, seq, test::kPlainCommand)) << i;
        }
        EXPECT_GE(test::processResources(pid).threads, kTogether);
    }
    EXPECT_TRUE(test::settlesTo(pid, baseline, std::chrono::seconds(5)))
        << describe(baseline) << " " << describe(test::processResources(pid));
    expectRecovered();
}

// One client floods NAK while 100 DecryptData calls run through register 1: every call gets its
// own plaintext, the flooding client (which has had no reply) receives nothing, the register
// sees no client NAK, and no plaintext reaches the log.
TEST_F(PosFaults, NakFloodDuringDecryption) {
    auto flooding = std::make_unique<RawClient>(rig.posPort(kClients));
    RawClient& flood = *flooding;
    ASSERT_TRUE(flood.connected);
    std::atomic<bool> done{false};
    Bytes received;
    std::thread flooder([&] {
        const Bytes naks(64, NAK);
        while (!done && flood.writeAll(naks, std::chrono::seconds(2))) {
            const Bytes got = flood.drain();
            received.insert(received.end(), got.begin(), got.end());
        }
    });
    const auto call = [&](bool encryption, const std::string& data) {
        grpc::ClientContext ctx;
        qarn_tspiot::EncryptedData request;
        request.set_data(data);
        request.set_protocol_type(qarn_tspiot::CONTROLLED);
        qarn_tspiot::EncryptedData reply;
        const grpc::Status status = encryption ? rig.stub().EncryptData(&ctx, request, &reply)
                                               : rig.stub().DecryptData(&ctx, request, &reply);
        return status.ok() && reply.has_data() ? std::optional<std::string>(reply.data()) : std::nullopt;
    };
    constexpr int kCalls = 100;
    const std::string marker = "plain-text-";
    int own = 0;
    for (int i = 0; i < kCalls; ++i) {
        const std::string plaintext = marker + std::to_string(1000 + i);
        const std::optional<std::string> encrypted = call(true, base64Encode(test::bytesOf(plaintext)));
        const std::optional<std::string> decrypted = encrypted ? call(false, *encrypted) : std::nullopt;
        if (decrypted && base64Decode(*decrypted) == test::bytesOf(plaintext)) ++own;
    }
    done = true;
    flooder.join();
    EXPECT_EQ(own, kCalls);
    const Bytes last = flood.drain();
    received.insert(received.end(), last.begin(), last.end());
    flooding.reset();
    EXPECT_TRUE(received.empty()) << received.size() << " bytes";
    size_t naks = 0;
    for (const test::ReceivedUnit& unit : rig.standin(kClients).units()) naks += unit.bytes == Bytes{NAK};
    EXPECT_EQ(naks, 0u);
    rig.sync();
    const std::string out = rig.qarn().output();
    EXPECT_EQ(out.find(marker), std::string::npos);
    EXPECT_EQ(out.find(bytesToHex(test::bytesOf(marker))), std::string::npos);
    expectRecovered();
}

// Sixteen clients at once, each with requests that only it sends: every reply is its own.
TEST_F(PosFaults, ConcurrentClientsGetOnlyTheirOwnReplies) {
    constexpr int kConcurrent = 16;
    constexpr int kRequests = 25;
    const std::vector<std::string> commands{"45", "46", "47", "48"};
    std::atomic<int> foreign{0};
    std::atomic<int> missing{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kConcurrent; ++c) {
        clients.emplace_back([&, c] {
            PosClient client;
            if (!client.connect(rig.posPort(kClients))) {
                missing += kRequests;
                return;
            }
            const auto seq = static_cast<uint8_t>(0x30 + c);
            for (int r = 0; r < kRequests; ++r) {
                const std::string& command = commands[static_cast<size_t>(r) % commands.size()];
                client.send(test::clientFrame(seq, command, {std::to_string(c)}));
                const std::optional<Bytes> reply = client.receiveFrame();
                if (!reply) {
                    ++missing;
                } else if (!test::isReplyTo(*reply, seq, command)) {
                    ++foreign;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(missing, 0);
    expectRecovered();
}

}  // namespace
}  // namespace qarn
