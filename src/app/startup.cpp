// Start-up pieces of main: the descriptor limit and the gRPC server fed by a listener of its own.
#include "app/startup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "frame/accept_retry.h"
#include "frame/logger.h"

namespace qarn {

namespace {

constexpr int kListenBacklog = 128;

// The host as getaddrinfo takes it: an IPv6 literal loses its brackets, an empty host means
// every local address.
std::string hostOf(const std::string& address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        return address.substr(1, address.size() - 2);
    }
    return address;
}

// An address this host does not have, or of a family it does not support ("localhost" resolves to
// ::1 on a host without IPv6 too).
bool isAbsentAddress(int error) {
    return error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

// A listening socket, or -1 with errno of the step that failed. An IPv6 socket beside an IPv4 one
// of the same list takes IPv6 only, else it would claim the IPv4 port too.
int listenOn(const addrinfo& address, bool besideIpv4) {
    const int fd =
        ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.ai_family == AF_INET6 && besideIpv4) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, address.ai_addr, address.ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A listening socket on every address the host resolves to, skipping those this host does not
// have; empty when none could be bound. Any other failure ends the binding with none, as a
// listening port must be the gateway's alone.
std::vector<int> listenOnAll(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) {
        return {};
    }
    bool hasIpv4 = false;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        hasIpv4 = hasIpv4 || address->ai_family == AF_INET;
    }
    std::vector<int> listeners;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int fd = listenOn(*address, hasIpv4);
        if (fd < 0 && isAbsentAddress(errno)) {
            continue;
        }
        if (fd < 0) {
            for (const int open : listeners) {
                ::close(open);
            }
            listeners.clear();
            break;
        }
        listeners.push_back(fd);
    }
    ::freeaddrinfo(found);
    return listeners;
}

}  // namespace

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::unique_ptr<GrpcServer> GrpcServer::start(const GrpcServerConfig& settings, grpc::Service& service) {
    const std::string address = settings.address + ":" + std::to_string(settings.port);
    std::vector<int> listeners = listenOnAll(hostOf(settings.address), settings.port);
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
    if (!listeners.empty()) {
        grpc::ServerBuilder builder;
        acceptor = builder.experimental().AddExternalConnectionAcceptor(
            grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
            grpc::InsecureServerCredentials());
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
    }
    if (!server) {
        for (const int fd : listeners) {
            ::close(fd);
        }
        Logger::instance().error("[gRPC] Не удалось запустить сервер на " + address);
        return nullptr;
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
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
        // As gRPC's own listener does: small messages go out at once.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The server takes the connection as its own listener would: the peer's address, the
        // handshake and its deadline.
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
        connection.listener_fd = listener;
        connection.fd = fd;
        acceptor->HandleNewConnection(&connection);
    }
    return true;
}

void GrpcServer::pauseUnlessStopping() {
    std::unique_lock<std::mutex> lock(pauseMutex);
    pauseCv.wait_for(lock, kAcceptRetryPause, [this] { return stopping.load(); });
}

}  // namespace qarn
