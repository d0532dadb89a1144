// Password protection: key ids and hashes against OpenSSL's digests, VerifyPassword, the
// protection and recovery of content keys with their failure reports, the password list,
// the key cache and CKeyProvider.
#include "engine/password.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "engine/cipher.h"
#include "engine/header.h"
#include "engine_test_support.h"

namespace zkafe {
namespace {

using test::Bytes;
using test::Le16;
using test::Le32;
using test::SetLe16;
using test::SetLe32;

// Each test calls Make first, because the accessors point into header_ at fixed offsets: the
// cipher header at 4 and the protection record 168 bytes further. Those pointers refer to the
// current header_ and must be taken again after another Make. The writable record() lets tests
// damage single fields.
class PasswordTest : public test::EngineTest {
  protected:
    // A form A header made with the password, and its cipher header and ZKIKPM record.
    void Make(const char* password) {
        ASSERT_EQ(CreateDtFileHeader(password, &header_), 0u);
        // Drops what building the header reported, so later checks see only the messages of the
        // calls under test.
        ClearRecords();
    }
    std::span<const uint8_t> cipher() const { return {header_.data() + 4, 932}; }
    const uint8_t* record() const { return header_.data() + 4 + 168; }
    uint8_t* record() { return header_.data() + 4 + 168; }
    Bytes salt() const { return Bytes(record() + 98, record() + 114); }

