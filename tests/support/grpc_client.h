// A real gRPC client of the gateway: an insecure channel to 127.0.0.1:port (or another host) and the stub
// generated from piot.proto. One test thread uses it at a time.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "piot.grpc.pb.h"

namespace qarn::test {

class GrpcClient {
public:
    explicit GrpcClient(uint16_t port);
    // A client of `host` (an IPv6 literal in brackets, "[::1]") on a channel of its own.
    GrpcClient(const std::string& host, uint16_t port);
    // A client with channel settings of its own (flow-control windows and the like).
    GrpcClient(uint16_t port, const grpc::ChannelArguments& arguments);

    // Blocks until the channel is connected (true) or `deadline` has passed.
    bool waitForConnected(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    qarn_tspiot::TSPIOTService::Stub& stub() { return *service; }

private:
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<qarn_tspiot::TSPIOTService::Stub> service;
};

}  // namespace qarn::test
