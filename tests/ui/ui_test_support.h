// Helpers of the window tests: waiting through the event loop, small files and containers
// made by the engine, keyboard and focus helpers for the dialogs, and the fixture of the
// password-taking dialogs over two containers of different passwords.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/file_entry.h"
#include "session/scripted_ui.h"
#include "support/temp_folder.h"

class QLineEdit;
class QPushButton;
class QWidget;

// How long a wait through the event loop may take by default.
inline constexpr int kUiWaitTimeoutMs = 15000;

// Runs the event loop until pred holds or the time is up; whether pred held.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = kUiWaitTimeoutMs);

// Creates or truncates the file with text; whether the write succeeded.
bool WriteText(const std::string& path, const std::string& text);

// Encrypts the plain file into the flat container target under password, then removes the
// plain file and clears the engine's password list. The engine's result (1 when done).
int EncryptIntoContainer(const std::string& plain, const std::string& target, const char* password);

// The whole contents of a file (empty when it cannot be read).
std::string ReadFileText(const std::string& path);

// Every regular file below a folder, as sorted paths relative to it (none when it is missing).
std::vector<std::string> RegularFilesBelow(const std::string& folder);

// The entry of a path with its attributes read from the file system.
FileEntry EntryOf(const std::string& path);

// The widget Tab moves to from w: the next in the focus chain that takes Tab focus and is not
// a part of w.
QWidget* NextTabStop(QWidget* w);

// Types text into an edit (replacing what it held) and presses OK.
void Submit(QLineEdit* edit, QPushButton* ok, const QString& text);

// The passwords of the two containers of PasswordPairTest.
inline constexpr const char* kAlpha = "Alpha-Pass-1";
inline constexpr const char* kBravo = "Bravo-Pass-2";

// Two flat containers of short texts, alpha.txt.zkc under kAlpha and bravo.txt.zkc under
// kBravo, in English with no password known; the boxes go to a scripted interface.
class PasswordPairTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void TearDown() override;

    // Resets the language and the known passwords, then makes the two containers in
    // folder, their plain texts written to scratch first.
    void MakeContainers(const std::string& scratch, const std::string& folder);

    std::string alpha_;
    std::string bravo_;
    std::vector<FileEntry> files_;
    std::vector<std::string> remembered_;
    ScriptedUserInterface boxes_;
};

// A flat-format English drive in a temporary folder with the folders Docs and Archive and the
// containers a.txt ("alpha plain text") and Docs/inner.txt ("inner plain text") under the
// password given to the constructor; TMPDIR points into the test's folder. TearDown removes
// the private temporary folder and restores the drive, the format, TMPDIR and the passwords.
class DriveContainersTest : public ::testing::Test {
  protected:
    explicit DriveContainersTest(const char* password) : password_(password) {}

    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Encrypts text into the flat container at path under the fixture's password.
    void Container(const std::string& path, const std::string& text);

    const char* password_;
    zkafe::test::TempFolder root_;
    std::string drive_;
    std::string savedRoot_;
    bool savedReadOnly_ = false;
    bool savedFlat_ = false;
    std::optional<std::string> savedTmpdir_;
    ScriptedUserInterface ui_;
};