    Bytes header_;
};

// The text abc becomes 61 00 62 00 63 00 00 00, so the digest covers these 8 bytes and the 16 salt
// bytes. The record stores its key id at offset 80 and the salt at 98.
TEST_F(PasswordTest, KeyIdIsMd5OfUtf16PasswordWithTerminatorThenSalt) {
    Make("abc");
    const Bytes bytes = test::Utf16Le("abc", true);
    ASSERT_EQ(bytes.size(), 8u);
    const Bytes expected = test::Md5(test::Concat(bytes, record() + 98, 16));
    EXPECT_EQ(Bytes(record() + 80, record() + 96), expected);
    uint8_t keyId[16];
    ASSERT_TRUE(ComputePasswordKeyId("abc", record() + 98, 16, keyId));
    EXPECT_EQ(Bytes(keyId, keyId + 16), expected);
}

TEST_F(PasswordTest, ContentKeyIsAes256CbcUnderRepeatedSha1WithSaltIv) {
    // Decrypts the record independently: key = H || H[0..12), IV = salt.
    Make("Pässwörd");
    Bytes utf16;
    // The Utf16Le helper widens single bytes and would split the two-byte UTF-8 form of the
    // umlauts. The 16-bit literal gives the right code units, which are stored low byte first.
    for (char16_t c : std::u16string(u"Pässwörd")) {
        utf16.push_back(static_cast<uint8_t>(c));
        utf16.push_back(static_cast<uint8_t>(c >> 8));
    }
    utf16.insert(utf16.end(), {0, 0});
    const Bytes h = test::Sha1(test::Concat(utf16, record() + 98, 16));
    ASSERT_EQ(h.size(), 20u);
    Bytes key = h;
    // SHA-1 gives 20 bytes but AES-256 needs 32, so the hash starts over and its first 12 bytes
    // fill the rest.
    key.insert(key.end(), h.begin(), h.begin() + 12);

    AfeCipherContext ctx;
    ctx.capacity = 504;
    ASSERT_EQ(CipherInit(kAlgAes256Cbc, key.data(), 32, &ctx), 0u);
    uint8_t iv[16];
    // Decrypting with a copy leaves the salt in the record unchanged, whatever the call does with
    // its IV buffer. UnprotectEncryptionKey needs that salt below.
    std::memcpy(iv, record() + 98, 16);
    uint8_t plain[32];
    const uint32_t capacity = 32;
    // The 32-byte key is two whole AES blocks, so there is no padding and the output has the same
    // length as the input.
    ASSERT_EQ(CipherDecrypt(&ctx, record() + 8, 32, plain, &capacity, iv, 16), 0u);

    AfeKeyBlob blob;
    ASSERT_TRUE(UnprotectEncryptionKey("Pässwörd", record(), 114, &blob));
    EXPECT_EQ(blob.keyLength, 32u);
    EXPECT_EQ(Bytes(blob.key, blob.key + 32), Bytes(plain, plain + 32));
    // The blob always has room for 64 key bytes, and those beyond the key length must be zero.
    EXPECT_EQ(Bytes(blob.key + 32, blob.key + 64), Bytes(32, 0));
}

// The source bytes 1 to 20 are all different, so a wrong starting point shows. The result is the
// key length: AES-256 takes 20 + 12 bytes, triple DES 20 + 4, and AES-128 only the first 16.
TEST_F(PasswordTest, ProtectionKeyRepeatsItsSource) {
    uint8_t source[20];
    for (int i = 0; i < 20; ++i) source[i] = static_cast<uint8_t>(i + 1);
    uint8_t key[64] = {};
    ASSERT_EQ(_GetProtectionKey(FindAlgorithm(kAlgAes256Cbc), key, 64, source, 20), 32u);
    EXPECT_EQ(Bytes(key, key + 20), Bytes(source, source + 20));
    EXPECT_EQ(Bytes(key + 20, key + 32), Bytes(source, source + 12));
    ASSERT_EQ(_GetProtectionKey(FindAlgorithm(kAlg3DesCbc), key, 64, source, 20), 24u);
    EXPECT_EQ(Bytes(key + 20, key + 24), Bytes(source, source + 4));
    ASSERT_EQ(_GetProtectionKey(FindAlgorithm(kAlgAes128Cbc), key, 64, source, 20), 16u);
    EXPECT_EQ(Bytes(key, key + 16), Bytes(source, source + 16));
}

TEST_F(PasswordTest, WithoutSourceTheDefaultProtectionKeyIsUsed) {
    std::array<uint8_t, 32> setting;
    for (size_t i = 0; i < setting.size(); ++i) setting[i] = static_cast<uint8_t>(0xA0 + i);
    SetDefaultProtectionKey(setting);
    uint8_t key[64] = {};
    ASSERT_EQ(_GetProtectionKey(FindAlgorithm(kAlgAes256Cbc), key, 64, nullptr, 0), 32u);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(setting.begin(), setting.end()));
    // A source length of 0 counts as no source even when the pointer is set. Triple DES takes the
    // first 24 of the 32 default bytes.
    ASSERT_EQ(_GetProtectionKey(FindAlgorithm(kAlg3DesCbc), key, 64, setting.data(), 0), 24u);
    EXPECT_EQ(Bytes(key, key + 24), Bytes(setting.begin(), setting.begin() + 24));
    EXPECT_TRUE(logger_.entries.empty());
}

// The derivation functions report to the logger and answer 0. When recovery uses them, the same
// trouble reaches the error sink instead.
TEST_F(PasswordTest, DerivationErrorsAreReportedOnBothSides) {
    uint8_t buffer[64];
    const AfeAlgorithm* aes = FindAlgorithm(kAlgAes256Cbc);
    EXPECT_EQ(_GetProtectionKey(nullptr, buffer, 64, buffer, 20), 0u);
    // AES-256 needs 32 key bytes, so a 31-byte buffer is one too small. In the next call a source
    // of 15 bytes cannot fill a 16-byte IV.
    EXPECT_EQ(_GetProtectionKey(aes, buffer, 31, buffer, 20), 0u);
    EXPECT_EQ(_GetProtectionIV(aes, buffer, 16, buffer, 15), 0u);
    EXPECT_EQ(logger_.Texts(),
              (std::vector<std::string>{"[zkafe::_GetProtectionKey]* Invalid parameter",
                                        "[zkafe::_GetProtectionKey]* Buffer too small",
                                        "[zkafe::_GetProtectionIV]* Unexpected block length: 16"}));
    EXPECT_TRUE(sink_.entries.empty());

    uint8_t iv[16];
    // The fill value shows that the zero IV is really written when there is no source.
    std::memset(iv, 0xEE, sizeof iv);
    EXPECT_EQ(_GetProtectionIV(aes, iv, 16, nullptr, 0), 16u);
    EXPECT_EQ(Bytes(iv, iv + 16), Bytes(16, 0));
    EXPECT_EQ(_GetProtectionIV(FindAlgorithm(kAlg3DesCbc), iv, 16, buffer, 8), 8u);

    // Recovery reports a record whose salt is too short for the IV through the sink.
    Make("pw");
    ClearRecords();
    // A salt of 15 bytes fits its field and so passes the length check, but it is too short for
    // the 16-byte IV.
    SetLe16(record() + 96, 15);
    AfeKeyBlob blob;
    EXPECT_FALSE(UnprotectEncryptionKey("pw", record(), 114, &blob));
    ASSERT_EQ(sink_.entries.size(), 1u);
    EXPECT_EQ(sink_.entries[0].file, "ZKAFESup");
    EXPECT_EQ(sink_.entries[0].status, 0xC00000E5u);
    EXPECT_EQ(sink_.entries[0].message, "Unexpected block length: 16");
}

struct VerifyCase {
    const char* name;
    const char* password;
    uint32_t recordSize;
    bool expected;
};

class VerifyPasswordTest : public PasswordTest, public ::testing::WithParamInterface<VerifyCase> {};

// The record holds no password, only a digest of password and salt, so a candidate fits when the
// digest made with the stored salt is the same.
TEST_P(VerifyPasswordTest, ComparesTheKeyId) {
    Make("Secret1");
    const VerifyCase& c = GetParam();
    EXPECT_EQ(VerifyPassword(c.password, record(), c.recordSize), c.expected);
}

// Every wrong password is close to the right one, so matching without regard to case or by prefix
// would show. A record of 113 bytes is one short of the full 114 and is refused even with the
// right password, as are an empty and a null password.
INSTANTIATE_TEST_SUITE_P(Cases, VerifyPasswordTest,
                         ::testing::Values(VerifyCase{"Right", "Secret1", 114, true},
                                           VerifyCase{"DiffersInCase", "secret1", 114, false},
                                           VerifyCase{"Prefix", "Secret", 114, false},
                                           VerifyCase{"Longer", "Secret12", 114, false},
                                           VerifyCase{"RecordOf113Bytes", "Secret1", 113, false},
                                           VerifyCase{"Empty", "", 114, false},
                                           VerifyCase{"Missing", nullptr, 114, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One length is damaged at a time and put back before the next, so each refusal has a single
// cause.
TEST_F(PasswordTest, RecordsWithDamagedLengthsAreRefused) {
    Make("pw");
    AfeKeyBlob blob;
    SetLe16(record() + 96, 17);  // a salt longer than its field
    EXPECT_FALSE(VerifyPassword("pw", record(), 114));
    EXPECT_FALSE(UnprotectEncryptionKey("pw", record(), 114, &blob));
    // The only message comes from UnprotectEncryptionKey; VerifyPassword refuses the same record
    // silently.
    EXPECT_EQ(sink_.Messages(), std::vector<std::string>{"Corruption detected"});
    SetLe16(record() + 96, 16);

    ClearRecords();
    // 80 is a multiple of the 16-byte block, so the block size is not what stops it. Decrypting
    // that many bytes from offset 8 would run to 88, through the record id and into the key id.
    SetLe16(record() + 6, 80);  // a protected length beyond the 64-byte field
    EXPECT_FALSE(UnprotectEncryptionKey("pw", record(), 114, &blob));
    ASSERT_EQ(sink_.entries.size(), 1u);
    // Searching with rfind from position 0 tests only the start of the message, since the text
    // after the colon is not fixed here.
    EXPECT_EQ(sink_.entries[0].message.rfind("Cannot decrypt: ", 0), 0u);
    SetLe16(record() + 6, 64);

    ClearRecords();
    SetLe16(record() + 4, 65);  // a key length beyond the key
    EXPECT_FALSE(UnprotectEncryptionKey("pw", record(), 114, &blob));
    EXPECT_EQ(sink_.Messages(), std::vector<std::string>{"Corruption detected"});
    // After a refusal the blob must hold no part of a key.
    EXPECT_EQ(Bytes(blob.key, blob.key + 64), Bytes(64, 0));
}

TEST_F(PasswordTest, UnprotectArgumentsAndUnknownAlgorithm) {
    Make("pw");
    AfeKeyBlob blob;
    // A short or null record is refused without a report, while an empty password or a null output
    // counts as a caller's mistake and is reported.
    EXPECT_FALSE(UnprotectEncryptionKey("pw", record(), 113, &blob));
    EXPECT_FALSE(UnprotectEncryptionKey("pw", nullptr, 114, &blob));
    EXPECT_TRUE(sink_.entries.empty());
    EXPECT_FALSE(UnprotectEncryptionKey("", record(), 114, &blob));
    EXPECT_FALSE(UnprotectEncryptionKey("pw", record(), 114, nullptr));
    ASSERT_EQ(sink_.entries.size(), 2u);
    EXPECT_EQ(sink_.entries[0].message, "Invalid argument");
    EXPECT_EQ(sink_.entries[0].status, 0xC000000Du);

    ClearRecords();
    // Only 3 and 4 are known algorithms for a protection record, so 5 gets past the argument
    // checks and fails when the algorithm is chosen.
    SetLe32(record(), 5);
    EXPECT_FALSE(UnprotectEncryptionKey("pw", record(), 114, &blob));
    ASSERT_EQ(sink_.entries.size(), 1u);
    EXPECT_EQ(sink_.entries[0].message, "Unknown algorithm");
    EXPECT_EQ(sink_.entries[0].status, 0xC00000E5u);
    // The support report goes to the logger as well.
    EXPECT_EQ(logger_.Texts(), std::vector<std::string>{"Unknown algorithm"});
}

// A working area as the header builder prepares it, with a known content key.
struct Area : ZkikpmWorkingArea {
    explicit Area(uint32_t keyLength) {
        key.keyLength = keyLength;
        // The loop ends at the 64-byte field and not at keyLength, so the test with a length of 65
        // sets a bad length without writing past the key.
        for (uint32_t i = 0; i < 64; ++i)
            key.key[i] = static_cast<uint8_t>(i < keyLength ? 0x40 + i : 0);
        hashLength = 20;
        for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(0x90 + i);
        for (int i = 0; i < 8; ++i) recordId[i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 16; ++i) keyId[i] = static_cast<uint8_t>(0xC0 + i);
        saltLength = 16;
        for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0x10 + i);
    }
};

TEST_F(PasswordTest, ProtectionFillsTheRecordForEitherAlgorithm) {
    for (uint32_t algorithm : {3u, 4u}) {
        Area area(32);
        Bytes out(114, 0);
        ASSERT_EQ(_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD(algorithm, area, out), 0u);
        EXPECT_EQ(Le32(out.data()), algorithm);
        EXPECT_EQ(Le16(out.data() + 4), 32u);
        // The stored protected length is the size of the whole field, 64, although only the 32 key
        // bytes are encrypted.
        EXPECT_EQ(Le16(out.data() + 6), 64u);
        EXPECT_EQ(Bytes(out.begin() + 72, out.begin() + 80),
                  Bytes(area.recordId, area.recordId + 8));
        EXPECT_EQ(Bytes(out.begin() + 80, out.begin() + 96), Bytes(area.keyId, area.keyId + 16));
        EXPECT_EQ(Le16(out.data() + 96), 16u);
        EXPECT_EQ(Bytes(out.begin() + 98, out.end()), Bytes(area.salt, area.salt + 16));
        EXPECT_NE(Bytes(out.begin() + 8, out.begin() + 40), Bytes(area.key.key, area.key.key + 32));
        EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + 72), Bytes(32, 0));
    }
    EXPECT_TRUE(logger_.entries.empty());
}

// 65 bytes are more than the key field holds. 20 bytes fit, but for algorithm 3 they are not a
// whole number of 16-byte AES blocks, and algorithm 4 refuses them too.
TEST_F(PasswordTest, ProtectionErrors) {
    struct Case {
        uint32_t algorithm;
        uint32_t keyLength;
        uint32_t result;
        const char* text;
    };
    for (const Case& c :
         {Case{5, 32, 0xC0000001,
               "[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Unknown algorithm"},
          Case{3, 65, 0xC000009A,
               "[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Key is too big"},
          Case{3, 20, 0xC0000001,
               "[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Unsupported key size"},
          Case{4, 20, 0xC0000001,
               "[zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD]* Unsupported key size"}}) {
        ClearRecords();
        Area area(c.keyLength);
        Bytes out(114, 0);
        EXPECT_EQ(_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD(c.algorithm, area, out), c.result);
        EXPECT_EQ(logger_.Texts(), std::vector<std::string>{c.text});
        // All checks come before the first write, so a failed call leaves the record as it was.
        EXPECT_EQ(out, Bytes(114, 0));
    }
}

// The list is searched from the newest password, so the fitting one is reached last. The two
// before it must be skipped without a message.
TEST_F(PasswordTest, KeyProviderFindsThePasswordByKeyId) {
    Make("right one");
    ASSERT_TRUE(AddPassword("right one"));
    ASSERT_TRUE(AddPassword("second"));
    ASSERT_TRUE(AddPassword("third"));
    EXPECT_EQ(KnownPasswords(), (std::vector<std::string>{"third", "second", "right one"}));
    AfeKeyBlob expected;
    ASSERT_TRUE(UnprotectEncryptionKey("right one", record(), 114, &expected));

    CKeyProvider provider;
    AfeKeyBlob blob;
    blob.keyLength = 32;
    ASSERT_EQ(provider.RecoverKey(cipher(), &blob), 0u);
    EXPECT_EQ(blob.keyLength, 32u);
    EXPECT_EQ(Bytes(blob.key, blob.key + 64), Bytes(expected.key, expected.key + 64));
    EXPECT_TRUE(sink_.entries.empty());
    EXPECT_TRUE(logger_.entries.empty());
}

TEST_F(PasswordTest, KeyProviderWithoutFittingPasswordAnswersOneSilently) {
    Make("pw");
    CKeyProvider provider;
    AfeKeyBlob blob;
    // The answer 1 means that no password fits, which is no error: the engine can still ask
    // through SendMessage. That is why neither the sink nor the logger hears of it.
    EXPECT_EQ(provider.RecoverKey(cipher(), &blob), 1u);  // empty list
    ASSERT_TRUE(AddPassword("other"));
    EXPECT_EQ(provider.RecoverKey(cipher(), &blob), 1u);
    // The protection record covers bytes 168 to 282, so 200 bytes hold only its first 32.
    EXPECT_EQ(provider.RecoverKey(cipher().first(200), &blob), 1u);  // no whole record
    EXPECT_TRUE(sink_.entries.empty());
    EXPECT_TRUE(logger_.entries.empty());
}

TEST_F(PasswordTest, KeyProviderReportsAFittingPasswordThatCannotDecrypt) {
    Make("pw");
    ASSERT_TRUE(AddPassword("pw"));
    // The key id depends on the password and salt alone, so the password still fits after the
    // algorithm is damaged. The provider then tries to decrypt, and two reports follow, first from
    // the recovery and then from the provider itself.
    SetLe32(record(), 5);
    CKeyProvider provider;
    AfeKeyBlob blob;
    EXPECT_EQ(provider.RecoverKey(cipher(), &blob), 0xC0000001u);
    EXPECT_EQ(sink_.Messages(),
              (std::vector<std::string>{"Unknown algorithm", "Cannot recover key"}));
    EXPECT_EQ(sink_.entries[1].status, 0xC0000001u);
}

TEST_F(PasswordTest, PasswordListKeepsEachPasswordOnceNewestFirst) {
    EXPECT_FALSE(AddPassword(nullptr));
    EXPECT_FALSE(AddPassword(""));  // fits no record: it would only make recoveries fail
    std::string buffer = "changing";
    ASSERT_TRUE(AddPassword(buffer.c_str()));
    buffer = "CHANGED!";
    ASSERT_TRUE(AddPassword("same"));
    ASSERT_TRUE(AddPassword("same"));
    ASSERT_TRUE(AddPassword("Same"));
    EXPECT_EQ(KnownPasswords(), (std::vector<std::string>{"Same", "same", "changing"}));
    ASSERT_TRUE(AddPassword("changing"));  // given again: to the front, still once
    EXPECT_EQ(KnownPasswords(), (std::vector<std::string>{"changing", "Same", "same"}));
    ClearPasswords();
    EXPECT_TRUE(KnownPasswords().empty());
}

// Searched byte by byte without the sanitizer's checks: the mappings searched are not heap
// memory it knows.
__attribute__((no_sanitize("address"))) bool MappingHolds(uintptr_t from, uintptr_t to,
                                                          const std::string& text) {
    const auto* bytes = reinterpret_cast<const volatile char*>(from);
    const size_t size = to - from;
    for (size_t i = 0; i + text.size() <= size; ++i) {
        size_t k = 0;
        while (k < text.size() && bytes[i + k] == text[k]) ++k;
        if (k == text.size()) return true;
    }
    return false;
}

// The list's copies lie in pages left out of core dumps: the process's own small private
// dump-excluded mappings hold the password's bytes.
TEST_F(PasswordTest, PasswordListLivesInMemoryLeftOutOfCoreDumps) {
    const std::string password = "kept-out-of-dumps 4711 " + std::string(40, 'q');
    ASSERT_TRUE(AddPassword(password.c_str()));
    std::ifstream smaps("/proc/self/smaps");
    ASSERT_TRUE(smaps.is_open());
    std::string line;
    uintptr_t from = 0, to = 0;
    bool found = false;
    while (std::getline(smaps, line) && !found) {
        unsigned long a = 0, b = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2 &&
            line.find(':') != std::string::npos && line.rfind("VmFlags", 0) != 0) {
            from = a, to = b;
        } else if (line.rfind("VmFlags:", 0) == 0 && line.find(" dd") != std::string::npos &&
                   line.find(" rd") != std::string::npos && to - from <= (1u << 20)) {
            found = MappingHolds(from, to, password);
        }
    }
    EXPECT_TRUE(found);
    ClearPasswords();
}

