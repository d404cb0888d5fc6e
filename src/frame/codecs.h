// Text and byte codecs of the register link: CP866 text, hexadecimal text in both
// directions, the frame checksum and its text, register dates, SHA-256 and big-endian
// integers. Stateless and reentrant: any thread may call any of them at any time.
//
// Byte orders of the link:
//   checksum text   low byte first: the sum 0x1234 travels as "3412"
//   field numbers   hexadecimal text of little-endian bytes: "3412" is 0x1234, "6E00" is 0x6E
//   hex output      uppercase, no separators; hex input accepts both cases
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace qarn {

using Bytes = std::vector<uint8_t>;

// CP866 to UTF-8 through iconv; STX, ETX and FS of the result become '{', '}' and '#'.
// Failures go to standard error ("iconv_open failed: ...", "iconv failed: ...") and give "".
std::string cp866ToUtf8(const char* data, size_t len);
std::string cp866ToUtf8(const std::string& s);

// Sum of all bytes modulo 65536: the frame checksum.
uint16_t byteSum(const Bytes& bytes);
// The checksum as four uppercase ASCII digits, low byte first.
Bytes bccToHex(uint16_t sum);

std::string byteToHex(uint8_t b);
std::string bytesToHex(const Bytes& bytes);
// 0-9, A-F, a-f give their value; any other character gives 0. Never fails.
uint8_t hexDigitValue(char ch);
// Pairs of digits to bytes; a lone last digit is dropped, a bad digit counts as 0. Never fails.
Bytes hexToBytes(const std::string& hex);
// True when hexToBytes reads the text exactly: an even number of digits (none counts) and
// nothing else. For data fields whose bytes must not be guessed at.
bool isHexByteText(const std::string& hex);
std::string hexToString(const std::string& hex);

// Reads a number from a frame field: hexadecimal text of the little-endian bytes of T.
// Text of odd length or shorter than 2*sizeof(T) gives 0 without looking at it; a longer
// text keeps its last 2*sizeof(T) digits. Throws std::invalid_argument("Invalid hex character")
// for any non-digit in a text of sufficient even length.
template <typename T>
T hexTo(const std::string& hex);

// DDMMYY + HHMM to "YYYY-MM-DD HH:MM:00"; "" unless the lengths are 6 and 4.
// Throws std::invalid_argument("Invalid year") for a year pair outside 0-99 and the
// integer conversion's std::invalid_argument for a pair without digits.
std::string formatKktDateTime(const std::string& date, const std::string& time);

// Strips " \t\n\r\f\v" from both ends.
std::string trim(const std::string& s);

// SHA-256 of len bytes at data into the 32 bytes at out (OpenSSL libcrypto).
void sha256(const void* data, size_t len, uint8_t out[32]);

// v with its bytes in reverse order, for any unsigned width (a uint8_t comes back unchanged).
template <typename T>
T byteSwap(T v) {
    static_assert(std::is_unsigned_v<T>, "byteSwap takes an unsigned integer");
    T r = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        r = static_cast<T>((r << 8) | ((v >> (8 * i)) & 0xFF));
    }
    return r;
}

// sizeof(T) bytes, most significant first; an int is taken as its two's-complement pattern.
template <typename T>
Bytes toBigEndianBytes(T v) {
    const auto bits = static_cast<std::make_unsigned_t<T>>(v);
    Bytes out(sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) {
        out[i] = static_cast<uint8_t>(bits >> (8 * (sizeof(T) - 1 - i)));
    }
    return out;
}

// Wall clock truncated to whole seconds, times 1000, as 8 big-endian bytes.
Bytes nowMsBytes();

}  // namespace qarn
