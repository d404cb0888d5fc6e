// DeviceTestAccess: reaches the Device operations that only its own threads call, for tests that
// drive them directly on a device that was never started (so no sender thread runs beside them).
#pragma once

#include <mutex>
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
};

}  // namespace qarn
