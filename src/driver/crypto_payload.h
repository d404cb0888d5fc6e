// Pure builders and readers of the crypto module's payloads (command 98): the B5 encryption
// field, the encryption-result container, the B6 decryption field and the plaintext inside
// a B6 reply. No state, no locks, no logging: the Device's encrypt and decrypt chains call
// them and write the log lines. Integers inside the payloads are big-endian; TLV headers are
// a 16-bit tag and a 16-bit length, both little-endian (see frame/frame_field.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "frame/codecs.h"

namespace qarn {

// Protocol of an encrypt or decrypt call as a client sends it; any 32-bit value may arrive.
// 0 builds and reads the CONTROLLED tree; every other value the TRUSTED tree, and only 1
// wraps the data in the TRUSTED framed block first.
enum class CryptoProtocol : int32_t { Controlled = 0, Trusted = 1 };

// Head of every encryption-result container; the Device keeps it as `resultPrefix`.
inline const Bytes kResultPrefix{0xDD, 0x80, 0xCA, 0xA1};

// First 20 characters of the B5 encryption field: year % 100, month (1-12), day, hour and
// minute of `localTime` as single bytes, then the record 2003 = 01 ("D307010001").
std::string timePrefix(const std::tm& localTime);
// The same at the current local time.
std::string timePrefix();

// Most data an encryption of `type` can carry: the root record 2120 of its tree, the longest,
// still has a 16-bit length. 65527 bytes CONTROLLED (2120 > 46100 > 46101: 8 bytes of headers),
// 65477 framed TRUSTED (type 1: 44 bytes of headers and digest, 14 of the block's header) and
// 65491 bare TRUSTED (any other type).
size_t maxEncryptData(CryptoProtocol type);
// Most data a decryption can carry: the 30 header bytes of a container, which the B6 field drops,
// and the ciphertext, whose length the container holds in 16 bits.
inline constexpr size_t kMaxDecryptData = 30 + 0xFFFF;

// The payload tree of the B5 encryption field as uppercase hexadecimal text. The TRUSTED
// framed block carries `epochMs`, the 8 big-endian bytes of `nowMsBytes`. nullopt for data
// longer than maxEncryptData(type): such data cannot be sent.
std::optional<std::string> buildEncryptPayload(const Bytes& data, CryptoProtocol type, const Bytes& epochMs);
// The same with the wall clock's `nowMsBytes`.
std::optional<std::string> buildEncryptPayload(const Bytes& data, CryptoProtocol type);

// The encryption-result container around the bytes of a B5 reply:
//   prefix (4) | 82 | A3 CONTROLLED, A4 otherwise | 00 01 | fnSerial (s) | r (2, LE) | 14 00 00 00 | result
//   (r)
// nullopt when the result is longer than 65535 bytes.
std::optional<Bytes> wrapEncryptResult(const Bytes& prefix, const std::string& fnSerial, const Bytes& result,
                                       CryptoProtocol type);

// The B6 decryption field: uppercase hexadecimal text of `data` less its first 30 bytes, the
// header of a container whose serial has 16 characters, whatever `data` holds; "" for 30
// bytes or fewer.
std::string decryptField(const Bytes& data);

struct DecryptedPlaintext {
    Bytes plaintext;
    // CONTROLLED: how many 46102 records were met; the caller logs one "X_FN_SID:" line each.
    int sidRecords = 0;
    // TRUSTED: the collected digest does not match the joined block, which is then returned
    // as it is, header and padding included; the call still succeeds and the caller warns.
    bool digestMismatch = false;
};

// The plaintext inside the decrypted bytes of a B6 reply (first byte skipped, the rest TLV).
// CONTROLLED: the value of the last 2122 > 46100 > 46102 record. TRUSTED: the 46111 parts,
// `extra`, then the 46112 parts of every 2122 > 46110; when their SHA-256 equals the 46113
// digest, the 14-byte framed-block header is dropped and the rest cut to the block's length
// field (never lengthened). Records that do not parse contribute nothing.
DecryptedPlaintext unwrapDecryptResult(const Bytes& decrypted, const Bytes& extra, CryptoProtocol type);

}  // namespace qarn
