// Device encrypt and decrypt chains: the blocking calls of the gRPC service, the four
// command-98 requests, their replies (steps 16 to 19) and failCryptoStep. Minimal for now:
// the blocking calls report NotConnected and good chain replies are not yet read;
// failCryptoStep already reports a failed step to a waiting chain.
#include "driver/device.h"
#include "driver/kkt_errors.h"

namespace qarn {

Bytes Device::encryptDataSyncBlock(const Bytes&, const Bytes&, CryptoProtocol, uint32_t& error) {
    error = static_cast<uint32_t>(GatewayError::NotConnected);
    return {};
}

Bytes Device::decryptDataSyncBlock(const Bytes&, const Bytes&, CryptoProtocol, uint32_t& error) {
    error = static_cast<uint32_t>(GatewayError::NotConnected);
    return {};
}

void Device::startEncryption(const Bytes&, CryptoProtocol) {}
void Device::startDecryption(const Bytes&) {}
std::string Device::timePrefix() const {
    return {};
}
std::string Device::buildEncryptPayload(const Bytes&, CryptoProtocol) const {
    return {};
}
Bytes Device::wrapEncryptResult(const Bytes&, CryptoProtocol) const {
    return {};
}
Bytes Device::unwrapDecryptResult(const Bytes&, const Bytes&, CryptoProtocol) const {
    return {};
}

void Device::failCryptoStep(uint8_t step, uint32_t code) {
    cryptoBuffer.clear();
    CryptoResultCallback callback;
    switch (static_cast<RequestStep>(step)) {
        case RequestStep::EncryptPrepare:
        case RequestStep::EncryptExecute:
            callback = copySlot(onEncryptionResult);
            break;
        case RequestStep::DecryptExecute:
        case RequestStep::DecryptClear:
            callback = copySlot(onDecryptionResult);
            break;
        default:
            return;
    }
    if (callback) {
        callback(code, Bytes{});
    }
}

void Device::handleCryptoReply(uint8_t, const std::vector<FrameField>&) {}

}  // namespace qarn
