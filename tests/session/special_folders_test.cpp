/*
 * Checks how special folder names are recognised and turned into paths. The first test runs three
 * name predicates over one table. The second resolves names in temporary home and configuration
 * folders, before and after a user-dirs.dirs file exists there, so its steps depend on their
 * order.
 */
#include "session/special_folders.h"

#include <gtest/gtest.h>

#include <string>

#include "session_test_support.h"

namespace {

TEST(SpecialFolders, NamesMatchALeadingPart) {
    struct Row {
        const char* text;
        bool desktop, computer, documents;
    };
    // "My Docs" parts from "My Documents" at its seventh character, so it matches nothing, while
    // "My" begins two names.
    const Row rows[] = {
        {"", true, true, true},
        {"Desk", true, false, false},
        {"Desktop", true, false, false},
        {"Desktops", true, false, false},  // only the first seven characters count
        {"desktop", false, false, false},  // case-sensitive
        {"My", false, true, true},
        {"My Computer", false, true, false},
        {"My Documents", false, false, true},
        {"My Docs", false, false, false},
        {"Documents", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(IsDesktopName(row.text), row.desktop);
        EXPECT_EQ(IsMyComputerName(row.text), row.computer);
        EXPECT_EQ(IsMyDocumentsName(row.text), row.documents);
    }
}

TEST(SpecialFolders, ResolveFromTheUserDirectories) {
    SessionTempDir home, config;
    // Declared after the folders, so the overrides end before the folders are removed.
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv configEnv("XDG_CONFIG_HOME", config.path());
    // Without a user-dirs file: the usual names in the home folder.
    std::string path = "Desktop";
    EXPECT_TRUE(ResolveSpecialFolder(&path));
    EXPECT_EQ(path, home / "Desktop");
    path = "My Documents";
    EXPECT_TRUE(ResolveSpecialFolder(&path));
    EXPECT_EQ(path, home / "Documents");

    // The relative entry must be passed over for the indented one below it, whose escaped quotes
    // are unescaped and final slash dropped.
    WriteTextFile(config / "user-dirs.dirs",
                  "# written by xdg-user-dirs-update\n"
                  "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                  "XDG_DOCUMENTS_DIR=\"relative/ignored\"\n"
                  "  XDG_DOCUMENTS_DIR=\"/srv/docs of \\\"ann\\\"/\"\n"
                  "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    struct Row {
        const char* text;
        std::string resolved;
    };
    // The empty text fits all three names, yet the desktop wins; the last two texts succeed
    // unchanged.
    const Row rows[] = {
        {"Desktop", home / "Bureau"},   {"Desk", home / "Bureau"},
        {"", home / "Bureau"},          {"My Documents", "/srv/docs of \"ann\""},
        {"My Computer", "My Computer"}, {"/some/folder", "/some/folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        path = row.text;
        EXPECT_TRUE(ResolveSpecialFolder(&path));
        EXPECT_EQ(path, row.resolved);
    }
    SpecialFolderInfo info;
    ASSERT_TRUE(GetSpecialFolderInfo(kCsidlDesktop, &info));
    EXPECT_EQ(info.path, home / "Bureau");
    // Reusing info also proves that the desktop path from the call before is cleared.
    ASSERT_TRUE(GetSpecialFolderInfo(kCsidlDrives, &info));
    EXPECT_TRUE(info.path.empty());
    EXPECT_FALSE(GetSpecialFolderInfo(0x1234, &info));
}

}  // namespace
