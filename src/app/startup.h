// Start-up pieces of main: the version text and the gRPC server with its listener.
//
// The gRPC server's share of the process: at most grpcConnectionLimit() connections (a quarter of
// the descriptor limit, at most 1024; the point-of-sale ports take half, the rest stays for the
// register links, the log and gRPC itself), one more accepted and closed at once with a WARN line
// at most once a second; of them one peer address holds at most half (peer_address.h), so that
// a peer that keeps its connections open cannot keep the other clients out; at most
// GrpcServerImpl::kServerThreads request threads, a call beyond them ends at once with
// RESOURCE_EXHAUSTED; at most kGrpcMemory in gRPC's buffers and kMaxRequestMessage in one request
// message. A client that vanishes gives its connection back: data unacknowledged for 20 s end it
// (TCP_USER_TIMEOUT), and the server pings every connection idle for kKeepaliveTime and closes it
// when the answer has not come within kKeepaliveTimeout.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/grpc_server_config.h"
#include "frame/log_throttle.h"
#include "frame/peer_address.h"
#include "service/grpc_server.h"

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

// gRPC connections open at once: a quarter of the soft descriptor limit, at most 1024.
size_t grpcConnectionLimit();

// The gRPC server and the listening sockets it is fed from. gRPC's own listener stops accepting
// for good once accept has failed for want of descriptors (EMFILE); this one owns the listening
// sockets, and its accept thread pauses while descriptors are short and accepts again as soon as
// some are free, handing every connection to the server (which has no listening socket of its own)
// through an external connection acceptor.
class GrpcServer {
public:
    static constexpr std::chrono::seconds kKeepaliveTime{30};
    static constexpr std::chrono::seconds kKeepaliveTimeout{20};
    // The largest request message: the largest a client may rightly send is a DecryptData whose
    // 65565 bytes of data are about 87 KiB of base64 text, with its extra data (hashed with the
    // plaintext, of any length the client needs) beside it. A larger message ends its call with
    // RESOURCE_EXHAUSTED from gRPC itself.
    static constexpr int kMaxRequestMessage = 1024 * 1024;
    // What gRPC may hold in buffers for all connections together (its resource quota): as it
    // nears it, it lets clients send less at a time, and beyond it ends calls and connections.
    // The legitimate load, 64 crypto calls of about 90 KiB and a connection's few KiB each at the
    // connection bound, stays far below it.
    static constexpr size_t kGrpcMemory = 64 * 1024 * 1024;

    // Binds and listens on settings.address at settings.port (listen_sockets.h), builds and
    // starts the server with insecure credentials and `service` as its only service (which must
    // outlive the server), starts accepting and logs the success line, after a WARN line with
    // the port the system chose when settings.port is 0. When nothing can be bound or the server
    // cannot be built, logs one ERROR line naming address and port and returns null.
    static std::unique_ptr<GrpcServer> start(const GrpcServerConfig& settings, GrpcServerImpl& service);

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
    // Accepts every connection waiting on `listener` and hands it to the server, or closes it
    // at the connection bound; false when descriptors are short (the caller pauses).
    bool acceptAll(int listener);
    enum class Admission { Admitted, AtBound, AtPeerShare };
    // Counts `connection` of `peer` as handed to the server; nothing counted at the bound or at
    // the peer's share.
    Admission admit(int connection, const std::string& peer);
    // The WARN line of a refused connection, at most once a second for each kind of refusal.
    void logRefusal(Admission refusal, const std::string& peer);
    // Forgets the handed connections that the server has closed.
    void forgetClosed();
    void pauseUnlessStopping();

    // A connection handed to the server: its descriptor and the socket's cookie, which no other
    // socket shares, so a descriptor that the server closed and the system gave to another
    // socket is told apart; and its peer's address.
    struct Handed {
        int descriptor;
        uint64_t cookie;
        std::string peer;
    };

    const std::vector<int> listeners;
    const std::unique_ptr<grpc::Server> server;
    // Hands a connection accepted here to the server.
    const std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
    std::atomic<bool> stopping{false};
    std::mutex pauseMutex;
    std::condition_variable pauseCv;
    LogThrottle shortage{std::chrono::seconds(1)};  // accept thread only
    const size_t connectionLimit = grpcConnectionLimit();
    const size_t connectionsPerPeer = peerShare(connectionLimit);
    std::vector<Handed> handed;                               // accept thread only
    PeerCounts handedPeers;                                   // accept thread only; of handed
    std::chrono::steady_clock::time_point lastForgetting;     // accept thread only
    LogThrottle refusedConnections{std::chrono::seconds(1)};  // accept thread only
    LogThrottle refusedPeerShares{std::chrono::seconds(1)};   // accept thread only
    std::thread acceptThread;
};

}  // namespace qarn
