// Protection of a content key under a password (the ZKIKPM record), password checks that
// decrypt nothing, the process-wide list of known passwords and the key provider that
// recovers content keys through it. Passwords are UTF-8 here and hashed as UTF-16LE with
// their terminator.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/cipher.h"
#include "engine/interfaces.h"

namespace zkafe {

// The working area that _PopulateCipherHeader prepares for the protection step.
struct ZkikpmWorkingArea {
    AfeKeyBlob key;  // the content key
    uint32_t hashLength = 0;
    uint8_t hash[64] = {};
    uint8_t recordId[8] = {};
    uint8_t keyId[16] = {};
    uint32_t saltLength = 0;
    uint8_t salt[16] = {};
    ~ZkikpmWorkingArea();
};

// The default protection key used when no hash is supplied: a setting, 32 bytes.
void SetDefaultProtectionKey(std::span<const uint8_t, 32> key);

// Protection side (logs through ReportError); returns the key size or block size, 0 on error.
uint32_t _GetProtectionKey(const AfeAlgorithm* row, uint8_t* key, uint32_t capacity,
                           const uint8_t* source, uint32_t sourceLength);
uint32_t _GetProtectionIV(const AfeAlgorithm* row, uint8_t* iv, uint32_t capacity,
                          const uint8_t* source, uint32_t sourceLength);

uint32_t _ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD(uint32_t algorithm,
                                                       const ZkikpmWorkingArea& area,
                                                       std::span<uint8_t> record);

bool UnprotectEncryptionKey(const char* password, const uint8_t* record, uint32_t recordSize,
                            AfeKeyBlob* out);
bool ComputePasswordKeyId(const char* password, const uint8_t* salt, uint32_t saltLength,
                          uint8_t out[16]);
bool VerifyPassword(const char* password, const uint8_t* record, uint32_t recordSize);

bool AddPassword(const char* password);
void ClearPasswords();
// The list front to back (copies; tests and the key provider).
std::vector<std::string> KnownPasswords();

// Known passwords first, then the in-process key cache.
class CKeyProvider : public IKeyProvider {
  public:
    int32_t SendMessage(const zkplat::Guid& message, uint32_t type, uint32_t subtype,
                        const uint8_t* request, uint32_t requestLength, uint8_t* reply,
                        uint32_t* replyLength) override;
    uint32_t RecoverKey(std::span<const uint8_t> cipherHeader, AfeKeyBlob* blob) override;
    uint32_t PopulateKey(const zkplat::Guid& message, uint32_t type, uint32_t subtype,
                         std::span<uint8_t> cipherHeader, const char* password,
                         void* workingArea) override;
};

// The process-wide key cache (key id to content key); nothing in this program fills it.
void KeyCacheInsert(const uint8_t keyId[16], const uint8_t* key, uint32_t keyLength);
bool KeyCacheLookup(const uint8_t keyId[16], AfeKeyBlob* out);
void KeyCacheClear();

}  // namespace zkafe
