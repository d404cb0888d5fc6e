// The gateway's gRPC server in this process, so that the sockets it accepts can be looked at:
// each connection it hands to gRPC has TCP_NODELAY and a 20 s limit on unacknowledged data, as
// gRPC's own listener sets them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "app/startup.h"
#include "driver/device_manager.h"
#include "support/eventually.h"
#include "support/process.h"

namespace qarn {
namespace {

// The descriptor of this process whose socket is the other end of `client`'s connection.
std::optional<int> acceptedEndOf(int client) {
    sockaddr_storage clientLocal{};
    sockaddr_storage clientPeer{};
    socklen_t localLength = sizeof clientLocal;
    socklen_t peerLength = sizeof clientPeer;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&clientLocal), &localLength) != 0 ||
        ::getpeername(client, reinterpret_cast<sockaddr*>(&clientPeer), &peerLength) != 0) {
        return std::nullopt;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t length = sizeof local;
        socklen_t otherLength = sizeof peer;
        if (fd != client && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &otherLength) == 0 &&
            length == peerLength && otherLength == localLength &&
            std::memcmp(&local, &clientPeer, length) == 0 &&
            std::memcmp(&peer, &clientLocal, otherLength) == 0) {
            return fd;
        }
    }
    return std::nullopt;
}

TEST(GrpcListener, AcceptedConnectionsHaveGrpcsSocketOptions) {
    DeviceManager manager;
    GrpcServerImpl service(manager);
    GrpcServerConfig settings;
    settings.address = "127.0.0.1";
    settings.port = test::freeLoopbackPort();
    const std::unique_ptr<GrpcServer> server = GrpcServer::start(settings, service);
    ASSERT_TRUE(server);

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(settings.port);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::optional<int> accepted;
    ASSERT_TRUE(test::eventually([&] { return (accepted = acceptedEndOf(client)).has_value(); }));

    const auto option = [&](int name) {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(*accepted, IPPROTO_TCP, name, &value, &length), 0) << name;
        return value;
    };
    // The descriptor shows up as soon as accept returns, a moment before the listener sets its
    // options on it: on a loaded machine the test can look in between.
    test::eventually([&] { return option(TCP_USER_TIMEOUT) == 20000 && option(TCP_NODELAY) == 1; });
    EXPECT_EQ(option(TCP_USER_TIMEOUT), 20000);
    EXPECT_EQ(option(TCP_NODELAY), 1);
    ::close(client);
}

}  // namespace
}  // namespace qarn
