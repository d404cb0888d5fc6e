// Construction of GrpcServerImpl: the wiring of every register's nine device events to the
// notify operations of the event streams (grpc_subscriptions.cpp).
#include "service/grpc_server.h"

#include "frame/logger.h"
#include "service/grpc_peer.h"

namespace qarn {

// Only devices registered at this moment get handlers; one added to the manager later gets none
// from here.
GrpcServerImpl::GrpcServerImpl(DeviceManager& manager) : deviceManager(manager) {
    for (const auto& device : deviceManager.getAllDevices()) {
        installHandlers(*device);
    }
}

// The devices already run: an event raised before its handler is installed is lost.
void GrpcServerImpl::installHandlers(Device& device) {
    device.setOnShiftOpened([this] { notifyShiftOpened(); });
    device.setOnShiftClosed([this] { notifyShiftClosed(); });
    device.setOnCashierRegistration([this](const std::string& name, const std::string& vatin) {
        notifyCashierRegistration(name, vatin);
    });
    device.setOnReceiptClosed(
        [this](uint32_t receiptId, const char* ofdStatus, std::vector<ImcDataFrame>& frames) {
            notifyReceiptClosed(receiptId, ofdStatus, frames);
        });
    device.setOnOnlineMethod([this](const std::string& json) { notifyOnlineMethod(json); });
    device.setOnLocalMethod([this](const std::string& json) { notifyLocalMethod(json); });
    device.setOnError([this](uint32_t code, const std::string& message, const std::string& module) {
        notifyEcrError(code, message, module);
    });
    device.setOnIsmNotice([this](const std::string& issueDate, const std::string& sendDate,
                                 uint32_t noticeId) { notifyIsmNotice(issueDate, sendDate, noticeId); });
    device.setOnImcCheckSettings([this](uint16_t codesCheckTimeout, uint16_t healthCheckTimeout) {
        notifyImcCheckSettings(codesCheckTimeout, healthCheckTimeout);
    });
}

GrpcServerImpl::CryptoCallSlot::CryptoCallSlot(GrpcServerImpl& owner, grpc::ServerContext* context,
                                               const char* rpc)
    : server(owner), peer(peerHost(context->peer())) {
    std::lock_guard<std::mutex> lock(server.cryptoCallsMutex);
    const bool allTaken = server.cryptoCalls >= kMaxCryptoCalls;
    // When the total is already at the bound, take is not called, so the peer's count is left as
    // it was.
    if (!allTaken && server.cryptoCallsByPeer.take(peer, peerShare(kMaxCryptoCalls))) {
        ++server.cryptoCalls;
        // Set only when both counts were raised, so the destructor undoes exactly what was done
        // here.
        counted = true;
        return;
    }
    // The peer's share is named as the reason only when the total still had room.
    peerShareReached = !allTaken;
    LogThrottle& throttle = allTaken ? server.refusedCryptoCalls : server.refusedPeerCryptoCalls;
    // No value means this refusal's line is held back; the value given is the count written into
    // the line.
    if (const std::optional<size_t> times = throttle.occurrence()) {
        const std::string reason =
            allTaken ? "уже выполняются " + std::to_string(kMaxCryptoCalls)
                     : "с адреса " + peer + " уже выполняются " + std::to_string(peerShare(kMaxCryptoCalls));
        Logger::instance().warn(
            "[gRPC] " + std::string(rpc) + " от " + context->peer() + " отклонён: " + reason +
            " вызова шифрования и расшифровки (отклонено: " + std::to_string(*times) + ")");
    }
}

GrpcServerImpl::CryptoCallSlot::~CryptoCallSlot() {
    if (!counted) {
        return;
    }
    // Both counts drop under the mutex that raised them, so no slot sees one lowered without the
    // other.
    std::lock_guard<std::mutex> lock(server.cryptoCallsMutex);
    --server.cryptoCalls;
    server.cryptoCallsByPeer.release(peer);
}

grpc::Status GrpcServerImpl::CryptoCallSlot::refusal() const {
    // The status text names whichever bound refused the call, with its number.
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        peerShareReached ? "at most " + std::to_string(peerShare(kMaxCryptoCalls)) +
                                               " encrypt and decrypt calls of one peer run at once"
                                         : "at most " + std::to_string(kMaxCryptoCalls) +
                                               " encrypt and decrypt calls run at once");
}

}  // namespace qarn
