// Start-up pieces of main: the descriptor limit and the gRPC server fed by a listener of its own.
#include "app/startup.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "app/listen_sockets.h"
#include "frame/accept_retry.h"
#include "frame/logger.h"
#include "frame/tcp_options.h"

namespace qarn {

using std::chrono::milliseconds;

namespace {

// The connection bound's share of the descriptor limit, and its cap.
constexpr rlim_t kDescriptorShareForConnections = 4;
constexpr size_t kConnectionsCap = 1024;
// At the connection bound or a peer's share, the handed connections are looked at again at most
// this often.
constexpr std::chrono::milliseconds kForgetInterval{50};

// The socket's cookie, which no other socket shares; none when the descriptor is closed or the
// kernel has no cookies.
std::optional<uint64_t> socketCookie(int socket) {
    uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    if (::getsockopt(socket, SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0) {
        return std::nullopt;
    }
    return cookie;
}

}  // namespace

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

size_t grpcConnectionLimit() {
    return descriptorShare(kDescriptorShareForConnections, kConnectionsCap);
}

std::unique_ptr<GrpcServer> GrpcServer::start(const GrpcServerConfig& settings, GrpcServerImpl& service) {
    const std::string address = settings.address + ":" + std::to_string(settings.port);
    Listeners opened = listenOnAll(settings.address, settings.port);
    std::vector<int> listeners = std::move(opened.sockets);
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
    if (!listeners.empty()) {
        grpc::ServerBuilder builder;
        acceptor = builder.experimental().AddExternalConnectionAcceptor(
            grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
            grpc::InsecureServerCredentials());
        builder.RegisterService(&service);
        grpc::ResourceQuota quota("qarn");
        quota.SetMaxThreads(GrpcServerImpl::kServerThreads);
        quota.Resize(kGrpcMemory);
        builder.SetResourceQuota(quota);
        builder.SetMaxReceiveMessageSize(kMaxRequestMessage);
        // Pings on every connection, with calls or without, and as many as it takes: a client
        // that vanished answers none and its connection, with its calls, ends.
        builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS,
                                   static_cast<int>(milliseconds(kKeepaliveTime).count()));
        builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                                   static_cast<int>(milliseconds(kKeepaliveTimeout).count()));
        builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
        builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
        server = builder.BuildAndStart();
    }
    if (!server) {
        for (const int fd : listeners) {
            ::close(fd);
        }
        // The system's reason when the port could not be opened; gRPC itself names none.
        Logger::instance().error("[gRPC] Не удалось запустить сервер на " + address +
                                 (opened.failure.empty() ? "" : ": " + opened.failure));
        return nullptr;
    }
    if (settings.port == 0) {
        Logger::instance().warn("[gRPC] Порт 0 в настройках: сервер слушает порт " +
                                std::to_string(boundPort(listeners.front())) + ", выбранный системой");
    }
    std::unique_ptr<GrpcServer> running(
        new GrpcServer(std::move(listeners), std::move(server), std::move(acceptor)));
    Logger::instance().info("[gRPC] Сервер успешно запущен");
    return running;
}

GrpcServer::GrpcServer(std::vector<int> listeningSockets, std::unique_ptr<grpc::Server> builtServer,
                       std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> connectionAcceptor)
    : listeners(std::move(listeningSockets)),
      server(std::move(builtServer)),
      acceptor(std::move(connectionAcceptor)) {
    acceptThread = std::thread(&GrpcServer::acceptLoop, this);
}

GrpcServer::~GrpcServer() {
    stopping = true;
    { std::lock_guard<std::mutex> lock(pauseMutex); }
    pauseCv.notify_all();
    // Wakes the poll of the accept thread.
    for (const int fd : listeners) {
        ::shutdown(fd, SHUT_RDWR);
    }
    acceptThread.join();
    for (const int fd : listeners) {
        ::close(fd);
    }
    server->Shutdown();
}

void GrpcServer::wait() {
    server->Wait();
}

void GrpcServer::acceptLoop() {
    std::vector<pollfd> watched;
    for (const int fd : listeners) {
        watched.push_back(pollfd{fd, POLLIN, 0});
    }
    while (!stopping) {
        ::poll(watched.data(), watched.size(), -1);
        for (const pollfd& entry : watched) {
            if (!stopping && entry.revents != 0 && !acceptAll(entry.fd)) {
                pauseUnlessStopping();
            }
        }
    }
}

bool GrpcServer::acceptAll(int listener) {
    while (!stopping) {
        sockaddr_storage peerAddress{};
        socklen_t peerLength = sizeof peerAddress;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (!isResourceShortage(errno)) {
                return true;  // nothing more waiting (EAGAIN), or that connection went (ECONNABORTED)
            }
            if (const std::optional<size_t> times = shortage.occurrence()) {
                Logger::instance().warn(
                    "[gRPC] Не хватает дескрипторов или памяти: приём подключений отложен (раз: " +
                    std::to_string(*times) + ")");
            }
            return false;
        }
        const std::string peer = addressText(peerAddress);
        const Admission admission = admit(fd, peer);
        if (admission != Admission::Admitted) {
            ::close(fd);
            logRefusal(admission, peer);
            continue;
        }
        // As gRPC's own listener does: small messages go out at once, and data the peer leaves
        // unacknowledged end the connection.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        limitUnacknowledgedData(fd);
        // The server takes the connection as its own listener would: the peer's address, the
        // handshake and its deadline.
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
        connection.listener_fd = listener;
        connection.fd = fd;
        acceptor->HandleNewConnection(&connection);
    }
    return true;
}

GrpcServer::Admission GrpcServer::admit(int connection, const std::string& peer) {
    const std::optional<uint64_t> cookie = socketCookie(connection);
    if (!cookie) {
        return Admission::Admitted;  // a kernel without socket cookies: the connection is served uncounted
    }
    if (handed.size() >= connectionLimit || handedPeers.of(peer) >= connectionsPerPeer) {
        forgetClosed();
    }
    if (handed.size() >= connectionLimit) {
        return Admission::AtBound;
    }
    if (!handedPeers.take(peer, connectionsPerPeer)) {
        return Admission::AtPeerShare;
    }
    handed.push_back(Handed{connection, *cookie, peer});
    return Admission::Admitted;
}

void GrpcServer::logRefusal(Admission refusal, const std::string& peer) {
    if (refusal == Admission::AtBound) {
        if (const std::optional<size_t> times = refusedConnections.occurrence()) {
            Logger::instance().warn("[gRPC] Подключение отклонено: предел подключений " +
                                    std::to_string(connectionLimit) +
                                    " (отклонено: " + std::to_string(*times) + ")");
        }
    } else if (const std::optional<size_t> times = refusedPeerShares.occurrence()) {
        Logger::instance().warn(
            "[gRPC] Подключение с адреса " + peer + " отклонено: доля подключений одного адреса " +
            std::to_string(connectionsPerPeer) + " (отклонено: " + std::to_string(*times) + ")");
    }
}

void GrpcServer::forgetClosed() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastForgetting < kForgetInterval) {
        return;
    }
    lastForgetting = now;
    handed.erase(std::remove_if(handed.begin(), handed.end(),
                                [this](const Handed& connection) {
                                    if (socketCookie(connection.descriptor) == connection.cookie) {
                                        return false;
                                    }
                                    handedPeers.release(connection.peer);
                                    return true;
                                }),
                 handed.end());
}

void GrpcServer::pauseUnlessStopping() {
    std::unique_lock<std::mutex> lock(pauseMutex);
    pauseCv.wait_for(lock, kAcceptRetryPause, [this] { return stopping.load(); });
}

}  // namespace qarn
