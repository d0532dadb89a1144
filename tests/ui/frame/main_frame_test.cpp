// The main window over a real drive folder with containers made by the engine, its session
// operations replaced by recorders and its boxes answered from a script: which operation each
// command reaches with which arguments, the items' enabled state, accelerators that work
// whatever that state, Delete during an in-place rename, tooltips, the language switch, the
// close and drive-removal flows, and the queued notifications of the session's threads. The
// stored placement's own tests are in window_placement_test.cpp.
#include "ui/frame/main_frame.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QShortcut>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_module.h"
#include "app/drive.h"
#include "app/log.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "session/scripted_ui.h"
#include "session/session.h"
#include "support/stick_volume.h"
#include "support/temp_folder.h"
#include "ui/frame/commands.h"
#include "ui/frame/frame_relay.h"
#include "ui/frame/status_bar.h"
#include "ui/frame/window_placement.h"
#include "ui/list/dir_combo.h"
#include "ui/list/file_list.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace {

// Container encrypts with this password, so the files the fixture puts on the drive share it.
constexpr const char* kPassword = "Frame-Test-Pass-7";

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string, so a
// search in the result fails instead of throwing.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// QSettings cannot be copied; returning it by value works because the object is built directly in
// the caller. It opens the store under the application module's own names, where the window also
// saves its placement, which is why the fixture clears that value before and after a test.
QSettings Settings() {
    return QSettings(QString::fromUtf8(ZkCiAppModule::kSettingsOrganization),
                     QString::fromUtf8(ZkCiAppModule::kSettingsApplication));
}

