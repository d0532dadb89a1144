// Password protection of content keys (the ZKIKPM record), password checks, the process's
// list of known passwords, the key cache and the key provider that reads both.
#include "engine/password.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "engine/engine.h"
#include "engine/header.h"
#include "engine/key_bytes.h"
#include "platform/crypt.h"
#include "platform/secure_memory.h"
#include "platform/text.h"
#include "platform/winerror.h"

namespace zkafe {

using keybytes::Get16;
using keybytes::Get32;
using keybytes::Put16;
using keybytes::Put32;

namespace {

// Line numbers of the support reports of this file (one per reporting place).
enum SupportLine : uint32_t {
    // The values count up from 4101 in declaration order, so kLineKeyTooSmall is 4102 and
    // kLineSendNotFound is 4126. An enumerator put in the middle shifts the numbers of those after
    // it in later reports.
    kLineKeyInvalid = 4101,
    kLineKeyTooSmall,
    kLineIvInvalid,
    kLineIvBlock,
    kLineUnprotectArgs,
    kLineUnprotectAlgorithm,
    kLineUnprotectHash,
    kLineUnprotectHashFinish,
    kLineUnprotectHashSize,
    kLineUnprotectKeyCorrupt,
    kLineUnprotectIvCorrupt,
    kLineUnprotectSalt,
    kLineUnprotectMemory,
    kLineUnprotectInit,
    kLineUnprotectDecrypt,
    kLineUnprotectKeyLength,
    kLineKeyIdArgs,
    kLineKeyIdHash,
    kLineKeyIdFinish,
    kLineKeyIdMemory,
    kLineKeyIdSize,
    kLineRecover,
    kLineSendSize,
    kLineSendParameter,
    kLineSendSmall,
    kLineSendNotFound,
};

// The default protection key, used only when a record is protected without a password hash.
// It is configuration; it is never logged or shown.
struct DefaultKeyState {
    // Guards key: SetDefaultProtectionKey writes it while DeriveKey may be copying it on another
    // thread.
    std::mutex mutex;
    std::array<uint8_t, 32> key = {0x5a, 0x4b, 0x41, 0x46, 0x45, 0x2d, 0x44, 0x65, 0x66, 0x61, 0x75,
                                   0x6c, 0x74, 0x50, 0x72, 0x6f, 0x74, 0x65, 0x63, 0x74, 0x69, 0x6f,
                                   0x6e, 0x4b, 0x65, 0x79, 0x2d, 0x76, 0x31, 0x2e, 0x30, 0x21};
    ~DefaultKeyState() { zkplat::SecureZero(key.data(), key.size()); }
};
// The state is built on first use, which the language makes thread-safe, and its destructor wipes
// the key at process exit.
DefaultKeyState& DefaultKey() {
    static DefaultKeyState state;
    return state;
}

// The two flavours of the key and IV derivation differ only in how they report.
enum class Side { kProtect, kRecover };

// Fills the key by repeating the source until the row's key size is reached, and returns the
// number of bytes written. 0 means failure. An empty source stands for the default protection key.
// Protection and recovery both come through here, so equal inputs give them equal keys.
uint32_t DeriveKey(Side side, const AfeAlgorithm* row, uint8_t* key, uint32_t capacity,
                   const uint8_t* source, uint32_t sourceLength) {
    if (row == nullptr || key == nullptr) {
        if (side == Side::kProtect) {
            ReportError("[zkafe::_GetProtectionKey]* Invalid parameter");
        } else {
            ReportSupportError(kLineKeyInvalid, kStatusInvalidParameter, "Invalid parameter");
        }
        return 0;
    }
    if (row->keySize > capacity) {
        if (side == Side::kProtect) {
            ReportError("[zkafe::_GetProtectionKey]* Buffer too small");
        } else {
            ReportSupportError(kLineKeyTooSmall, kStatusBufferTooSmall, "Buffer too small");
        }
        return 0;
    }
    // Holds a private copy of the default key, so the lock can be released before the stretching
    // loop. It has to outlive that loop because source may point into it.
    std::array<uint8_t, 32> fallback{};
    if (source == nullptr || sourceLength == 0) {
        DefaultKeyState& state = DefaultKey();
        std::lock_guard lock(state.mutex);
        fallback = state.key;
        source = fallback.data();
        sourceLength = static_cast<uint32_t>(fallback.size());
    }
    // Whole copies of the source, then the remainder.
    for (uint32_t done = 0; done < row->keySize;) {
        // The remainder caps the last copy so that it ends exactly at the key size. A 20-byte hash
        // stretched to 32 bytes is copied as 20 bytes and then its first 12 again.
        const uint32_t n = std::min(sourceLength, row->keySize - done);
        std::memcpy(key + done, source, n);
        done += n;
    }
    zkplat::SecureZero(fallback.data(), fallback.size());
    return row->keySize;
}

// Takes the first block of the source as the IV, or zeros when there is no source, and returns the
// block size. A source shorter than one block is refused instead of padded: 8 bytes do for an
// 8-byte block, but give 0 for a 16-byte one.
uint32_t DeriveIv(Side side, const AfeAlgorithm* row, uint8_t* iv, uint32_t capacity,
                  const uint8_t* source, uint32_t sourceLength) {
    if (row == nullptr || iv == nullptr) {
        if (side == Side::kProtect) {
            ReportError("[zkafe::_GetProtectionIV]* Invalid parameter");
        } else {
            ReportSupportError(kLineIvInvalid, kStatusInvalidParameter, "Invalid parameter");
        }
        return 0;
    }
    const uint32_t block = row->blockSize;
    // The limit of 16 holds whatever capacity the caller names; it is the size of the IV buffers
    // in this file.
    const bool tooBig = block > 16 || block > capacity;
    const bool haveSource = source != nullptr && sourceLength != 0;
    if (tooBig || (haveSource && sourceLength < block)) {
        if (side == Side::kProtect) {
            ReportError("[zkafe::_GetProtectionIV]* Unexpected block length: %d", block);
        } else {
            ReportSupportError(kLineIvBlock, kStatusInternalError, "Unexpected block length: %d",
                               block);
        }
        return 0;
    }
    if (haveSource) {
        std::memcpy(iv, source, block);
    } else {
        std::memset(iv, 0, block);
    }
    return block;
}

// The row of a protection algorithm (3 "aes-256-cbc", 4 "3des-cbc"), or null.
const AfeAlgorithm* ProtectionRow(uint32_t algorithm) {
    // The table has more rows than a protection record may name, so the id is filtered before the
    // lookup.
    if (algorithm != kAlgAes256Cbc && algorithm != kAlg3DesCbc) return nullptr;
    return FindAlgorithm(algorithm);
}

// Has to run straight after the failed call, before another call can replace the thread's last
// error. When no error was set, the general failure code is used, so a failure is not reported as
// 0.
uint32_t LastErrorHr() {
    const uint32_t code = zkplat::HResultFromWin32(zkplat::GetLastError());
    return code != 0 ? code : zkplat::kEFail;
}

// Clears a password copy before it is dropped.
void WipeString(zkplat::SecureString& s) {
    // The characters are overwritten first because clear() only resets the length and leaves them
    // in the buffer.
    if (!s.empty()) zkplat::SecureZero(s.data(), s.size());
    s.clear();
}

// The process-wide password list, newest first, each password once. Its entries live in
// memory that stays out of core dumps and swap. Key recoveries only read it and run side by
// side (the decryption of many small files is mostly theirs); changes take it alone.
struct PasswordList {
    std::shared_mutex mutex;
    std::deque<zkplat::SecureString, zkplat::SecureAllocator<zkplat::SecureString>> entries;
    ~PasswordList() {
        for (auto& e : entries) WipeString(e);
    }
};
PasswordList& Passwords() {
    static PasswordList list;
    return list;
}

// The key cache: buckets chosen by the XOR of the key id's four 32-bit words.
struct KeyCacheEntry {
    // The full XOR, not the bucket number. Comparing it first spares the 16-byte comparison for
    // most other ids that share the bucket.
    uint32_t xorValue = 0;
    uint8_t keyId[16] = {};
    uint32_t keyLength = 0;
    uint8_t key[64] = {};
    // Wipes the key whenever an entry is destroyed, which is what lets KeyCacheClear simply empty
    // the buckets.
    ~KeyCacheEntry() { zkplat::SecureZero(key, sizeof key); }
};
constexpr uint32_t kKeyCacheBuckets = 61;
struct KeyCache {
    // One lock covers all buckets, and also the contents of the entries.
    std::mutex mutex;
    std::deque<KeyCacheEntry, zkplat::SecureAllocator<KeyCacheEntry>> buckets[kKeyCacheBuckets];
};
KeyCache& Cache() {
    static KeyCache cache;
    return cache;
}
// The order of the words does not matter to an XOR: 1, 2, 4, 8 and 8, 4, 2, 1 both give 15 and
// land in bucket 15. Different ids can therefore share a value, so users must still compare the
// whole id.
uint32_t KeyIdXor(const uint8_t keyId[16]) {
    return Get32(keyId) ^ Get32(keyId + 4) ^ Get32(keyId + 8) ^ Get32(keyId + 12);
}

}  // namespace

// Wipes the content key, the password hash and the salt. The record id and the password key id are
// left, as they are written to the record in clear anyway.
ZkikpmWorkingArea::~ZkikpmWorkingArea() {
    key.Clear();
    zkplat::SecureZero(hash, sizeof hash);
    zkplat::SecureZero(salt, sizeof salt);
    hashLength = 0;
}

// Affects only derivations that start afterwards. A record protected under the earlier default key
// still needs that key.
void SetDefaultProtectionKey(std::span<const uint8_t, 32> key) {
    DefaultKeyState& state = DefaultKey();
    std::lock_guard lock(state.mutex);
    std::memcpy(state.key.data(), key.data(), state.key.size());
}

// The protecting side of DeriveKey: failures go to the logger through ReportError, whereas
// UnprotectEncryptionKey calls DeriveKey itself and reports to the error sink.
uint32_t _GetProtectionKey(const AfeAlgorithm* row, uint8_t* key, uint32_t capacity,
                           const uint8_t* source, uint32_t sourceLength) {
    return DeriveKey(Side::kProtect, row, key, capacity, source, sourceLength);
}

// The protecting side of DeriveIv. Recovery must arrive at the same IV from the stored salt, so a
// change to the derivation makes existing records unreadable.
uint32_t _GetProtectionIV(const AfeAlgorithm* row, uint8_t* iv, uint32_t capacity,
                          const uint8_t* source, uint32_t sourceLength) {
    return DeriveIv(Side::kProtect, row, iv, capacity, source, sourceLength);
}

// Encrypts the content key under a key stretched from the password hash, with the salt as IV, and
// then fills in the record around it. The algorithm, lengths, ids and salt are written last, so a
// failure leaves those fields as they were; a failed encryption leaves the encrypted key field
// zeroed.
uint32_t _ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD(uint32_t algorithm,
                                                       const ZkikpmWorkingArea& area,
                                                       std::span<uint8_t> record) {
    const uint32_t keyLength = area.key.keyLength;
    if (keyLength > sizeof area.key.key) {
        ReportError("[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Key is too big");
        return kStatusInsufficientResources;
    }
    const AfeAlgorithm* row = ProtectionRow(algorithm);
    if (row == nullptr) {
        ReportError("[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Unknown algorithm");
        return kStatusUnsuccessful;
    }
    // The key is encrypted without padding, so it must be whole blocks. With 16-byte blocks 32
    // bytes pass and 24 do not (remainder 8), while 8-byte blocks take both. The zero test comes
    // first to keep the remainder from dividing by zero.
    if (row->blockSize == 0 || keyLength % row->blockSize != 0) {
        ReportError("[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Unsupported key size");
        return kStatusUnsuccessful;
    }
    // The last field, the salt at 98 with its 16 bytes, ends at 114, the record size. This check
    // covers every write to the record below.
    if (record.size() < kZkikpmRecordSize) {
        ReportError("[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Invalid arg");
        return kStatusUnsuccessful;
    }
    // Both lengths decide how many bytes are read from the area's arrays, so they are checked
    // before the derivation and the final salt copy use them.
    if (area.hashLength > sizeof area.hash || area.saltLength > sizeof area.salt) {
        ReportError("[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Corruption detected");
        return kStatusUnsuccessful;
    }

    uint8_t protectionKey[64] = {};
    uint8_t iv[16] = {};
    // Clears the derived key and IV on every return from here on. The sizes 64 and 16 repeat those
    // of the two arrays and must change with them.
    struct Wipe {
        uint8_t* k;
        uint8_t* v;
        ~Wipe() {
            zkplat::SecureZero(k, 64);
            zkplat::SecureZero(v, 16);
        }
    } wipe{protectionKey, iv};

    // A hash length of 0 is not an error here: it selects the default protection key.
    const uint32_t keySize =
        _GetProtectionKey(row, protectionKey, sizeof protectionKey, area.hash, area.hashLength);
    if (keySize == 0) return kStatusUnsuccessful;
    if (keySize > sizeof protectionKey) {
        ReportError(
            "[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Corruption is detected");
        return kStatusUnsuccessful;
    }
    // The cipher overwrites the IV it is given with the last ciphertext block. Working on this
    // copy keeps area.salt intact for the record.
    const uint32_t ivLength = _GetProtectionIV(row, iv, sizeof iv, area.salt, area.saltLength);
    if (ivLength == 0) return kStatusUnsuccessful;
    if (ivLength > sizeof iv) {
        ReportError(
            "[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Corruption is detected");
        return kStatusUnsuccessful;
    }

    // The non-throwing form turns a failed allocation into a null pointer, which becomes a status
    // instead of an exception.
    std::unique_ptr<AfeCipherContext> ctx(new (std::nothrow) AfeCipherContext);
    if (!ctx) {
        ReportError("[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Out of memory");
        return kStatusUnsuccessful;
    }
    // Must be set before CipherInit, which expects the room reserved for the context here.
    ctx->capacity = row->contextSize;
    const uint32_t init = CipherInit(row->id, protectionKey, keySize, ctx.get());
    if (init != kCipherOk) {
        ReportError(
            "[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Failed initialize crypto "
            "context: %d",
            init);
        return kStatusUnsuccessful;
    }
    uint8_t* encrypted = record.data() + zkikpm::kEncryptedKey;
    // A key shorter than the field leaves the rest zero: after a 32-byte key, bytes 32 to 63 hold
    // zeros and not old contents.
    std::memset(encrypted, 0, 64);
    const uint32_t capacity = 64;
    const uint32_t rc =
        CipherEncrypt(ctx.get(), area.key.key, keyLength, encrypted, &capacity, iv, ivLength);
    ctx.reset();
    if (rc != kCipherOk) {
        std::memset(encrypted, 0, 64);
        ReportError("[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Cannot encrypt: %d",
                    rc);
        return kStatusUnsuccessful;
    }
    if (capacity > 64 || keyLength > 64) {
        ReportError("[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Corruption detected");
        return kStatusUnsuccessful;
    }
    uint8_t* r = record.data();
    Put32(r + zkikpm::kAlgorithm, algorithm);
    Put16(r + zkikpm::kKeyLength, static_cast<uint16_t>(keyLength));
    // The whole field is declared, whatever the key length, and recovery decrypts all 64 bytes. In
    // CBC a block depends on itself and the one before it, so the zero tail after a 32-byte key
    // does not disturb the key; it decrypts to bytes that recovery drops.
    Put16(r + zkikpm::kProtectedLength, 64);
    std::memcpy(r + zkikpm::kRecordId, area.recordId, sizeof area.recordId);
    std::memcpy(r + zkikpm::kPasswordKeyId, area.keyId, sizeof area.keyId);
    Put16(r + zkikpm::kSaltLength, static_cast<uint16_t>(area.saltLength));
    std::memcpy(r + zkikpm::kSalt, area.salt, area.saltLength);
    return kStatusSuccess;
}

// Repeats the derivation of the protecting side from the password and the stored salt, then
// decrypts the key field. The stored password key id is not compared here, so a wrong password can
// yield a wrong key with a true result. Match the password first, as RecoverKey does.
bool UnprotectEncryptionKey(const char* password, const uint8_t* record, uint32_t recordSize,
                            AfeKeyBlob* out) {
    if (password == nullptr || *password == '\0' || out == nullptr) {
        ReportSupportError(kLineUnprotectArgs, kStatusInvalidParameter, "Invalid argument");
        return false;
    }
    if (record == nullptr || recordSize < kZkikpmRecordSize) return false;

    const uint32_t algorithm = Get32(record + zkikpm::kAlgorithm);
    const AfeAlgorithm* row = ProtectionRow(algorithm);
    if (row == nullptr) {
        ReportSupportError(kLineUnprotectAlgorithm, kStatusInternalError, "Unknown algorithm");
        return false;
    }
    // The salt is 16 bytes in the record; a larger length would read past it.
    const uint32_t saltLength = Get16(record + zkikpm::kSaltLength);
    if (saltLength > 16) {
        ReportSupportError(kLineUnprotectSalt, kStatusInternalError, "Corruption detected");
        return false;
    }
    const uint8_t* salt = record + zkikpm::kSalt;

    // The conversion, terminator included, must be the one used when the record was made;
    // otherwise the hash and the key derived from it differ.
    zkplat::SecretBytes passwordBytes(zkplat::Utf16LeBytes(password, true));
    uint8_t hash[64] = {};
    uint8_t protectionKey[64] = {};
    uint8_t iv[16] = {};
    struct Wipe {
        uint8_t *h, *k, *v;
        ~Wipe() {
            zkplat::SecureZero(h, 64);
            zkplat::SecureZero(k, 64);
            zkplat::SecureZero(v, 16);
        }
    } wipe{hash, protectionKey, iv};

    // Goes in as the buffer's capacity and comes back as the digest length, 20 for SHA-1.
    uint32_t hashLength = sizeof hash;
    {
        zkplat::ZkCryptContext crypt;
        // One running hash over several calls: the first starts SHA-1 with the password, the next
        // adds the salt, and the call without data but with an output buffer finishes it. Password
        // before salt is part of the record format.
        if (!crypt.Hash(zkplat::ZkCryptContext::kHashSha1, passwordBytes.data(),
                        passwordBytes.size(), nullptr, nullptr) ||
            !crypt.Hash(zkplat::ZkCryptContext::kHashContinue, salt, saltLength, nullptr,
                        nullptr)) {
            const uint32_t err = LastErrorHr();
            ReportSupportError(kLineUnprotectHash, err, "Could not generate hash. err[%d]", err);
            return false;
        }
        if (!crypt.Hash(zkplat::ZkCryptContext::kHashContinue, nullptr, 0, hash, &hashLength)) {
            const uint32_t err = LastErrorHr();
            ReportSupportError(kLineUnprotectHashFinish, err,
                               "Could not generate complete key id. err[%d]", err);
            return false;
        }
    }
    if (hashLength > sizeof hash) {
        ReportSupportError(kLineUnprotectHashSize, kStatusInternalError,
                           "Memory corruption is detected");
        return false;
    }

    // The 20-byte digest is shorter than a 32-byte key, so its first 12 bytes are used a second
    // time.
    const uint32_t keySize =
        DeriveKey(Side::kRecover, row, protectionKey, sizeof protectionKey, hash, hashLength);
    if (keySize == 0) return false;
    if (keySize > sizeof protectionKey) {
        ReportSupportError(kLineUnprotectKeyCorrupt, kStatusInternalError,
                           "Corruption is detected");
        return false;
    }
    // The salt serves twice, in the hash and as IV. A salt length of 0 gives a zero IV; one above
    // 0 but below the block size ends the recovery here.
    const uint32_t ivLength = DeriveIv(Side::kRecover, row, iv, sizeof iv, salt, saltLength);
    if (ivLength == 0) return false;
    if (ivLength > sizeof iv) {
        ReportSupportError(kLineUnprotectIvCorrupt, kStatusInternalError, "Corruption is detected");
        return false;
    }

    std::unique_ptr<AfeCipherContext> ctx(new (std::nothrow) AfeCipherContext);
    if (!ctx) {
        ReportSupportError(kLineUnprotectMemory, kStatusNoMemory, "Out of memory");
        return false;
    }
    ctx->capacity = row->contextSize;
    const uint32_t init = CipherInit(row->id, protectionKey, keySize, ctx.get());
    if (init != kCipherOk) {
        ReportSupportError(kLineUnprotectInit, kStatusUnsuccessful,
                           "Failed initialize crypto context: %d", init);
        return false;
    }
    // The protected length is read from the file: more than the 64-byte field is refused
    // before anything is read.
    const uint32_t protectedLength = Get16(record + zkikpm::kProtectedLength);
    const uint32_t capacity = sizeof out->key;
    // Preset to a failure so that an oversized protected length, say 80, skips the decryption and
    // still ends in the common error branch below.
    uint32_t rc = kCipherBufferTooSmall;
    // From here on a failure leaves the caller's key bytes zeroed, while blobSize and keyLength
    // change only on success.
    zkplat::SecureZero(out->key, sizeof out->key);
    if (protectedLength <= capacity) {
        rc = CipherDecrypt(ctx.get(), record + zkikpm::kEncryptedKey, protectedLength, out->key,
                           &capacity, iv, ivLength);
    }
    ctx.reset();
    if (rc != kCipherOk) {
        zkplat::SecureZero(out->key, sizeof out->key);
        ReportSupportError(kLineUnprotectDecrypt, kStatusUnsuccessful, "Cannot decrypt: %d", rc);
        return false;
    }
    const uint32_t keyLength = Get16(record + zkikpm::kKeyLength);
    // Also protects the subtraction below: a key length of 64 leaves 0 bytes to wipe, but a larger
    // one would wrap to a huge count.
    if (capacity < keyLength) {
        zkplat::SecureZero(out->key, sizeof out->key);
        ReportSupportError(kLineUnprotectKeyLength, kStatusInternalError, "Corruption detected");
        return false;
    }
    // Only key-length bytes are the key; the rest of the decrypted field is dropped.
    zkplat::SecureZero(out->key + keyLength, sizeof out->key - keyLength);
    out->blobSize = AfeKeyBlob::kBlobSize;
    out->keyLength = keyLength;
    return true;
}

// MD5 over the password's UTF-16LE bytes and then the salt. The id is stored in clear and
// identifies the password, while the protection key comes from a separate SHA-1 over the same
// input. out is written only on success.
bool ComputePasswordKeyId(const char* password, const uint8_t* salt, uint32_t saltLength,
                          uint8_t out[16]) {
    if (password == nullptr || *password == '\0' || out == nullptr ||
        (salt == nullptr && saltLength != 0)) {
        ReportSupportError(kLineKeyIdArgs, kStatusInvalidParameter, "Invalid argument");
        return false;
    }
    zkplat::SecretBytes passwordBytes(zkplat::Utf16LeBytes(password, true));
    // Gives the salt call a valid pointer when there is no salt, since null data is how the
    // finishing call below is made.
    static const uint8_t kNoSalt = 0;
    uint8_t digest[64] = {};
    uint32_t digestLength = sizeof digest;
    zkplat::ZkCryptContext crypt;
    if (!crypt.Hash(zkplat::ZkCryptContext::kHashMd5, passwordBytes.data(), passwordBytes.size(),
                    nullptr, nullptr) ||
        !crypt.Hash(zkplat::ZkCryptContext::kHashContinue, salt != nullptr ? salt : &kNoSalt,
                    saltLength, nullptr, nullptr)) {
        const uint32_t err = LastErrorHr();
        ReportSupportError(kLineKeyIdHash, err, "Could not generate key id. err[%d]", err);
        return false;
    }
    if (!crypt.Hash(zkplat::ZkCryptContext::kHashContinue, nullptr, 0, digest, &digestLength)) {
        const uint32_t err = LastErrorHr();
        ReportSupportError(kLineKeyIdFinish, err, "Could not generate complete key id. err[%d]",
                           err);
        return false;
    }
    if (digestLength > sizeof digest) {
        ReportSupportError(kLineKeyIdMemory, kStatusInternalError, "Memory corruption detected");
        return false;
    }
    // The copy below takes exactly 16 bytes, so a shorter digest is refused as well as a longer
    // one.
    if (digestLength != 16) {
        ReportSupportError(kLineKeyIdSize, kStatusInternalError, "Unexpected key id size");
        return false;
    }
    std::memcpy(out, digest, 16);
    return true;
}

// Checks a password against the record's stored key id without decrypting anything or consulting
// the password list. A null or empty password fails inside ComputePasswordKeyId, which also
// reports it.
bool VerifyPassword(const char* password, const uint8_t* record, uint32_t recordSize) {
    if (record == nullptr || recordSize < kZkikpmRecordSize) return false;
    const uint32_t saltLength = Get16(record + zkikpm::kSaltLength);
    if (saltLength > 16) return false;
    uint8_t keyId[16] = {};
    if (!ComputePasswordKeyId(password, record + zkikpm::kSalt, saltLength, keyId)) return false;
    // Unlike memcmp, this comparison takes the same time wherever the first difference lies.
    return CRYPTO_memcmp(keyId, record + zkikpm::kPasswordKeyId, sizeof keyId) == 0;
}

// Puts the password at the front of the list, where recoveries try it first. After a false result
// the password is not on the list.
bool AddPassword(const char* password) {
    // An empty password protects nothing and fits no record: every key recovery would
    // only report it as a failure.
    if (password == nullptr || *password == '\0') return false;
    PasswordList& list = Passwords();
    const std::string_view text(password);
    {
        // The newest already: nothing to change (a run adds the password of every file).
        const std::shared_lock shared(list.mutex);
        if (!list.entries.empty() &&
            std::string_view(list.entries.front().data(), list.entries.front().size()) == text) {
            return true;
        }
    }
    // The shared lock has to be gone by now, since a shared_mutex cannot be upgraded. Another
    // thread may have changed the list in between, so the search below starts afresh.
    std::lock_guard lock(list.mutex);
    // A password given again moves to the front instead of standing twice.
    for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
        if (std::string_view(it->data(), it->size()) == text) {
            WipeString(*it);
            list.entries.erase(it);
            // The erase invalidates the iterator, and a password stands in the list at most once,
            // so the loop must and can end here.
            break;
        }
    }
    try {
        list.entries.emplace_front(password);
    } catch (const std::bad_alloc&) {
        return false;  // no page for it could be had
    }
    return true;
}

