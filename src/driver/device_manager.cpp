// DeviceManager: the registry of devices by id.
#include "driver/device_manager.h"

namespace qarn {

void DeviceManager::addDevice(const std::shared_ptr<Device>& device) {
    std::lock_guard<std::mutex> lock(devicesMutex);
    if (!device) {
        return;
    }
    std::shared_ptr<Device>& slot = devices[device->getId()];
    // Releasing the earlier device here stops it, when nothing else holds it, before the new
    // one starts.
    slot.reset();
    slot = device;
    device->start();
}

std::shared_ptr<Device> DeviceManager::getDevice(int id) {
    std::lock_guard<std::mutex> lock(devicesMutex);
    const auto found = devices.find(id);
    return found == devices.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Device>> DeviceManager::getAllDevices() {
    std::lock_guard<std::mutex> lock(devicesMutex);
    std::vector<std::shared_ptr<Device>> all;
    all.reserve(devices.size());
    for (const auto& [id, device] : devices) {
        all.push_back(device);
    }
    return all;
}

}  // namespace qarn
