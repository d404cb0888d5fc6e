// Device link frames: the request frames of the device's own (with its link password), the
// "[Serial N]" dumps of the sender thread, and what it records of the unit in flight.
//
// Request frame: STX, password (4), sequence byte, command characters, FS, fields each + FS,
// ETX, checksum (4). Bytes 5, 6 and 7 are the sequence byte and the two command characters.
#include "driver/device.h"
#include "frame/logger.h"
#include "transport/request_log.h"

namespace qarn {

namespace {

constexpr size_t kSeqOffset = 5;
constexpr size_t kCommandOffset = 6;
// STX, password, sequence byte and two command characters.
constexpr size_t kFrameHeadSize = kCommandOffset + 2;

std::string serialPrefix(const QueuedCommand& item, const char* arrow) {
    return "[Serial " + std::to_string(item.socket) + "] " + arrow;
}

}  // namespace

Bytes Device::buildFrame(uint8_t seq, const std::string& command,
                         const std::vector<std::string>& fields) const {
    return qarn::buildFrame(protocolPassword, seq, command, fields);
}

void Device::dumpSent(const QueuedCommand& item, const Bytes& bytes) const {
    if (skipDummy && item.quiet) {
        return;
    }
    Logger::instance().infoBytes(serialPrefix(item, "->"), requestForLog(bytes));
}

void Device::dumpSentBlock(const QueuedCommand& item) const {
    Logger::instance().infoBytes(serialPrefix(item, "->"), blockForLog(item.secondFrame));
}

void Device::dumpReceived(const QueuedCommand& item, const Bytes& request, const Bytes& reply) const {
    if (skipDummy && item.quiet) {
        return;
    }
    Logger::instance().infoBytes(serialPrefix(item, "<-"), replyForLog(request, reply));
}

void Device::noteUnitInFlight(const Bytes& unit) {
    if (unit.size() < kFrameHeadSize || unit[0] != STX) {
        lastSeq = 0;
        lastCommand = 0;
        return;
    }
    lastSeq = unit[kSeqOffset];
    lastCommand = static_cast<uint8_t>(hexDigitValue(static_cast<char>(unit[kCommandOffset])) * 16 +
                                       hexDigitValue(static_cast<char>(unit[kCommandOffset + 1])));
}

}  // namespace qarn
