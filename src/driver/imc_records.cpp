// Marking-code records: list operations on a device's records, the check-reply decoder and the
// JSON documents. Runs on the owning device's sender thread; pure apart from one WARN line.
#include "driver/imc_records.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "frame/logger.h"

namespace qarn {

namespace {

using Json = nlohmann::json;

// Each record made by makeImcDataFrame starts with this imcType and with an itemEstimatedStatus of
// 1.
constexpr int32_t kImcTypeOfLocalCheck = 0x109;
constexpr uint8_t kInitialEstimatedStatus = 1;
// A record needs an online check only when its status equals 2 and its flags cover neither all
// bits of 0x13 nor all bits of 0x0F. For example, flags 0x03 give 0x03 under both masks, so the
// record still needs the check.
constexpr int32_t kStatusNeedingOnlineCheck = 2;
constexpr uint8_t kCheckedOnlineMaskA = 0x13;
constexpr uint8_t kCheckedOnlineMaskB = 0x0F;

// Fields of a check reply.
constexpr size_t kShortFormFields = 6;
// A reply with exactly 6 fields is the short form and one with 12 or more is the long form.
// Replies with 7 to 11 fields are refused. Field 5 holds the item-information byte in both forms.
constexpr size_t kLongFormFields = 12;
constexpr size_t kItemInfoField = 5;
constexpr size_t kImcTypeField = 8;
constexpr size_t kItemStatusField = 9;
constexpr size_t kResponseResultField = 10;
constexpr size_t kResponseByteField = 11;

// TLV tags of the short form's field 5.
constexpr uint16_t kTagResponseByte = 2005;
constexpr uint16_t kTagItemStatus = 2100;
constexpr uint16_t kTagImcType = 2109;

constexpr int kJsonIndent = 4;

bool bit(uint8_t value, uint8_t mask) {
    return (value & mask) != 0;
}

// The struct's members, in declaration order, take bits 0x10, 0x01, 0x02, 0x08 and 0x04. Byte 0x11
// sets only the first two.
ItemInfoCheckResult decodeItemInfo(uint8_t b) {
    return {bit(b, 0x10), bit(b, 0x01), bit(b, 0x02), bit(b, 0x08), bit(b, 0x04)};
}

// Only bits 0x08 and 0x02 are read, in member order, and every other bit of the byte is ignored.
MarkOperatorResponse decodeResponseByte(uint8_t r) {
    return {bit(r, 0x08), bit(r, 0x02)};
}

// Item-status codes start at 1; 0 names the same as 1.
std::string itemStatusName(uint8_t code) {
    // For example, code 5 reads the name at index 4 of the table.
    return imcName(markOperatorItemStatusNames, code == 0 ? 0 : code - 1u);
}

// Every field here is read as one byte. A std::invalid_argument raised by these reads is caught by
// processImcCheckReply and becomes its error text.
OnlineValidation decodeLongForm(const std::vector<FrameField>& f) {
    OnlineValidation v;
    v.imcType = imcName(onlineImcTypeNames, f[kImcTypeField].toU8());
    v.itemInfoCheckResult = decodeItemInfo(f[kItemInfoField].toU8());
    v.markOperatorItemStatus = itemStatusName(f[kItemStatusField].toU8());
    v.markOperatorResponse = decodeResponseByte(f[kResponseByteField].toU8());
    v.markOperatorResponseResult = imcName(markOperatorResponseResultNames, f[kResponseResultField].toU8());
    return v;
}

// Field 5 of the short form: the item-information byte, then TLV records; the byte alone is a
// short form without records. A record with an empty value carries nothing; unknown tags are
// skipped.
bool decodeShortForm(const FrameField& field, OnlineValidation& v, std::string& error) {
    // The empty check must come before bytes[0] and begin() + 1 are used, since both need at least
    // one byte.
    const Bytes bytes = field.toBytes();
    if (bytes.empty()) {
        error = "Ответ проверки КМ: пустое поле данных";
        return false;
    }
    const Bytes tlvBytes(bytes.begin() + 1, bytes.end());
    std::vector<Tlv> records;
    // A lone byte skips parseTlv. A failed parse returns before v is written, so the caller's v
    // stays as it was.
    if (!tlvBytes.empty() && !parseTlv(tlvBytes, records)) {
        error = "Ответ проверки КМ: неверные TLV-записи";
        return false;
    }
    // The item-information byte is stored only after the records have parsed.
    v.itemInfoCheckResult = decodeItemInfo(bytes[0]);
    for (const Tlv& r : records) {
        if (r.value.empty()) continue;
        const uint8_t first = r.value[0];
        if (r.tag == kTagResponseByte) {
            v.markOperatorResponse = decodeResponseByte(first);
        } else if (r.tag == kTagItemStatus) {
            v.markOperatorItemStatus = itemStatusName(first);
        } else if (r.tag == kTagImcType) {
            // The short form stores imcType as the first value byte taken as one character. The
            // long form instead looks the byte up in onlineImcTypeNames.
            v.imcType = std::string(1, static_cast<char>(first));
        }
    }
    return true;
}

Json paramsJson(const ImcParams& p) {
    return {{"imcModeProcessing", p.imcModeProcessing},
            {"imcType", p.imcType},
            {"itemEstimatedStatus", p.itemEstimatedStatus},
            {"ki", p.ki}};
}

Json offlineJson(const OfflineValidation& o) {
    return {{"fmCheck", o.fmCheck},
            {"fmCheckErrorReason", o.fmCheckErrorReason},
            {"fmCheckResult", o.fmCheckResult}};
}

Json onlineJson(const OnlineValidation& o) {
    const ItemInfoCheckResult& i = o.itemInfoCheckResult;
    return {{"imcType", o.imcType},
            {"itemInfoCheckResult",
             {{"ecrStandAloneFlag", i.ecrStandAloneFlag},
              {"imcCheckFlag", i.imcCheckFlag},
              {"imcCheckResult", i.imcCheckResult},
              {"imcEstimatedStatusCorrect", i.imcEstimatedStatusCorrect},
              {"imcStatusInfo", i.imcStatusInfo}}},
            {"markOperatorItemStatus", o.markOperatorItemStatus},
            {"markOperatorResponse",
             {{"itemStatusCheck", o.markOperatorResponse.itemStatusCheck},
              {"responseStatus", o.markOperatorResponse.responseStatus}}},
            {"markOperatorResponseResult", o.markOperatorResponseResult}};
}

// nlohmann's object type keeps keys in ascending byte order. Strict UTF-8 handling refuses a
// ki that is not UTF-8; the document is then written again with U+FFFD for the bad bytes.
std::string documentOfFirst(const std::vector<ImcDataFrame>& frames, bool withOnline) {
    // An empty list yields an empty string, not a JSON document. Only the first record is written,
    // and any later records never appear.
    if (frames.empty()) return "";
    const ImcCheckData data = frames.front().data;
    Json imcData = {{"imcParams", paramsJson(data.imcParams)},
                    {"offlineValidation", offlineJson(data.offlineValidation)}};
    // Only the online document carries onlineValidation; the local one omits that key.
    if (withOnline) imcData["onlineValidation"] = onlineJson(data.onlineValidation);
    const Json doc = {{"imcData", imcData}};
    // The strict pass comes first so that a valid UTF-8 ki is written byte for byte. Replacement
    // is used only after that pass throws.
    try {
        return doc.dump(kJsonIndent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        Logger::instance().warn("[IMC] Код маркировки не в UTF-8: недопустимые байты заменены на U+FFFD");
        return doc.dump(kJsonIndent, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

// Bit 0x01 of checkByte sets fmCheck and bit 0x02 sets fmCheckResult, so 0x03 sets both. The
// reason code is turned into a name through fmCheckErrorReasonNames. Status and flags are not set
// here.
ImcDataFrame makeImcDataFrame(const std::string& ki, uint8_t checkByte, uint8_t reasonCode) {
    ImcDataFrame frame;
    ImcParams& p = frame.data.imcParams;
    p.imcModeProcessing = 0;
    p.imcType = kImcTypeOfLocalCheck;
    p.itemEstimatedStatus = kInitialEstimatedStatus;
    p.ki = ki;
    OfflineValidation& o = frame.data.offlineValidation;
    o.fmCheck = bit(checkByte, 0x01);
    o.fmCheckResult = bit(checkByte, 0x02);
    o.fmCheckErrorReason = imcName(fmCheckErrorReasonNames, reasonCode);
    return frame;
}

// Returns a copy of the first record's parameters, or default ones when the list is empty.
ImcParams firstFrameData(const std::vector<ImcDataFrame>& frames) {
    return frames.empty() ? ImcParams{} : frames.front().data.imcParams;
}

// This setter and the two below do nothing on an empty list, and they only ever touch the first
// record.
void setFirstFrameStatus(std::vector<ImcDataFrame>& frames, int status) {
    if (!frames.empty()) frames.front().status = status;
}

void setFirstFrameParams(std::vector<ImcDataFrame>& frames, const ImcParams& params) {
    if (!frames.empty()) frames.front().data.imcParams = params;
}

void setFirstFrameOnlineValidation(std::vector<ImcDataFrame>& frames, const OnlineValidation& v) {
    if (!frames.empty()) frames.front().data.onlineValidation = v;
}

// The first record is always accepted. A later one is refused once the list holds kMaxImcFrames
// records, or when the total ki bytes, the new ki included, would exceed kMaxImcKiBytes. A refusal
// leaves the list unchanged.
bool addImcDataFrame(std::vector<ImcDataFrame>& frames, const ImcDataFrame& frame) {
    if (!frames.empty()) {
        if (frames.size() >= kMaxImcFrames) return false;
        size_t kiBytes = frame.data.imcParams.ki.size();
        for (const ImcDataFrame& f : frames) kiBytes += f.data.imcParams.ki.size();
        if (kiBytes > kMaxImcKiBytes) return false;
    }
    frames.push_back(frame);
    return true;
}

// Returns a copy, so callers cannot change the device's list through it.
std::vector<ImcDataFrame> imcDataFrames(const std::vector<ImcDataFrame>& frames) {
    return frames;
}

void clearImcDataFrames(std::vector<ImcDataFrame>& frames) {
    frames.clear();
}

// Comparison is byte for byte, so a ki that differs only in case or padding counts as new.
bool containsKi(const std::vector<ImcDataFrame>& frames, const std::string& ki) {
    for (const ImcDataFrame& f : frames) {
        if (f.data.imcParams.ki == ki) return true;
    }
    return false;
}

bool hasFrameNeedingOnlineCheck(const std::vector<ImcDataFrame>& frames) {
    for (const ImcDataFrame& f : frames) {
        if (f.status == kStatusNeedingOnlineCheck && (f.flags & kCheckedOnlineMaskA) != kCheckedOnlineMaskA &&
            (f.flags & kCheckedOnlineMaskB) != kCheckedOnlineMaskB) {
            return true;
        }
    }
    return false;
}

std::string imcOnlineJson(const std::vector<ImcDataFrame>& frames) {
    return documentOfFirst(frames, true);
}

std::string imcLocalJson(const std::vector<ImcDataFrame>& frames) {
    return documentOfFirst(frames, false);
}

// A reply with fewer than 6 fields returns the result as constructed, with no error text set here.
// Each failing path returns before the records are touched.
ImcCheckReplyResult processImcCheckReply(std::vector<ImcDataFrame>& frames,
                                         const std::vector<FrameField>& replyFields) {
    ImcCheckReplyResult result;
    const size_t n = replyFields.size();
    if (n < kShortFormFields) return result;
    OnlineValidation v;
    if (n == kShortFormFields) {
        if (!decodeShortForm(replyFields[kItemInfoField], v, result.error)) return result;
    } else if (n < kLongFormFields) {
        result.error = "Ответ проверки КМ: " + std::to_string(n) + " полей, нужно не меньше 12";
        return result;
    } else {
        try {
            v = decodeLongForm(replyFields);
        } catch (const std::invalid_argument& e) {
            result.error = std::string("Ответ проверки КМ: ") + e.what();
            return result;
        }
    }
    // Only a decoded reply reaches this point. With no records, nothing is stored and json comes
    // back empty, while raiseOnline is still set.
    setFirstFrameOnlineValidation(frames, v);
    result.raiseOnline = true;
    result.json = imcOnlineJson(frames);
    return result;
}

}  // namespace qarn
