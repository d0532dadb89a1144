/*
 * Checks how personalization texts turn into keys and values, how lookups read them and what a
 * lookup writes to the log. A text is a row of key=value entries split at #; ParseItem adds them
 * to a map, and the container answers for item 0 from the first text and for item 1 from the
 * second. Texts come in through LoadFromTexts or, as UTF-16LE bytes, through LoadFromResources,
 * and one of these has to run before lookups can find values. The trace tests also share the
 * global theLog, which is closed after each of them.
 */
#include "app/personalization.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/log.h"

namespace {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;

// Feeds item 0. Its 171 characters make the 342 bytes that the resource test expects, so a change
// to the text changes that number too.
constexpr std::u16string_view kShipped240 =
    u"numCharRequired=1#mixCaseCharReq=1#minLength=6#failedMessage=#failedPwdTryMaxCount=3#"
    u"failedPwdTryDelayInSec=30#failedPwdTryDelayMultiplier=2#failedPwdTryMaxDelayInSec=3600";
constexpr std::u16string_view kShipped241 = u"prme=0#ZKFS_Encrypt=1#log=0#logLevel=1";

// Joins bytes in pairs, low byte first: 0xAC 0x20 gives U+20AC. Testing i + 1 < size() drops an
// odd last byte and copes with empty input, where size() - 1 would wrap round to a huge number.
std::u16string FromBytes(std::span<const uint8_t> bytes) {
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return text;
}

// --- tokenizer ----------------------------------------------------------------------------

struct ParseCase {
    const char* name;
    std::u16string_view text;
    Map expected;
};

class ParseItemTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseItemTest, StoresTheEntriesTheTokenizerYields) {
    Map map;
    ZkPersonalizationContainer::ParseItem(map, GetParam().text);
    EXPECT_EQ(map, GetParam().expected);
}

