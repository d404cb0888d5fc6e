// The whole life of the process: logging, config.xml, then the gRPC server until killed.
// No arguments, no environment, no signal handlers: SIGPIPE and SIGXFSZ are ignored, every other
// signal has its default action. Returns -1 (exit status 255) when the
// configuration cannot be loaded or the server cannot be started. main owns the device
// registry, the gRPC service and the server for the life of the process.
#include <malloc.h>

#include <csignal>
#include <optional>
#include <string>

#include "app/config.h"
#include "app/grpc_server_config.h"
#include "app/memory_trim.h"
#include "app/startup.h"
#include "driver/device_manager.h"
#include "frame/logger.h"
#include "service/grpc_server.h"

// Client threads and gRPC's request threads come and go for months. By default each new thread
// may be given a malloc arena of its own (up to eight per CPU), and every arena keeps the memory
// its threads freed, so resident memory creeps up long after the load has stopped growing. Four
// arenas are plenty for this process's small, short-lived allocations.
constexpr int kMallocArenas = 4;

int main() {
    using namespace qarn;
    mallopt(M_ARENA_MAX, kMallocArenas);
    // A log line must never end the process: standard output may be a pipe whose reader has gone
    // (a shell pipeline, a log collector restarted), and the log file may reach the process's
    // file-size limit. Such a write then fails with EPIPE or EFBIG and that line is lost there.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Every register link, point-of-sale client and gRPC connection takes a descriptor.
    raiseDescriptorLimit();
    // Declared before the registry, so released after it: every device calls into the service
    // from its sender thread until the registry has stopped it.
    std::optional<GrpcServerImpl> service;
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

    // Gives back what a burst of connections, messages or calls left free.
    const MemoryTrimmer trimmer;
    service.emplace(manager);
    std::unique_ptr<GrpcServer> server = GrpcServer::start(settings, *service);
    if (!server) return -1;
    server->wait();
    return 0;
}
