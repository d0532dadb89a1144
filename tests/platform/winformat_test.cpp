/*
 * Runs a table of printf-style formats through WinFormatV and compares each result with the text
 * expected under Windows rules, where long has 32 bits and I64 marks 64-bit values. Arguments
 * travel as a vector of typed FmtArg values, so the formatter can convert a mismatched argument or
 * notice a missing one. Two further tests go through the WinFormat template, which takes the
 * arguments directly.
 */
#include "platform/winformat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zkplat {
namespace {

struct FormatCase {
    const char* name;
    const char* format;
    // Taken in order by the conversions; a star for width or precision takes one as well, before
    // the value it applies to.
    std::vector<FmtArg> args;
    const char* expected;
};

class WinFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(WinFormatTest, FormatsLikeTheWindowsRunTime) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(WinFormatV(c.format, c.args), c.expected) << "format: " << c.format;
}

// Worked values: 70000 as a short is 70000 - 65536 = 4464, 257 as a char is 1, and 0x100000005 as
// a 32-bit long is 5. In "%*d|%-*s|%.*s" the arguments pair up as width 6 with 42, width 4 with
// "ab" and precision 2 with "xyz". A negative star width of -4 means left-aligned in 4 columns.
// Width and precision of strings count characters, so a two-byte letter fills one column.
const FormatCase kCases[] = {
    // Integers without I64/ll are 32-bit, long included.
    {"HexOfNegativeIs32Bit", "%08x", {-2}, "fffffffe"},
    {"DecimalOfAllOnesIsMinusOne", "%d", {0xFFFFFFFFu}, "-1"},
    {"LongIs32Bit", "%ld", {int64_t{0x100000005}}, "5"},
    {"UnsignedOfMinusOne", "%u", {-1}, "4294967295"},
    {"I32Truncates", "%I32x", {uint64_t{0x1FFFFFFFF}}, "ffffffff"},
    {"ShortTruncates", "%hd|%hu", {70000, -1}, "4464|65535"},
    {"CharSizeTruncates", "%hhu|%hhd", {257, 255}, "1|-1"},
    // 64-bit conversions.
    {"I64uMax", "%I64u", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
    {"I64dMin", "%I64d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
    {"LongLong",
     "%lld|%llX",
     {int64_t{-5000000000}, uint64_t{0x123456789ABCDEF}},
     "-5000000000|123456789ABCDEF"},
    {"I64OfNegativeAsUnsigned", "%I64u", {-1}, "18446744073709551615"},
    // Flags, width and precision.
    {"WidthAndFlags",
     "[%5d|%-5d|%05d|%.3d|%+d|% d|%+05d]",
     {42, 42, 42, 7, 5, 5, -3},
     "[   42|42   |00042|007|+5| 5|-0003]"},
    {"ZeroPrecisionOfZero", "[%.0d]", {0}, "[]"},
    {"StarWidthAndPrecision", "[%*d|%-*s|%.*s]", {6, 42, 4, "ab", 2, "xyz"}, "[    42|ab  |xy]"},
    {"NegativeStarWidthLeftAligns", "[%*d]", {-4, 7}, "[7   ]"},
    {"AlternateForms", "%#x %#o %#X %#x", {255, 8, 0xAB, 0}, "0xff 010 0XAB 0"},
    {"StringPrecisionAndWidth", "[%5.2s|%-6s]", {"xyz", "ab"}, "[   xy|ab    ]"},
    {"WidthCountsCharactersOfUtf8",
     "[%-4s|%3s]",
     {"\xC3\xA9", "\xE2\x82\xAC"},
     "[\xC3\xA9   |  \xE2\x82\xAC]"},
    {"PrecisionNeverSplitsACharacter", "[%.2s]", {"a\xC3\xA9z"}, "[a\xC3\xA9]"},
    // Every string specifier takes UTF-8.
    {"StringSpecifiers", "%s|%ws|%S|%ls|%hs", {"a", "b", "c", "\xC3\xA9", "e"}, "a|b|c|\xC3\xA9|e"},
    {"CountedStrings", "%wZ and %Z", {"name", "x"}, "name and x"},
    {"NullString", "%s", {static_cast<const char*>(nullptr)}, "(null)"},
    {"Characters",
     "%c%c%wc%C",
     {'A', 0x42, 0x20AC, 0x41},
     "AB\xE2\x82\xAC"
     "A"},
    {"Percent", "100%% of %d", {3}, "100% of 3"},
    {"Pointer", "%p", {reinterpret_cast<const void*>(0x1234)}, "0000000000001234"},
    {"Floating",
     "%.2f|%e|%g|%5.1f",
     {3.14159, 12345.678, 0.0001, 2.5},
     "3.14|1.234568e+04|0.0001|  2.5"},
    // Mismatched arguments are converted, never undefined.
    {"IntegerToFloat", "%.1f", {2}, "2.0"},
    {"FloatToInteger", "%d", {-7.9}, "-7"},
    {"StringToInteger", "%d|%x", {"12", "ff"}, "0|0"},
    {"IntegerToString", "%s|%s", {-12, 7u}, "-12|7"},
    {"ArgumentTextIsNeverAFormat", "[%s]", {"%s%d%n"}, "[%s%d%n]"},
    // Missing arguments format as nothing; unknown conversions stay as written.
    {"MissingArguments", "a%db%sc%5d", {}, "abc"},
    {"MissingAfterSome", "%d-%d-%s", {1}, "1--"},
    {"MissingStarArgument", "[%*d]", {}, "[]"},
    {"UnknownConversionIsLiteral", "%q%d%y", {5}, "%q5%y"},
    {"WriteBackIsNeverDone", "%n%d", {5}, "%n5"},
    {"TrailingPercent", "50%", {}, "50%"},
    {"IncompleteSpecifier", "x%-5", {1}, "x%-5"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WinFormatTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST(WinFormat, HugeWidthIsClampedNotAllocated) {
    // The whole field is limited to 65536 characters: 65535 spaces of padding and then the digit,
    // which shows that the value survives the clamp.
    const std::string text = WinFormat("%99999999999d", 1);
    EXPECT_EQ(text.size(), 65536u);
    EXPECT_EQ(text.back(), '1');
}

TEST(WinFormat, TypedTemplateTakesStdStrings) {
    const std::string name = "report.doc";
    // The byte count needs I64: its low 32 bits alone would print as 705032704.
    EXPECT_EQ(WinFormat("File %ws: %I64u bytes, error %d", name, uint64_t{5000000000}, 5),
              "File report.doc: 5000000000 bytes, error 5");
}

}  // namespace
}  // namespace zkplat
