// What of the link traffic a log line may show: the password and the crypto module's plaintext
// are hidden, everything else is shown as it is.
#include "transport/request_log.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/link_frame.h"

namespace qarn {
namespace {

const Bytes kPassword{'K', 'M', 'T', 'Z'};

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The frame with its checksum cut off: the loggable copy keeps whatever follows ETX.
std::string body(const Bytes& frame) {
    return text(Bytes(frame.begin(), frame.end() - 4));
}

TEST(RequestForLog, HidesPasswordAndTheDataOfAnEncryptionRequest) {
    struct Case {
        std::string command;
        std::vector<std::string> fields;
        std::string shown;  // without the checksum
    };
    const std::string plain = "1903070E05D30701000148080B0014B4070015B40300616263";
    for (const Case& c : std::vector<Case>{
             {"98",
              {"B5", plain},
              "\x02****\x34"
              "98\x1C"
              "B5\x1C<50 bytes>\x1C\x03"},
             {"98",
              {"b5", plain, "tail"},
              "\x02****\x34"
              "98\x1C"
              "b5\x1C<50 bytes>\x1Ctail\x1C\x03"},
             {"98",
              {"B5", ""},
              "\x02****\x34"
              "98\x1C"
              "B5\x1C<0 bytes>\x1C\x03"},
             {"98",
              {"B5"},
              "\x02****\x34"
              "98\x1C"
              "B5\x1C\x03"},
             {"98",
              {"B6", plain},
              "\x02****\x34"
              "98\x1C"
              "B6\x1C" +
                  plain + "\x1C\x03"},
             {"99",
              {"B5", plain},
              "\x02****\x34"
              "99\x1C"
              "B5\x1C" +
                  plain + "\x1C\x03"},
             {"97",
              {},
              "\x02****\x34"
              "97\x1C\x03"},
         }) {
        SCOPED_TRACE(c.shown);
        const Bytes frame = buildFrame(kPassword, 0x34, c.command, c.fields);
        const Bytes shown = requestForLog(frame);
        EXPECT_EQ(text(shown).substr(0, shown.size() - 4), c.shown);
        EXPECT_EQ(text(shown).substr(shown.size() - 4), text(Bytes(frame.end() - 4, frame.end())));
    }
}

TEST(RequestForLog, MalformedAndControlUnitsNeverShowMore) {
    // An encryption request without FS after its data still hides the data.
    const std::string unterminated = std::string(
                                         "\x02KMTZ\x34"
                                         "98\x1C"
                                         "B5\x1C") +
                                     "41424344";
    EXPECT_EQ(text(requestForLog(Bytes(unterminated.begin(), unterminated.end()))),
              "\x02****\x34"
              "98\x1C"
              "B5\x1C<8 bytes>");
    EXPECT_EQ(requestForLog({0x02, 'K', 'M'}), (Bytes{0x02, '*', '*'}));
    EXPECT_EQ(requestForLog({0x15}), (Bytes{0x15}));
    EXPECT_EQ(requestForLog({0x10, '1'}), (Bytes{0x10, '1'}));
    EXPECT_EQ(requestForLog({}), Bytes{});
    EXPECT_EQ(requestForLog({'K', 'M', 'T', 'Z'}), (Bytes{'K', 'M', 'T', 'Z'}));
}

// A client's binary block is passed through unread: whatever it holds, a frame with the client's
// password included, its dump is its length.
TEST(BlockForLog, ShowsOnlyTheLength) {
    const std::string frame = text(buildFrame(kPassword, 0x34, "97", {}));
    const std::string withFrame = "blk" + frame + "\x1B\x1B";
    const Bytes block(withFrame.begin(), withFrame.end());
    EXPECT_EQ(text(blockForLog(block)), "<" + std::to_string(block.size()) + " bytes>");
    EXPECT_EQ(text(blockForLog({0x1B, 0x1B})), "<2 bytes>");
}

// Field 5 of the reply to a decryption, and of every reply of command 98 whatever request it is
// dumped with: the repeat of a decryption's reply that a NAK asked for may come during another
// exchange.
TEST(ReplyForLog, HidesField5OfDecryptionRepliesAndOfEveryReplyOfCommand98) {
    const Bytes decrypt = buildFrame(kPassword, 0x35, "98", {"B6", "C50102"});
    const Bytes poll = buildFrame(kPassword, 0x2C, "43", {});
    const std::vector<std::string> fields{"88", "0000", "0000", "010203", "4A0812"};
    const Bytes reply = buildReplyFrame(0x35, "98", fields);
    const std::string hidden =
        "\x02\x35"
        "98\x1C"
        "88\x1C"
        "0000\x1C"
        "0000\x1C"
        "010203\x1C"
        "<6 bytes>\x1C\x03";

    EXPECT_EQ(body(replyForLog(decrypt, reply)), hidden);
    EXPECT_EQ(body(replyForLog(poll, reply)), hidden);
    EXPECT_EQ(body(replyForLog({0x15}, reply)), hidden);
    const Bytes otherCommand = buildReplyFrame(0x2C, "43", fields);
    EXPECT_EQ(replyForLog(poll, otherCommand), otherCommand);
    EXPECT_NE(replyForLog(decrypt, otherCommand), otherCommand);
    const Bytes withoutData = buildReplyFrame(0x35, "98", {"88", "0000", "0000", "010203"});
    EXPECT_EQ(replyForLog(decrypt, withoutData), withoutData);
    EXPECT_EQ(replyForLog(decrypt, Bytes{0x06}), Bytes{0x06});
}

}  // namespace
}  // namespace qarn
