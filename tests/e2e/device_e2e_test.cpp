// The real build/qarn brings a register (the stand-in over TCP) to Ready from config.xml.
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/register_standin.h"

namespace qarn {
namespace {

std::string configFor(uint16_t registerPort, uint16_t grpcPort) {
    return "<GatewayConfig>\n"
           "  <GrpcServer address=\"127.0.0.1\" port=\"" +
           std::to_string(grpcPort) +
           "\"/>\n"
           "  <Device id=\"1\" name=\"stand-in\" listenPort=\"" +
           std::to_string(test::freeLoopbackPort()) +
           "\">\n"
           "    <Timeouts responseMs=\"500\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"200\" "
           "cryptCancelDelayMs=\"1000\"/>\n"
           "    <Connection type=\"tcp\"><IpAddress>127.0.0.1</IpAddress><Port>" +
           std::to_string(registerPort) +
           "</Port></Connection>\n"
           "  </Device>\n"
           "</GatewayConfig>\n";
}

TEST(DeviceE2e, ConfiguredRegisterReachesReady) {
    test::RegisterStandin standin;
    ASSERT_TRUE(standin.startTcp());
    test::QarnProcess qarn(configFor(standin.port(), test::freeLoopbackPort()));
    qarn.start();

    EXPECT_TRUE(qarn.waitForLine("[Device 1] Инициализация завершена. Статус шлюза: READY"));
    EXPECT_TRUE(qarn.waitForLine("[gRPC] Сервер успешно запущен"));
    // The output is taken once both lines have appeared, so the positions compared below are of
    // lines already logged.
    const std::string out = qarn.output();
    const size_t added = out.find("[INFO] Устройство добавлено в менеджер устройств");
    ASSERT_NE(added, std::string::npos);
    // A missing line gives npos, the largest position, so this check fails unless the threads'
    // line came before the device was added.
    EXPECT_LT(out.find("[INFO] Потоки запущены"), added);
    EXPECT_LT(added, out.find("[INFO] Конфигурация загружена"));
    // The start-up requests, then the poll, reached the register.
    ASSERT_TRUE(standin.waitForUnits(7, std::chrono::seconds(5)));
    EXPECT_EQ(out.find("KMTZ"), std::string::npos);
}

}  // namespace
}  // namespace qarn
