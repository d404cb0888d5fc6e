// The whole life of the process: logging, config.xml, then the gRPC server until killed.
// No arguments, no environment, no signal handling. Returns -1 (exit status 255) when the
// configuration cannot be loaded or the server cannot be started. main owns the device
// registry for the life of the process; declared first, it is released last.
#include <string>

#include "app/config.h"
#include "app/grpc_server_config.h"
#include "app/startup.h"
#include "driver/device_manager.h"
#include "frame/logger.h"
#include "service/grpc_server.h"

int main() {
    using namespace qarn;
    DeviceManager manager;
    GrpcServerConfig settings;
    Logger& log = Logger::instance();
    log.init(kLogName, kLogSizeLimit, kLogLevel);
    log.info(std::string("Запуск QARN ") + appVersion + "...");

    if (!loadConfig("config.xml", manager, settings)) {
        log.error("Критическая ошибка: Не удалось инициализировать конфигурацию");
        return -1;
    }
    log.info("Конфигурация загружена");

    GrpcServerImpl service;
    std::unique_ptr<grpc::Server> server = startGrpcServer(settings, service);
    if (!server) return -1;
    server->Wait();
    return 0;
}