void ClearPasswords() {
    PasswordList& list = Passwords();
    // Waits for running recoveries, which hold the lock shared while they use an entry.
    std::lock_guard lock(list.mutex);
    for (auto& e : list.entries) WipeString(e);
    list.entries.clear();
}

// Returns the passwords newest first. The copies are plain strings outside the list's protected
// memory and do not follow later changes to it.
std::vector<std::string> KnownPasswords() {
    PasswordList& list = Passwords();
    const std::shared_lock lock(list.mutex);
    std::vector<std::string> copies;
    for (const auto& e : list.entries) copies.emplace_back(e.data(), e.size());
    return copies;
}

// Finds the password whose key id matches the record, trying the newest first, and unprotects the
// content key with it. A result of 1 means that no known password fits or the arguments are
// unusable; kStatusUnsuccessful means that a password matched but the key could not be recovered.
uint32_t CKeyProvider::RecoverKey(std::span<const uint8_t> cipherHeader, AfeKeyBlob* blob) {
    constexpr uint32_t kNoPassword = 1;
    if (blob == nullptr ||
        !keybytes::Inside(cipherHeader.size(), afch::kZkikpm, kZkikpmRecordSize)) {
        return kNoPassword;
    }
    const uint8_t* record = cipherHeader.data() + afch::kZkikpm;
    const uint32_t saltLength = Get16(record + zkikpm::kSaltLength);
    if (saltLength > 16) return kNoPassword;

    PasswordList& list = Passwords();
    // Held until the return because chosen points into the list: a change in between could wipe or
    // free the string while the key is being derived.
    const std::shared_lock lock(list.mutex);
    const zkplat::SecureString* chosen = nullptr;
    for (const zkplat::SecureString& password : list.entries) {
        // Each record has its own salt, so the ids cannot be computed once per password and kept.
        uint8_t keyId[16] = {};
        if (ComputePasswordKeyId(password.c_str(), record + zkikpm::kSalt, saltLength, keyId) &&
            CRYPTO_memcmp(keyId, record + zkikpm::kPasswordKeyId, sizeof keyId) == 0) {
            chosen = &password;
            break;
        }
    }
    if (chosen == nullptr) return kNoPassword;
    if (!UnprotectEncryptionKey(chosen->c_str(), record, kZkikpmRecordSize, blob)) {
        ReportSupportError(kLineRecover, kStatusUnsuccessful, "Cannot recover key");
        return kStatusUnsuccessful;
    }
    return kStatusSuccess;
}

