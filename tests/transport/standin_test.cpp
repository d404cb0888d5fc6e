// The register stand-in against frames built by the project's own builder, over the project's
// own transports.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/crypto_payload.h"
#include "driver/link_frame.h"
#include "frame/frame_field.h"
#include "support/chunk_recorder.h"
#include "support/eventually.h"
#include "support/register_standin.h"
#include "transport/tcp_communication.h"
#include "transport/uart_communication.h"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::ChunkRecorder;
using test::CommandBehaviour;
using test::eventually;
using test::RegisterStandin;

constexpr auto kWait = 5000ms;
const Bytes kPassword{'K', 'M', 'T', 'Z'};

// Turns fields into text so that whole replies compare as string vectors.
std::vector<std::string> texts(const std::vector<FrameField>& fields) {
    std::vector<std::string> out;
    for (const FrameField& f : fields) out.push_back(f.str());
    return out;
}

// The gateway's end of the link: a real transport and what its reader received.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin.startTcp());
        connect();
    }

    void connect() {
        link = std::make_unique<TcpCommunication>("127.0.0.1", standin.port(), 0);
        link->setDataCallback(received.callback());
        ASSERT_TRUE(link->open());
    }

    // Sends a request and takes the reply frame that follows.
    ParsedReply exchange(uint8_t seq, const std::string& command, const std::vector<std::string>& fields) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function. A
        // failed send still lets next() run and report the missing reply.
        EXPECT_TRUE(link->send(buildFrame(kPassword, seq, command, fields)));
        return next();
    }

    ParsedReply next() {
        const std::optional<Bytes> reply = received.takeFrame(kWait);
        EXPECT_TRUE(reply.has_value());
        // With no frame an empty ParsedReply comes back, so the caller's own checks fail instead
        // of reading an absent value.
        return reply ? parseReply(*reply) : ParsedReply{};
    }

    RegisterStandin standin;
    ChunkRecorder received;
    std::unique_ptr<TcpCommunication> link;
};

TEST_F(StandinTest, AnswersTheWorkedRequestWithItsSequenceByteAndRecordsIt) {
    const Bytes request = buildFrame(kPassword, 0x2B, "98", {"FF"});
    // Taken before the send, so the unit's receive time can be no earlier.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(link->send(request));
    const ParsedReply reply = next();
    ASSERT_TRUE(reply.valid);
    EXPECT_EQ(reply.seq, 0x2B);
    EXPECT_EQ(reply.command, "98");
    // fields[0] is the command, so the error code is fields[3], and nine entries reach field 8.
    ASSERT_GE(reply.fields.size(), 9u);
    EXPECT_EQ(reply.fields[3].str(), "0000");

    const std::vector<test::ReceivedUnit> units = standin.units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].bytes, request);
    EXPECT_GE(units[0].at, before);
}

TEST_F(StandinTest, AnswersWhatTheGatewayReads) {
    struct Case {
        std::string command;
        std::vector<std::string> fields;
        size_t leastFields;  // the highest field the gateway reads, plus one
    };
    const std::vector<Case> cases = {
        {"97", {}, 12},
        {"29", {}, 22},
        {"43", {}, 7},
        {"78", {"06"}, 8},
        {"23", {}, 4},
        {"98", {"FF"}, 9},
        {"98", {"B1", "0000"}, 4},
        {"98", {"B2", "00"}, 4},
        {"14", {"00"}, 6},
        {"24", {"02"}, 12},
        {"25", {}, 12},
        {"26", {"00", "3031"}, 7},
        {"55", {}, 4},
    };
    // Pre-incremented, so the first case sends 0x21 and each case a new sequence byte.
    uint8_t seq = 0x20;
    for (const Case& c : cases) {
        const ParsedReply reply = exchange(++seq, c.command, c.fields);
        ASSERT_TRUE(reply.valid) << c.command;
        EXPECT_EQ(reply.seq, seq) << c.command;
        EXPECT_EQ(reply.command, c.command);
        ASSERT_GE(reply.fields.size(), c.leastFields) << c.command;
        // Field 3 is the error code, and zero means the command's answer was given.
        EXPECT_EQ(reply.fields[3].toU16(), 0) << c.command;
    }
    const ParsedReply identity = exchange(0x28, "97", {});
    // Field 11 of the identity reply holds the 16-character fiscal-drive serial.
    EXPECT_EQ(identity.fields[11].str(), RegisterStandin::kFnSerial);
    const ParsedReply clock = exchange(0x2A, "43", {});
    // In the clock reply, field 5 is DDMMYY (6 characters) and field 6 is HHMM (4).
    EXPECT_EQ(clock.fields[5].str().size(), 6u);
    EXPECT_EQ(clock.fields[6].str().size(), 4u);
    // Two receipts in a row must not share a number.
    EXPECT_NE(exchange(0x40, "14", {}).fields[5].str(), exchange(0x41, "14", {}).fields[5].str())
        << "receipt numbers count up";
}

