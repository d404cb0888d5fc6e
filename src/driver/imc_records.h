// Marking-code records: one ImcDataFrame per marking code the point-of-sale client had the
// register check during the current receipt, the name tables that turn the register's codes
// into words, the decoding of the register's online-check reply, and the two JSON documents
// that carry the first record to the gRPC event streams.
//
// The list is owned by its Device and touched only on that device's sender thread, so nothing
// here locks. The name tables are constant data. Every function takes its list by reference
// and never throws for malformed register input: failures are reported in results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame_field.h"

namespace qarn {

// Member names are the keys of the JSON documents.
struct ImcParams {
    uint8_t imcModeProcessing = 0;
    int32_t imcType = 0;
    uint8_t itemEstimatedStatus = 0;
    std::string ki;  // the marking code as raw bytes (not necessarily UTF-8)
};

// The fiscal drive's local check, from the reply to command 0x26.
struct OfflineValidation {
    bool fmCheck = false;
    std::string fmCheckErrorReason;
    bool fmCheckResult = false;
};

// Bits of the item-information byte of a check reply.
struct ItemInfoCheckResult {
    bool ecrStandAloneFlag = false;          // 0x10
    bool imcCheckFlag = false;               // 0x01
    bool imcCheckResult = false;             // 0x02
    bool imcEstimatedStatusCorrect = false;  // 0x08
    bool imcStatusInfo = false;              // 0x04
};

// Bits of the response byte of a check reply.
struct MarkOperatorResponse {
    bool itemStatusCheck = false;  // 0x08
    bool responseStatus = false;   // 0x02
};

// The online check: empty texts until a check reply fills the first record.
struct OnlineValidation {
    std::string imcType;
    ItemInfoCheckResult itemInfoCheckResult;
    std::string markOperatorItemStatus;
    MarkOperatorResponse markOperatorResponse;
    std::string markOperatorResponseResult;
};

struct ImcCheckData {
    ImcParams imcParams;
    OfflineValidation offlineValidation;
    OnlineValidation onlineValidation;
};

// One marking-code record. A record made by command 0x26 starts with status 0 and flags 0.
struct ImcDataFrame {
    int32_t status = 0;  // 1 or 0 from command 0x20, 2 from command 0x21; first record only
    uint8_t flags = 0;   // check flags read by hasFrameNeedingOnlineCheck; nothing sets them
    ImcCheckData data;
};

// Name tables: a code is the index; a code outside a table names kUnknownImcName.
inline constexpr std::string_view kUnknownImcName = "unknown";

// Byte value of reply field 6 of command 0x26.
inline constexpr std::array<std::string_view, 5> fmCheckErrorReasonNames = {"checked", "typeIncorrect",
                                                                            "noKeys", "noGS1", "other"};
// Byte value of reply field 8 of a check reply.
inline constexpr std::array<std::string_view, 7> onlineImcTypeNames = {"auto",
                                                                       "imcUnrecognized",
                                                                       "imcShort",
                                                                       "imcFmVerifyCode88",
                                                                       "imcVerifyCode44",
                                                                       "imcFmVerifyCode44",
                                                                       "imcVerifyCode4"};
// Item-status code v of a check reply: index v - 1, and index 0 for v = 0.
inline constexpr std::array<std::string_view, 3> markOperatorItemStatusNames = {
    "itemEstimatedStatusCorrect", "itemEstimatedStatusIncorrect", "itemSaleStopped"};
// Byte value of reply field 10 of a check reply.
inline constexpr std::array<std::string_view, 3> markOperatorResponseResultNames = {"correct", "incorrect",
                                                                                    "unrecognized"};

// The table's text at `code`, or "unknown" outside it.
template <size_t N>
std::string imcName(const std::array<std::string_view, N>& table, size_t code) {
    return std::string(code < N ? table[code] : kUnknownImcName);
}

// The record made by a successful command 0x26: `ki` is the decoded marking code, `checkByte`
// the byte of reply field 5 (0x01 fmCheck, 0x02 fmCheckResult), `reasonCode` that of field 6.
ImcDataFrame makeImcDataFrame(const std::string& ki, uint8_t checkByte, uint8_t reasonCode);

// The bound of one receipt's list: a point-of-sale client may check marking codes without end
// and never close the receipt, and each record holds the marking code its frame carried.
inline constexpr size_t kMaxImcFrames = 1000;
inline constexpr size_t kMaxImcKiBytes = 1024 * 1024;  // of all the records' ki together

// List operations; the Device wraps them as its members of the same names. "First" is the
// oldest record; every setter does nothing on an empty list.
ImcParams firstFrameData(const std::vector<ImcDataFrame>& frames);  // default ImcParams when empty
void setFirstFrameStatus(std::vector<ImcDataFrame>& frames, int status);
void setFirstFrameParams(std::vector<ImcDataFrame>& frames, const ImcParams& params);
void setFirstFrameOnlineValidation(std::vector<ImcDataFrame>& frames, const OnlineValidation& v);
// Appends a copy and tells true, or keeps the list as it is and tells false when it already
// holds kMaxImcFrames records or the copy's ki would take the records' ki past kMaxImcKiBytes.
// An empty list always takes the record (a ki is at most half a 64 KiB client frame anyway), so
// the first record exists once any 0x26 has passed.
bool addImcDataFrame(std::vector<ImcDataFrame>& frames, const ImcDataFrame& frame);
std::vector<ImcDataFrame> imcDataFrames(const std::vector<ImcDataFrame>& frames);  // a copy
void clearImcDataFrames(std::vector<ImcDataFrame>& frames);
// True when some record's ki equals `ki` byte for byte.
bool containsKi(const std::vector<ImcDataFrame>& frames, const std::string& ki);
// True at the first record with status 2 whose flags have neither all bits of 0x13 nor all
// bits of 0x0F set.
bool hasFrameNeedingOnlineCheck(const std::vector<ImcDataFrame>& frames);

// The documents of the first record, "" for an empty list: the online one with imcParams,
// offlineValidation and onlineValidation, the local one without onlineValidation. Indent 4,
// keys ascending, non-ASCII unescaped. A ki that is not valid UTF-8 is written with U+FFFD in
// place of the invalid bytes and logged as WARN, so the document still goes out.
std::string imcOnlineJson(const std::vector<ImcDataFrame>& frames);
std::string imcLocalJson(const std::vector<ImcDataFrame>& frames);

// What the Device does after a check reply.
struct ImcCheckReplyResult {
    bool raiseOnline = false;  // raise onOnlineMethod with `json` ("" for an empty list)
    std::string json;
    std::string error;  // set when the reply was malformed and nothing was stored: log it as ERROR
};

// Decodes the fields of a successful check reply (field 3 the error code, data from field 5)
// and stores its OnlineValidation in the first record.
//   more than 6 fields, the long form: needs at least 12; field 5 item information, 8 type,
//                       9 item status, 10 response result, 11 response byte
//   exactly 6 fields, the short form: field 5 is the item-information byte followed by none or
//                       more TLV records (2005 response byte, 2100 item status, 2109 type as one
//                       character)
//   5 or fewer:         ignored
// Never throws: a field that is not hexadecimal, a long form of 7 to 11 fields, an empty short
// field 5 or a failed TLV parse store nothing, raise nothing and set `error`.
ImcCheckReplyResult processImcCheckReply(std::vector<ImcDataFrame>& frames,
                                         const std::vector<FrameField>& replyFields);

}  // namespace qarn