// Builds a drive folder with four entries, opens a CMainFrame on it and swaps the session
// operations for lambdas that write one line per call. A test drives the window, then compares
// Calls() with the expected lines and ui_.BoxIds() with the expected boxes. The lambdas capture
// this, so the window must be gone before the fixture is.
class MainFrameTest : public ::testing::Test {
  protected:
    // Runs once before the first SetUp of a suite, so the server key is loaded by the time
    // Container encrypts anything.
    static void SetUpTestSuite() { ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger)); }

    // The ordinary drive is a subfolder of root_, which leaves root_ itself free for helper files
    // that must not show up in the list.
    void SetUp() override { SetUpOn((root_.path() / "drive").string()); }

    // The window on drive, which holds two folders and two containers.
    void SetUpOn(const std::string& drive) {
        // theApp is shared by all tests of the process, so the values changed here and by tests
        // are kept and put back in TearDown.
        savedRoot_ = theApp.driveRoot;
        savedReadOnly_ = theApp.driveReadOnly;
        savedLogPath_ = theApp.logPath;
        theApp.uiLanguage = kLangEnglish;
        drive_ = drive;
        // Docs, Archive, a.txt and b.txt are the four rows MakeFrame waits for. Adding or removing
        // an entry here means changing that count too.
        fs::create_directories(drive_ + "/Docs");
        fs::create_directories(drive_ + "/Archive");
        Container(drive_ + "/a.txt");
        Container(drive_ + "/b.txt");
        // The drive is set before the window is built, because the window is made for the drive
        // that theApp names at that moment.
        theApp.SetDrive(drive_, false);
        // A placement left by an earlier run would otherwise reach the new window.
        Settings().remove(QString::fromUtf8(kWindowPlacementValue));
        MakeFrame();
    }

    void TearDown() override {
        // The window goes first, while theApp still names the test's drive. Only then is the
        // placement removed, so that nothing the window stored while closing stays behind.
        frame_.reset();
        Settings().remove(QString::fromUtf8(kWindowPlacementValue));
        theApp.SetDrive(savedRoot_, savedReadOnly_);
        theApp.logPath = savedLogPath_;
        theApp.uiLanguage = kLangEnglish;
    }

    // Encrypts a short text that names its own path. The plain file lies in root_, outside the
    // ordinary drive folder, and is overwritten on the next call. A failed ASSERT leaves only this
    // method: the caller goes on, so a missing container shows again as a wrong row count in
    // MakeFrame.
    void Container(const std::string& path) {
        const std::string plain = (root_.path() / "plain").string();
        WriteText(plain, "contents of " + path);
        ASSERT_EQ(EncryptIntoContainer(plain, path, kPassword), 1);
    }

    // Builds and shows the window, then waits until the list has loaded exactly four rows. A test
    // that builds a second window resets frame_ first, since the assignment would otherwise
    // construct the new one while the old one still lives, and it must leave the drive with its
    // four entries or the wait fails.
    void MakeFrame() {
        frame_ = std::make_unique<CMainFrame>(Recorders());
        // The scripted dialogs are set before the window is shown, so that a box it raises from
        // then on is answered by the script and does not block the test.
        frame_->SetDialogs(&ui_);
        frame_->show();
        ASSERT_TRUE(WaitUntil([&] { return !List()->IsLoading() && Model()->rowCount() == 4; }));
    }

    // A path on the drive as the calls record it.
    std::string Short(std::string path) const {
        // Makes expected lines independent of the temporary folder's name: the drive path plus
        // "/a.txt" becomes "<drive>/a.txt". Paths elsewhere come back unchanged.
        if (path.rfind(drive_, 0) == 0) path = "<drive>" + path.substr(drive_.size());
        return path;
    }
    // Joins the file names sorted, so an expected line does not depend on the order of the
    // selection. The sort is by character code: capitals come first, as in "Docs,a.txt". An empty
    // list gives an empty string.
    std::string Names(const std::vector<FileEntry>& entries) const {
        std::vector<std::string> names;
        for (const FileEntry& e : entries) names.push_back(fs::path(e.path).filename().string());
        std::sort(names.begin(), names.end());
        std::string joined;
        for (const std::string& n : names) joined += (joined.empty() ? "" : ",") + n;
        return joined;
    }
    // Stores the call and the thread it ran on under one lock, so that the same index in calls_
    // and callThreads_ describes the same call.
    void Record(const std::string& call) {
        std::lock_guard guard(lock_);
        calls_.push_back(call);
        callThreads_.push_back(QThread::currentThread());
    }
    // Returns a copy made under the lock, so a test can poll it while another thread may still be
    // recording.
    std::vector<std::string> Calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }

    // Each lambda records its name and arguments and, where a result is wanted, reports success;
    // processClose and clipboardOffersFiles answer from fields that a test can change after the
    // window is built, because they are read at the time of the call.
    FrameOperations Recorders() {
        FrameOperations ops;
        ops.addFiles = [this](IUserInterface&, const std::string& folder) {
            Record("add:" + Short(folder));
            return true;
        };
        ops.extractFiles = [this](IUserInterface&, const std::vector<FileEntry>& files) {
            Record("extract:" + Names(files));
            return true;
        };
        ops.openFiles = [this](IUserInterface&, const std::vector<FileEntry>& files) {
            Record("open:" + Names(files));
            return true;
        };
        ops.reEncryptFiles = [this](IUserInterface&, const std::vector<ChangedCopy>& changed) {
            // Records the number of copies and the first original's path, as in
            // "reencrypt:1:<drive>/a.txt". The check for an empty list keeps front() from being
            // called on no elements.
            Record("reencrypt:" + std::to_string(changed.size()) + ":" +
                   (changed.empty() ? "" : Short(changed.front().original.path)));
            return true;
        };
        ops.refreshDecryptedCopy = [this](const std::string& copy) {
            // The path is recorded as it came, since a decrypted copy lies outside the drive.
            Record("refresh:" + copy);
            return true;
        };
        ops.processClose = [this](IUserInterface&, bool mediaRemoved) {
            Record(mediaRemoved ? "close:removed" : "close:normal");
            // True means the clean-up was cancelled and the window has to stay open; false lets it
            // close.
            return cancelClose_;
        };
        ops.createNewFolder = [this](const std::string& parent, std::string* created) {
            // Unlike the other recorders this one changes the disk, because the window lists the
            // new folder and starts renaming it. The name is fixed, so a second call in the same
            // parent finds the folder there and returns false.
            Record("newfolder:" + Short(parent));
            *created = (fs::path(parent) / "New Folder").string();
            return fs::create_directory(*created);
        };
        ops.deletePath = [this](const std::string& path, IUserInterface* errorsTo) {
            // Adds ":silent" when no interface for errors is passed, so an expected line without
            // it also checks that errors can be shown. Nothing is removed from disk.
            Record("delete:" + Short(path) + (errorsTo != nullptr ? "" : ":silent"));
            return true;
        };
        ops.openWithDesktop = [this](const std::string& path) { Record("desktop:" + path); };
        ops.showProperties = [this](const std::string& path) {
            Record("properties:" + Short(path));
        };
        ops.copyToClipboard = [this](IUserInterface&, const std::vector<FileEntry>& items) {
            Record("copy:" + Names(items));
        };
        ops.pasteInto = [this](IUserInterface&, const std::string& folder) {
            Record("paste:" + Short(folder));
        };
        ops.clipboardOffersFiles = [this] { return clipboardHasFiles_; };
        ops.dropFiles = [this](IUserInterface&, const std::string& folder,
                               const std::vector<FileEntry>& files) {
            Record("drop:" + Short(folder) + ":" + Names(files));
            return true;
        };
        ops.setUILanguage = [this](uint16_t language) {
            Record("language:" + std::to_string(language));
            // Besides recording, the language is stored in theApp, the same value the tests set
            // before they build a window in another language. TearDown puts English back.
            theApp.uiLanguage = language;
        };
        return ops;
    }

    CFileListVievCtrl* List() const { return frame_->FileList(); }
    CFileListModel* Model() const { return List()->Model(); }

    // Finds a row by its exact label. The result -1 doubles as "not listed", which the tests use
    // to wait for files that come and go.
    int RowOf(const std::string& label) const {
        for (int row = 0; row < Model()->rowCount(); ++row)
            if (Model()->LabelAt(row).toStdString() == label) return row;
        return -1;
    }

    // Selects the rows of labels; the first becomes the selection mark.
    void Select(const std::vector<std::string>& labels) {
        // Both the selection and the current row are cleared, so neither a selected row nor a mark
        // from an earlier step remains, even when labels is empty.
        List()->selectionModel()->clearSelection();
        List()->setCurrentIndex(QModelIndex());
        bool first = true;
        for (const std::string& label : labels) {
            const int row = RowOf(label);
            ASSERT_GE(row, 0) << label;
            const QModelIndex index = Model()->index(row, 0);
            // Select without Clear adds the whole row to what is already selected, which is how
            // several labels add up.
            List()->selectionModel()->select(
                index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            // The current row is the selection mark. NoUpdate moves it without touching the
            // selection: for {"b.txt", "a.txt"} both rows stay selected and b.txt is the mark,
            // which is the one Properties then uses.
            if (first)
                List()->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
            first = false;
        }
        // Brings the items' enabled state up to date before the method returns, so callers can
        // check it or run a command at once.
        frame_->UpdateCommandState();
    }

    // Declared first and so destroyed last, after the window and the other members that may refer
    // to files in it.
    zkafe::test::TempFolder root_;
    std::string drive_;
    std::string savedRoot_;
    bool savedReadOnly_ = false;
    std::string savedLogPath_;
    ScriptedUserInterface ui_;
    std::unique_ptr<CMainFrame> frame_;
    // Guards calls_ and callThreads_, which Record can fill from any thread that reaches an
    // operation.
    std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<QThread*> callThreads_;
    // What the processClose recorder returns: true plays a user who cancels the clean-up.
    bool cancelClose_ = false;
    // What the clipboardOffersFiles recorder returns. Changing it does not notify the window; the
    // Paste item follows at the next UpdateCommandState.
    bool clipboardHasFiles_ = false;
};

