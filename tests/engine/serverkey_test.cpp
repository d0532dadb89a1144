// The server key: certificate and GUID loading, the PK blob for a test RSA key (checked by
// unwrapping it with OpenSSL directly), the organisation's recovery on intact and damaged
// PK records, and the spy provider.
#include "engine/serverkey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/header.h"
#include "engine_test_support.h"
#include "platform/guid.h"

namespace zkafe {
namespace {

using test::Bytes;
using test::Le16;
using test::Le32;
using test::SetLe16;
using test::SetLe32;

// Tests that wrap a content key for a server's RSA key and then take it back out by several
// independent routes. Most tests call LoadTestServerKey first, because CreateDtFileHeader writes
// the PK record with whatever server key is loaded at that moment. The header bytes are then read
// at fixed offsets: a 4-byte prefix, then a 932-byte cipher header with the password record at 168
// and the PK record at 282. What comes out is compared with the key the password yields, with a
// direct OpenSSL decryption, or with the status expected for a damaged record. The loaded server
// key is shared state, so tests about loading install their own.
class ServerKeyTest : public test::EngineTest {
  protected:
    // The same key pair serves both sides: its certificate is what gets loaded, its private half
    // does the unwrapping. Its 1024 bits fix the sizes below, since the RSA cipher text is 128
    // bytes and the simple key blob 12 + 128 = 140.
    const test::TestServerKey& key() { return test::TestServerKey::Rsa1024(); }
};

// Layout of the 76 bytes: total size at 0, a zero field at 4, key length at 8, and key bytes from
// 12 on. Only 32 of the 64 key bytes are filled (0x61 to 0x80), so 44 to 75 stay zero.
Bytes KeyBlock() {
    Bytes block(76, 0);
    SetLe32(block.data(), 76);
    SetLe32(block.data() + 8, 32);
    for (int i = 0; i < 32; ++i) block[12 + i] = static_cast<uint8_t>(0x61 + i);
    return block;
}

// Unwraps a simple key blob and decrypts the key block with OpenSSL, independently of the
// engine and platform code.
Bytes OpenSslUnwrap(EVP_PKEY* key, const uint8_t* blob, size_t blobLength, const uint8_t* data,
                    size_t dataLength) {
    // The first 12 bytes are the blob's header; the rest is the RSA cipher text.
    Bytes cipher(blob + 12, blob + blobLength);
    std::reverse(cipher.begin(), cipher.end());  // stored little-endian
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    // Room for a modulus of up to 2048 bits. The padding removal shrinks sessionLength to the real
    // key, 24 bytes for the three DES keys.
    Bytes session(256);
    size_t sessionLength = session.size();
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, session.data(), &sessionLength, cipher.data(), cipher.size()),
              1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(sessionLength, 24u);

    const uint8_t iv[8] = {};
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // OpenSSL may write up to one cipher block more than it was given, hence the extra 8 bytes.
    Bytes plain(dataLength + 8);
    int n = 0, last = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(c, EVP_des_ede3_cbc(), nullptr, session.data(), iv), 1);
    EXPECT_EQ(EVP_DecryptUpdate(c, plain.data(), &n, data, static_cast<int>(dataLength)), 1);
    // Checks and strips the padding, so a wrong session key nearly always shows up here. 80 bytes
    // of cipher text give back 76.
    EXPECT_EQ(EVP_DecryptFinal_ex(c, plain.data() + n, &last), 1);
    EVP_CIPHER_CTX_free(c);
    plain.resize(static_cast<size_t>(n + last));
    return plain;
}

