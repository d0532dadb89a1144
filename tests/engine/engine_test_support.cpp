/*
 * Puts the engine into a known state before each fixture test and clears it again afterwards.
 * SetUp resets the engine, the password list and the key cache, then hands in the recording logger
 * and sink and empties their records last, so that a test sees only what its own calls report. The
 * digest helpers share one wrapper over OpenSSL's EVP interface and give tests expected values
 * computed apart from the engine.
 */
#include "engine_test_support.h"

#include <openssl/evp.h>

#include "engine/serverkey.h"

namespace zkafe::test {

void EngineTest::SetUp() {
    ResetEngineState();
    ClearPasswords();
    KeyCacheClear();
    // Keeps the logger; an empty GUID resource leaves the server-key object without a key.
    InitializeServerKeyFrom(&logger_, {}, {});
    SetAfeSupErrorSink(&sink_);
    ClearRecords();
}

void EngineTest::TearDown() {
    ResetEngineState();
    ClearPasswords();
    KeyCacheClear();
}

void EngineTest::LoadTestServerKey() {
    const TestServerKey& key = TestServerKey::Rsa1024();
    ASSERT_TRUE(InitializeServerKeyFrom(&logger_, key.guidResource(), key.certificateDer()));
    ASSERT_NE(ServerKey(), nullptr);
    ASSERT_TRUE(ServerKey()->HasPublicKey());
}

void EngineTest::ClearRecords() {
    logger_.Clear();
    sink_.entries.clear();
}

static Bytes Digest(const EVP_MD* md, const Bytes& data) {
    // EVP_Digest may write up to EVP_MAX_MD_SIZE bytes, so the buffer starts that large and is
    // then cut to the real length, 16 for MD5 or 20 for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

Bytes Md5(const Bytes& data) {
    return Digest(EVP_md5(), data);
}
Bytes Sha1(const Bytes& data) {
    return Digest(EVP_sha1(), data);
}

Bytes Concat(const Bytes& a, const uint8_t* b, size_t n) {
    Bytes out = a;
    out.insert(out.end(), b, b + n);
    return out;
}

Bytes Utf16Le(const std::string& ascii, bool terminator) {
    Bytes out;
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    if (terminator) out.insert(out.end(), {0, 0});
    return out;
}

}  // namespace zkafe::test
