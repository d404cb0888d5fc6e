// Encrypt and decrypt requests of GrpcServerImpl, always through the register with id 1.
// The gateway takes the register's crypto module in EncryptData and keeps it, whatever the
// outcome, until the next DecryptData gives it back.
//
// Plaintext never reaches the log: the data and extra data of an encryption and the extra
// data of a decryption are logged as their length, "<N bytes>"; the ciphertext handed to a
// decryption is logged as hexadecimal text.
#include "driver/kkt_errors.h"
#include "frame/logger.h"
#include "service/base64.h"
#include "service/grpc_errors.h"
#include "service/grpc_server.h"

namespace qarn {
namespace {

constexpr const char* kEncryptNotReadyText = "Device Not Ready or Disconnected";
// Every failed encryption chain carries this text, whatever its code.
constexpr const char* kEncryptFailedText = "KKT Encryption Hardware Timeout";

void logByteCount(const Bytes& bytes) {
    Logger::instance().info("<" + std::to_string(bytes.size()) + " bytes>");
}

struct DecodedRequest {
    Bytes data;
    Bytes extra;
};

// Decodes the request's data and extra data and logs them with its protocol type.
// `dataIsSecret` logs the data as its length instead of its content.
DecodedRequest decodeRequest(const qarn_tspiot::EncryptedData& request, bool dataIsSecret) {
    Logger& log = Logger::instance();
    DecodedRequest decoded{base64Decode(request.data()), base64Decode(request.extra_data())};
    log.info("[gRPC] request->data()");
    if (dataIsSecret) {
        logByteCount(decoded.data);
    } else {
        log.infoHex(decoded.data);
    }
    log.info("[gRPC] request->extradata()");
    logByteCount(decoded.extra);
    log.info(request.protocol_type() != qarn_tspiot::CONTROLLED
                 ? "[gRPC] request->protocolType = TRUSTED)"
                 : "[gRPC] request->protocolType = CONTROLLED)");
    return decoded;
}

bool isReady(const Device& device) {
    return device.getState() == DeviceState::Ready;
}

}  // namespace

grpc::Status GrpcServerImpl::EncryptData(grpc::ServerContext*, const qarn_tspiot::EncryptedData* request,
                                         qarn_tspiot::EncryptedData* reply) {
    Logger::instance().info("[gRPC] Получен сетевой запрос EncryptData.");
    const DecodedRequest decoded = decodeRequest(*request, true);
    const auto device = deviceManager.getDevice(kSingleRegisterId);
    if (!device) {
        fillError(*reply->mutable_error(), GatewayError::NotConnected, kEncryptNotReadyText, kModuleGateway);
        return grpc::Status::OK;
    }
    if (!device->acquireCrypt(CryptOwner::Gateway, 0)) {
        return grpc::Status::CANCELLED;
    }
    if (!isReady(*device)) {
        fillError(*reply->mutable_error(), GatewayError::NotConnected, kEncryptNotReadyText, kModuleGateway);
        device->releaseCrypt(CryptOwner::Gateway);
        return grpc::Status::OK;
    }
    uint32_t error = static_cast<uint32_t>(GatewayError::TransmitTimeout);
    const Bytes result = device->encryptDataSyncBlock(
        decoded.data, decoded.extra, static_cast<CryptoProtocol>(request->protocol_type()), error);
    if (error != 0) {
        fillError(*reply->mutable_error(), error, kEncryptFailedText, kModuleRegister);
    } else {
        reply->set_data(base64Encode(result));
    }
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::DecryptData(grpc::ServerContext*, const qarn_tspiot::EncryptedData* request,
                                         qarn_tspiot::EncryptedData* reply) {
    Logger::instance().info("[gRPC] Получен сетевой запрос DecryptData.");
    const DecodedRequest decoded = decodeRequest(*request, false);
    const auto device = deviceManager.getDevice(kSingleRegisterId);
    if (!device || !isReady(*device)) {
        fillError(*reply->mutable_error(), GatewayError::NotConnected,
                  kktErrorText(GatewayError::NotConnected), kModuleGateway);
        if (device) {
            device->releaseCrypt(CryptOwner::Gateway);
        }
        return grpc::Status::OK;
    }
    uint32_t error = 0;
    const Bytes result = device->decryptDataSyncBlock(
        decoded.data, decoded.extra, static_cast<CryptoProtocol>(request->protocol_type()), error);
    if (error != 0) {
        fillError(*reply->mutable_error(), error, kktErrorText(error), kModuleRegister);
    } else {
        reply->set_data(base64Encode(result));
    }
    device->releaseCrypt(CryptOwner::Gateway);
    return grpc::Status::OK;
}

}  // namespace qarn
