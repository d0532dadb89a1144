/*
 * Checks the program's built-in string tables and the functions that look up and format texts from
 * them. One test walks the language tables side by side, using the helpers below to compare format
 * specifiers and measure tooltips in UTF-16 units. Others compare chosen texts word for word
 * through LoadResString and FormatResString. The fallback between languages runs through
 * LoadResStringFrom on small tables defined here, so its cases do not depend on the built-in
 * texts. The tests share no changing state and can run in any order.
 */
#include "app/strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Views the stored UTF-8 bytes as char without converting them. The pointer must not be null, so
// callers check that first.
std::string Text(const ResStringEntry& e) {
    return reinterpret_cast<const char*>(e.text);
}

// The format specifiers of a text, in order, as written ("%s", "%I64u", "%08x"...);
// "%%" is no specifier.
std::vector<std::string> Specifiers(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // Both signs are skipped together; otherwise the second one would be read as the start of
        // a specifier.
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
            continue;
        }
        // j runs over the parts in their fixed order: flags, width and precision, size, then one
        // conversion character. For "%-5.2f" these are "-", "5.2", nothing and "f".
        size_t j = i + 1;
        while (j < text.size() && std::strchr("-+ #0", text[j]) != nullptr) ++j;
        while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) ||
                                   text[j] == '*' || text[j] == '.')) {
            ++j;
        }
        // Longer sizes come before their own beginnings. If "I" were tried before "I64", "%I64u"
        // would end as "%I6".
        for (const char* size : {"I64", "I32", "ll", "hh", "I", "l", "h", "w", "L"}) {
            if (text.compare(j, std::strlen(size), size) == 0) {
                j += std::strlen(size);
                break;
            }
        }
        if (j < text.size()) ++j;  // the conversion character
        out.push_back(text.substr(i, j - i));
        // The loop's own ++i then continues at j, the first character after the specifier.
        i = j - 1;
    }
    return out;
}

