// What every benchmark program shares, the small worker processes included: the clock that
// all processes of the machine agree on, and a gRPC channel that has a connection of its own.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qarn::bench {

using Clock = std::chrono::steady_clock;

// Nanoseconds of the steady clock. On Linux it is CLOCK_MONOTONIC, which every process of the
// machine shares, so time stamps taken in worker processes compare with the driver's.
inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// An insecure channel to 127.0.0.1:port. Channels of one process to one target share a
// connection unless told otherwise; each simulated client here stands for a program of its own.
inline std::shared_ptr<grpc::Channel> ownChannel(uint16_t port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                     args);
}

}  // namespace qarn::bench
