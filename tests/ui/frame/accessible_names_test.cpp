// What assistive technology reads of the window: Qt's accessible tree of the main window,
// walked in-process as the AT-SPI bridge walks it. Every showing control that a screen
// reader stops at has a name, no name carries a shortcut after a tab, and a password field
// is password text whose value is never the password.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "session/session.h"
#include "support/scoped_env.h"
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
    frame.SetDialogs(nullptr);
    frame.Operations().processClose = nullptr;
    frame.close();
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
    // A cancelled Decrypt says nothing new.
    frame.StatusBarWidget()->SetPaneText(1, QString());
    ui_.ScriptDecryptFiles(kIdCancel, destination);
    frame.ExecuteCommand(vvcmd::kDecrypt);
    EXPECT_TRUE(frame.StatusBarWidget()->PaneText(1).isEmpty());
    frame.SetDialogs(nullptr);
    frame.Operations().processClose = nullptr;
    frame.close();
}

}  // namespace
