/*
 * Guards the shared receive callback with callbackMutex: notifyData takes a copy under the lock,
 * so a setDataCallback from another thread only affects chunks handed over after it.
 */
#include "transport/communication.h"

namespace qarn {

void ICommunication::setDataCallback(const DataCallback& callback) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    dataCallback = callback;
}

void ICommunication::notifyData(const std::vector<uint8_t>& chunk) {
    DataCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = dataCallback;
    }
    if (callback && !chunk.empty()) callback(chunk);
}

}  // namespace qarn