TEST_F(ServerKeyTest, PkBlobForA1024BitKeyHoldsGuidWrappedKeyAndKeyBlock) {
    LoadTestServerKey();
    const Bytes block = KeyBlock();
    Bytes out(644, 0);
    // Capacity on the way in, bytes used on the way out. 644 is the room in a PK record: 650 less
    // the 6 bytes before the blob.
    uint32_t length = 644;
    ASSERT_TRUE(ServerKey()->_CcProtectByServerKey(block.data(), 76, out.data(), &length));
    EXPECT_EQ(length, 260u);  // 32 + 140 + 8 + 80

    // The blob is a run of entries, each a 32-bit type, a 32-bit length and the data. Type 1 is
    // the GUID at 0, type 2 the wrapped session key at 24, type 3 the encrypted key block at 172.
    EXPECT_EQ(Le32(out.data()), 1u);
    EXPECT_EQ(Le32(out.data() + 4), 16u);
    const auto guid = zkplat::GuidFromString(key().guidText());
    ASSERT_TRUE(guid.has_value());
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 24),
              Bytes(guid->bytes.begin(), guid->bytes.end()));
    EXPECT_EQ(Le32(out.data() + 24), 2u);
    ASSERT_EQ(Le32(out.data() + 28), 140u);  // the simple key blob
    const uint8_t* simple = out.data() + 32;
    EXPECT_EQ(simple[0], 1u);  // SIMPLEBLOB
    EXPECT_EQ(simple[1], 2u);  // version
    EXPECT_EQ(Le16(simple + 2), 0u);
    EXPECT_EQ(Le32(simple + 4), 0x6603u);
    EXPECT_EQ(Le32(simple + 8), 0xA400u);
    EXPECT_EQ(Le32(out.data() + 172), 3u);
    // 76 bytes padded to the next multiple of the 8-byte cipher block.
    ASSERT_EQ(Le32(out.data() + 176), 80u);
    EXPECT_EQ(OpenSslUnwrap(key().key(), simple, 140, out.data() + 180, 80), block);
    EXPECT_TRUE(logger_.entries.empty());
}

TEST_F(ServerKeyTest, PkBlobNeedsRoomForEveryEntry) {
    LoadTestServerKey();
    const Bytes block = KeyBlock();
    // 200 ends inside the key block entry, and 259 is a single byte short of the full blob.
    for (uint32_t capacity : {200u, 259u}) {
        ClearRecords();
        Bytes out(capacity, 0);
        uint32_t length = capacity;
        EXPECT_FALSE(ServerKey()->_CcProtectByServerKey(block.data(), 76, out.data(), &length));
        EXPECT_EQ(logger_.Texts(),
                  std::vector<std::string>{
                      "[zkafe::CZKClientExtract::_CcProtectByServerKey]* Buffer is too small"});
        // A refused call leaves the buffer untouched, so no partial blob can end up in a header.
        EXPECT_EQ(out, Bytes(capacity, 0));
    }
    // The exact size must pass, which pins the limit at 260 from both sides. The null input that
    // follows has a message of its own.
    ClearRecords();
    Bytes out(260, 0);
    uint32_t length = 260;
    EXPECT_TRUE(ServerKey()->_CcProtectByServerKey(block.data(), 76, out.data(), &length));
    EXPECT_FALSE(ServerKey()->_CcProtectByServerKey(nullptr, 76, out.data(), &length));
    EXPECT_EQ(
        logger_.Texts(),
        std::vector<std::string>{"[zkafe::CZKClientExtract::_CcProtectByServerKey]* Invalid arg"});
}

