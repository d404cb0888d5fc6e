// Listener settings of the gRPC service.
#pragma once

#include <cstdint>
#include <string>

namespace qarn {

// Filled by loadConfig from the GrpcServer element; owned by main for the life of the process.
struct GrpcServerConfig {
    // Host part of the listening address as written: a name, an IPv4 address or an IPv6 address
    // in brackets, resolved at start by the gateway's own listener.
    std::string address = "0.0.0.0";
    uint16_t port = 50051;
    // Read and stored; nothing acts on it (each register has its own crypto waits).
    int32_t cryptoTimeoutMs = 5000;
};

}  // namespace qarn
