// The DT file header (form A "ZKFH" and form B "AFEF"), the AFCH cipher header with its key,
// ZKIKPM and PK records, record ids, and the recovery of a file's data cipher.
#include "engine/header.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "engine/engine.h"
#include "engine/key_bytes.h"
#include "engine/password.h"
#include "engine/serverkey.h"
#include "platform/crypt.h"
#include "platform/guid.h"
#include "platform/text.h"
#include "platform/winerror.h"

namespace zkafe {

using keybytes::Get16;
using keybytes::Get32;
using keybytes::Inside;
using keybytes::Put16;
using keybytes::Put32;

namespace {

// Floor for the caller's PK buffer. The size really written is worked out separately in
// _CreateKeyRecord and is at most kPkRecordSize.
constexpr uint32_t kPkRecordMinCapacity = 310;
// A PK record starts with a 4-byte record size and a 2-byte blob length; the blob follows at 6.
constexpr uint32_t kPkBlobOffset = 6;
// The used part of a cipher header: everything up to the PK blob.
constexpr uint32_t kCipherHeaderFixedPart = afch::kPkRecord + kPkBlobOffset;  // 288
// Packed without padding: type (2), length (4), offset (4) and flags (4).
constexpr uint32_t kSectionDescriptorSize = 14;
constexpr uint32_t kAfefFixedSize = 16;
// "AFEV", a 4-byte digest length, the 16-byte MD5 and 8 bytes left zero.
constexpr uint32_t kVerificationSize = 32;
constexpr uint16_t kSectionCipherHeader = 0;
constexpr uint16_t kSectionAccess = 1;
constexpr uint16_t kSectionVerification = 2;

// The message by which a content key is asked of a provider.
constexpr zkplat::Guid kKeyRequestMessage = {{0x5F, 0x55, 0x24, 0x2C, 0x05, 0xDC, 0x0A, 0x73, 0x57,
                                              0xC0, 0x43, 0x0E, 0x3F, 0x54, 0x1B, 0x89}};
constexpr uint32_t kKeyRequestType = 9;
constexpr uint32_t kKeyRequestSubtype = 2;

// Callers return this value from failure paths, so a last error of 0 must not come out as success;
// it becomes kEFail instead.
uint32_t LastErrorHr() {
    const uint32_t code = zkplat::HResultFromWin32(zkplat::GetLastError());
    return code != 0 ? code : zkplat::kEFail;
}

bool HasMagic(std::span<const uint8_t> bytes, const char* magic) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

// Rounds up to a multiple of alignment, for example 50 at 16: 65 / 16 = 4, giving 64. Alignment
// must not be 0, which is why CreateAccessDtFileHeader replaces 0 with 16 before calling.
uint32_t RoundUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The first section of a type in an AFEF container, with every field checked against the
// bytes present. The search stops at the first descriptor of that type.
std::optional<DtAccessSection> FindSection(std::span<const uint8_t> dt, uint16_t type) {
    if (!HasMagic(dt, "AFEF") || dt.size() < kAfefFixedSize) return std::nullopt;
    const uint32_t count = Get32(dt.data() + 12);
    // Dividing the space instead of multiplying the count keeps a huge count from wrapping. A
    // container of 58 bytes leaves 42 after the fixed part, so it can hold at most 3 descriptors.
    if (count > (dt.size() - kAfefFixedSize) / kSectionDescriptorSize) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* d = dt.data() + kAfefFixedSize + i * kSectionDescriptorSize;
        DtSectionDescriptor desc;
        desc.type = Get16(d);
        desc.length = Get32(d + 2);
        desc.offset = Get32(d + 6);
        desc.flags = Get32(d + 10);
        if (desc.type != type) continue;
        // A match whose range leaves the container ends the search with no result; a later
        // descriptor of the same type is not tried.
        if (!Inside(dt.size(), desc.offset, desc.length)) return std::nullopt;
        // The section is a view into dt, not a copy, so the caller must keep those bytes alive
        // while using it.
        return DtAccessSection{dt.subspan(desc.offset, desc.length), desc};
    }
    return std::nullopt;
}

// Process-wide state of the record ids.
struct RecordIdState {
    // Guards all the fields below. The tag is chosen once and stays the same for the life of the
    // process, while counter and random advance with each id.
    std::mutex mutex;
    bool started = false;
    uint16_t tag = 0;
    uint16_t counter = 0;
    std::mt19937 random;
};
RecordIdState& RecordIds() {
    static RecordIdState state;
    return state;
}

// Writes the first AFCH fields of a new cipher header.
void StartCipherHeader(uint8_t* h) {
    std::memcpy(h + afch::kMagic, "AFCH", 4);
    Put16(h + afch::kVersion, 2);
    Put16(h + afch::kAlgorithm, kCodeAes256);
    Put16(h + afch::kUnitExponent, 12);
}

}  // namespace