// Counts UTF-16 units in valid UTF-8. Continuation bytes (10xxxxxx) add nothing, and a lead byte
// from 0xF0 up starts a four-byte character that needs a surrogate pair: "€" counts 1, an emoji 2.
size_t Utf16Units(const std::string& text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

TEST(StringTables, EveryLanguageHoldsTheSameIdsWithTheSameSpecifiersInOrder) {
    const std::span<const ResStringTable> tables = BuiltInStringTables();
    ASSERT_EQ(tables.size(), 3u);
    // Three tables and three languages found among them mean that each language has exactly one
    // table.
    std::map<uint16_t, const ResStringTable*> byLanguage;
    for (const ResStringTable& t : tables) byLanguage[t.language] = &t;
    ASSERT_EQ(byLanguage.count(kLangEnglish), 1u);
    ASSERT_EQ(byLanguage.count(kLangFrench), 1u);
    ASSERT_EQ(byLanguage.count(kLangGerman), 1u);

    const ResStringTable& english = *byLanguage[kLangEnglish];
    for (const ResStringTable& table : tables) {
        SCOPED_TRACE(table.language);
        // Must stop the test on a mismatch, since the loop below uses the same index in the
        // English table.
        ASSERT_EQ(table.entries.size(), english.entries.size());
        for (size_t i = 0; i < table.entries.size(); ++i) {
            const ResStringEntry& e = table.entries[i];
            // Compared by position, so the tables must list their ids in the same order, not just
            // hold the same set.
            ASSERT_EQ(e.id, english.entries[i].id);
            SCOPED_TRACE(e.id);
            ASSERT_NE(e.text, nullptr);
            EXPECT_FALSE(Text(e).empty());
            // Callers pass the same arguments whatever the language, so a translation with
            // reordered or changed specifiers would print wrong values or read an argument as the
            // wrong type.
            EXPECT_EQ(Specifiers(Text(e)), Specifiers(Text(english.entries[i])));
            // Tooltips are copied into an 80-character buffer, terminator included.
            if (e.id >= 9001 && e.id <= 9009) {
                const std::string text = Text(e);
                // The tooltip is the part after the line feed: "Add\nAdd File" gives "Add File". A
                // text without one counts as a whole.
                const size_t feed = text.find('\n');
                EXPECT_LT(Utf16Units(feed == std::string::npos ? text : text.substr(feed + 1)),
                          80u);
            }
        }
    }
}

// Tests the helper itself, since a scan that missed specifiers could let the table comparison pass
// on differing texts.
TEST(StringTables, SpecifierScanSeesWindowsSizesAndSkipsPercentSigns) {
    EXPECT_EQ(Specifiers("%I64u of %d%% %08x %ws %-5.2f"),
              (std::vector<std::string>{"%I64u", "%d", "%08x", "%ws", "%-5.2f"}));
}

struct ExactText {
    const char* name;
    uint32_t id;
    const char* text;
};

class EnglishTextTest : public ::testing::TestWithParam<ExactText> {};

// LoadResString returns the text unformatted, so specifiers such as %s appear in the expected
// texts.
TEST_P(EnglishTextTest, IsTheQuotedText) {
    EXPECT_EQ(LoadResString(GetParam().id, kLangEnglish), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EnglishTextTest,
    ::testing::Values(
        ExactText{"PasswordsDiffer", 157,
                  "You have entered different passwords. Please re-enter or cancel."},
        ExactText{"LogStart", 150, "Started by user %s\\%s on computer %s."},
        ExactText{"LogEnd", 151, "Exited by user %s\\%s on computer %s."},
        ExactText{"Title", 131, "Quorvane File Cipher"},
        ExactText{"InvalidPassword", 135,
                  "Password is not valid.\n\nPlease re-enter a valid password or cancel the "
                  "dialog."},
        ExactText{"InvalidName", 195,
                  "Cannot rename file [%s]: Its name is invalid. It cannot contain any of the "
                  "following characters %s"},
        ExactText{"AlreadyOpen", 159,
                  "The file \u2018%s\u2019 is already open.\nPlease close the existing copy "
                  "before continuing."},
        ExactText{"AddCommand", 9001, "Add\nAdd File"},
        ExactText{"UpCommand", 9005, "One Level Up"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringTables, TranslationsDifferFromEnglishAndFollowThePrimaryLanguage) {
    EXPECT_EQ(LoadResString(182, kLangGerman),
              "Kann Datei [%s] nicht nach [%s] kopieren. Fehler [%d]");
    // The low ten bits of a language id name the primary language: 1031 is 0x0407, primary 7 for
    // German, and 1036 is 0x040C, primary 12 for French.
    EXPECT_EQ(LoadResString(182, 1031), LoadResString(182, kLangGerman));
    EXPECT_EQ(LoadResString(157, 1036), LoadResString(157, kLangFrench));
    EXPECT_NE(LoadResString(157, kLangFrench), LoadResString(157, kLangEnglish));
    EXPECT_NE(LoadResString(157, kLangGerman), LoadResString(157, kLangEnglish));
    // Languages without a table, and the neutral language, read English.
    for (uint16_t language : {uint16_t{1034}, uint16_t{0}, kLangNeutral, uint16_t{2057}}) {
        EXPECT_EQ(LoadResString(157, language), LoadResString(157, kLangEnglish)) << language;
    }
    // An unknown id gives an empty text in any of these languages, not an error.
    EXPECT_EQ(LoadResString(4242, kLangFrench), "");
    EXPECT_EQ(LoadResString(0, kLangEnglish), "");
}

TEST(StringTables, FormatResStringFillsTheTypedArguments) {
    EXPECT_EQ(FormatResString(150, kLangEnglish, "CORP", "anna", "PC-7"),
              "Started by user CORP\\anna on computer PC-7.");
    // 5000000000 does not fit in 32 bits, so the expected text shows that the full 64-bit value is
    // printed.
    EXPECT_EQ(FormatResString(174, kLangEnglish, uint64_t{5000000000}, uint64_t{12}),
              "Insufficient drive space to complete this operation. Required 5000000000 bytes, "
              "available 12 bytes. ");
    EXPECT_EQ(FormatResString(201, kLangGerman, "a.doc", 2, 3), "a.doc (2 von 3)");
    // An unknown id leaves nothing to format; the argument is ignored and the result is empty.
    EXPECT_EQ(FormatResString(4242, kLangEnglish, 1), "");
}

// Fallback over small tables: French holds the block of ids 16-31 with entry 17 only,
// English holds that block fully and also the block of ids 32-47.
constexpr ResStringEntry kTestEnglish[] = {
    {16, u8"en16"}, {17, u8"en17"}, {18, u8"en18"}, {33, u8"en33"}};
constexpr ResStringEntry kTestFrench[] = {{17, u8"fr17"}};
constexpr ResStringTable kTestTables[] = {{kLangEnglish, kTestEnglish}, {kLangFrench, kTestFrench}};

struct FallbackCase {
    const char* name;
    uint32_t id;
    uint16_t language;
    const char* expected;
};

class StringFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

// The language is settled by block of 16 ids, not by single id: the first table in the fallback
// order that holds the block answers, even if the entry itself is absent.
TEST_P(StringFallbackTest, FollowsLanguageThenNeutralThenEnglish) {
    EXPECT_EQ(LoadResStringFrom(kTestTables, GetParam().id, GetParam().language),
              GetParam().expected);
}

// Id 18 in French is empty although English has "en18", because French holds the block 16-31
// through its entry 17. Id 33 lies in block 32-47, which French lacks, so English answers. Id 48
// is in no table's block, and id 19 is in the English block without an entry; both give "".
INSTANTIATE_TEST_SUITE_P(
    Cases, StringFallbackTest,
    ::testing::Values(FallbackCase{"OwnLanguage", 17, kLangFrench, "fr17"},
                      FallbackCase{"OtherFrenchSublanguage", 17, 1036, "fr17"},
                      FallbackCase{"BlockMissingFallsBackToEnglish", 33, kLangFrench, "en33"},
                      FallbackCase{"EntryMissingInAHeldBlockIsEmpty", 18, kLangFrench, ""},
                      FallbackCase{"LanguageWithoutTableReadsEnglish", 17, kLangGerman, "en17"},
                      FallbackCase{"UnknownLanguageReadsEnglish", 16, 1034, "en16"},
                      FallbackCase{"NeutralReadsEnglish", 17, kLangNeutral, "en17"},
                      FallbackCase{"MissingIdIsEmpty", 48, kLangEnglish, ""},
                      FallbackCase{"MissingIdInEnglishBlockIsEmpty", 19, kLangEnglish, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With no tables at all there is no English to fall back on, and the result is still an empty
// text.
TEST(StringFallback, NoTablesGiveEmptyText) {
    EXPECT_EQ(LoadResStringFrom({}, 17, kLangEnglish), "");
}

}  // namespace