// Runs of # or = act as one separator, and an entry is stored only if it has both a key and a
// value. In =a=b the first = is skipped, so a is the key and b the value; in a=b=c the value ends
// at the second = and c is dropped. The NUL case gives its length, 7, because a view made from the
// bare literal would stop after a=1.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseItemTest,
    ::testing::Values(
        ParseCase{"Shipped240",
                  kShipped240,
                  {{"numCharRequired", "1"},
                   {"mixCaseCharReq", "1"},
                   {"minLength", "6"},
                   {"failedPwdTryMaxCount", "3"},
                   {"failedPwdTryDelayInSec", "30"},
                   {"failedPwdTryDelayMultiplier", "2"},
                   {"failedPwdTryMaxDelayInSec", "3600"}}},
        ParseCase{"Shipped241",
                  kShipped241,
                  {{"prme", "0"}, {"ZKFS_Encrypt", "1"}, {"log", "0"}, {"logLevel", "1"}}},
        ParseCase{"Empty", u"", {}}, ParseCase{"OnlyDelimiters", u"##", {}},
        ParseCase{"BlankEntriesAreSkipped", u"##a=1###b=2##", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"LeadingEqualsBeforeTheKey", u"=a=b", {{"a", "b"}}},
        ParseCase{"EqualsRunsAreOneSeparator", u"==a==b", {{"a", "b"}}},
        ParseCase{"OnlyEquals", u"=#==#a=1", {{"a", "1"}}},
        ParseCase{"EmptyValueIsNotStored", u"failedMessage=#x=1", {{"x", "1"}}},
        ParseCase{"KeyWithoutEquals", u"lonely#x=1", {{"x", "1"}}},
        ParseCase{"SecondEqualsEndsTheValue", u"a=b=c", {{"a", "b"}}},
        ParseCase{"LaterDuplicateWins", u"minLength=6#minLength=8", {{"minLength", "8"}}},
        ParseCase{"NoTrailingHash", u"log=0", {{"log", "0"}}},
        ParseCase{"TrailingHash", u"log=0#", {{"log", "0"}}},
        ParseCase{"BlanksBelongToKeysAndValues",
                  u" ZKFS_Encrypt = 1 # =x",
                  {{" ZKFS_Encrypt ", " 1 "}, {" ", "x"}}},
        ParseCase{"KeysAreCaseSensitive", u"Log=1#log=0", {{"Log", "1"}, {"log", "0"}}},
        ParseCase{"NulEndsAnEntry", std::u16string_view(u"a=1\0b=2", 7), {{"a", "1"}, {"b", "2"}}},
        ParseCase{"WideCharactersBecomeUtf8",
                  u"cl\u00e9=\u20ac#s=\U0001F600",
                  {{"cl\u00e9", "\u20ac"}, {"s", "\U0001F600"}}},
        ParseCase{"UnpairedSurrogateBecomesReplacement",
                  std::u16string_view(u"k=\xD800x", 4),
                  {{"k", "\uFFFDx"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The map goes in with contents: minLength is overwritten, other stays. Replacing old entries as a
// whole is therefore not ParseItem's work.
TEST(ParseItem, AddsToWhatTheMapHolds) {
    Map map{{"minLength", "6"}, {"other", "kept"}};
    ZkPersonalizationContainer::ParseItem(map, u"minLength=8");
    EXPECT_EQ(map, (Map{{"minLength", "8"}, {"other", "kept"}}));
}

// --- lookups --------------------------------------------------------------------------------

class PersonalizationTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(container_.LoadFromTexts(kShipped240, kShipped241)); }
    ZkPersonalizationContainer container_;
};

TEST_F(PersonalizationTest, ShippedTextsGiveTheirValuesInTheirOwnItemOnly) {
    EXPECT_EQ(container_.GetPersonalizedValue(1, "ZKFS_Encrypt"), "1");
    EXPECT_EQ(container_.GetPersonalizedValue(1, "log"), "0");
    EXPECT_EQ(container_.GetPersonalizedValue(1, "logLevel"), "1");
    EXPECT_EQ(container_.GetPersonalizedValue(0, "minLength"), "6");
    // The entry was never stored because its value is empty, so the result alone does not tell an
    // empty value from an absent key.
    EXPECT_EQ(container_.GetPersonalizedValue(0, "failedMessage"), "");
    // The wrong item, another case, an item that does not exist.
    EXPECT_EQ(container_.GetPersonalizedValue(0, "log"), "");
    EXPECT_EQ(container_.GetPersonalizedValue(1, "minLength"), "");
    EXPECT_EQ(container_.GetPersonalizedValue(1, "LOG"), "");
    EXPECT_EQ(container_.GetPersonalizedValue(2, "log"), "");
    EXPECT_EQ(container_.GetPersonalizedValue(-1, "log"), "");
}

TEST_F(PersonalizationTest, LoadFromTextsReplacesBothItems) {
    // The empty second text has to clear item 1 as well; merging into the old contents would leave
    // log at 0 and numCharRequired at 1.
    ASSERT_TRUE(container_.LoadFromTexts(u"minLength=8", u""));
    EXPECT_EQ(container_.GetPersonalizedValue(0, "minLength"), "8");
    EXPECT_EQ(container_.GetPersonalizedValue(0, "numCharRequired"), "");
    EXPECT_EQ(container_.GetPersonalizedValue(1, "log"), "");
}

TEST(PersonalizationResources, AreUtf16LeTextUnderTheirNamesAndLanguage) {
    const auto r240 = FindPersonalizationResource(240, 1033);
    const auto r241 = FindPersonalizationResource(241, 1033);
    ASSERT_TRUE(r240.has_value());
    ASSERT_TRUE(r241.has_value());
    // The language has to match exactly: 240 is there under 1033, but asking with 1024 does not
    // fall back to it.
    EXPECT_FALSE(FindPersonalizationResource(240, 1024).has_value());
    EXPECT_FALSE(FindPersonalizationResource(242, 1033).has_value());

    ZkPersonalizationContainer container;
    ASSERT_TRUE(container.LoadFromResources());
    Map expected0;
    Map expected1;
    ZkPersonalizationContainer::ParseItem(expected0, FromBytes(*r240));
    ZkPersonalizationContainer::ParseItem(expected1, FromBytes(*r241));
    for (const auto& [key, value] : expected0) {
        EXPECT_EQ(container.GetPersonalizedValue(0, key), value) << key;
    }
    for (const auto& [key, value] : expected1) {
        EXPECT_EQ(container.GetPersonalizedValue(1, key), value) << key;
    }

    // GTEST_SKIP leaves the test here. The comparisons above hold for any configured text and have
    // run by now; those below name sizes and values of the shipped texts.
    if (FromBytes(*r240) != kShipped240 || FromBytes(*r241) != kShipped241) {
        GTEST_SKIP() << "this build is configured with other personalization texts";
    }
    EXPECT_EQ(r240->size(), 342u);
    EXPECT_EQ(r241->size(), 76u);
    EXPECT_EQ((*r241)[0], 'p');
    EXPECT_EQ((*r241)[1], 0);
    EXPECT_EQ(container.GetPersonalizedValue(1, "ZKFS_Encrypt"), "1");
    EXPECT_EQ(container.GetPersonalizedValue(0, "failedMessage"), "");
}

// The configured UTF-8 texts become resource bytes at compile time.
static_assert(zkres::Utf16LeSize("") == 0);
static_assert(zkres::Utf16LeSize("a\xc3\xa9") == 4);
// 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, make the unit 0xD83D and its lower ten,
// 0x200, make 0xDE00; each is stored low byte first.
static_assert(zkres::ToUtf16Le<4>("\xf0\x9f\x98\x80") ==
              std::array<uint8_t, 4>{0x3D, 0xD8, 0x00, 0xDE});  // U+1F600
static_assert(zkres::ToUtf16Le<4>("=\xe2\x82\xac") ==
              std::array<uint8_t, 4>{0x3D, 0x00, 0xAC, 0x20});  // "=" U+20AC
// A stray continuation byte is U+FFFD; so is each byte of a sequence cut short.
static_assert(zkres::Utf16LeSize("\x80\xe2\x82x") == 8);
static_assert(zkres::ToUtf16Le<8>("\x80\xe2\x82x") ==
              std::array<uint8_t, 8>{0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 'x', 0});

// --- trace lines ----------------------------------------------------------------------------

class PersonalizationTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vvpers-XXXXXX";
        // mkdtemp writes the folder's real name over the six X's in pattern, so the string has to
        // be writable and folder_ can be taken from it only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        ASSERT_TRUE(container_.LoadFromTexts(kShipped240, kShipped241));
    }
    void TearDown() override {
        // theLog outlives the test and would otherwise stay open on a file in the removed folder.
        // The error code overload of remove_all keeps a failed removal from throwing.
        theLog.Close();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    // The lines of the log file, CR LF removed.
    std::vector<std::string> Lines() {
        std::ifstream in(folder_ / "VeVarari.log", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        std::vector<std::string> lines;
        // start jumps past each CR LF: with "ab" first, end is 2 and start becomes 4. A missing
        // file reads as empty text and gives no lines.
        for (size_t start = 0; start < all.size();) {
            const size_t end = all.find("\r\n", start);
            if (end == std::string::npos) {
                ADD_FAILURE() << "line without CR LF";
                break;
            }
            lines.push_back(all.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }

    fs::path folder_;
    ZkPersonalizationContainer container_;
};

TEST_F(PersonalizationTraceTest, EveryLookupWritesOneDebugLineAtLevel75) {
    ASSERT_TRUE(theLog.Open((folder_ / "VeVarari.log").string(), 75, false));
    container_.GetPersonalizedValue(1, "log");
    container_.GetPersonalizedValue(0, "failedMessage");
    container_.GetPersonalizedValue(7, "x");
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    const char* const expected[] = {
        "[ZkPersonalizationContainer::GetPersonalizedValue]* Personalization string \"log\" in "
        "personalization item: 1 IS FOUND",
        "[ZkPersonalizationContainer::GetPersonalizedValue]* Personalization string "
        "\"failedMessage\" in personalization item: 0 NOT FOUND",
        "[ZkPersonalizationContainer::GetPersonalizedValue]* Personalization string \"x\" in "
        "personalization item: 7 NOT FOUND",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        // Only the two ends of a line are compared: four spaces, <DEBUG> and two spaces make the
        // 13 characters in front, and the tail begins at the dashes. What stands between may vary.
        EXPECT_EQ(lines[i].substr(0, 13), "    <DEBUG>  ") << lines[i];
        const std::string tail = std::string(" -- ") + expected[i];
        // Guards the subtraction below, which would wrap round on a line shorter than the tail.
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
    }
}

TEST_F(PersonalizationTraceTest, BelowLevel75NothingIsWritten) {
    // One below the level in the test above, so the two tests together set the threshold at
    // exactly 75. The lookup itself still returns its value.
    ASSERT_TRUE(theLog.Open((folder_ / "VeVarari.log").string(), 74, false));
    EXPECT_EQ(container_.GetPersonalizedValue(1, "log"), "0");
    container_.GetPersonalizedValue(1, "missing");
    EXPECT_TRUE(Lines().empty());
}

}  // namespace
