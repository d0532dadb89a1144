// The file-browsing dialogs on real folders and containers: Decrypt Files refuses the
// source folder as destination, asks for each missing password and passes an empty one
// at once when every password is known; Add Files starts at the remembered folder or the
// Desktop, enables OK by its rule and returns the chosen plain files with the password.
#include "ui/dialogs/file_dialogs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "app/log.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "session/file_entry.h"
#include "session/password_manager.h"
#include "session/scripted_ui.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"
#include "ui/dialogs/path_field.h"
#include "ui/list/dir_combo.h"
#include "ui/list/file_list.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zkafe::test::ScopedEnv;

namespace {

// The names the list shows, in row order.
std::vector<std::string> ListNames(const CFileListVievCtrl& list) {
    std::vector<std::string> names;
    for (int row = 0; row < list.Model()->rowCount(); ++row) {
        names.push_back(list.Model()->LabelAt(row).toStdString());
    }
    return names;
}

// Makes exactly the rows with these labels selected.
void SelectNames(CFileListVievCtrl& list, const std::set<std::string>& names) {
    list.clearSelection();
    for (int row = 0; row < list.Model()->rowCount(); ++row) {
        if (names.count(list.Model()->LabelAt(row).toStdString()) == 0) continue;
        list.selectionModel()->select(list.Model()->index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

class FileDialogTest : public PasswordPairTest {
  protected:
    void SetUp() override {
        source_ = root_.path() / "source";
        destination_ = root_.path() / "destination";
        fs::create_directories(source_);
        fs::create_directories(destination_);
        MakeContainers(root_.path().string(), source_.string());
    }

    static std::string Slash(const fs::path& path) { return path.string() + "/"; }

    zkafe::test::TempFolder root_;
    fs::path source_;
    fs::path destination_;
};

TEST_F(FileDialogTest, DecryptFilesRefusesTheSourceFolder) {
    std::string last = source_.string();
    CZKExtractFilesDialog dialog(nullptr, boxes_, files_, last, remembered_, 10ms);
    EXPECT_EQ(dialog.SourceFolder(), Slash(source_));
    EXPECT_EQ(last, Slash(source_));
    EXPECT_FALSE(dialog.OkButton()->isEnabled());

    fs::create_directory_symlink(source_, root_.path() / "link-to-source");
    const struct {
        std::string shown;
        bool enabled;
    } rows[] = {
        {destination_.string(), true},
        {source_.string() + "/./", false},
        {(root_.path() / "link-to-source").string(), false},  // the same folder
        {root_.path().string(), true},
        {kMyComputerPath, false},  // no folder to write into
        {Slash(destination_), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        dialog.NavigateTo(row.shown, true);
        EXPECT_EQ(dialog.OkButton()->isEnabled(), row.enabled);
    }
    // The browser's folder is the remembered one.
    EXPECT_EQ(last, Slash(destination_));
    // Back and forward set OK for the folder they show.
    dialog.OnBack();
    EXPECT_FALSE(dialog.OkButton()->isEnabled());  // My Computer again
    dialog.OnForward();
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
}

TEST_F(FileDialogTest, DecryptFilesAsksForEachPasswordThenGivesTheDestination) {
    std::string last = destination_.string();
    CZKExtractFilesDialog dialog(nullptr, boxes_, files_, last, remembered_, 20ms);
    EXPECT_EQ(dialog.FileList()->topLevelItemCount(), 2);
    QSignalSpy checked(&dialog, &CZKExtractFilesDialog::attemptChecked);
    std::vector<bool> openAfter;
    QObject::connect(&dialog, &CZKExtractFilesDialog::attemptChecked, &dialog, [&](bool) {
        openAfter.push_back(dialog.isVisible());
        const char* next[] = {kAlpha, kBravo};
        if (checked.size() <= 2) {
            Submit(dialog.PasswordEdit(), dialog.OkButton(),
                   QString::fromLatin1(next[checked.size() - 1]));
        }
    });
    // First an empty password while the files still need theirs.
    QTimer::singleShot(0, &dialog, [&] { QTest::mouseClick(dialog.OkButton(), Qt::LeftButton); });
    QTimer::singleShot(10000, &dialog, [&] { dialog.reject(); });  // a guard, never reached

    std::string destination;
    EXPECT_EQ(dialog.Run(&destination), kIdOk);
    EXPECT_EQ(destination, Slash(destination_));
    ASSERT_EQ(checked.size(), 3);
    EXPECT_FALSE(checked.at(0).at(0).toBool());
    EXPECT_TRUE(checked.at(1).at(0).toBool());
    EXPECT_TRUE(checked.at(2).at(0).toBool());
    // The right first password left the dialog open for the second file.
    EXPECT_EQ(openAfter, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(boxes_.BoxIds(), (std::vector<uint32_t>{kIdsPasswordNotValid}));
    EXPECT_EQ(remembered_, (std::vector<std::string>{kAlpha, kBravo}));
    EXPECT_EQ(zkafe::KnownPasswords().size(), 2u);
}

TEST_F(FileDialogTest, DecryptFilesPassesAnEmptyPasswordAtOnceWhenAllAreKnown) {
    remembered_ = {kAlpha, kBravo};
    std::string last = destination_.string();
    // A pause this long would fail the test: the empty password must not wait.
    CZKExtractFilesDialog dialog(nullptr, boxes_, files_, last, remembered_, 60s);
    dialog.show();
    // Every password is known, yet the dialog waits for OK.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_TRUE(dialog.FileList()->IsKnown(0));
    EXPECT_TRUE(dialog.FileList()->IsKnown(1));

    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.IsPausing());
    EXPECT_EQ(dialog.result(), kIdOk);
    EXPECT_EQ(dialog.Destination(), Slash(destination_));
    EXPECT_TRUE(boxes_.boxes().empty());
    EXPECT_EQ(remembered_.size(), 2u);
}

TEST_F(FileDialogTest, AddFilesReturnsTheChosenFilesAndThePassword) {
    const fs::path folder = root_.path() / "plain";
    fs::create_directories(folder / "sub");
    WriteText((folder / "one.txt").string(), "one");
    WriteText((folder / "two.txt").string(), "two");
    fs::copy_file(alpha_, folder / "secret.zkc");

    std::string last = folder.string();
    CZKAddFilesDialog dialog(nullptr, boxes_, last);
    CFileListVievCtrl& list = *dialog.FileList();
    ASSERT_TRUE(WaitUntil([&] { return !list.IsLoading(); }, 10000));
    // Filter mode 1: folders and plain files, no container.
    std::vector<std::string> names = ListNames(list);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "sub", "two.txt"}));
    EXPECT_EQ(list.selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(dialog.PasswordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.RepeatEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.OkButton()->accessibleName(), "OK");
    EXPECT_EQ(dialog.CancelButton()->accessibleName(), "Cancel");
    EXPECT_EQ(NextTabStop(dialog.FileList()), dialog.PasswordEdit());
    EXPECT_EQ(NextTabStop(dialog.PasswordEdit()), dialog.RepeatEdit());
    EXPECT_EQ(NextTabStop(dialog.RepeatEdit()), dialog.OkButton());

    // OK needs two equal non-empty passwords and a plain file among the selection.
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    QTest::keyClicks(dialog.PasswordEdit(), "Strong-Pass-7");
    QTest::keyClicks(dialog.RepeatEdit(), "Strong-Pass-7");
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    SelectNames(list, {"sub"});
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    SelectNames(list, {"one.txt", "sub", "two.txt"});
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    QTest::keyClick(dialog.RepeatEdit(), Qt::Key_Backspace);
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    QTest::keyClicks(dialog.RepeatEdit(), "7");
    EXPECT_TRUE(dialog.OkButton()->isEnabled());

    QTimer::singleShot(0, &dialog, [&] { QTest::mouseClick(dialog.OkButton(), Qt::LeftButton); });
    QTimer::singleShot(10000, &dialog, [&] { dialog.reject(); });  // a guard, never reached
    std::vector<FileEntry> files;
    std::string password;
    EXPECT_EQ(dialog.Run(&files, &password), kIdOk);
    std::set<std::string> paths;
    for (const FileEntry& file : files) paths.insert(file.path);
    EXPECT_EQ(paths, (std::set<std::string>{(folder / "one.txt").string(),
                                            (folder / "two.txt").string()}));
    EXPECT_EQ(password, "Strong-Pass-7");
    EXPECT_EQ(last, Slash(folder));
    EXPECT_TRUE(boxes_.boxes().empty());
}

TEST_F(FileDialogTest, AddFilesStartsAtTheDesktopAndRefusesAWeakPassword) {
    const fs::path home = root_.path() / "home";
    fs::create_directories(home / "Desktop");
    WriteText((home / "Desktop" / "note.txt").string(), "note");
    ScopedEnv homeEnv("HOME", home.string());
    ScopedEnv configEnv("XDG_CONFIG_HOME", (home / ".config").string());

    std::string last;
    CZKAddFilesDialog dialog(nullptr, boxes_, last);
    EXPECT_EQ(last, Slash(home / "Desktop"));
    CFileListVievCtrl& list = *dialog.FileList();
    ASSERT_TRUE(WaitUntil([&] { return !list.IsLoading(); }, 10000));
    ASSERT_EQ(ListNames(list), (std::vector<std::string>{"note.txt"}));
    dialog.show();

    SelectNames(list, {"note.txt"});
    QTest::keyClicks(dialog.PasswordEdit(), "weakpass");
    Submit(dialog.RepeatEdit(), dialog.OkButton(), "weakpass");
    ASSERT_EQ(boxes_.boxes().size(), 1u);
    EXPECT_EQ(boxes_.boxes()[0].text, CPasswordManager::Message());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_TRUE(dialog.SelectedFiles().empty());
}

// The Add Files browser over a home without a Desktop folder: it starts at home and creates
// nothing, shows a link to a folder as a folder (entered where it points), never renames the user's
// files, finds a typed name, and shows a new folder from its top.
TEST_F(FileDialogTest, AddFilesBrowsesLocalFoldersWithoutChangingThem) {
    const fs::path home = root_.path() / "home";
    fs::create_directories(home / "real");
    for (int i = 0; i < 60; ++i)
        WriteText((home / "real" / std::string("f").append(std::to_string(100 + i))).string(), "x");
    fs::create_directory_symlink(home / "real", home / "linked");
    for (const char* name : {"alpha.txt", "beta.txt", "gamma.txt"}) {
        WriteText((home / name).string(), name);
    }
    for (int i = 0; i < 60; ++i)
        WriteText((home / std::string("z").append(std::to_string(100 + i))).string(), "z");
    ScopedEnv homeEnv("HOME", home.string());
    ScopedEnv configEnv("XDG_CONFIG_HOME", (home / ".config").string());

    std::string last = Slash(root_.path() / "gone");  // a remembered folder no longer there
    CZKAddFilesDialog dialog(nullptr, boxes_, last);
    EXPECT_EQ(last, Slash(home));
    EXPECT_FALSE(fs::exists(home / "Desktop"));
    EXPECT_FALSE(fs::exists(root_.path() / "gone"));
    CFileListVievCtrl& list = *dialog.FileList();
    ASSERT_TRUE(WaitUntil([&] { return !list.IsLoading(); }, 10000));
    dialog.resize(500, 300);
    dialog.show();

    const auto rowOf = [&](const std::string& name) {
        const std::vector<std::string> names = ListNames(list);
        const auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    };
    const int linked = rowOf("linked");
    ASSERT_GE(linked, 0);
    EXPECT_TRUE(list.ItemAt(linked)->isFolder);
    EXPECT_TRUE(list.Model()->index(linked, kFileListColumnSize).data().toString().isEmpty());
    EXPECT_LT(linked, rowOf("alpha.txt"));  // folders first

    // No rename: not by F2, not by a click on the selected row, not by RenameItem.
    const int alpha = rowOf("alpha.txt");
    list.setFocus();
    list.setCurrentIndex(list.Model()->index(alpha, 0));
    QTest::keyClick(&list, Qt::Key_F2);
    EXPECT_FALSE(list.IsEditingName());
    EXPECT_EQ(list.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(list.RenameItem(alpha));
    EXPECT_FALSE(list.IsEditingName());
    EXPECT_TRUE(fs::exists(home / "alpha.txt"));

    // Type-to-find.
    QTest::keyClicks(&list, "gam");
    EXPECT_EQ(list.currentIndex().row(), rowOf("gamma.txt"));

    // A new folder starts at its top.
    list.scrollToBottom();
    ASSERT_GT(list.verticalScrollBar()->value(), 0);
    dialog.OnFolderActivated(list.ItemAt(linked)->entry.path);
    ASSERT_TRUE(WaitUntil([&] { return !list.IsLoading() && list.Model()->rowCount() == 60; }));
    EXPECT_EQ(dialog.GetCurrentFolder(), Slash(fs::canonical(home / "real")));
    EXPECT_EQ(list.verticalScrollBar()->value(), 0);
}

TEST_F(FileDialogTest, DecryptFilesNeverOffersAFolderThatIsNotThere) {
    const fs::path home = root_.path() / "home";
    fs::create_directories(home);
    ScopedEnv homeEnv("HOME", home.string());
    ScopedEnv configEnv("XDG_CONFIG_HOME", (home / ".config").string());

    std::string last;
    CZKExtractFilesDialog dialog(nullptr, boxes_, files_, last, remembered_, 10ms);
    EXPECT_EQ(last, Slash(home));
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    dialog.NavigateTo((home / "Desktop").string(), true);
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    EXPECT_FALSE(dialog.IsAllowedDestination(Slash(home / "Desktop")));
    EXPECT_FALSE(fs::exists(home / "Desktop"));
}

}  // namespace

namespace {

// Waits until the dialog's folder list shows folder, loaded.
bool ShowsFolder(const CFileListVievCtrl& list, const fs::path& folder) {
    return WaitUntil(
        [&] { return !list.IsLoading() && list.CurrentFolder() == folder.string() + "/"; });
}

// The path field of the file dialogs, from the keyboard only: Ctrl+L opens it with the folder
// shown, "/" and "~" typed in the list open it with that character, Return goes to the folder
// typed and back to the list, a text that names no folder stays with a message (the dialog
// and its password stay), and Esc closes the field without closing the dialog.
TEST_F(FileDialogTest, ThePathFieldGoesToTheFolderTyped) {
    const fs::path home = root_.path() / "home";
    fs::create_directories(home / "Documents" / "inner");
    ScopedEnv homeVariable("HOME", home.string());
    std::string last = destination_.string();
    CZKExtractFilesDialog dialog(nullptr, boxes_, files_, last, remembered_, 10ms);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    CFileListVievCtrl* list = dialog.FolderList();
    CPathField* field = dialog.PathField();
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(field->isVisible());
    ASSERT_TRUE(ShowsFolder(*list, destination_));

    struct Row {
        const char* name;
        std::function<void()> open;  // the keys that open the field
        QString typed;               // typed after it opened
        fs::path expected;
    };
    const Row rows[] = {
        {"CtrlLThenAnAbsolutePath", [&] { QTest::keyClick(list, Qt::Key_L, Qt::ControlModifier); },
         QString::fromStdString((root_.path() / "source").string()), source_},
        {"TildeInTheList", [&] { QTest::keyClick(list, '~'); }, QStringLiteral("/Documents"),
         home / "Documents"},
        {"RelativeToTheFolderShown", [&] { QTest::keyClick(list, Qt::Key_L, Qt::ControlModifier); },
         QStringLiteral("inner"), home / "Documents" / "inner"},
        {"SlashInTheList", [&] { QTest::keyClick(list, '/'); },
         QString::fromStdString(destination_.string().substr(1)), destination_},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        list->setFocus();
        row.open();
        ASSERT_TRUE(field->isVisible());
        ASSERT_TRUE(field->hasFocus());
        if (std::string(row.name).rfind("CtrlL", 0) == 0 ||
            std::string(row.name).rfind("Relative", 0) == 0) {
            // Ctrl+L shows the folder shown, selected to be typed over.
            EXPECT_EQ(field->selectedText().toStdString(), dialog.GetCurrentFolder());
        }
        QTest::keyClicks(field, row.typed);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(ShowsFolder(*list, row.expected));
        EXPECT_FALSE(field->isVisible());
        EXPECT_TRUE(list->hasFocus());
        EXPECT_TRUE(dialog.isVisible());
    }

    // A path with no folder: the field stays with the text and a message.
    dialog.PasswordEdit()->setText(QStringLiteral("typed before"));
    list->setFocus();
    QTest::keyClick(list, Qt::Key_L, Qt::ControlModifier);
    QTest::keyClicks(field, QStringLiteral("/no/such/folder"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->text().toStdString(), "/no/such/folder");
    EXPECT_TRUE(field->ErrorLabel()->isVisible());
    EXPECT_NE(field->ErrorLabel()->text().toStdString().find("/no/such/folder"), std::string::npos);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(list->CurrentFolder(), Slash(destination_));
    // Esc closes the field only.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(field->isVisible());
    EXPECT_FALSE(field->ErrorLabel()->isVisible());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.PasswordEdit()->text().toStdString(), "typed before");
    dialog.reject();
}

// One Level Up from the keyboard in a dialog: the Up button is a Tab stop between the folder
// box and the list, and Backspace and Alt+Up in the list go up, list and folder box alike.
TEST_F(FileDialogTest, UpIsReachedByTabAndByBackspaceAndAltUp) {
    fs::create_directories(destination_ / "a" / "b");
    std::string last = (destination_ / "a" / "b").string();
    CZKExtractFilesDialog dialog(nullptr, boxes_, files_, last, remembered_, 10ms);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    CFileListVievCtrl* list = dialog.FolderList();
    ASSERT_TRUE(ShowsFolder(*list, destination_ / "a" / "b"));

    dialog.FolderCombo()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dialog.FolderCombo(), Qt::Key_Tab);
    ASSERT_NE(dialog.UpButton(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), dialog.UpButton());
    QTest::keyClick(dialog.UpButton(), Qt::Key_Space);
    ASSERT_TRUE(ShowsFolder(*list, destination_ / "a"));
    QTest::keyClick(dialog.UpButton(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), list);

    QTest::keyClick(list, Qt::Key_Backspace);
    ASSERT_TRUE(ShowsFolder(*list, destination_));
    EXPECT_EQ(dialog.FolderCombo()->SelectedPath(),
              std::optional<std::string>(destination_.string()));
    QTest::keyClick(list, Qt::Key_Up, Qt::AltModifier);
    ASSERT_TRUE(ShowsFolder(*list, root_.path()));
    EXPECT_EQ(dialog.FolderCombo()->SelectedPath(),
              std::optional<std::string>(root_.path().string()));
    dialog.reject();
}

}  // namespace
