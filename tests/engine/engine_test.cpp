// The engine's process-wide state and its two error reports, and the key blob layout.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include "engine/serverkey.h"
#include "engine_test_support.h"

namespace zkafe {
namespace {

using test::Bytes;

TEST(EngineReports, SupportErrorWithoutSinkReportsNothingAtAll) {
    // The engine's state is shared by the whole process, so a test clears it first in case an
    // earlier one left something behind.
    ResetEngineState();
    test::RecordingLogger logger;
    InitializeServerKeyFrom(&logger, {}, {});
    // The logger is in place, yet it hears nothing: for support errors a missing sink silences the
    // logger too.
    ReportSupportError(7, 0xC0000001, "Cannot recover key");
    EXPECT_TRUE(logger.entries.empty());
    // The engine holds the address of a local logger, so it must be reset before that object goes
    // out of scope.
    ResetEngineState();
}

TEST(EngineReports, SupportErrorGoesToTheSinkThenTheLogger) {
    ResetEngineState();
    test::RecordingLogger logger;
    test::RecordingSink sink;
    InitializeServerKeyFrom(&logger, {}, {});
    SetAfeSupErrorSink(&sink);
    // The arguments are formatted into the text before either receiver gets it, so both see "16"
    // in place of %d.
    ReportSupportError(1234, 0xC00000E5, "Unexpected block length: %d", 16);
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].file, "ZKAFESup");
    EXPECT_EQ(sink.entries[0].line, 1234u);
    EXPECT_EQ(sink.entries[0].status, 0xC00000E5u);
    EXPECT_EQ(sink.entries[0].message, "Unexpected block length: 16");
    ASSERT_EQ(logger.entries.size(), 1u);
    EXPECT_EQ(logger.entries[0].tag, "***ERROR***");
    EXPECT_EQ(logger.entries[0].level, 1u);
    EXPECT_EQ(logger.entries[0].text, "Unexpected block length: 16");

    // With a sink but without a logger only the sink hears of it.
    ResetEngineState();
    SetAfeSupErrorSink(&sink);
    ReportSupportError(1, 2, "Key not found");
    // The sink still holds the entry from the first report, so the count of 2 means one new entry,
    // while the logger stays at 1.
    EXPECT_EQ(sink.entries.size(), 2u);
    EXPECT_EQ(logger.entries.size(), 1u);
    ResetEngineState();
}

TEST(EngineReports, ErrorIsFormattedAndLoggedWhenALoggerIsKept) {
    ResetEngineState();
    ReportError("[zkafe::X]* nobody listens %d", 1);  // no logger: nothing happens
    test::RecordingLogger logger;
    test::RecordingSink sink;
    InitializeServerKeyFrom(&logger, {}, {});
    SetAfeSupErrorSink(&sink);
    ReportError("[zkafe::_CreateKeyRecord]* Could not generate random number. err[0x%08X]",
                0x80090020u);
    // Checks that finished text is not formatted a second time, which would take the percent sign
    // for a conversion.
    ReportError("%s", "100% finished text");
    ASSERT_EQ(logger.entries.size(), 2u);
    EXPECT_EQ(logger.entries[0].tag, "***ERROR***");
    EXPECT_EQ(logger.entries[0].level, 1u);
    EXPECT_EQ(logger.entries[0].text,
              "[zkafe::_CreateKeyRecord]* Could not generate random number. err[0x80090020]");
    EXPECT_EQ(logger.entries[1].text, "100% finished text");
    // The reverse of support errors: this report depends on the logger alone and does not reach
    // the sink even when one is set.
    EXPECT_TRUE(sink.entries.empty());
    ResetEngineState();
}

TEST(EngineState, ServerKeyObjectLivesFromStartUpUntilReset) {
    ResetEngineState();
    zkplat::Guid guid;
    EXPECT_FALSE(GetServerKeyGuid(&guid));
    EXPECT_EQ(ServerKey(), nullptr);
    test::RecordingLogger logger;
    test::RecordingSink sink;
    const auto& key = test::TestServerKey::Rsa1024();
    EXPECT_TRUE(InitializeServerKeyFrom(&logger, key.guidResource(), key.certificateDer()));
    SetAfeSupErrorSink(&sink);
    EXPECT_EQ(EngineLogger(), &logger);
    EXPECT_EQ(EngineErrorSink(), &sink);
    ASSERT_TRUE(GetServerKeyGuid(&guid));
    EXPECT_EQ(guid, *zkplat::GuidFromString(key.guidText()));
    EXPECT_FALSE(GetServerKeyGuid(nullptr));
    // A failed load keeps an object without key: the GUID stays readable.
    EXPECT_FALSE(InitializeServerKeyFrom(&logger, {}, key.certificateDer()));
    EXPECT_TRUE(GetServerKeyGuid(&guid));
    EXPECT_FALSE(ServerKey()->HasPublicKey());
    ResetEngineState();
    EXPECT_FALSE(GetServerKeyGuid(&guid));
    EXPECT_EQ(EngineLogger(), nullptr);
    EXPECT_EQ(EngineErrorSink(), nullptr);
}

// The layout is a 2-byte size, a 4-byte length and 64 key bytes, 70 in all, with the numbers in
// little-endian order: 0x01020304 is stored as 4, 3, 2, 1. Parse returns that length as it stands,
// though it is far above 64, so it is no bound for reading the key.
TEST(KeyBlob, SerialisesTo70BytesWithLengthAt2AndKeyAt6) {
    AfeKeyBlob blob;
    blob.keyLength = 0x01020304;
    for (int i = 0; i < 64; ++i) blob.key[i] = static_cast<uint8_t>(i + 1);
    uint8_t out[70];
    blob.Serialize(out);
    EXPECT_EQ(out[0], 70);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(Bytes(out + 2, out + 6), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(out[6], 1);
    EXPECT_EQ(out[69], 64);
    const AfeKeyBlob back = AfeKeyBlob::Parse(out);
    EXPECT_EQ(back.blobSize, 70u);
    EXPECT_EQ(back.keyLength, 0x01020304u);
    EXPECT_EQ(Bytes(back.key, back.key + 64), Bytes(blob.key, blob.key + 64));
    AfeKeyBlob cleared = back;
    // Clearing works on a copy and must wipe the length as well as all 64 key bytes, not just the
    // part in use.
    cleared.Clear();
    EXPECT_EQ(cleared.keyLength, 0u);
    EXPECT_EQ(Bytes(cleared.key, cleared.key + 64), Bytes(64, 0));
}

}  // namespace
}  // namespace zkafe
