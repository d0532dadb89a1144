// DT file headers (form A "ZKFH", form B "AFEF" with its access section) and bare AFCH
// cipher headers: finding the sections, the password test on the protection record, the
// data cipher recovered through the password list, the key request of a metadata reader
// and the key server's recovery from the PK record. The first byte chooses whether the
// rest is a DT file header or a bare cipher header.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cipher.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/serverkey.h"
#include "fuzz_support.h"

namespace {

// A key pair of our own: its private half runs the server's recovery on every PK record.
EVP_PKEY* ServerPrivateKey() {
    static EVP_PKEY* key = [] {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        EVP_PKEY* made = nullptr;
        if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) <= 0 || EVP_PKEY_keygen(ctx, &made) <= 0) {
            abort();
        }
        EVP_PKEY_CTX_free(ctx);
        return made;
    }();
    return key;
}

void ExerciseCipherHeader(std::span<const uint8_t> cipher) {
    using namespace zkafe;
    if (cipher.size() >= afch::kZkikpm + kZkikpmRecordSize) {
        const auto record = cipher.subspan(afch::kZkikpm, kZkikpmRecordSize);
        if (RecordHasPassword(record)) {
            VerifyPassword(vvfuzz::kSeedPassword, record.data(), kZkikpmRecordSize);
        }
    }
    // The content key through the password list, then one data unit each way.
    std::unique_ptr<AfeDataContext> context;
    if (_GetAfeStreamCipherInfoPtr(cipher, &context, nullptr) == 0 && context) {
        std::vector<uint8_t> in(4096, 0x5A), out(4096);
        uint32_t length = static_cast<uint32_t>(out.size());
        AFE_DecryptData(context.get(), in.data(), 4096, out.data(), &length);
        length = static_cast<uint32_t>(out.size());
        AFE_EncryptData(context.get(), in.data(), 4096, out.data(), &length);
    }
    // What a metadata reader asks for.
    CMessengerSpy spy;
    std::unique_ptr<AfeDataContext> spied;
    _GetAfeStreamCipherInfoPtr(cipher, &spied, &spy);
    AfeKeyBlob blob;
    RecoverKeyWithServerPrivateKey(cipher, ServerPrivateKey(), &blob);
    blob.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vvfuzz::InitEngine();
    if (size < 1) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        ExerciseCipherHeader(rest);
        return 0;
    }
    // Copied so that a read past the end of the header shows under ASan.
    const std::vector<uint8_t> header(rest.begin(), rest.end());
    if (const auto access = zkafe::FindAccessSection(header)) {
        volatile uint32_t sum = 0;
        for (const uint8_t b : access->data) sum = sum + b;
    }
    if (const auto cipher = zkafe::FindCipherHeader(header)) ExerciseCipherHeader(*cipher);
    return 0;
}