// ---- Commands and their operations ---------------------------------------------------

struct CommandCase {
    // One row of the command table: the selection to make, the command to run, the box answers to
    // script, and the exact calls and boxes expected. An empty calls list means that no operation
    // may be reached.
    const char* name;
    int command;
    std::vector<std::string> selection;
    std::vector<int> answers;  // message box answers
    std::vector<std::string> calls;
    std::vector<uint32_t> boxes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class MainFrameCommandTest : public MainFrameTest,
                             public ::testing::WithParamInterface<CommandCase> {};

TEST_P(MainFrameCommandTest, ReachesItsOperation) {
    const CommandCase& c = GetParam();
    // Only the history command uses the path, but setting it for all cases keeps the test free of
    // branches. TearDown restores it.
    theApp.logPath = "/var/log/vevarari-test.log";
    Select(c.selection);
    // Forgets boxes seen so far, so BoxIds() holds only those of the command under test.
    ui_.Clear();
    for (int answer : c.answers) ui_.Script({answer});
    frame_->ExecuteCommand(c.command);
    // Whole lists are compared, so an extra call, an extra box or a changed order fails as well as
    // a missing one.
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(ui_.BoxIds(), c.boxes);
}

// The folder shown in the combo box ends in a slash, hence "add:<drive>/". Deleting two items asks
// once and then calls the operation for each, in list order with the folder first; after No the
// question is recorded but no call follows.
INSTANTIATE_TEST_SUITE_P(
    Commands, MainFrameCommandTest,
    ::testing::Values(
        CommandCase{"AddIntoTheComboFolder", vvcmd::kAddFile, {"a.txt"}, {}, {"add:<drive>/"}, {}},
        CommandCase{"DecryptTakesFilesAndFolders",
                    vvcmd::kDecrypt,
                    {"Docs", "a.txt"},
                    {},
                    {"extract:Docs,a.txt"},
                    {}},
        CommandCase{"OpenLeavesFoldersOut",
                    vvcmd::kOpen,
                    {"Docs", "a.txt", "b.txt"},
                    {},
                    {"open:a.txt,b.txt"},
                    {}},
        CommandCase{"OpenWithOnlyFoldersDoesNothing", vvcmd::kOpen, {"Docs"}, {}, {}, {}},
        CommandCase{"HistoryOpensTheLog",
                    vvcmd::kViewHistory,
                    {},
                    {},
                    {"desktop:/var/log/vevarari-test.log"},
                    {}},
        CommandCase{"CopyTakesTheSelection",
                    vvcmd::kCopy,
                    {"Archive", "b.txt"},
                    {},
                    {"copy:Archive,b.txt"},
                    {}},
        CommandCase{"PasteIntoTheComboFolder", vvcmd::kPaste, {}, {}, {"paste:<drive>/"}, {}},
        CommandCase{"DeleteAfterYes",
                    vvcmd::kDelete,
                    {"Docs", "b.txt"},
                    {kIdYes},
                    {"delete:<drive>/Docs", "delete:<drive>/b.txt"},
                    {kIdsDeleteQuestion}},
        CommandCase{"DeleteAfterNo", vvcmd::kDelete, {"b.txt"}, {kIdNo}, {}, {kIdsDeleteQuestion}},
        CommandCase{"PropertiesOfTheSelectionMark",
                    vvcmd::kProperties,
                    {"b.txt", "a.txt"},
                    {},
                    {"properties:<drive>/b.txt"},
                    {}},
        CommandCase{
            "NewFolderInTheComboFolder", vvcmd::kNewFolder, {}, {}, {"newfolder:<drive>/"}, {}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// In the File menu and the right-click menu every mnemonic letter names one item in every
// language, so that the letter runs that item instead of moving between several.
TEST(MenuMnemonics, EachLetterNamesOneItemOfItsMenu) {
    for (const uint16_t language : {uint16_t{1033}, uint16_t{3084}, uint16_t{7}}) {
        // The set of taken letters starts empty for each menu and language, since a letter may
        // well be used again in another menu.
        for (const std::span<const int> menu :
             {vvcmd::FileMenuItems(), vvcmd::ContextMenuItems()}) {
            std::map<QChar, QString> taken;
            for (const int item : menu) {
                // A separator has no text and so no letter to look for.
                if (item == vvcmd::kSeparator) continue;
                // A menu text can carry its key after a tab. Only the part before the tab is
                // searched, so that "&New Folder" is all that counts.
                const QString text =
                    vvcmd::MenuText(item, language).section(QLatin1Char('\t'), 0, 0);
                const qsizetype amp = text.indexOf(QLatin1Char('&'));
                ASSERT_GE(amp, 0) << text.toStdString();
                // Lower case makes "&F" and "&f" clash, as they do on the keyboard, where the menu
                // ignores case.
                const QChar letter = text.at(amp + 1).toLower();
                // emplace leaves an existing entry alone, so on a clash "it" still points to the
                // item that took the letter first and the message can name both.
                const auto [it, fresh] = taken.emplace(letter, text);
                EXPECT_TRUE(fresh) << language << ": \"" << text.toStdString() << "\" and \""
                                   << it->second.toStdString() << "\" share " << letter.toLatin1();
            }
        }
    }
}

// There is no wait before the checks: the row must be listed and its editor open by the time
// ExecuteCommand returns. The recorder really creates the folder for this.
TEST_F(MainFrameTest, NewFolderIsListedAndRenamedInPlace) {
    frame_->ExecuteCommand(vvcmd::kNewFolder);
    EXPECT_GE(RowOf("New Folder"), 0);
    EXPECT_TRUE(frame_->IsLabelEditing());
}

TEST_F(MainFrameTest, AddReloadsTheFolderWhateverTheOutcome) {
    // Operations() gives access to the window's own set, so one operation can be replaced after
    // the window is built. This one puts a file on the drive and still reports failure, which
    // shows that the reload does not depend on the result.
    frame_->Operations().addFiles = [this](IUserInterface&, const std::string&) {
        Container(drive_ + "/added.txt");
        return false;  // as when the user cancelled after the file came
    };
    frame_->ExecuteCommand(vvcmd::kAddFile);
    EXPECT_TRUE(WaitUntil([&] { return RowOf("added.txt") >= 0; }));
}

// ---- Enabled states ------------------------------------------------------------------

struct StateCase {
    const char* name;
    std::vector<std::string> selection;
    bool anySelected;    // Decrypt, Copy, Delete, Properties
    bool filesSelected;  // Open
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class MainFrameStateTest : public MainFrameTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(MainFrameStateTest, FollowsTheSelection) {
    const StateCase& c = GetParam();
    Select(c.selection);
    for (int command : {vvcmd::kDecrypt, vvcmd::kCopy, vvcmd::kDelete, vvcmd::kProperties}) {
        EXPECT_EQ(frame_->IsCommandEnabled(command), c.anySelected) << command;
    }
    EXPECT_EQ(frame_->IsCommandEnabled(vvcmd::kOpen), c.filesSelected);
    // These four stay enabled with nothing selected too, so they are checked in all cases without
    // a flag in the table.
    for (int command : {vvcmd::kRename, vvcmd::kRefresh, vvcmd::kAddFile, vvcmd::kUpOneLevel}) {
        EXPECT_TRUE(frame_->IsCommandEnabled(command)) << command;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Selections, MainFrameStateTest,
    ::testing::Values(StateCase{"Nothing", {}, false, false},
                      StateCase{"FoldersOnly", {"Docs", "Archive"}, true, false},
                      StateCase{"Files", {"a.txt"}, true, true},
                      StateCase{"FilesAndFolders", {"Docs", "b.txt"}, true, true}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST_F(MainFrameTest, PasteFollowsTheClipboardAndSelectionChangesUpdateTheState) {
    EXPECT_FALSE(frame_->IsCommandEnabled(vvcmd::kPaste));
    clipboardHasFiles_ = true;
    // The clipboard flag is only read during an update, so the call is needed for the change to
    // show.
    frame_->UpdateCommandState();
    EXPECT_TRUE(frame_->IsCommandEnabled(vvcmd::kPaste));

    // A selection made by the user reaches the items without an explicit update.
    EXPECT_FALSE(frame_->IsCommandEnabled(vvcmd::kDecrypt));
    // Goes to the selection model directly and not through Select, which would call
    // UpdateCommandState itself and hide a missing reaction to the signal.
    List()->selectionModel()->select(Model()->index(RowOf("a.txt"), 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_TRUE(frame_->IsCommandEnabled(vvcmd::kDecrypt));
}

// Rows that go away or are replaced take their selection with them without a selection
// signal: the items follow a deletion seen by the watcher and a navigation all the same.
TEST_F(MainFrameTest, StateFollowsRowsThatGoAwayAndNavigation) {
    Select({"a.txt"});
    ASSERT_TRUE(frame_->IsCommandEnabled(vvcmd::kOpen));
    // Removed behind the window's back, so only the folder watcher can tell the list.
    fs::remove(drive_ + "/a.txt");
    ASSERT_TRUE(WaitUntil([&] { return RowOf("a.txt") < 0; }));
    // The row's removal and the items' update may come at different moments, so the update has its
    // own wait. The two checks after it need none, as one update sets all items.
    EXPECT_TRUE(WaitUntil([&] { return !frame_->IsCommandEnabled(vvcmd::kDelete); }));
    EXPECT_FALSE(frame_->IsCommandEnabled(vvcmd::kOpen));
    EXPECT_FALSE(frame_->IsCommandEnabled(vvcmd::kDecrypt));

    Select({"Docs"});
    ASSERT_TRUE(frame_->IsCommandEnabled(vvcmd::kCopy));
    // Docs is empty, so after the load no row can be selected and the items must be disabled
    // although the user cleared nothing.
    frame_->NavigateTo(drive_ + "/Docs", true);
    ASSERT_TRUE(WaitUntil([&] { return !List()->IsLoading(); }));
    EXPECT_TRUE(WaitUntil([&] { return !frame_->IsCommandEnabled(vvcmd::kCopy); }));
    EXPECT_FALSE(frame_->IsCommandEnabled(vvcmd::kProperties));
}

// A right click selects the row under the pointer before the context menu opens; a row of a
// larger selection keeps that selection.
TEST_F(MainFrameTest, RightClickSelectsTheRowUnderThePointer) {
    const auto rightClick = [&](const std::string& label) {
        const QRect rect = List()->visualRect(Model()->index(RowOf(label), 0));
        // The menu runs its own loop: it is closed as soon as it is up.
        QTimer::singleShot(0, frame_.get(), [&] { frame_->ContextMenu()->close(); });
        // The click does not return until the menu's loop ends, so the closing timer has to be
        // queued before it. The locals captured by reference are still alive when the timer fires
        // inside that loop.
        QTest::mouseClick(List()->viewport(), Qt::RightButton, Qt::NoModifier, rect.center());
    };
    Select({"Docs"});
    rightClick("b.txt");
    std::vector<FileEntry> selected;
    List()->GetSelectedItems(&selected, true);
    EXPECT_EQ(Names(selected), "b.txt");
    EXPECT_TRUE(frame_->IsCommandEnabled(vvcmd::kOpen));

    Select({"Docs", "b.txt"});
    rightClick("b.txt");
    // Emptied so that the second check cannot be met by what the first click left.
    selected.clear();
    List()->GetSelectedItems(&selected, true);
    EXPECT_EQ(Names(selected), "Docs,b.txt");
    // Select made Docs the mark. The click keeps both rows selected but moves the mark to the row
    // that was clicked.
    EXPECT_EQ(List()->SelectionMark(), RowOf("b.txt"));
}

TEST_F(MainFrameTest, ReadOnlyDriveDisablesAdd) {
    // The read-only flag is set while no window exists, so the new window meets it during its
    // creation.
    frame_.reset();
    theApp.SetDrive(drive_, true);
    MakeFrame();
    EXPECT_FALSE(frame_->IsCommandEnabled(vvcmd::kAddFile));
}

TEST_F(MainFrameTest, AcceleratorsWorkWhileTheirItemsAreDisabled) {
    // An empty selection disables Copy and Delete; the two ASSERTs make sure of that, or the rest
    // of the test would prove nothing.
    Select({});
    ASSERT_FALSE(frame_->IsCommandEnabled(vvcmd::kCopy));
    ASSERT_FALSE(frame_->IsCommandEnabled(vvcmd::kDelete));
    // A disabled item's action does nothing; the accelerator reaches the handler.
    frame_->CommandAction(vvcmd::kCopy)->trigger();
    EXPECT_TRUE(Calls().empty());
    // The list leaves the accelerators' keys to the window...
    for (const vvcmd::Accelerator& accelerator : vvcmd::Accelerators()) {
        const QKeyCombination keys = accelerator.keys[0];
        // Qt sends ShortcutOverride to the focused widget before it tries shortcuts. A widget that
        // accepts it receives the key as ordinary input and the shortcut does not run, so the list
        // must leave it unaccepted.
        QKeyEvent override(QEvent::ShortcutOverride, keys.key(), keys.keyboardModifiers());
        QCoreApplication::sendEvent(List(), &override);
        EXPECT_FALSE(override.isAccepted()) << accelerator.command;
    }
    // ...whose accelerator then runs the command.
    ASSERT_NE(frame_->CommandShortcut(vvcmd::kCopy), nullptr);
    // The signal is emitted directly, so the test needs neither keyboard focus nor an active
    // window.
    Q_EMIT frame_->CommandShortcut(vvcmd::kCopy)->activated();
    // The operation is reached with an empty selection, so nothing follows the colon.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"copy:"}));
    // Delete with nothing selected asks and deletes nothing.
    ui_.Script({kIdYes});
    Q_EMIT frame_->CommandShortcut(vvcmd::kDelete)->activated();
    EXPECT_EQ(ui_.BoxIds(), (std::vector<uint32_t>{kIdsDeleteQuestion}));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"copy:"}));
}

TEST_F(MainFrameTest, DeleteWhileRenamingDeletesNothing) {
    const std::string logPath = (root_.path() / "frame.log").string();
    // The refusal shows only in the log, so the log goes to a file of this test's own that can be
    // read afterwards.
    ASSERT_TRUE(theLog.Open(logPath, 100, false));
    Select({"a.txt"});
    frame_->ExecuteCommand(vvcmd::kRename);
    ASSERT_TRUE(frame_->IsLabelEditing());
    QLineEdit* editor = nullptr;
    // The viewport can still hold a hidden editor from earlier use, so only one that is not hidden
    // counts.
    for (QLineEdit* e : List()->viewport()->findChildren<QLineEdit*>())
        if (!e->isHidden()) editor = e;
    ASSERT_NE(editor, nullptr);

    // The editor leaves the Delete key to the accelerator...
    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Delete, Qt::NoModifier);
    QCoreApplication::sendEvent(editor, &override);
    EXPECT_FALSE(override.isAccepted());
    // ...which notes the edit and does nothing else.
    Q_EMIT frame_->CommandShortcut(vvcmd::kDelete)->activated();
    // Closed before it is read, so that the whole text has reached the file.
    theLog.Close();
    EXPECT_TRUE(ui_.BoxIds().empty());
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(frame_->IsLabelEditing());
    // The text is matched literally, so a change to the message in the window's code has to be
    // made here too.
    EXPECT_NE(ReadText(logPath).find("[CMainFrame::OnDelete]* File name or Folder namd editing in "
                                     "progress. Delete command is ignored"),
              std::string::npos);
    // Other keys keep their meaning in the editor.
    QKeyEvent copy(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier);
    // The contrast to Delete: by accepting Ctrl+C the editor keeps it from the Copy accelerator,
    // so the key copies the text being edited and not the file.
    QCoreApplication::sendEvent(editor, &copy);
    EXPECT_TRUE(copy.isAccepted());
}

// ---- Tooltips, toolbar and menus -----------------------------------------------------

TEST_F(MainFrameTest, ToolbarButtonsAndTooltips) {
    std::vector<int> order;
    // An action's data holds its command id, so the buttons' order can be compared as a list of
    // numbers.
    for (QAction* action : frame_->MainToolBar()->actions())
        order.push_back(action->data().toInt());
    EXPECT_EQ(order, (std::vector<int>{9003, 9002, 9001, 9004, 9006, 9007, 9008, 9009}));
    EXPECT_EQ(frame_->MainToolBar()->iconSize(), QSize(32, 32));
    for (QAction* action : frame_->MainToolBar()->actions()) EXPECT_FALSE(action->icon().isNull());

    // widgetForAction returns a plain QWidget, and the cast gives null for anything but a tool
    // button. The tooltip is read from the button itself, since that is what the user sees.
    auto* addButton = qobject_cast<QToolButton*>(
        frame_->MainToolBar()->widgetForAction(frame_->CommandAction(vvcmd::kAddFile)));
    ASSERT_NE(addButton, nullptr);
    EXPECT_EQ(addButton->toolTip().toStdString(), "Add File");
    EXPECT_EQ(frame_->CommandAction(vvcmd::kCopy)->toolTip().toStdString(),
              "Copy File(s), Folder(s)");
    ASSERT_NE(frame_->UpAction(), nullptr);
    EXPECT_EQ(frame_->UpAction()->toolTip().toStdString(), "One Level Up");
    // In a two-part string the tooltip is what follows the line break; a string without one is the
    // tooltip as a whole.
    EXPECT_EQ(vvcmd::TooltipOfCommandString("Add\nAdd File"), "Add File");
    EXPECT_EQ(vvcmd::TooltipOfCommandString("One Level Up"), "One Level Up");
}

TEST_F(MainFrameTest, MenusHoldTheirItemsInOrder) {
    const auto ids = [](const QMenu* menu) {
        std::vector<int> out;
        // A separator is written as 0, so the lists below check the place of the separators along
        // with the items.
        for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? 0 : a->data().toInt());
        return out;
    };
    const QList<QAction*> top = frame_->menuBar()->actions();
    ASSERT_EQ(top.size(), 3);
    EXPECT_EQ(top[0]->text().toStdString(), "&File");
    EXPECT_EQ(ids(top[0]->menu()), (std::vector<int>{9001, 9003, 9002, 9004, 0, 9008, 9010, 9009,
                                                     9006, 9007, 0, 9011, 32789, 0, 57665}));
    EXPECT_EQ(ids(top[2]->menu()), (std::vector<int>{57664}));
    EXPECT_EQ(ids(frame_->ContextMenu()),
              (std::vector<int>{9003, 9002, 0, 9008, 9010, 9009, 9006, 9007, 0, 9011, 32789}));
    // The key is the item's shortcut (shown right-aligned by the menu), not a part of its
    // text that a screen reader would read as the name.
    EXPECT_EQ(frame_->CommandAction(vvcmd::kNewFolder)->text().toStdString(), "&New Folder");
    // With the key held as a shortcut, the text stays "&New Folder" without a tab, which the loop
    // below checks for the whole File menu.
    EXPECT_EQ(frame_->CommandAction(vvcmd::kNewFolder)->shortcut(),
              QKeySequence(Qt::CTRL | Qt::Key_N));
    for (QAction* action : top[0]->menu()->actions()) {
        EXPECT_FALSE(action->text().contains(u'\t')) << action->text().toStdString();
    }
}

// ---- Language ------------------------------------------------------------------------

TEST_F(MainFrameTest, LanguageSwitchChecksOneItemAndRetitles) {
    // Counts over all language items, so a second item left checked after a switch is noticed,
    // which a look at the new item alone would miss.
    const auto checkedCount = [&] {
        int n = 0;
        for (int command : vvcmd::LanguageItems())
            if (frame_->CommandAction(command)->isChecked()) ++n;
        return n;
    };
    const auto sizeTitle = [&] {
        // Asks the model for the size column's title, which shows that the switch reaches the list
        // as well as the menus and tooltips.
        return Model()->headerData(kFileListColumnSize, Qt::Horizontal).toString().toStdString();
    };
    EXPECT_EQ(frame_->CheckedLanguageCommand(), vvcmd::kLangEnglish);

    // Triggers the action as a click would, so the path through setUILanguage is covered; the last
    // line of the test expects both switches, in order.
    frame_->CommandAction(vvcmd::kLangGerman)->trigger();
    EXPECT_EQ(checkedCount(), 1);
    EXPECT_EQ(frame_->CheckedLanguageCommand(), vvcmd::kLangGerman);
    EXPECT_EQ(sizeTitle(), "Größe");
    EXPECT_EQ(frame_->CommandAction(vvcmd::kAddFile)->toolTip().toStdString(), "Datei hinzufügen");
    EXPECT_EQ(frame_->UpAction()->toolTip().toStdString(), "Eine Ebene nach oben");
    EXPECT_EQ(frame_->menuBar()->actions().front()->text().toStdString(), "&Datei");

    frame_->CommandAction(vvcmd::kLangEnglish)->trigger();
    EXPECT_EQ(checkedCount(), 1);
    EXPECT_EQ(frame_->CheckedLanguageCommand(), vvcmd::kLangEnglish);
    EXPECT_EQ(sizeTitle(), "Size");
    EXPECT_EQ(frame_->CommandAction(vvcmd::kAddFile)->toolTip().toStdString(), "Add File");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"language:7", "language:1033"}));
}

TEST_F(MainFrameTest, CreationChecksTheCurrentLanguage) {
    // General and regional ids of a language check the same item: kLangGerman and 1031 both give
    // German. 1034 matches no item and falls back to English.
    const std::pair<uint16_t, int> rows[] = {{kLangGerman, vvcmd::kLangGerman},
                                             {1031, vvcmd::kLangGerman},
                                             {kLangFrench, vvcmd::kLangFrench},
                                             {1036, vvcmd::kLangFrench},
                                             {1034, vvcmd::kLangEnglish}};
    for (const auto& [language, command] : rows) {
        frame_.reset();
        theApp.uiLanguage = language;
        MakeFrame();
        EXPECT_EQ(frame_->CheckedLanguageCommand(), command) << language;
    }
}

// ---- Close and drive removal ---------------------------------------------------------

TEST_F(MainFrameTest, CancelledCleanUpKeepsTheWindowOpen) {
    cancelClose_ = true;
    // Gives the window a placement of its own to store. The value is expected in the settings
    // although the close is cancelled, so it is saved before or regardless of the answer.
    frame_->setGeometry(90, 90, 500, 300);
    EXPECT_FALSE(frame_->close());
    EXPECT_TRUE(frame_->isVisible());
    EXPECT_TRUE(frame_->IsDropTargetRegistered());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"close:normal"}));
    EXPECT_EQ(Settings().value(QString::fromUtf8(kWindowPlacementValue)).toByteArray().size(), 44);

    cancelClose_ = false;
    // After a cancelled attempt the window must still be able to close in the normal way.
    EXPECT_TRUE(frame_->close());
    EXPECT_FALSE(frame_->isVisible());
}

