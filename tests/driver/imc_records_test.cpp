/*
 * Tests the marking-code record list: building records, rendering the local and online JSON
 * documents from the first record, storing check replies in their long and short forms, deciding
 * whether any record needs an online check, and bounding the list by record count and total code
 * bytes. Each test builds a list with makeImcDataFrame, exampleList or listOf, may feed a reply
 * from checkReply or longReply through processImcCheckReply, then compares document text or parsed
 * parts. processImcCheckReply changes the list in place, so a later call sees what an earlier
 * reply stored; CheckReplyForms relies on this to tell whether a reply left the record alone.
 */
#include "driver/imc_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qarn {
namespace {

using Json = nlohmann::json;

// Hex text of the marking code 010461234567890021ABCDEF, as request field 2 of 0x26 carries it.
const char* const kKiHex = "303130343631323334353637383930303231414243444546";

// Compared as exact text, so indentation, key order and `true` spellings all count; this is the
// local document for exampleList, where the third argument 0x00 comes out as "checked".
const char* const kLocalDocument = R"({
    "imcData": {
        "imcParams": {
            "imcModeProcessing": 0,
            "imcType": 265,
            "itemEstimatedStatus": 1,
            "ki": "010461234567890021ABCDEF"
        },
        "offlineValidation": {
            "fmCheck": true,
            "fmCheckErrorReason": "checked",
            "fmCheckResult": true
        }
    }
})";

// The same record once itemEstimatedStatus is 2 and the long reply of
// WorkedExamplesComeOutByteForByte is stored: ki and offlineValidation are unchanged and
// onlineValidation is added.
const char* const kOnlineDocument = R"({
    "imcData": {
        "imcParams": {
            "imcModeProcessing": 0,
            "imcType": 265,
            "itemEstimatedStatus": 2,
            "ki": "010461234567890021ABCDEF"
        },
        "offlineValidation": {
            "fmCheck": true,
            "fmCheckErrorReason": "checked",
            "fmCheckResult": true
        },
        "onlineValidation": {
            "imcType": "auto",
            "itemInfoCheckResult": {
                "ecrStandAloneFlag": false,
                "imcCheckFlag": true,
                "imcCheckResult": true,
                "imcEstimatedStatusCorrect": true,
                "imcStatusInfo": false
            },
            "markOperatorItemStatus": "itemEstimatedStatusCorrect",
            "markOperatorResponse": {
                "itemStatusCheck": true,
                "responseStatus": true
            },
            "markOperatorResponseResult": "correct"
        }
    }
})";

// A successful reply: command, two header fields, error code 0000, one more, then `data` from field 5.
std::vector<FrameField> checkReply(const std::vector<std::string>& data) {
    // Five fields at indexes 0 to 4, so the first entry of `data` lands at index 5; checkReply({})
    // yields exactly these five, which CheckReplyForms expects to be ignored without an error.
    std::vector<FrameField> fields{FrameField("25"), FrameField("00"), FrameField("00"), FrameField("0000"),
                                   FrameField("00")};
    for (const std::string& d : data) fields.emplace_back(d);
    return fields;
}

// Long form: field 5 item information, 8 type, 9 item status, 10 response result, 11 response byte.
std::vector<FrameField> longReply(const std::string& info, const std::string& type, const std::string& status,
                                  const std::string& result, const std::string& response) {
    // The two "00" fill fields 6 and 7, giving 12 fields; longReply("0B", "00", "01", "00", "0A")
    // puts 0B, 00, 00, 00, 01, 00, 0A at indexes 5 to 11.
    return checkReply({info, "00", "00", type, status, result, response});
}

std::vector<ImcDataFrame> exampleList() {
    // hexToString turns kKiHex back into the 24-character code that kLocalDocument shows as "ki".
    return {makeImcDataFrame(hexToString(kKiHex), 0x03, 0x00)};
}

Json onlinePart(const std::vector<ImcDataFrame>& frames) {
    // Only the onlineValidation object is returned, so cases compare that part without restating
    // imcParams and offlineValidation.
    return Json::parse(imcOnlineJson(frames))["imcData"]["onlineValidation"];
}