// Answers a key request from the key cache alone; the message, type and subtype play no part. The
// status codes have their top bit set, so the cast makes them negative, which is how IZKMessenger
// marks a failure.
int32_t CKeyProvider::SendMessage(const zkplat::Guid& /*message*/, uint32_t /*type*/,
                                  uint32_t /*subtype*/, const uint8_t* request,
                                  uint32_t requestLength, uint8_t* reply, uint32_t* replyLength) {
    if (requestLength > kKeyRequestSize) {
        ReportSupportError(kLineSendSize, kStatusUnsuccessful, "Unexpected size of message");
        return static_cast<int32_t>(kStatusUnsuccessful);
    }
    // The request must hold the key record with its key id; the reply a whole key blob.
    if (reply == nullptr || replyLength == nullptr || *replyLength == 0 || request == nullptr ||
        requestLength < kKeyRecordSize) {
        ReportSupportError(kLineSendParameter, kStatusInvalidParameter, "Invalid parameter");
        return static_cast<int32_t>(kStatusInvalidParameter);
    }
    // A capacity of 0 was refused above as an invalid parameter, so this catches 1 to 69 bytes.
    if (*replyLength < AfeKeyBlob::kBlobSize) {
        ReportSupportError(kLineSendSmall, kStatusBufferTooSmall, "Buffer too small");
        return static_cast<int32_t>(kStatusBufferTooSmall);
    }
    // Clears the key field before the lookup, so that a miss leaves no old key in the reply and a
    // short key is followed by zeros. The field ends at 6 + 64 = 70, within the capacity just
    // checked.
    zkplat::SecureZero(reply + 6, 64);
    AfeKeyBlob found;
    // The request begins with the key record, whose key id takes the last 16 bytes: 118 + 16 =
    // 134, the minimum length checked above.
    if (!KeyCacheLookup(request + 118, &found)) {
        ReportSupportError(kLineSendNotFound, kStatusNotFound, "Key not found");
        return static_cast<int32_t>(kStatusNotFound);
    }
    if (found.keyLength > sizeof found.key) {
        ReportSupportError(kLineSendSmall, kStatusBufferTooSmall, "Buffer too small");
        return static_cast<int32_t>(kStatusBufferTooSmall);
    }
    Put32(reply + 2, found.keyLength);
    std::memcpy(reply + 6, found.key, found.keyLength);
    *replyLength = AfeKeyBlob::kBlobSize;
    return 0;
}

