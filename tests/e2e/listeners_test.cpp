// The gateway's listening ports, end to end: a Device without listenPort opens none; a port that
// cannot be opened is an ERROR of its device, which works on without it; the default gRPC address
// takes IPv4 and IPv6 clients; under a low descriptor limit the point-of-sale and the gRPC
// connections stay within their bounds while the register link, gRPC and the point-of-sale port
// work; one peer address holds at most its share of each bound while others connect; when
// descriptors run out anyway, gRPC and the point-of-sale port accept again once they are free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/gateway_probes.h"
#include "support/gateway_rig.h"

namespace qarn {
namespace {

using test::GatewayRig;

// Peer addresses of the loopback range: the gateway counts each as a peer of its own.
constexpr const char* kPeerA = "127.0.0.2";
constexpr const char* kPeerB = "127.0.0.3";
const std::vector<std::string> kFourPeers{"127.0.0.1", kPeerA, kPeerB, "127.0.0.4"};

// A TCP connection from the loopback address `source` to 127.0.0.1:port that is given up when
// the handshake takes longer than `wait` (a listener whose backlog is full answers no SYN);
// closed with the object.
class Connection {
public:
    Connection(uint16_t port, std::chrono::milliseconds wait, const std::string& source = "127.0.0.1")
        : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        // The port is chosen at connect, as without bind: bind would take it from the ports
        // handed out for listeners.
        const int noPort = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            connected = true;
            return;
        }
        pollfd writable{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected = errno == EINPROGRESS && ::poll(&writable, 1, static_cast<int>(wait.count())) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ~Connection() { ::close(fd); }

    // The gateway has closed or reset the connection (whatever it sent before is left unread).
    bool closedByGateway() const {
        pollfd hangup{fd, POLLRDHUP, 0};
        return ::poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    bool connected = false;

private:
    int fd;
};

using Connections = std::vector<std::unique_ptr<Connection>>;

// Opens up to `count` connections to `port`, from each of `sources` in turn, stopping at the first
// that does not complete. A SYN that finds the listening backlog full is sent again after a
// second: the wait outlasts that.
Connections connectMany(uint16_t port, size_t count,
                        const std::vector<std::string>& sources = {"127.0.0.1"}) {
    Connections open;
    while (open.size() < count) {
        auto connection = std::make_unique<Connection>(port, std::chrono::milliseconds(2500),
                                                       sources[open.size() % sources.size()]);
        if (!connection->connected) break;
        open.push_back(std::move(connection));
    }
    return open;
}

// None of `connections` closed by the gateway.
bool allKept(const Connections& connections) {
    for (const auto& connection : connections) {
        if (connection->closedByGateway()) return false;
    }
    return true;
}

// One more connection from `source` to `port` is closed by the gateway at once; the connection is
// kept open here until then.
bool refusedAtOnce(uint16_t port, const std::string& source) {
    const Connection connection(port, std::chrono::milliseconds(2500), source);
    return connection.connected &&
           test::eventually([&] { return connection.closedByGateway(); }, std::chrono::seconds(5));
}

// A new gRPC client, on a connection of its own, is answered with the list of `registers`.
bool newClientAnswered(GatewayRig& rig, int registers = 1) {
    const std::unique_ptr<test::GrpcClient> client = rig.newClient(grpc::ChannelArguments());
    if (!client->waitForConnected(std::chrono::seconds(5))) return false;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    qarn_tspiot::EcrList list;
    return client->stub().GetConnectedEcrList(&ctx, google::protobuf::Empty(), &list).ok() &&
           list.list_size() == registers;
}

bool listAnswered(qarn_tspiot::TSPIOTService::Stub& stub) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    qarn_tspiot::EcrList list;
    return stub.GetConnectedEcrList(&ctx, google::protobuf::Empty(), &list).ok() && list.list_size() == 1;
}

// Without an address in config.xml the gateway serves a client on 127.0.0.1 (the rig's) and one
// on [::1].
TEST(Listeners, DefaultAddressServesIpv4AndIpv6Clients) {
    GatewayRig rig({1});
    rig.setGrpcAddress(std::nullopt);
    ASSERT_TRUE(rig.start());
    EXPECT_TRUE(listAnswered(rig.stub()));
    if (!test::hostHasIpv6Loopback()) GTEST_SKIP() << "this host has no ::1";
    const auto channel =
        grpc::CreateChannel("[::1]:" + std::to_string(rig.serverPort()), grpc::InsecureChannelCredentials());
    const auto stub = qarn_tspiot::TSPIOTService::NewStub(channel);
    EXPECT_TRUE(listAnswered(*stub));
}

TEST(Listeners, DeviceWithoutListenPortOpensNoPort) {
    GatewayRig rig({1, 2});
    rig.omitListenPort(0);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    ASSERT_TRUE(rig.waitForReady(2));
    EXPECT_EQ(test::listeningPorts(rig.qarn().processId()),
              (std::set<uint16_t>{rig.serverPort(), rig.posPort(1)}));
    rig.sync();
    EXPECT_EQ(rig.messagesWith("[INFO] [Device 1] Порт для кассовой программы не открыт: listenPort не задан")
                  .size(),
              1u);
    EXPECT_TRUE(rig.messagesWith("[Device 2] Порт для кассовой программы").empty());
}

// 128 descriptors and 300 idle connections to the gRPC port from four addresses: at most 32 are
// kept, the rest are closed at once with a WARN line. Meanwhile the register link is re-opened after the
// register dropped it, a point-of-sale client is answered and the gRPC client connected before answers; once
// the idle connections are closed, a new gRPC client is answered.
TEST(Listeners, IdleGrpcConnectionsLeaveTheOthersTheirDescriptors) {
    constexpr uint64_t kLimit = 128;
    constexpr size_t kIdle = 300;
    GatewayRig rig({1});
    rig.setDescriptorLimit(kLimit);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));

