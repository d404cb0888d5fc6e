// Device point-of-sale proxy: the listening port, one thread per client, the client's units
// queued for the sender thread. Minimal for now: no port is opened, so the accept thread ends
// at once; queueing a client unit already works.
#include "driver/device.h"

namespace qarn {

namespace {

constexpr uint8_t kFirstDleDigit = '0';
constexpr uint8_t kLastDleDigit = '5';

}  // namespace

void Device::proxyAcceptLoop() {}

void Device::handleClient(std::shared_ptr<ClientConnection>) {}

void Device::enqueueClientRequest(const std::shared_ptr<ClientConnection>& client, size_t length,
                                  Bytes& buffer, const Bytes& secondFrame) {
    length = std::min(length, buffer.size());
    QueuedCommand item;
    item.source = QueuedCommand::kFromClient;
    item.socket = client ? client->fd() : -1;
    item.client = client;
    item.frame.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    item.hasSecondFrame = !secondFrame.empty();
    item.secondFrame = secondFrame;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    enqueue(std::move(item));
}

std::optional<size_t> Device::findDleDigit(const uint8_t* buffer, size_t count) {
    for (size_t i = 0; i + 1 < count; ++i) {
        if (buffer[i] == DLE && buffer[i + 1] >= kFirstDleDigit && buffer[i + 1] <= kLastDleDigit) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace qarn
