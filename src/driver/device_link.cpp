// Device link frames: the request frames of the device's own (with its link password), the
// "[Serial N]" dumps of the sender thread (those of frames that answer nothing within a budget
// a second, so that a register flooding the link cannot flood the log), and what it records of
// the unit in flight.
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
// What a dump of a frame that answers nothing shows of it at most: such a frame may be the
// bytes of a frame that never ended, up to the bound of the receive buffer.
constexpr size_t kUnansweredDumpBytes = 256;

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

void Device::dumpUnanswered(const QueuedCommand& item, const Bytes& request, const Bytes& frame) {
    if (skipDummy && item.quiet) {
        return;
    }
    reportUnansweredLeftOut();
    if (!unansweredDumps.admit(std::chrono::steady_clock::now())) {
        return;
    }
    Bytes shown = replyForLog(request, frame);
    if (shown.size() > kUnansweredDumpBytes) {
        shown.resize(kUnansweredDumpBytes);
        const std::string whole = "... <" + std::to_string(frame.size()) + " bytes>";
        shown.insert(shown.end(), whole.begin(), whole.end());
    }
    Logger::instance().infoBytes(serialPrefix(item, "<-"), shown);
}

void Device::reportUnansweredLeftOut() {
    if (const std::optional<size_t> count = unansweredDumps.leftOut(std::chrono::steady_clock::now())) {
        logInfo("] Кадры ККТ, не отвечающие на запрос, не выведены в журнал: " + std::to_string(*count));
    }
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