TEST_F(MainFrameTest, DriveRemovalCleansUpAndClosesWithoutAskingAgain) {
    frame_->OnDriveRemoved();
    ASSERT_TRUE(WaitUntil([&] { return !frame_->isVisible(); }));
    // Exactly one call: hiding the window after a removal must not run the normal clean-up a
    // second time as "close:normal".
    EXPECT_EQ(Calls(), (std::vector<std::string>{"close:removed"}));
}

// The drive's folder deleted, or replaced by another folder of the same name, while the
// window runs is a removal.
TEST_F(MainFrameTest, TheDriveFolderDeletedOrReplacedIsARemoval) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "deleted");
        // Started before the folder is moved, so the watch knows the original folder and can tell
        // it from a new one of the same name.
        frame_->StartDriveRemovalWatch(drive_);
        const std::string aside = drive_ + "-aside";
        // Renaming takes the folder away from its path but keeps the four entries for the next
        // round.
        fs::rename(drive_, aside);
        if (replace) fs::create_directory(drive_);
        ASSERT_TRUE(WaitUntil([&] { return !frame_->isVisible(); }, 10000));
        // The calls of both rounds pile up in one list, so only the last is looked at.
        EXPECT_EQ(Calls().back(), "close:removed");
        // The replacement is empty, so remove can delete it, and it has to go before the original
        // gets its name back. MakeFrame then finds the four rows again.
        if (replace) fs::remove(drive_);
        fs::rename(aside, drive_);
        // A fresh window for the next round.
        frame_.reset();
        MakeFrame();
    }
}