    Connections idle = connectMany(rig.serverPort(), kIdle, kFourPeers);
    EXPECT_EQ(idle.size(), kIdle);
    EXPECT_TRUE(
        rig.qarn().waitForLine("[WARN] [gRPC] Подключение отклонено: предел подключений 32 (отклонено: "));

    const size_t linksBefore = rig.standin(0).connections();
    const uint16_t registerPort = rig.standin(0).port();
    rig.standin(0).stop();
    ASSERT_TRUE(rig.standin(0).startTcp(registerPort));
    EXPECT_TRUE(test::eventually([&] { return rig.standin(0).connections() > linksBefore; },
                                 std::chrono::seconds(10)));
    EXPECT_TRUE(test::readyAgain(rig, 0));
    EXPECT_TRUE(test::proxyRoundTrip(rig, 0, std::chrono::seconds(5)));
    EXPECT_TRUE(listAnswered(rig.stub()));

    idle.clear();
    EXPECT_TRUE(newClientAnswered(rig));
    EXPECT_TRUE(rig.messagesWith("Не хватает дескрипторов").empty());
    if (HasFailure()) std::cerr << test::lastLines(rig.qarn().output(), 40);
}

// One peer address holds at most half of the gRPC connection bound (16 of 32 under 128
// descriptors): those it holds are kept, one more of it is closed at once with a WARN line naming
// it, and a client from another address, IPv4 or IPv6, is served. The default address takes IPv4
// clients on an IPv6 socket: the peer is named, and counted, by its IPv4 address.
TEST(Listeners, GrpcPeerAtItsShareLeavesOthersTheirConnections) {
    constexpr uint64_t kLimit = 128;
    constexpr size_t kShare = 16;
    GatewayRig rig({1});
    rig.setDescriptorLimit(kLimit);
    rig.setGrpcAddress(std::nullopt);
    ASSERT_TRUE(rig.start());

    const Connections held = connectMany(rig.serverPort(), kShare, {kPeerA});
    ASSERT_EQ(held.size(), kShare);
    EXPECT_TRUE(refusedAtOnce(rig.serverPort(), kPeerA));
    EXPECT_TRUE(
        rig.qarn().waitForLine("[WARN] [gRPC] Подключение с адреса 127.0.0.2 отклонено: доля подключений "
                               "одного адреса 16 (отклонено: 1)"));
    EXPECT_TRUE(allKept(held));
    EXPECT_TRUE(newClientAnswered(rig));
    // Below the bound, with the peer's connections and the clients above.
    const Connections other = connectMany(rig.serverPort(), kShare / 2, {kPeerB});
    EXPECT_EQ(other.size(), kShare / 2);
    if (test::hostHasIpv6Loopback()) {
        const auto channel = grpc::CreateChannel("[::1]:" + std::to_string(rig.serverPort()),
                                                 grpc::InsecureChannelCredentials());
        EXPECT_TRUE(listAnswered(*qarn_tspiot::TSPIOTService::NewStub(channel)));
    }
    EXPECT_TRUE(allKept(held));
    EXPECT_TRUE(allKept(other));
    rig.sync();
    EXPECT_TRUE(rig.messagesWith("Подключение отклонено: предел подключений").empty());
    if (HasFailure()) std::cerr << test::lastLines(rig.qarn().output(), 40);
}

