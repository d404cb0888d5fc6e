/*
 * Wraps a gRPC channel and the generated stub on it; each constructor creates both, with the stub
 * bound to the channel the client holds.
 */
#include "support/grpc_client.h"

#include <string>

namespace qarn::test {

// Delegates to the host form with 127.0.0.1.
GrpcClient::GrpcClient(uint16_t port) : GrpcClient("127.0.0.1", port) {}

GrpcClient::GrpcClient(const std::string& host, uint16_t port)
    : channel(grpc::CreateChannel(host + ":" + std::to_string(port), grpc::InsecureChannelCredentials())),
      service(qarn_tspiot::TSPIOTService::NewStub(channel)) {}

GrpcClient::GrpcClient(uint16_t port, const grpc::ChannelArguments& arguments)
    : channel(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                        grpc::InsecureChannelCredentials(), arguments)),
      service(qarn_tspiot::TSPIOTService::NewStub(channel)) {}

bool GrpcClient::waitForConnected(std::chrono::milliseconds deadline) {
    // Turns the relative deadline into the absolute system-clock time that WaitForConnected takes;
    // the channel tries to connect while it waits.
    return channel->WaitForConnected(std::chrono::system_clock::now() + deadline);
}

}  // namespace qarn::test
