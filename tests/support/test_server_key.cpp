/*
 * Generates an RSA key, fills in a certificate for it and keeps the DER encoding beside the key,
 * which the object owns.
 */
#include "support/test_server_key.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace zkafe::test {

TestServerKey::TestServerKey(int bits) {
    key_ = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (key_ == nullptr) throw std::runtime_error("EVP_RSA_gen failed");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (cert == nullptr) {
        // The destructor does not run when a constructor throws, so the key is freed here.
        EVP_PKEY_free(key_);
        throw std::runtime_error("X509_new failed");
    }
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key_);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("engine test key server"), -1,
                               -1, 0);
    // Issuer equals subject, and signing follows because the signature covers the fields set
    // before it.
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key_, EVP_sha256());
    // With a null output this call only measures.
    const int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0) {
        EVP_PKEY_free(key_);
        throw std::runtime_error("i2d_X509 failed");
    }
    der_.resize(static_cast<size_t>(length));
    // i2d_X509 advances the pointer it is given, so it gets a copy.
    unsigned char* p = der_.data();
    i2d_X509(cert.get(), &p);
}

TestServerKey::~TestServerKey() {
    EVP_PKEY_free(key_);
}

const TestServerKey& TestServerKey::Rsa1024() {
    static const TestServerKey key(1024);
    return key;
}

}  // namespace zkafe::test
