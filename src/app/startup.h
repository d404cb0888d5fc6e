// Start-up pieces of main: the version text and the gRPC server build.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "app/grpc_server_config.h"

namespace qarn {

// The version of the gateway as a whole, shown by the start-up line.
inline constexpr char appVersion[] = "1.0.1.4";

// Log file "qarn.log", moved aside at 10240 bytes; DEBUG entries are not written.
inline constexpr char kLogName[] = "qarn";
inline constexpr uint64_t kLogSizeLimit = 10240;
inline constexpr int kLogLevel = 1;

// Builds and starts the gRPC server on settings.address + ":" + settings.port with insecure
// credentials and `service` as its only service, which must outlive the server. Logs the
// success line; when the server cannot be built or started, logs one ERROR line naming the
// address and port and returns null.
std::unique_ptr<grpc::Server> startGrpcServer(const GrpcServerConfig& settings, grpc::Service& service);

}  // namespace qarn