TEST_F(ServerKeyTest, HeaderPkRecordUnwrapsToTheContentKey) {
    LoadTestServerKey();
    Bytes dt;
    ASSERT_EQ(CreateDtFileHeader("pw", &dt), 0u);
    const uint8_t* pk = dt.data() + 4 + 282;
    EXPECT_EQ(Le32(pk), 650u);
    ASSERT_EQ(Le16(pk + 4), 260u);
    // The 384 bytes after the blob must be zero, not leftovers from memory.
    EXPECT_EQ(Bytes(pk + 6 + 260, pk + 650), Bytes(650 - 266, 0));
    const Bytes block = OpenSslUnwrap(key().key(), pk + 6 + 32, 140, pk + 6 + 180, 80);
    ASSERT_EQ(block.size(), 76u);
    EXPECT_EQ(Le32(block.data()), 76u);
    EXPECT_EQ(Le32(block.data() + 4), 0u);
    EXPECT_EQ(Le32(block.data() + 8), 32u);
    EXPECT_EQ(Bytes(block.begin() + 44, block.end()), Bytes(32, 0));

    AfeKeyBlob byPassword;
    // The password record fills 168 to 281, directly before the PK record. Both must carry the
    // same content key, or the two ways of opening a file would disagree.
    ASSERT_TRUE(UnprotectEncryptionKey("pw", dt.data() + 4 + 168, 114, &byPassword));
    EXPECT_EQ(Bytes(block.begin() + 12, block.begin() + 44),
              Bytes(byPassword.key, byPassword.key + 32));

    AfeKeyBlob recovered;
    ASSERT_EQ(RecoverKeyWithServerPrivateKey({dt.data() + 4, 932}, key().key(), &recovered), 0u);
    EXPECT_EQ(recovered.keyLength, 32u);
    // Compares all 64 key bytes, so the unused upper half must agree as well, not just the 32 in
    // use.
    EXPECT_EQ(Bytes(recovered.key, recovered.key + 64), Bytes(byPassword.key, byPassword.key + 64));
}

// Threads recovering side by side each get a key of their own, the same on every call of a
// thread (its copy and its kept unwrap context), and every copy opens what the original
// opens.
TEST_F(ServerKeyTest, KeyPerThreadGivesEachThreadItsOwnWorkingCopy) {
    LoadTestServerKey();
    Bytes dt;
    ASSERT_EQ(CreateDtFileHeader("pw", &dt), 0u);
    AfeKeyBlob byPassword;
    ASSERT_TRUE(UnprotectEncryptionKey("pw", dt.data() + 4 + 168, 114, &byPassword));

    ServerKeyPerThread keys(key().key());
    constexpr int kThreads = 4;
    EVP_PKEY* seen[kThreads] = {};
    EVP_PKEY_CTX* contexts[kThreads] = {};
    bool again[kThreads] = {};
    // By the thread's copy, then twice by its kept unwrap context.
    AfeKeyBlob recovered[kThreads][3];
    uint32_t status[kThreads][3] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            seen[t] = keys.ForThisThread();
            contexts[t] = keys.UnwrapContextForThisThread();
            again[t] =
                keys.ForThisThread() == seen[t] && keys.UnwrapContextForThisThread() == contexts[t];
            status[t][0] =
                RecoverKeyWithServerPrivateKey({dt.data() + 4, 932}, seen[t], &recovered[t][0]);
            for (int i = 1; i < 3; ++i) {
                CServerKeyRecoveryProvider provider(contexts[t]);
                status[t][i] = provider.RecoverKey({dt.data() + 4, 932}, &recovered[t][i]);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_NE(seen[t], key().key());
        ASSERT_NE(contexts[t], nullptr);
        EXPECT_TRUE(again[t]);
        for (int u = 0; u < t; ++u) {
            EXPECT_NE(seen[t], seen[u]);
            EXPECT_NE(contexts[t], contexts[u]);
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(status[t][i], 0u) << i;
            EXPECT_EQ(Bytes(recovered[t][i].key, recovered[t][i].key + 32),
                      Bytes(byPassword.key, byPassword.key + 32))
                << i;
        }
    }
    EXPECT_EQ(ServerKeyPerThread(nullptr).ForThisThread(), nullptr);
    EXPECT_EQ(ServerKeyPerThread(nullptr).UnwrapContextForThisThread(), nullptr);
}

