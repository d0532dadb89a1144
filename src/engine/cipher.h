// The cipher layer: the fixed algorithm table, per-key block-cipher contexts with CBC
// encryption and decryption (AES and three-key triple DES on OpenSSL), and the data-unit
// operations through which both container formats encrypt and decrypt file contents.
// Every data unit is an independent CBC chain that starts from the info's IV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/interfaces.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zkafe {

// Result codes of the cipher layer.
constexpr uint32_t kCipherOk = 0;
constexpr uint32_t kCipherBufferTooSmall = 0xE00403C1;
constexpr uint32_t kCipherInvalidParameter = 0xE00403C2;
constexpr uint32_t kCipherUnknownAlgorithm = 0xE00403C3;
constexpr uint32_t kCipherAesBadLength = 0xE00403C4;
constexpr uint32_t kCipherWeakKey = 0xFFFFFFFE;

// NTSTATUS-style codes of the engine.
constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoMemory = 0xC0000017;
constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;
constexpr uint32_t kStatusInsufficientResources = 0xC000009A;
constexpr uint32_t kStatusInternalError = 0xC00000E5;
constexpr uint32_t kStatusNotFound = 0xC0000225;
constexpr uint32_t kStatusDecryptionFailed = 0xC0000293;

// Algorithm table ids.
enum AfeAlgorithmId : uint32_t {
    kAlgNull = 0,
    kAlgAes128Cbc = 1,
    kAlgAes192Cbc = 2,
    kAlgAes256Cbc = 3,
    kAlg3DesCbc = 4,
    kAlgInPolicyRaw = 5,
};

// Algorithm codes stored in cipher headers.
constexpr uint16_t kCode3Des = 0;
constexpr uint16_t kCodeAes128 = 1;
constexpr uint16_t kCodeAes256 = 2;
constexpr uint16_t kCodeInPolicyRaw = 3;
constexpr uint16_t kCodeNull = 0xFFFE;

struct AfeAlgorithm {
    uint32_t id;
    const char* name;
    uint32_t blockSize;
    uint32_t keySize;
    uint32_t contextSize;
};

// The row with that table id, or null for an id above 5.
const AfeAlgorithm* FindAlgorithm(uint32_t id);
// The row of a header algorithm code, or null.
const AfeAlgorithm* AlgorithmForCode(uint16_t code);
// True for the pass-through codes 3 and 0xFFFE.
bool IsPassThroughCode(uint16_t code);

// One key's cipher context. The caller sets `capacity` to the room it reserved (the row's
// context size) before CipherInit, which keeps it; the key schedules live in OpenSSL
// contexts owned by this object and cleared with it.
class AfeCipherContext {
  public:
    AfeCipherContext();
    ~AfeCipherContext();
    AfeCipherContext(const AfeCipherContext&) = delete;
    AfeCipherContext& operator=(const AfeCipherContext&) = delete;

    uint32_t capacity = 0;
    uint32_t algorithmId = 0;

    struct State;
    std::unique_ptr<State> state;
};

uint32_t CipherInit(uint32_t id, const uint8_t* key, uint32_t keyLength, AfeCipherContext* ctx);
// CBC over length bytes; on success iv holds the last ciphertext block. Input and output may
// be the same buffer. The output capacity is read, never written.
uint32_t CipherEncrypt(AfeCipherContext* ctx, const uint8_t* input, uint32_t length,
                       uint8_t* output, const uint32_t* outputCapacity, uint8_t* iv,
                       uint32_t ivLength);
uint32_t CipherDecrypt(AfeCipherContext* ctx, const uint8_t* input, uint32_t length,
                       uint8_t* output, const uint32_t* outputCapacity, uint8_t* iv,
                       uint32_t ivLength);

// One file's data cipher parameters.
struct AfeStreamCipherInfo {
    uint8_t keyId[16] = {};
    AfeKeyBlob keyBlob;
    uint16_t ivLength = 0;
    uint8_t iv[16] = {};
    uint16_t algorithmCode = 0;
    uint16_t reserved1 = 0;
    uint16_t reserved2 = 0;
    uint32_t unitExponent = 12;

    ~AfeStreamCipherInfo() { keyBlob.Clear(); }
    uint32_t UnitSize() const { return 1u << unitExponent; }
};

// The keyed context of the data-unit operations. `info` is read at every call; when the
// context was made by _GetAfeStreamCipherInfoPtr it owns its info in `ownedInfo`.
struct AfeDataContext {
    const AfeStreamCipherInfo* info = nullptr;
    uint32_t blockSize = 0;
    AfeCipherContext cipher;
    std::unique_ptr<AfeStreamCipherInfo> ownedInfo;
};

// The context size of the info's algorithm row, 0 when the code has no row.
uint32_t AfeDataContextSize(const AfeStreamCipherInfo* info);
bool AfeInitDataContext(const AfeStreamCipherInfo* info, AfeDataContext* ctx, uint32_t capacity);

// NTSTATUS: 0, 0xC000000D (no context) or 0xC0000001.
uint32_t AFE_EncryptData(AfeDataContext* ctx, const uint8_t* input, uint32_t length,
                         uint8_t* output, uint32_t* outputLength);
uint32_t AFE_DecryptData(AfeDataContext* ctx, const uint8_t* input, uint32_t length,
                         uint8_t* output, uint32_t* outputLength);

// `units` consecutive data units of unitSize bytes, each its own chain from the info's IV:
// the bytes AFE_EncryptData (AFE_DecryptData) gives unit by unit, in place when input ==
// output (the buffers are otherwise apart). AES runs many units per OpenSSL call: encryption
// interleaves the chains of up to 32 units, so that their blocks go through the cipher
// together instead of one chained block at a time; decryption runs the units as one chain
// and mends the first block of each. 0 when every unit succeeded; otherwise the status of
// the first unit that failed, whose index goes to *failedUnit (the units from it on are
// undefined).
uint32_t AFE_EncryptUnits(AfeDataContext* ctx, const uint8_t* input, uint8_t* output, size_t units,
                          uint32_t unitSize, size_t* failedUnit);
uint32_t AFE_DecryptUnits(AfeDataContext* ctx, const uint8_t* input, uint8_t* output, size_t units,
                          uint32_t unitSize, size_t* failedUnit);

}  // namespace zkafe