TEST_F(MainFrameTest, SafeRemovalOfTheOwnDriveIsRefused) {
    // False means the removal is refused. The query is made with the mount point that holds the
    // drive, not with the drive's folder, as the two can differ.
    EXPECT_FALSE(frame_->OnDeviceQueryRemove(ZkCiAppModule::MountPointOf(drive_)));
    EXPECT_EQ(ui_.BoxIds(), (std::vector<uint32_t>{kIdsMediaRemovedRetry}));
    ui_.Clear();
    EXPECT_TRUE(frame_->OnDeviceQueryRemove("/media/some-other-stick"));
    EXPECT_TRUE(ui_.BoxIds().empty());
}

// The window on a real stick notices when it is unmounted, cleans up and closes.
class MainFrameOnStickTest : public MainFrameTest,
                             public ::testing::WithParamInterface<zkafe::test::StickFormat> {
  protected:
    // Replaces the base SetUp and puts the drive at the root of a mounted volume. No stick with a
    // reason skips the test; no stick without a reason fails it.
    void SetUp() override {
        std::string whyNot;
        stick_ = zkafe::test::StickVolume::Make(GetParam(), 40, &whyNot);
        if (!stick_ && !whyNot.empty()) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(stick_);
        SetUpOn(stick_->root());
    }
    void TearDown() override {
        // The window goes first, since anything it holds open on the stick could keep the unmount
        // from succeeding. The pointer is null when SetUp skipped.
        MainFrameTest::TearDown();
        if (stick_) {
            EXPECT_TRUE(stick_->Unmount());
        }
    }

    std::unique_ptr<zkafe::test::StickVolume> stick_;
};