TEST_F(PasswordTest, SendMessageChecksSizesAndLooksUpTheKeyCache) {
    CKeyProvider provider;
    const zkplat::Guid message;
    // One byte more than the 784 of a full request, the smallest size that is too large.
    Bytes request(785, 0);
    uint8_t reply[70];
    uint32_t replyLength = sizeof reply;
    EXPECT_EQ(provider.SendMessage(message, 9, 2, request.data(), 785, reply, &replyLength),
              static_cast<int32_t>(0xC0000001));
    ASSERT_EQ(sink_.entries.size(), 1u);
    EXPECT_EQ(sink_.entries[0].message, "Unexpected size of message");
    EXPECT_EQ(sink_.entries[0].status, 0xC0000001u);

    ClearRecords();
    // The fill value shows that a failed search zeroes the 64 key bytes of the reply, so a caller
    // finds no leftovers there.
    std::memset(reply, 0xAB, sizeof reply);
    // The key id lies at offset 118 of the key record, which is the first part of the request.
    for (int i = 0; i < 16; ++i) request[118 + i] = static_cast<uint8_t>(0x31 * i + 7);
    EXPECT_EQ(provider.SendMessage(message, 9, 2, request.data(), 784, reply, &replyLength),
              static_cast<int32_t>(0xC0000225));
    EXPECT_EQ(sink_.Messages(), std::vector<std::string>{"Key not found"});
    EXPECT_EQ(sink_.entries[0].status, 0xC0000225u);
    EXPECT_EQ(Bytes(reply + 6, reply + 70), Bytes(64, 0));

    ClearRecords();
    // With no room for the reply the call is refused as a bad parameter, before the search could
    // add its own message.
    replyLength = 0;
    EXPECT_EQ(provider.SendMessage(message, 9, 2, request.data(), 784, reply, &replyLength),
              static_cast<int32_t>(0xC000000D));
    EXPECT_EQ(sink_.Messages(), std::vector<std::string>{"Invalid parameter"});

    // A key in the cache is found by the key id of the request's key record.
    ClearRecords();
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(200 - i);
    KeyCacheInsert(request.data() + 118, key, 32);
    // The length was set to 0 for the case above and must name the full 70 bytes again.
    replyLength = sizeof reply;
    EXPECT_EQ(provider.SendMessage(message, 9, 2, request.data(), 784, reply, &replyLength), 0);
    const AfeKeyBlob blob = AfeKeyBlob::Parse(reply);
    EXPECT_EQ(blob.keyLength, 32u);
    EXPECT_EQ(Bytes(blob.key, blob.key + 32), Bytes(key, key + 32));
    EXPECT_TRUE(sink_.entries.empty());
    EXPECT_EQ(provider.PopulateKey(message, 0, 0, {}, nullptr, nullptr), 0x80004001u);
}