TEST_F(StandinTest, CryptoCommandsRoundTripThroughTheGatewaysPayloads) {
    const Bytes data{'a', 'b', 'c'};
    for (const CryptoProtocol type : {CryptoProtocol::Controlled, CryptoProtocol::Trusted}) {
        // The B5 payload is the time prefix followed by the gateway's own encryption payload.
        const std::string field = timePrefix() + buildEncryptPayload(data, type).value();
        const ParsedReply encrypted = exchange(0x34, "98", {"B5", field});
        ASSERT_GE(encrypted.fields.size(), 6u);
        ASSERT_EQ(encrypted.fields[3].toU16(), 0);
        const Bytes container =
            wrapEncryptResult(kResultPrefix, RegisterStandin::kFnSerial, encrypted.fields[5].toBytes(), type)
                .value();

        const ParsedReply decrypted = exchange(0x35, "98", {"B6", decryptField(container)});
        ASSERT_GE(decrypted.fields.size(), 6u);
        ASSERT_EQ(decrypted.fields[3].toU16(), 0);
        // Unwrapping field 5 of the B6 reply must give back the three bytes sent to B5, with no
        // digest mismatch.
        const DecryptedPlaintext plain = unwrapDecryptResult(decrypted.fields[5].toBytes(), {}, type);
        EXPECT_EQ(plain.plaintext, data) << static_cast<int>(type);
        EXPECT_FALSE(plain.digestMismatch);
    }
    const ParsedReply refused = exchange(0x35, "98", {"B6", "00112233"});
    EXPECT_EQ(refused.fields.size(), 5u) << "no data field";
    EXPECT_NE(refused.fields[3].toU16(), 0);
}

TEST_F(StandinTest, RefusesAWrongPasswordAndABadChecksumWithTheRequestsSequenceByte) {
    ASSERT_TRUE(link->send(buildFrame({'A', 'B', 'C', 'D'}, 0x28, "97", {})));
    const ParsedReply password = next();
    EXPECT_EQ(password.seq, 0x28);
    // Codes are 4 hex digits with the low byte first, so 0x0005 reads "0500".
    EXPECT_EQ(password.fields.at(3).str(), "0500");

    Bytes corrupt = buildFrame(kPassword, 0x29, "29", {});
    // Flipping the last checksum character between '0' and '1' always changes it.
    corrupt.back() = corrupt.back() == '0' ? '1' : '0';
    ASSERT_TRUE(link->send(corrupt));
    const ParsedReply checksum = next();
    EXPECT_EQ(checksum.seq, 0x29);
    EXPECT_EQ(checksum.fields.at(3).str(), "0400");
}

TEST_F(StandinTest, RepeatsOnNakAndAnswersControlUnits) {
    const Bytes request = buildFrame(kPassword, 0x28, "97", {});
    ASSERT_TRUE(link->send(request));
    const std::optional<Bytes> first = received.takeFrame(kWait);
    ASSERT_TRUE(link->send({NAK}));
    // The repeat is byte for byte the first reply.
    EXPECT_EQ(received.takeFrame(kWait), first);

    // ENQ and DLE '6' get nothing: the next byte to arrive is the answer to DLE '1'.
    standin.setDleAnswer(0x42);
    ASSERT_TRUE(link->send({ENQ}));
    ASSERT_TRUE(link->send({DLE, '6'}));
    ASSERT_TRUE(link->send({DLE, '1'}));
    // Three control units bring exactly one byte: 0x42, for DLE '1'.
    ASSERT_TRUE(received.waitForBytes(1, kWait));
    ASSERT_TRUE(link->send(request));
    ASSERT_TRUE(received.waitForBytes(1 + first->size(), kWait));
    EXPECT_EQ(received.bytes().front(), 0x42);
    // The total of that byte plus one reply frame shows that ENQ and DLE '6' produced nothing.
    EXPECT_EQ(received.bytes().size(), 1 + first->size());
    // Six units: request, NAK, ENQ, DLE '6', DLE '1' and the second request.
    EXPECT_TRUE(standin.waitForUnits(6, kWait));
}