INSTANTIATE_TEST_SUITE_P(Sticks, MainFrameOnStickTest,
                         ::testing::Values(zkafe::test::StickFormat::kFat32,
                                           zkafe::test::StickFormat::kExfat,
                                           zkafe::test::StickFormat::kNtfs),
                         [](const auto& info) { return zkafe::test::StickFormatName(info.param); });

TEST_P(MainFrameOnStickTest, UnmountedStickClosesTheWindowAfterItsCleanUp) {
    // Makes sure the stick is a mount of its own. Otherwise the unmount below would not be a
    // removal of this drive.
    ASSERT_EQ(ZkCiAppModule::MountPointOf(drive_), stick_->root());
    EXPECT_FALSE(frame_->OnDeviceQueryRemove(stick_->root()));
    ui_.Clear();
    // As the program's start-up does for its drive.
    frame_->StartDriveRemovalWatch(drive_);
    // Must succeed while the window is open and the watch is running, so neither may keep the
    // volume busy.
    ASSERT_TRUE(stick_->Unmount());
    ASSERT_TRUE(WaitUntil([&] { return !frame_->isVisible(); }));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"close:removed"}));
}

// A stick whose driver dies stays in the mount table but answers nothing: the window sees
// that its drive is gone, cleans up and closes.
TEST_P(MainFrameOnStickTest, AStickWhoseDriverDiedClosesTheWindowAfterItsCleanUp) {
    frame_->StartDriveRemovalWatch(drive_);
    ASSERT_TRUE(stick_->KillDriver());
    // No unmount is announced here, so the wait is given a longer limit of its own.
    ASSERT_TRUE(WaitUntil([&] { return !frame_->isVisible(); }, 10000));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"close:removed"}));
}

