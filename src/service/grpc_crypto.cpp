// Encrypt and decrypt requests of GrpcServerImpl, always through the register with id 1.
// The gateway takes the register's crypto module in EncryptData and keeps it, whatever the
// outcome, until the next DecryptData gives it back; every DecryptData that finds its register
// gives it back, also one refused at once. Each call that finds its register is counted on it
// (Device::GatewayCall) until it ends, an EncryptData from before it takes the module: a
// give-back while other calls run takes effect when the last of the calls that ran at that moment
// ends; an EncryptData that takes the module meanwhile cancels it, unless a point-of-sale client
// was waiting for the module before it (the turns are CryptArbiter's, driver/crypt_arbiter.h).
//
// Plaintext never reaches the log: the data and extra data of an encryption and the extra
// data of a decryption are logged as their length, "<N bytes>"; the ciphertext handed to a
// decryption is logged as hexadecimal text, unless it is too long to be decrypted at all.
//
// A register that is Ready but whose fiscal-drive serial has never been read (no reply to its 97
// yet) is refused too: error {NotConnected, a text naming the serial, "КАРН"}, nothing queued,
// the crypto module given back; its WARN line comes at most once a second, with a count. After a
// reconnection the serial read before serves until the re-read of 97 replaces it.
//
// Data longer than the register's chain can carry (maxEncryptData, kMaxDecryptData) are
// refused by the gateway itself, before the crypto module is taken and before anything is
// queued: error {TransmitTimeout, the length and the bound, "КАРН"}.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "driver/crypto_payload.h"
#include "driver/kkt_errors.h"
#include "frame/logger.h"
#include "service/base64.h"
#include "service/grpc_errors.h"
#include "service/grpc_server.h"

namespace qarn {
namespace {

constexpr const char* kEncryptNotReadyText = "Device Not Ready or Disconnected";
// A Ready register whose 97 has never been answered: the container of an encryption must carry
// its fiscal-drive serial. NotConnected, since the caller can do what it does for a register that
// is not ready: try again once the register has been read.
constexpr const char* kSerialUnknownText =
    "Номер ФН неизвестен: фискальная информация ККТ (команда 97) ещё не считана";
// Every failed encryption chain carries this text, whatever its code.
constexpr const char* kEncryptFailedText = "KKT Encryption Hardware Timeout";

void logByteCount(const Bytes& bytes) {
    Logger::instance().info("<" + std::to_string(bytes.size()) + " bytes>");
}

struct DecodedRequest {
    Bytes data;
    Bytes extra;
    CryptoProtocol type;
};

DecodedRequest decodeRequest(const qarn_tspiot::EncryptedData& request) {
    return {base64Decode(request.data()), base64Decode(request.extra_data()),
            static_cast<CryptoProtocol>(request.protocol_type())};
}

// Logs the decoded data (as hexadecimal text when `dataAsHex`, else as their length), the
// extra data's length and the protocol type.
void logRequest(const qarn_tspiot::EncryptedData& request, const DecodedRequest& decoded, bool dataAsHex) {
    Logger& log = Logger::instance();
    log.info("[gRPC] request->data()");
    if (dataAsHex) {
        log.infoHex(decoded.data);
    } else {
        logByteCount(decoded.data);
    }
    log.info("[gRPC] request->extradata()");
    logByteCount(decoded.extra);
    log.info(request.protocol_type() != qarn_tspiot::CONTROLLED
                 ? "[gRPC] request->protocolType = TRUSTED)"
                 : "[gRPC] request->protocolType = CONTROLLED)");
}

// True, with the refusal in `reply` and a WARN line, when `data` is longer than `limit`.
bool refuseOversized(const Bytes& data, size_t limit, qarn_tspiot::EncryptedData& reply) {
    if (data.size() <= limit) {
        return false;
    }
    const std::string text = "Данные слишком длинные: " + std::to_string(data.size()) +
                             " байт, допустимо не более " + std::to_string(limit) + " байт";
    Logger::instance().warn("[gRPC] " + text + ", запрос отклонён");
    fillError(*reply.mutable_error(), GatewayError::TransmitTimeout, text, kModuleGateway);
    return true;
}

// A DecryptData counted on its register while it runs, giving the crypto module back on the
// gateway's behalf as it goes out of scope, when there is a register: every DecryptData that finds
// its register does so whatever its outcome, a refusal at a call bound included. A module an
// EncryptData kept would otherwise stay with the gateway, and the point-of-sale side would be
// refused until a later DecryptData ran to its end.
class ModuleGivenBack {
public:
    explicit ModuleGivenBack(const std::shared_ptr<Device>& register1) {
        if (register1) {
            call.emplace(register1);
        }
    }
    ~ModuleGivenBack() {
        if (call) {
            call->giveBack();
        }
    }
    ModuleGivenBack(const ModuleGivenBack&) = delete;
    ModuleGivenBack& operator=(const ModuleGivenBack&) = delete;

