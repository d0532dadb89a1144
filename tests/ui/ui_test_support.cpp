/*
 * Puts files and process-wide state in place for window tests and takes them away again. A text
 * goes into a plain file first, the engine encrypts that into a container, and the plain file is
 * removed. Both fixtures set up the engine's server key once per suite, before any test encrypts.
 * The drive, the format, the password list and TMPDIR outlive a single test, so teardown has to
 * restore or clear them.
 */
#include "ui_test_support.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_module.h"
#include "app/log.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "session/file_attributes.h"
#include "session/file_delete.h"
#include "session/password_manager.h"
#include "session/session.h"

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0, and one that comes true during the last wait still counts. Each round runs a local
// event loop for about 10 ms so that timers and queued signals proceed; a plain sleep would stall
// the work being waited for.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return out.good();
}

int EncryptIntoContainer(const std::string& plain, const std::string& target,
                         const char* password) {
    const int result = zkafe::ZkFsEncryptFile(plain.c_str(), target.c_str(), password, nullptr,
                                              nullptr, nullptr, false);
    // Removed whatever the result, so a caller that tries again has to write the plain text anew.
    std::filesystem::remove(plain);
    zkafe::ClearPasswords();
    return result;
}

FileEntry EntryOf(const std::string& path) {
    FileEntry entry{path, {}};
    GetFileAttributeData(path, &entry.data);
    return entry;
}

QWidget* NextTabStop(QWidget* w) {
    // The focus chain is a ring, so the walk ends on coming back to w.
    for (QWidget* next = w->nextInFocusChain(); next != nullptr && next != w;
         next = next->nextInFocusChain()) {
        if ((next->focusPolicy() & Qt::TabFocus) != 0 && !w->isAncestorOf(next)) return next;
    }
    return nullptr;
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> RegularFilesBelow(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code error;
    if (!fs::exists(folder, error)) return files;
    for (const auto& item : fs::recursive_directory_iterator(folder, error)) {
        if (item.is_regular_file()) files.push_back(fs::relative(item.path(), folder).string());
    }
    // Directory iteration has no fixed order. Sorted, b.txt and Docs/a.txt come back as
    // Docs/a.txt, b.txt, since capitals sort first.
    std::sort(files.begin(), files.end());
    return files;
}

void Submit(QLineEdit* edit, QPushButton* ok, const QString& text) {
    // Typed keys are inserted into the text already there, so the edit is emptied first.
    edit->clear();
    QTest::keyClicks(edit, text);
    QTest::mouseClick(ok, Qt::LeftButton);
}

void PasswordPairTest::SetUpTestSuite() {
    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
}

void PasswordPairTest::TearDown() {
    zkafe::ClearPasswords();
}

// Both folders must exist already, because writing a file does not create them.
void PasswordPairTest::MakeContainers(const std::string& scratch, const std::string& folder) {
    theApp.uiLanguage = kLangEnglish;
    CPasswordManager::Initialize(kLangEnglish);
    zkafe::ClearPasswords();
    const auto container = [&](const std::string& name, const char* password) {
        const std::string plain = (std::filesystem::path(scratch) / name).string();
        WriteText(plain, "contents of " + name + "\n");
        const std::string target = (std::filesystem::path(folder) / (name + ".zkc")).string();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a lambda that
        // returns a value.
        EXPECT_EQ(EncryptIntoContainer(plain, target, password), 1);
        return target;
    };
    alpha_ = container("alpha.txt", kAlpha);
    bravo_ = container("bravo.txt", kBravo);
    // The entries come last, as their attributes are read from the finished containers.
    files_ = {EntryOf(alpha_), EntryOf(bravo_)};
}

void DriveContainersTest::SetUpTestSuite() {
    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
}

void DriveContainersTest::SetUp() {
    namespace fs = std::filesystem;
    savedRoot_ = theApp.driveRoot;
    savedReadOnly_ = theApp.driveReadOnly;
    savedFlat_ = theApp.flatFormat;
    theApp.flatFormat = true;
    theApp.uiLanguage = kLangEnglish;
    // The private temporary folder goes under this test's folder.
    const char* tmpdir = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer from getenv. An empty optional keeps an
    // unset TMPDIR apart from one set to nothing.
    savedTmpdir_ = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
    fs::create_directories(root_.path() / "tmp");
    setenv("TMPDIR", (root_.path() / "tmp").c_str(), 1);
    theApp.RegisterClipboardFormats();
    drive_ = (root_.path() / "drive").string();
    fs::create_directories(drive_ + "/Docs");
    fs::create_directories(drive_ + "/Archive");
    Container(drive_ + "/a.txt", "alpha plain text");
    Container(drive_ + "/Docs/inner.txt", "inner plain text");
    theApp.SetDrive(drive_, false);
    zkafe::ClearPasswords();
}

void DriveContainersTest::TearDown() {
    // The temporary folder goes first, while the test's own drive and TMPDIR are still in force.
    const std::string temp = theApp.GetTempFolderPath();
    if (!temp.empty()) DeletePath(temp, nullptr);
    theApp.SetDrive(savedRoot_, savedReadOnly_);
    theApp.flatFormat = savedFlat_;
    if (savedTmpdir_) {
        setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    zkafe::ClearPasswords();
    theSession.rememberedPasswords.clear();
}

void DriveContainersTest::Container(const std::string& path, const std::string& text) {
    const std::string plain = (root_.path() / "plain.tmp").string();
    WriteText(plain, text);
    // A failure leaves only this function: SetUp runs on, and plain.tmp stays until the next call
    // overwrites it.
    ASSERT_EQ(zkafe::ZkFsEncryptFile(plain.c_str(), path.c_str(), password_, nullptr, nullptr,
                                     nullptr, false),
              1);
    std::filesystem::remove(plain);
}
