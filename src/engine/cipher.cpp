// The cipher layer on OpenSSL EVP. Each keyed context holds one encryption and one
// decryption EVP context, keyed once; every call only resets the IV, so the per-unit
// operations allocate nothing.
#include "engine/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace zkafe {

namespace {

// FindAlgorithm uses the id as an index, so each row must stand at the position equal to its id.
// The numbers are block size, key size and the context capacity that CipherInit demands.
constexpr AfeAlgorithm kAlgorithms[] = {
    {kAlgNull, "null", 1, 1, 12},
    {kAlgAes128Cbc, "aes-128-cbc", 16, 16, 504},
    {kAlgAes192Cbc, "aes-192-cbc", 16, 24, 504},
    {kAlgAes256Cbc, "aes-256-cbc", 16, 32, 504},
    {kAlg3DesCbc, "3des-cbc", 8, 24, 396},
    {kAlgInPolicyRaw, "in-policy-raw", 2, 2, 12},
};

constexpr uint32_t kAesBlock = 16;
constexpr uint32_t kDesBlock = 8;

// The published DES weak and semi-weak keys and two further values; a triple-DES key part
// equal to one of them, parity bits aside, is refused.
constexpr uint8_t kWeakKeys[18][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// Reads 8 bytes. The mask drops the lowest bit, which is the DES parity bit, so a byte 0x1E
// matches 0x1F: their XOR is 0x01 and the mask leaves 0.
bool IsWeakKeyPart(const uint8_t* part) {
    for (const auto& weak : kWeakKeys) {
        bool same = true;
        for (int i = 0; i < 8 && same; ++i) same = ((part[i] ^ weak[i]) & 0xFE) == 0;
        if (same) return true;
    }
    return false;
}

// The EVP cipher implementations, fetched once per process and kept for its lifetime: the
// CBC routine of an id, or with `chained` false the block cipher alone (ECB), which only
// the AES ids have. Null for the others.
const EVP_CIPHER* EvpCipherFor(uint32_t id, bool chained = true) {
    struct Pair {
        const char* cbc;
        const char* ecb;
    };
    static constexpr Pair kNames[] = {{"AES-128-CBC", "AES-128-ECB"},
                                      {"AES-192-CBC", "AES-192-ECB"},
                                      {"AES-256-CBC", "AES-256-ECB"},
                                      {"DES-EDE3-CBC", nullptr}};
    static EVP_CIPHER* const* const fetched = [] {
        static EVP_CIPHER* table[std::size(kNames)][2] = {};
        for (size_t i = 0; i < std::size(kNames); ++i) {
            table[i][0] = EVP_CIPHER_fetch(nullptr, kNames[i].cbc, nullptr);
            if (kNames[i].ecb) table[i][1] = EVP_CIPHER_fetch(nullptr, kNames[i].ecb, nullptr);
        }
        return &table[0][0];
    }();
    if (id < kAlgAes128Cbc || id > kAlg3DesCbc) return nullptr;
    return fetched[(id - kAlgAes128Cbc) * 2 + (chained ? 0 : 1)];
}

// EVP takes int lengths; longer runs go through in whole-block pieces.
constexpr uint32_t kMaxPiece = 1u << 30;

}  // namespace

// The keyed EVP contexts of one key. Freeing an EVP context clears its key schedule.
struct AfeCipherContext::State {
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
    // AES only: the block cipher alone (ECB, no chaining), for the interleaved chains of
    // several units.
    EVP_CIPHER_CTX* blocks = nullptr;
    // True only after Key has succeeded completely; AesCbc and TdesCbc refuse to run without it.
    bool keyed = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
        EVP_CIPHER_CTX_free(blocks);
    }

    // Drops any key: the contexts are reset (which clears their schedules) and kept.
    void Clear() {
        keyed = false;
        if (encrypt) EVP_CIPHER_CTX_reset(encrypt);
        if (decrypt) EVP_CIPHER_CTX_reset(decrypt);
        if (blocks) EVP_CIPHER_CTX_reset(blocks);
        hasBlocks = false;
    }

