/*
 * Checks the cipher layer from the bottom up: CBC against published answers, the algorithm table,
 * key setup, argument checks, partial triple DES blocks, and finally whole data units. Keyed
 * prepares a cipher context and Cbc runs it in either direction; SetKey and MakeDataContext do the
 * same for data units. Key setup has to succeed before a call can encrypt or decrypt. The two
 * levels treat the IV differently: the low-level calls advance the caller's IV so that a chain can
 * go on, while each data unit starts again from the IV stored in its stream info. A data context
 * points to that info, which therefore has to outlive it.
 */
#include "engine/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zkafe {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "2b7e" gives 0x2b and 0x7e. A single digit left at the end is
// dropped, and a pair such as "zz" makes std::stoi throw.
Bytes FromHex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Bytes Pattern(size_t length, uint8_t seed) {
    // i * 7 alone repeats after 256 bytes; adding i >> 8 shifts each further stretch by one, so
    // blocks that are swapped or repeated show. With seed 5, byte 0 is 5, byte 1 is 12 and byte
    // 256 is 5 + 1792 + 1 = 1798, which is 6 modulo 256.
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

// A context keyed for a table id with room for its row.
struct Keyed {
    AfeCipherContext ctx;
    // Kept instead of asserted, because the tests of refused keys need the context that a failed
    // setup leaves behind.
    uint32_t result;
    Keyed(uint32_t id, const Bytes& key) {
        // CipherInit checks the capacity, so it has to be set first. The id must have a row in the
        // table: FindAlgorithm gives null for others.
        ctx.capacity = FindAlgorithm(id)->contextSize;
        // An empty key is passed as a null pointer, which is how the algorithms that need no key
        // are set up.
        result = CipherInit(id, key.empty() ? nullptr : key.data(),
                            static_cast<uint32_t>(key.size()), &ctx);
    }
};

// capacity is a copy, so its address can be passed on without touching the caller's number. The IV
// is the caller's own buffer and is changed by a CBC call, so it must be reset before a new chain
// begins.
uint32_t Cbc(bool encrypt, AfeCipherContext* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
             uint32_t capacity, uint8_t* iv, uint32_t ivLength) {
    return encrypt ? CipherEncrypt(ctx, in, length, out, &capacity, iv, ivLength)
                   : CipherDecrypt(ctx, in, length, out, &capacity, iv, ivLength);
}

// ---------------------------------------------------------------------------------------
// Known answers

struct KnownAnswer {
    // The key, IV and texts are hex strings, decoded again for each test. The ciphertext is as
    // long as the plaintext, since no padding is added.
    const char* name;
    uint32_t id;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// The four-block plaintext of NIST SP 800-38A, Appendix F.
constexpr const char* kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

const KnownAnswer kKnownAnswers[] = {
    // NIST SP 800-38A F.2.1 (encrypt) and F.2.2 (decrypt), CBC-AES128.
    {"Aes128", kAlgAes128Cbc, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    // NIST SP 800-38A F.2.3 and F.2.4, CBC-AES192.
    {"Aes192", kAlgAes192Cbc, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    // NIST SP 800-38A F.2.5 and F.2.6, CBC-AES256.
    {"Aes256", kAlgAes256Cbc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    // NIST CSRC "Block Cipher Modes of Operation, Examples with Intermediate Values",
    // TDES_CBC (CBC-TDES, three keys), on the first 32 bytes of the SP 800-38A plaintext.
    {"TripleDes", kAlg3DesCbc, "0123456789abcdef23456789abcdef01456789abcdef0123",
     "f69f2445df4f9b17", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "2079c3d53aa763e193b79e2569ab5262516570481f25b50f73c0bda85c8e0da7"},
};

class CipherKnownAnswer : public testing::TestWithParam<KnownAnswer> {
  protected:
    void SetUp() override {
        const KnownAnswer& v = GetParam();
        key = FromHex(v.key);
        iv = FromHex(v.iv);
        plain = FromHex(v.plain);
        cipher = FromHex(v.cipher);
    }
    Bytes key, iv, plain, cipher;
};

TEST_P(CipherKnownAnswer, EncryptsAndDecryptsAndLeavesLastBlockAsIv) {
    Keyed k(GetParam().id, key);
    ASSERT_EQ(k.result, kCipherOk);
    const uint32_t n = static_cast<uint32_t>(plain.size());
    const uint32_t ivLen = static_cast<uint32_t>(iv.size());
    // In CBC the last ciphertext block is the IV of whatever follows. Both directions must leave
    // it behind: encryption takes it from its output, decryption from its input.
    const Bytes lastBlock(cipher.end() - ivLen, cipher.end());

    Bytes out(n), chain = iv;
    ASSERT_EQ(Cbc(true, &k.ctx, plain.data(), n, out.data(), n, chain.data(), ivLen), kCipherOk);
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(chain, lastBlock);

    // After encrypting, chain holds the last ciphertext block. Decrypting with that instead of the
    // first IV would spoil the first plaintext block.
    chain = iv;
    ASSERT_EQ(Cbc(false, &k.ctx, cipher.data(), n, out.data(), n, chain.data(), ivLen), kCipherOk);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(chain, lastBlock);
}

TEST_P(CipherKnownAnswer, InPlaceGivesTheSameAnswers) {
    Keyed k(GetParam().id, key);
    ASSERT_EQ(k.result, kCipherOk);
    const uint32_t n = static_cast<uint32_t>(plain.size());
    const uint32_t ivLen = static_cast<uint32_t>(iv.size());

    Bytes buffer = plain, chain = iv;
    ASSERT_EQ(Cbc(true, &k.ctx, buffer.data(), n, buffer.data(), n, chain.data(), ivLen),
              kCipherOk);
    EXPECT_EQ(buffer, cipher);
    chain = iv;
    // Decryption combines each block with the ciphertext block before it, which has already been
    // overwritten when input and output are the same buffer. The code must keep a copy, or all
    // blocks after the first would come out wrong.
    ASSERT_EQ(Cbc(false, &k.ctx, buffer.data(), n, buffer.data(), n, chain.data(), ivLen),
              kCipherOk);
    EXPECT_EQ(buffer, plain);
    EXPECT_EQ(chain, Bytes(cipher.end() - ivLen, cipher.end()));
}

// Two calls that pass the IV on continue one chain: a stream can be processed in pieces.
TEST_P(CipherKnownAnswer, IvCarriesTheChainAcrossCalls) {
    Keyed k(GetParam().id, key);
    ASSERT_EQ(k.result, kCipherOk);
    const uint32_t n = static_cast<uint32_t>(plain.size());
    // Half is a whole number of blocks for each vector: 32 of 64 bytes for AES, 16 of 32 for
    // triple DES.
    const uint32_t half = n / 2;
    const uint32_t ivLen = static_cast<uint32_t>(iv.size());

    for (bool encrypt : {true, false}) {
        const Bytes& in = encrypt ? plain : cipher;
        Bytes out(n), chain = iv;
        ASSERT_EQ(Cbc(encrypt, &k.ctx, in.data(), half, out.data(), half, chain.data(), ivLen),
                  kCipherOk);
        // chain is deliberately not reset here; the IV left by the first call is what joins the
        // two halves.
        ASSERT_EQ(Cbc(encrypt, &k.ctx, in.data() + half, half, out.data() + half, half,
                      chain.data(), ivLen),
                  kCipherOk);
        EXPECT_EQ(out, encrypt ? cipher : plain) << (encrypt ? "encrypt" : "decrypt");
    }
}

INSTANTIATE_TEST_SUITE_P(Nist, CipherKnownAnswer, testing::ValuesIn(kKnownAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The algorithm table and the header codes

TEST(CipherTable, RowsAndCodes) {
    // The expected row for each id. The context size matters beyond this test, as key setup
    // refuses a context with less room.
    struct Row {
        uint32_t id;
        const char* name;
        uint32_t block, key, context;
    };
    const Row rows[] = {{0, "null", 1, 1, 12},           {1, "aes-128-cbc", 16, 16, 504},
                        {2, "aes-192-cbc", 16, 24, 504}, {3, "aes-256-cbc", 16, 32, 504},
                        {4, "3des-cbc", 8, 24, 396},     {5, "in-policy-raw", 2, 2, 12}};
    for (const Row& r : rows) {
        const AfeAlgorithm* a = FindAlgorithm(r.id);
        ASSERT_NE(a, nullptr) << r.id;
        EXPECT_EQ(a->id, r.id);
        EXPECT_STREQ(a->name, r.name);
        EXPECT_EQ(a->blockSize, r.block) << r.name;
        EXPECT_EQ(a->keySize, r.key) << r.name;
        EXPECT_EQ(a->contextSize, r.context) << r.name;
    }
    // Ids run from 0 to 5, so 6 is the first one without a row; the largest 32-bit value must be
    // refused as well and not used as an index.
    EXPECT_EQ(FindAlgorithm(6), nullptr);
    EXPECT_EQ(FindAlgorithm(0xFFFFFFFF), nullptr);

    // Header codes are numbered apart from the table ids: code 0 stands for 3des-cbc, which has id
    // 4, and code 0xFFFE for null, which has id 0. The codes without a row lie right next to valid
    // ones.
    const struct {
        uint16_t code;
        const char* name;  // null: no row
        bool passThrough;
    } codes[] = {{0, "3des-cbc", false},     {1, "aes-128-cbc", false}, {2, "aes-256-cbc", false},
                 {3, "in-policy-raw", true}, {0xFFFE, "null", true},    {4, nullptr, false},
                 {5, nullptr, false},        {0xFFFF, nullptr, false},  {0xFFFD, nullptr, false}};
    for (const auto& c : codes) {
        const AfeAlgorithm* a = AlgorithmForCode(c.code);
        if (c.name) {
            ASSERT_NE(a, nullptr) << c.code;
            EXPECT_STREQ(a->name, c.name) << c.code;
        } else {
            EXPECT_EQ(a, nullptr) << c.code;
        }
        // Asked for the codes without a row too: an unknown code must not be taken for one that
        // leaves data unencrypted.
        EXPECT_EQ(IsPassThroughCode(c.code), c.passThrough) << c.code;
    }
}

// ---------------------------------------------------------------------------------------
// Key setup

struct InitCase {
    const char* name;
    uint32_t id;
    uint32_t keyLength;
    uint32_t capacity;
    // When false, a null pointer is passed while keyLength keeps its number, so a missing key is
    // tested apart from a key of the wrong length.
    bool keyGiven;
    uint32_t expected;
};

class CipherInitCases : public testing::TestWithParam<InitCase> {};

TEST_P(CipherInitCases, Result) {
    const InitCase& c = GetParam();
    const Bytes key = Pattern(c.keyLength, 0x31);
    AfeCipherContext ctx;
    ctx.capacity = c.capacity;
    EXPECT_EQ(CipherInit(c.id, c.keyGiven ? key.data() : nullptr, c.keyLength, &ctx), c.expected);
    // Holds for refused setups too: the capacity stays as the caller set it and the id is stored
    // even on failure. An id in the context is therefore no sign of a usable key.
    EXPECT_EQ(ctx.capacity, c.capacity);
    EXPECT_EQ(ctx.algorithmId, c.id);
}

// The order of the checks is part of the contract. With both key length and capacity wrong, AES
// reports the capacity (24 bytes, 500) and triple DES the key (16 bytes, 395). An id without a
// row, such as 9, passes setup even with capacity 0; the refusal comes at the cipher call, as
// UnknownId shows for id 6.
INSTANTIATE_TEST_SUITE_P(
    Table, CipherInitCases,
    testing::Values(
        InitCase{"Aes128", 1, 16, 504, true, kCipherOk},
        InitCase{"Aes192", 2, 24, 504, true, kCipherOk},
        InitCase{"Aes256", 3, 32, 504, true, kCipherOk},
        InitCase{"Aes256With24ByteKey", 3, 24, 504, true, kCipherInvalidParameter},
        InitCase{"Aes128With32ByteKey", 1, 32, 504, true, kCipherInvalidParameter},
        InitCase{"Aes256Capacity500", 3, 32, 500, true, kCipherBufferTooSmall},
        InitCase{"AesCapacityCheckedBeforeKey", 3, 24, 500, true, kCipherBufferTooSmall},
        InitCase{"AesNoKey", 1, 16, 504, false, kCipherInvalidParameter},
        InitCase{"TripleDes", 4, 24, 396, true, kCipherOk},
        InitCase{"TripleDes16ByteKey", 4, 16, 396, true, kCipherInvalidParameter},
        InitCase{"TripleDesNoKey", 4, 24, 396, false, kCipherInvalidParameter},
        InitCase{"TripleDesCapacity395", 4, 24, 395, true, kCipherBufferTooSmall},
        InitCase{"TripleDesKeyCheckedBeforeCapacity", 4, 16, 395, true, kCipherInvalidParameter},
        InitCase{"NullNeedsNoKey", 0, 0, 12, false, kCipherOk},
        InitCase{"InPolicyRawNeedsNoKey", 5, 0, 12, false, kCipherOk},
        InitCase{"OtherIdNeedsNoKey", 9, 0, 0, false, kCipherOk}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CipherInit, MissingContext) {
    const Bytes key(16, 1);
    EXPECT_EQ(CipherInit(1, key.data(), 16, nullptr), kCipherInvalidParameter);
}

// A context that failed key setup must not encrypt with whatever key it held before.
TEST(CipherInit, FailedRekeyLeavesNoUsableKey) {
    Keyed k(kAlgAes128Cbc, Bytes(16, 0x42));
    ASSERT_EQ(k.result, kCipherOk);
    // Algorithm, length and capacity are those of the setup that worked; just the key pointer is
    // null. The call below has to fail although a good key was in this context a moment ago.
    EXPECT_EQ(CipherInit(kAlgAes128Cbc, nullptr, 16, &k.ctx), kCipherInvalidParameter);
    Bytes data(16), iv(16);
    EXPECT_EQ(Cbc(true, &k.ctx, data.data(), 16, data.data(), 16, iv.data(), 16),
              kCipherInvalidParameter);
}

struct WeakCase {
    const char* name;
    int part;  // which 8-byte part of the key holds the value
    const char* value;
};

class TripleDesWeakKey : public testing::TestWithParam<WeakCase> {};

TEST_P(TripleDesWeakKey, IsRefused) {
    // The three 8-byte parts of this key are accepted as they are, so a refusal is due to the one
    // part replaced below. Part 1, for example, covers bytes 8 to 15.
    Bytes key = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const Bytes part = FromHex(GetParam().value);
    std::copy(part.begin(), part.end(), key.begin() + 8 * GetParam().part);
    Keyed k(kAlg3DesCbc, key);
    EXPECT_EQ(k.result, kCipherWeakKey);
    // The code is -2 held in an unsigned 32-bit value, 0xFFFFFFFE; callers may compare it in
    // either form.
    EXPECT_EQ(k.result, static_cast<uint32_t>(-2));
    Bytes data(8), iv(8);
    // The refused key must not have stayed behind in a form that can still encrypt.
    EXPECT_EQ(Cbc(true, &k.ctx, data.data(), 8, data.data(), 8, iv.data(), 8),
              kCipherInvalidParameter);
}

// DES ignores the lowest bit of each key byte, the parity bit. So 00 acts like 01 and ff like fe,
// and both spellings of a weak value have to be refused. The cases touch each of the three parts,
// since one weak part is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(Table, TripleDesWeakKey,
                         testing::Values(WeakCase{"MiddleWeak", 1, "0101010101010101"},
                                         WeakCase{"MiddleWeakUpToParity", 1, "0000000000000000"},
                                         WeakCase{"FirstWeakFE", 0, "fefefefefefefefe"},
                                         WeakCase{"FirstSemiWeak", 0, "01fe01fe01fe01fe"},
                                         WeakCase{"SemiWeakUpToParity", 1, "00ff00ff00ff00ff"},
                                         WeakCase{"LastSemiWeak", 2, "fee0fee0fef1fef1"},
                                         WeakCase{"LastExtraValue", 2, "1f1f1f1f1f1f1f1f"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TripleDesKey, NearWeakValueIsAccepted) {
    // Differs from 0101010101010101 outside the parity bit of its last byte.
    Bytes key = FromHex("0123456789abcdef0101010101010103456789abcdef0123");
    // 0x03 and 0x01 differ by 0x02, a bit that DES does use. The comparison may ignore the parity
    // bit but nothing more, or usable keys would be turned down.
    EXPECT_EQ(Keyed(kAlg3DesCbc, key).result, kCipherOk);
}

// ---------------------------------------------------------------------------------------
// Argument checks of the CBC dispatch

struct CallCase {
    const char* name;
    uint32_t id;
    uint32_t length;
    uint32_t capacity;
    uint32_t ivLength;
    uint32_t expected;
};

class CipherCallCases : public testing::TestWithParam<CallCase> {};

// Failing calls leave output and IV untouched; the output capacity is only read.
TEST_P(CipherCallCases, ResultInBothDirections) {
    const CallCase& c = GetParam();
    const AfeAlgorithm* row = FindAlgorithm(c.id);
    AfeCipherContext ctx;
    // 504 is the largest context size in the table, so one capacity serves every id.
    ctx.capacity = 504;
    const Bytes key = Pattern(row ? row->keySize : 0, 0x55);
    if (row) {
        ASSERT_EQ(CipherInit(c.id, key.data(), static_cast<uint32_t>(key.size()), &ctx), kCipherOk);
    } else {
        // An id without a row has no key size to set up with, so the id is written directly and
        // the cipher call itself has to meet it.
        ctx.algorithmId = c.id;
    }
    for (bool encrypt : {true, false}) {
        const Bytes input = Pattern(64, 3);
        const Bytes ivBefore = Pattern(16, 0x90);
        // 0xEE marks bytes that were not written, so a refused call that touched the output shows.
        Bytes out(64, 0xEE), iv = ivBefore;
        uint32_t capacity = c.capacity;
        const uint32_t result = encrypt ? CipherEncrypt(&ctx, input.data(), c.length, out.data(),
                                                        &capacity, iv.data(), c.ivLength)
                                        : CipherDecrypt(&ctx, input.data(), c.length, out.data(),
                                                        &capacity, iv.data(), c.ivLength);
        EXPECT_EQ(result, c.expected) << (encrypt ? "encrypt" : "decrypt");
        // The capacity is not turned into a count of written bytes, even on success. The data unit
        // calls further down differ: they store the count there.
        EXPECT_EQ(capacity, c.capacity);
        // A length of zero succeeds but does no work, so output and IV have to be as untouched as
        // after a refusal.
        if (c.expected != kCipherOk || c.length == 0) {
            EXPECT_EQ(out, Bytes(64, 0xEE)) << (encrypt ? "encrypt" : "decrypt");
            EXPECT_EQ(iv, ivBefore) << (encrypt ? "encrypt" : "decrypt");
        }
    }
}

// AES takes whole blocks only and has a result of its own for other lengths. Triple DES accepts a
// partial last block, so it has no such case. The IV length must fit the block: 8 is refused for
// AES and 16 for triple DES, although 16 would be more than enough. The copying algorithms are
// called with IV length 0 and still check the output's room.
INSTANTIATE_TEST_SUITE_P(
    Table, CipherCallCases,
    testing::Values(CallCase{"Aes15Bytes", 1, 15, 64, 16, kCipherAesBadLength},
                    CallCase{"Aes17Bytes", 3, 17, 64, 16, kCipherAesBadLength},
                    CallCase{"AesZeroBytes", 1, 0, 64, 16, kCipherOk},
                    CallCase{"AesIv8", 1, 16, 64, 8, kCipherInvalidParameter},
                    CallCase{"TripleDesIv16", 4, 16, 64, 16, kCipherInvalidParameter},
                    CallCase{"TripleDesZeroBytes", 4, 0, 64, 8, kCipherOk},
                    CallCase{"AesSmallOutput", 2, 32, 31, 16, kCipherBufferTooSmall},
                    CallCase{"TripleDesSmallOutput", 4, 32, 24, 8, kCipherBufferTooSmall},
                    CallCase{"NullSmallOutput", 0, 32, 31, 0, kCipherBufferTooSmall},
                    CallCase{"InPolicyRawSmallOutput", 5, 32, 0, 0, kCipherBufferTooSmall},
                    CallCase{"UnknownId", 6, 16, 64, 16, kCipherUnknownAlgorithm},
                    CallCase{"UnknownLargeId", 0x12345, 16, 64, 16, kCipherUnknownAlgorithm}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CipherCall, MissingArguments) {
    Keyed aes(kAlgAes128Cbc, Bytes(16, 7));
    // The copying context shows that input, output and capacity are required even where no key is
    // involved; the missing IV is tested with AES alone.
    Keyed copy(kAlgNull, {});
    Bytes in(16), out(16), iv(16);
    uint32_t cap = 16;
    for (AfeCipherContext* ctx : {&aes.ctx, &copy.ctx}) {
        EXPECT_EQ(CipherEncrypt(ctx, nullptr, 16, out.data(), &cap, iv.data(), 16),
                  kCipherInvalidParameter);
        EXPECT_EQ(CipherDecrypt(ctx, in.data(), 16, nullptr, &cap, iv.data(), 16),
                  kCipherInvalidParameter);
        EXPECT_EQ(CipherEncrypt(ctx, in.data(), 16, out.data(), nullptr, iv.data(), 16),
                  kCipherInvalidParameter);
    }
    EXPECT_EQ(CipherEncrypt(&aes.ctx, in.data(), 16, out.data(), &cap, nullptr, 16),
              kCipherInvalidParameter);
    EXPECT_EQ(CipherEncrypt(nullptr, in.data(), 16, out.data(), &cap, iv.data(), 16),
              kCipherInvalidParameter);
    // An id that was set without key setup has no key to run with.
    AfeCipherContext unkeyed;
    unkeyed.algorithmId = kAlgAes256Cbc;
    EXPECT_EQ(CipherEncrypt(&unkeyed, in.data(), 16, out.data(), &cap, iv.data(), 16),
              kCipherInvalidParameter);
}

TEST(CipherCall, CopyingAlgorithmsCopyInBothDirections) {
    for (uint32_t id : {uint32_t{kAlgNull}, uint32_t{kAlgInPolicyRaw}}) {
        Keyed k(id, {});
        // 37 bytes is odd on purpose: in-policy-raw has 2-byte blocks, but at this level the copy
        // takes any length. The whole-block rule is applied by the data unit calls.
        const Bytes input = Pattern(37, 9);
        for (bool encrypt : {true, false}) {
            Bytes out(37), iv(16, 0x11);
            ASSERT_EQ(Cbc(encrypt, &k.ctx, input.data(), 37, out.data(), 37, iv.data(), 16),
                      kCipherOk);
            EXPECT_EQ(out, input);
            // Copying does not chain, so the IV stays as it was.
            EXPECT_EQ(iv, Bytes(16, 0x11));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Triple DES with a partial final block

class TripleDesPartial : public testing::Test {
  protected:
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a
    // context that has no key.
    void SetUp() override { ASSERT_EQ(k.result, kCipherOk); }
    Keyed k{kAlg3DesCbc, FromHex("0123456789abcdef23456789abcdef01456789abcdef0123")};
    // Kept constant; each test works on a copy, because each call that succeeds overwrites its IV.
    const Bytes iv0 = FromHex("f69f2445df4f9b17");
};

TEST_F(TripleDesPartial, EncryptZeroFillsAndWritesWholeBlock) {
    const Bytes plain = Pattern(12, 0x20);
    // 12 bytes are one block and a half, which makes 16 bytes of ciphertext. The buffer has 20,
    // while the call is told 16, so the last four reveal a write past the end.
    Bytes out(20, 0xEE), iv = iv0;
    ASSERT_EQ(Cbc(true, &k.ctx, plain.data(), 12, out.data(), 16, iv.data(), 8), kCipherOk);
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(4, 0xEE)) << "wrote past 16 bytes";
    // The IV becomes the whole second ciphertext block, bytes 8 to 15, even though just four bytes
    // of plaintext went into it.
    EXPECT_EQ(iv, Bytes(out.begin() + 8, out.begin() + 16));

    // The same as encrypting the plaintext padded with zeros to 16 bytes.
    Bytes padded = plain, expected(16), chain = iv0;
    padded.resize(16, 0);
    ASSERT_EQ(Cbc(true, &k.ctx, padded.data(), 16, expected.data(), 16, chain.data(), 8),
              kCipherOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), expected);
}

TEST_F(TripleDesPartial, DecryptReadsWholeBlockWritesOnlyLength) {
    const Bytes plain = Pattern(12, 0x20);
    // The ciphertext buffer must hold the whole last block: decryption is asked for 12 bytes but
    // reads 16, as a block cannot be decrypted in part.
    Bytes cipher(16), iv = iv0;
    ASSERT_EQ(Cbc(true, &k.ctx, plain.data(), 12, cipher.data(), 16, iv.data(), 8), kCipherOk);

    // Four bytes more than the call may write; they must still be 0xEE afterwards.
    Bytes out(16, 0xEE);
    iv = iv0;
    ASSERT_EQ(Cbc(false, &k.ctx, cipher.data(), 12, out.data(), 12, iv.data(), 8), kCipherOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), plain);
    EXPECT_EQ(Bytes(out.begin() + 12, out.end()), Bytes(4, 0xEE)) << "wrote past 12 bytes";
    // The chain goes on from the full last ciphertext block, not from the 12 bytes that were asked
    // for.
    EXPECT_EQ(iv, Bytes(cipher.begin() + 8, cipher.end()));
}

TEST_F(TripleDesPartial, InPlaceRoundTrip) {
    // Lengths on both sides of the block bounds at 8 and 16, each leaving a partial last block.
    for (uint32_t length : {1u, 7u, 9u, 15u, 17u}) {
        const Bytes plain = Pattern(length, 0x61);
        Bytes buffer = plain, iv = iv0;
        // Rounds up to whole blocks, so 9 becomes 16 and 17 becomes 24. Encryption writes that
        // much, and the extra room must exist before it works in place.
        buffer.resize((length + 7) & ~7u, 0xAA);
        const uint32_t room = static_cast<uint32_t>(buffer.size());
        ASSERT_EQ(Cbc(true, &k.ctx, buffer.data(), length, buffer.data(), room, iv.data(), 8),
                  kCipherOk);
        iv = iv0;
        ASSERT_EQ(Cbc(false, &k.ctx, buffer.data(), length, buffer.data(), room, iv.data(), 8),
                  kCipherOk);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), plain) << length;
    }
}

// Encryption writes the rounded-up length, so the output must have room for it.
TEST_F(TripleDesPartial, EncryptNeedsRoomForWholeFinalBlock) {
    const Bytes plain = Pattern(12, 0x20);
    Bytes out(16, 0xEE), iv = iv0;
    // The capacity of 12 would do for decrypting 12 bytes, as the earlier test shows, but
    // encrypting them produces 16.
    EXPECT_EQ(Cbc(true, &k.ctx, plain.data(), 12, out.data(), 12, iv.data(), 8),
              kCipherBufferTooSmall);
    // The size is checked before any work: not even the first block, which would have fitted, is
    // written.
    EXPECT_EQ(out, Bytes(16, 0xEE));
    EXPECT_EQ(iv, iv0);
}

// ---------------------------------------------------------------------------------------
// Data units

constexpr uint32_t kUnit = 4096;

// A data context made the way the container formats make one.
std::unique_ptr<AfeDataContext> MakeDataContext(const AfeStreamCipherInfo& info) {
    auto ctx = std::make_unique<AfeDataContext>();
    // The context keeps a pointer to info, so the caller must keep info alive and in place for as
    // long as the context is used. A code without a row has size 0 and ends in a null result.
    if (!AfeInitDataContext(&info, ctx.get(), AfeDataContextSize(&info))) return nullptr;
    return ctx;
}

void SetKey(AfeStreamCipherInfo& info, uint16_t code, const Bytes& key, const Bytes& iv) {
    info.algorithmCode = code;
    // Length and bytes have to be set together. A shorter key leaves the end of an earlier, longer
    // one in the array, and keyLength alone says how much of it counts.
    info.keyBlob.keyLength = static_cast<uint32_t>(key.size());
    std::copy(key.begin(), key.end(), info.keyBlob.key);
    info.ivLength = static_cast<uint16_t>(iv.size());
    std::copy(iv.begin(), iv.end(), info.iv);
}

struct UnitCase {
    const char* name;
    uint16_t code;
    // The key and IV lengths have to match the algorithm behind the code, or SetUp gets no context
    // and the test stops there.
    uint32_t keyLength;
    uint32_t ivLength;
};

class DataUnit : public testing::TestWithParam<UnitCase> {
  protected:
    void SetUp() override {
        SetKey(info, GetParam().code, Pattern(GetParam().keyLength, 0x13),
               Pattern(GetParam().ivLength, 0x77));
        ctx = MakeDataContext(info);
        ASSERT_NE(ctx, nullptr);
    }
    // Declared before ctx and so destroyed after it: the context points to this object.
    AfeStreamCipherInfo info;
    std::unique_ptr<AfeDataContext> ctx;
};

// Every unit is its own chain from the stored IV; one long call continues the chain.
TEST_P(DataUnit, EveryCallRestartsFromStoredIv) {
    const Bytes plain = Pattern(kUnit, 5);
    Bytes first(kUnit), second(kUnit);
    uint32_t n1 = kUnit, n2 = kUnit;
    // The same plaintext is encrypted twice with one context. Equal results show that the second
    // call did not continue from where the first one ended.
    ASSERT_EQ(AFE_EncryptData(ctx.get(), plain.data(), kUnit, first.data(), &n1), kStatusSuccess);
    ASSERT_EQ(AFE_EncryptData(ctx.get(), plain.data(), kUnit, second.data(), &n2), kStatusSuccess);
    EXPECT_EQ(n1, kUnit);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, plain);
    // The stored IV is only read; if a unit changed it, later units could no longer be decrypted
    // by themselves.
    EXPECT_EQ(Bytes(info.iv, info.iv + info.ivLength), Pattern(GetParam().ivLength, 0x77));

    // The contrast: one low-level call over both copies, 8192 bytes. Its first half equals the
    // unit's ciphertext, its second half differs because the chain runs on instead of starting
    // again.
    Bytes twice = plain, chained(2 * kUnit);
    twice.insert(twice.end(), plain.begin(), plain.end());
    // A copy, since the low-level call overwrites the IV it is given. 16 bytes are taken for
    // triple DES too, but the call uses just ivLength of them.
    Bytes iv(info.iv, info.iv + 16);
    uint32_t cap = 2 * kUnit;
    ASSERT_EQ(CipherEncrypt(&ctx->cipher, twice.data(), 2 * kUnit, chained.data(), &cap, iv.data(),
                            info.ivLength),
              kCipherOk);
    EXPECT_EQ(Bytes(chained.begin(), chained.begin() + kUnit), first);
    EXPECT_NE(Bytes(chained.begin() + kUnit, chained.end()), first);

    Bytes back(kUnit);
    uint32_t n3 = kUnit;
    ASSERT_EQ(AFE_DecryptData(ctx.get(), first.data(), kUnit, back.data(), &n3), kStatusSuccess);
    EXPECT_EQ(back, plain);
}

TEST_P(DataUnit, InPlaceRoundTrip) {
    const Bytes plain = Pattern(3 * kUnit, 8);
    Bytes buffer = plain;
    // Unit by unit, each call reading and writing the same 4096 bytes.
    for (uint32_t off = 0; off < buffer.size(); off += kUnit) {
        uint32_t n = kUnit;
        ASSERT_EQ(AFE_EncryptData(ctx.get(), &buffer[off], kUnit, &buffer[off], &n),
                  kStatusSuccess);
    }
    EXPECT_NE(buffer, plain);
    // Units decrypt independently, in any order.
    for (uint32_t off = 2 * kUnit;; off -= kUnit) {
        uint32_t n = kUnit;
        ASSERT_EQ(AFE_DecryptData(ctx.get(), &buffer[off], kUnit, &buffer[off], &n),
                  kStatusSuccess);
        // off is unsigned, so subtracting once more from 0 would wrap to a huge value and a
        // condition such as off >= 0 would never end the loop. The units are visited at 8192, 4096
        // and 0.
        if (off == 0) break;
    }
    EXPECT_EQ(buffer, plain);
}

TEST_P(DataUnit, RefusedCalls) {
    Bytes in(kUnit + 16), out(kUnit + 16);
    // 16 for AES and 8 for triple DES, so block + 1 is never a whole number of blocks.
    const uint32_t block = FindAlgorithm(AlgorithmForCode(GetParam().code)->id)->blockSize;
    for (bool encrypt : {true, false}) {
        auto call = [&](const uint8_t* i, uint32_t length, uint8_t* o, uint32_t* n) {
            return encrypt ? AFE_EncryptData(ctx.get(), i, length, o, n)
                           : AFE_DecryptData(ctx.get(), i, length, o, n);
        };
        uint32_t n = kUnit + 16;
        // 4100 is a multiple of neither 16 nor 8. Triple DES refuses it here as well, although the
        // low-level call accepts a partial last block.
        EXPECT_EQ(call(in.data(), kUnit + 4, out.data(), &n), kStatusUnsuccessful);
        EXPECT_EQ(call(in.data(), block + 1, out.data(), &n), kStatusUnsuccessful);
        // A zero length is an error for a data unit, while the low-level call treats it as a
        // success with nothing to do.
        EXPECT_EQ(call(in.data(), 0, out.data(), &n), kStatusUnsuccessful);
        EXPECT_EQ(call(nullptr, kUnit, out.data(), &n), kStatusUnsuccessful);
        EXPECT_EQ(call(in.data(), kUnit, nullptr, &n), kStatusUnsuccessful);
        EXPECT_EQ(call(in.data(), kUnit, out.data(), nullptr), kStatusUnsuccessful);
        // One byte too little. The call must refuse and leave the number alone, so the caller does
        // not mistake it for a count of written bytes.
        n = kUnit - 1;
        EXPECT_EQ(call(in.data(), kUnit, out.data(), &n), kStatusUnsuccessful);
        EXPECT_EQ(n, kUnit - 1);
        n = kUnit;
        // A missing context has a status of its own, different from that of the other refusals.
        EXPECT_EQ(encrypt ? AFE_EncryptData(nullptr, in.data(), kUnit, out.data(), &n)
                          : AFE_DecryptData(nullptr, in.data(), kUnit, out.data(), &n),
                  kStatusInvalidParameter);
    }
}

// Many units at once give the bytes of the unit-by-unit calls, across the lane groups of
// the AES paths (32 units) and for units of one block, in place and out of place.
TEST_P(DataUnit, ManyUnitsMatchUnitByUnit) {
    const uint32_t block = ctx->blockSize;
    // A full unit, a single block, and 33 blocks: 528 bytes for AES, 264 for triple DES.
    for (const uint32_t unitSize : {kUnit, block, 33 * block}) {
        // The counts surround one group of 32 units: one less, exact, one more, and 70, which is
        // two groups and six left over. Zero units must succeed too, though an empty vector may
        // give a null data pointer.
        for (const size_t units : {0u, 1u, 2u, 31u, 32u, 33u, 70u}) {
            SCOPED_TRACE(testing::Message() << unitSize << " x " << units);
            const Bytes plain = Pattern(units * unitSize, static_cast<uint8_t>(units));
            Bytes serial(plain.size());
            // The reference: each unit encrypted by the single call, so the batch has to match
            // both its bytes and its restart of the IV at each unit.
            for (size_t at = 0; at < plain.size(); at += unitSize) {
                uint32_t n = unitSize;
                ASSERT_EQ(AFE_EncryptData(ctx.get(), &plain[at], unitSize, &serial[at], &n),
                          kStatusSuccess);
            }
            Bytes out(plain.size());
            // A value that is no possible result here; after a success it must still be there,
            // since the index is written for failures only.
            size_t failed = 99;
            ASSERT_EQ(
                AFE_EncryptUnits(ctx.get(), plain.data(), out.data(), units, unitSize, &failed),
                kStatusSuccess);
            EXPECT_EQ(out, serial);
            EXPECT_EQ(failed, 99u);
            // In place, the batch must not overwrite ciphertext or plaintext that another unit of
            // the same group still needs. These calls also show that the failure index is
            // optional.
            Bytes inPlace = plain;
            ASSERT_EQ(AFE_EncryptUnits(ctx.get(), inPlace.data(), inPlace.data(), units, unitSize,
                                       nullptr),
                      kStatusSuccess);
            EXPECT_EQ(inPlace, serial);

            ASSERT_EQ(
                AFE_DecryptUnits(ctx.get(), serial.data(), out.data(), units, unitSize, nullptr),
                kStatusSuccess);
            EXPECT_EQ(out, plain);
            ASSERT_EQ(AFE_DecryptUnits(ctx.get(), inPlace.data(), inPlace.data(), units, unitSize,
                                       nullptr),
                      kStatusSuccess);
            EXPECT_EQ(inPlace, plain);
        }
    }
}

// A unit size the algorithm cannot take fails at the first unit, as the single call does.
TEST_P(DataUnit, ManyUnitsRefusedAtTheFirstUnit) {
    Bytes in(4 * kUnit), out(4 * kUnit);
    for (bool encrypt : {true, false}) {
        const auto call = [&](AfeDataContext* c, const uint8_t* i, uint8_t* o, uint32_t size) {
            size_t failed = 99;
            const uint32_t status = encrypt ? AFE_EncryptUnits(c, i, o, 4, size, &failed)
                                            : AFE_DecryptUnits(c, i, o, 4, size, &failed);
            // The index is reported for each kind of refusal, even when the context itself is
            // missing.
            EXPECT_EQ(failed, 0u);
            return status;
        };
        // The buffers hold four units of 4096 bytes and the call names four units of 4100. It must
        // be refused by the unit size before any data is read.
        EXPECT_EQ(call(ctx.get(), in.data(), out.data(), kUnit + 4), kStatusUnsuccessful);
        EXPECT_EQ(call(ctx.get(), nullptr, out.data(), kUnit), kStatusUnsuccessful);
        EXPECT_EQ(call(ctx.get(), in.data(), nullptr, kUnit), kStatusUnsuccessful);
        EXPECT_EQ(call(nullptr, in.data(), out.data(), kUnit), kStatusInvalidParameter);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, DataUnit,
                         testing::Values(UnitCase{"Aes128", kCodeAes128, 16, 16},
                                         UnitCase{"Aes256", kCodeAes256, 32, 16},
                                         UnitCase{"TripleDes", kCode3Des, 24, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataUnitPassThrough, CopiesAndChecksBlockSize) {
    for (uint16_t code : {kCodeInPolicyRaw, kCodeNull}) {
        // Neither key nor IV is set: the copying codes need none, and making a context for them
        // must still work.
        AfeStreamCipherInfo info;
        info.algorithmCode = code;
        auto ctx = MakeDataContext(info);
        ASSERT_NE(ctx, nullptr) << code;
        const Bytes plain = Pattern(kUnit, 1);
        Bytes out(kUnit);
        // More room than needed goes in, and the number of bytes written comes out: 4196 becomes
        // 4096.
        uint32_t n = kUnit + 100;
        ASSERT_EQ(AFE_EncryptData(ctx.get(), plain.data(), kUnit, out.data(), &n), kStatusSuccess);
        EXPECT_EQ(n, kUnit);
        EXPECT_EQ(out, plain);
        // out already equals plain after the first call; clearing it makes sure the next
        // comparison sees what decryption wrote.
        std::fill(out.begin(), out.end(), 0);
        ASSERT_EQ(AFE_DecryptData(ctx.get(), plain.data(), kUnit, out.data(), &n), kStatusSuccess);
        EXPECT_EQ(out, plain);
        // 7 bytes are seven blocks of null but three and a half of in-policy-raw, so one code
        // copies them and the other refuses.
        n = kUnit;
        // "in-policy-raw" has 2-byte blocks, "null" 1-byte blocks.
        EXPECT_EQ(AFE_EncryptData(ctx.get(), plain.data(), 7, out.data(), &n),
                  code == kCodeNull ? kStatusSuccess : kStatusUnsuccessful);
    }
}

TEST(DataContextInit, SizesAndRefusals) {
    AfeStreamCipherInfo info;
    // The sizes are the context sizes of the table rows. Codes without a row give 0, as does a
    // null info.
    const struct {
        uint16_t code;
        uint32_t size;
    } sizes[] = {{kCode3Des, 396},   {kCodeAes128, 504},
                 {kCodeAes256, 504}, {kCodeInPolicyRaw, 12},
                 {kCodeNull, 12},    {4, 0},
                 {0xFFFF, 0}};
    for (const auto& s : sizes) {
        info.algorithmCode = s.code;
        EXPECT_EQ(AfeDataContextSize(&info), s.size) << s.code;
    }
    EXPECT_EQ(AfeDataContextSize(nullptr), 0u);

    AfeDataContext ctx;
    SetKey(info, kCodeAes256, Pattern(32, 4), Pattern(16, 2));
    // One byte less than the 504 that AES needs, with key and IV in order, so the size alone is
    // the reason for the refusal.
    EXPECT_FALSE(AfeInitDataContext(&info, &ctx, 503));
    EXPECT_FALSE(AfeInitDataContext(nullptr, &ctx, 504));
    EXPECT_FALSE(AfeInitDataContext(&info, nullptr, 504));
    EXPECT_TRUE(AfeInitDataContext(&info, &ctx, 504));
    // The pointer itself is stored, not a copy of the info; this is what ties the lifetime of the
    // context to that of info.
    EXPECT_EQ(ctx.info, &info);
    EXPECT_EQ(ctx.blockSize, 16u);
    EXPECT_EQ(ctx.cipher.capacity, 504u);
    EXPECT_EQ(ctx.cipher.algorithmId, uint32_t{kAlgAes256Cbc});

    // All 32 key bytes are still in the array; the stated length alone no longer fits AES-256.
    info.keyBlob.keyLength = 16;  // not the row's key size
    EXPECT_FALSE(AfeInitDataContext(&info, &ctx, 504));
    info.algorithmCode = 4;  // no row
    EXPECT_FALSE(AfeInitDataContext(&info, &ctx, 504));

    // A refused context refuses data units instead of running without a key.
    Bytes data(kUnit);
    uint32_t n = kUnit;
    // ctx worked after the successful setup above. The failed ones since then must have taken its
    // key away, or data would be encrypted under a key that its info no longer describes.
    EXPECT_EQ(AFE_EncryptData(&ctx, data.data(), kUnit, data.data(), &n), kStatusUnsuccessful);
    // A context that was never set up has to refuse in the same way.
    AfeDataContext fresh;
    EXPECT_EQ(AFE_EncryptData(&fresh, data.data(), kUnit, data.data(), &n), kStatusUnsuccessful);

    Bytes weak = FromHex("0123456789abcdef0101010101010101456789abcdef0123");
    SetKey(info, kCode3Des, weak, Pattern(8, 2));
    // 396 is the right size for triple DES, so the refusal comes from the weak middle part: the
    // check of the low-level key setup reaches through to data contexts.
    EXPECT_FALSE(AfeInitDataContext(&info, &ctx, 396));
    EXPECT_EQ(AFE_EncryptData(&ctx, data.data(), kUnit, data.data(), &n), kStatusUnsuccessful);
}

}  // namespace
}  // namespace zkafe