// This provider creates no keys, so callers get the not-implemented code and the header stays
// untouched.
uint32_t CKeyProvider::PopulateKey(const zkplat::Guid&, uint32_t, uint32_t, std::span<uint8_t>,
                                   const char*, void*) {
    return zkplat::kENotImpl;
}

// Stores a key under its id or replaces the one already there. Unusable arguments, such as a key
// over 64 bytes, are ignored without a report, so the caller cannot tell from the call whether the
// key was cached.
void KeyCacheInsert(const uint8_t keyId[16], const uint8_t* key, uint32_t keyLength) {
    if (keyId == nullptr || (key == nullptr && keyLength != 0) || keyLength > 64) return;
    const uint32_t x = KeyIdXor(keyId);
    KeyCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    auto& bucket = cache.buckets[x % kKeyCacheBuckets];
    KeyCacheEntry* entry = nullptr;
    for (auto& e : bucket) {
        if (e.xorValue == x && std::memcmp(e.keyId, keyId, 16) == 0) entry = &e;
    }
    // The search and the insertion happen under one lock, which keeps each id to a single entry.
    if (entry == nullptr) {
        try {
            entry = &bucket.emplace_back();
        } catch (const std::bad_alloc&) {
            return;  // no page for it could be had: the key stays uncached
        }
    }
    entry->xorValue = x;
    std::memcpy(entry->keyId, keyId, 16);
    // Lookups copy all 64 bytes, so the old key must go completely: without this, a 16-byte key
    // replacing a 32-byte one would be followed by 16 old bytes.
    zkplat::SecureZero(entry->key, sizeof entry->key);
    if (keyLength != 0) std::memcpy(entry->key, key, keyLength);
    entry->keyLength = keyLength;
}

// Copies the entry out under the lock, so the result stays valid when the cache is changed or
// cleared later. out is left as it was when the id is not found.
bool KeyCacheLookup(const uint8_t keyId[16], AfeKeyBlob* out) {
    if (keyId == nullptr || out == nullptr) return false;
    const uint32_t x = KeyIdXor(keyId);
    KeyCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    for (const auto& e : cache.buckets[x % kKeyCacheBuckets]) {
        if (e.xorValue == x && std::memcmp(e.keyId, keyId, 16) == 0) {
            out->blobSize = AfeKeyBlob::kBlobSize;
            out->keyLength = e.keyLength;
            std::memcpy(out->key, e.key, sizeof out->key);
            return true;
        }
    }
    return false;
}

void KeyCacheClear() {
    KeyCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    // Destroying the entries wipes their keys.
    for (auto& bucket : cache.buckets) bucket.clear();
}

}  // namespace zkafe
