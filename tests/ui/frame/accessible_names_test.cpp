// What assistive technology reads of the window: Qt's accessible tree of the main window,
// walked in-process as the AT-SPI bridge walks it. Every showing control that a screen
// reader stops at has a name, no name carries a shortcut after a tab, and a password field
// is password text whose value is never the password.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QApplication>
#include <QDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/session.h"
#include "support/scoped_env.h"
#include "ui/dialogs/file_dialogs.h"
#include "ui/dialogs/msgbox.h"
#include "ui/dialogs/password_dialogs.h"
#include "ui/dialogs/progress_dialog.h"
#include "ui/frame/about_dialog.h"
#include "ui/frame/commands.h"
#include "ui/frame/main_frame.h"
#include "ui/frame/status_bar.h"
#include "ui/list/file_list.h"
#include "ui/list/file_list_model.h"
#include "ui/ui_test_support.h"
#include "ui/window_flow_support.h"

namespace fs = std::filesystem;

namespace {

bool NeedsName(QAccessible::Role role) {
    switch (role) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::List:
        case QAccessible::Tree:
        case QAccessible::Table:
        case QAccessible::ToolBar:
        case QAccessible::StatusBar:
        case QAccessible::ProgressBar:
        case QAccessible::MenuItem:
        case QAccessible::PageTab:
            return true;
        default:
            return false;
    }
}

// Every showing object below iface that lacks a name or carries a tab in it, described.
void Walk(QAccessibleInterface* iface, const std::string& path, std::vector<std::string>* faults,
          int depth = 0) {
    if (iface == nullptr || depth > 40) return;
    const QAccessible::State state = iface->state();
    if (state.invisible) return;
    const QString name = iface->text(QAccessible::Name);
    const std::string here =
        path + "/" + std::to_string(static_cast<int>(iface->role())) +
        (iface->object() != nullptr ? "(" + iface->object()->objectName().toStdString() + " " +
                                          iface->object()->metaObject()->className() + ")"
                                    : std::string());
    if (NeedsName(iface->role()) && name.trimmed().isEmpty()) faults->push_back(here + " no name");
    if (name.contains(u'\t'))
        faults->push_back(here + " name with a shortcut: " + name.toStdString());
    // Rows and cells of the list are named by their texts; the view itself is checked above.
    if (iface->role() == QAccessible::Tree || iface->role() == QAccessible::Table) return;
    for (int i = 0; i < iface->childCount(); ++i) Walk(iface->child(i), here, faults, depth + 1);
}

class AccessibleNamesTest : public DriveContainersTest {
  protected:
    AccessibleNamesTest() : DriveContainersTest("Accessible-Pass-7") {}
};

