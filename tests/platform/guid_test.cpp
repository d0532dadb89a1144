#include "platform/guid.h"

#include <gtest/gtest.h>

#include <set>

namespace zkplat {
namespace {

TEST(Guid, TextParsesIntoTheWindowsLayout) {
    const auto guid = GuidFromString("{00112233-4455-6677-8899-AABBCCDDEEFF}");
    ASSERT_TRUE(guid.has_value());
    // The first three groups are little-endian numbers, so 00112233 is stored as 33 22 11 00; the
    // last eight bytes keep their text order.
    const std::array<uint8_t, 16> expected = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(guid->bytes, expected);
    EXPECT_EQ(GuidToString(*guid), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
}

TEST(Guid, LowerCaseParsesAndPrintsUpperCase) {
    const auto guid = GuidFromString("{0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3}");
    ASSERT_TRUE(guid.has_value());
    EXPECT_EQ(GuidToString(*guid), "{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}");
}

TEST(Guid, RejectsEveryOtherForm) {
    // Most entries differ from a valid GUID in a single detail. The sign is there because common
    // number parsers would accept "+0112233".
    const char* const bad[] = {
        "",
        "00112233-4455-6677-8899-AABBCCDDEEFF",     // no braces
        "{00112233-4455-6677-8899-AABBCCDDEEFF",    // no closing brace
        "{00112233-4455-6677-8899-AABBCCDDEEFF} ",  // trailing space
        "{00112233-4455-6677-8899_AABBCCDDEEFF}",   // wrong separator
        "{0011223-34455-6677-8899-AABBCCDDEEFF}",   // separator moved
        "{00112233-4455-6677-8899-AABBCCDDEEFG}",   // not hex
        "{+0112233-4455-6677-8899-AABBCCDDEEFF}",   // sign
    };
    for (const char* text : bad) EXPECT_FALSE(GuidFromString(text).has_value()) << text;
}

// Both generators make random version 4 UUIDs: a time-based id would carry the writing
// machine's MAC address and clock into every container.
TEST(Guid, BothGeneratorsMakeDistinctRandomUuidsThatRoundTrip) {
    for (auto* create : {&UuidCreateSequential, &UuidCreate}) {
        std::set<std::string> seen;
        std::set<uint8_t> lastBytes;
        for (int i = 0; i < 1000; ++i) {
            Guid guid;
            EXPECT_EQ(create(&guid), kRpcSOk);
            // Data3 is little-endian: its high nibble (the version) is byte 7.
            EXPECT_EQ(guid.bytes[7] >> 4, 4);
            EXPECT_EQ(guid.bytes[8] & 0xC0, 0x80);  // RFC 4122 variant
            const std::string text = GuidToString(guid);
            EXPECT_EQ(GuidFromString(text), guid);
            seen.insert(text);
            lastBytes.insert(guid.bytes[15]);
        }
        EXPECT_EQ(seen.size(), 1000u);
        // The node field of a time-based UUID is the same for every id of a machine.
        EXPECT_GT(lastBytes.size(), 200u);
        EXPECT_EQ(create(nullptr), 87u);
    }
}

}  // namespace
}  // namespace zkplat
