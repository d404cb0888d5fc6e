// GrpcServerImpl: the one object behind the gRPC service TSPIOTService. main constructs it
// once, registers it as the server's only service and keeps it for the life of the process;
// the gRPC library calls its handlers on its own threads.
//
// A method without a handler of its own keeps the generated default: the call ends at once
// with status UNIMPLEMENTED and an empty status text, and no reply message is sent.
#pragma once

#include "piot.grpc.pb.h"

namespace qarn {

class GrpcServerImpl final : public qarn_tspiot::TSPIOTService::Service {
public:
    GrpcServerImpl() = default;
};

}  // namespace qarn