TEST(ImcRecordsTest, WorkedExamplesComeOutByteForByte) {
    std::vector<ImcDataFrame> frames = exampleList();
    EXPECT_EQ(imcLocalJson(frames), kLocalDocument);

    // Command 0x24 with request field 1 = 02, then its long-form check reply.
    ImcParams p = firstFrameData(frames);
    // p is a local copy of the first record's params, so the change reaches the list only through
    // setFirstFrameParams; that turns itemEstimatedStatus 1 into 2 in the online document.
    p.itemEstimatedStatus = 0x02;
    setFirstFrameParams(frames, p);
    // Here item byte 0B yields the three item-check flags, response byte 0A both response flags,
    // and type 00, status 01 and result 00 yield "auto", "itemEstimatedStatusCorrect" and
    // "correct".
    const ImcCheckReplyResult r = processImcCheckReply(frames, longReply("0B", "00", "01", "00", "0A"));
    EXPECT_TRUE(r.raiseOnline);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.json, kOnlineDocument);
    // The online document rendered afterwards equals r.json, so the reply was stored in the list,
    // not only returned.
    EXPECT_EQ(imcOnlineJson(frames), kOnlineDocument);
}

TEST(ImcRecordsTest, DocumentsDescribeTheFirstRecordOnly) {
    std::vector<ImcDataFrame> frames = exampleList();
    // A second record, yet the document below is still kLocalDocument, built from the first record
    // alone.
    addImcDataFrame(frames, makeImcDataFrame("second", 0x00, 0x04));
    EXPECT_EQ(imcLocalJson(frames), kLocalDocument);
    EXPECT_TRUE(containsKi(frames, "second"));
    // containsKi matches whole codes: the prefix "secon" is not found.
    EXPECT_FALSE(containsKi(frames, "secon"));
    // Only index 0 changes; the second record keeps status 0.
    setFirstFrameStatus(frames, 2);
    EXPECT_EQ(frames[0].status, 2);
    EXPECT_EQ(frames[1].status, 0);
    EXPECT_EQ(imcDataFrames(frames).size(), 2u);
    clearImcDataFrames(frames);
    EXPECT_TRUE(frames.empty());
}

TEST(ImcRecordsTest, ControlAndNonAsciiCharactersInKi) {
    // GS (0x1D) and US (0x1F) are control bytes; D0 96 is the two-byte UTF-8 form of Ж.
    const std::string ki = std::string("0104\x1D") + "21\x1F\xD0\x96";  // GS, US, then U+0416
    std::vector<ImcDataFrame> frames{makeImcDataFrame(ki, 0x00, 0x00)};
    EXPECT_NE(imcLocalJson(frames).find(R"("ki": "0104\u001d21\u001fЖ")"), std::string::npos);
}

TEST(ImcRecordsTest, InvalidUtf8KiIsWrittenWithReplacementCharacters) {
    // 0xFF never appears in UTF-8, and 0xC3 starts a two-byte sequence that 'A' does not continue,
    // so each becomes one U+FFFD.
    const std::string badKi = std::string("01\xFF\xC3") + "AB";
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    std::vector<ImcDataFrame> frames{makeImcDataFrame(badKi, 0x00, 0x00)};

    testing::internal::CaptureStdout();
    const std::string local = imcLocalJson(frames);
    // A "[WARN] [IMC] " line is printed to stdout when a code has to be repaired.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[WARN] [IMC] "), std::string::npos);
    EXPECT_EQ(Json::parse(local)["imcData"]["imcParams"]["ki"], "01" + replacement + replacement + "AB");

    // The online path repairs the code the same way, and an all-zero long reply still raises the
    // online event.
    const ImcCheckReplyResult r = processImcCheckReply(frames, longReply("00", "00", "00", "00", "00"));
    EXPECT_TRUE(r.raiseOnline);
    EXPECT_EQ(Json::parse(r.json)["imcData"]["imcParams"]["ki"], "01" + replacement + replacement + "AB");
}

