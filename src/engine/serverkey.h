// The server key: the organisation's RSA public key (an X.509 certificate and its GUID,
// built into the program), the PK blob that escrows a content key for it, the spy provider
// that records key requests, and the organisation's recovery with the private key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "engine/interfaces.h"
#include "platform/crypt.h"
#include "platform/guid.h"

namespace zkafe {

class CZKClientExtract {
  public:
    explicit CZKClientExtract(ILogger* logger);
    ~CZKClientExtract();

    // From the build's built-in certificate and GUID.
    bool LoadServerCertificateFromResources();
    // From resource bytes: the GUID text (38 single-byte characters, or UTF-16LE with
    // terminator, at most 99 bytes) and a DER (or PEM) certificate.
    bool LoadServerCertificate(std::span<const uint8_t> guidResource,
                               std::span<const uint8_t> certificate);

    bool HasPublicKey() const;
    const zkplat::Guid& ServerKeyGuid() const { return guid_; }

    // The PK blob for data (the 76-byte key block): GUID entry, wrapped session key entry,
    // encrypted data entry. *outputLength in: capacity, out: blob length.
    bool _CcProtectByServerKey(const uint8_t* data, uint32_t dataLength, uint8_t* output,
                               uint32_t* outputLength);

  private:
    ILogger* logger_;
    zkplat::ZkCryptProvider provider_;
    zkplat::Guid guid_;
    zkplat::ZkCryptKey publicKey_;
};

// The built-in resources.
std::span<const uint8_t> BuiltInServerCertificate();
std::span<const uint8_t> BuiltInServerGuid();

// Records what is asked of a key provider instead of answering (reading metadata only).
class CMessengerSpy : public IKeyProvider {
  public:
    int32_t SendMessage(const zkplat::Guid& message, uint32_t type, uint32_t subtype,
                        const uint8_t* request, uint32_t requestLength, uint8_t* reply,
                        uint32_t* replyLength) override;
    uint32_t RecoverKey(std::span<const uint8_t> cipherHeader, AfeKeyBlob* blob) override;
    uint32_t PopulateKey(const zkplat::Guid& message, uint32_t type, uint32_t subtype,
                         std::span<uint8_t> cipherHeader, const char* password,
                         void* workingArea) override;

    uint8_t request[784] = {};
    zkplat::Guid serverKeyGuid;
    uint8_t zkikpmRecord[114] = {};
    bool requestSeen = false;
};

// The organisation's side of the escrow: the content key of a cipher header recovered from
// its PK record with the server's RSA private key (PEM). 0, or a status saying what failed.
uint32_t RecoverKeyWithServerPrivateKey(std::span<const uint8_t> cipherHeader, EVP_PKEY* privateKey,
                                        AfeKeyBlob* out);
// The same with an unwrap context of that key (zkplat::NewKeyUnwrapContext), on one thread.
uint32_t RecoverKeyWithServerPrivateKey(std::span<const uint8_t> cipherHeader,
                                        EVP_PKEY_CTX* unwrapContext, AfeKeyBlob* out);
// The server's private key for recoveries on several threads: every thread that asks gets a
// copy of its own, made once, so that their RSA operations share no key state (threads
// sharing one key take its blinding under a lock, one at a time). The copies live as long
// as this object; the original must outlive it.
class ServerKeyPerThread {
  public:
    explicit ServerKeyPerThread(EVP_PKEY* key) : key_(key) {}
    ~ServerKeyPerThread();
    ServerKeyPerThread(const ServerKeyPerThread&) = delete;
    ServerKeyPerThread& operator=(const ServerKeyPerThread&) = delete;

    // The calling thread's copy; the original where no copy can be made.
    EVP_PKEY* ForThisThread();
    // The calling thread's unwrap context of its copy, made once and kept for every
    // recovery of that thread (of the original where no copy can be made); null when the key
    // is none or no RSA key.
    EVP_PKEY_CTX* UnwrapContextForThisThread();

  private:
    struct Own {
        EVP_PKEY* key = nullptr;
        EVP_PKEY_CTX* unwrap = nullptr;
    };
    Own& OwnOfThisThread();

    EVP_PKEY* key_;
    std::mutex mutex_;
    std::map<std::thread::id, Own> copies_;
};

// A key provider that answers with the server's private key (for `recover`).
class CServerKeyRecoveryProvider : public IKeyProvider {
  public:
    explicit CServerKeyRecoveryProvider(EVP_PKEY* privateKey) : privateKey_(privateKey) {}
    // With an unwrap context of the key, for the recoveries of one thread.
    explicit CServerKeyRecoveryProvider(EVP_PKEY_CTX* unwrapContext)
        : unwrapContext_(unwrapContext) {}
    int32_t SendMessage(const zkplat::Guid& message, uint32_t type, uint32_t subtype,
                        const uint8_t* request, uint32_t requestLength, uint8_t* reply,
                        uint32_t* replyLength) override;
    uint32_t RecoverKey(std::span<const uint8_t> cipherHeader, AfeKeyBlob* blob) override;
    uint32_t PopulateKey(const zkplat::Guid& message, uint32_t type, uint32_t subtype,
                         std::span<uint8_t> cipherHeader, const char* password,
                         void* workingArea) override;

  private:
    EVP_PKEY* privateKey_ = nullptr;
    EVP_PKEY_CTX* unwrapContext_ = nullptr;
};

}  // namespace zkafe