TEST_F(PasswordTest, KeyCacheMatchesWholeKeyIdsInOneBucket) {
    // Two ids with the same XOR of their words share a bucket but not an entry.
    uint8_t a[16] = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t b[16] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t keyA[4] = {0xA, 0xA, 0xA, 0xA};
    const uint8_t keyB[8] = {0xB, 0xB, 0xB, 0xB, 0xB, 0xB, 0xB, 0xB};
    KeyCacheInsert(a, keyA, 4);
    AfeKeyBlob out;
    // The shared bucket already holds the first id, so this miss shows that whole ids are
    // compared.
    EXPECT_FALSE(KeyCacheLookup(b, &out));
    KeyCacheInsert(b, keyB, 8);
    ASSERT_TRUE(KeyCacheLookup(a, &out));
    EXPECT_EQ(out.keyLength, 4u);
    EXPECT_EQ(out.key[0], 0xA);
    ASSERT_TRUE(KeyCacheLookup(b, &out));
    EXPECT_EQ(out.keyLength, 8u);
    EXPECT_EQ(out.key[7], 0xB);
    // The new key has another length, so the lookup shows that both the key and its length were
    // replaced and the old entry is not found first.
    KeyCacheInsert(a, keyB, 8);  // replaces
    ASSERT_TRUE(KeyCacheLookup(a, &out));
    EXPECT_EQ(out.keyLength, 8u);
    KeyCacheClear();
    EXPECT_FALSE(KeyCacheLookup(a, &out));
}

