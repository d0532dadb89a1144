#include "session/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "session/file_system_type.h"
#include "session_test_support.h"

TEST(FileSystemNames, WindowsFileSystemsRefuseWhatWindowsCannotOpenOthersOnlyTheSlash) {
    constexpr unsigned long kExt4 = 0xEF53;
    for (const unsigned long type : {kFileSystemMsdos, kFileSystemExfat, kFileSystemNtfs}) {
        EXPECT_EQ(RefusedNameCharactersOfType(type), "\\/:*?\"<>|");
    }
    EXPECT_EQ(RefusedNameCharactersOfType(kExt4), "/");
    struct Row {
        const char* name;
        bool onWindows;  // FAT, exFAT and NTFS alike
        bool onExt4;
    };
    const Row rows[] = {
        {"report.txt", true, true}, {"a:b", false, true},     {"a\\b", false, true},
        {"why?", false, true},      {"x|y", false, true},     {"tab\there", false, true},
        {"a/b", false, false},      {"", false, false},       {".", false, false},
        {"..", false, false},       {"...", false, true},     {"été", true, true},
        {"ends.", false, true},     {"ends ", false, true},   {" starts", true, true},
        {"CON", false, true},       {"con.txt", false, true}, {"Nul .tar.gz", false, true},
        {"AUX", false, true},       {"prn.", false, true},    {"COM1", false, true},
        {"lpt9.log", false, true},  {"COM0", true, true},     {"COM10", true, true},
        {"CONSOLE", true, true},    {"x.CON", true, true},    {".con", true, true},
    };
    for (const Row& row : rows) {
        for (const unsigned long type : {kFileSystemMsdos, kFileSystemExfat, kFileSystemNtfs}) {
            EXPECT_EQ(IsValidNameOfType(type, row.name), row.onWindows) << row.name << " " << type;
        }
        EXPECT_EQ(IsValidNameOfType(kExt4, row.name), row.onExt4) << row.name;
    }
    EXPECT_FALSE(IsValidNameOfType(kExt4, std::string_view("a\0b", 3)));
    EXPECT_TRUE(NamesEqualIgnoringCase("Straße.TXT", "straße.txt"));
    EXPECT_TRUE(NamesEqualIgnoringCase("ÉTÉ", "été"));
    EXPECT_FALSE(NamesEqualIgnoringCase("a.txt", "b.txt"));
    // A folder on this machine's own file system refuses only the separator.
    SessionTempDir dir;
    EXPECT_EQ(RefusedNameCharacters(dir.path()), "/");
    EXPECT_TRUE(IsValidNameIn(dir.path(), "a:b"));
}
