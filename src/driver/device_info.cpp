// Device register information: the getters through which gRPC threads read what the sender
// thread stored from the register's replies. Each copies its member under infoMutex, so a
// reader gets the value from before or after a concurrent store, never a mixture. getState and
// the three constant texts are defined in device.h.
#include "driver/device.h"

namespace qarn {

std::string Device::getSerial() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return serial;
}

std::string Device::getFnSerial() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return fnSerial;
}

std::optional<std::string> Device::getKnownFnSerial() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    if (fnSerial == kNotRead) {
        return std::nullopt;
    }
    return fnSerial;
}

std::string Device::getInn() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return inn;
}

std::string Device::getRegNumber() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return regNumber;
}

std::string Device::getFnVersion() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return fnVersion;
}

std::string Device::getFnValidityDate() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return fnValidityDate;
}

uint32_t Device::getFnFiscalDocumentNumber() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return fnFiscalDocumentNumber;
}

uint32_t Device::getFnFiscalDocumentCount() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return fnFiscalDocumentCount;
}

uint32_t Device::getFnFreeMemory() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return fnFreeMemory;
}

std::string Device::getModelName() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return modelName;
}

std::string Device::getFwVersion() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return fwVersion;
}

uint16_t Device::getShiftState() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return shiftState;
}

std::string Device::getDateTime() const {
    std::lock_guard<std::mutex> lock(infoMutex);
    return dateTime;
}

}  // namespace qarn
