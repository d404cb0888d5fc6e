// DeviceManager: the process's one registry of cash registers, by the id config.xml gives.
// main owns it for the life of the process; the configuration loader adds every register,
// and adding starts it; gRPC threads fetch registers from it. Holders of a fetched pointer
// co-own the device, which stays alive while they use it.
//
// devicesMutex is held for the whole of every operation, across Device::start and across the
// stopping of a replaced device: it is always taken before any lock of a device, and no driver
// code takes it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/device.h"

namespace qarn {

class DeviceManager {
public:
    DeviceManager() = default;
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Stores the device under its id and starts it. An earlier device with that id is released
    // first, and stopped there when the registry was its last owner. An empty pointer is
    // ignored. Main thread, while config.xml is loaded.
    void addDevice(const std::shared_ptr<Device>& device);
    // The device stored under `id`, or an empty pointer.
    std::shared_ptr<Device> getDevice(int id);
    // Every registered device, in ascending id order: the register list shows them so.
    std::vector<std::shared_ptr<Device>> getAllDevices();

private:
    std::map<int, std::shared_ptr<Device>> devices;  // ordered by id for getAllDevices
    std::mutex devicesMutex;
};

}  // namespace qarn