// The volume monitor's announcement of an unmount of the drive's mount (an eject from the
// file manager) runs the same query; other mounts do not, and the drive is held open.
TEST_F(MainFrameTest, EjectAnnouncedForTheDrivesMountShowsTheQuery) {
    const std::string mountPoint = ZkCiAppModule::MountPointOf(drive_);
    // Passes the announced mount on to the window, so the boxes recorded below show whether the
    // watch called back.
    DrivePreUnmountWatch watch(
        mountPoint, [this](const std::string& point) { frame_->OnDeviceQueryRemove(point); });
    EXPECT_TRUE(watch.HoldsDrive());
    watch.OnPreUnmount("/media/some-other-stick");
    EXPECT_TRUE(ui_.BoxIds().empty());
    // The trailing slash checks that the same mount is recognised when it is written differently.
    watch.OnPreUnmount(mountPoint + "/");
    EXPECT_EQ(ui_.BoxIds(), (std::vector<uint32_t>{kIdsMediaRemovedRetry}));
}

// ---- Queued notifications ------------------------------------------------------------

TEST_F(MainFrameTest, NotificationsFromOtherThreadsRunOnTheWindowThread) {
    ChangedCopy changed;
    changed.original.path = drive_ + "/a.txt";
    changed.copy.path = "/tmp/copy-of-a.txt";
    // All three calls come from one thread, one after the other, and the expected list further
    // down relies on their order being kept.
    std::thread worker([&] {
        frame_->OnChangedCopies({changed});
        frame_->OnCopyWrittenBack("/tmp/copy-of-a.txt", drive_ + "/a.txt");
        frame_->ShowLoadingActivity(kIdsLoadingListFiles);
    });
    // The loading notice waits for the window's thread, so the worker ends after it.
    ASSERT_TRUE(WaitUntil(
        [&] { return Calls().size() == 2 && frame_->StatusBarWidget()->IsActivityShown(); }));
    // Joined only after the wait, which runs the event loop. A join before it would block the
    // window's thread while the worker waits for that thread.
    worker.join();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"reencrypt:1:<drive>/a.txt",
                                                 "refresh:/tmp/copy-of-a.txt"}));
    for (QThread* thread : callThreads_) EXPECT_EQ(thread, frame_->thread());
    EXPECT_TRUE(frame_->StatusBarWidget()->IsActivityShown());
    EXPECT_EQ(frame_->StatusBarWidget()->PaneText(1).toStdString(), "Loading list files ...");
    std::thread hider([&] { frame_->HideLoadingActivity(); });
    // The event loop has to run before the join here too, since the hiding is done on the window's
    // thread.
    EXPECT_TRUE(WaitUntil([&] { return !frame_->StatusBarWidget()->IsActivityShown(); }));
    hider.join();
}

