/*
 * Checks the link-layer frame helpers. A request is STX, the password, the sequence byte, the
 * command and each field closed by FS, then ETX and four checksum characters; a reply is the same
 * without the password. The checksum is the byte sum written as uppercase hex, low byte first.
 * parseReply and parseFields read frames back, and frameLength finds where the first complete unit
 * ends in a receive buffer. replyTypeOf chooses from a request's first bytes what answer to wait
 * for, and completeReplyLength measures a received buffer against that choice.
 */
#include "driver/link_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
namespace qarn {
namespace {

using test::bytesOf;
using test::concat;

// These four bytes are written right after STX in a request; reply frames carry none, which is why
// a reply is 4 bytes shorter.
const Bytes kPassword{'K', 'M', 'T', 'Z'};

// The reply of the worked example: seq 0x30, command 70, fields 88, 0039, 0000, 161212121A.
const Bytes kWorkedReply{0x02, 0x30, 0x37, 0x30, 0x1C, 0x38, 0x38, 0x1C, 0x30, 0x30, 0x33, 0x39,
                         0x1C, 0x30, 0x30, 0x30, 0x30, 0x1C, 0x31, 0x36, 0x31, 0x32, 0x31, 0x32,
                         0x31, 0x32, 0x31, 0x41, 0x1C, 0x03, 0x32, 0x36, 0x30, 0x35};

// body followed by its correct checksum.
Bytes withChecksum(const Bytes& body) {
    // Lets a test build frames of any shape whose checksum still matches, so only their structure
    // decides the outcome.
    return concat({body, bccToHex(byteSum(body))});
}

// Returns the field texts, command first, for comparison with plain string vectors.
std::vector<std::string> texts(const std::vector<FrameField>& fields) {
    std::vector<std::string> out;
    for (const FrameField& f : fields) out.push_back(f.str());
    return out;
}

TEST(LinkFrame, BuildsTheWorkedRequestByteForByte) {
    // Non-password bytes sum to 0x165, the password adds 0x146: 0x02AB is written "AB02".
    const Bytes expected{0x02, 'K', 'M',  'T',  'Z', 0x2B, '9', '8', 0x1C,
                         'F',  'F', 0x1C, 0x03, 'A', 'B',  '0', '2'};
    EXPECT_EQ(buildFrame(kPassword, 0x2B, "98", {"FF"}), expected);
}

TEST(LinkFrame, BuildsAndParsesTheWorkedReply) {
    // The reply carries no password: STX, sequence byte 0x30, then "70" and each field closed by
    // FS, then ETX and the checksum "2605".
    EXPECT_EQ(buildReplyFrame(0x30, "70", {"88", "0039", "0000", "161212121A"}), kWorkedReply);

    const ParsedReply reply = parseReply(kWorkedReply);
    ASSERT_TRUE(reply.valid);
    EXPECT_EQ(reply.seq, 0x30);
    EXPECT_EQ(reply.command, "70");
    // The command is field 0, so the four reply fields follow it.
    EXPECT_EQ(texts(reply.fields), (std::vector<std::string>{"70", "88", "0039", "0000", "161212121A"}));
    // Field 3 is read as a 16-bit value, and "0000" gives 0.
    EXPECT_EQ(reply.fields[3].toU16(), 0);
}

TEST(LinkFrame, FramesWithoutFieldsHaveTheirMinimalLength) {
    // STX 1 + password 4 + sequence 1 + command 2 + FS 1 + ETX 1 + checksum 4 = 14, and the reply
    // drops the password for 10. A frame without fields still has the FS after its command.
    EXPECT_EQ(buildFrame(kPassword, 0x2C, "23", {}).size(), 14u);
    EXPECT_EQ(buildReplyFrame(0x2C, "23", {}).size(), 10u);
    // parseFields skips STX, the password and the sequence byte and stops at ETX, which leaves the
    // command alone.
    EXPECT_EQ(texts(parseFields(buildFrame(kPassword, 0x2C, "23", {}))), std::vector<std::string>{"23"});
}

struct ReplyCase {
    const char* name;
    Bytes bytes;
    bool valid;
    std::string command;
    std::vector<std::string> fields;
};

TEST(LinkFrame, ParseReplyAcceptsOnlyCompleteFramesWithTheExactChecksum) {
    // Bytes 30 to 33 hold the checksum "2605"; swapping the last two gives "2650", which must be
    // refused.
    Bytes swappedChecksum = kWorkedReply;
    swappedChecksum[32] = '5';
    swappedChecksum[33] = '0';
    // Dropping the last byte leaves only three checksum characters.
    const Bytes threeChecksumBytes(kWorkedReply.begin(), kWorkedReply.end() - 1);
    // 0x02 + 0x31 + "97" + FS + ETX sums to 0xC2: checksum "C200", sent here as "c200".
    Bytes lowercase = buildReplyFrame(0x31, "97", {});
    ASSERT_EQ(lowercase[lowercase.size() - 4], 'C');
    // The checksum is compared as uppercase text, so "c200" is refused although it spells the same
    // number.
    lowercase[lowercase.size() - 4] = 'c';
    // This is STX and ETX with a valid checksum: six bytes that frameLength counts as a unit but
    // parseReply refuses, since there is no sequence byte and no command.
    const Bytes sixByteFrame = withChecksum({0x02, 0x03});

    const std::vector<ReplyCase> cases = {
        {"trailing bytes ignored",
         concat({kWorkedReply, {0x02, 0x30}}),
         true,
         "70",
         {"70", "88", "0039", "0000", "161212121A"}},
        {"no FS before ETX", withChecksum({0x02, 0x30, '7', '0', 0x03}), true, "70", {}},
        {"empty field kept",
         buildReplyFrame(0x30, "70", {"88", "", "0000"}),
         true,
         "70",
         {"70", "88", "", "0000"}},
        {"CP866 text decoded", buildReplyFrame(0x30, "97", {"\x8F\xE0\xA8"}), true, "97", {"97", "При"}},
        {"checksum digits swapped", swappedChecksum, false, "", {}},
        {"three checksum bytes", threeChecksumBytes, false, "", {}},
        {"lowercase checksum", lowercase, false, "", {}},
        {"six-byte frame", sixByteFrame, false, "", {}},
        {"no STX", Bytes(kWorkedReply.begin() + 1, kWorkedReply.end()), false, "", {}},
        {"no ETX", withChecksum({0x02, 0x30, '7', '0', 0x1C, '8', '8', 0x1C}), false, "", {}},
        {"empty", {}, false, "", {}},
    };
    for (const ReplyCase& c : cases) {
        const ParsedReply reply = parseReply(c.bytes);
        EXPECT_EQ(reply.valid, c.valid) << c.name;
        EXPECT_EQ(reply.command, c.command) << c.name;
        EXPECT_EQ(texts(reply.fields), c.fields) << c.name;
    }
    EXPECT_EQ(frameLength(sixByteFrame), 6u) << "complete as a unit, too short as a reply";
}

TEST(LinkFrame, ParseFieldsDropsTheTailAndNeedsAnFs) {
    // Without an FS before ETX, parseFields finds nothing, while parseReply (the "no FS before
    // ETX" row) still takes command 70 from such a frame.
    EXPECT_TRUE(parseFields(withChecksum({0x02, 0x30, '7', '0', 0x03})).empty());
    EXPECT_TRUE(parseFields({}).empty());
    EXPECT_EQ(texts(parseFields(buildFrame(kPassword, 0x2B, "98", {"FF"}))),
              (std::vector<std::string>{"98", "FF"}));
}

// As the cases show, a trailing separator adds no empty token while leading and inner separators
// do. A first token made of STX, password, sequence byte and command keeps only the command, while
// shorter tokens that begin with STX stay whole.
TEST(LinkFrame, SplitStringCutsTokensAsFramesNeed) {
    struct Case {
        std::string input;
        char sep;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"a|b", '|', {"a", "b"}},
        {"a|", '|', {"a"}},
        {"", '|', {}},
        {"a||b", '|', {"a", "", "b"}},
        {"|a", '|', {"", "a"}},
        {"\x02KMTZ+98\x1C"
         "FF\x1C",
         '\x1C',
         {"98", "FF"}},
        {"\x02\x1C"
         "ab",
         '\x1C',
         {"\x02", "ab"}},
        {"\x02"
         "9\x1C",
         '\x1C',
         {"\x02"
          "9"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitString(c.input, c.sep), c.tokens) << c.input;
    // splitFrame splits raw bytes the same way.
    EXPECT_EQ(splitFrame(bytesOf("a|b"), '|'), (std::vector<std::string>{"a", "b"}));
}

// An STX frame counts through its four checksum bytes, DLE with the byte after it counts 2, and
// ENQ or NAK alone counts 1. Anything incomplete, or starting with another byte, gives 0.
TEST(LinkFrame, FrameLengthMeasuresOnlyTheFirstCompleteUnit) {
    const Bytes frame = buildReplyFrame(0x30, "70", {"88"});
    struct Case {
        const char* name;
        Bytes buffer;
        size_t length;
    };
    const std::vector<Case> cases = {
        {"frame and start of the next", concat({frame, {0x02, 0x31, '9'}}), frame.size()},
        {"two frames", concat({frame, frame}), frame.size()},
        {"three checksum bytes", Bytes(frame.begin(), frame.end() - 1), 0},
        {"no ETX yet", Bytes(frame.begin(), frame.end() - 5), 0},
        {"lone STX", {0x02}, 0},
        {"lone DLE", {0x10}, 0},
        {"DLE and a byte", {0x10, '1', 0x02}, 2},
        {"ENQ", {0x05, 0x02}, 1},
        {"NAK", {0x15}, 1},
        {"other first byte", {0x41, 0x02}, 0},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(frameLength(c.buffer), c.length) << c.name;
}

// DLE '6' and ENQ expect no answer and DLE '1' expects one byte; NAK, a lone DLE, an empty request
// and an STX frame all wait for a frame.
TEST(LinkFrame, ReplyTypeFollowsTheRequestsFirstBytes) {
    struct Case {
        Bytes request;
        ReplyType type;
    };
    const std::vector<Case> cases = {
        {{0x10, '6'}, ReplyType::None},
        {{0x10, '1'}, ReplyType::Byte},
        {{0x05}, ReplyType::None},
        {{0x15}, ReplyType::Frame},
        {{0x10}, ReplyType::Frame},
        {{}, ReplyType::Frame},
        {buildFrame(kPassword, 1, "97", {}), ReplyType::Frame},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replyTypeOf(c.request), c.type) << ::testing::PrintToString(c.request);
}

// Byte completes on any single byte. Frame follows frameLength but also refuses a six-byte frame
// and a leading byte that starts no frame. None, or a value outside the enum, never completes.
TEST(LinkFrame, CompleteReplyLengthDependsOnTheAwaitedType) {
    const Bytes frame = buildReplyFrame(0x30, "70", {});
    const Bytes sixByteFrame = withChecksum({0x02, 0x03});
    struct Case {
        const char* name;
        Bytes rx;
        ReplyType type;
        size_t length;
    };
    const std::vector<Case> cases = {
        {"byte: any first byte", {0x41, 0x42}, ReplyType::Byte, 1},
        {"byte: empty", {}, ReplyType::Byte, 0},
        {"frame: complete", concat({frame, {0x15}}), ReplyType::Frame, frame.size()},
        {"frame: garbage first", concat({{0x41}, frame}), ReplyType::Frame, 0},
        {"frame: six bytes", sixByteFrame, ReplyType::Frame, 0},
        {"frame: incomplete", Bytes(frame.begin(), frame.end() - 1), ReplyType::Frame, 0},
        {"none never completes", frame, ReplyType::None, 0},
        {"unknown type never completes", frame, static_cast<ReplyType>(7), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(completeReplyLength(c.rx, c.type), c.length) << c.name;
}

}  // namespace
}  // namespace qarn
