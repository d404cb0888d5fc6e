// processImcCheckReply on the fields parseFields takes from arbitrary reply frames.
// Input layout: byte 0 picks the record list (bit 0: one record; bit 1: its marking code is not
// UTF-8), the rest is the reply frame.
//
// Invariants: nothing throws; fewer than 6 fields change nothing and report nothing; an error
// leaves the records as they were and raises nothing; a raised event carries a JSON document
// with the online validation, or "" exactly when there is no record.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver/imc_records.h"
#include "driver/link_frame.h"
#include "frame/logger.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kShortFormFields = 6;
constexpr uint8_t kWithRecord = 0x01;
constexpr uint8_t kNonUtf8Ki = 0x02;

using qarn::fuzz::check;

std::vector<qarn::ImcDataFrame> recordsFor(uint8_t selector) {
    std::vector<qarn::ImcDataFrame> frames;
    if ((selector & kWithRecord) == 0) return frames;
    const std::string ki = (selector & kNonUtf8Ki) ? std::string(
                                                         "01\xff\xfe\x1d"
                                                         "21")
                                                   : "010461234567890021ABCDEF";
    frames.push_back(qarn::makeImcDataFrame(ki, 0x03, 0x00));
    return frames;
}

void checkDocument(const std::string& json) {
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    check(!doc.is_discarded());
    check(doc.contains("imcData") && doc["imcData"].contains("onlineValidation"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder's WARN line of a marking code that is not UTF-8 goes nowhere.
    qarn::fuzz::quietLogger(qarn::LogLevel::Debug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<qarn::ImcDataFrame> frames = recordsFor(data[0]);
    const std::vector<qarn::FrameField> fields = qarn::parseFields(qarn::Bytes(data + 1, data + size));
    const std::string before = qarn::imcOnlineJson(frames);

    const qarn::ImcCheckReplyResult result = qarn::processImcCheckReply(frames, fields);

    check(frames.size() == ((data[0] & kWithRecord) ? 1u : 0u));
    if (fields.size() < kShortFormFields || !result.error.empty()) {
        check(!result.raiseOnline && result.json.empty());
        check(qarn::imcOnlineJson(frames) == before);
        if (fields.size() < kShortFormFields) check(result.error.empty());
        return 0;
    }
    check(result.raiseOnline);
    check(result.json.empty() == frames.empty());
    if (!frames.empty()) checkDocument(result.json);
    return 0;
}
