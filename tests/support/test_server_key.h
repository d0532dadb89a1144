// An RSA key pair and a self-signed certificate for it, made in memory, to stand for the
// key server in tests.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "support/bytes.h"

namespace zkafe::test {

class TestServerKey {
  public:
    explicit TestServerKey(int bits);
    ~TestServerKey();
    TestServerKey(const TestServerKey&) = delete;
    TestServerKey& operator=(const TestServerKey&) = delete;

    EVP_PKEY* key() const { return key_; }
    const Bytes& certificateDer() const { return der_; }
    const std::string& guidText() const { return guidText_; }
    // The GUID as the resource holds it: the text, without a terminator.
    Bytes guidResource() const { return Bytes(guidText_.begin(), guidText_.end()); }

    // One shared 1024-bit key for the whole test program.
    static const TestServerKey& Rsa1024();

  private:
    EVP_PKEY* key_ = nullptr;
    Bytes der_;
    std::string guidText_ = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
};

}  // namespace zkafe::test
