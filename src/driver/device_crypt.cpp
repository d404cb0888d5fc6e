// Device crypto-module ownership: which side, the point-of-sale client or the gateway, holds
// the register's crypto module. Minimal for now: takes or refuses at once, without the wait
// and the log lines.
#include "driver/device.h"

namespace qarn {

std::string Device::cryptOwnerName(CryptOwner owner) {
    switch (owner) {
        case CryptOwner::Ecr:
            return "ECR";
        case CryptOwner::Gateway:
            return "QARN";
        case CryptOwner::None:
            break;
    }
    return "Timeout";
}

bool Device::isCryptBusyFor(CryptOwner owner) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    return cryptBusy && cryptOwner != owner;
}

bool Device::acquireCrypt(CryptOwner owner, uint8_t) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    if (cryptBusy && cryptOwner != owner) {
        return false;
    }
    cryptBusy = true;
    cryptOwner = owner;
    return true;
}

void Device::releaseCrypt(CryptOwner owner) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    if (cryptOwner == owner) {
        cryptBusy = false;
    }
}

}  // namespace qarn
