// The window's flows from the keyboard alone, in the real program (VevarariMain, the real
// session, its own dialogs) on the offscreen platform: a table of steps, each done with key
// events only (menus by their mnemonics, the lists by type-ahead and arrows, the dialogs'
// path field, Tab and Return), in the order a user takes them on one drive: add, open,
// decrypt, rename, delete, change folder, switch language, exit. Runs in a program of its own
// (GLib reads the desktop's folders once per process).
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "app/log.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "session/session.h"
#include "support/temp_folder.h"
#include "ui/dialogs/file_dialogs.h"
#include "ui/frame/main_frame.h"
#include "ui/frame/main_frame_startup.h"
#include "ui/frame/status_bar.h"
#include "ui/list/file_list.h"
#include "ui/list/file_list_model.h"
#include "ui/ui_test_support.h"
#include "ui/window_flow_support.h"

namespace fs = std::filesystem;

namespace {

// The outer test puts its temporary folder's path into this variable for the child process only.
// The inner test builds its folders from it and skips itself when it is absent, so the variable
// both hands over the prepared files and keeps the steps out of an ordinary run.
constexpr const char* kRootVariable = "VV_KEYBOARD_FLOW_ROOT";
constexpr const char* kPassword = "Keys-Only-Pass-3";
// Differs from kPassword, so the decrypt step cannot pass with the password that the add step
// typed.
constexpr const char* kArchivePassword = "Keys-Archive-Pass-5";

// Derives every path from the root and creates nothing. Both processes can therefore build the
// same set from the one string that the environment carries.
struct Folders {
    explicit Folders(const fs::path& root)
        : root(root),
          drive(root / "drive"),
          inbox(root / "inbox"),
          exports(root / "exports"),
          launchLog(root / "launched.log"),
          scratch(root / "scratch") {}
    fs::path root, drive, inbox, exports, launchLog, scratch;
};

// Where the keys go: the open menu, else the widget with the focus.
QWidget* KeyTarget() {
    // QTest sends a key to exactly the widget it is given, without Qt's own routing to an open
    // menu. Without this line a menu letter would land in the list behind the menu and start a
    // type-ahead there.
    if (QWidget* popup = QApplication::activePopupWidget()) return popup;
    return QApplication::focusWidget();
}

// Whether keys reach a dialog: it is the active window and one of its controls has the focus.
bool TakesKeys(QWidget* dialog) {
    // Serves as the readiness condition of the dialog steps. The focus can still be null or on
    // another window while a dialog is coming up, and keys sent then would miss its controls.
    QWidget* focus = QApplication::focusWidget();
    return dialog->isActiveWindow() && focus != nullptr && dialog->isAncestorOf(focus);
}

// The target is looked up anew for each key, so a key that opens a menu or moves the focus
// redirects the next one. The assertion leaves only this function: the caller goes on, and
// RunSteps notices the failure at the end of the step.
void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = KeyTarget();
    ASSERT_NE(target, nullptr) << "no widget takes keys";
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
}

// Takes the target once for the whole text, so the text must not contain anything that moves the
// focus halfway.
void Type(const QString& text) {
    QWidget* target = KeyTarget();
    ASSERT_NE(target, nullptr) << "no widget takes keys";
    QTest::keyClicks(target, text);
}

// Makes the row whose name starts with prefix the selected one, by type-ahead in the list.
void TypeAhead(CFileListVievCtrl* list, const QString& prefix) {
    ASSERT_EQ(QApplication::focusWidget(), list) << "the list does not have the focus";
    // Letters that arrive within the input interval are joined into one search. Without the pause,
    // "renamed" followed by "Arch" could be searched as "renamedArch" and find nothing.
    QTest::qWait(QApplication::keyboardInputInterval() + 50);  // a new search
    Type(prefix);
}

// Reduces the current row's path to its last component. A row without an item gives an empty
// string, so a comparison fails with a readable mismatch instead of reading through null.
std::string CurrentName(const CFileListVievCtrl* list) {
    const FileListItem* item = list->ItemAt(list->currentIndex().row());
    return item != nullptr ? fs::path(item->entry.path).filename().string() : std::string();
}

// Opens a menu of the menu bar and picks items, all by their mnemonics (every letter is its
// menu's own).
void MenuPick(Qt::Key menu, std::vector<Qt::Key> letters) {
    // The letters have to wait for the menu: sent earlier, they would go to the focused list as a
    // search. Each letter goes to the popup open at that moment, so {L, G} first opens the
    // Language submenu and then picks German inside it.
    Key(menu, Qt::AltModifier);
    ASSERT_TRUE(WaitUntil([] { return QApplication::activePopupWidget() != nullptr; }))
        << "the menu did not open";
    for (const Qt::Key letter : letters) Key(letter);
}