    // `ecb`, where given, keys `blocks` as well.
    bool Key(const EVP_CIPHER* cipher, const EVP_CIPHER* ecb, const uint8_t* key) {
        if (!cipher) return false;
        if (!encrypt) encrypt = EVP_CIPHER_CTX_new();
        if (!decrypt) decrypt = EVP_CIPHER_CTX_new();
        if (!encrypt || !decrypt) return false;
        const uint8_t zeroIv[16] = {};
        if (EVP_CipherInit_ex2(encrypt, cipher, key, zeroIv, 1, nullptr) != 1 ||
            EVP_CipherInit_ex2(decrypt, cipher, key, zeroIv, 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(encrypt, 0) != 1 ||
            EVP_CIPHER_CTX_set_padding(decrypt, 0) != 1) {
            Clear();
            return false;
        }
        keyed = true;
        // Without the block context the units go one by one: slower, the same bytes.
        if (ecb) {
            if (!blocks) blocks = EVP_CIPHER_CTX_new();
            hasBlocks = blocks && EVP_CipherInit_ex2(blocks, ecb, key, nullptr, 1, nullptr) == 1 &&
                        EVP_CIPHER_CTX_set_padding(blocks, 0) == 1;
        }
        return true;
    }

    bool hasBlocks = false;
};

// Constructor and destructor are defined here because State is a complete type only from this
// point on, and deleting it needs the complete type.
AfeCipherContext::AfeCipherContext() = default;
AfeCipherContext::~AfeCipherContext() = default;

namespace {

// Restarts the chain of `ctx` from `iv`.
bool ResetIv(EVP_CIPHER_CTX* ctx, const uint8_t* iv) {
    // The null cipher and key keep the ones already loaded, and -1 keeps the direction. The IV
    // must have the cipher's block length, since no size is passed.
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1;
}

// Runs whole blocks through `ctx`, continuing its chain. Exactly aliased buffers are fine.
bool Update(EVP_CIPHER_CTX* ctx, const uint8_t* input, uint8_t* output, uint32_t length) {
    // A piece of 2^30 bytes is a multiple of both block sizes, so splitting never cuts a block,
    // and the context carries the chain across pieces. A run of 3 GiB takes three rounds; zero
    // length succeeds without a call.
    while (length > 0) {
        const uint32_t piece = std::min(length, kMaxPiece);
        int written = 0;
        if (EVP_CipherUpdate(ctx, output, &written, input, static_cast<int>(piece)) != 1 ||
            written != static_cast<int>(piece)) {
            return false;
        }
        input += piece;
        output += piece;
        length -= piece;
    }
    return true;
}

// Needs neither key nor IV and leaves the caller's IV alone. memmove allows the two buffers to
// overlap.
uint32_t CopyThrough(const uint8_t* input, uint32_t length, uint8_t* output,
                     const uint32_t* outputCapacity) {
    if (!input || !output || !outputCapacity) return kCipherInvalidParameter;
    if (*outputCapacity < length) return kCipherBufferTooSmall;
    if (length > 0 && input != output) std::memmove(output, input, length);
    return kCipherOk;
}

// The IV is both input and output: it ends as the last ciphertext block, so two successive calls
// give the same bytes as one call over the joined data. On failure it is left unchanged, though
// part of the output may have been written.
uint32_t AesCbc(AfeCipherContext* ctx, const uint8_t* input, uint32_t length, uint8_t* output,
                const uint32_t* outputCapacity, uint8_t* iv, uint32_t ivLength, bool encrypt) {
    if (!input || !output || !outputCapacity || !iv || ivLength != kAesBlock)
        return kCipherInvalidParameter;
    if (!ctx->state || !ctx->state->keyed) return kCipherInvalidParameter;
    if (*outputCapacity < length) return kCipherBufferTooSmall;
    if (length % kAesBlock != 0) return kCipherAesBadLength;
    // Must come before the code below, which takes the last 16 bytes and would reach in front of
    // the buffer for an empty input.
    if (length == 0) return kCipherOk;

    EVP_CIPHER_CTX* evp = encrypt ? ctx->state->encrypt : ctx->state->decrypt;
    // The last ciphertext block is the next IV; on decryption in place it is overwritten.
    uint8_t nextIv[kAesBlock];
    if (!encrypt) std::memcpy(nextIv, input + length - kAesBlock, kAesBlock);
    if (!ResetIv(evp, iv) || !Update(evp, input, output, length)) return kCipherInvalidParameter;
    std::memcpy(iv, encrypt ? output + length - kAesBlock : nextIv, kAesBlock);
    return kCipherOk;
}

uint32_t TdesCbc(AfeCipherContext* ctx, const uint8_t* input, uint32_t length, uint8_t* output,
                 const uint32_t* outputCapacity, uint8_t* iv, uint32_t ivLength, bool encrypt) {
    if (!input || !output || !outputCapacity || !iv || ivLength != kDesBlock)
        return kCipherInvalidParameter;
    if (!ctx->state || !ctx->state->keyed) return kCipherInvalidParameter;
    // Encryption writes a partial final block as a whole block, so the output must hold
    // the length rounded up; decryption writes exactly the length.
    const uint32_t whole = length & ~(kDesBlock - 1);
    const uint32_t rest = length - whole;
    // Computed in 64 bits, because a length near the 32-bit limit would wrap when rounded up:
    // 0xFFFFFFFF needs 2^32 bytes, which no 32-bit capacity meets, so the call is refused.
    const uint64_t writes = encrypt && rest ? uint64_t{whole} + kDesBlock : length;
    if (*outputCapacity < writes) return kCipherBufferTooSmall;
    if (length == 0) return kCipherOk;

    EVP_CIPHER_CTX* evp = encrypt ? ctx->state->encrypt : ctx->state->decrypt;
    // Starts as zeros, so a partial final block is filled up with zero bytes before encryption.
    uint8_t in[kDesBlock] = {};
    uint8_t out[kDesBlock];
    uint8_t nextIv[kDesBlock];
    uint32_t status = kCipherOk;
    if (encrypt) {
        // Taken before the whole blocks are written over an in-place buffer.
        if (rest) std::memcpy(in, input + whole, rest);
        if (!ResetIv(evp, iv) || !Update(evp, input, output, whole) ||
            (rest && !Update(evp, in, out, kDesBlock))) {
            status = kCipherInvalidParameter;
        } else if (rest) {
            std::memcpy(output + whole, out, kDesBlock);
            std::memcpy(iv, out, kDesBlock);
        } else {
            // With no rest and a length above zero there is at least one whole block, so stepping
            // back 8 bytes stays inside the output.
            std::memcpy(iv, output + whole - kDesBlock, kDesBlock);
        }
    } else {
        // The input holds the whole final block even when only part of it is written out.
        const uint8_t* last = rest ? input + whole : input + whole - kDesBlock;
        // Saved before Update runs, as decryption in place overwrites the ciphertext. For length
        // 20 this is the block at offset 16, so 24 input bytes are read.
        std::memcpy(nextIv, last, kDesBlock);
        if (rest) std::memcpy(in, input + whole, kDesBlock);
        if (!ResetIv(evp, iv) || !Update(evp, input, output, whole) ||
            (rest && !Update(evp, in, out, kDesBlock))) {
            status = kCipherInvalidParameter;
        } else {
            // Only the requested bytes of the last block are copied out; writing all 8 could pass
            // the end of the output.
            if (rest) std::memcpy(output + whole, out, rest);
            std::memcpy(iv, nextIv, kDesBlock);
        }
    }
    // One of the two holds plaintext, in when encrypting and out when decrypting, so both are
    // wiped, after a failure too. nextIv holds only ciphertext.
    OPENSSL_cleanse(in, sizeof in);
    OPENSSL_cleanse(out, sizeof out);
    return status;
}

// Chooses the routine by the id that CipherInit stored. An id that CipherInit did not know is
// reported here, at the first use.
uint32_t CipherDispatch(AfeCipherContext* ctx, const uint8_t* input, uint32_t length,
                        uint8_t* output, const uint32_t* outputCapacity, uint8_t* iv,
                        uint32_t ivLength, bool encrypt) {
    if (!ctx) return kCipherInvalidParameter;
    switch (ctx->algorithmId) {
        case kAlgNull:
        case kAlgInPolicyRaw:
            return CopyThrough(input, length, output, outputCapacity);
        case kAlgAes128Cbc:
        case kAlgAes192Cbc:
        case kAlgAes256Cbc:
            return AesCbc(ctx, input, length, output, outputCapacity, iv, ivLength, encrypt);
        case kAlg3DesCbc:
            return TdesCbc(ctx, input, length, output, outputCapacity, iv, ivLength, encrypt);
        default:
            return kCipherUnknownAlgorithm;
    }
}

// On entry *outputLength is the room in the output, on success the bytes written, equal to length.
// Only a null context gives kStatusInvalidParameter; other failures give kStatusUnsuccessful. One
// context must not serve two threads at once, since each call changes the state of its EVP
// contexts.
uint32_t DataUnit(AfeDataContext* ctx, const uint8_t* input, uint32_t length, uint8_t* output,
                  uint32_t* outputLength, bool encrypt) {
    if (!ctx) return kStatusInvalidParameter;
    const AfeStreamCipherInfo* info = ctx->info;
    // A context that was never initialised has no info and no block size.
    if (!info || ctx->blockSize == 0) return kStatusUnsuccessful;
    // The length must be a non-zero multiple of the block size, so the partial-block handling in
    // TdesCbc is not reached from here. The check above has ruled out a zero divisor.
    if (length % ctx->blockSize != 0 || !input || !output || !outputLength || length == 0 ||
        *outputLength < length) {
        return kStatusUnsuccessful;
    }
    *outputLength = length;
    if (IsPassThroughCode(info->algorithmCode)) {
        if (input != output) std::memmove(output, input, length);
        return kStatusSuccess;
    }
    if (info->ivLength > sizeof info->iv) return kStatusUnsuccessful;
    // Every unit starts its own chain from the stored IV.
    uint8_t iv[16] = {};
    // Works on a copy, because the cipher routines advance the IV they are given. The stored IV
    // stays the same, so units can be processed in any order. An ivLength other than the cipher's
    // block size makes the call fail.
    std::memcpy(iv, info->iv, info->ivLength);
    const uint32_t capacity = length;
    const uint32_t result =
        encrypt ? CipherEncrypt(&ctx->cipher, input, length, output, &capacity, iv, info->ivLength)
                : CipherDecrypt(&ctx->cipher, input, length, output, &capacity, iv, info->ivLength);
    return result == kCipherOk ? kStatusSuccess : kStatusUnsuccessful;
}

// Units whose chains run side by side through one call of the block cipher.
constexpr size_t kLanes = 32;

void Xor16(uint8_t* into, const uint8_t* with) {
    uint64_t a[2], b[2];
    std::memcpy(a, into, 16);
    std::memcpy(b, with, 16);
    a[0] ^= b[0];
    a[1] ^= b[1];
    std::memcpy(into, a, 16);
}

// True when the units can take the AES paths below; anything else (other algorithms, bad
// arguments) goes unit by unit, which gives each unit its own result.
bool ManyAtOnce(const AfeDataContext* ctx, const uint8_t* input, const uint8_t* output,
                uint32_t unitSize) {
    if (!ctx || !ctx->info || ctx->blockSize != kAesBlock || !input || !output) return false;
    if (unitSize == 0 || unitSize % kAesBlock != 0 || ctx->info->ivLength != kAesBlock)
        return false;
    if (IsPassThroughCode(ctx->info->algorithmCode)) return false;
    const AfeCipherContext::State* state = ctx->cipher.state.get();
    switch (ctx->cipher.algorithmId) {
        case kAlgAes128Cbc:
        case kAlgAes192Cbc:
        case kAlgAes256Cbc:
            return state && state->keyed && state->hasBlocks;
        default:
            return false;
    }
}

uint32_t UnitByUnit(AfeDataContext* ctx, const uint8_t* input, uint8_t* output, size_t units,
                    uint32_t unitSize, size_t* failedUnit, bool encrypt) {
    for (size_t u = 0; u < units; ++u) {
        const size_t at = u * unitSize;
        uint32_t length = unitSize;
        const uint32_t status = DataUnit(ctx, input ? input + at : nullptr, unitSize,
                                         output ? output + at : nullptr, &length, encrypt);
        if (status != kStatusSuccess) {
            if (failedUnit) *failedUnit = u;
            return status;
        }
    }
    return kStatusSuccess;
}

// CBC encryption of up to kLanes units at a time: block b of every unit is XORed with the
// unit's previous ciphertext block (the IV for the first), the blocks go through the cipher
// in one call, and each lands in its unit. The chains are those of unit-by-unit encryption.
// The units are worked through in slices copied into a tile: read block by block in place,
// units a page apart would all compete for the same few cache sets.
bool EncryptLanes(AfeDataContext* ctx, const uint8_t* input, uint8_t* output, size_t units,
                  uint32_t unitSize, size_t* failedAt) {
    constexpr uint32_t kSlice = 1024;
    EVP_CIPHER_CTX* blocks = ctx->cipher.state->blocks;
    alignas(64) uint8_t lanes[kLanes * kAesBlock];
    alignas(64) uint8_t tile[kLanes][kSlice];
    bool ok = true;
    for (size_t first = 0; first < units && ok; first += kLanes) {
        const size_t n = std::min(kLanes, units - first);
        const uint8_t* in = input + first * unitSize;
        uint8_t* out = output + first * unitSize;
        for (size_t l = 0; l < n; ++l) std::memcpy(lanes + l * kAesBlock, ctx->info->iv, kAesBlock);
        for (uint32_t at = 0; at < unitSize && ok; at += kSlice) {
            const uint32_t slice = std::min(kSlice, unitSize - at);
            for (size_t l = 0; l < n; ++l) std::memcpy(tile[l], in + l * unitSize + at, slice);
            for (uint32_t b = 0; b < slice; b += kAesBlock) {
                for (size_t l = 0; l < n; ++l) Xor16(lanes + l * kAesBlock, tile[l] + b);
                if (EVP_Cipher(blocks, lanes, lanes, static_cast<unsigned>(n * kAesBlock)) <= 0) {
                    *failedAt = first;
                    ok = false;
                    break;
                }
                for (size_t l = 0; l < n; ++l)
                    std::memcpy(tile[l] + b, lanes + l * kAesBlock, kAesBlock);
            }
            if (!ok) break;
            for (size_t l = 0; l < n; ++l) std::memcpy(out + l * unitSize + at, tile[l], slice);
        }
    }
    // Plain bytes went through the tile and, masked by public ones, through the lanes.
    OPENSSL_cleanse(lanes, sizeof lanes);
    OPENSSL_cleanse(tile, sizeof tile);
    return ok;
}

// CBC decryption of consecutive units as one chain from the IV, up to kLanes units per
// call: the first block of each later unit then came out XORed with the last ciphertext
// block of the unit before instead of the IV, which one XOR of both mends.
bool DecryptLanes(AfeDataContext* ctx, const uint8_t* input, uint8_t* output, size_t units,
                  uint32_t unitSize, size_t* failedAt) {
    EVP_CIPHER_CTX* evp = ctx->cipher.state->decrypt;
    const uint8_t* iv = ctx->info->iv;
    const size_t perCall = std::clamp<size_t>(kMaxPiece / unitSize, 1, kLanes);
    uint8_t lastBlocks[kLanes * kAesBlock];
    for (size_t first = 0; first < units; first += perCall) {
        const size_t n = std::min(perCall, units - first);
        const uint8_t* in = input + first * unitSize;
        uint8_t* out = output + first * unitSize;
        // Taken before decryption in place writes over them.
        for (size_t l = 0; l + 1 < n; ++l) {
            uint8_t* mend = lastBlocks + l * kAesBlock;
            std::memcpy(mend, in + (l + 1) * unitSize - kAesBlock, kAesBlock);
            Xor16(mend, iv);
        }
        if (!ResetIv(evp, iv) || !Update(evp, in, out, static_cast<uint32_t>(n * unitSize))) {
            *failedAt = first;
            return false;
        }
        for (size_t l = 1; l < n; ++l) Xor16(out + l * unitSize, lastBlocks + (l - 1) * kAesBlock);
    }
    return true;
}

uint32_t DataUnits(AfeDataContext* ctx, const uint8_t* input, uint8_t* output, size_t units,
                   uint32_t unitSize, size_t* failedUnit, bool encrypt) {
    if (units == 0) return kStatusSuccess;
    if (units == 1 || !ManyAtOnce(ctx, input, output, unitSize))
        return UnitByUnit(ctx, input, output, units, unitSize, failedUnit, encrypt);
    size_t failedAt = 0;
    const bool ok = encrypt ? EncryptLanes(ctx, input, output, units, unitSize, &failedAt)
                            : DecryptLanes(ctx, input, output, units, unitSize, &failedAt);
    if (ok) return kStatusSuccess;
    if (failedUnit) *failedUnit = failedAt;
    return kStatusUnsuccessful;
}

}  // namespace

// The row is static, so the pointer stays valid for the life of the program; an id past the table
// gives null.
const AfeAlgorithm* FindAlgorithm(uint32_t id) {
    return id < std::size(kAlgorithms) ? &kAlgorithms[id] : nullptr;
}

// Maps a stream's code to a table row. No code leads to AES-192, which can be chosen only by
// passing its id to CipherInit.
const AfeAlgorithm* AlgorithmForCode(uint16_t code) {
    switch (code) {
        case kCode3Des:
            return FindAlgorithm(kAlg3DesCbc);
        case kCodeAes128:
            return FindAlgorithm(kAlgAes128Cbc);
        case kCodeAes256:
            return FindAlgorithm(kAlgAes256Cbc);
        case kCodeInPolicyRaw:
            return FindAlgorithm(kAlgInPolicyRaw);
        case kCodeNull:
            return FindAlgorithm(kAlgNull);
        default:
            return nullptr;
    }
}

bool IsPassThroughCode(uint16_t code) {
    return code == kCodeInPolicyRaw || code == kCodeNull;
}

uint32_t CipherInit(uint32_t id, const uint8_t* key, uint32_t keyLength, AfeCipherContext* ctx) {
    if (!ctx) return kCipherInvalidParameter;
    // Any earlier key goes first; the capacity survives.
    if (ctx->state) ctx->state->Clear();
    ctx->algorithmId = id;
    switch (id) {
        case kAlgAes128Cbc:
        case kAlgAes192Cbc:
        case kAlgAes256Cbc: {
            const AfeAlgorithm* row = FindAlgorithm(id);
            if (ctx->capacity < row->contextSize) return kCipherBufferTooSmall;
            if (keyLength != row->keySize || !key) return kCipherInvalidParameter;
            break;
        }
        case kAlg3DesCbc: {
            const AfeAlgorithm* row = FindAlgorithm(id);
            if (!key || keyLength != row->keySize) return kCipherInvalidParameter;
            if (ctx->capacity < row->contextSize) return kCipherBufferTooSmall;
            for (uint32_t part = 0; part < 3; ++part) {
                if (IsWeakKeyPart(key + part * 8)) return kCipherWeakKey;
            }
            break;
        }
        default:
            return kCipherOk;
    }
    if (!ctx->state) ctx->state = std::make_unique<AfeCipherContext::State>();
    // A cipher OpenSSL cannot provide leaves the id without a CBC routine.
    if (!ctx->state->Key(EvpCipherFor(id), EvpCipherFor(id, false), key))
        return kCipherUnknownAlgorithm;
    return kCipherOk;
}

uint32_t CipherEncrypt(AfeCipherContext* ctx, const uint8_t* input, uint32_t length,
                       uint8_t* output, const uint32_t* outputCapacity, uint8_t* iv,
                       uint32_t ivLength) {
    return CipherDispatch(ctx, input, length, output, outputCapacity, iv, ivLength, true);
}

uint32_t CipherDecrypt(AfeCipherContext* ctx, const uint8_t* input, uint32_t length,
                       uint8_t* output, const uint32_t* outputCapacity, uint8_t* iv,
                       uint32_t ivLength) {
    return CipherDispatch(ctx, input, length, output, outputCapacity, iv, ivLength, false);
}

// Returns the smallest capacity that AfeInitDataContext accepts for this stream, such as 504 for
// an AES code, or 0 for null or an unknown code.
uint32_t AfeDataContextSize(const AfeStreamCipherInfo* info) {
    if (!info) return 0;
    const AfeAlgorithm* row = AlgorithmForCode(info->algorithmCode);
    return row ? row->contextSize : 0;
}

// Stores the pointer to info and not a copy, and DataUnit reads the code and the IV through it on
// each call. So info must outlive the context and stay unchanged while it is in use.
bool AfeInitDataContext(const AfeStreamCipherInfo* info, AfeDataContext* ctx, uint32_t capacity) {
    if (!ctx) return false;
    ctx->info = info;
    // Zero marks the context as unusable, so an early return below makes DataUnit refuse it even
    // if it was set up before.
    ctx->blockSize = 0;
    if (!info) return false;
    const AfeAlgorithm* row = AlgorithmForCode(info->algorithmCode);
    if (!row || capacity < row->contextSize) return false;
    ctx->blockSize = row->blockSize;
    // CipherInit compares this with the same contextSize, so its capacity check passes and a
    // failure there comes from the key or from OpenSSL.
    ctx->cipher.capacity = row->contextSize;
    return CipherInit(row->id, info->keyBlob.key, info->keyBlob.keyLength, &ctx->cipher) ==
           kCipherOk;
}

uint32_t AFE_EncryptData(AfeDataContext* ctx, const uint8_t* input, uint32_t length,
                         uint8_t* output, uint32_t* outputLength) {
    return DataUnit(ctx, input, length, output, outputLength, true);
}

uint32_t AFE_DecryptData(AfeDataContext* ctx, const uint8_t* input, uint32_t length,
                         uint8_t* output, uint32_t* outputLength) {
    return DataUnit(ctx, input, length, output, outputLength, false);
}

uint32_t AFE_EncryptUnits(AfeDataContext* ctx, const uint8_t* input, uint8_t* output, size_t units,
                          uint32_t unitSize, size_t* failedUnit) {
    return DataUnits(ctx, input, output, units, unitSize, failedUnit, true);
}

uint32_t AFE_DecryptUnits(AfeDataContext* ctx, const uint8_t* input, uint8_t* output, size_t units,
                          uint32_t unitSize, size_t* failedUnit) {
    return DataUnits(ctx, input, output, units, unitSize, failedUnit, false);
}

}  // namespace zkafe
