// ClientStream with exact read boundaries, which the proxy tests over TCP cannot pin down: where
// a binary block ends when its end marker is split over two reads or shares a read with a DLE
// pair or a request, and which bytes of a read belong to the block and which are the client's
// next units.
#include "driver/client_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/link_frame.h"
#include "support/bytes.h"

namespace qarn {
namespace {

using test::bytesOf;
using test::concat;

const Bytes kPassword{'K', 'M', 'T', 'Z'};
const Bytes kFrame70 = buildFrame(kPassword, 0x55, "70", {});
const Bytes kFrame70b = buildFrame(kPassword, 0x57, "70", {});
const Bytes kFrame97 = buildFrame(kPassword, 0x56, "97", {});
const Bytes kEsc{ESC};
const Bytes kEscEsc{ESC, ESC};
const Bytes kDle3{DLE, '3'};

struct Forwarded {
    Bytes unit;
    Bytes secondFrame;
    bool operator==(const Forwarded& o) const { return unit == o.unit && secondFrame == o.secondFrame; }
};

// Feeds the reads with the proxy's decision on 0x70 and forwards every other frame.
std::vector<Forwarded> feed(ClientStream& stream, const std::vector<Bytes>& reads) {
    std::vector<Forwarded> out;
    for (const Bytes& read : reads) {
        stream.take(
            read,
            [](const Bytes& frame) {
                return parseFields(frame)[0].str() == "70" ? ClientFrameAction::OpensBinaryBlock
                                                           : ClientFrameAction::Forward;
            },
            [&](Bytes unit, Bytes secondFrame) {
                out.push_back({std::move(unit), std::move(secondFrame)});
            });
    }
    return out;
}

TEST(ClientStream, BinaryBlockEndsWhereTheReadBoundariesSay) {
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<Forwarded> forwarded;
        bool stillInBlock;
    };
    const std::vector<Case> cases = {
        {"frame, block and a request in one read: the request behind the marker is a unit",
         {concat({kFrame70, bytesOf("ab"), kEscEsc, kFrame97})},
         {{kFrame70, concat({bytesOf("ab"), kEscEsc})}, {kFrame97, {}}},
         false},
        {"marker split over two reads, a request behind it",
         {kFrame70, concat({bytesOf("ab"), kEsc}), concat({kEsc, kFrame97})},
         {{kFrame70, concat({bytesOf("ab"), kEscEsc})}, {kFrame97, {}}},
         false},
        {"a second 0x70 behind the marker opens the next block",
         {concat({kFrame70, bytesOf("a"), kEscEsc, kFrame70b, bytesOf("b"), kEscEsc})},
         {{kFrame70, concat({bytesOf("a"), kEscEsc})}, {kFrame70b, concat({bytesOf("b"), kEscEsc})}},
         false},
        {"ESC bytes that are not adjacent end nothing",
         {kFrame70, concat({kEsc, bytesOf("a"), kEsc}), bytesOf("b")},
         {},
         true},
        {"a DLE pair in front of the marker goes out first; the marker still ends the block",
         {kFrame70, concat({bytesOf("a"), kDle3, bytesOf("b"), kEscEsc, kFrame97})},
         {{kDle3, {}}, {kFrame70, concat({bytesOf("ab"), kEscEsc})}, {kFrame97, {}}},
         false},
        {"a DLE pair right behind the marker follows the block, and so does the request behind it",
         {concat({kFrame70, bytesOf("ab"), kEscEsc, kDle3, kFrame97}), kFrame97},
         {{kFrame70, concat({bytesOf("ab"), kEscEsc})}, {kDle3, {}}, {kFrame97, {}}, {kFrame97, {}}},
         false},
        {"a DLE pair behind a marker completed by this read follows the block",
         {kFrame70, concat({bytesOf("a"), kEsc}), concat({kEsc, kDle3, kFrame97})},
         {{kFrame70, concat({bytesOf("a"), kEscEsc})}, {kDle3, {}}, {kFrame97, {}}},
         false},
        {"a DLE pair between two ESC bytes goes out, and the ESC bytes it separated end the block",
         {kFrame70, concat({bytesOf("a"), kEsc, kDle3, kEsc, kFrame97})},
         {{kDle3, {}}, {kFrame70, concat({bytesOf("a"), kEscEsc})}, {kFrame97, {}}},
         false},
        {"a DLE pair in a read without the marker goes out; the block goes on",
         {kFrame70, concat({bytesOf("a"), kDle3, bytesOf("b")}), concat({bytesOf("c"), kEscEsc})},
         {{kDle3, {}}, {kFrame70, concat({bytesOf("abc"), kEscEsc})}},
         false},
        {"DLE '6' is block data, not a unit",
         {kFrame70, concat({bytesOf("a"), Bytes{DLE, '6'}, kEscEsc})},
         {{kFrame70, concat({bytesOf("a"), Bytes{DLE, '6'}, kEscEsc})}},
         false},
        {"after the block, frames are units again",
         {concat({kFrame70, kEscEsc}), kFrame97},
         {{kFrame70, kEscEsc}, {kFrame97, {}}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientStream stream;
        EXPECT_EQ(feed(stream, c.reads), c.forwarded);
        EXPECT_EQ(stream.inBinaryBlock(), c.stillInBlock);
        EXPECT_EQ(stream.pendingBytes(), 0u);
    }
}

// NAKs one right behind the other in a read ask for the same repeat: one unit (across reads the
// proxy drops a NAK behind a NAK still queued).
TEST(ClientStream, NaksInARowAreOneUnit) {
    const Bytes naks(5, NAK);
    ClientStream stream;
    EXPECT_EQ(feed(stream, {concat({naks, kFrame97, naks}), Bytes{NAK, ENQ, NAK}}),
              (std::vector<Forwarded>{
                  {{NAK}, {}}, {kFrame97, {}}, {{NAK}, {}}, {{NAK}, {}}, {{ENQ}, {}}, {{NAK}, {}}}));
}

TEST(ClientStream, FindsTheFirstDleDigitPair) {
    const Bytes bytes{'a', DLE, '6', DLE, '5', DLE, '0'};
    EXPECT_EQ(findDleDigit(bytes.data(), bytes.size()), 3u);
    EXPECT_EQ(findDleDigit(bytes.data(), 4), std::nullopt);  // the pair's second byte is not counted
    EXPECT_FALSE(isDleDigit(static_cast<char>(DLE), '6'));
    EXPECT_TRUE(isEscEsc(static_cast<char>(ESC), static_cast<char>(ESC)));
}

}  // namespace
}  // namespace qarn