// Runs inside the program's own event loop, against one window and one drive. The steps build on
// each other: add creates notes.txt and data.txt, open needs the first, rename turns the second
// into renamed.txt, and delete removes that. Reordering them breaks the later ones.
void RunSteps(const Folders& f) {
    ASSERT_TRUE(WaitUntil(
        [] {
            // The timer that calls this function can fire before the window exists, hence the null
            // check. Loading must have ended too, or the first keys would meet an incomplete list.
            auto* frame = static_cast<CMainFrame*>(theApp.mainWindow);
            return frame != nullptr && frame->isVisible() && !frame->FileList()->IsLoading();
        },
        kFlowTimeoutMs));
    auto* frame = static_cast<CMainFrame*>(theApp.mainWindow);
    CFileListVievCtrl* list = frame->FileList();
    // Without an active window QApplication::focusWidget() is null, and Key and Type would have no
    // target.
    QApplication::setActiveWindow(frame);
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
    list->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return list->hasFocus(); }));
    // The root is neither the inbox nor the exports folder, so the paths typed in the dialogs are
    // what has to lead there.
    theSession.lastAddFolder = f.root.string();
    theSession.lastDecryptFolder = f.root.string();

    // An assertion inside either function leaves only that function, so check still runs after
    // keys has failed; the loop below stops afterwards. Both capture locals of RunSteps by
    // reference and must not outlive it.
    struct Step {
        const char* name;
        std::function<void()> keys;
        std::function<void()> check;
    };
    const std::vector<Step> steps = {
        {"add",
         [&] {
             // The driver is built before the keys that open the dialog, and Finished() is read
             // right after them without a wait: the step relies on the menu pick returning only
             // once the dialog is closed. The same pattern serves the other dialog steps.
             DialogDriver driver({
                 {"type the inbox's path", "addFilesDialog", TakesKeys,
                  [&](QWidget*) {
                      Key(Qt::Key_L, Qt::ControlModifier);
                      Type(QString::fromStdString(f.inbox.string()));
                      Key(Qt::Key_Return);
                  }},
                 {"select both files, the password twice, Return", "addFilesDialog",
                  [&](QWidget* w) {
                      // The typed path takes effect some time after Return. Waiting for both names
                      // keeps Home and Shift+End from selecting rows of the previous folder.
                      return TakesKeys(w) && Shows(static_cast<CZKAddFilesDialog*>(w)->FileList(),
                                                   f.inbox, {"notes.txt", "data.txt"});
                  },
                  [&](QWidget*) {
                      // Home goes to the first row and Shift+End extends the selection to the
                      // last. The inbox holds just the two files, so both are selected.
                      Key(Qt::Key_Home);
                      Key(Qt::Key_End, Qt::ShiftModifier);
                      Key(Qt::Key_Tab);
                      Type(QString::fromLatin1(kPassword));
                      Key(Qt::Key_Tab);
                      Type(QString::fromLatin1(kPassword));
                      Key(Qt::Key_Return);
                  }},
             });
             MenuPick(Qt::Key_F, {Qt::Key_A});
             EXPECT_TRUE(driver.Finished());
         },
         [&] {
             EXPECT_TRUE(WaitUntil([&] {
                 return Shows(list, f.drive, {"notes.txt", "data.txt"});
             }));
             // Decrypting the container with the typed password shows that the keys reached the
             // password fields intact, which the file's name alone would not.
             EXPECT_EQ(Decrypted(f.drive / "notes.txt", f.scratch, kPassword), "notes\n");
         }},
        {"open",
         [&] {
             DialogDriver driver(
                 {{"type the password, Return", "enterPasswordDialog", TakesKeys, [&](QWidget*) {
                       Type(QString::fromLatin1(kPassword));
                       Key(Qt::Key_Return);
                   }}});
             TypeAhead(list, QStringLiteral("notes"));
             Key(Qt::Key_Return);
             EXPECT_TRUE(driver.Finished());
         },
         [&] {
             // The viewer is a process of its own that writes the log when it gets to run, so the
             // log is polled rather than read once.
             EXPECT_TRUE(WaitUntil([&] { return !ReadText(f.launchLog).empty(); }, kFlowTimeoutMs));
             EXPECT_NE(ReadText(f.launchLog).find("notes.txt"), std::string::npos);
         }},
        {"decrypt",
         [&] {
             DialogDriver driver({
                 {"type the destination's path", "decryptFilesDialog", TakesKeys,
                  [&](QWidget*) {
                      Key(Qt::Key_L, Qt::ControlModifier);
                      Type(QString::fromStdString(f.exports.string()));
                      Key(Qt::Key_Return);
                  }},
                 {"Tab to the password, Return", "decryptFilesDialog",
                  [&](QWidget* w) {
                      // The path must have taken effect and OK must be enabled before Return can
                      // start the decryption.
                      auto* dialog = static_cast<CZKExtractFilesDialog*>(w);
                      return TakesKeys(w) && Shows(dialog->FolderList(), f.exports, {}) &&
                             dialog->OkButton()->isEnabled();
                  },
                  [&](QWidget* w) {
                      auto* dialog = static_cast<CZKExtractFilesDialog*>(w);
                      // Tabs until the password field has the focus, at most four times, so the
                      // step does not fix the exact tab order. The limit keeps an unreachable
                      // field from looping forever, and the assertion below reports it.
                      for (int i = 0;
                           i < 4 && QApplication::focusWidget() != dialog->PasswordEdit(); ++i)
                          Key(Qt::Key_Tab);
                      ASSERT_EQ(QApplication::focusWidget(), dialog->PasswordEdit());
                      Type(QString::fromLatin1(kArchivePassword));
                      Key(Qt::Key_Return);
                  }},
             });
             TypeAhead(list, QStringLiteral("Arch"));
             ASSERT_EQ(CurrentName(list), "Archive");
             // D is Decrypt's own letter in the File menu (Delete has L).
             MenuPick(Qt::Key_F, {Qt::Key_D});
             EXPECT_TRUE(driver.Finished());
         },
         [&] {
             // The selected item is the folder Archive, yet plan.txt lands directly in the exports
             // folder. The status text likewise counts the one file, not the folder.
             EXPECT_EQ(ReadText(f.exports / "plan.txt"), "plan\n");
             EXPECT_EQ(frame->StatusBarWidget()->PaneText(1).toStdString(),
                       "1 file(s) decrypted to " + f.exports.string());
         }},
        {"rename",
         [&] {
             list->setFocus();
             TypeAhead(list, QStringLiteral("data"));
             ASSERT_EQ(CurrentName(list), "data.txt");
             Key(Qt::Key_F2);
             // F2 opens an editor, and the name may be typed only once that has the focus; before
             // that it would be a search in the list. The cast gives null for the list itself.
             ASSERT_TRUE(
                 WaitUntil([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); }));
             // Replaces the whole old name. Were only "data" selected in the editor, the result
             // would be "renamed.txt.txt" and the check would fail.
             Type(QStringLiteral("renamed.txt"));
             Key(Qt::Key_Return);
         },
         [&] {
             EXPECT_TRUE(WaitUntil([&] { return fs::exists(f.drive / "renamed.txt"); }));
             EXPECT_FALSE(fs::exists(f.drive / "data.txt"));
         }},
        {"delete",
         [&] {
             DialogDriver driver(
                 {{"answer Y", "CMsgBoxExt", TakesKeys, [&](QWidget*) { Key(Qt::Key_Y); }}});
             TypeAhead(list, QStringLiteral("renamed"));
             ASSERT_EQ(CurrentName(list), "renamed.txt");
             Key(Qt::Key_Delete);
             EXPECT_TRUE(driver.Finished());
         },
         [&] { EXPECT_TRUE(WaitUntil([&] { return !fs::exists(f.drive / "renamed.txt"); })); }},
        {"change folder",
         [&] {
             TypeAhead(list, QStringLiteral("Arch"));
             Key(Qt::Key_Return);
             // Backspace must not be sent before the folder is shown, or going up would start from
             // the wrong place.
             ASSERT_TRUE(WaitUntil([&] { return Shows(list, f.drive / "Archive", {"plan.txt"}); }));
             EXPECT_TRUE(list->currentIndex().isValid()) << "no current row in the folder";
             Key(Qt::Key_Backspace);
         },
         [&] {
             EXPECT_TRUE(WaitUntil([&] { return Shows(list, f.drive, {"Archive"}); }));
             EXPECT_EQ(CurrentName(list), "Archive");  // the folder just left
         }},
        {"switch language",
         [&] {
             MenuPick(Qt::Key_O, {Qt::Key_L, Qt::Key_G});
         },
         [&] {
             EXPECT_EQ(theApp.uiLanguage, kLangGerman);
             EXPECT_EQ(list->model()->headerData(kFileListColumnSize, Qt::Horizontal).toString(),
                       QString::fromUtf8("Größe"));
             EXPECT_EQ(QApplication::focusWidget(), list) << "the focus is not on the list";
         }},
        {"exit",
         [&] {
             // The empty list of dialog steps stands for an exit that needs no answer from the
             // user. The step before left the menus German, so the English letters no longer
             // apply.
             DialogDriver noBoxes({});
             MenuPick(Qt::Key_D, {Qt::Key_B});  // "&Datei", "&Beenden"
         },
         [&] {
             // The null test comes first, so frame is not touched once the application has dropped
             // its window.
             EXPECT_TRUE(
                 WaitUntil([&] { return theApp.mainWindow == nullptr || !frame->isVisible(); }));
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The window system gives the window back its activation when a dialog closes (the
        // offscreen platform does not); the window then gives the focus back to its control.
        if (frame->isVisible() && !frame->isActiveWindow()) {
            QApplication::setActiveWindow(frame);
            ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
        }
        step.keys();
        step.check();
        // Only a fatal failure ends the run; after a failed EXPECT the next step still goes ahead.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The DISABLED_ prefix keeps this test out of a normal run, and the outer test asks for it by its
// full name. If disabled tests are switched on by hand, the missing variable makes it skip.
TEST(KeyboardFlowInItsOwnProcess, DISABLED_Steps) {
    const char* root = std::getenv(kRootVariable);
    if (root == nullptr) GTEST_SKIP() << "runs in a process of its own: KeyboardFlow.Steps";
    const Folders f{fs::path(root)};
    bool ran = false;
    // Queued before VevarariMain is entered and delivered once an event loop runs. The flag ran
    // then shows that the steps were really reached, which an exit code of 0 does not prove.
    QTimer::singleShot(0, qApp, [&] {
        RunSteps(f);
        ran = true;
        // A failed step leaves the window open: it is closed so the program ends.
        if (auto* frame = static_cast<CMainFrame*>(theApp.mainWindow);
            frame && frame->isVisible()) {
            DialogDriver noBoxes({});
            frame->close();
        }
    });
    const int code = VevarariMain({"vevarari", QString::fromStdString(f.drive.string())});
    EXPECT_TRUE(ran);
    EXPECT_EQ(code, 0);
}

// Prepares the drive, a private desktop and the containers, then runs this same test program again
// for the inner test alone and judges it by its exit code and output.
TEST(KeyboardFlow, Steps) {
    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
    zkafe::test::TempFolder root;
    const Folders f{root.path()};
    for (const fs::path& folder :
         {f.root / "home", f.root / "config", f.root / "data" / "applications", f.root / "tmp",
          f.drive / "Archive", f.inbox, f.exports}) {
        fs::create_directories(folder);
    }
    WriteText((f.inbox / "notes.txt").string(), "notes\n");
    WriteText((f.inbox / "data.txt").string(), "data\n");
    MakeContainer(f.scratch, f.drive / "Archive" / "plan.txt", "plan\n", kArchivePassword);
    zkafe::ClearPasswords();
    QProcessEnvironment env = PrivateDesktop(f.root);
    const fs::path script = f.root / "viewer.sh";
    // Appends the path it was given to the log, which is how the open step learns that the viewer
    // was launched. It is started through /bin/sh and so needs no execute permission.
    WriteText(script.string(),
              "#!/bin/sh\necho \"viewer $1\" >> \"" + f.launchLog.string() + "\"\n");
    SetTextApplication(f.root, "vv-keys-viewer.desktop", "/bin/sh " + script.string());
    env.insert(QString::fromLatin1(kRootVariable), QString::fromStdString(f.root.string()));
    std::string output;
    int exitCode = -1;
    ASSERT_TRUE(RunThisProgram({}, {}, "KeyboardFlowInItsOwnProcess.DISABLED_Steps", env, &output,
                               &exitCode, 180000))
        << output;
    EXPECT_EQ(exitCode, 0) << output;
    // An exit code of 0 is also what a skipped test gives, but then the summary counts 0 passed
    // tests. Asking for "1 test" rules that out.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_FALSE(HasSanitizerReport(output)) << output;
}

}  // namespace
