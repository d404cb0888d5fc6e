#include "app/startup.h"

#include <string>

#include "frame/logger.h"

namespace qarn {

std::unique_ptr<grpc::Server> startGrpcServer(const GrpcServerConfig& settings, grpc::Service& service) {
    const std::string address = settings.address + ":" + std::to_string(settings.port);
    grpc::ServerBuilder builder;
    // gRPC binds with SO_REUSEPORT by default, which would let a second process share a port
    // already in use instead of failing to start.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        Logger::instance().error("[gRPC] Не удалось запустить сервер на " + address);
        return nullptr;
    }
    Logger::instance().info("[gRPC] Сервер успешно запущен");
    return server;
}

}  // namespace qarn