    Device* device() const { return call ? &call->device() : nullptr; }

private:
    std::optional<Device::GatewayCall> call;
};

bool isReady(const Device& device) {
    return device.getState() == DeviceState::Ready;
}

}  // namespace

void GrpcServerImpl::logSerialUnknownRefusal() {
    std::lock_guard<std::mutex> lock(cryptoCallsMutex);
    if (const std::optional<size_t> times = refusedUnknownSerial.occurrence()) {
        Logger::instance().warn(std::string("[gRPC] ") + kSerialUnknownText +
                                ", запрос отклонён (отклонено: " + std::to_string(*times) + ")");
    }
}

grpc::Status GrpcServerImpl::EncryptData(grpc::ServerContext* context,
                                         const qarn_tspiot::EncryptedData* request,
                                         qarn_tspiot::EncryptedData* reply) {
    const CryptoCallSlot slot(*this, context, "EncryptData");
    if (!slot.taken()) return slot.refusal();
    Logger::instance().info("[gRPC] Получен сетевой запрос EncryptData.");
    const DecodedRequest decoded = decodeRequest(*request);
    logRequest(*request, decoded, false);
    if (refuseOversized(decoded.data, maxEncryptData(decoded.type), *reply)) {
        return grpc::Status::OK;
    }
    const auto device = deviceManager.getDevice(kSingleRegisterId);
    if (!device) {
        fillError(*reply->mutable_error(), GatewayError::NotConnected, kEncryptNotReadyText, kModuleGateway);
        return grpc::Status::OK;
    }
    Device::GatewayCall call(device);
    if (!call.acquire()) {
        return grpc::Status::CANCELLED;
    }
    if (!isReady(*device)) {
        fillError(*reply->mutable_error(), GatewayError::NotConnected, kEncryptNotReadyText, kModuleGateway);
        call.giveBack();
        return grpc::Status::OK;
    }
    if (!device->getKnownFnSerial()) {
        // A container with a serial that is not the register's would be accepted by nobody.
        logSerialUnknownRefusal();
        fillError(*reply->mutable_error(), GatewayError::NotConnected, kSerialUnknownText, kModuleGateway);
        call.giveBack();
        return grpc::Status::OK;
    }
    uint32_t error = static_cast<uint32_t>(GatewayError::TransmitTimeout);
    const Bytes result = device->encryptDataSyncBlock(decoded.data, decoded.extra, decoded.type, error);
    if (error != 0) {
        fillError(*reply->mutable_error(), error, kEncryptFailedText, kModuleRegister);
    } else {
        reply->set_data(base64Encode(result));
    }
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::DecryptData(grpc::ServerContext* context,
                                         const qarn_tspiot::EncryptedData* request,
                                         qarn_tspiot::EncryptedData* reply) {
    const CryptoCallSlot slot(*this, context, "DecryptData");
    const ModuleGivenBack givenBack(deviceManager.getDevice(kSingleRegisterId));
    if (!slot.taken()) return slot.refusal();
    Logger::instance().info("[gRPC] Получен сетевой запрос DecryptData.");
    const DecodedRequest decoded = decodeRequest(*request);
    logRequest(*request, decoded, decoded.data.size() <= kMaxDecryptData);
    if (refuseOversized(decoded.data, kMaxDecryptData, *reply)) {
        return grpc::Status::OK;
    }
    Device* const device = givenBack.device();
    if (device == nullptr || !isReady(*device)) {
        fillError(*reply->mutable_error(), GatewayError::NotConnected,
                  kktErrorText(GatewayError::NotConnected), kModuleGateway);
        return grpc::Status::OK;
    }
    uint32_t error = 0;
    const Bytes result = device->decryptDataSyncBlock(decoded.data, decoded.extra, decoded.type, error);
    if (error != 0) {
        fillError(*reply->mutable_error(), error, kktErrorText(error), kModuleRegister);
    } else {
        reply->set_data(base64Encode(result));
    }
    return grpc::Status::OK;
}

}  // namespace qarn
