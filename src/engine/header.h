// The DT file header every encrypted file carries (form A "ZKFH" and form B "AFEF"), the
// AFCH cipher header inside it with its key, ZKIKPM and PK records, record ids, and the
// recovery of a file's data cipher from a stored header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/cipher.h"
#include "engine/interfaces.h"

namespace zkafe {

constexpr uint32_t kDtFileHeaderMaxSize = 960;
// The longest DT file header a reader of either container format takes (the layered
// format's field for it); a longer stored length is a damaged container.
constexpr uint32_t kDtFileHeaderReadLimit = 2048;
constexpr uint32_t kCipherHeaderSize = 932;
constexpr uint32_t kKeyRecordSize = 134;
constexpr uint32_t kZkikpmRecordSize = 114;
constexpr uint32_t kPkRecordSize = 650;
constexpr uint32_t kPkBlobCapacity = 644;
constexpr uint32_t kKeyBlockSize = 76;
constexpr uint32_t kKeyRequestSize = 784;

// Offsets inside the AFCH cipher header.
namespace afch {
constexpr uint32_t kMagic = 0;
constexpr uint32_t kVersion = 4;
constexpr uint32_t kAlgorithm = 8;
constexpr uint32_t kReserved1 = 10;
constexpr uint32_t kReserved2 = 12;
constexpr uint32_t kUnitExponent = 14;
constexpr uint32_t kIvLength = 16;
constexpr uint32_t kIv = 18;
constexpr uint32_t kKeyRecord = 34;
constexpr uint32_t kKeyId = 152;
constexpr uint32_t kZkikpm = 168;
constexpr uint32_t kSaltLength = 264;
constexpr uint32_t kPkRecord = 282;
}  // namespace afch

// Offsets inside the ZKIKPM record.
namespace zkikpm {
constexpr uint32_t kAlgorithm = 0;
constexpr uint32_t kKeyLength = 4;
constexpr uint32_t kProtectedLength = 6;
constexpr uint32_t kEncryptedKey = 8;
constexpr uint32_t kRecordId = 72;
constexpr uint32_t kPasswordKeyId = 80;
constexpr uint32_t kSaltLength = 96;
constexpr uint32_t kSalt = 98;
}  // namespace zkikpm

// A section descriptor of a form B header.
struct DtSectionDescriptor {
    uint16_t type = 0;
    uint32_t length = 0;
    uint32_t offset = 0;
    uint32_t flags = 0;
};

// Form A: 960 bytes. Password (UTF-8) may be null: the ZKIKPM record then stays empty.
uint32_t CreateDtFileHeader(const char* password, std::vector<uint8_t>* out);
// Form B with an access section for the account identifier (when given).
uint32_t CreateAccessDtFileHeader(const char* password, const char* accountId, uint32_t alignment,
                                  std::vector<uint8_t>* out);

// The cipher header inside a DT file header, bounded by the bytes present; none for another
// magic or a section that does not lie inside the header.
std::optional<std::span<const uint8_t>> FindCipherHeader(std::span<const uint8_t> dtHeader);

struct DtAccessSection {
    std::span<const uint8_t> data;
    DtSectionDescriptor descriptor;
};
std::optional<DtAccessSection> FindAccessSection(std::span<const uint8_t> dtHeader);

// Fills a 932-byte cipher header whose first fields (magic, version, algorithm, unit
// exponent) are set: key record, IV, password protection, PK record.
uint32_t _PopulateCipherHeader(std::span<uint8_t> cipherHeader, uint32_t keySize,
                               uint32_t entropySize, const char* password);

// A fresh content key of keySize random bytes, its key id in the key record (at 118) and
// the PK record made for the server key when one is loaded.
uint32_t _CreateKeyRecord(uint32_t keySize, uint8_t* keyBuffer, std::span<uint8_t> keyRecord,
                          std::span<uint8_t> pkRecord);

// Salt, hash H, password key id K and record id for a password given as UTF-16LE bytes with
// terminator. hash receives u32 length then the 20 bytes; the others their 16 / 8 bytes.
uint32_t _CreateKeyProtectedRecord(std::span<const uint8_t> passwordBytes, uint32_t saltLength,
                                   uint8_t* salt, uint8_t* hash, uint32_t hashCapacity,
                                   uint8_t recordId[8], uint8_t keyId[16]);

// 8 bytes: process tag, time, counter, random (four u16), made under a process-wide mutex.
bool CreateRecordId(uint8_t out[8]);

// Bob Jenkins' lookup2 hash on 32-bit words.
uint32_t Lookup2Hash(const uint8_t* data, size_t length, uint32_t initval);

// The data cipher of a stored cipher header: a keyed data context that owns its info.
// The content key comes from the provider, or a CKeyProvider when none is given.
uint32_t _GetAfeStreamCipherInfoPtr(std::span<const uint8_t> cipherHeader,
                                    std::unique_ptr<AfeDataContext>* out, IKeyProvider* provider);

// True when the ZKIKPM record names algorithm 3 or 4 and a non-zero salt length.
bool RecordHasPassword(std::span<const uint8_t> zkikpmRecord);

}  // namespace zkafe
