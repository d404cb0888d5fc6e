// Device marking-code records: the list of the current receipt, kept on the sender thread,
// the WARN line of its bound, and the online-method event raised from a check reply. The
// record operations themselves are the free functions of imc_records.h.
#include "driver/device.h"
#include "frame/logger.h"

namespace qarn {

ImcParams Device::firstFrameData() const {
    return qarn::firstFrameData(imcFrames);
}
void Device::setFirstFrameStatus(int status) {
    qarn::setFirstFrameStatus(imcFrames, status);
}
void Device::setFirstFrameParams(const ImcParams& params) {
    qarn::setFirstFrameParams(imcFrames, params);
}
void Device::setFirstFrameOnlineValidation(const OnlineValidation& validation) {
    qarn::setFirstFrameOnlineValidation(imcFrames, validation);
}
// Once full, the list takes nothing more until it is cleared, so it stays the receipt's first
// records in order, with no later one kept after a refused one.
void Device::addImcDataFrame(const ImcDataFrame& frame) {
    if (imcFramesFull || qarn::addImcDataFrame(imcFrames, frame)) {
        return;
    }
    imcFramesFull = true;
    constexpr size_t kBytesPerMiB = 1024 * 1024;
    logWarn("] Записи кодов маркировки чека достигли предела (" + std::to_string(kMaxImcFrames) +
            " записей или " + std::to_string(kMaxImcKiBytes / kBytesPerMiB) +
            " МиБ КИ): новые записи не сохраняются до очистки списка (команда 0x17 или 0x23)");
}
std::vector<ImcDataFrame> Device::imcDataFrames() const {
    return qarn::imcDataFrames(imcFrames);
}
void Device::clearImcDataFrames() {
    qarn::clearImcDataFrames(imcFrames);
    imcFramesFull = false;
}
bool Device::containsKi(const std::string& ki) const {
    return qarn::containsKi(imcFrames, ki);
}
bool Device::hasFrameNeedingOnlineCheck() const {
    return qarn::hasFrameNeedingOnlineCheck(imcFrames);
}
std::string Device::imcOnlineJson() const {
    return qarn::imcOnlineJson(imcFrames);
}
std::string Device::imcLocalJson() const {
    return qarn::imcLocalJson(imcFrames);
}

void Device::processImcCheckReply(const std::vector<FrameField>& replyFields) {
    const ImcCheckReplyResult result = qarn::processImcCheckReply(imcFrames, replyFields);
    if (!result.error.empty()) {
        logError("] " + result.error);
    }
    if (!result.raiseOnline) {
        return;
    }
    const ImcJsonCallback callback = copySlot(onOnlineMethod);
    if (callback) {
        callback(result.json);
    }
}

}  // namespace qarn
