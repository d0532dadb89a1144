/*
 * Checks how folders are created, using real temporary folders, with the log and a scripted user
 * interface capturing what is reported. One test covers picking a free name, one the building of a
 * whole chain of folders, and one a single folder whose failure is shown to the user. Each test
 * makes its own temporary folder, so names taken in one don't affect another.
 */
#include "session/create_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "scripted_ui.h"
#include "session_test_support.h"

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the permission and set-id bits without the file type. A path that can't be read gives 0,
// which fails a comparison with 0700.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FolderCreation, CreateNewFolderTakesTheFirstFreeNumber) {
    SessionTempDir dir;
    std::string made;
    // Each success puts the full path in made. The bare name is tried first and numbering starts
    // at (1).
    ASSERT_TRUE(CreateNewFolder(dir.path(), &made));
    EXPECT_EQ(made, dir / "New Folder");
    ASSERT_TRUE(CreateNewFolder(dir.path(), &made));
    EXPECT_EQ(made, dir / "New Folder (1)");
    // A file of the next name is taken too.
    WriteTextFile(dir / "New Folder (2)", "");
    ASSERT_TRUE(CreateNewFolder(dir.path(), &made));
    EXPECT_EQ(made, dir / "New Folder (3)");
    EXPECT_TRUE(std::filesystem::is_directory(made));
    EXPECT_FALSE(CreateNewFolder(dir / "missing", &made));
}

TEST(FolderCreation, MakeDirRecursiveCreatesTheFolderPartOnly) {
    SessionTempDir dir;
    LogCapture log;
    const std::string file = dir / "a/b/c/file.txt";
    ASSERT_TRUE(MakeDirRecursive(file, true));
    EXPECT_TRUE(Exists(dir / "a/b/c"));
    EXPECT_FALSE(Exists(file));
    // Folders made for decrypted copies are private to the user.
    for (const char* f : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir / f), 0700u) << f;
    EXPECT_TRUE(log.Contains("[MakeDirRecursive]* Directory \"" + file + "\" is created"));

    // Everything exists: true and nothing changes.
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0750), 0);
    // The trailing slash makes c part of the folders; without it, c would be taken as a file name.
    EXPECT_TRUE(MakeDirRecursive(dir / "a/b/c/", false));
    EXPECT_EQ(ModeOf(dir / "a"), 0750u);

    // A file where a folder should be.
    WriteTextFile(dir / "plain", "");
    EXPECT_FALSE(MakeDirRecursive(dir / "plain/sub/x", false));
    EXPECT_TRUE(log.Contains("[MakeDirRecursive]* Create directory [" + dir / "plain" +
                             "] failed to for path [" + dir / "plain/sub/x" + "]. Error: "));
    EXPECT_FALSE(MakeDirRecursive("", false));
    EXPECT_TRUE(log.Contains("[MakeDirRecursive]* MakeDirRecursive() failed for path "));
}

TEST(FolderCreation, CreateFolderFailureShowsString184) {
    SessionTempDir dir;
    LogCapture log;
    ScriptedUserInterface ui;
    EXPECT_TRUE(CreateFolder(dir / "new", ui));
    EXPECT_TRUE(ui.boxes().empty());
    // The parent is missing, and CreateFolder makes only the last level, so this fails.
    const std::string bad = dir / "missing/new";
    EXPECT_FALSE(CreateFolder(bad, ui));
    ASSERT_EQ(ui.boxes().size(), 1u);
    EXPECT_EQ(ui.boxes()[0].stringId, 184u);
    EXPECT_EQ(ui.boxes()[0].text, "Failed to create directory \"" + bad + "\"");
    EXPECT_TRUE(log.Contains("Failed to create directory [" + bad + "]. Error: "));
}

}  // namespace
