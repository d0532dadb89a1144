// DT file headers: the bytes of form A and form B, record ids, the section locators on
// damaged containers, and the recovery of the data cipher from a stored cipher header.
#include "engine/header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/cipher.h"
#include "engine/password.h"
#include "engine/serverkey.h"
#include "engine_test_support.h"
#include "platform/guid.h"

namespace zkafe {
namespace {

using test::Bytes;
using test::Le16;
using test::Le32;
using test::SetLe16;
using test::SetLe32;

constexpr uint32_t kCh = 4;  // the cipher header inside a form A header

// Both helpers return values, so they check with EXPECT: a fatal ASSERT only compiles in a
// function returning void.
class HeaderTest : public test::EngineTest {
  protected:
    Bytes NewHeader(const char* password) {
        Bytes header;
        EXPECT_EQ(CreateDtFileHeader(password, &header), 0u);
        return header;
    }
    // The returned span points into dt and owns nothing, so dt must outlive it. When no cipher
    // header is found, the empty span lets the test go on to a normal failure instead of reading
    // an empty optional.
    std::span<const uint8_t> Cipher(const Bytes& dt) {
        auto found = FindCipherHeader(dt);
        EXPECT_TRUE(found.has_value());
        return found.value_or(std::span<const uint8_t>());
    }
};

// Counts what a provider is asked and answers nothing.
class CountingProvider : public IKeyProvider {
  public:
    int recoverCalls = 0;
    int sendCalls = 0;
    zkplat::Guid message;
    uint32_t type = 0, subtype = 0, requestLength = 0, replyCapacity = 0;
    int32_t SendMessage(const zkplat::Guid& m, uint32_t t, uint32_t s, const uint8_t*,
                        uint32_t length, uint8_t*, uint32_t* replyLength) override {
        ++sendCalls;
        message = m;
        type = t;
        subtype = s;
        requestLength = length;
        // The capacity is read before anything else could change it, and a null pointer counts as
        // 0. The -1 below is a failure answer, so a caller gets no key from this provider.
        replyCapacity = replyLength != nullptr ? *replyLength : 0;
        return -1;
    }
    uint32_t RecoverKey(std::span<const uint8_t>, AfeKeyBlob*) override {
        ++recoverCalls;
        // Answers 1, the value CKeyProvider also gives when no known password fits, so that the
        // engine goes on to SendMessage.
        return 1;
    }
    uint32_t PopulateKey(const zkplat::Guid&, uint32_t, uint32_t, std::span<uint8_t>, const char*,
                         void*) override {
        return 0x80004001;
    }
};

// Offsets are relative to the cipher header, which starts at byte 4. Its parts follow each other
// without gaps: the key record at 34 takes 134 bytes up to 168, the protection record takes 114 up
// to 282, and the PK record takes 650 up to 932. With the 4 magic bytes that ends at 936, and 24
// zero bytes fill the header up to 960.
TEST_F(HeaderTest, FormAWithPasswordHasItsFieldsAtTheirOffsets) {
    const Bytes h = NewHeader("Secret1");
    ASSERT_EQ(h.size(), 960u);
    EXPECT_EQ(std::memcmp(h.data(), "ZKFH", 4), 0);
    EXPECT_EQ(std::memcmp(h.data() + kCh, "AFCH", 4), 0);
    EXPECT_EQ(Le16(h.data() + kCh + 4), 2u);  // version
    EXPECT_EQ(Le16(h.data() + kCh + 6), 0u);
    EXPECT_EQ(Le16(h.data() + kCh + 8), 2u);     // aes-256-cbc
    EXPECT_EQ(Le16(h.data() + kCh + 14), 12u);   // unit exponent
    EXPECT_EQ(Le16(h.data() + kCh + 16), 16u);   // IV length
    EXPECT_EQ(Le16(h.data() + kCh + 34), 134u);  // key record size
    // The key id (key record offset 118 = cipher header offset 152) is set.
    EXPECT_NE(Bytes(h.begin() + kCh + 152, h.begin() + kCh + 168), Bytes(16, 0));
    // The key record is empty apart from its size and key id.
    EXPECT_EQ(Bytes(h.begin() + kCh + 36, h.begin() + kCh + 152), Bytes(116, 0));

    const uint8_t* zk = h.data() + kCh + 168;
    EXPECT_EQ(Le32(zk), 3u);        // protected with aes-256-cbc
    EXPECT_EQ(Le16(zk + 4), 32u);   // content key length
    EXPECT_EQ(Le16(zk + 6), 64u);   // protected length
    EXPECT_EQ(Le16(zk + 96), 16u);  // salt length
    EXPECT_TRUE(RecordHasPassword({zk, 114}));
    // Only the 32 key bytes are encrypted; the rest of the 64-byte field stays zero.
    EXPECT_EQ(Bytes(zk + 8 + 32, zk + 72), Bytes(32, 0));

    // The PK record is a 4-byte size, a 2-byte blob length and room for a 644-byte blob, which
    // makes 650 in all.
    EXPECT_EQ(Le32(h.data() + kCh + 282), 650u);  // PK record size
    // Without a server key the PK blob is empty and its length field says 644.
    EXPECT_EQ(Le16(h.data() + kCh + 286), 644u);
    EXPECT_EQ(Bytes(h.begin() + 936, h.end()), Bytes(24, 0));
    // Building a header without a server key is a normal case and must not log anything.
    EXPECT_TRUE(logger_.entries.empty());
}

TEST_F(HeaderTest, FormAWithoutPasswordHasAnEmptyProtectionRecord) {
    // A null and an empty password must give the same record. Only the salt length of 16 at record
    // offset 96 is set; the salt itself stays zero, as do the algorithm, the lengths and the key
    // field.
    for (const char* password : {static_cast<const char*>(nullptr), ""}) {
        const Bytes h = NewHeader(password);
        ASSERT_EQ(h.size(), 960u);
        Bytes expected(114, 0);
        SetLe16(expected.data() + 96, 16);
        EXPECT_EQ(Bytes(h.begin() + kCh + 168, h.begin() + kCh + 282), expected);
        EXPECT_FALSE(RecordHasPassword({h.data() + kCh + 168, 114}));
    }
}

// Both headers use the same password, so a difference can only come from values made new for each
// header. The ranges compared are the key id at 152, the IV at 18 and the salt at 168 + 98 = 266,
// each 16 bytes long.
TEST_F(HeaderTest, NewHeadersDifferInKeyIdIvAndSalt) {
    const Bytes a = NewHeader("pw");
    const Bytes b = NewHeader("pw");
    EXPECT_NE(Bytes(a.begin() + kCh + 152, a.begin() + kCh + 168),
              Bytes(b.begin() + kCh + 152, b.begin() + kCh + 168));
    EXPECT_NE(Bytes(a.begin() + kCh + 18, a.begin() + kCh + 34),
              Bytes(b.begin() + kCh + 18, b.begin() + kCh + 34));
    EXPECT_NE(Bytes(a.begin() + kCh + 168 + 98, a.begin() + kCh + 282),
              Bytes(b.begin() + kCh + 168 + 98, b.begin() + kCh + 282));
}

TEST_F(HeaderTest, RecordIdsOfConsecutiveHeadersCountUpByOne) {
    const Bytes a = NewHeader("first");
    const Bytes b = NewHeader("second");
    // The record id lies at offset 72 of the protection record, behind the 64-byte key field that
    // starts at 8.
    const uint8_t* ra = a.data() + kCh + 168 + 72;
    const uint8_t* rb = b.data() + kCh + 168 + 72;
    EXPECT_EQ(Le16(ra), Le16(rb));  // the process tag
    // The subtraction is done in int and then cut to 16 bits, so the check also holds when the
    // counter wraps: from 0xFFFF to 0 the difference is -65535, which becomes 1.
    EXPECT_EQ(static_cast<uint16_t>(Le16(rb + 4) - Le16(ra + 4)), 1u);
}

TEST_F(HeaderTest, StoredHeaderGivesTheCipherOfItsContentKey) {
    const Bytes h = NewHeader("Secret1");
    ASSERT_TRUE(AddPassword("Secret1"));
    std::unique_ptr<AfeDataContext> ctx;
    // With a null provider the engine uses its default one, which searches the password list. The
    // password therefore has to be added before this call.
    ASSERT_EQ(_GetAfeStreamCipherInfoPtr(Cipher(h), &ctx, nullptr), 0u);
    ASSERT_TRUE(ctx && ctx->info);
    const AfeStreamCipherInfo& info = *ctx->info;
    EXPECT_EQ(info.algorithmCode, 2u);
    EXPECT_EQ(info.unitExponent, 12u);
    EXPECT_EQ(info.ivLength, 16u);
    EXPECT_EQ(Bytes(info.iv, info.iv + 16), Bytes(h.begin() + kCh + 18, h.begin() + kCh + 34));
    EXPECT_EQ(Bytes(info.keyId, info.keyId + 16),
              Bytes(h.begin() + kCh + 152, h.begin() + kCh + 168));
    // The content key is random, so the test has no fixed value for it. It is recovered here
    // directly from the protection record and compared with the key the context received.
    AfeKeyBlob expected;
    ASSERT_TRUE(UnprotectEncryptionKey("Secret1", h.data() + kCh + 168, 114, &expected));
    EXPECT_EQ(info.keyBlob.keyLength, 32u);
    EXPECT_EQ(Bytes(info.keyBlob.key, info.keyBlob.key + 32),
              Bytes(expected.key, expected.key + 32));

    // A unit encrypted through the context comes back through a second context.
    Bytes plain(4096);
    // The factor 31 is odd, so the bytes run through all 256 values before the pattern repeats.
    // The 4096 bytes are one unit, 2 to the power of the unit exponent 12.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31);
    Bytes encrypted(4096), decrypted(4096);
    uint32_t n = 4096;
    ASSERT_EQ(AFE_EncryptData(ctx.get(), plain.data(), 4096, encrypted.data(), &n), 0u);
    EXPECT_NE(encrypted, plain);
    std::unique_ptr<AfeDataContext> again;
    ASSERT_EQ(_GetAfeStreamCipherInfoPtr(Cipher(h), &again, nullptr), 0u);
    // The encrypt call received n by pointer and may have changed it, so the capacity is set again
    // before decrypting.
    n = 4096;
    ASSERT_EQ(AFE_DecryptData(again.get(), encrypted.data(), 4096, decrypted.data(), &n), 0u);
    EXPECT_EQ(decrypted, plain);
    EXPECT_TRUE(sink_.entries.empty());
}

// One field of a cipher header and the value to overwrite it with. The name becomes the suffix of
// the test's name and so may hold only letters, digits and underscores.
struct BadHeaderCase {
    const char* name;
    uint32_t offset;  // in the cipher header
    uint32_t size;    // 2 or 4 bytes
    uint32_t value;
};

class BadCipherHeader : public HeaderTest, public ::testing::WithParamInterface<BadHeaderCase> {};

// Everything but the patched field stays valid and the password is known, so the failure can only
// come from that field. The status is the same one a wrong password gives, and no context may be
// handed out.
TEST_P(BadCipherHeader, FailsAsUndecryptable) {
    Bytes h = NewHeader("pw");
    ASSERT_TRUE(AddPassword("pw"));
    const BadHeaderCase& c = GetParam();
    if (c.size == 2) {
        SetLe16(h.data() + kCh + c.offset, static_cast<uint16_t>(c.value));
    } else {
        SetLe32(h.data() + kCh + c.offset, c.value);
    }
    std::unique_ptr<AfeDataContext> ctx;
    EXPECT_EQ(_GetAfeStreamCipherInfoPtr(Cipher(h), &ctx, nullptr), 0xC0000293u);
    EXPECT_EQ(ctx, nullptr);
}

// The values sit just outside what is accepted. Versions 1 and 3 surround the valid 2, an IV of 17
// bytes exceeds its 16-byte field, and a PK record of 651 bytes ends one byte after the 932-byte
// cipher header. An exponent of 32 is one more than a 32-bit value can be shifted by.
INSTANTIATE_TEST_SUITE_P(Fields, BadCipherHeader,
                         ::testing::Values(BadHeaderCase{"Version1", 4, 2, 1},
                                           BadHeaderCase{"Version3", 4, 2, 3},
                                           BadHeaderCase{"IvLength17", 16, 2, 17},
                                           BadHeaderCase{"PkRecordSize651", 282, 4, 651},
                                           BadHeaderCase{"UnitExponent32", 14, 2, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

// The accepted side of the IvLength17 case: a new header already stores 16, so it is used without
// a patch.
TEST_F(HeaderTest, IvLength16IsAccepted) {
    Bytes h = NewHeader("pw");
    ASSERT_TRUE(AddPassword("pw"));
    std::unique_ptr<AfeDataContext> ctx;
    EXPECT_EQ(_GetAfeStreamCipherInfoPtr(Cipher(h), &ctx, nullptr), 0u);
}

// Codes 3 and 0xFFFE leave data as it is, so no key is needed and no password is added. The stored
// header still has an IV length of 16 and a key id, but the context must show neither: its IV
// length, key length and key id are all zero.
TEST_F(HeaderTest, PassThroughCodesAskNoProvider) {
    for (uint16_t code : {uint16_t{3}, uint16_t{0xFFFE}}) {
        Bytes h = NewHeader("pw");
        SetLe16(h.data() + kCh + 8, code);
        SetLe16(h.data() + kCh + 14, 0);  // read as 12
        CountingProvider provider;
        std::unique_ptr<AfeDataContext> ctx;
        ASSERT_EQ(_GetAfeStreamCipherInfoPtr(Cipher(h), &ctx, &provider), 0u) << code;
        EXPECT_EQ(provider.recoverCalls + provider.sendCalls, 0);
        const AfeStreamCipherInfo& info = *ctx->info;
        EXPECT_EQ(info.algorithmCode, code);
        EXPECT_EQ(info.unitExponent, 12u);
        EXPECT_EQ(info.ivLength, 0u);
        EXPECT_EQ(info.keyBlob.keyLength, 0u);
        EXPECT_EQ(Bytes(info.keyId, info.keyId + 16), Bytes(16, 0));
        Bytes data(4096, 0x5A), out(4096);
        uint32_t n = 4096;
        ASSERT_EQ(AFE_EncryptData(ctx.get(), data.data(), 4096, out.data(), &n), 0u);
        EXPECT_EQ(out, data);
    }
}

TEST_F(HeaderTest, ProviderIsAskedRecoverKeyThenSendMessage) {
    const Bytes h = NewHeader("pw");
    CountingProvider provider;
    std::unique_ptr<AfeDataContext> ctx;
    // Both provider methods answer with a failure, so the call has no source left for the key and
    // ends as undecryptable.
    EXPECT_EQ(_GetAfeStreamCipherInfoPtr(Cipher(h), &ctx, &provider), 0xC0000293u);
    EXPECT_EQ(provider.recoverCalls, 1);
    ASSERT_EQ(provider.sendCalls, 1);
    EXPECT_EQ(provider.message, *zkplat::GuidFromString("{2C24555F-DC05-730A-57C0-430E3F541B89}"));
    EXPECT_EQ(provider.type, 9u);
    EXPECT_EQ(provider.subtype, 2u);
    // The request is the 134-byte key record followed by the 650-byte PK record, 784 bytes in all.
    // The reply has room for 70 bytes: 6 bytes in front and a 64-byte key.
    EXPECT_EQ(provider.requestLength, 784u);
    EXPECT_EQ(provider.replyCapacity, 70u);
}

TEST_F(HeaderTest, UnknownPasswordFailsAsUndecryptable) {
    const Bytes h = NewHeader("right");
    // The wrong password does not match the record's key id, so it is passed over without a
    // report. The single sink message below comes from the later search in the key cache.
    ASSERT_TRUE(AddPassword("wrong"));
    std::unique_ptr<AfeDataContext> ctx;
    EXPECT_EQ(_GetAfeStreamCipherInfoPtr(Cipher(h), &ctx, nullptr), 0xC0000293u);
    // The default provider's SendMessage looked in the (empty) key cache.
    EXPECT_EQ(sink_.Messages(), std::vector<std::string>{"Key not found"});
}

TEST_F(HeaderTest, TruncatedHeadersAreRefusedWithoutReadingPastThem) {
    const Bytes full = NewHeader("pw");
    ASSERT_TRUE(AddPassword("pw"));
    // The cuts fall at different places. 0 and 3 bytes do not hold the magic, 4 holds nothing
    // else, and 22 ends right before the IV. 100 ends inside the key record, 200 inside the
    // protection record, and 285 leaves 281 bytes of cipher header, one less than the protection
    // record needs.
    for (size_t length : {0u, 3u, 4u, 10u, 22u, 100u, 200u, 285u}) {
        // The copy holds exactly length bytes, so a read past the cut leaves the vector's contents
        // instead of finding the rest of the full header.
        const Bytes cut(full.begin(), full.begin() + length);
        const auto cipher = FindCipherHeader(cut);
        // Either step may refuse a short header. If the locator already finds nothing, there is no
        // span to pass on.
        if (!cipher) continue;
        std::unique_ptr<AfeDataContext> ctx;
        EXPECT_NE(_GetAfeStreamCipherInfoPtr(*cipher, &ctx, nullptr), 0u) << length;
    }
}

TEST_F(HeaderTest, FormBWithAccountIdentifierHasItsSections) {
    LoadTestServerKey();
    ASSERT_TRUE(AddPassword("Secret1"));
    const std::string account = "S-1-5-123-501";
    ASSERT_EQ(account.size(), 13u);
    Bytes dt;
    ASSERT_EQ(CreateAccessDtFileHeader("Secret1", account.c_str(), 16, &dt), 0u);
    // Makes sure that the fixed part and three descriptors of 14 bytes are there before the raw
    // pointers below read them.
    ASSERT_GE(dt.size(), 16u + 3 * 14);
    EXPECT_EQ(std::memcmp(dt.data(), "AFEF", 4), 0);
    EXPECT_EQ(Le32(dt.data() + 4), dt.size());
    EXPECT_EQ(Le32(dt.data() + 8), 2u);
    ASSERT_EQ(Le32(dt.data() + 12), 3u);

    // A descriptor is a 2-byte type, a 4-byte length, a 4-byte offset and 4 bytes of flags. The
    // types used are 0 for the cipher header, 2 for the digest and 1 for the access data. For this
    // header the sections start at 58, 618 and 650, and the container ends at 714.
    const uint8_t* d0 = dt.data() + 16;
    const uint8_t* d1 = d0 + 14;
    const uint8_t* d2 = d1 + 14;
    // Cipher header section: the used part (288 + PK blob) rounded up to 16.
    const uint32_t cipherAt = Le32(d0 + 6);
    const uint32_t blobLength = Le16(dt.data() + cipherAt + 286);
    EXPECT_EQ(blobLength, 260u);  // a 1024-bit server key
    EXPECT_EQ(Le16(d0), 0u);
    // With a 260-byte blob, 288 + 260 = 548, which rounds up to 560.
    EXPECT_EQ(Le32(d0 + 2), (288 + blobLength + 15) / 16 * 16);
    EXPECT_EQ(cipherAt, 16u + 3 * 14);
    EXPECT_EQ(Le32(d0 + 10), 0u);
    EXPECT_EQ(Le16(d1), 2u);
    EXPECT_EQ(Le32(d1 + 2), 32u);
    EXPECT_EQ(Le32(d1 + 6), cipherAt + Le32(d0 + 2));
    EXPECT_EQ(Le16(d2), 1u);
    EXPECT_EQ(Le32(d2 + 2), 64u);  // 58 bytes of data, padded
    EXPECT_EQ(Le32(d2 + 6), Le32(d1 + 6) + 32);
    EXPECT_EQ(Le32(d2 + 10), 1u);  // encrypted
    EXPECT_EQ(Le32(d2 + 6) + 64, dt.size());

    // The digest section is the magic, a 4-byte length and 16 digest bytes. That makes 24 bytes,
    // padded to 32.
    const uint8_t* verify = dt.data() + Le32(d1 + 6);
    EXPECT_EQ(std::memcmp(verify, "AFEV", 4), 0);
    EXPECT_EQ(Le32(verify + 4), 16u);

    // The access section decrypts with the content key.
    auto access = FindAccessSection(dt);
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ(access->descriptor.flags, 1u);
    std::unique_ptr<AfeDataContext> ctx;
    ASSERT_EQ(_GetAfeStreamCipherInfoPtr(*FindCipherHeader(dt), &ctx, nullptr), 0u);
    Bytes plain(64);
    uint32_t n = 64;
    ASSERT_EQ(AFE_DecryptData(ctx.get(), access->data.data(), 64, plain.data(), &n), 0u);
    // The plain access data starts with a 12-byte head whose last field counts two entries. Each
    // entry has a 6-byte type and length here, and the contents of both follow from offset 24 on.
    EXPECT_EQ(std::memcmp(plain.data(), "AFAH", 4), 0);
    EXPECT_EQ(Le16(plain.data() + 4), 1u);
    EXPECT_EQ(Le32(plain.data() + 8), 2u);
    EXPECT_EQ(Le16(plain.data() + 12), 1u);
    // The first entry takes 14 bytes, one length byte and the 13 characters of the identifier. The
    // second takes 20, a 4-byte length and a 16-byte digest. 24 + 14 + 20 gives the 58 bytes used,
    // and 6 zero bytes pad them to 64.
    EXPECT_EQ(Le32(plain.data() + 14), 14u);
    EXPECT_EQ(Le16(plain.data() + 18), 2u);
    EXPECT_EQ(Le32(plain.data() + 20), 20u);
    EXPECT_EQ(plain[24], 13u);
    EXPECT_EQ(std::string(plain.begin() + 25, plain.begin() + 38), account);
    EXPECT_EQ(Le32(plain.data() + 38), 16u);
    // This digest covers the password without terminator or salt, unlike the key id of the
    // protection record, which includes both.
    EXPECT_EQ(Bytes(plain.begin() + 42, plain.begin() + 58),
              test::Md5(test::Utf16Le("Secret1", false)));
    EXPECT_EQ(Bytes(plain.begin() + 58, plain.end()), Bytes(6, 0));

    // The digest covers the container as it was before the access section was encrypted.
    Bytes before = dt;
    std::memcpy(before.data() + Le32(d2 + 6), plain.data(), 64);
    SetLe32(before.data() + 16 + 28 + 10, 0);
    std::memset(before.data() + Le32(d1 + 6) + 8, 0, 16);
    EXPECT_EQ(test::Md5(before), Bytes(verify + 8, verify + 24));
}

TEST_F(HeaderTest, FormBWithoutAccountIdentifierHasTwoPlainSections) {
    LoadTestServerKey();
    Bytes dt;
    ASSERT_EQ(CreateAccessDtFileHeader("pw", nullptr, 16, &dt), 0u);
    EXPECT_EQ(Le32(dt.data() + 12), 2u);
    // The sections begin at 44, after the fixed part and two descriptors, so the total is 44 + 560
    // + 32 = 636 bytes.
    EXPECT_EQ(dt.size(), 16u + 2 * 14 + 560 + 32);
    EXPECT_FALSE(FindAccessSection(dt).has_value());
}

TEST_F(HeaderTest, FormBWithoutServerKeyDoesNotFit) {
    // Without a server key the PK blob counts 644 bytes: 288 + 644 rounds up to 944.
    Bytes dt;
    // Together with 44 bytes in front and the 32-byte digest section, 944 becomes 1020, which is
    // more than 960. The output must stay empty on this failure.
    EXPECT_EQ(CreateAccessDtFileHeader("pw", nullptr, 16, &dt), 0xC000009Au);
    EXPECT_TRUE(dt.empty());
}

TEST_F(HeaderTest, FormBBeyond960BytesFails) {
    // The built-in demo key is 2048 bits: its blob (388 bytes) and a 255-character
    // identifier do not fit.
    ASSERT_TRUE(InitializeServerKey(&logger_));
    ASSERT_TRUE(AddPassword("pw"));
    // The longest identifier that its one-byte length can describe. The access data is then 24 +
    // 256 + 20 = 300 bytes, padded to 304, and the cipher section is 676 rounded up to 688. The
    // container would need 58 + 688 + 32 + 304 = 1082 bytes.
    const std::string account(255, 'a');
    Bytes dt;
    EXPECT_EQ(CreateAccessDtFileHeader("pw", account.c_str(), 16, &dt), 0xC000009Au);
    EXPECT_TRUE(dt.empty());
    // The same key with the 13-character identifier needs 58 + 688 + 32 + 64 = 842 bytes, so it is
    // the identifier's length that made the first call fail.
    ASSERT_EQ(CreateAccessDtFileHeader("pw", "S-1-5-123-501", 16, &dt), 0u);
    EXPECT_LE(dt.size(), 960u);
}

TEST_F(HeaderTest, FormBKeyRequestCarriesOnlyThePkRecordBytesPresent) {
    LoadTestServerKey();
    ASSERT_TRUE(AddPassword("pw"));
    Bytes dt;
    ASSERT_EQ(CreateAccessDtFileHeader("pw", "S-1-5-123-501", 16, &dt), 0u);
    const auto cipher = FindCipherHeader(dt);
    ASSERT_TRUE(cipher.has_value());
    ASSERT_EQ(cipher->size(), 560u);  // 288 + 260, padded
    CMessengerSpy spy;
    std::unique_ptr<AfeDataContext> ctx;
    ASSERT_EQ(_GetAfeStreamCipherInfoPtr(*cipher, &ctx, &spy), 0u);
    ASSERT_TRUE(spy.requestSeen);
    // A form B cipher section is shorter than the full 932 bytes, so only 560 - 282 = 278 bytes of
    // the PK record exist. The request keeps its fixed size of 784, and its last 372 bytes stay
    // zero. Copying all 650 bytes would read into the following section.
    Bytes expected(784, 0);
    std::memcpy(expected.data(), cipher->data() + 34, 134);
    std::memcpy(expected.data() + 134, cipher->data() + 282, cipher->size() - 282);
    EXPECT_EQ(Bytes(spy.request, spy.request + 784), expected);
}

// Damaged AFEF containers: the locators refuse every descriptor that leaves the bytes.
struct AfefCase {
    const char* name;
    uint32_t count;
    uint32_t length;
    uint32_t offset;
    size_t size;
    bool found;
};

class AfefLocator : public ::testing::TestWithParam<AfefCase> {};

// Both descriptors get the same length and offset, so one expected result serves both locators.
TEST_P(AfefLocator, ChecksCountDescriptorsAndBounds) {
    const AfefCase& c = GetParam();
    // The fixed part is written without a check, so a case needs a size of at least 16.
    Bytes dt(c.size, 0);
    std::memcpy(dt.data(), "AFEF", 4);
    SetLe32(dt.data() + 4, static_cast<uint32_t>(c.size));
    SetLe32(dt.data() + 8, 2);
    SetLe32(dt.data() + 12, c.count);
    // Descriptor 0: an access section; descriptor 1: the cipher header.
    if (c.size >= 16 + 28) {
        SetLe16(dt.data() + 16, 1);
        SetLe32(dt.data() + 18, c.length);
        SetLe32(dt.data() + 22, c.offset);
        SetLe16(dt.data() + 30, 0);
        SetLe32(dt.data() + 32, c.length);
        SetLe32(dt.data() + 36, c.offset);
    }
    const auto cipher = FindCipherHeader(dt);
    const auto access = FindAccessSection(dt);
    EXPECT_EQ(cipher.has_value(), c.found);
    EXPECT_EQ(access.has_value(), c.found);
    if (c.found) {
        EXPECT_EQ(cipher->data(), dt.data() + c.offset);
        EXPECT_EQ(cipher->size(), c.length);
        EXPECT_EQ(access->descriptor.offset, c.offset);
    }
}

// The range 48 + 32 = 80 ends exactly at the last byte, and 33 is one too many. LengthWraps and
// OffsetWraps catch sums cut to 32 bits: 0xFFFFFFF0 + 48 would become 32 and 0xFFFFFFF0 + 32 would
// become 16, both inside the 80 bytes. Five descriptors need 16 + 70 = 86 bytes. For the huge
// count, 16 + 14 * 0xFFFFFFFF would wrap to 2.
INSTANTIATE_TEST_SUITE_P(Containers, AfefLocator,
                         ::testing::Values(AfefCase{"Valid", 2, 16, 44, 80, true},
                                           AfefCase{"EndsAtLastByte", 2, 32, 48, 80, true},
                                           AfefCase{"OneByteBeyond", 2, 33, 48, 80, false},
                                           AfefCase{"OffsetBeyond", 2, 0, 81, 80, false},
                                           AfefCase{"LengthWraps", 2, 0xFFFFFFF0u, 48, 80, false},
                                           AfefCase{"OffsetWraps", 2, 32, 0xFFFFFFF0u, 80, false},
                                           AfefCase{"CountBeyondBytes", 5, 32, 48, 80, false},
                                           AfefCase{"CountHuge", 0xFFFFFFFFu, 32, 48, 80, false},
                                           AfefCase{"CountZero", 0, 32, 48, 80, false},
                                           AfefCase{"TooShortForDescriptors", 2, 0, 0, 20, false},
                                           AfefCase{"OnlyFixedPart", 0, 0, 0, 16, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderLocator, OtherMagicsHaveNoCipherHeader) {
    // The comparison must cover all four letters and their case. AFCH begins a cipher header,
    // which is not a container by itself.
    for (const char* magic : {"ZKFX", "afef", "AFCH", "\0\0\0\0"}) {
        Bytes dt(960, 0);
        std::memcpy(dt.data(), magic, 4);
        EXPECT_FALSE(FindCipherHeader(dt).has_value()) << magic;
        EXPECT_FALSE(FindAccessSection(dt).has_value()) << magic;
    }
    EXPECT_FALSE(FindCipherHeader({}).has_value());
    // Only the magic is set, so this also shows that the locator finds the cipher header by its
    // fixed place and leaves its contents to the reader.
    const Bytes formA = [] {
        Bytes b(960, 0);
        std::memcpy(b.data(), "ZKFH", 4);
        return b;
    }();
    const auto cipher = FindCipherHeader(formA);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(cipher->data(), formA.data() + 4);
    EXPECT_EQ(cipher->size(), 932u);
    EXPECT_FALSE(FindAccessSection(formA).has_value());
}

TEST_F(HeaderTest, BuilderArgumentErrorsAreLogged) {
    struct Case {
        uint32_t keySize;
        uint32_t entropy;
        const char* text;
    };
    // A key may have at most 64 bytes and the entropy at most 16. The size 0 passes those two
    // checks and is refused further in, by _CreateKeyRecord, whose name is then in the message.
    for (const Case& c : {Case{65, 16, "[zkafe::_PopulateCipherHeader]* Invalid key size"},
                          Case{32, 17, "[zkafe::_PopulateCipherHeader]* Invalid entropy size"},
                          Case{0, 16, "[zkafe::_CreateKeyRecord]* Invalid buffer"}}) {
        ClearRecords();
        Bytes cipher(932, 0);
        EXPECT_EQ(_PopulateCipherHeader(cipher, c.keySize, c.entropy, "pw"), 0x80070057u);
        // A single entry means that the outer function passes an inner failure on without logging
        // it a second time.
        ASSERT_EQ(logger_.entries.size(), 1u);
        EXPECT_EQ(logger_.entries[0].tag, "***ERROR***");
        EXPECT_EQ(logger_.entries[0].level, 1u);
        EXPECT_EQ(logger_.entries[0].text, c.text);
    }
    uint8_t key[64];
    Bytes keyRecord(134), pk(309);
    ClearRecords();
    EXPECT_EQ(_CreateKeyRecord(32, key, keyRecord, pk), 0x80070057u);
    EXPECT_EQ(logger_.Texts(),
              std::vector<std::string>{"[zkafe::_CreateKeyRecord]* Buffer is too small"});
    Bytes out;
    EXPECT_EQ(CreateDtFileHeader("pw", nullptr), 0x80070057u);
    EXPECT_EQ(CreateAccessDtFileHeader("pw", nullptr, 16, nullptr), 0x80070057u);
}

// lookup2 as an independent straight transcription with 64-bit words cut to 32 bits: what
// the reference code computes where its words are 32 bits wide.
uint32_t ReferenceLookup2(const uint8_t* k, size_t length, uint32_t initval) {
    const uint64_t m = 0xFFFFFFFFu;
    uint64_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
    auto mix = [&] {
        a = (a - b - c) & m;
        a ^= (c >> 13);
        b = (b - c - a) & m;
        b = (b ^ (a << 8)) & m;
        c = (c - a - b) & m;
        c ^= (b >> 13);
        a = (a - b - c) & m;
        a ^= (c >> 12);
        b = (b - c - a) & m;
        b = (b ^ (a << 16)) & m;
        c = (c - a - b) & m;
        c ^= (b >> 5);
        a = (a - b - c) & m;
        a ^= (c >> 3);
        b = (b - c - a) & m;
        b = (b ^ (a << 10)) & m;
        c = (c - a - b) & m;
        c ^= (b >> 15);
    };
    // Widening to 64 bits first keeps a byte of 0x80 or more from reaching the sign bit of an int
    // when it is shifted by 24.
    auto byteAt = [&](size_t i) { return static_cast<uint64_t>(k[i]); };
    size_t i = 0;
    size_t len = length;
    while (len >= 12) {
        a = (a + (byteAt(i) | byteAt(i + 1) << 8 | byteAt(i + 2) << 16 | byteAt(i + 3) << 24)) & m;
        b = (b + (byteAt(i + 4) | byteAt(i + 5) << 8 | byteAt(i + 6) << 16 | byteAt(i + 7) << 24)) &
            m;
        c = (c +
             (byteAt(i + 8) | byteAt(i + 9) << 8 | byteAt(i + 10) << 16 | byteAt(i + 11) << 24)) &
            m;
        mix();
        i += 12;
        len -= 12;
    }
    // The full length is added, not the number of bytes left, so inputs that differ only in
    // trailing zero bytes get different sums here.
    c = (c + length) & m;
    uint64_t tailA = 0, tailB = 0, tailC = 0;
    // Up to 11 bytes are left. The first four go to a, the next four to b and the last three to c,
    // starting at its second byte: j = 8 shifts by 8 and j = 10 by 24.
    for (size_t j = 0; j < len; ++j) {
        if (j < 4)
            tailA |= byteAt(i + j) << (8 * j);
        else if (j < 8)
            tailB |= byteAt(i + j) << (8 * (j - 4));
        else
            tailC |= byteAt(i + j) << (8 * (j - 7));  // c's first byte holds the length
    }
    a = (a + tailA) & m;
    b = (b + tailB) & m;
    c = (c + tailC) & m;
    // The last mix runs even when no bytes are left, as for length 0 or 12.
    mix();
    return static_cast<uint32_t>(c);
}

// Lengths 0 to 64 give each remainder from 0 to 11 after the 12-byte blocks at least five times.
// The data includes bytes above 0x7F, which would show a wrong sign extension, and the largest
// initial value makes adding the length overflow.
TEST(Lookup2, MatchesAThirtyTwoBitTranscriptionForEveryTailLength) {
    uint8_t data[64];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(0xF0 ^ (i * 37));
    for (size_t length = 0; length <= sizeof data; ++length) {
        for (uint32_t initval : {0u, 37634u, 0xFFFFFFFFu}) {
            EXPECT_EQ(Lookup2Hash(data, length, initval), ReferenceLookup2(data, length, initval))
                << "length " << length << " initval " << initval;
        }
    }
}

// Inequality is checked for this GUID only, since a 32-bit hash cannot promise it for all inputs.
// The 16 bytes use both paths of the hash, one whole block and a tail of 4.
TEST(Lookup2, EveryInputBitAndTheInitialValueChangeTheHash) {
    uint8_t guid[16] = {0x29, 0x17, 0xCC, 0x34, 0xB8, 0x27, 0x46, 0x4C,
                        0x8F, 0x02, 0xA8, 0x3B, 0x06, 0xF1, 0x89, 0xC1};
    const uint32_t base = Lookup2Hash(guid, 16, 37634);
    EXPECT_EQ(Lookup2Hash(guid, 16, 37634), base);
    EXPECT_NE(Lookup2Hash(guid, 16, 37635), base);
    EXPECT_NE(Lookup2Hash(guid, 15, 37634), base);
    for (int bit = 0; bit < 128; ++bit) {
        guid[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_NE(Lookup2Hash(guid, 16, 37634), base) << bit;
        // Flipping the bit a second time restores the GUID, so each round differs from the base in
        // exactly one bit.
        guid[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
}

}  // namespace
}  // namespace zkafe