TEST_F(StandinTest, AnswersABinaryBlockForTheFrameBeforeIt) {
    EXPECT_EQ(exchange(0x50, "70", {}).seq, 0x50);
    // Bytes that start no unit, ended by two ESC, form one binary block.
    ASSERT_TRUE(link->send({'p', 'r', 'i', 'n', 't', ESC, ESC}));
    const ParsedReply reply = next();
    // The block's reply takes the sequence byte and command of the 70 request before it.
    EXPECT_EQ(reply.seq, 0x50);
    EXPECT_EQ(reply.command, "70");
    ASSERT_TRUE(standin.waitForUnits(2, kWait));
    EXPECT_EQ(standin.units()[1].bytes, (Bytes{'p', 'r', 'i', 'n', 't', ESC, ESC}));
}

TEST_F(StandinTest, AnswersAsConfiguredPerCommand) {
    CommandBehaviour code;
    code.errorCode = 0x78;
    // The key with a first field wins over the bare "98", but only for FF requests.
    standin.setBehaviour("98 FF", code);
    CommandBehaviour fields;
    fields.fields = std::vector<std::string>{"88", "0008", "0000", ""};
    standin.setBehaviour("98", fields);

    // errorCode 0x78 appears as "7800", low byte first, and the reply carries no data after the
    // date stamp.
    EXPECT_EQ(texts(exchange(0x2B, "98", {"FF"}).fields),
              (std::vector<std::string>{"98", "88", "0000", "7800", "161212121A"}));
    // The bare "98" behaviour replaces every field after the command, here ending in an empty
    // field.
    EXPECT_EQ(texts(exchange(0x33, "98", {"B1", "0000"}).fields),
              (std::vector<std::string>{"98", "88", "0008", "0000", ""}));
    standin.clearBehaviour("98 FF");
    // Five entries: the command and the four fields set for "98".
    EXPECT_EQ(exchange(0x2B, "98", {"FF"}).fields.size(), 5u) << "the bare command's behaviour applies now";
}

TEST_F(StandinTest, WrongSequenceByteAndBadChecksumAreRepairedByNak) {
    CommandBehaviour wrongSeq;
    wrongSeq.wrongSeq = 1;
    standin.setBehaviour("97", wrongSeq);
    const ParsedReply wrong = exchange(0x28, "97", {});
    EXPECT_TRUE(wrong.valid);
    // Without wrongSeqValue, the wrong byte is the right one plus one, so 0x28 becomes 0x29.
    EXPECT_EQ(wrong.seq, 0x29);
    ASSERT_TRUE(link->send({NAK}));
    // The first answer spent the count of 1, so the NAK repeat carries the right byte.
    EXPECT_EQ(next().seq, 0x28);

    CommandBehaviour badChecksum;
    badChecksum.badChecksum = 1;
    standin.setBehaviour("29", badChecksum);
    ASSERT_TRUE(link->send(buildFrame(kPassword, 0x29, "29", {})));
    const std::optional<Bytes> corrupt = received.takeFrame(kWait);
    ASSERT_TRUE(corrupt.has_value());
    // The corrupted checksum fails parsing, yet the bytes still arrive as one frame.
    EXPECT_FALSE(parseReply(*corrupt).valid);
    ASSERT_TRUE(link->send({NAK}));
    // The NAK repeat goes out intact, so it parses.
    EXPECT_TRUE(next().valid);

    wrongSeq.wrongSeq = CommandBehaviour::kAlways;
    standin.setBehaviour("97", wrongSeq);
    // kAlways never runs out and NAK repeats count too, so every repeat brings 0x29 again.
    EXPECT_EQ(exchange(0x28, "97", {}).seq, 0x29);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(link->send({NAK}));
        EXPECT_EQ(next().seq, 0x29) << "a register that keeps answering wrong";
    }
}

TEST_F(StandinTest, SilenceLeavesOneRequestWithoutAnswer) {
    CommandBehaviour silent;
    silent.silent = 1;
    standin.setBehaviour("43", silent);
    ASSERT_TRUE(link->send(buildFrame(kPassword, 0x2A, "43", {})));
    // The 43 request gets nothing, so the first reply belongs to the 23 sent after it.
    EXPECT_EQ(exchange(0x2C, "23", {}).seq, 0x2C) << "the first reply is the next request's";
    // The silent count of 1 is spent, so this 43 is answered.
    EXPECT_EQ(exchange(0x2A, "43", {}).seq, 0x2A) << "the second 43 is answered";
}

