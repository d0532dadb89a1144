#include "engine_test_support.h"

#include <openssl/rsa.h>

#include <stdexcept>

#include "engine/serverkey.h"

namespace zkafe::test {

TestServerKey::TestServerKey(int bits) {
    key_ = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (key_ == nullptr) throw std::runtime_error("EVP_RSA_gen failed");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("engine test key server"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key_, EVP_sha256());
    const int length = i2d_X509(cert, nullptr);
    der_.resize(static_cast<size_t>(length));
    unsigned char* p = der_.data();
    i2d_X509(cert, &p);
    X509_free(cert);
}

TestServerKey::~TestServerKey() {
    EVP_PKEY_free(key_);
}

const TestServerKey& TestServerKey::Rsa1024() {
    static const TestServerKey key(1024);
    return key;
}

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
    logger_.entries.clear();
    logger_.win32Errors.clear();
    sink_.entries.clear();
}

static Bytes Digest(const EVP_MD* md, const Bytes& data) {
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

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void SetLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void SetLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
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
