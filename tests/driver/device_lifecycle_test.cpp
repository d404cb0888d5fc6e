// Device start and stop: threads joined and the link closed in every situation the sender
// can be in, and the initial register information.
#include <gtest/gtest.h>

#include "device_rig.h"

namespace qarn::test {
namespace {

// A port on which nothing listens: a stand-in that was started and stopped again.
uint16_t closedPort() {
    RegisterStandin probe;
    EXPECT_TRUE(probe.startTcp());
    const uint16_t port = probe.port();
    probe.stop();
    return port;
}

void expectStoppedCleanly(DeviceRig& rig) {
    ASSERT_TRUE(stopsPromptly(rig.device));
    EXPECT_EQ(rig.device->getState(), DeviceState::Stopped);
    EXPECT_FALSE(rig.link->isOpen());
    EXPECT_EQ(rig.log.count("[INFO] Остановка устройства"), 1u);
    EXPECT_EQ(rig.log.count("[INFO] Устройство остановлено"), 1u);
}

TEST(DeviceLifecycle, StopsWhileTheSenderWaitsForAReply) {
    DeviceRig rig;
    rig.standin.setBehaviour("97", CommandBehaviour::silentForEver());
    rig.makeTcpDevice();
    rig.device->setResponseTimeout(kNever);
    rig.device->start();
    ASSERT_TRUE(rig.receivedAtLeast(1));
    expectStoppedCleanly(rig);
    EXPECT_EQ(rig.log.count("Переподключение ККТ..."), 0u);
}

TEST(DeviceLifecycle, StopsWhileTheSenderSleepsInAReconnection) {
    DeviceRig rig;
    rig.standin.setBehaviour("97", CommandBehaviour::silentForEver());
    rig.makeTcpDevice();
    rig.device->setReconnectDelay(kNever);
    rig.device->start();
    ASSERT_TRUE(rig.log.waitFor("[INFO] Переподключение ККТ..."));
    expectStoppedCleanly(rig);
    EXPECT_EQ(rig.log.count("Связь с ККТ установлена"), 1u);  // from start only: no re-open
}

// A link that never opened: the code is logged, the device is Initializing with its threads
// running, and stop still ends them all.
TEST(DeviceLifecycle, StopsWhenTheLinkNeverOpened) {
    DeviceRig rig;
    rig.makeDevice(std::make_unique<TcpCommunication>("127.0.0.1", closedPort(), 0));
    rig.device->setReconnectDelay(kNever);
    rig.device->start();
    EXPECT_EQ(rig.log.count("[ERROR] Ошибка подключения к ККТ, код:111"), 1u);
    EXPECT_EQ(rig.device->getState(), DeviceState::Initializing);
    EXPECT_EQ(rig.log.count("[INFO] Потоки запущены"), 1u);
    // The first request's failed send leads to the reconnection, whose delay never ends.
    ASSERT_TRUE(rig.log.waitFor("[INFO] Переподключение ККТ..."));
    expectStoppedCleanly(rig);
}

// No reply comes too late for its wait on a loaded machine: one that did would open the link a
// second time.
TEST(DeviceLifecycle, SecondStartAndStopOfAStoppedDeviceDoNothing) {
    DeviceRig rig;
    rig.makeTcpDevice();
    rig.device->setResponseTimeout(kDeadline);
    rig.device->stop();
    EXPECT_TRUE(rig.log.messages().empty());

    rig.device->start();
    rig.device->start();
    EXPECT_EQ(rig.log.count("Запуск устройства"), 1u);
    EXPECT_EQ(rig.log.count("Потоки запущены"), 1u);
    ASSERT_TRUE(rig.reaches(DeviceState::Ready));
    EXPECT_EQ(rig.standin.connections(), 1u);
    expectStoppedCleanly(rig);
    rig.device->stop();
    EXPECT_EQ(rig.log.count("Остановка устройства"), 1u);
}

TEST(DeviceLifecycle, NewDeviceReportsTheInitialInformation) {
    Device device(3, "fresh", std::make_unique<TcpCommunication>("127.0.0.1", 1, 0), 0);
    EXPECT_EQ(device.getId(), 3);
    EXPECT_EQ(device.getState(), DeviceState::Stopped);
    for (const std::string& text : {device.getSerial(), device.getFnSerial(), device.getInn(),
                                    device.getRegNumber(), device.getFnVersion(), device.getFnValidityDate(),
                                    device.getModelName(), device.getFwVersion(), device.getDateTime()}) {
        EXPECT_EQ(text, "Unknown");
    }
    EXPECT_EQ(device.getFnFiscalDocumentNumber(), 0u);
    EXPECT_EQ(device.getFnFiscalDocumentCount(), 0u);
    EXPECT_EQ(device.getFnFreeMemory(), 0u);
    EXPECT_EQ(device.getShiftState(), 0);
    EXPECT_EQ(device.getGatewayVersion(), "1.0");
    EXPECT_EQ(device.getDeveloper(), "АО ТОРВЕЛ");
    EXPECT_EQ(device.getManufacturer(), "АО ТОРВЕЛ");
}

// The link password must be 4 ASCII characters; it is what every request frame carries.
TEST(DeviceLifecycle, LinkPasswordIsFourAsciiCharacters) {
    Device device(1, "pw", std::make_unique<TcpCommunication>("127.0.0.1", 1, 0), 0);
    for (const char* refused : {"", "ABC", "ABCDE",
                                "AB\x01"
                                "D",
                                "ПАРО"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(device.setLinkPassword(refused));
    }
    EXPECT_EQ(device.buildFrame(0x28, "97", {}), buildFrame({'K', 'M', 'T', 'Z'}, 0x28, "97", {}));
    EXPECT_TRUE(device.setLinkPassword("AB12"));
    EXPECT_EQ(device.buildFrame(0x28, "97", {}), buildFrame({'A', 'B', '1', '2'}, 0x28, "97", {}));
}

// gRPC threads read the register information while the poll rewrites it: every value read is
// one that was written whole (run under the thread sanitizer in CI).
TEST(DeviceLifecycle, GettersReadWholeValuesWhileThePollWrites) {
    DeviceRig rig;
    rig.makeTcpDevice();
    rig.device->setIsmNoticeDelay(10ms);
    rig.device->start();
    ASSERT_TRUE(eventually([&] { return rig.device->getDateTime().size() == 19; }));
    const size_t target = rig.standin.unitCount() + 20;
    size_t reads = 0;
    while (rig.standin.unitCount() < target && reads < 100000) {
        const std::string dateTime = rig.device->getDateTime();
        ASSERT_EQ(dateTime.size(), 19u) << dateTime;
        ASSERT_EQ(rig.device->getFnSerial(), RegisterStandin::kFnSerial);
        ++reads;
    }
}

}  // namespace
}  // namespace qarn::test