// Silent for the first requests, whatever their command: then the next request is answered.
TEST_F(StandinTest, SilentForTheFirstRequestsOfAnyCommand) {
    // Counts request frames of any command, before any behaviour applies.
    standin.setSilentRequests(2);
    ASSERT_TRUE(link->send(buildFrame(kPassword, 0x28, "97", {})));
    ASSERT_TRUE(link->send(buildFrame(kPassword, 0x2A, "43", {})));
    EXPECT_EQ(exchange(0x2C, "23", {}).seq, 0x2C) << "the first reply is the third request's";
    // Unanswered requests are still recorded as units.
    EXPECT_EQ(standin.units().size(), 3u);
}

TEST_F(StandinTest, GarbageSplitAndDelayShapeTheAnswer) {
    CommandBehaviour shaped;
    shaped.garbage = {0xFF, 0x00, 0x41};
    // Offsets count from the start of what is written, garbage included: pieces 0..3 (the
    // garbage), 3..8 (5 bytes) and the rest.
    shaped.splitAt = {3, 8};
    // 300 ms between writes keeps the pieces apart, so they arrive as separate chunks.
    shaped.splitPause = 300ms;
    shaped.delay = 50ms;
    standin.setBehaviour("97", shaped);

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(link->send(buildFrame(kPassword, 0x28, "97", {})));
    ASSERT_TRUE(received.waitForBytes(3, kWait));
    // The delay comes before the first byte, garbage included.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 50ms);
    const std::optional<Bytes> frame = received.takeFrame(kWait);
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(parseReply(*frame).valid);

    const std::vector<Bytes> chunks = received.chunks();
    ASSERT_GE(chunks.size(), 3u) << "one write per piece";
    EXPECT_EQ(chunks[0], (Bytes{0xFF, 0x00, 0x41}));
    EXPECT_EQ(chunks[1].size(), 5u);
}

TEST_F(StandinTest, DropClosesTheConnectionAndANewOneIsServed) {
    CommandBehaviour drop;
    drop.drop = 1;
    standin.setBehaviour("97", drop);
    ASSERT_TRUE(link->send(buildFrame(kPassword, 0x28, "97", {})));
    ASSERT_TRUE(eventually([&] { return !link->isOpen(); }));

    // The same transport object is closed and then opened again.
    link->close();
    ASSERT_TRUE(link->open());
    EXPECT_TRUE(exchange(0x28, "97", {}).valid);
    // The reconnect is the second accepted connection, counted since construction.
    EXPECT_EQ(standin.connections(), 2u);
}

TEST_F(StandinTest, StopsAndListensAgainOnTheSamePort) {
    // Saved before stop, so that startTcp below can ask for the same port.
    const uint16_t port = standin.port();
    standin.stop();
    ASSERT_TRUE(eventually([&] { return !link->isOpen(); }));
    link->close();
    // stop also closed the listener, so the connect is refused.
    EXPECT_FALSE(link->open()) << "nothing listens while stopped";

    ASSERT_TRUE(standin.startTcp(port));
    ASSERT_TRUE(link->open());
    EXPECT_TRUE(exchange(0x28, "97", {}).valid);
}

TEST(StandinPty, ServesTheSerialLine) {
    RegisterStandin standin;
    ASSERT_TRUE(standin.startPty());
    ChunkRecorder received;
    UartCommunication line(standin.ptyPath(), 115200, 8, static_cast<int>(Parity::None), 1, 0);
    line.setDataCallback(received.callback());
    ASSERT_TRUE(line.open());

    ASSERT_TRUE(line.send(buildFrame(kPassword, 0x2B, "98", {"FF"})));
    const std::optional<Bytes> reply = received.takeFrame(kWait);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parseReply(*reply).seq, 0x2B);
    ASSERT_TRUE(line.send({NAK}));
    // A NAK brings the same frame again on the serial line, as it does over TCP.
    EXPECT_EQ(received.takeFrame(kWait), reply);

    line.close();
    ASSERT_TRUE(line.open()) << "the line opens again after the gateway closed it";
    ASSERT_TRUE(line.send(buildFrame(kPassword, 0x28, "97", {})));
    const std::optional<Bytes> again = received.takeFrame(kWait);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(parseReply(*again).seq, 0x28);
}

}  // namespace
}  // namespace qarn