// No password is added to the list, so the default provider finds none that fits and the key must
// come from the cache.
TEST_F(PasswordTest, CachedKeyOpensAHeaderWithoutPassword) {
    Make("pw");
    AfeKeyBlob key;
    ASSERT_TRUE(UnprotectEncryptionKey("pw", record(), 114, &key));
    ClearRecords();
    // The cache uses the id of the content key, at 34 + 118 = 152 in the cipher header. This is
    // not the key id inside the protection record, which is made from the password and salt.
    KeyCacheInsert(cipher().data() + 152, key.key, key.keyLength);
    std::unique_ptr<AfeDataContext> ctx;
    ASSERT_EQ(_GetAfeStreamCipherInfoPtr(cipher(), &ctx, nullptr), 0u);
    EXPECT_EQ(Bytes(ctx->info->keyBlob.key, ctx->info->keyBlob.key + 32),
              Bytes(key.key, key.key + 32));
    EXPECT_TRUE(sink_.entries.empty());
}

TEST_F(PasswordTest, PasswordsNeverReachTheLog) {
    const char* password = "VeryPrivate#42";
    Make(password);
    // The damaged algorithm makes a fitting password fail, which leads through the code that
    // writes reports while it handles the password.
    SetLe32(record(), 5);
    ASSERT_TRUE(AddPassword(password));
    std::unique_ptr<AfeDataContext> ctx;
    EXPECT_NE(_GetAfeStreamCipherInfoPtr(cipher(), &ctx, nullptr), 0u);
    // Without at least one report the loops below would have nothing to check and would pass for
    // no reason.
    EXPECT_FALSE(sink_.entries.empty());
    for (const auto& e : sink_.entries) EXPECT_EQ(e.message.find(password), std::string::npos);
    for (const auto& e : logger_.entries) EXPECT_EQ(e.text.find(password), std::string::npos);
}

}  // namespace
}  // namespace zkafe
