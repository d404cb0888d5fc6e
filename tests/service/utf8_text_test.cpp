/*
 * Checks that toValidUtf8 keeps well-formed UTF-8, control bytes included, and replaces every byte
 * of an ill-formed sequence with a U+FFFD of its own rather than one per sequence.
 */
#include "service/utf8_text.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(ToValidUtf8, KeepsValidTextAndReplacesEachInvalidByte) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // For example, ED A0 80 would decode to the surrogate U+D800, which UTF-8 forbids, so each of
    // its three bytes becomes kR; F4 90 80 80 lies above U+10FFFF and gives four.
    const Case cases[] = {
        {"empty", "", ""},
        {"marking code with GS",
         "0104600439931256\x1D"
         "21ABC",
         "0104600439931256\x1D"
         "21ABC"},
        {"two-byte Cyrillic", "Привет", "Привет"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"lone continuation",
         "A\x80"
         "B",
         "A" + kR + "B"},
        {"CP866 bytes", "\x8F\xE0", kR + kR},
        {"0xFF", "\xFF", kR},
        {"overlong two-byte", "\xC0\xAF", kR + kR},
        {"overlong three-byte", "\xE0\x80\x80", kR + kR + kR},
        {"surrogate", "\xED\xA0\x80", kR + kR + kR},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
        {"cut at the end", "A\xE2\x82", "A" + kR + kR},
        {"cut before ASCII",
         "\xE2\x82"
         "A",
         kR + kR + "A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toValidUtf8(c.input), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qarn