uint32_t Lookup2Hash(const uint8_t* k, size_t length, uint32_t initval) {
    // Bob Jenkins' lookup2 hash(): three 32-bit words mixed per 12-byte block, the length
    // added into c before the tail.
    // clang-format off
    auto mix = [](uint32_t& a, uint32_t& b, uint32_t& c) {
        // Unsigned wraparound is part of the hash. The steps feed each other, so their order and
        // shift amounts must stay as they are or the results change.
        a -= b; a -= c; a ^= (c >> 13);
        b -= c; b -= a; b ^= (a << 8);
        c -= a; c -= b; c ^= (b >> 13);
        a -= b; a -= c; a ^= (c >> 12);
        b -= c; b -= a; b ^= (a << 16);
        c -= a; c -= b; c ^= (b >> 5);
        a -= b; a -= c; a ^= (c >> 3);
        b -= c; b -= a; b ^= (a << 10);
        c -= a; c -= b; c ^= (b >> 15);
    };
    // clang-format on
    auto word = [](const uint8_t* p) { return Get32(p); };
    uint32_t a = 0x9e3779b9u;  // the golden ratio
    uint32_t b = 0x9e3779b9u;
    uint32_t c = initval;
    size_t len = length;
    // A 16-byte GUID takes one round here and leaves 4 bytes, so the switch enters at case 4 and
    // falls through to case 1, adding the last four bytes to a in little-endian order.
    while (len >= 12) {
        a += word(k);
        b += word(k + 4);
        c += word(k + 8);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    c += static_cast<uint32_t>(length);
    // clang-format off
    switch (len) {
        case 11: c += static_cast<uint32_t>(k[10]) << 24; [[fallthrough]];
        case 10: c += static_cast<uint32_t>(k[9]) << 16; [[fallthrough]];
        case 9: c += static_cast<uint32_t>(k[8]) << 8; [[fallthrough]];
        // the first byte of c is reserved for the length
        case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
        case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
        case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
        case 5: b += k[4]; [[fallthrough]];
        case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
        case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
        case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
        case 1: a += k[0]; break;
        default: break;
    }
    // clang-format on
    mix(a, b, c);
    return c;
}

// An id is four 16-bit fields: process tag, clock seconds, counter and a random value. The lock
// covers both the one-time seeding and the drawing, so two threads cannot take the same counter
// value.
bool CreateRecordId(uint8_t out[8]) {
    if (out == nullptr) return false;
    RecordIdState& s = RecordIds();
    std::lock_guard lock(s.mutex);
    if (!s.started) {
        std::random_device device;
        s.random.seed(
            (static_cast<uint64_t>(device()) << 32) ^ device() ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        zkplat::Guid guid;
        if (zkplat::UuidCreate(&guid) == zkplat::kRpcSOk) {
            // Hashing a new GUID folds its 16 bytes into the 16-bit tag; without a GUID the tag is
            // simply random.
            s.tag = static_cast<uint16_t>(Lookup2Hash(guid.bytes.data(), guid.bytes.size(), 37634));
        } else {
            s.tag = static_cast<uint16_t>(s.random());
        }
        s.counter = static_cast<uint16_t>(s.random());
        s.started = true;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    Put16(out, s.tag);
    // Keeps the low 16 bits, so the field repeats after 65536 seconds, about 18 hours. For example
    // 1700000000 is 0x6553F100 and is stored as 0xF100.
    Put16(out + 2, static_cast<uint16_t>(seconds));
    // Stores the value before the increment and wraps to 0 after 65535; within one second this
    // field is what tells ids apart.
    Put16(out + 4, s.counter++);
    Put16(out + 6, static_cast<uint16_t>(s.random()));
    return true;
}

// Draws a new content key into keyBuffer, gives it an id in keyRecord and wraps the key for the
// server in pkRecord. The key stays in keyBuffer in the clear, also when a later step fails, so
// the caller has to look after it.
uint32_t _CreateKeyRecord(uint32_t keySize, uint8_t* keyBuffer, std::span<uint8_t> keyRecord,
                          std::span<uint8_t> pkRecord) {
    if (keyBuffer == nullptr || keyRecord.data() == nullptr || pkRecord.data() == nullptr) {
        ReportError("[zkafe::_CreateKeyRecord]* Invalid arg");
        return zkplat::kEInvalidArg;
    }
    if (keyRecord.size() < kKeyRecordSize || pkRecord.size() < kPkRecordMinCapacity) {
        ReportError("[zkafe::_CreateKeyRecord]* Buffer is too small");
        return zkplat::kEInvalidArg;
    }
    if (keySize == 0) {
        ReportError("[zkafe::_CreateKeyRecord]* Invalid buffer");
        return zkplat::kEInvalidArg;
    }
    // The limit bounds the copy into the key block below: the key starts at byte 12, so 64 bytes
    // end at 76.
    if (keySize > 64) {
        ReportError("[zkafe::_CreateKeyRecord]* Invalid key size");
        return zkplat::kEInvalidArg;
    }
    const uint32_t random = zkplat::CryptRandom(keyBuffer, keySize);
    if (random != 0) {
        ReportError("[zkafe::_CreateKeyRecord]* Could not generate random number. err[0x%08X]",
                    random);
        return random;
    }

    zkplat::Guid keyId;
    const uint32_t sequential = zkplat::UuidCreateSequential(&keyId);
    // A local-only answer means the id is not guaranteed unique beyond this computer, so a plain
    // UUID is tried instead. If that is local-only too, the event is logged and the id is still
    // used; another error stops the call.
    if (sequential == zkplat::kRpcSUuidLocalOnly) {
        const uint32_t plain = zkplat::UuidCreate(&keyId);
        if (plain == zkplat::kRpcSUuidLocalOnly) {
            ReportError("[zkafe::_CreateKeyRecord]* Cannot generate unique key id.");
        } else if (plain != zkplat::kRpcSOk) {
            ReportError("[zkafe::_CreateKeyRecord]* Cannot generate key id. err[%d]", plain);
            return zkplat::kEUnexpected;
        }
    }
    Put16(keyRecord.data(), kKeyRecordSize);
    // _PopulateCipherHeader reads the id back from this same offset, 118, so the two places must
    // change together.
    std::memcpy(keyRecord.data() + 118, keyId.bytes.data(), 16);

    uint8_t block[kKeyBlockSize] = {};
    // The block holds the key in the clear. The destructor wipes it on each way out of the
    // function, including the early return when protection fails.
    struct Wipe {
        uint8_t* p;
        ~Wipe() { zkplat::SecureZero(p, kKeyBlockSize); }
    } wipe{block};
    // Block layout: its own size, a zero word, the key size, then the key. The bytes after a
    // shorter key stay zero.
    Put32(block, kKeyBlockSize);
    Put32(block + 4, 0);
    Put32(block + 8, keySize);
    std::memcpy(block + 12, keyBuffer, keySize);

    const uint32_t recordSize = std::min<uint32_t>(kPkRecordSize, pkRecord.size());
    const uint32_t blobCapacity = recordSize - kPkBlobOffset;
    std::memset(pkRecord.data(), 0, recordSize);
    // This is the size of the whole record, not of the part in use. A shortened form B header
    // keeps the value, so the reader has to limit it to the bytes present.
    Put32(pkRecord.data(), recordSize);
    CZKClientExtract* server = ServerKey();
    if (server != nullptr && server->HasPublicKey()) {
        // Passed in as the room for the blob and then stored as the blob's length in the record.
        uint32_t blobLength = blobCapacity;
        if (!server->_CcProtectByServerKey(block, kKeyBlockSize, pkRecord.data() + kPkBlobOffset,
                                           &blobLength)) {
            // Taken first, before the clearing and reporting below can change the thread's last
            // error.
            const uint32_t err = LastErrorHr();
            std::memset(pkRecord.data() + kPkBlobOffset, 0, blobCapacity);
            ReportError("[zkafe::_CreateKeyRecord]* Could not protect a new key. err[0x%08X]", err);
            return err;
        }
        Put16(pkRecord.data() + 4, static_cast<uint16_t>(blobLength));
    } else {
        // Without a public key the blob is all zeros but is recorded at full capacity, so
        // CreateAccessDtFileHeader keeps the whole area rather than cutting it off.
        Put16(pkRecord.data() + 4, static_cast<uint16_t>(blobCapacity));
    }
    return 0;
}

// Draws a new salt and derives two values from password and salt: H, written to hash as a 4-byte
// length plus digest, and K, written to keyId. Finally it makes the record id. The 4 + 20 minimum
// is the length word plus a SHA-1 digest.
uint32_t _CreateKeyProtectedRecord(std::span<const uint8_t> passwordBytes, uint32_t saltLength,
                                   uint8_t* salt, uint8_t* hash, uint32_t hashCapacity,
                                   uint8_t recordId[8], uint8_t keyId[16]) {
    if (passwordBytes.empty() || salt == nullptr || saltLength == 0 || hash == nullptr ||
        hashCapacity < 4 + 20 || recordId == nullptr || keyId == nullptr) {
        ReportError("[zkafe::_CreateKeyProtectedRecord]* Invalid arg");
        return zkplat::kEInvalidArg;
    }
    zkplat::ZkCryptContext crypt;
    const uint32_t random = crypt.Random(saltLength, salt);
    if (random != 0) {
        ReportError(
            "[zkafe::_CreateKeyProtectedRecord]* Could not generate random data. err[0x%08X]",
            random);
        return random;
    }

    using Op = zkplat::ZkCryptContext::HashOperation;
    // Hash H: SHA-1 over the password bytes, then the salt.
    uint8_t digest[64] = {};
    // The room left after the length word, at most the size of digest: the 68-byte buffer of
    // _PopulateCipherHeader gives 64.
    uint32_t digestLength = static_cast<uint32_t>(std::min<size_t>(hashCapacity - 4, 64));
    // The first operation picks the algorithm and takes the password, the next adds the salt, and
    // a last call with no input but an output buffer finishes the digest. The order matters, since
    // salt before password would give another value.
    if (!crypt.Hash(Op::kHashSha1, passwordBytes.data(), passwordBytes.size(), nullptr, nullptr) ||
        !crypt.Hash(Op::kHashContinue, salt, saltLength, nullptr, nullptr)) {
        const uint32_t err = LastErrorHr();
        ReportError("[zkafe::_CreateKeyProtectedRecord]* Could not generate hash. err[0x%08X]",
                    err);
        return err;
    }
    if (!crypt.Hash(Op::kHashContinue, nullptr, 0, digest, &digestLength)) {
        const uint32_t err = LastErrorHr();
        ReportError(
            "[zkafe::_CreateKeyProtectedRecord]* Could not generate complete hash. err[0x%08X]",
            err);
        return err;
    }
    Put32(hash, digestLength);
    std::memcpy(hash + 4, digest, digestLength);
    zkplat::SecureZero(digest, sizeof digest);

    // Password key id K: MD5 over the password bytes, then the salt.
    uint32_t keyIdLength = 16;
    if (!crypt.Hash(Op::kHashMd5, passwordBytes.data(), passwordBytes.size(), nullptr, nullptr) ||
        !crypt.Hash(Op::kHashContinue, salt, saltLength, nullptr, nullptr)) {
        const uint32_t err = LastErrorHr();
        ReportError("[zkafe::_CreateKeyProtectedRecord]* Could not generate key id. err[0x%08X]",
                    err);
        return err;
    }
    if (!crypt.Hash(Op::kHashContinue, nullptr, 0, keyId, &keyIdLength)) {
        const uint32_t err = LastErrorHr();
        ReportError(
            "[zkafe::_CreateKeyProtectedRecord]* Could not generate complete key id. "
            "err[0x%08X]",
            err);
        return err;
    }
    if (!CreateRecordId(recordId)) {
        ReportError("[zkafe::_CreateKeyProtectedRecord]* Could not generate record id");
        return kStatusUnsuccessful;
    }
    return 0;
}

// Fills a cipher header that the caller has zeroed and begun with StartCipherHeader: new content
// key and id, IV, password record if there is a password, and the PK record last. After a failure
// the header may be partly filled and must be thrown away, as both callers do.
uint32_t _PopulateCipherHeader(std::span<uint8_t> cipherHeader, uint32_t keySize,
                               uint32_t entropySize, const char* password) {
    if (cipherHeader.size() < kCipherHeaderSize) {
        ReportError("[zkafe::_PopulateCipherHeader]* Invalid arg");
        return zkplat::kEInvalidArg;
    }
    uint8_t* h = cipherHeader.data();
    Put16(h + afch::kKeyRecord, kKeyRecordSize);
    Put16(h + afch::kSaltLength, 16);

    ZkikpmWorkingArea area;
    area.key.blobSize = AfeKeyBlob::kBlobSize;
    area.key.keyLength = keySize;
    uint8_t keyRecord[kKeyRecordSize] = {};
    uint8_t pkRecord[kPkRecordSize] = {};

    if (keySize > 64) {
        ReportError("[zkafe::_PopulateCipherHeader]* Invalid key size");
        return zkplat::kEInvalidArg;
    }
    if (entropySize > 16) {
        ReportError("[zkafe::_PopulateCipherHeader]* Invalid entropy size");
        return zkplat::kEInvalidArg;
    }
    uint32_t rc = _CreateKeyRecord(keySize, area.key.key, keyRecord, pkRecord);
    if (rc != 0) return rc;

    // All 16 bytes are stored whatever the entropy size. With a size of 8, the header gets 8
    // random bytes, 8 zeros and an IV length of 8; the reader copies 8 into a zeroed array and
    // arrives at the same IV.
    uint8_t iv[16] = {};
    if (entropySize != 0) {
        rc = zkplat::CryptRandom(iv, entropySize);
        if (rc != 0) {
            ReportError(
                "[zkafe::_PopulateCipherHeader]* Could not generate random data. err[0x%08X]", rc);
            return rc;
        }
    }
    Put16(h + afch::kIvLength, static_cast<uint16_t>(entropySize));
    std::memcpy(h + afch::kKeyId, keyRecord + 118, 16);
    std::memcpy(h + afch::kIv, iv, sizeof iv);

    // An empty password counts as none: it could never be used to recover the key.
    if (password != nullptr && *password != '\0') {
        const zkplat::SecretBytes passwordBytes(zkplat::Utf16LeBytes(password, true));
        uint8_t hash[4 + 64] = {};
        rc = _CreateKeyProtectedRecord(passwordBytes, 16, area.salt, hash, sizeof hash,
                                       area.recordId, area.keyId);
        if (rc == 0) {
            area.saltLength = 16;
            // hash begins with the digest length, 20 for SHA-1; the minimum keeps the copy inside
            // area.hash.
            area.hashLength = std::min<uint32_t>(Get32(hash), sizeof area.hash);
            std::memcpy(area.hash, hash + 4, area.hashLength);
            zkplat::SecureZero(hash, sizeof hash);
            rc = _ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD(
                kAlgAes256Cbc, area, cipherHeader.subspan(afch::kZkikpm, kZkikpmRecordSize));
        }
        zkplat::SecureZero(hash, sizeof hash);
    }
    if (rc == 0) std::memcpy(h + afch::kPkRecord, pkRecord, kPkRecordSize);
    return rc;
}

// Builds form A: "ZKFH", the cipher header at offset 4, and zeros up to the fixed total size. It
// asks for a 32-byte key, as AES-256 needs, and a full 16-byte IV. *out changes only on success.
uint32_t CreateDtFileHeader(const char* password, std::vector<uint8_t>* out) {
    if (out == nullptr) return zkplat::kEInvalidArg;
    std::vector<uint8_t> header(kDtFileHeaderMaxSize, 0);
    std::memcpy(header.data(), "ZKFH", 4);
    StartCipherHeader(header.data() + 4);
    const uint32_t rc =
        _PopulateCipherHeader(std::span(header).subspan(4, kCipherHeaderSize), 32, 16, password);
    if (rc != 0) return rc;
    *out = std::move(header);
    return 0;
}

// Builds form B in an order that matters: cipher header, plain access section, assembled
// container, digest over it, and only then encryption of the access section. A null accountId
// leaves that section out. *out changes only on success.
uint32_t CreateAccessDtFileHeader(const char* password, const char* accountId, uint32_t alignment,
                                  std::vector<uint8_t>* out) {
    if (out == nullptr) return zkplat::kEInvalidArg;
    if (alignment == 0) alignment = 16;
    std::vector<uint8_t> cipher(kCipherHeaderSize, 0);
    StartCipherHeader(cipher.data());
    uint32_t rc = _PopulateCipherHeader(cipher, 32, 16, password);
    if (rc != 0) return rc;

    // Cipher header section: only the used part (the PK blob ends it).
    const uint32_t blobLength =
        std::min<uint32_t>(Get16(cipher.data() + afch::kPkRecord + 4), kPkBlobCapacity);
    // For a 250-byte blob this is 288 + 250 = 538 bytes, and alignment 16 makes the section 544.
    const uint32_t cipherUsed = kCipherHeaderFixedPart + blobLength;
    const uint32_t cipherSection = RoundUp(cipherUsed, alignment);

    // Access section: identifier entry and password digest entry.
    std::vector<uint8_t> access;
    if (accountId != nullptr) {
        const size_t textLength = std::strlen(accountId);
        // The text length is stored in a single byte ahead of the text, so 255 is the most it can
        // express.
        if (textLength > 255) return zkplat::kEInvalidArg;
        // One length byte plus the text, but at least 2, so an empty id still takes two zero
        // bytes.
        const uint32_t idLength = std::max<uint32_t>(static_cast<uint32_t>(textLength) + 1, 2);
        // 24 is a 12-byte start plus two 6-byte entry descriptors; 20 is the digest entry, a
        // length word and an MD5. A 5-character id gives 24 + 6 + 20 = 50, padded to 64 at
        // alignment 16, with the digest entry at 30.
        const uint32_t dataLength = 24 + idLength + 20;
        access.assign(RoundUp(dataLength, alignment), 0);
        uint8_t* a = access.data();
        std::memcpy(a, "AFAH", 4);
        Put16(a + 4, 1);
        Put16(a + 6, 0);
        Put32(a + 8, 2);
        Put16(a + 12, 1);
        Put32(a + 14, idLength);
        Put16(a + 18, 2);
        Put32(a + 20, 20);
        a[24] = static_cast<uint8_t>(textLength);
        std::memcpy(a + 25, accountId, textLength);
        uint8_t* digestEntry = a + 24 + idLength;
        Put32(digestEntry, 16);
        // A missing password is hashed as empty text, so the entry is present either way.
        rc = zkplat::CryptMd5OfText(password != nullptr ? password : "", digestEntry + 4, 16);
        if (rc != 0) return rc;
    }

    const uint32_t count = access.empty() ? 2 : 3;
    const uint32_t fixed = kAfefFixedSize + count * kSectionDescriptorSize;
    // Added up in 64 bits so that the sum cannot wrap past the size check below.
    const uint64_t total =
        static_cast<uint64_t>(fixed) + cipherSection + kVerificationSize + access.size();
    if (total > kDtFileHeaderMaxSize) return kStatusInsufficientResources;

    std::vector<uint8_t> dt(total, 0);
    uint8_t* d = dt.data();
    std::memcpy(d, "AFEF", 4);
    Put32(d + 4, static_cast<uint32_t>(total));
    Put32(d + 8, 2);
    Put32(d + 12, count);
    uint32_t offset = fixed;
    // Writes one descriptor, returns the section's offset and moves on by its length, so the calls
    // must follow the order of the sections in the file. With three sections the first starts at
    // 16 + 3 * 14 = 58; if it is 544 long, verification starts at 602 and access at 634.
    auto describe = [&](uint32_t index, uint16_t type, uint32_t length) {
        uint8_t* desc = d + kAfefFixedSize + index * kSectionDescriptorSize;
        Put16(desc, type);
        Put32(desc + 2, length);
        Put32(desc + 6, offset);
        Put32(desc + 10, 0);
        const uint32_t at = offset;
        offset += length;
        return at;
    };
    const uint32_t cipherAt = describe(0, kSectionCipherHeader, cipherSection);
    const uint32_t verifyAt = describe(1, kSectionVerification, kVerificationSize);
    // Zero can stand for "no access section", because a real one always starts behind the fixed
    // part.
    const uint32_t accessAt =
        access.empty() ? 0 : describe(2, kSectionAccess, static_cast<uint32_t>(access.size()));
    // Copies only the used part; the padding up to the alignment stays zero.
    std::memcpy(d + cipherAt, cipher.data(), cipherUsed);
    std::memcpy(d + verifyAt, "AFEV", 4);
    Put32(d + verifyAt + 4, 16);
    if (!access.empty()) std::memcpy(d + accessAt, access.data(), access.size());
    // This plain copy holds the password's MD5 and is no longer needed once the section is in dt.
    zkplat::SecureZero(access.data(), access.size());

    // The digest covers the container with this field and the access flags still zero.
    rc = zkplat::CryptMd5(dt.data(), dt.size(), d + verifyAt + 8, 16);
    if (rc != 0) return rc;

    if (accessAt != 0) {
        std::unique_ptr<AfeDataContext> ctx;
        // _PopulateCipherHeader does not hand back the content key, so it is recovered from the
        // finished container by the path that opens a file, here with the default provider.
        const auto found = FindCipherHeader(dt);
        if (!found) return kStatusInternalError;
        rc = _GetAfeStreamCipherInfoPtr(*found, &ctx, nullptr);
        if (rc != 0) return rc;
        // The access section is last, so it reaches to the end of the container. It is encrypted
        // in place; the default alignment of 16 makes it whole AES blocks, for example 64 bytes as
        // four.
        uint32_t length = static_cast<uint32_t>(dt.size() - accessAt);
        rc = AFE_EncryptData(ctx.get(), d + accessAt, length, d + accessAt, &length);
        if (rc != 0) return rc;
        // Sets the flags of descriptor 2, the access section, now that its bytes are encrypted.
        Put32(d + kAfefFixedSize + 2 * kSectionDescriptorSize + 10, 1);
    }
    *out = std::move(dt);
    return 0;
}

std::optional<std::span<const uint8_t>> FindCipherHeader(std::span<const uint8_t> dtHeader) {
    if (HasMagic(dtHeader, "ZKFH")) {
        // HasMagic has already required 4 bytes, so the subtraction cannot go below zero. A
        // cut-off file gives a shorter span, which _GetAfeStreamCipherInfoPtr checks before
        // reading its fields. The span points into dtHeader.
        return dtHeader.subspan(4, std::min<size_t>(kCipherHeaderSize, dtHeader.size() - 4));
    }
    if (auto section = FindSection(dtHeader, kSectionCipherHeader)) return section->data;
    return std::nullopt;
}

// Returns the section as stored, with its descriptor. Nothing is decrypted here; flags of 1 tell
// the caller that the bytes are encrypted.
std::optional<DtAccessSection> FindAccessSection(std::span<const uint8_t> dtHeader) {
    return FindSection(dtHeader, kSectionAccess);
}

// True when the record names one of the two password ciphers and has a salt. A zero-filled record
// has algorithm 0 and therefore counts as having no password.
bool RecordHasPassword(std::span<const uint8_t> record) {
    if (record.size() < zkikpm::kSaltLength + 2) return false;
    const uint32_t algorithm = Get32(record.data() + zkikpm::kAlgorithm);
    return (algorithm == kAlgAes256Cbc || algorithm == kAlg3DesCbc) &&
           Get16(record.data() + zkikpm::kSaltLength) != 0;
}

// Turns a stored cipher header into a keyed data context: checks the fields, gets the content key
// from the provider, copies the IV and sets up the cipher. A null provider means the default
// CKeyProvider. *out is assigned only on success.
uint32_t _GetAfeStreamCipherInfoPtr(std::span<const uint8_t> cipherHeader,
                                    std::unique_ptr<AfeDataContext>* out, IKeyProvider* provider) {
    if (out == nullptr) return kStatusInvalidParameter;
    const uint8_t* h = cipherHeader.data();
    if (cipherHeader.size() < afch::kIv || Get16(h + afch::kVersion) != 2) {
        return kStatusDecryptionFailed;
    }
    const uint16_t code = Get16(h + afch::kAlgorithm);
    uint32_t unitExponent = Get16(h + afch::kUnitExponent);
    // An exponent of 0 is read as 12, that is 4096-byte units.
    if (unitExponent == 0) unitExponent = 12;
    // A data unit must fit the 32-bit unit size.
    if (unitExponent > 31) return kStatusDecryptionFailed;

    auto info = std::make_unique<AfeStreamCipherInfo>();
    info->algorithmCode = code;
    info->unitExponent = unitExponent;
    const AfeAlgorithm* row = AlgorithmForCode(code);

    // Pass-through codes need no key, so the key records are neither required nor read, and the
    // info keeps its empty key and zero IV.
    if (!IsPassThroughCode(code)) {
        if (row == nullptr) return zkplat::kEFail;
        // Key record, ZKIKPM record and the PK record's size field must be present.
        if (cipherHeader.size() < afch::kPkRecord + 4) return kStatusDecryptionFailed;
        const uint32_t pkSize = Get32(h + afch::kPkRecord);
        // The size field comes from the file and bounds the copy into request below, so it is
        // checked before use.
        if (pkSize > kPkRecordSize) return kStatusDecryptionFailed;
        std::memcpy(info->keyId, h + afch::kKeyId, 16);

        // The PK record as stored; a shortened header (form B) holds fewer bytes than the
        // record's size field says, and only those are sent.
        uint8_t request[kKeyRequestSize] = {};
        std::memcpy(request, h + afch::kKeyRecord, kKeyRecordSize);
        // For a form B section of 544 bytes, 544 - 282 = 262 bytes are present even though the
        // size field gives the full record; the rest of the request stays zero.
        const size_t pkPresent = std::min<size_t>(pkSize, cipherHeader.size() - afch::kPkRecord);
        std::memcpy(request + kKeyRecordSize, h + afch::kPkRecord, pkPresent);

        AfeKeyBlob blob;
        // Set beforehand so that the provider, and the serialized reply buffer, carry the key size
        // the algorithm expects.
        blob.keyLength = row->keySize;
        CKeyProvider defaultProvider;
        IKeyProvider* keys = provider != nullptr ? provider : &defaultProvider;
        // RecoverKey is tried first. Only if it returns nonzero is the same provider sent the key
        // request message, with the key and PK records as input and the blob as reply; a negative
        // status then means failure.
        if (keys->RecoverKey(cipherHeader, &blob) != 0) {
            uint8_t reply[AfeKeyBlob::kBlobSize] = {};
            blob.Serialize(reply);
            uint32_t replyLength = sizeof reply;
            const int32_t status =
                keys->SendMessage(kKeyRequestMessage, kKeyRequestType, kKeyRequestSubtype, request,
                                  kKeyRequestSize, reply, &replyLength);
            blob = AfeKeyBlob::Parse(reply);
            zkplat::SecureZero(reply, sizeof reply);
            if (status < 0) {
                blob.Clear();
                return kStatusDecryptionFailed;
            }
        }
        // The length may come from a provider's reply, so it is held to the size of the key array
        // before anything uses it.
        if (blob.keyLength > sizeof blob.key) {
            blob.Clear();
            return kStatusDecryptionFailed;
        }
        // From here the info owns the key, and its destructor clears it on the failure returns
        // below. The local copy is cleared at once.
        info->keyBlob = blob;
        blob.Clear();

        const uint16_t ivLength = Get16(h + afch::kIvLength);
        if (ivLength > 16) return kStatusDecryptionFailed;
        info->ivLength = ivLength;
        // A shorter IV is completed by the zeros already in info->iv.
        std::memcpy(info->iv, h + afch::kIv, ivLength);
        info->reserved1 = Get16(h + afch::kReserved1);
        info->reserved2 = Get16(h + afch::kReserved2);
    }

    auto ctx = std::make_unique<AfeDataContext>();
    // The info moves into the context before setup because the context keeps a plain pointer to
    // it. The move does not change the object's address, but leaves the local `info` null, hence
    // ownedInfo.get() below.
    ctx->ownedInfo = std::move(info);
    const uint32_t capacity = AfeDataContextSize(ctx->ownedInfo.get());
    if (!AfeInitDataContext(ctx->ownedInfo.get(), ctx.get(), capacity)) return zkplat::kEFail;
    *out = std::move(ctx);
    return 0;
}

}  // namespace zkafe