TEST(ImcRecordsTest, EmptyList) {
    std::vector<ImcDataFrame> frames;
    // With no record both documents are empty strings, the setters below do nothing, and
    // firstFrameData returns default values.
    EXPECT_EQ(imcLocalJson(frames), "");
    EXPECT_EQ(imcOnlineJson(frames), "");
    EXPECT_FALSE(hasFrameNeedingOnlineCheck(frames));
    EXPECT_FALSE(containsKi(frames, ""));
    EXPECT_EQ(firstFrameData(frames).imcType, 0);
    EXPECT_EQ(firstFrameData(frames).ki, "");
    setFirstFrameStatus(frames, 2);
    setFirstFrameParams(frames, ImcParams{});
    setFirstFrameOnlineValidation(frames, OnlineValidation{});
    EXPECT_TRUE(frames.empty());

    // Both a valid long reply and a valid short reply still report raiseOnline on an empty list,
    // with an empty document and the list left empty.
    for (const auto& reply : {longReply("0B", "00", "01", "00", "0A"), checkReply({"0BD507010002"})}) {
        const ImcCheckReplyResult r = processImcCheckReply(frames, reply);
        EXPECT_TRUE(r.raiseOnline);
        EXPECT_EQ(r.json, "");
        EXPECT_TRUE(frames.empty());
    }
}

TEST(ImcRecordsTest, CodesOutsideTheTablesAreUnknown) {
    std::vector<ImcDataFrame> frames{makeImcDataFrame("x", 0x00, 0x05)};
    // A third argument past the table becomes "unknown", while 0x04 is "other".
    EXPECT_EQ(frames[0].data.offlineValidation.fmCheckErrorReason, "unknown");
    EXPECT_EQ(makeImcDataFrame("x", 0x00, 0x04).data.offlineValidation.fmCheckErrorReason, "other");

    // Type 07, status 04 and result 03 are past their tables and each become "unknown"; 06, 03 and
    // 02 below still map to names.
    processImcCheckReply(frames, longReply("00", "07", "04", "03", "00"));
    Json online = onlinePart(frames);
    EXPECT_EQ(online["imcType"], "unknown");
    EXPECT_EQ(online["markOperatorItemStatus"], "unknown");
    EXPECT_EQ(online["markOperatorResponseResult"], "unknown");

    processImcCheckReply(frames, longReply("00", "06", "03", "02", "00"));
    online = onlinePart(frames);
    EXPECT_EQ(online["imcType"], "imcVerifyCode4");
    EXPECT_EQ(online["markOperatorItemStatus"], "itemSaleStopped");
    EXPECT_EQ(online["markOperatorResponseResult"], "unrecognized");

    // A later reply replaces the stored names instead of keeping "itemSaleStopped".
    processImcCheckReply(frames, longReply("00", "00", "00", "00", "00"));
    EXPECT_EQ(onlinePart(frames)["markOperatorItemStatus"], "itemEstimatedStatusCorrect");
}

TEST(ImcRecordsTest, NeedsOnlineCheckByStatusAndFlags) {
    struct Case {
        int32_t status;
        uint8_t flags;
        bool needs;
    };
    // In these cases only status 2 can need a check, and every status-2 case that does not has
    // both low flag bits (0x03) set.
    for (const Case& c :
         {Case{2, 0x00, true}, Case{2, 0x13, false}, Case{2, 0x0F, false}, Case{2, 0x1F, false},
          Case{2, 0x12, true}, Case{2, 0x0E, true}, Case{1, 0x00, false}, Case{0, 0x00, false}}) {
        std::vector<ImcDataFrame> frames = exampleList();
        frames[0].status = c.status;
        frames[0].flags = c.flags;
        EXPECT_EQ(hasFrameNeedingOnlineCheck(frames), c.needs) << c.status << " " << int(c.flags);
        // A later record that qualifies counts as well.
        frames.push_back(frames[0]);
        frames[1].status = 2;
        frames[1].flags = 0;
        EXPECT_TRUE(hasFrameNeedingOnlineCheck(frames));
    }
}

// `count` records whose marking codes are `kiBytes` long each.
std::vector<ImcDataFrame> listOf(size_t count, size_t kiBytes) {
    std::vector<ImcDataFrame> frames;
    for (size_t i = 0; i < count; ++i) {
        // Each code repeats one letter, cycling a to z, so records can be told apart.
        frames.push_back(makeImcDataFrame(std::string(kiBytes, static_cast<char>('a' + i % 26)), 0x03, 0x00));
    }
    return frames;
}

