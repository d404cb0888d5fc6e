/*
 * Implements the link codecs on one shared digit reader: digitOrNone backs both the lenient
 * parsers (hexDigitValue, hexToBytes) and the throwing strictHexDigit that hexTo uses. cp866ToUtf8
 * opens and closes its own iconv descriptor on every call, so no converter state outlives a call.
 * hexTo folds the digits most significant first and then reverses the bytes, because a field
 * number is written as the text of its little-endian bytes.
 */
#include "frame/codecs.h"

#include <iconv.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "frame/link_bytes.h"

namespace qarn {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// A CP866 byte becomes at most 3 UTF-8 bytes; 4 per byte plus one leaves room to spare.
constexpr size_t kUtf8BytesPerCp866Byte = 4;

// Link control bytes are shown as printable marks so a dumped frame stays on one line.
char visibleControl(char c) {
    switch (static_cast<uint8_t>(c)) {
        case STX:
            return '{';
        case ETX:
            return '}';
        case FS:
            return '#';
        default:
            return c;
    }
}

// Returned by digitOrNone for a character outside 0-9, A-F and a-f; each caller decides whether
// that means 0 or an error.
constexpr int kNoDigit = -1;

int digitOrNone(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return kNoDigit;
}

// Digit value for hexTo: unlike hexDigitValue, a non-digit is an error.
uint8_t strictHexDigit(char ch) {
    const int d = digitOrNone(ch);
    if (d == kNoDigit) throw std::invalid_argument("Invalid hex character");
    return static_cast<uint8_t>(d);
}

// Register years are two digits: 70-99 are the 1900s, 0-69 the 2000s.
int fullYear(int yy) {
    // Example: 69 gives 2069, 70 gives 1970.
    constexpr int kFirst1900sYear = 70;
    if (yy < 0 || yy > 99) throw std::invalid_argument("Invalid year");
    return yy < kFirst1900sYear ? 2000 + yy : 1900 + yy;
}

}  // namespace

std::string cp866ToUtf8(const char* data, size_t len) {
    iconv_t cd = iconv_open("UTF-8", "CP866");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::cerr << "iconv_open failed: " << std::strerror(errno) << std::endl;
        return "";
    }
    // Sized from the input length so that one iconv call can convert everything; the unused tail
    // is cut off afterwards.
    std::string out(kUtf8BytesPerCp866Byte * len + 1, '\0');
    char* in = const_cast<char*>(data);  // iconv never writes through its input pointer
    size_t inLeft = len;
    char* outPtr = out.data();
    size_t outLeft = out.size();
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
        std::cerr << "iconv failed: " << std::strerror(errno) << std::endl;
        iconv_close(cd);
        return "";
    }
    iconv_close(cd);
    // outLeft is what iconv left unwritten, so this keeps exactly the converted bytes.
    out.resize(out.size() - outLeft);
    // Runs on the UTF-8 output: STX, ETX and FS are below 0x80 and every byte of a multi-byte
    // UTF-8 sequence is 0x80 or above, so only real control bytes are replaced.
    for (char& c : out) c = visibleControl(c);
    return out;
}

std::string cp866ToUtf8(const std::string& s) {
    if (s.empty()) return "";
    return cp866ToUtf8(s.data(), s.size());
}

uint16_t byteSum(const Bytes& bytes) {
    uint16_t sum = 0;
    // The cast wraps the running sum each step, giving the byte sum modulo 65536.
    for (uint8_t b : bytes) sum = static_cast<uint16_t>(sum + b);
    return sum;
}

Bytes bccToHex(uint16_t sum) {
    const std::string low = byteToHex(static_cast<uint8_t>(sum & 0xFF));
    const std::string high = byteToHex(static_cast<uint8_t>(sum >> 8));
    // Example: 0x1234 gives low "34" and high "12", sent as the ASCII bytes of "3412".
    return Bytes{uint8_t(low[0]), uint8_t(low[1]), uint8_t(high[0]), uint8_t(high[1])};
}

std::string byteToHex(uint8_t b) {
    return std::string{kHexDigits[b >> 4], kHexDigits[b & 0x0F]};
}

std::string bytesToHex(const Bytes& bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0F]);
    }
    return out;
}

uint8_t hexDigitValue(char ch) {
    const int d = digitOrNone(ch);
    return d == kNoDigit ? 0 : static_cast<uint8_t>(d);
}

Bytes hexToBytes(const std::string& hex) {
    Bytes out;
    out.reserve(hex.size() / 2);
    // The i + 1 bound stops before a lone last digit, so "ABC" gives the single byte 0xAB.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(hexDigitValue(hex[i]) * 16 + hexDigitValue(hex[i + 1])));
    }
    return out;
}

bool isHexByteText(const std::string& hex) {
    // An empty string passes both checks and counts as valid.
    if (hex.size() % 2 != 0) return false;
    for (char ch : hex) {
        if (digitOrNone(ch) == kNoDigit) return false;
    }
    return true;
}

std::string hexToString(const std::string& hex) {
    const Bytes bytes = hexToBytes(hex);
    return std::string(bytes.begin(), bytes.end());
}

template <typename T>
T hexTo(const std::string& hex) {
    constexpr size_t kDigits = 2 * sizeof(T);
    // Too short or odd-length text returns 0 before any digit is looked at, so it cannot throw.
    if (hex.size() % 2 != 0 || hex.size() < kDigits) return 0;
    T acc = 0;
    // Shifting within T drops digits beyond its width, so only the last 2*sizeof(T) digits remain,
    // yet every digit is checked and a non-digit throws even where it would be dropped. Example
    // for uint16_t: "3412" folds to 0x3412 and the swap gives 0x1234.
    for (char ch : hex) acc = static_cast<T>((acc << 4) | strictHexDigit(ch));
    return byteSwap(acc);
}

// The template body lives in this file, so only these three widths can be linked against.
template uint8_t hexTo<uint8_t>(const std::string&);
template uint16_t hexTo<uint16_t>(const std::string&);
template uint32_t hexTo<uint32_t>(const std::string&);

std::string formatKktDateTime(const std::string& date, const std::string& time) {
    // Example: "010125" and "1305" give "2025-01-01 13:05:00".
    if (date.size() != 6 || time.size() != 4) return "";
    const int day = std::stoi(date.substr(0, 2));
    const int month = std::stoi(date.substr(2, 2));
    const int year = fullYear(std::stoi(date.substr(4, 2)));
    const int hour = std::stoi(time.substr(0, 2));
    const int minute = std::stoi(time.substr(2, 2));
    std::ostringstream out;
    out << std::setfill('0') << std::setw(4) << year << '-' << std::setw(2) << month << '-' << std::setw(2)
        << day << ' ' << std::setw(2) << hour << ':' << std::setw(2) << minute << ":00";
    return out.str();
}

std::string trim(const std::string& s) {
    constexpr const char* kBlanks = " \t\n\r\f\v";
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string::npos) return "";
    const size_t last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

void sha256(const void* data, size_t len, uint8_t out[32]) {
    EVP_Digest(data, len, out, nullptr, EVP_sha256(), nullptr);
}

Bytes nowMsBytes() {
    using namespace std::chrono;
    const auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch());
    // Whole seconds times 1000, so the value always ends in 000 milliseconds.
    return toBigEndianBytes<uint64_t>(static_cast<uint64_t>(seconds.count()) * 1000);
}

}  // namespace qarn