TEST_F(AccessibleNamesTest, EveryShowingControlOfTheWindowHasAName) {
    CMainFrame frame;
    frame.SetDialogs(&ui_);
    frame.resize(800, 500);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    ASSERT_TRUE(WaitUntil([&] { return !frame.FileList()->IsLoading(); }));
    std::vector<std::string> faults;
    Walk(QAccessible::queryAccessibleInterface(&frame), "", &faults);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    // The menus as they open: items named by their text, the keys apart.
    frame.UpdateCommandState();
    for (QMenu* menu : {frame.menuBar()->actions().value(0)->menu(), frame.ContextMenu()}) {
        ASSERT_NE(menu, nullptr);
        menu->popup(frame.mapToGlobal(QPoint(40, 40)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        std::vector<std::string> menuFaults;
        Walk(QAccessible::queryAccessibleInterface(menu), "", &menuFaults);
        EXPECT_TRUE(menuFaults.empty()) << ::testing::PrintToString(menuFaults);
        QAccessibleInterface* items = QAccessible::queryAccessibleInterface(menu);
        bool copyKey = false;
        for (int i = 0; i < items->childCount(); ++i) {
            if (items->child(i)->text(QAccessible::Name) == QLatin1String("Copy"))
                copyKey = items->child(i)->text(QAccessible::Accelerator) ==
                          QKeySequence(Qt::CTRL | Qt::Key_C).toString(QKeySequence::NativeText);
        }
        EXPECT_TRUE(copyKey) << "Copy does not tell its key apart from its name";
        menu->hide();
    }
    frame.SetDialogs(nullptr);
    frame.Operations().processClose = nullptr;
    frame.close();
}

// Every password field is password text, and what it tells is never the password typed.
void ExpectPasswordFieldsHide(QWidget* dialog, const QString& typed) {
    int fields = 0;
    for (QLineEdit* edit : dialog->findChildren<QLineEdit*>()) {
        if (edit->echoMode() == QLineEdit::Normal) continue;
        ++fields;
        edit->setText(typed);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(edit);
        ASSERT_NE(iface, nullptr);
        EXPECT_TRUE(iface->state().passwordEdit) << edit->objectName().toStdString();
        EXPECT_FALSE(iface->text(QAccessible::Value).contains(typed));
        EXPECT_FALSE(iface->text(QAccessible::Name).contains(typed));
        if (QAccessibleTextInterface* text = iface->textInterface()) {
            EXPECT_FALSE(text->text(0, text->characterCount()).contains(typed));
        }
    }
    EXPECT_GT(fields, 0);
}

// The dialogs as they open: every showing control named, the password fields hidden.
TEST_F(AccessibleNamesTest, EveryShowingControlOfTheDialogsHasAName) {
    std::string lastAdd = root_.path().string();
    std::string lastDecrypt = root_.path().string();
    std::vector<std::string> remembered;
    const std::vector<FileEntry> files = {EntryOf(drive_ + "/a.txt")};
    struct Row {
        const char* name;
        std::function<std::unique_ptr<QDialog>()> make;
        bool passwords;
    };
    const Row rows[] = {
        {"AddFiles", [&] { return std::make_unique<CZKAddFilesDialog>(nullptr, ui_, lastAdd); },
         true},
        {"DecryptFiles",
         [&] {
             return std::make_unique<CZKExtractFilesDialog>(nullptr, ui_, files, lastDecrypt,
                                                            remembered);
         },
         true},
        {"EnterPassword",
         [&] {
             return std::make_unique<CZKDialogGetPasswordToDecryptFiles>(nullptr, ui_, files,
                                                                         remembered);
         },
         true},
        {"SelectPassword",
         [&] { return std::make_unique<CZKDialogGetPasswordToEncryptFiles>(nullptr, ui_); }, true},
        {"Progress",
         [&] { return std::make_unique<CProgressDialog>(nullptr, 3, QStringLiteral("Working")); },
         false},
        {"About", [&] { return std::make_unique<CAboutDlg>(nullptr); }, false},
        {"MessageBox",
         [&] {
             return std::make_unique<CMsgBoxExt>(nullptr, QStringLiteral("Title"),
                                                 QStringLiteral("A question?"), 3);
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<QDialog> dialog = row.make();
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        for (auto* list : dialog->findChildren<CFileListVievCtrl*>())
            ASSERT_TRUE(WaitUntil([&] { return !list->IsLoading(); }));
        std::vector<std::string> faults;
        Walk(QAccessible::queryAccessibleInterface(dialog.get()), "", &faults);
        EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
        if (row.passwords) ExpectPasswordFieldsHide(dialog.get(), QStringLiteral("Secret-Typed-9"));
        dialog->hide();
    }
}

// A finished Decrypt says what it did in the status bar, where a screen reader announces
// it: the number of files (the folder's containers counted) and the destination, the home
// folder written as "~".
TEST_F(AccessibleNamesTest, DecryptTellsItsResultInTheStatusBar) {
    const std::string home = (root_.path() / "home").string();
    const std::string destination = home + "/Documents";
    fs::create_directories(destination);
    zkafe::test::ScopedEnv homeVariable("HOME", home.c_str());
    CMainFrame frame;
    frame.SetDialogs(&ui_);
    frame.show();
    ASSERT_TRUE(WaitUntil([&] { return !frame.FileList()->IsLoading(); }));
    CFileListVievCtrl* list = frame.FileList();
    for (const char* name : {"a.txt", "Docs"}) {
        const int row = RowOf(list, name);
        ASSERT_GE(row, 0) << name;
        list->selectionModel()->select(list->Model()->index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    ui_.ScriptDecryptFiles(kIdOk, destination, password_);
    frame.ExecuteCommand(vvcmd::kDecrypt);
    EXPECT_EQ(ReadFileText(destination + "/a.txt"), "alpha plain text");
    EXPECT_EQ(frame.StatusBarWidget()->PaneText(1).toStdString(),
              "2 file(s) decrypted to ~/Documents");
    // A Decrypt cancelled in its dialog or in its progress run says nothing new: a count
    // would not hold.
    frame.StatusBarWidget()->SetPaneText(1, QString());
    ui_.ScriptDecryptFiles(kIdCancel, destination);
    frame.ExecuteCommand(vvcmd::kDecrypt);
    EXPECT_TRUE(frame.StatusBarWidget()->PaneText(1).isEmpty());
    const std::string other = home + "/Other";
    fs::create_directories(other);
    ui_.ScriptDecryptFiles(kIdOk, other, password_);
    ui_.CancelProgressAtFile(1);
    frame.ExecuteCommand(vvcmd::kDecrypt);
    ui_.CancelProgressAtFile(std::nullopt);
    EXPECT_EQ(ui_.progressRuns().size(), 2u);
    EXPECT_TRUE(frame.StatusBarWidget()->PaneText(1).isEmpty());
    frame.SetDialogs(nullptr);
    frame.Operations().processClose = nullptr;
    frame.close();
}

}  // namespace
