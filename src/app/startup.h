// Start-up pieces of main: the version text and the gRPC server with its listener.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/grpc_server_config.h"
#include "frame/log_throttle.h"

namespace qarn {

// The version of the gateway as a whole, shown by the start-up line.
inline constexpr char appVersion[] = "1.0.1.4";

// Log file "qarn.log", moved aside at start once it holds 10240 bytes (during the run only while
// an entry exists at the base path "qarn"); DEBUG entries are not written.
inline constexpr char kLogName[] = "qarn";
inline constexpr uint64_t kLogSizeLimit = 10240;
inline constexpr int kLogLevel = 1;

// Raises the soft limit of open descriptors to the hard limit; nothing happens when that fails.
void raiseDescriptorLimit();

// The gRPC server and the listening sockets it is fed from. gRPC's own listener stops accepting
// for good once accept has failed for want of descriptors (EMFILE); this one owns the listening
// sockets, and its accept thread pauses while descriptors are short and accepts again as soon as
// some are free, handing every connection to the server (which has no listening socket of its own)
// through an external connection acceptor.
class GrpcServer {
public:
    // Binds and listens on every address that settings.address resolves to and this host has, at
    // settings.port,
    // builds and starts the server with insecure credentials and `service` as its only service
    // (which must outlive the server), starts accepting and logs the success line. When nothing
    // can be bound or the server cannot be built, logs one ERROR line naming address and port
    // and returns null.
    static std::unique_ptr<GrpcServer> start(const GrpcServerConfig& settings, grpc::Service& service);

    // Stops accepting, joins the accept thread, closes the listening sockets and shuts the
    // server down.
    ~GrpcServer();

    GrpcServer(const GrpcServer&) = delete;
    GrpcServer& operator=(const GrpcServer&) = delete;

    // Blocks until the server has been shut down; in the service, for ever.
    void wait();

private:
    GrpcServer(std::vector<int> listeners, std::unique_ptr<grpc::Server> server,
               std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor);

    void acceptLoop();
    // Accepts every connection waiting on `listener` and hands it to the server; false when
    // descriptors are short (the caller pauses).
    bool acceptAll(int listener);
    void pauseUnlessStopping();

    const std::vector<int> listeners;
    const std::unique_ptr<grpc::Server> server;
    // Hands a connection accepted here to the server.
    const std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
    std::atomic<bool> stopping{false};
    std::mutex pauseMutex;
    std::condition_variable pauseCv;
    LogThrottle shortage{std::chrono::seconds(1)};  // accept thread only
    std::thread acceptThread;
};

}  // namespace qarn