TEST_F(ServerKeyTest, RecoveryProviderOpensFormAAndFormBWithoutPassword) {
    LoadTestServerKey();
    Bytes formA;
    ASSERT_EQ(CreateDtFileHeader(nullptr, &formA), 0u);
    ASSERT_TRUE(AddPassword("pw"));
    Bytes formB;
    ASSERT_EQ(CreateAccessDtFileHeader("pw", "S-1-5-123-501", 16, &formB), 0u);
    // Without this, the password added for form B could open the file and hide a provider that
    // does nothing.
    ClearPasswords();
    for (const Bytes* dt : {&formA, &formB}) {
        CServerKeyRecoveryProvider provider(key().key());
        std::unique_ptr<AfeDataContext> ctx;
        ASSERT_EQ(_GetAfeStreamCipherInfoPtr(*FindCipherHeader(*dt), &ctx, &provider), 0u);
        EXPECT_EQ(ctx->info->keyBlob.keyLength, 32u);
        // A non-zero key separates real recovery from the spy's answer, which also succeeds but
        // with zeros.
        EXPECT_NE(Bytes(ctx->info->keyBlob.key, ctx->info->keyBlob.key + 32), Bytes(32, 0));
    }
    // The access section of form B decrypts with the recovered key.
    CServerKeyRecoveryProvider provider(key().key());
    std::unique_ptr<AfeDataContext> ctx;
    ASSERT_EQ(_GetAfeStreamCipherInfoPtr(*FindCipherHeader(formB), &ctx, &provider), 0u);
    auto access = FindAccessSection(formB);
    ASSERT_TRUE(access.has_value());
    Bytes plain(access->data.size());
    uint32_t n = static_cast<uint32_t>(plain.size());
    ASSERT_EQ(AFE_DecryptData(ctx.get(), access->data.data(), n, plain.data(), &n), 0u);
    // The section's leading marker is readable only if the recovered key is the one that encrypted
    // it.
    EXPECT_EQ(std::memcmp(plain.data(), "AFAH", 4), 0);
    // This provider works through key recovery alone; direct messages and PopulateKey are refused.
    EXPECT_LT(provider.SendMessage({}, 9, 2, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(provider.PopulateKey({}, 0, 0, {}, nullptr, nullptr), 0x80004001u);
}

// One change to an otherwise valid PK record. Sizes 2 and 4 overwrite a little-endian field with
// value; with size 1, value is a mask XORed into a single byte. Offsets written as 6 + n point at
// byte n of the blob.
struct DamagedPk {
    const char* name;
    uint32_t offset;  // from the PK record
    uint32_t size;
    uint32_t value;
};

class DamagedPkRecord : public ServerKeyTest, public ::testing::WithParamInterface<DamagedPk> {};

TEST_P(DamagedPkRecord, IsRefusedWithAStatus) {
    LoadTestServerKey();
    Bytes dt;
    ASSERT_EQ(CreateDtFileHeader("pw", &dt), 0u);
    uint8_t* pk = dt.data() + 4 + 282;
    const DamagedPk& c = GetParam();
    if (c.size == 2) {
        SetLe16(pk + c.offset, static_cast<uint16_t>(c.value));
    } else if (c.size == 4) {
        SetLe32(pk + c.offset, c.value);
    } else {
        // XOR with a non-zero mask is certain to change the byte, which storing a fixed value in
        // random cipher text would not be.
        pk[c.offset] ^= static_cast<uint8_t>(c.value);
    }
    AfeKeyBlob out;
    EXPECT_NE(RecoverKeyWithServerPrivateKey({dt.data() + 4, 932}, key().key(), &out), 0u);
    // A failed recovery must not report a usable key length.
    EXPECT_EQ(out.keyLength, 0u);
}

// Some cases depend on the arithmetic. 645 is one more than the 644 bytes of room. 0xFFFFFFF8 plus
// the 8-byte entry header is 0 in 32 bits, so an unchecked sum would look small. 72 is still a
// multiple of 8, but the last block then decrypts to zeros, which is no valid padding. Flipping
// 0x80 in cipher byte 3 garbles the first plain block and, through CBC, turns the key length 32
// into 0x80000020. "EmptyBlob" zeroes the first entry's type; the blob length stays 260.
INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedPkRecord,
    ::testing::Values(DamagedPk{"RecordSize651", 0, 4, 651}, DamagedPk{"BlobLength645", 4, 2, 645},
                      DamagedPk{"GuidLength17", 6 + 4, 4, 17},
                      DamagedPk{"WrappedLengthBeyondBlob", 6 + 28, 4, 1000},
                      DamagedPk{"WrappedLengthWraps", 6 + 28, 4, 0xFFFFFFF8u},
                      DamagedPk{"KeyBlockLengthBeyondBlob", 6 + 176, 4, 81 + 644},
                      DamagedPk{"KeyBlockCut", 6 + 176, 4, 72},
                      DamagedPk{"BlobCutBeforeKeyBlock", 4, 2, 200},
                      DamagedPk{"NoSessionKeyEntry", 6 + 24, 4, 7},
                      DamagedPk{"WrappedKeyFlipped", 6 + 32 + 50, 1, 0x01},
                      DamagedPk{"KeyBlockFlipped", 6 + 180 + 3, 1, 0x80},
                      DamagedPk{"EmptyBlob", 6, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerKeyTest, RecoveryBoundsAShortenedCipherHeader) {
    LoadTestServerKey();
    Bytes dt;
    ASSERT_EQ(CreateDtFileHeader("pw", &dt), 0u);
    AfeKeyBlob out;
    // 288 + 260 bytes hold the whole blob; one byte less does not.
    EXPECT_EQ(RecoverKeyWithServerPrivateKey({dt.data() + 4, 548}, key().key(), &out), 0u);
    EXPECT_NE(RecoverKeyWithServerPrivateKey({dt.data() + 4, 547}, key().key(), &out), 0u);
    EXPECT_NE(RecoverKeyWithServerPrivateKey({dt.data() + 4, 100}, key().key(), &out), 0u);
    EXPECT_EQ(
        RecoverKeyWithServerPrivateKey({dt.data() + 4, 932}, static_cast<EVP_PKEY*>(nullptr), &out),
        0xC000000Du);
    EXPECT_EQ(RecoverKeyWithServerPrivateKey({dt.data() + 4, 932},
                                             static_cast<EVP_PKEY_CTX*>(nullptr), &out),
              0xC000000Du);
}

// No server key is loaded here, so the private key passed in has no wrapped key to work on. The
// status differs from the one for a null private key, so callers can tell the two apart.
TEST_F(ServerKeyTest, HeaderWithoutServerKeyHasNothingToRecover) {
    Bytes dt;
    ASSERT_EQ(CreateDtFileHeader("pw", &dt), 0u);
    AfeKeyBlob out;
    EXPECT_EQ(RecoverKeyWithServerPrivateKey({dt.data() + 4, 932}, key().key(), &out), 0xC0000225u);
}

TEST_F(ServerKeyTest, BuiltInDemoCertificateLoadsWithItsGuid) {
    ASSERT_TRUE(InitializeServerKey(&logger_));
    ASSERT_TRUE(ServerKey()->HasPublicKey());
    const std::filesystem::path source(__FILE__);
    // Resolved from the path the compiler put in __FILE__. If that path is relative, the test must
    // run from a directory where it still resolves.
    std::ifstream in(source.parent_path() / "../../res/server/demo-server.guid");
    ASSERT_TRUE(in.good());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    const auto expected = zkplat::GuidFromString(text);
    ASSERT_TRUE(expected.has_value()) << text;
    zkplat::Guid guid;
    ASSERT_TRUE(GetServerKeyGuid(&guid));
    EXPECT_EQ(guid, *expected);
    // 32 hex digits, 4 hyphens and 2 braces.
    EXPECT_EQ(BuiltInServerGuid().size(), 38u);
    EXPECT_TRUE(logger_.entries.empty());
    // New headers then carry a PK blob for the 2048-bit demo key: 32 + 268 + 8 + 80.
    Bytes dt;
    ASSERT_EQ(CreateDtFileHeader(nullptr, &dt), 0u);
    // The blob length sits 4 bytes into the PK record at 282. A 2048-bit key makes the RSA part
    // 256 bytes, so the wrapped key takes 12 + 256 = 268.
    EXPECT_EQ(Le16(dt.data() + 4 + 286), 388u);
}

struct GuidCase {
    const char* name;
    Bytes resource;
    bool loads;
};

Bytes Utf16Resource(const std::string& text, bool terminator) {
    return test::Utf16Le(text, terminator);
}

class GuidResource : public ServerKeyTest, public ::testing::WithParamInterface<GuidCase> {};

// A GUID that doesn't load is reported by the return value alone; the log stays empty either way.
// The certificate is valid in each case, so the GUID bytes decide the result.
TEST_P(GuidResource, LoadsOnlyWellFormedGuidsWithoutMessages) {
    const GuidCase& c = GetParam();
    EXPECT_EQ(InitializeServerKeyFrom(&logger_, c.resource, key().certificateDer()), c.loads);
    EXPECT_TRUE(logger_.entries.empty());
    if (c.loads) {
        zkplat::Guid guid;
        ASSERT_TRUE(GetServerKeyGuid(&guid));
        EXPECT_EQ(guid, *zkplat::GuidFromString(key().guidText()));
    }
}

// Must be the same GUID as the test key's guidText(), because the cases that load are compared
// with that.
const std::string kGuidText = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// The 38 characters are accepted as single bytes or as UTF-16, where they take 76 bytes, or 78
// with the terminator.
INSTANTIATE_TEST_SUITE_P(
    Forms, GuidResource,
    ::testing::Values(GuidCase{"SingleByte38", Bytes(kGuidText.begin(), kGuidText.end()), true},
                      GuidCase{"Utf16WithTerminator78", Utf16Resource(kGuidText, true), true},
                      GuidCase{"Utf16WithoutTerminator76", Utf16Resource(kGuidText, false), true},
                      GuidCase{"Utf16PaddedTo99",
                               [] {
                                   Bytes b = Utf16Resource(kGuidText, true);
                                   // The largest padded size that loads. Zeros after the
                                   // terminator are ignored, even with an odd byte count.
                                   b.resize(99, 0);
                                   return b;
                               }(),
                               true},
                      GuidCase{"Size100",
                               [] {
                                   Bytes b = Utf16Resource(kGuidText, true);
                                   // One more zero byte than the case above; the content is the
                                   // same, so the size alone causes the refusal.
                                   b.resize(100, 0);
                                   return b;
                               }(),
                               false},
                      GuidCase{"Empty", Bytes(), false},
                      GuidCase{"NotAGuid", Utf16Resource("{not a guid}", true), false},
                      GuidCase{"SingleByteWithNewline39",
                               [] {
                                   Bytes b(kGuidText.begin(), kGuidText.end());
                                   // Trailing whitespace isn't trimmed from a resource, unlike the
                                   // text file read in the demo certificate test.
                                   b.push_back('\n');
                                   return b;
                               }(),
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerKeyTest, CertificateThatIsNotOneFailsWithAMessage) {
    const Bytes garbage(300, 0x30);
    EXPECT_FALSE(InitializeServerKeyFrom(&logger_, key().guidResource(), garbage));
    ASSERT_EQ(logger_.entries.size(), 1u);
    // rfind with position 0 tests for a prefix, leaving the error number at the end open.
    EXPECT_EQ(logger_.entries[0].text.rfind(
                  "[zkafe::CZKClientExtract::LoadServerCertificateFromResources]* Could not "
                  "import the public key of the certificate. Error ",
                  0),
              0u);
    // The object exists even after a failed load, so callers have to ask HasPublicKey() and not
    // just test the pointer.
    ASSERT_NE(ServerKey(), nullptr);
    EXPECT_FALSE(ServerKey()->HasPublicKey());
    // New files then get an empty PK blob.
    Bytes dt;
    ASSERT_EQ(CreateDtFileHeader("pw", &dt), 0u);
    // An empty blob is recorded with the full 644 bytes as its length, not 0, so the length alone
    // doesn't show that a key was wrapped.
    EXPECT_EQ(Le16(dt.data() + 4 + 286), 644u);
}

TEST_F(ServerKeyTest, SpyRecordsTheRequestAndAnswersAStandInKey) {
    LoadTestServerKey();
    Bytes dt;
    ASSERT_EQ(CreateDtFileHeader("pw", &dt), 0u);
    const std::span<const uint8_t> cipher(dt.data() + 4, 932);
    CMessengerSpy spy;
    std::unique_ptr<AfeDataContext> ctx;
    ASSERT_EQ(_GetAfeStreamCipherInfoPtr(cipher, &ctx, &spy), 0u);
    EXPECT_TRUE(spy.requestSeen);
    EXPECT_EQ(spy.serverKeyGuid, *zkplat::GuidFromString(key().guidText()));
    EXPECT_EQ(Bytes(spy.zkikpmRecord, spy.zkikpmRecord + 114),
              Bytes(cipher.begin() + 168, cipher.begin() + 282));
    EXPECT_EQ(Bytes(spy.request, spy.request + 134),
              Bytes(cipher.begin() + 34, cipher.begin() + 168));
    EXPECT_EQ(Bytes(spy.request + 134, spy.request + 784),
              Bytes(cipher.begin() + 282, cipher.end()));
    Bytes standIn(64);
    for (size_t i = 0; i < standIn.size(); ++i) standIn[i] = static_cast<uint8_t>(0x10 + i);
    EXPECT_EQ(Bytes(ctx->info->keyBlob.key, ctx->info->keyBlob.key + 64), standIn);
    EXPECT_EQ(ctx->info->keyBlob.keyLength, 32u);

    // A triple-DES header takes the stand-in key too (an all-zero key is a weak one).
    Bytes des(cipher.begin(), cipher.end());
    SetLe16(des.data() + 8, kCode3Des);
    std::unique_ptr<AfeDataContext> desContext;
    EXPECT_EQ(_GetAfeStreamCipherInfoPtr(des, &desContext, &spy), 0u);

    uint8_t reply[70];
    std::memset(reply, 0x77, sizeof reply);
    uint32_t replyLength = sizeof reply;
    Bytes request(784, 0);
    EXPECT_EQ(spy.SendMessage({}, 9, 2, request.data(), 784, reply, &replyLength), 0);
    EXPECT_EQ(Bytes(reply + 6, reply + 70), standIn);
    EXPECT_EQ(spy.serverKeyGuid, *zkplat::GuidFromString(key().guidText()));  // kept

    EXPECT_EQ(spy.SendMessage({}, 9, 2, request.data(), 785, reply, &replyLength),
              static_cast<int32_t>(0xC0000001));
    EXPECT_EQ(sink_.Messages(), std::vector<std::string>{"Unexpected size of message"});
    EXPECT_EQ(spy.PopulateKey({}, 0, 0, {}, nullptr, nullptr), 0x80004001u);

    // A header of another version leaves the recorded ZKIKPM record empty.
    Bytes other(cipher.begin(), cipher.end());
    SetLe16(other.data() + 4, 1);
    AfeKeyBlob blob;
    EXPECT_EQ(spy.RecoverKey(other, &blob), 1u);
    EXPECT_EQ(Bytes(spy.zkikpmRecord, spy.zkikpmRecord + 114), Bytes(114, 0));
}

}  // namespace
}  // namespace zkafe