// A record is kept while the list has fewer than 1000 and the marking codes together stay
// within 1 MiB; a refused one leaves the list as it was.
TEST(ImcRecordsTest, AddStopsAtTheBound) {
    constexpr size_t k64KiB = 64 * 1024;
    // Ties the cases to kMaxImcKiBytes being 16 × 64 KiB, that is 1 MiB.
    static_assert(kMaxImcKiBytes == 16 * k64KiB, "the cases below fill 1 MiB with 64 KiB codes");
    struct Case {
        const char* name;
        size_t count;
        size_t kiBytes;     // of each record in the list
        size_t newKiBytes;  // of the record added
        bool kept;
    };
    // 15 codes of 64 KiB plus one more reach 1 MiB exactly and are kept, so the byte bound is
    // inclusive; 16 such codes plus one byte exceed it; the count bound refuses even an empty
    // code.
    const std::vector<Case> cases = {
        {"the 1000th record is kept", kMaxImcFrames - 1, 1, 1, true},
        {"the 1001st is not, however short", kMaxImcFrames, 1, 0, false},
        {"codes reaching 1 MiB exactly are kept", 15, k64KiB, k64KiB, true},
        {"one byte past 1 MiB is not", 16, k64KiB, 1, false},
        {"an empty code still fits a list at 1 MiB", 16, k64KiB, 0, true},
        {"an empty list takes a code longer than 1 MiB", 0, 0, kMaxImcKiBytes + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImcDataFrame> frames = listOf(c.count, c.kiBytes);
        const std::string newKi(c.newKiBytes, 'Z');
        EXPECT_EQ(addImcDataFrame(frames, makeImcDataFrame(newKi, 0x00, 0x01)), c.kept);
        // ASSERT stops the case on a wrong size before back() is read; a refused add must leave
        // the old last record in place.
        ASSERT_EQ(frames.size(), c.kept ? c.count + 1 : c.count);
        if (c.kept) {
            EXPECT_EQ(frames.back().data.imcParams.ki, newKi);
        } else {
            EXPECT_EQ(frames.back().data.imcParams.ki.size(), c.kiBytes);
        }
    }
}

// At the bound the first record is still the one the setters change and the documents describe,
// and a refused marking code is not found.
TEST(ImcRecordsTest, FirstRecordServesAsUsualAtTheBound) {
    std::vector<ImcDataFrame> frames = exampleList();
    // The count bound stops this loop: 24 bytes plus 999 codes of 4 bytes stay far below 1 MiB.
    while (addImcDataFrame(frames, makeImcDataFrame("more", 0x00, 0x04))) {
    }
    ASSERT_EQ(frames.size(), kMaxImcFrames);
    EXPECT_FALSE(addImcDataFrame(frames, makeImcDataFrame("refused", 0x00, 0x04)));
    EXPECT_FALSE(containsKi(frames, "refused"));
    EXPECT_TRUE(containsKi(frames, "more"));
    EXPECT_EQ(imcLocalJson(frames), kLocalDocument);

    ImcParams p = firstFrameData(frames);
    p.itemEstimatedStatus = 0x02;
    setFirstFrameParams(frames, p);
    // At 1000 records the setters and the reply still act on the front record only, so the back
    // one keeps status 0.
    setFirstFrameStatus(frames, 2);
    const ImcCheckReplyResult r = processImcCheckReply(frames, longReply("0B", "00", "01", "00", "0A"));
    EXPECT_EQ(r.json, kOnlineDocument);
    EXPECT_EQ(frames.front().status, 2);
    EXPECT_EQ(frames.back().status, 0);
    EXPECT_TRUE(hasFrameNeedingOnlineCheck(frames));

    clearImcDataFrames(frames);
    // Once the list is cleared, the code refused earlier is accepted.
    EXPECT_TRUE(addImcDataFrame(frames, makeImcDataFrame("refused", 0x00, 0x04)));
    EXPECT_TRUE(containsKi(frames, "refused"));
}

// A check reply's fields against what it stores: a merge patch on an empty OnlineValidation, or
// nullptr when the record must stay as it was and no event is raised.
TEST(ImcRecordsTest, CheckReplyForms) {
    // The online part of a default record supplies the values that every key left out of a case's
    // patch must have.
    const Json emptyOnline = onlinePart({ImcDataFrame{}});
    struct Case {
        const char* name;
        std::vector<FrameField> fields;
        const char* onlinePatch;
        const char* error;  // nullptr for none, else a part of the expected error text
    };
    // TLV tags of the short form: 2005 = D507, 2100 = 3408, 2109 = 3D08, 2105 = 3908.
    const std::vector<Case> cases = {
        {"five fields are ignored", checkReply({}), nullptr, nullptr},
        {"seven fields", checkReply({"0B", "00"}), nullptr, ""},
        {"eleven fields", checkReply({"0B", "00", "00", "00", "01", "00"}), nullptr, ""},
        {"long, field 8 not hex", longReply("0B", "ZZ", "01", "00", "0A"), nullptr, "Invalid hex character"},
        {"long, field 11 not hex", longReply("0B", "00", "01", "00", "G0"), nullptr, "Invalid hex character"},
        {"long, all bits set", longReply("1F", "03", "02", "01", "FF"),
         R"({"imcType":"imcFmVerifyCode88","markOperatorItemStatus":"itemEstimatedStatusIncorrect",
             "markOperatorResponseResult":"incorrect",
             "itemInfoCheckResult":{"ecrStandAloneFlag":true,"imcCheckFlag":true,"imcCheckResult":true,
                                    "imcEstimatedStatusCorrect":true,"imcStatusInfo":true},
             "markOperatorResponse":{"itemStatusCheck":true,"responseStatus":true}})",
         nullptr},
        {"long, single bits", longReply("10", "01", "00", "00", "08"),
         R"({"imcType":"imcUnrecognized","markOperatorItemStatus":"itemEstimatedStatusCorrect",
             "markOperatorResponseResult":"correct","itemInfoCheckResult":{"ecrStandAloneFlag":true},
             "markOperatorResponse":{"itemStatusCheck":true}})",
         nullptr},
        {"short, every tag", checkReply({"14D50701000234080100033D08010035390802000102"}),
         R"({"imcType":"5","markOperatorItemStatus":"itemSaleStopped",
             "itemInfoCheckResult":{"ecrStandAloneFlag":true,"imcStatusInfo":true},
             "markOperatorResponse":{"responseStatus":true}})",
         nullptr},
        {"short, item status 0 and empty values", checkReply({"003408010000D50700003D080000"}),
         R"({"markOperatorItemStatus":"itemEstimatedStatusCorrect"})", nullptr},
        {"short, item status out of table", checkReply({"003408010004"}),
         R"({"markOperatorItemStatus":"unknown"})", nullptr},
        {"short, unknown tag only", checkReply({"0B0100010001"}),
         R"({"itemInfoCheckResult":{"imcCheckFlag":true,"imcCheckResult":true,"imcEstimatedStatusCorrect":true}})",
         nullptr},
        {"short, empty field 5", checkReply({""}), nullptr, ""},
        {"short, value past the end", checkReply({"0BD50702000A"}), nullptr, ""},
        {"short, item byte without records", checkReply({"0B"}),
         R"({"itemInfoCheckResult":{"imcCheckFlag":true,"imcCheckResult":true,"imcEstimatedStatusCorrect":true}})",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImcDataFrame> frames = exampleList();
        // A long reply is stored first so `before` holds non-default online fields; a refused
        // reply must leave them unchanged and raise nothing.
        processImcCheckReply(frames, longReply("0B", "00", "01", "00", "0A"));
        const std::string before = imcOnlineJson(frames);

        const ImcCheckReplyResult r = processImcCheckReply(frames, c.fields);
        if (c.error == nullptr) {
            EXPECT_EQ(r.error, "");
        } else {
            // An expected error of "" means any non-empty error, since find("") always succeeds.
            EXPECT_NE(r.error, "");
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
        if (c.onlinePatch == nullptr) {
            EXPECT_FALSE(r.raiseOnline);
            EXPECT_EQ(imcOnlineJson(frames), before);
        } else {
            // Because the result must equal the defaults plus the patch, an accepted reply
            // replaces the earlier online fields completely rather than merging into them.
            Json expected = emptyOnline;
            expected.merge_patch(Json::parse(c.onlinePatch));
            EXPECT_TRUE(r.raiseOnline);
            EXPECT_EQ(r.json, imcOnlineJson(frames));
            EXPECT_EQ(onlinePart(frames), expected);
        }
    }
}

}  // namespace
}  // namespace qarn
