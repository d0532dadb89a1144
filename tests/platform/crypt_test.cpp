/*
 * Checks digests, random bytes, triple DES encryption and RSA key wrapping against published
 * vectors and against OpenSSL used directly. The hash and cipher tests each build their own
 * context or provider and key, feed input, and compare lower-case hex or raw bytes. The wrap tests
 * share one RSA key pair and a self-signed certificate made from it: the certificate's public key
 * is imported into a server key, a fresh session key is exported under it, and the private key
 * unwraps the result. Refused calls are followed by checks of error codes, reported sizes,
 * untouched buffers or logged lines.
 */
#include "platform/crypt.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/winerror.h"

namespace zkplat {
namespace {

// Takes two digits at a time, so "c2e9" gives the bytes c2 and e9. The bound i + 1 < size() avoids
// subtracting from an unsigned size, which would wrap on empty input, and it drops an odd last
// digit. std::stoi throws when a pair does not begin with a number, which fails the test at once.
std::vector<uint8_t> FromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Writes the high nibble first: 0xd4 gives index 13, 'd', then index 4, '4'. The digits must stay
// lower case because the results are compared as text with the lower-case expected strings in the
// tables.
std::string ToHex(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

std::string ToHex(const std::vector<uint8_t>& v) {
    return ToHex(v.data(), v.size());
}

// ---------------------------------------------------------------------------------------
// Digests

struct DigestCase {
    // The name becomes part of a generated test name or a trace line. The message is measured with
    // strlen, so it cannot hold a zero byte, and the digest must be lower-case hex to match ToHex.
    const char* name;
    const char* message;
    const char* digest;
};

// The MD5 test suite of RFC 1321, appendix A.5.
const DigestCase kMd5Suite[] = {
    {"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"A", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"Alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"AlphaNumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"EightyDigits",
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class Md5Suite : public testing::TestWithParam<DigestCase> {};

TEST_P(Md5Suite, ContextAndHelperGiveTheRfcDigest) {
    const DigestCase& c = GetParam();
    ZkCryptContext context;
    ASSERT_TRUE(context.IsValid());
    uint8_t digest[16];
    // The length goes in as the buffer's capacity and comes back as the digest size, so it must be
    // set before a call that fetches a digest.
    uint32_t length = sizeof digest;
    ASSERT_TRUE(
        context.Hash(ZkCryptContext::kHashMd5, c.message, std::strlen(c.message), digest, &length));
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(ToHex(digest, length), c.digest);

    // Unlike the context, the helper takes the capacity by value and returns 0 for success instead
    // of true.
    uint8_t helper[16] = {};
    EXPECT_EQ(CryptMd5(c.message, std::strlen(c.message), helper, sizeof helper), 0u);
    EXPECT_EQ(ToHex(helper, 16), c.digest);
}

INSTANTIATE_TEST_SUITE_P(Rfc1321, Md5Suite, testing::ValuesIn(kMd5Suite),
                         [](const testing::TestParamInfo<DigestCase>& info) {
                             // GoogleTest needs these names to be unique, non-empty and free of
                             // spaces, which is why the row for "message digest" is called
                             // MessageDigest.
                             return std::string(info.param.name);
                         });

// SHA-1 examples of FIPS 180-2 appendix A (also RFC 3174 section 7.3): "abc" and the
// 448-bit message. Each is fed whole, and split across two calls (create and feed, then
// continue with the rest and fetch).
TEST(Sha1, KnownAnswersInOneCallAndAcrossTwo) {
    const DigestCase cases[] = {
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"448bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = std::strlen(c.message);
        ZkCryptContext context;
        uint8_t digest[20];
        uint32_t length = sizeof digest;
        ASSERT_TRUE(context.Hash(ZkCryptContext::kHashSha1, c.message, n, digest, &length));
        EXPECT_EQ(ToHex(digest, length), c.digest);

        // The odd length 3 splits into 1 and 2 bytes, and the 56-byte message into 28 and 28.
        // Clearing the digest below keeps the result of the one-call run from passing as that of
        // the split run.
        const size_t half = n / 2;
        length = sizeof digest;
        std::memset(digest, 0, sizeof digest);
        // Null output leaves the hash open, so the continuing call can add the second half before
        // it fetches the value.
        ASSERT_TRUE(context.Hash(ZkCryptContext::kHashSha1, c.message, half, nullptr, nullptr));
        ASSERT_TRUE(context.Hash(ZkCryptContext::kHashContinue, c.message + half, n - half, digest,
                                 &length));
        EXPECT_EQ(length, 20u);
        EXPECT_EQ(ToHex(digest, length), c.digest);
    }
}

TEST(HashErrors, ContinueWithoutAHashIsInvalidHandle) {
    ZkCryptContext context;
    uint8_t digest[16];
    uint32_t length = sizeof digest;
    // Clears the last error so that the code checked below must have been set by this call.
    SetLastError(0);
    EXPECT_FALSE(context.Hash(ZkCryptContext::kHashContinue, "x", 1, digest, &length));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST(HashErrors, UnknownOperationAndNoDataNorOutputLeaveTheHashIntact) {
    ZkCryptContext context;
    // Opens an MD5 over "ab" that has to survive the refused calls below. They pass "zz" or
    // nothing, so had one of them added data or restarted the hash, the final value would not be
    // MD5("abc").
    ASSERT_TRUE(context.Hash(ZkCryptContext::kHashMd5, "ab", 2, nullptr, nullptr));
    EXPECT_FALSE(context.Hash(3, "zz", 2, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    // A valid operation is still refused when there is neither data to add nor a buffer to fill.
    // Had it begun a new MD5, the "ab" would be lost and the later digest would cover only "c".
    EXPECT_FALSE(context.Hash(ZkCryptContext::kHashMd5, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    // A refused fetch into a small buffer hashes nothing and reports the size.
    uint8_t small[8];
    uint32_t length = sizeof small;
    EXPECT_FALSE(context.Hash(ZkCryptContext::kHashContinue, "zz", 2, small, &length));
    EXPECT_EQ(GetLastError(), kErrorMoreData);
    EXPECT_EQ(length, 16u);

    uint8_t digest[16];
    length = sizeof digest;
    ASSERT_TRUE(context.Hash(ZkCryptContext::kHashContinue, "c", 1, digest, &length));
    EXPECT_EQ(ToHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");  // MD5("abc")
    // The value can be fetched again; a finished hash takes no more data.
    ASSERT_TRUE(context.Hash(ZkCryptContext::kHashContinue, nullptr, 0, digest, &length));
    EXPECT_EQ(ToHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    // Fetching the digest finished the hash. Repeating the fetch is allowed, but adding "d" must
    // fail.
    EXPECT_FALSE(context.Hash(ZkCryptContext::kHashContinue, "d", 1, nullptr, nullptr));
}

TEST(HashHelpers, TextDigestIsOverUtf16WithoutTerminator) {
    uint8_t fromText[16];
    ASSERT_EQ(CryptMd5OfText("ab\xC3\xA9", fromText, sizeof fromText), 0u);
    // The text argument is UTF-8: its last two bytes, C3 A9, encode U+00E9, which is E9 00 in
    // little-endian UTF-16. The digest therefore covers six bytes, with no trailing zero pair.
    const uint8_t utf16[] = {'a', 0, 'b', 0, 0xE9, 0};
    uint8_t fromBytes[16];
    ASSERT_EQ(CryptMd5(utf16, sizeof utf16, fromBytes, sizeof fromBytes), 0u);
    EXPECT_EQ(ToHex(fromText, 16), ToHex(fromBytes, 16));

    uint8_t small[15];
    // The two helpers report the same mistake with different codes: a 15-byte buffer gives
    // kErrorInvalidData from the text helper and kEInvalidArg from the byte helper. Callers cannot
    // test for one code only.
    EXPECT_EQ(CryptMd5OfText("x", small, sizeof small), kErrorInvalidData);
    EXPECT_EQ(CryptMd5OfText("x", nullptr, 16), kErrorInvalidData);
    EXPECT_EQ(CryptMd5("x", 1, small, sizeof small), kEInvalidArg);
    EXPECT_EQ(CryptMd5(nullptr, 1, fromBytes, sizeof fromBytes), kEInvalidArg);
}

TEST(Random, FillsTheBufferAndRefusesNothing) {
    ZkCryptContext context;
    uint8_t untouched[4] = {1, 2, 3, 4};
    // The argument order differs: the method takes the length first, the free function takes the
    // buffer first. A zero length or a null buffer is an error for the method, not an empty
    // success.
    EXPECT_EQ(context.Random(0, untouched), kEInvalidArg);
    EXPECT_EQ(context.Random(4, nullptr), kEInvalidArg);
    EXPECT_EQ(CryptRandom(untouched, 0), kEInvalidArg);
    EXPECT_EQ(untouched[0], 1);
    EXPECT_EQ(untouched[3], 4);

    std::vector<uint8_t> a(64), b(64);
    EXPECT_EQ(context.Random(a.size(), a.data()), 0u);
    EXPECT_EQ(CryptRandom(b.data(), b.size()), 0u);
    // Two random 64-byte buffers match with a chance of 1 in 2^512, so this check and the all-zero
    // check below do not fail by bad luck in practice.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(64, 0));
}

// ---------------------------------------------------------------------------------------
// Triple DES

// NIST CAVP TDES multi-block message test, TCBCMMT3.rsp (three-key TDEA, CBC), [ENCRYPT]
// COUNT = 1 and COUNT = 2.
struct TdesCase {
    const char* name;
    const char* key;  // KEY1 KEY2 KEY3
    const char* iv;
    const char* plain;
    const char* cipher;
};
// The plaintexts are 16 and 24 bytes, whole 8-byte blocks, so padding adds one full block to each.
// Both IVs start with a non-zero byte, which matters because a zero first byte asks EncryptInPlace
// to fill the IV itself.
const TdesCase kTcbcMmt3[] = {
    {"Count1", "a49d7564199e97cb529d2c9d97bf2f98d35edf57ba1f7358", "c2e999cb6249023c",
     "c689aee38a301bb316da75db36f110b5", "e9afaba5ec75ea1bbe65506655bb4ecb"},
    {"Count2", "1a5d4c0825072a15a8ad9dfdaeda8c048adffb85bc4fced0", "7fcfa736f7548b6f",
     "983c3edacd939406010e1bc6ff9e12320ac5008117fa8f84",
     "d84fa24f38cf451ca2c9adc960120bd8ff9871584fe31cee"},
};

class TdesCbcKnownAnswer : public testing::TestWithParam<TdesCase> {};

// With PKCS#5 padding the stream is the NIST ciphertext followed by one padding block.
TEST_P(TdesCbcKnownAnswer, EncryptInPlaceAndDecryptMatchNist) {
    const TdesCase& c = GetParam();
    const std::vector<uint8_t> key = FromHex(c.key);
    std::vector<uint8_t> iv = FromHex(c.iv);
    const std::vector<uint8_t> plain = FromHex(c.plain);
    const std::vector<uint8_t> cipher = FromHex(c.cipher);

    ZkCryptProvider provider;
    ZkCryptKey sessionKey(provider, nullptr);
    ASSERT_TRUE(sessionKey.ImportSessionKeyBytes(key.data(), key.size()));
    std::vector<uint8_t> buffer = plain;
    // Room for the padding block, since encryption writes over its input: 16 plain bytes become 24
    // bytes of output.
    buffer.resize(plain.size() + 8);
    uint32_t outLength = 0;
    ASSERT_TRUE(sessionKey.EncryptInPlace(buffer.data(), static_cast<uint32_t>(plain.size()),
                                          static_cast<uint32_t>(buffer.size()), &outLength,
                                          iv.data()));
    ASSERT_EQ(outLength, plain.size() + 8);
    // Compares only the blocks the vector covers. The added padding block is checked by the
    // decryption below, which must report ok and return exactly the plaintext.
    EXPECT_EQ(ToHex(buffer.data(), cipher.size()), c.cipher);
    EXPECT_EQ(ToHex(iv), c.iv);  // a given IV is used, not changed

    bool ok = false;
    const std::vector<uint8_t> back =
        Des3CbcDecrypt(key.data(), iv.data(), buffer.data(), outLength, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(TcbcMmt3, TdesCbcKnownAnswer, testing::ValuesIn(kTcbcMmt3),
                         [](const testing::TestParamInfo<TdesCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EncryptInPlace, SeventySixBytesNeedEightyAndCapacityIsCheckedFirst) {
    ZkCryptProvider provider;
    ZkCryptKey key(provider, nullptr);
    std::vector<uint8_t> buffer(80, 0x5A);
    uint32_t outLength = 0;
    // 76 bytes plus 4 of padding make 80, so a capacity of 79 is one byte short. The call must
    // still report the size needed, so that a caller can retry with a larger buffer.
    EXPECT_FALSE(key.EncryptInPlace(buffer.data(), 76, 79, &outLength, nullptr));
    EXPECT_EQ(outLength, 80u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(80, 0x5A));  // nothing was encrypted

    // No key was generated or imported beforehand, yet 24 key bytes can be read afterwards:
    // encrypting with an empty key object makes a session key.
    ASSERT_TRUE(key.EncryptInPlace(buffer.data(), 76, 80, &outLength, nullptr));
    EXPECT_EQ(outLength, 80u);
    const std::vector<uint8_t> sessionKey = key.SessionKeyBytes();
    ASSERT_EQ(sessionKey.size(), 24u);
    bool ok = false;
    // A null IV must mean the same thing on both sides, so data encrypted with a null IV is
    // decrypted with a null IV too.
    const std::vector<uint8_t> back =
        Des3CbcDecrypt(sessionKey.data(), nullptr, buffer.data(), outLength, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(back, std::vector<uint8_t>(76, 0x5A));
}

TEST(EncryptInPlace, PaddingAlwaysAddsOneToEightBytes) {
    ZkCryptProvider provider;
    ZkCryptKey key(provider, nullptr);
    // Lengths on both sides of the block boundaries. The formula rounds up to the next multiple of
    // 8 strictly above n: 7 gives 8, 8 gives 16, 15 gives 16 and 17 gives 24. A capacity of n + 8
    // is enough because padding never exceeds 8 bytes.
    for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u}) {
        std::vector<uint8_t> buffer(n + 8, 0x33);
        uint32_t outLength = 0;
        ASSERT_TRUE(key.EncryptInPlace(buffer.data(), n, n + 8, &outLength, nullptr)) << n;
        EXPECT_EQ(outLength, (n + 8) & ~7u) << n;
    }
}

TEST(EncryptInPlace, IvWithZeroFirstByteIsFilledWithRandomBytes) {
    ZkCryptProvider provider;
    ZkCryptKey key(provider, nullptr);
    ASSERT_TRUE(key.Generate(kCalg3Des, 192, kCryptExportable));
    // The zero first byte is the request for a random IV. The call writes the chosen IV back here,
    // and decryption below needs that value to recover the text.
    uint8_t iv[8] = {};
    uint8_t buffer[16] = {'d', 'a', 't', 'a'};
    uint32_t outLength = 0;
    // The fill may itself start with a zero byte; then it is filled again on the next call.
    ASSERT_TRUE(key.EncryptInPlace(buffer, 4, sizeof buffer, &outLength, iv));
    EXPECT_NE(std::vector<uint8_t>(iv, iv + 8), std::vector<uint8_t>(8, 0));
    const std::vector<uint8_t> sessionKey = key.SessionKeyBytes();
    bool ok = false;
    const std::vector<uint8_t> back = Des3CbcDecrypt(sessionKey.data(), iv, buffer, outLength, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(back, (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
}

TEST(Des3CbcDecrypt, RefusesWrongLengthsAndPadding) {
    const std::vector<uint8_t> key = FromHex(kTcbcMmt3[0].key);
    const std::vector<uint8_t> iv = FromHex(kTcbcMmt3[0].iv);
    const std::vector<uint8_t> cipher = FromHex(kTcbcMmt3[0].cipher);
    // Set to true before each call, so a false afterwards shows that the function itself wrote the
    // failure.
    bool ok = true;
    // The NIST ciphertext has no padding block: its last plain byte (0xb5) is no padding.
    EXPECT_TRUE(Des3CbcDecrypt(key.data(), iv.data(), cipher.data(), cipher.size(), &ok).empty());
    EXPECT_FALSE(ok);
    ok = true;
    // 12 is not a multiple of the 8-byte block. A length of 0, tried next, is refused as well,
    // because even an empty message encrypts to one padding block.
    EXPECT_TRUE(Des3CbcDecrypt(key.data(), iv.data(), cipher.data(), 12, &ok).empty());
    EXPECT_FALSE(ok);
    ok = true;
    EXPECT_TRUE(Des3CbcDecrypt(key.data(), iv.data(), cipher.data(), 0, &ok).empty());
    EXPECT_FALSE(ok);
}

TEST(SessionKey, GenerateAcceptsOnlyTripleDes192AndDestroyClears) {
    ZkCryptProvider provider;
    ZkCryptKey key(provider, nullptr);
    EXPECT_FALSE(key.HasKey());
    EXPECT_FALSE(key.Generate(kCalgMd5, 128, 0));
    // The size is in bits and counts the parity bits: 24 bytes times 8 is 192, so 128 is refused
    // even with the right algorithm.
    EXPECT_FALSE(key.Generate(kCalg3Des, 128, 0));
    ASSERT_TRUE(key.Generate(kCalg3Des, 192, kCryptExportable));
    const std::vector<uint8_t> first = key.SessionKeyBytes();
    ASSERT_EQ(first.size(), 24u);
    // Stored with odd parity in every byte, as DES keys are.
    for (uint8_t b : first) EXPECT_EQ(__builtin_popcount(b) % 2, 1);
    // Generating again on the same object replaces the key instead of keeping the first one.
    ASSERT_TRUE(key.Generate(kCalg3Des, 192, kCryptExportable));
    EXPECT_NE(key.SessionKeyBytes(), first);
    EXPECT_TRUE(key.Destroy());
    EXPECT_FALSE(key.HasKey());
    EXPECT_TRUE(key.SessionKeyBytes().empty());
}

// ---------------------------------------------------------------------------------------
// RSA key wrap and certificates

struct PkeyFree {
    // These stateless deleters let unique_ptr free OpenSSL objects on every path, including the
    // early return that a failed ASSERT makes.
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A self-signed certificate for the key, made in memory, as DER.
std::vector<uint8_t> SelfSignedDer(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    if (!cert) return {};
    // X.509 versions count from zero, so 2 stands for version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // The certificate is valid for 3600 seconds from now, which is enough because it is made anew
    // for each run.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test key server"), -1, -1,
                               0);
    // Using the subject as issuer makes the certificate self-signed. Names, dates and public key
    // must all be in place before X509_sign, since the signature covers them.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return {};
    // A null pointer tells i2d_X509 to allocate the output. The bytes are copied into the vector,
    // and the OpenSSL buffer must then be released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) return {};
    std::vector<uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::string DerToPem(const std::vector<uint8_t>& der) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local copy.
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return {};
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO and has no terminating zero. The string is
    // built with the explicit length, before the BIO is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

struct LoggedError {
    std::string tag, function, context;
    uint32_t code;
};

// Keeps each reported error in call order so tests can check the count and the fields. The texts
// are copied into std::string, so they outlive the call, but the pointers passed in must not be
// null.
class RecordingLog : public IWin32ErrorLog {
  public:
    void LogWin32ErrorIn(const char* tag, const char* function, uint32_t code,
                         const char* context) override {
        lines.push_back({tag, function, context, code});
    }
    std::vector<LoggedError> lines;
};

// Generates the RSA key and certificate once for the suite, because key generation is slow, and
// gives each test its own provider, log, server key and session key. Tests must not change the
// shared statics, or later tests would depend on the order of execution.
class KeyWrapTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The bit count is passed through variadic arguments, where OpenSSL reads a size_t. A
        // plain int literal would have the wrong type there.
        rsa_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
        ASSERT_NE(rsa_, nullptr);
        certificate_ = new std::vector<uint8_t>(SelfSignedDer(rsa_));
        ASSERT_FALSE(certificate_->empty());
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(rsa_);
        rsa_ = nullptr;
        delete certificate_;
        certificate_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(provider_.Acquire(nullptr, kMsEnhancedProvider, kProvRsaFull, 0));
        ASSERT_TRUE(
            serverKey_.ImportCertificatePublicKey(certificate_->data(), certificate_->size()));
        ASSERT_TRUE(sessionKey_.Generate(kCalg3Des, 192, kCryptExportable));
    }

    static EVP_PKEY* rsa_;
    static std::vector<uint8_t>* certificate_;
    // The provider and log are declared before the two keys that are constructed with them.
    // Members are destroyed in reverse order, so the keys go first.
    ZkCryptProvider provider_;
    RecordingLog log_;
    ZkCryptKey serverKey_{provider_, &log_};
    ZkCryptKey sessionKey_{provider_, &log_};
};

EVP_PKEY* KeyWrapTest::rsa_ = nullptr;
std::vector<uint8_t>* KeyWrapTest::certificate_ = nullptr;

TEST_F(KeyWrapTest, SimpleBlobUnwrapsToTheSessionKey) {
    uint32_t length = 0;
    // A null buffer asks only for the size, which the second call then uses as its capacity.
    ASSERT_TRUE(sessionKey_.Export(serverKey_, kSimpleBlob, 0, nullptr, &length));
    EXPECT_EQ(length, 140u);  // 12-byte header and a 1024-bit RSA block

    std::vector<uint8_t> blob(length);
    ASSERT_TRUE(sessionKey_.Export(serverKey_, kSimpleBlob, 0, blob.data(), &length));
    EXPECT_EQ(length, 140u);
    // Multi-byte header fields are little-endian: the bytes 03 66 00 00 at offset 4 read as
    // 0x6603.
    const std::vector<uint8_t> header(blob.begin(), blob.begin() + 12);
    EXPECT_EQ(header, (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x00, 0x03, 0x66, 0x00, 0x00, 0x00,
                                            0xA4, 0x00, 0x00}));
    // The ciphertext is stored least significant byte first: reversed, it is a PKCS#1 v1.5
    // RSA block that decrypts to the key bytes.
    std::vector<uint8_t> rsaBlock(blob.rbegin(), blob.rend() - 12);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, rsa_, nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    // 128 is only the capacity. The decrypt call sets plainLength to the real size once the
    // padding is removed, and the vector is cut to it before the comparison.
    std::vector<uint8_t> plain(128);
    size_t plainLength = plain.size();
    ASSERT_EQ(
        EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLength, rsaBlock.data(), rsaBlock.size()),
        1);
    plain.resize(plainLength);
    EXPECT_EQ(plain, sessionKey_.SessionKeyBytes());

    // The block was first decrypted with OpenSSL directly, so a mistake shared by Export and
    // UnwrapSimpleKeyBlob could not hide here.
    EXPECT_EQ(UnwrapSimpleKeyBlob(rsa_, blob.data(), blob.size()), sessionKey_.SessionKeyBytes());
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(KeyWrapTest, UnwrapRefusesDamagedBlobs) {
    uint32_t length = 140;
    std::vector<uint8_t> blob(length);
    ASSERT_TRUE(sessionKey_.Export(serverKey_, kSimpleBlob, 0, blob.data(), &length));
    std::vector<uint8_t> wrongAlgorithm = blob;
    wrongAlgorithm[4] = 0x01;  // 0x6601, single DES
    // Not reversed back: the RSA block does not decrypt to a 24-byte key.
    std::vector<uint8_t> bigEndian = blob;
    std::reverse(bigEndian.begin() + 12, bigEndian.end());
    // The casts choose between the EVP_PKEY and EVP_PKEY_CTX overloads; a bare nullptr would be
    // ambiguous.
    EXPECT_TRUE(
        UnwrapSimpleKeyBlob(static_cast<EVP_PKEY*>(nullptr), blob.data(), blob.size()).empty());
    EXPECT_TRUE(
        UnwrapSimpleKeyBlob(static_cast<EVP_PKEY_CTX*>(nullptr), blob.data(), blob.size()).empty());
    EXPECT_EQ(NewKeyUnwrapContext(nullptr), nullptr);

    // By the key, and by one context kept over every call: a refused blob leaves the kept
    // context fit for the next one.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kept(NewKeyUnwrapContext(rsa_));
    ASSERT_NE(kept, nullptr);
    const auto unwrap = [&](bool byContext, const std::vector<uint8_t>& bytes, size_t size) {
        return byContext ? UnwrapSimpleKeyBlob(kept.get(), bytes.data(), size)
                         : UnwrapSimpleKeyBlob(rsa_, bytes.data(), size);
    };
    for (const bool byContext : {false, true}) {
        SCOPED_TRACE(byContext);
        // 139 bytes is one short of the full blob, and 11 is shorter than the 12-byte header.
        EXPECT_TRUE(unwrap(byContext, blob, 139).empty());
        EXPECT_TRUE(unwrap(byContext, blob, 11).empty());
        EXPECT_TRUE(unwrap(byContext, wrongAlgorithm, wrongAlgorithm.size()).empty());
        EXPECT_TRUE(unwrap(byContext, bigEndian, bigEndian.size()).empty());
        // The intact blob comes last on purpose: with the kept context, it shows that four
        // refusals in a row did not spoil it.
        EXPECT_EQ(unwrap(byContext, blob, blob.size()), sessionKey_.SessionKeyBytes());
    }
}

TEST_F(KeyWrapTest, SmallBufferFailsWithMoreDataAndIsLogged) {
    std::vector<uint8_t> blob(139);
    // The capacity is one byte less than the 140 needed. The failed call replaces it with the
    // required size.
    uint32_t length = static_cast<uint32_t>(blob.size());
    EXPECT_FALSE(sessionKey_.Export(serverKey_, kSimpleBlob, 0, blob.data(), &length));
    EXPECT_EQ(GetLastError(), kErrorMoreData);
    EXPECT_EQ(length, 140u);
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0].tag, "***ERROR***");
    EXPECT_EQ(log_.lines[0].function, "ZkCryptKey::Export");
    EXPECT_EQ(log_.lines[0].code, kErrorMoreData);
    EXPECT_EQ(log_.lines[0].context, "");
}

TEST_F(KeyWrapTest, ExportWithoutAPublicKeyOrSessionKeyFailsAndIsLogged) {
    // This empty key serves in both roles: first as the wrapping key without a public key, then as
    // the source without a session key. Both calls only ask for a size, so the keys are checked
    // even when no buffer is given.
    ZkCryptKey noKey(provider_, &log_);
    uint32_t length = 0;
    EXPECT_FALSE(sessionKey_.Export(noKey, kSimpleBlob, 0, nullptr, &length));
    EXPECT_FALSE(noKey.Export(serverKey_, kSimpleBlob, 0, nullptr, &length));
    // Both keys are good here, so it is the blob type 7 that is refused. Each of the three
    // failures adds one log line.
    EXPECT_FALSE(sessionKey_.Export(serverKey_, 7, 0, nullptr, &length));
    EXPECT_EQ(log_.lines.size(), 3u);
    // Without a logger the failure is only returned.
    ZkCryptKey silent(provider_, nullptr);
    EXPECT_FALSE(silent.Export(serverKey_, kSimpleBlob, 0, nullptr, &length));
}

TEST_F(KeyWrapTest, CertificateImportTakesOnlyRsaCertificates) {
    ZkCryptKey key(provider_, nullptr);
    EXPECT_NE(serverKey_.PublicKey(), nullptr);
    // EVP_PKEY_eq compares public parts, so the imported public key equals the full pair it came
    // from. Only 1 means equal; other results are 0 or negative.
    EXPECT_EQ(EVP_PKEY_eq(serverKey_.PublicKey(), rsa_), 1);

    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_FALSE(key.ImportCertificatePublicKey(junk, sizeof junk));
    EXPECT_FALSE(key.ImportCertificatePublicKey(certificate_->data(), certificate_->size() / 2));
    EXPECT_FALSE(key.HasKey());

    // The EC certificate is well formed and signed like the RSA one, so the key type is the reason
    // for its refusal. The PublicKey check then shows that no failed import left a key behind.
    PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_NE(ec, nullptr);
    const std::vector<uint8_t> ecCertificate = SelfSignedDer(ec.get());
    ASSERT_FALSE(ecCertificate.empty());
    EXPECT_FALSE(key.ImportCertificatePublicKey(ecCertificate.data(), ecCertificate.size()));
    EXPECT_EQ(key.PublicKey(), nullptr);
}

TEST_F(KeyWrapTest, CertificateToDerTakesDerAndPemAndRefusesJunk) {
    EXPECT_EQ(CertificateToDer(certificate_->data(), certificate_->size()), *certificate_);
    const std::string pem = DerToPem(*certificate_);
    ASSERT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(CertificateToDer(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()),
              *certificate_);
    // Correct PEM markers around a body that cannot be decoded must give an empty result, as must
    // DER cut off after 40 bytes.
    const std::string junk = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    EXPECT_TRUE(
        CertificateToDer(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()).empty());
    EXPECT_TRUE(CertificateToDer(certificate_->data(), 40).empty());
    EXPECT_TRUE(CertificateToDer(nullptr, 0).empty());
}

TEST(Provider, AcquireAndRelease) {
    ZkCryptProvider provider;
    EXPECT_FALSE(provider.IsAcquired());
    ASSERT_TRUE(provider.Acquire(nullptr, kMsBaseProvider, kProvRsaFull, 0));
    EXPECT_TRUE(provider.IsAcquired());
    // Acquiring again without a release in between is allowed, and one Release is enough
    // afterwards, so acquisitions are not counted.
    ASSERT_TRUE(provider.Acquire(nullptr, kMsEnhancedProvider, kProvRsaFull, kCryptNewKeySet));
    EXPECT_TRUE(provider.IsAcquired());
    provider.Release();
    EXPECT_FALSE(provider.IsAcquired());
}

}  // namespace
}  // namespace zkplat
