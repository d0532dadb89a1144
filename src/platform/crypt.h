// The crypto services the engine takes from the system: provider contexts with MD5 and
// SHA-1 hashes and random numbers, triple-DES session keys encrypted in place with PKCS#5
// padding, RSA public keys from X.509 certificates, and the export of a session key as a
// simple key blob wrapped with an RSA public key. Built on OpenSSL 3; results and error
// codes are those of the system services they stand for (see winerror.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

namespace zkplat {

constexpr uint32_t kProvRsaFull = 1;
constexpr uint32_t kCryptNewKeySet = 8;
constexpr uint32_t kCryptExportable = 1;
constexpr uint32_t kCalgMd5 = 0x8003;
constexpr uint32_t kCalgSha1 = 0x8004;
constexpr uint32_t kCalg3Des = 0x6603;
constexpr uint32_t kCalgRsaKeyx = 0xA400;
constexpr uint32_t kSimpleBlob = 1;
constexpr uint32_t kCurBlobVersion = 2;
constexpr const char* kMsBaseProvider = "Microsoft Base Cryptographic Provider v1.0";
constexpr const char* kMsEnhancedProvider = "Microsoft Enhanced Cryptographic Provider v1.0";

// Receives the one log line that the key holder writes by itself (a failed export).
class IWin32ErrorLog {
  public:
    virtual ~IWin32ErrorLog() = default;
    virtual void LogWin32ErrorIn(const char* tag, const char* function, uint32_t code,
                                 const char* context) = 0;
};

// A provider context with at most one hash object.
class ZkCryptContext {
  public:
    enum HashOperation : uint32_t { kHashContinue = 0, kHashMd5 = 1, kHashSha1 = 2 };

    explicit ZkCryptContext(uint32_t flags = 0);
    ~ZkCryptContext();
    ZkCryptContext(const ZkCryptContext&) = delete;
    ZkCryptContext& operator=(const ZkCryptContext&) = delete;

    bool IsValid() const { return acquired_; }

    // Operation 1 starts an MD5 hash, 2 a SHA-1 hash (destroying any current one), 0
    // continues the current one. Data, when given, is hashed; when an output is given the
    // digest is fetched into it (*outLength in: capacity, out: digest length). False with
    // the last error set: 6 without a context or a hash to continue, 87 for another
    // operation or neither data nor output, 234 for an output that is too small.
    bool Hash(uint32_t operation, const void* data, size_t length, void* output,
              uint32_t* outLength);

    // Random bytes. 0x80070057 for a missing buffer or zero length.
    uint32_t Random(size_t length, void* buffer);

  private:
    bool acquired_ = false;
    EVP_MD_CTX* hash_ = nullptr;
    bool finished_ = false;
};

// MD5 of a UTF-16 text without its terminator (text given as UTF-8). 0 on success; 13 for
// missing arguments or an output below 16 bytes; a system failure as HRESULT.
uint32_t CryptMd5OfText(std::string_view text, uint8_t* output, size_t outputSize);
// MD5 of a byte range. 0 on success; 0x80070057 for missing arguments or a small output.
uint32_t CryptMd5(const void* data, size_t length, uint8_t* output, size_t outputSize);
// Random bytes: 0 or an HRESULT.
uint32_t CryptRandom(void* buffer, size_t length);

// A provider context held by the server-key object.
class ZkCryptProvider {
  public:
    ZkCryptProvider() = default;
    ~ZkCryptProvider() { Release(); }
    ZkCryptProvider(const ZkCryptProvider&) = delete;
    ZkCryptProvider& operator=(const ZkCryptProvider&) = delete;

    bool Acquire(const char* container, const char* provider, uint32_t type, uint32_t flags);
    void Release();
    bool IsAcquired() const { return handle_ != 0; }

  private:
    uintptr_t handle_ = 0;
    bool owned_ = false;
};

// A key on a provider: a triple-DES session key or an RSA public key.
class ZkCryptKey {
  public:
    ZkCryptKey(ZkCryptProvider& provider, IWin32ErrorLog* logger);
    ~ZkCryptKey();
    ZkCryptKey(const ZkCryptKey&) = delete;
    ZkCryptKey& operator=(const ZkCryptKey&) = delete;

    bool HasKey() const;

    // Generates a key (only kCalg3Des, 192 bits). A held key is destroyed first.
    bool Generate(uint32_t algorithm, uint32_t bits, uint32_t flags);

    // Imports the subject public key of a DER X.509 certificate (must be RSA).
    bool ImportCertificatePublicKey(const uint8_t* der, size_t length);

    // Exports the held session key as a simple key blob under exportKey's RSA public key:
    // 12-byte header (type 1, version 2, reserved 0, ALG_ID 0x6603, ALG_ID 0xA400), then the
    // RSA PKCS#1 v1.5 encryption of the key bytes in little-endian byte order. Without a
    // buffer only *length is set. A failure is logged with the tag "***ERROR***" and the
    // function name "ZkCryptKey::Export".
    bool Export(const ZkCryptKey& exportKey, uint32_t blobType, uint32_t flags, uint8_t* buffer,
                uint32_t* length);

    // Encrypts data in place as the final block of a CBC stream with PKCS#5 padding, under
    // the held key (a triple-DES key is generated first when none is held). IV: none gives
    // eight zero bytes; a buffer whose first byte is 0 is filled with 8 random bytes; else
    // the 8 bytes given. *outLength = dataLength rounded up past the next multiple of 8;
    // false when the capacity is smaller.
    bool EncryptInPlace(uint8_t* buffer, uint32_t dataLength, uint32_t capacity,
                        uint32_t* outLength, uint8_t* iv);

    bool Destroy();

    // The raw 24 bytes of a held triple-DES key (tests and the recovery tool).
    std::vector<uint8_t> SessionKeyBytes() const;
    // Holds the given 24 bytes as the triple-DES session key, destroying a held key first
    // (the recovery tool and known-answer tests). False for another length.
    bool ImportSessionKeyBytes(const uint8_t* key, size_t length);
    // The held RSA public key (not owned), or null.
    EVP_PKEY* PublicKey() const;

  private:
    struct State;
    ZkCryptProvider& provider_;
    IWin32ErrorLog* logger_;
    std::unique_ptr<State> state_;
};

// The organisation's side of the escrow: decrypts a simple key blob with the server's RSA
// private key and returns the session key bytes (24 for triple DES), empty on failure.
std::vector<uint8_t> UnwrapSimpleKeyBlob(EVP_PKEY* privateKey, const uint8_t* blob, size_t length);
// The same with a context made by NewKeyUnwrapContext, kept for many blobs: a context made
// for each blob costs more than a tenth of the RSA operation. One thread at a time.
std::vector<uint8_t> UnwrapSimpleKeyBlob(EVP_PKEY_CTX* unwrapContext, const uint8_t* blob,
                                         size_t length);
// A context for UnwrapSimpleKeyBlob with an RSA private key (which must outlive it); null
// when the key is none. The caller frees it with EVP_PKEY_CTX_free.
EVP_PKEY_CTX* NewKeyUnwrapContext(EVP_PKEY* privateKey);

// Triple-DES CBC decryption with PKCS#5 padding (the inverse of EncryptInPlace); empty on
// a wrong key, padding or length.
std::vector<uint8_t> Des3CbcDecrypt(const uint8_t* key24, const uint8_t* iv8, const uint8_t* data,
                                    size_t length, bool* ok);

// A DER or PEM X.509 certificate's bytes as DER; empty when it is neither.
std::vector<uint8_t> CertificateToDer(const uint8_t* data, size_t length);

}  // namespace zkplat
