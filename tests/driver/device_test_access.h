// DeviceTestAccess: reaches the Device operations that only its own threads call, for tests that
// drive them directly on a device that was never started (so no sender thread runs beside them).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/device.h"
#include "driver/link_frame.h"

namespace qarn {

struct DeviceTestAccess {
    // What the sender thread does with every accepted exchange of an STX request.
    static void processExchange(Device& device, const Bytes& request, const Bytes& reply) {
        device.processExchange(request, reply);
    }

    // Command of every queued item, lane by lane in turn order ("97", or "?" for a unit without
    // fields); the device's own requests are one lane, its crypto chains another, front first.
    static std::vector<std::string> queuedCommands(Device& device) {
        std::vector<std::string> out;
        for (const QueuedCommand& item : device.requests.snapshot()) {
            const std::vector<FrameField> fields = parseFields(item.frame);
            out.push_back(fields.empty() ? "?" : fields[0].str());
        }
        return out;
    }

    // True while an item whose frame is `frame` waits in the queue. Nothing is copied or parsed:
    // a test polling a queue of hundreds of items holds the queue's lock only briefly.
    static bool queued(const Device& device, const Bytes& frame) {
        return device.requests.any([&](const QueuedCommand& item) { return item.frame == frame; });
    }

    static uint32_t fiscalInfoRetryPolls(uint32_t refusals, std::chrono::milliseconds period) {
        return Device::fiscalInfoRetryPolls(refusals, period);
    }

    // Bytes of the point-of-sale clients' items waiting in the queue.
    static size_t queuedClientBytes(const Device& device) { return device.requests.clientBytes(); }

    // What the sender thread does with an accepted reply to one of the device's own requests.
    static void handleReply(Device& device, uint8_t step, bool quiet, const Bytes& reply) {
        device.handleReply(step, quiet, reply);
    }

    static std::vector<ImcDataFrame> imcFrames(const Device& device) { return device.imcFrames; }
    static std::string operatorVatin(const Device& device) { return device.operatorVatin; }
    static uint16_t oismTimeout(const Device& device) { return device.oismTimeout; }
    static bool cryptBusyFor(Device& device, CryptOwner owner) { return device.isCryptBusyFor(owner); }

    // The sender's side of an encryption chain: what a blocking call queues, binds and drops, and
    // what the sender takes and decides before it sends.
    static void queueEncryptionChain(Device& device, uint64_t chain) {
        device.enqueueChain(chain, RequestStep::EncryptPrepare, device.buildFrame(0x33, "98", {"B1", "0000"}),
                            RequestStep::EncryptExecute, device.buildFrame(0x34, "98", {"B5"}));
    }
    static void bindEncryptionChain(Device& device, uint64_t chain) {
        {
            std::lock_guard<std::mutex> lock(device.slotsMutex);
            device.encryptionChain = chain;
        }
        device.setOnEncryptionResult([](uint32_t, const Bytes&) {});
    }
    // What runCryptoChain does when its wait runs out.
    static void giveUpEncryptionChain(Device& device, uint64_t chain) {
        device.setOnEncryptionResult(nullptr);
        device.dropUnsentChain(Device::CryptoDirection::Encryption, chain);
    }
    static std::optional<QueuedCommand> takeQueued(Device& device) {
        return device.requests.take(std::chrono::milliseconds(0), [] { return false; });
    }
    static bool stillWanted(Device& device, const QueuedCommand& item) { return device.stillWanted(item); }
};

}  // namespace qarn
