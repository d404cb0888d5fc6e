// DeviceManager: adding starts a device, a second device with the same id replaces (and so
// stops) the first before it starts, and the list comes in id order.
#include "driver/device_manager.h"

#include <gtest/gtest.h>

#include "device_rig.h"

namespace qarn::test {
namespace {

std::shared_ptr<Device> makeDevice(const RegisterStandin& standin, int id, const std::string& name) {
    auto device = std::make_shared<Device>(
        id, name, std::make_unique<TcpCommunication>("127.0.0.1", standin.port(), 0), 0);
    device->setIsmNoticeDelay(kNever);
    return device;
}

TEST(DeviceManager, SameIdReplacesAndStopsTheFirstBeforeTheSecondStarts) {
    LogCapture log;
    RegisterStandin standin;
    ASSERT_TRUE(standin.startTcp());
    DeviceManager manager;
    std::weak_ptr<Device> first;
    {
        auto device = makeDevice(standin, 5, "first");
        first = device;
        manager.addDevice(device);
    }
    // Any state but Stopped shows the first device had started before it is replaced.
    EXPECT_NE(manager.getDevice(5)->getState(), DeviceState::Stopped);
    auto second = makeDevice(standin, 5, "second");
    manager.addDevice(second);

    EXPECT_TRUE(first.expired());
    EXPECT_EQ(manager.getDevice(5), second);
    EXPECT_EQ(manager.getAllDevices().size(), 1u);
    const long stopping = log.indexOf("[INFO] Остановка устройства");
    const long stopped = log.indexOf("[INFO] Устройство остановлено");
    // The search starts at the stop line, so the first device's own start line cannot match.
    const long secondStart = log.indexOf("[INFO] Запуск устройства", static_cast<size_t>(stopped));
    ASSERT_GE(stopping, 0);
    EXPECT_GT(stopped, stopping);
    EXPECT_GT(secondStart, stopped);
    // One start line per device: the replaced one is never started again.
    EXPECT_EQ(log.count("Запуск устройства"), 2u);
}

TEST(DeviceManager, LooksDevicesUpById) {
    LogCapture log;
    RegisterStandin standin;
    ASSERT_TRUE(standin.startTcp());
    DeviceManager manager;
    // A null device is ignored: it gets no entry and nothing starts.
    manager.addDevice(nullptr);
    EXPECT_TRUE(manager.getAllDevices().empty());
    EXPECT_EQ(log.count("Запуск устройства"), 0u);

    auto one = makeDevice(standin, 1, "one");
    auto two = makeDevice(standin, 2, "two");
    manager.addDevice(one);
    manager.addDevice(two);
    EXPECT_EQ(manager.getDevice(1), one);
    EXPECT_EQ(manager.getDevice(2), two);
    // An id never added gives nullptr.
    EXPECT_EQ(manager.getDevice(3), nullptr);
    EXPECT_EQ(manager.getAllDevices().size(), 2u);
}

TEST(DeviceManager, ListsDevicesInAscendingIdOrder) {
    LogCapture log;
    RegisterStandin standin;
    ASSERT_TRUE(standin.startTcp());
    DeviceManager manager;
    // The ids go in out of order, so the sorted result shows that the list is ordered by id.
    for (const int id : {3, 7, 1, 2}) {
        manager.addDevice(makeDevice(standin, id, "register " + std::to_string(id)));
    }
    std::vector<int> ids;
    for (const auto& device : manager.getAllDevices()) {
        ids.push_back(device->getId());
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 7}));
}

}  // namespace
}  // namespace qarn::test