TEST_F(MainFrameTest, RelayHandsNotificationsOnlyToASetWindow) {
    CFrameRelay relay;
    relay.OnChangedCopies({ChangedCopy{}});  // no window yet: dropped
    relay.SetFrame(frame_.get());
    // Joined at once, with no event loop running, so the notification must be queued and return
    // without waiting for the window's thread.
    std::thread([&] { relay.OnChangedCopies({ChangedCopy{}}); }).join();
    ASSERT_TRUE(WaitUntil([&] { return !Calls().empty(); }));
    relay.SetFrame(nullptr);
    relay.OnCopyWrittenBack("x", "y");
    // Gives a call that was queued in spite of the cleared window the chance to arrive, so that
    // the check below would see it.
    QCoreApplication::processEvents();
    // Only the middle notification came through. Its ChangedCopy is empty, so no path follows the
    // count.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"reencrypt:1:"}));
}

TEST_F(MainFrameTest, BoxesOfWorkerThreadsAreShownOnTheWindowThread) {
    ui_.Script({kIdNo});
    QThread* boxThread = nullptr;
    ui_.SetBoxHook([&](uint32_t) { boxThread = QThread::currentThread(); });
    // Zero stands for "not answered yet" and differs from kIdNo. It is atomic because the worker
    // writes it while this thread polls.
    std::atomic<int> answer{0};
    std::thread worker([&] { answer = frame_->ShowMessage(kIdsDeleteQuestion, kMbYesNo); });
    // The wait runs the event loop in which the box is shown. Joining first would leave the worker
    // waiting for an answer that this thread could not give.
    ASSERT_TRUE(WaitUntil([&] { return answer.load() != 0; }));
    worker.join();
    EXPECT_EQ(answer.load(), kIdNo);
    EXPECT_EQ(boxThread, frame_->thread());
}

}  // namespace
