// The server key: loading the organisation's certificate and GUID, escrowing content keys
// for it in PK blobs, the spy provider, and the organisation's recovery with the private key.
#include "engine/serverkey.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/cipher.h"
#include "engine/engine.h"
#include "engine/header.h"
#include "engine/key_bytes.h"
#include "platform/text.h"
#include "platform/winerror.h"

// The build's server key resources (generated from the configured files).
extern const unsigned char vevarari_res_server_cert[];
// The arrays are declared without a bound, so sizeof cannot give their length and the generated
// size variables have to travel with them.
extern const unsigned long vevarari_res_server_cert_size;
extern const unsigned char vevarari_res_server_guid[];
extern const unsigned long vevarari_res_server_guid_size;

namespace zkafe {

using keybytes::Get16;
using keybytes::Get32;
using keybytes::Inside;
using keybytes::Put32;

namespace {

// In bytes, not characters: a 38-character GUID in UTF-16LE with its terminator takes 78 bytes and
// fits.
constexpr uint32_t kGuidResourceMax = 99;
// Each entry in a PK blob is a u32 type, a u32 length and then the value. The types start at 1
// because the reader takes type 0 as the end of the entries.
constexpr uint32_t kEntryGuid = 1;
constexpr uint32_t kEntrySessionKey = 2;
constexpr uint32_t kEntryKeyBlock = 3;
constexpr uint32_t kLineSpySize = 5101;

// The GUID text of a resource: 38 single-byte characters, or UTF-16LE up to its terminator.
std::string GuidResourceText(std::span<const uint8_t> resource) {
    std::u16string wide;
    // The size alone picks the encoding. The same 38 characters in UTF-16LE need at least 76
    // bytes, so the two forms cannot be confused.
    if (resource.size() == 38) {
        for (uint8_t c : resource) wide.push_back(static_cast<char16_t>(c));
    } else {
        // Stopping at i + 1 ignores an odd last byte: 79 bytes are read as 39 code units.
        for (size_t i = 0; i + 1 < resource.size(); i += 2) {
            const char16_t c = static_cast<char16_t>(resource[i] | (resource[i + 1] << 8));
            if (c == 0) break;
            wide.push_back(c);
        }
    }
    return zkplat::Utf16ToUtf8(wide);
}

}  // namespace

// The span views the program's static data without copying it, so it stays valid for the whole
// run.
std::span<const uint8_t> BuiltInServerCertificate() {
    return {vevarari_res_server_cert, static_cast<size_t>(vevarari_res_server_cert_size)};
}

std::span<const uint8_t> BuiltInServerGuid() {
    return {vevarari_res_server_guid, static_cast<size_t>(vevarari_res_server_guid_size)};
}

// Member order matters here: provider_ is declared before publicKey_, so it is constructed first
// and destroyed last. No provider is acquired until LoadServerCertificate runs.
CZKClientExtract::CZKClientExtract(ILogger* logger)
    : logger_(logger), publicKey_(provider_, logger) {}

CZKClientExtract::~CZKClientExtract() = default;

bool CZKClientExtract::LoadServerCertificateFromResources() {
    return LoadServerCertificate(BuiltInServerGuid(), BuiltInServerCertificate());
}

// Acquires the provider, parses the GUID and then imports the public key, which needs the acquired
// provider. Provider and import failures are reported; an unusable GUID resource or an empty
// certificate only returns false.
bool CZKClientExtract::LoadServerCertificate(std::span<const uint8_t> guidResource,
                                             std::span<const uint8_t> certificate) {
    // The first call opens the existing default key container. When that fails, the second asks
    // for a new one, and the error reported is the one left by the second attempt.
    if (!provider_.Acquire(nullptr, zkplat::kMsEnhancedProvider, zkplat::kProvRsaFull, 0) &&
        !provider_.Acquire(nullptr, zkplat::kMsEnhancedProvider, zkplat::kProvRsaFull,
                           zkplat::kCryptNewKeySet)) {
        ReportError(
            "[zkafe::CZKClientExtract::LoadServerCertificateFromResources]* Could not create "
            "crypto context. Error %d",
            zkplat::GetLastError());
        return false;
    }
    if (guidResource.empty() || guidResource.size() > kGuidResourceMax) return false;
    const auto guid = zkplat::GuidFromString(GuidResourceText(guidResource));
    if (!guid) return false;
    // The GUID is stored before the certificate is looked at, so a stored GUID does not show that
    // a key was imported; HasPublicKey answers that.
    guid_ = *guid;

    if (certificate.empty()) return false;
    const std::vector<uint8_t> der =
        zkplat::CertificateToDer(certificate.data(), certificate.size());
    if (der.empty() || !publicKey_.ImportCertificatePublicKey(der.data(), der.size())) {
        ReportError(
            "[zkafe::CZKClientExtract::LoadServerCertificateFromResources]* Could not import "
            "the public key of the certificate. Error %d",
            zkplat::GetLastError());
        return false;
    }
    return true;
}

bool CZKClientExtract::HasPublicKey() const {
    return publicKey_.HasKey();
}

// Encrypts the data under a fresh 3DES session key and wraps that key with the public key, so only
// the private key's holder can get back to the data. *outputLength changes only on success.
bool CZKClientExtract::_CcProtectByServerKey(const uint8_t* data, uint32_t dataLength,
                                             uint8_t* output, uint32_t* outputLength) {
    if (data == nullptr || output == nullptr || outputLength == nullptr) {
        ReportError("[zkafe::CZKClientExtract::_CcProtectByServerKey]* Invalid arg");
        return false;
    }
    static constexpr const char* kFunction = "zkafe::CZKClientExtract::_CcProtectByServerKey";
    zkplat::ZkCryptKey session(provider_, logger_);
    if (!session.Generate(zkplat::kCalg3Des, 192, zkplat::kCryptExportable)) {
        if (logger_ != nullptr) {
            logger_->LogWin32ErrorIn("***ERROR***", kFunction, zkplat::GetLastError(),
                                     "Cannot generate session key");
        }
        return false;
    }

    // The first two entries: the server key's GUID and the wrapped session key.
    uint32_t wrappedLength = 0;
    std::vector<uint8_t> head;
    // Exporting to a null buffer only asks for the size; the second export below writes the bytes
    // and must give the same length. The limit also keeps 32 + wrappedLength far from overflow.
    bool exported = session.Export(publicKey_, zkplat::kSimpleBlob, 0, nullptr, &wrappedLength) &&
                    wrappedLength != 0 && wrappedLength <= 0xFFFF;
    if (exported) {
        // 32 is the whole GUID entry (8 + 16) plus the 8-byte type and length of the session key
        // entry. A wrapped key of 268 bytes makes a head of 300.
        head.assign(32 + wrappedLength, 0);
        Put32(head.data(), kEntryGuid);
        Put32(head.data() + 4, 16);
        std::memcpy(head.data() + 8, guid_.bytes.data(), 16);
        Put32(head.data() + 24, kEntrySessionKey);
        Put32(head.data() + 28, wrappedLength);
        uint32_t length = wrappedLength;
        exported = session.Export(publicKey_, zkplat::kSimpleBlob, 0, head.data() + 32, &length) &&
                   length == wrappedLength;
    }
    if (!exported) {
        ReportError(
            "[zkafe::CZKClientExtract::_CcProtectByServerKey]* Could not export session key");
        return false;
    }

    const uint64_t headLength = head.size();
    // Block padding adds 1 to 8 bytes, so the size goes up to the next multiple of 8 even when it
    // already is one: 76 gives 80, and 80 gives 88. The 64-bit sum cannot wrap for a large
    // dataLength.
    const uint64_t encryptedLength = (static_cast<uint64_t>(dataLength) + 8) & ~uint64_t{7};
    const uint64_t capacity = *outputLength;
    // Checked before the output is touched. With a 300-byte head and 76 bytes of data, the
    // capacity must be at least 300 + 8 + 80 = 388.
    if (capacity < headLength + 8 + encryptedLength || capacity - headLength - 8 < dataLength) {
        ReportError("[zkafe::CZKClientExtract::_CcProtectByServerKey]* Buffer is too small");
        return false;
    }
    std::memcpy(output, head.data(), head.size());
    uint8_t* entry = output + headLength;
    const uint32_t room = static_cast<uint32_t>(capacity - headLength - 8);
    Put32(entry, kEntryKeyBlock);
    Put32(entry + 4, room);
    // The plaintext is placed in the caller's buffer and encrypted there, which is why the failure
    // path below wipes it before returning.
    std::memcpy(entry + 8, data, dataLength);
    uint32_t written = 0;
    if (!session.EncryptInPlace(entry + 8, dataLength, room, &written, nullptr)) {
        zkplat::SecureZero(entry + 8, dataLength);
        if (logger_ != nullptr) {
            logger_->LogWin32ErrorIn("***ERROR***", kFunction, zkplat::GetLastError(),
                                     "Error during encryption");
        }
        return false;
    }
    // Replaces the provisional capacity with the real ciphertext length, which the reader needs to
    // find the end of the entry.
    Put32(entry + 4, written);
    *outputLength = static_cast<uint32_t>(headLength + 8 + written);
    session.Destroy();
    return true;
}

int32_t CMessengerSpy::SendMessage(const zkplat::Guid& /*message*/, uint32_t /*type*/,
                                   uint32_t /*subtype*/, const uint8_t* requestBytes,
                                   uint32_t requestLength, uint8_t* reply, uint32_t* replyLength) {
    if (requestLength > sizeof request) {
        ReportSupportError(kLineSpySize, kStatusUnsuccessful, "Unexpected size of message");
        return static_cast<int32_t>(kStatusUnsuccessful);
    }
    std::memset(request, 0, sizeof request);
    if (requestBytes != nullptr) std::memcpy(request, requestBytes, requestLength);
    // The PK record starts at 134; its blob (from 140) starts with the GUID entry.
    if (Get32(request + 140) == kEntryGuid && Get32(request + 144) == 16) {
        std::memcpy(serverKeyGuid.bytes.data(), request + 148, 16);
    }
    requestSeen = true;
    // The answer is a stand-in key, never used to decrypt, that any data cipher accepts: an
    // all-zero key would be refused as a weak triple-DES key, and with it the container.
    if (reply != nullptr && replyLength != nullptr && *replyLength > 6) {
        const uint32_t end = std::min<uint32_t>(*replyLength, 70);
        for (uint32_t i = 6; i < end; ++i) reply[i] = static_cast<uint8_t>(0x10 + (i - 6));
    }
    return 0;
}

// Copies the ZKIKPM record of a version 2 header for later inspection. Any other header leaves the
// record all zero, and a truncated one is padded with zeros. The key blob is not written, and the
// nonzero result tells the caller so.
uint32_t CMessengerSpy::RecoverKey(std::span<const uint8_t> cipherHeader, AfeKeyBlob*) {
    std::memset(zkikpmRecord, 0, sizeof zkikpmRecord);
    if (cipherHeader.size() >= afch::kVersion + 2 &&
        Get16(cipherHeader.data() + afch::kVersion) == 2 && cipherHeader.size() > afch::kZkikpm) {
        const size_t n = std::min<size_t>(sizeof zkikpmRecord, cipherHeader.size() - afch::kZkikpm);
        std::memcpy(zkikpmRecord, cipherHeader.data() + afch::kZkikpm, n);
    }
    return 1;
}

uint32_t CMessengerSpy::PopulateKey(const zkplat::Guid&, uint32_t, uint32_t, std::span<uint8_t>,
                                    const char*, void*) {
    return zkplat::kENotImpl;
}

namespace {

// With the private key itself or with an unwrap context of it (the other one null).
uint32_t RecoverKeyWith(std::span<const uint8_t> cipherHeader, EVP_PKEY* privateKey,
                        EVP_PKEY_CTX* unwrapContext, AfeKeyBlob* out) {
    if ((privateKey == nullptr && unwrapContext == nullptr) || out == nullptr) {
        return kStatusInvalidParameter;
    }
    // PK record: u32 size, u16 blob length, blob; a form B header holds only the used part.
    constexpr uint32_t kBlobAt = afch::kPkRecord + 6;
    if (cipherHeader.size() < kBlobAt) return kStatusDecryptionFailed;
    const uint8_t* pk = cipherHeader.data() + afch::kPkRecord;
    const uint32_t recordSize = Get32(pk);
    const uint32_t blobLength = Get16(pk + 4);
    if (recordSize > kPkRecordSize || blobLength > kPkBlobCapacity ||
        !Inside(cipherHeader.size(), kBlobAt, blobLength)) {
        return kStatusDecryptionFailed;
    }
    const uint8_t* blob = cipherHeader.data() + kBlobAt;

    const uint8_t* wrapped = nullptr;
    uint32_t wrappedLength = 0;
    const uint8_t* encrypted = nullptr;
    uint32_t encryptedLength = 0;
    bool haveGuid = false;
    for (uint32_t at = 0; at + 8 <= blobLength;) {
        const uint32_t type = Get32(blob + at);
        const uint32_t length = Get32(blob + at + 4);
        if (type == 0) break;  // zero fill after the entries
        if (!Inside(blobLength, at + 8, length)) return kStatusDecryptionFailed;
        const uint8_t* value = blob + at + 8;
        if (type == kEntryGuid) {
            if (length != 16) return kStatusDecryptionFailed;
            haveGuid = true;
        } else if (type == kEntrySessionKey) {
            wrapped = value;
            wrappedLength = length;
        } else if (type == kEntryKeyBlock) {
            encrypted = value;
            encryptedLength = length;
        }
        at += 8 + length;
    }
    if (!haveGuid || wrapped == nullptr || encrypted == nullptr) return kStatusNotFound;

    const zkplat::SecretBytes session(
        unwrapContext != nullptr
            ? zkplat::UnwrapSimpleKeyBlob(unwrapContext, wrapped, wrappedLength)
            : zkplat::UnwrapSimpleKeyBlob(privateKey, wrapped, wrappedLength));
    if (session.size() != 24) return kStatusDecryptionFailed;
    const uint8_t zeroIv[8] = {};
    bool ok = false;
    const zkplat::SecretBytes plain(
        zkplat::Des3CbcDecrypt(session.data(), zeroIv, encrypted, encryptedLength, &ok));
    if (!ok || plain.size() < kKeyBlockSize || Get32(plain.data()) != kKeyBlockSize) {
        return kStatusDecryptionFailed;
    }
    const uint32_t keyLength = Get32(plain.data() + 8);
    if (keyLength > sizeof out->key) return kStatusDecryptionFailed;
    out->blobSize = AfeKeyBlob::kBlobSize;
    zkplat::SecureZero(out->key, sizeof out->key);
    std::memcpy(out->key, plain.data() + 12, keyLength);
    out->keyLength = keyLength;
    return kStatusSuccess;
}

}  // namespace

uint32_t RecoverKeyWithServerPrivateKey(std::span<const uint8_t> cipherHeader, EVP_PKEY* privateKey,
                                        AfeKeyBlob* out) {
    return RecoverKeyWith(cipherHeader, privateKey, nullptr, out);
}

uint32_t RecoverKeyWithServerPrivateKey(std::span<const uint8_t> cipherHeader,
                                        EVP_PKEY_CTX* unwrapContext, AfeKeyBlob* out) {
    return RecoverKeyWith(cipherHeader, nullptr, unwrapContext, out);
}

// This provider only recovers keys; messages are refused and the reply is left untouched.
int32_t CServerKeyRecoveryProvider::SendMessage(const zkplat::Guid&, uint32_t, uint32_t,
                                                const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return static_cast<int32_t>(kStatusUnsuccessful);
}

uint32_t CServerKeyRecoveryProvider::RecoverKey(std::span<const uint8_t> cipherHeader,
                                                AfeKeyBlob* blob) {
    return RecoverKeyWith(cipherHeader, privateKey_, unwrapContext_, blob);
}

// Creating keys is not supported, since the private key serves only to open existing records; the
// header is left as it was.
uint32_t CServerKeyRecoveryProvider::PopulateKey(const zkplat::Guid&, uint32_t, uint32_t,
                                                 std::span<uint8_t>, const char*, void*) {
    return zkplat::kENotImpl;
}

ServerKeyPerThread::~ServerKeyPerThread() {
    for (const auto& [thread, own] : copies_) {
        EVP_PKEY_CTX_free(own.unwrap);
        EVP_PKEY_free(own.key);
    }
}

ServerKeyPerThread::Own& ServerKeyPerThread::OwnOfThisThread() {
    const std::lock_guard lock(mutex_);
    Own& own = copies_[std::this_thread::get_id()];
    if (own.key == nullptr) own.key = EVP_PKEY_dup(key_);
    return own;
}

EVP_PKEY* ServerKeyPerThread::ForThisThread() {
    if (key_ == nullptr) return nullptr;
    EVP_PKEY* copy = OwnOfThisThread().key;
    return copy != nullptr ? copy : key_;
}

EVP_PKEY_CTX* ServerKeyPerThread::UnwrapContextForThisThread() {
    if (key_ == nullptr) return nullptr;
    Own& own = OwnOfThisThread();
    // Only this thread reaches its own entry, and the map's entries stay where they are.
    if (own.unwrap == nullptr) {
        own.unwrap = zkplat::NewKeyUnwrapContext(own.key != nullptr ? own.key : key_);
    }
    return own.unwrap;
}

}  // namespace zkafe