// One peer address holds at most half of a register's 128 point-of-sale connections, and half of
// the bound of all registers together (32 under 64 descriptors): those it holds are kept, one
// more of it is closed at once with a WARN line naming it, and a client from another address is
// served by that register.
TEST(Listeners, PosPeerAtItsShareLeavesOthersTheirConnections) {
    struct Case {
        const char* name;
        uint64_t descriptorLimit;
        std::vector<int> ids;
        std::vector<size_t> heldPerRegister;  // connections of the peer to each register's port
        size_t refusedBy;                     // the register whose port refuses one more
        const char* shares;                   // the shares as the WARN line names them
    };
    const std::vector<Case> cases{
        {"a register's share", 4096, {1}, {64}, 0, "64 на ККТ, 512 всего"},
        {"the share of all registers", 64, {1, 2}, {10, 6}, 1, "64 на ККТ, 16 всего"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayRig rig(c.ids);
        rig.setDescriptorLimit(c.descriptorLimit);
        ASSERT_TRUE(rig.start());
        for (const int id : c.ids) ASSERT_TRUE(rig.waitForReady(id));

        Connections held;
        for (size_t index = 0; index < c.ids.size(); ++index) {
            Connections some = connectMany(rig.posPort(index), c.heldPerRegister[index], {kPeerA});
            ASSERT_EQ(some.size(), c.heldPerRegister[index]);
            for (auto& connection : some) held.push_back(std::move(connection));
        }
        // Each port has its own accept thread: the peer's share is full once all are served.
        EXPECT_EQ(rig.waitForMessages("[INFO] Подключен клиент ", held.size()).size(), held.size());
        EXPECT_TRUE(refusedAtOnce(rig.posPort(c.refusedBy), kPeerA));
        EXPECT_TRUE(rig.qarn().waitForLine("[WARN] [Device " + std::to_string(c.ids[c.refusedBy]) +
                                           "] Подключение клиента с адреса 127.0.0.2 отклонено: доля "
                                           "подключений одного адреса " +
                                           std::string(c.shares) + " (отклонено: 1)"));
        EXPECT_TRUE(allKept(held));
        EXPECT_TRUE(test::proxyRoundTrip(rig, c.refusedBy, std::chrono::seconds(5)));
        EXPECT_TRUE(allKept(held));
        rig.sync();
        EXPECT_TRUE(rig.messagesWith("Подключение клиента отклонено: предел подключений").empty());
        if (HasFailure()) std::cerr << test::lastLines(rig.qarn().output(), 40);
    }
}

// A listening socket on every local address at a port the kernel picks, held by the test.
class PortHolder {
public:
    PortHolder() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~PortHolder() { ::close(fd); }

    uint16_t port = 0;

private:
    int fd;
};

std::string portRefused(int id, uint16_t port) {
    return "[ERROR] [Device " + std::to_string(id) + "] Не удалось открыть порт для кассовой программы " +
           std::to_string(port) + ": Address already in use";
}

// A point-of-sale port held by another program: one ERROR naming the port and the reason; the
// register is Ready and listed without an error, and the other register's port serves as before.
TEST(Listeners, PortTakenByAnotherProgramIsAnErrorAndTheDeviceWorksOn) {
    PortHolder holder;
    ASSERT_NE(holder.port, 0);
    GatewayRig rig({1, 2});
    rig.setPosPort(0, holder.port);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    ASSERT_TRUE(rig.waitForReady(2));
    EXPECT_EQ(rig.waitForMessages(portRefused(1, holder.port), 1).size(), 1u);
    EXPECT_TRUE(test::listedWithoutError(rig, 0));
    EXPECT_TRUE(test::proxyRoundTrip(rig, 1));
    rig.sync();
    EXPECT_EQ(rig.messagesWith("Не удалось открыть порт для кассовой программы").size(), 1u);
}

// Two devices with one listenPort: the second in config.xml logs the ERROR and works on without
// the port; the port serves the first register, whose clients get that register's replies.
TEST(Listeners, SameListenPortOnTwoDevicesIsAnErrorOfTheSecond) {
    GatewayRig rig({1, 2});
    const uint16_t shared = rig.posPort(0);
    rig.setPosPort(1, shared);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));
    ASSERT_TRUE(rig.waitForReady(2));
    EXPECT_TRUE(test::proxyRoundTrip(rig, 0));
    EXPECT_TRUE(test::listedWithoutError(rig, 0));
    EXPECT_TRUE(test::listedWithoutError(rig, 1));
    EXPECT_GT(rig.standin(0).requestsWith(test::kPlainCommand), 0u);
    EXPECT_EQ(rig.standin(1).requestsWith(test::kPlainCommand), 0u);
    rig.sync();
    EXPECT_EQ(rig.messagesWith("Не удалось открыть порт для кассовой программы"),
              std::vector<std::string>{portRefused(2, shared)});
}

// A listenPort that is also the gRPC port is opened first, with the registers: the gRPC server
// then cannot start, and the gateway ends with its line and status 255, on every start.
TEST(Listeners, ListenPortOfTheGrpcServerLeavesTheServerUnstarted) {
    const uint16_t port = test::freeLoopbackPort();
    test::QarnProcess qarn("<GatewayConfig><GrpcServer address=\"127.0.0.1\" port=\"" + std::to_string(port) +
                           "\"/><Device id=\"1\" listenPort=\"" + std::to_string(port) +
                           "\"><Connection type=\"tcp\"><IpAddress>127.0.0.1</IpAddress><Port>1</Port>"
                           "</Connection></Device></GatewayConfig>");
    qarn.start();
    EXPECT_EQ(qarn.waitForExit(), 255);
    EXPECT_EQ(test::occurrences(qarn.output(), "[ERROR] [gRPC] Не удалось запустить сервер на 127.0.0.1:" +
                                                   std::to_string(port) + ": Address already in use"),
              1u);
    EXPECT_EQ(test::occurrences(qarn.output(), "Не удалось открыть порт для кассовой программы"), 0u);
}

// 256 descriptors: at most 128 point-of-sale connections from four addresses are served, the rest
// are closed at once with a WARN line; gRPC answers meanwhile. Then raw connections to the gRPC
// port from four addresses reach their bound:
// the connection gRPC already has answers, and once they are closed a new gRPC client and a new
// point-of-sale client are served again.
TEST(Listeners, DescriptorLimitLeavesGrpcAndThePortsWorking) {
    constexpr uint64_t kLimit = 256;
    constexpr size_t kPosConnections = 200;
    GatewayRig rig({1});
    rig.setDescriptorLimit(kLimit);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitForReady(1));

    Connections pos = connectMany(rig.posPort(0), kPosConnections, kFourPeers);
    EXPECT_EQ(pos.size(), kPosConnections);
    EXPECT_TRUE(
        rig.qarn().waitForLine("] Подключение клиента отклонено: предел подключений 128 на ККТ, 128 всего"));
    EXPECT_TRUE(test::gatewayAlive(rig, 1));

    Connections grpcRaw = connectMany(rig.serverPort(), kLimit, kFourPeers);
    EXPECT_TRUE(
        rig.qarn().waitForLine("[WARN] [gRPC] Подключение отклонено: предел подключений 64 (отклонено: "));
    EXPECT_TRUE(test::gatewayAlive(rig, 1));

    grpcRaw.clear();
    pos.clear();
    EXPECT_TRUE(newClientAnswered(rig));
    EXPECT_TRUE(test::proxyRoundTrip(rig, 0, std::chrono::seconds(5)));
    if (HasFailure()) std::cerr << test::lastLines(rig.qarn().output(), 40);
}

// Descriptors used up anyway: with four registers each link, proxy port and gRPC's own take
// descriptors beside the connections' shares of a 64-descriptor limit. Point-of-sale connections
// from four addresses take their share, then raw connections to the gRPC port from four addresses
// take the rest: the gRPC listener waits
// with a WARN line, the connection gRPC already has answers, and once they are closed a new gRPC
// client and a new point-of-sale client are served again.
TEST(Listeners, DescriptorsUsedUpAnywayAreAwaited) {
    constexpr uint64_t kLimit = 64;
    GatewayRig rig({1, 2, 3, 4});
    rig.setDescriptorLimit(kLimit);
    ASSERT_TRUE(rig.start());
    for (const int id : {1, 2, 3, 4}) ASSERT_TRUE(rig.waitForReady(id));

    Connections pos = connectMany(rig.posPort(0), kLimit, kFourPeers);
    EXPECT_TRUE(
        rig.qarn().waitForLine("] Подключение клиента отклонено: предел подключений 128 на ККТ, 32 всего"));
    // Answered before descriptors run out, too: UBSan's first check of a call's types needs a
    // descriptor of its own.
    EXPECT_TRUE(test::gatewayAlive(rig, 4));
    Connections grpcRaw = connectMany(rig.serverPort(), kLimit, kFourPeers);
    EXPECT_TRUE(
        rig.qarn().waitForLine("[gRPC] Не хватает дескрипторов или памяти: приём подключений отложен"));
    EXPECT_TRUE(test::gatewayAlive(rig, 4));

    grpcRaw.clear();
    pos.clear();
    EXPECT_TRUE(newClientAnswered(rig, 4));
    EXPECT_TRUE(test::proxyRoundTrip(rig, 0, std::chrono::seconds(5)));
    if (HasFailure()) std::cerr << test::lastLines(rig.qarn().output(), 40);
}

}  // namespace
}  // namespace qarn
