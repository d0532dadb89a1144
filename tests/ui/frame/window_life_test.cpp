// The life of a decrypted copy in the real program, end to end: the window on the offscreen
// platform opens a container with a real application (vv_life_app, registered as the
// desktop's application for text) that behaves as one kind of application does, then one
// event happens: the close, the drive's removal, a second Open, SIGTERM, SIGHUP or SIGINT
// (a closed terminal, Ctrl-C), or SIGKILL followed by a new start. Every pair is run; after
// each, the container decrypts to the last save (or, where the drive was gone, the last save
// is kept in its copy), no copy was deleted while a process had it open, and nothing plain is
// left except copies that had to stay.
//
// Each pair runs in a process of its own (this program started again with one test): GLib
// reads the desktop's folders once per process, and the signals end that process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/app_module.h"
#include "app/log.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "session/session.h"
#include "support/stick_volume.h"
#include "support/temp_folder.h"
#include "ui/dialogs/password_dialogs.h"
#include "ui/frame/commands.h"
#include "ui/frame/main_frame.h"
#include "ui/frame/main_frame_startup.h"
#include "ui/list/file_list.h"
#include "ui/ui_test_support.h"
#include "ui/window_flow_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Life-Pass-7";
// The saves begin with a capital: a word processor's autocorrection leaves them as typed.
constexpr const char* kFirstSave = "First save\n";
constexpr const char* kFinalSave = "Final save\n";
constexpr const char* kRootVariable = "VV_LIFE_ROOT";

// The application behaviours (vv_life_app's names) and the events.
struct Row {
    const char* name;
    const char* behaviour;
    // The application still holds the copy after its save (until told to quit).
    bool stays;
    // A real editor of the system on an Xvfb display instead of vv_life_app: "gvim" (driven
    // through its client-server commands; it saves by writing the file in place, or by making
    // it anew once it was deleted), "mousepad" (driven with keys through xdotool; it saves
    // into a new file renamed over the old one) or "soffice" (LibreOffice Writer, keys too; it
    // keeps the file open, announces it with a lock file beside it, and saves into a new file
    // with a byte-order mark in front). Null: vv_life_app.
    const char* editor = nullptr;
};
constexpr Row kRows[] = {
    {"KeepsOpen", "keeps-open", true},
    {"SavesAndCloses", "saves-and-closes", false},
    {"SavesByRename", "saves-by-rename", false},
    {"HoldsLock", "holds-lock", true},
    {"HandsOn", "hands-on", true},
    {"SavesByRecreating", "saves-by-recreating", true},
    {"Gvim", "gvim", true, "gvim"},
    {"Mousepad", "mousepad", true, "mousepad"},
    {"LibreOffice", "soffice", true, "soffice"},
};
enum class Event {
    kClose,
    kDriveRemoval,
    kSecondOpen,
    kSigterm,
    kSighup,
    kSigint,
    kSigkillRestart,
    // Open and Exit while another program of the user holds a file open on a FUSE mount
    // whose daemon is stopped.
    kStoppedMount,
    // SIGKILL and a new start while the application goes on and saves later: it saves once
    // between the two (the new start offers that change, answered Yes), or not.
    kKillRestartRunningOffered,
    kKillRestartRunningWritten,
    // The close asks (Retry, Cancel, Continue); the application saves while the box is up,
    // and once more just before Continue.
    kSaveWhileCloseAsks,
    // The temporary folder cannot be made: the window starts all the same.
    kNoTempFolder,
};
constexpr const char* kEventNames[] = {"Close",
                                       "DriveRemoval",
                                       "SecondOpen",
                                       "Sigterm",
                                       "Sighup",
                                       "Sigint",
                                       "SigkillRestart",
                                       "StoppedMount",
                                       "KillRestartRunningOffered",
                                       "KillRestartRunningWritten",
                                       "SaveWhileCloseAsks",
                                       "NoTempFolder"};
constexpr Event kLastEvent = Event::kNoTempFolder;
constexpr const char* kLaterSave = "Later save\n";
constexpr const char* kSaveAfterTheCrash = "Saved after the crash\n";
constexpr const char* kSaveInTheBox = "Saved while the close asks\n";
constexpr const char* kSaveBeforeContinue = "Saved just before Continue\n";

bool IsKillRestart(Event event) {
    return event == Event::kSigkillRestart || event == Event::kKillRestartRunningOffered ||
           event == Event::kKillRestartRunningWritten;
}
// What counts as a hang of Open or Exit. Exit takes well under a second; Open about two,
// with the password dialog's fixed pause and the driver's typing.
constexpr qint64 kHangMs = 8000;

// The signal that ends the window in an event, or 0: each of them runs the unattended close.
int TerminationSignalOf(Event event) {
    switch (event) {
        case Event::kSigterm:
            return SIGTERM;
        case Event::kSighup:
            return SIGHUP;
        case Event::kSigint:
            return SIGINT;
        default:
            return 0;
    }
}

// The folders of one pair.
struct LifeFolders {
    explicit LifeFolders(const fs::path& root)
        : root(root),
          drive(root / "drive"),
          gone(root / "drive-gone"),
          marks(root / "marks"),
          scratch(root / "scratch") {}
    fs::path root, drive, gone, marks, scratch;
    // With a real editor: which one (Row::editor) and the X display it runs on (both empty:
    // vv_life_app is the editor).
    std::string editor;
    std::string display;
    fs::path Container() const { return drive / "notes.txt"; }
    fs::path Copy() const { return fs::path(ReadText(root / "tempfolder")) / "notes.txt"; }
    // The copy's text and the container's plain text, without the byte-order mark that a
    // word processor puts in front of a text file it saves.
    std::string CopyText() const { return WithoutMark(ReadText(Copy())); }
    std::string Written() const { return WithoutMark(Decrypted(Container(), scratch, kPassword)); }
    static std::string WithoutMark(std::string text) {
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        return text;
    }
    bool Has(const char* mark) const { return fs::exists(marks / mark); }
};

// gvim's server name in the tests.
constexpr const char* kGvimServer = "VVLIFE";

// Runs gvim as a client of the running editor: --serverlist or --remote-send.
std::string RunGvimClient(const LifeFolders& f, const QStringList& args) {
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(f.display));
    env.insert("HOME", QString::fromStdString((f.root / "home").string()));
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start("gvim", args);
    if (!client.waitForFinished(10000)) client.kill();
    return client.readAll().toStdString();
}

bool GvimRuns(const LifeFolders& f) {
    return RunGvimClient(f, {"--serverlist"}).find(kGvimServer) != std::string::npos;
}

// Runs xdotool on the editor's display; its output.
std::string RunXdotool(const LifeFolders& f, const QStringList& args) {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(f.display));
    tool.setProcessEnvironment(env);
    tool.start("xdotool", args);
    if (!tool.waitForFinished(10000)) tool.kill();
    return tool.readAllStandardOutput().toStdString();
}

// The first window whose title matches the pattern, "" when there is none.
std::string FindWindow(const LifeFolders& f, const QString& pattern) {
    const std::string found = RunXdotool(f, {"search", "--onlyvisible", "--name", pattern});
    return found.substr(0, found.find('\n'));
}

// The editor's window of the copy (its title names the file), "" when there is none.
std::string EditorWindow(const LifeFolders& f) {
    return FindWindow(f, f.editor == "soffice" ? QStringLiteral("notes\\.txt - LibreOffice")
                                               : QStringLiteral("notes\\.txt - Mousepad"));
}

bool EditorRuns(const LifeFolders& f) {
    return f.editor == "gvim" ? GvimRuns(f) : !EditorWindow(f).empty();
}

// Has the real editor replace its text by text (one line and its end) and save it; quit ends
// the editor afterwards.
void EditorSaves(const LifeFolders& f, const std::string& text, bool quit) {
    const QString line = QString::fromStdString(text).trimmed();
    if (f.editor == "gvim") {
        RunGvimClient(f, {"--servername", kGvimServer, "--remote-send",
                          QStringLiteral("<Esc>:call setline(1, '%1')|w%2<CR>")
                              .arg(line, quit ? QStringLiteral("|qa!") : QString())});
        return;
    }
    // As a user does: select everything, type the line (and its end: the word processor
    // ends the text's last line itself), Ctrl+S (and Ctrl+Q).
    const QString window = QString::fromStdString(EditorWindow(f));
    ASSERT_FALSE(window.isEmpty()) << "no window of " << f.editor;
    RunXdotool(f, {"windowfocus", "--sync", window});
    RunXdotool(f, {"key", "--clearmodifiers", "ctrl+a"});
    RunXdotool(f, {"type", "--delay", "10", line});
    if (f.editor != "soffice") RunXdotool(f, {"key", "--clearmodifiers", "Return"});
    RunXdotool(f, {"key", "--clearmodifiers", "ctrl+s"});
    if (f.editor == "soffice") {
        // At the document's first save it asks whether to keep the text format; Enter keeps
        // it. Later saves do not ask.
        std::string ask;
        EXPECT_TRUE(WaitUntil(
            [&] {
                ask = FindWindow(f, "Confirm File Format");
                return !ask.empty() || f.CopyText() == text;
            },
            kFlowTimeoutMs))
            << "LibreOffice neither saved nor asked for the format";
        if (!ask.empty()) {
            RunXdotool(f, {"windowfocus", "--sync", QString::fromStdString(ask)});
            RunXdotool(f, {"key", "--clearmodifiers", "Return"});
        }
    }
    if (quit) {
        EXPECT_TRUE(WaitUntil([&] { return f.CopyText() == text; }, kFlowTimeoutMs))
            << f.editor << " did not save before quitting";
        RunXdotool(f, {"key", "--clearmodifiers", "ctrl+q"});
    }
}

bool WaitLong(const std::function<bool()>& pred) {
    return WaitUntil(pred, kFlowTimeoutMs);
}

// A step that presses a button of the message box whose text holds the text of stringId
// (its first line, before any format specifier); act runs first.
DialogDriver::Step BoxStep(const std::string& name, uint32_t stringId, int button,
                           std::function<void()> act = {}) {
    std::string fragment = LoadResString(stringId, theApp.uiLanguage);
    fragment = fragment.substr(0, std::min(fragment.find('%'), fragment.find('\n')));
    return {name, QStringLiteral("CMsgBoxExt"),
            [fragment](QWidget* w) {
                auto* text = w->findChild<QLabel*>(QStringLiteral("text"));
                return text != nullptr && text->text().toStdString().find(fragment) == 0;
            },
            [act, button](QWidget* w) {
                if (act) act();
                auto* b = w->findChild<QPushButton*>(QStringLiteral("button%1").arg(button));
                ASSERT_NE(b, nullptr) << DescribeWidget(w);
                QTest::mouseClick(b, Qt::LeftButton);
            }};
}

void Touch(const fs::path& path) {
    WriteText(path.string(), "");
}

// Tells a staying application to save once more and end, and waits for its end.
void QuitApplication(const LifeFolders& f) {
    if (!f.editor.empty()) {
        // The editor's last save, then it ends.
        EditorSaves(f, kFinalSave, true);
        EXPECT_TRUE(WaitLong([&] { return !EditorRuns(f); })) << f.editor << " did not end";
        Touch(f.marks / "exited");
        return;
    }
    Touch(f.marks / "quit");
    EXPECT_TRUE(WaitLong([&] { return f.Has("exited"); })) << "the application did not end";
}

// Tells a staying application to save text and waits until it has.
void SaveInApplication(const LifeFolders& f, const std::string& text) {
    if (!f.editor.empty()) {
        // The editor writes a line and its end; the texts here are one line each.
        EditorSaves(f, text, false);
        EXPECT_TRUE(WaitLong([&] { return f.CopyText() == text; })) << f.editor << " did not save";
        return;
    }
    const size_t saves = ReadText(f.marks / "saved").size();
    WriteText((f.marks / "save.new").string(), text);
    fs::rename(f.marks / "save.new", f.marks / "save");
    EXPECT_TRUE(WaitLong([&] { return ReadText(f.marks / "saved").size() > saves; }))
        << "the application did not save";
}

CMainFrame* Frame() {
    return static_cast<CMainFrame*>(theApp.mainWindow);
}

void CloseWithout(const char* why) {
    if (Frame() == nullptr) return QCoreApplication::exit(3);
    DialogDriver noBoxes({});
    Frame()->close();
    if (Frame() != nullptr && Frame()->isVisible()) {
        ADD_FAILURE() << "the window did not close " << why;
        QCoreApplication::exit(3);
    }
}

// The first run of a pair, inside the program (its event loop runs).
void RunPair(const LifeFolders& f, const Row& row, Event event) {
    ASSERT_TRUE(WaitLong([] {
        return Frame() != nullptr && Frame()->isVisible() && !Frame()->FileList()->IsLoading();
    }));
    CFileListVievCtrl* list = Frame()->FileList();
    ASSERT_TRUE(Shows(list, f.drive, {"notes.txt"}));
    WriteText((f.root / "tempfolder").string(), theApp.GetTempFolderPath());
    if (event == Event::kNoTempFolder) {
        // Open and Copy say so; the rest of the window works (here: a new folder).
        {
            DialogDriver driver({BoxStep("no temporary folder", kIdsNoTempFolder, kIdOk)});
            DoubleClickRow(list, "notes.txt");
            EXPECT_TRUE(driver.Finished());
        }
        {
            DialogDriver driver({BoxStep("no temporary folder", kIdsNoTempFolder, kIdOk)});
            ClickRow(list, "notes.txt");
            Frame()->ExecuteCommand(vvcmd::kCopy);
            EXPECT_TRUE(driver.Finished());
        }
        {
            DialogDriver noBoxes({});
            Frame()->ExecuteCommand(vvcmd::kNewFolder);
            EXPECT_TRUE(WaitLong([&] { return fs::exists(f.drive / "New Folder"); }));
        }
        return CloseWithout("without a temporary folder");
    }
    {
        DialogDriver driver({PasswordStep(kPassword)});
        QElapsedTimer open;
        open.start();
        DoubleClickRow(list, "notes.txt");
        // With the password typed in by the driver.
        WriteText((f.marks / "open-ms").string(), std::to_string(open.elapsed()));
        EXPECT_TRUE(driver.Finished());
    }
    if (!f.editor.empty()) {
        ASSERT_TRUE(WaitLong([&] { return EditorRuns(f); })) << f.editor << " did not start";
        SaveInApplication(f, kFirstSave);
        Touch(f.marks / "saved");
    }
    ASSERT_TRUE(WaitLong([&] { return f.Has("saved"); })) << "the application never saved";

    const auto written = [&](const char* text) {
        return WaitLong([&] { return f.Written() == text; });
    };
    switch (event) {
        case Event::kClose: {
            if (!row.stays) return CloseWithout("after the save");
            // The application is asked to end before Retry; the save it makes on its way out
            // is written back by the Retry.
            DialogDriver driver({
                BoxStep("the copy is open", kIdsFileOpenElsewhere, kIdOk),
                BoxStep("close the application, Retry", kIdsCloseRetry, kIdRetry,
                        [&] { QuitApplication(f); }),
            });
            Frame()->close();
            EXPECT_TRUE(driver.Finished());
            EXPECT_FALSE(Frame() != nullptr && Frame()->isVisible());
            return;
        }
        case Event::kDriveRemoval: {
            ASSERT_TRUE(written(kFirstSave)) << "the save was not written back";
            std::vector<DialogDriver::Step> steps;
            if (row.stays) {
                // The save on the way out cannot reach the drive: its copy is kept.
                steps = {BoxStep("the drive was removed", kIdsMediaRemoved, kIdOk),
                         BoxStep("close the application, Retry", kIdsMediaRemovedRetry, kIdRetry,
                                 [&] { QuitApplication(f); }),
                         BoxStep("the change is kept", kIdsWriteBackFailed, kIdOk)};
            }
            DialogDriver driver(std::move(steps));
            fs::rename(f.drive, f.gone);
            EXPECT_TRUE(WaitLong([] { return Frame() == nullptr || !Frame()->isVisible(); }));
            EXPECT_TRUE(driver.Finished());
            return;
        }
        case Event::kSecondOpen: {
            if (row.stays) {
                DialogDriver driver({BoxStep("already open", kIdsAlreadyOpen, kIdOk)});
                DoubleClickRow(list, "notes.txt");
                EXPECT_TRUE(driver.Finished());
                QuitApplication(f);
                EXPECT_TRUE(written(kFinalSave)) << "the save after the second Open was lost";
            } else {
                DialogDriver noBoxes({});
                DoubleClickRow(list, "notes.txt");
                // The released copy was replaced by a fresh one, which the application saves
                // again.
                EXPECT_TRUE(WaitLong([&] { return ReadText(f.marks / "saved") == "1\n1\n"; }));
                EXPECT_TRUE(written(kFirstSave));
            }
            return CloseWithout("after the second Open");
        }
        case Event::kSigterm:
        case Event::kSighup:
        case Event::kSigint: {
            DialogDriver noBoxes({});
            ::kill(::getpid(), TerminationSignalOf(event));
            EXPECT_TRUE(WaitLong([] { return Frame() == nullptr || !Frame()->isVisible(); }));
            return;
        }
        case Event::kStoppedMount: {
            ASSERT_TRUE(written(kFirstSave)) << "the save was not written back";
            QElapsedTimer exit;
            exit.start();
            CloseWithout("with a stopped mount");
            WriteText((f.marks / "exit-ms").string(), std::to_string(exit.elapsed()));
            return;
        }
        case Event::kSaveWhileCloseAsks: {
            ASSERT_TRUE(written(kFirstSave)) << "the save was not written back";
            DialogDriver driver({
                BoxStep("the copy is open", kIdsFileOpenElsewhere, kIdOk),
                BoxStep("saves while the close asks, Continue", kIdsCloseRetry, kIdContinue,
                        [&] {
                            SaveInApplication(f, kSaveInTheBox);
                            EXPECT_TRUE(written(kSaveInTheBox))
                                << "not written back while the close asked";
                            SaveInApplication(f, kSaveBeforeContinue);
                        }),
            });
            Frame()->close();
            EXPECT_TRUE(driver.Finished());
            EXPECT_FALSE(Frame() != nullptr && Frame()->isVisible());
            return;
        }
        case Event::kNoTempFolder:
            return;
        case Event::kKillRestartRunningWritten:
            ASSERT_TRUE(written(kFirstSave)) << "the save was not written back";
            [[fallthrough]];
        case Event::kKillRestartRunningOffered:
        case Event::kSigkillRestart: {
            // The parent kills this process now, before the save can be written back.
            Touch(f.marks / "kill-me");
            QTest::qWait(120000);
            ADD_FAILURE() << "not killed";
            return;
        }
    }
}

// The new start after a kill, up to its window with the folder shown: a changed leftover is
// offered back (answered Yes) and written with the password. The offer comes as soon as the
// window is shown, inside the event loop of its box: the driver exists before anything
// waits.
void StartAgain(bool offerExpected) {
    std::vector<DialogDriver::Step> steps;
    if (offerExpected) {
        steps = {BoxStep("save the leftover", kIdsLeftoverChanged, kIdYes),
                 PasswordStep(kPassword)};
    }
    DialogDriver driver(std::move(steps));
    ASSERT_TRUE(WaitLong([] {
        return Frame() != nullptr && Frame()->isVisible() && !Frame()->FileList()->IsLoading();
    }));
    EXPECT_TRUE(WaitLong([&] { return driver.Finished(); }));
    // The write-back's progress ends by itself.
    EXPECT_TRUE(WaitLong([] { return QApplication::activeModalWidget() == nullptr; }));
}

// The start after a kill: a changed leftover is offered back and written with the password.
void RunRestart(bool offerExpected) {
    StartAgain(offerExpected);
    CloseWithout("after the restart");
}

// The start after a kill while the application goes on: its copy is adopted (offered first
// when it holds a change), and what the application saves later, by whatever way it saves,
// is written back; once it ends, the close leaves nothing.
void RunRestartWithTheApplication(const LifeFolders& f, bool offered) {
    const auto written = [&](const char* text) {
        return WaitLong([&] { return f.Written() == text; });
    };
    StartAgain(offered);
    if (offered) {
        EXPECT_TRUE(written(kSaveAfterTheCrash));
    }
    {
        // The first write-back of this run asks for the password, unless the offer did.
        std::vector<DialogDriver::Step> later;
        if (!offered) later = {PasswordStep(kPassword)};
        DialogDriver driver(std::move(later));
        SaveInApplication(f, kLaterSave);
        EXPECT_TRUE(written(kLaterSave)) << "the save after the restart was lost";
        EXPECT_TRUE(WaitLong([&] { return driver.Finished(); }));
    }
    {
        DialogDriver noBoxes({});
        QuitApplication(f);
        EXPECT_TRUE(written(kFinalSave)) << "the last save was lost";
    }
    CloseWithout("after the application ended");
}

struct PairParam {
    Row row;
    Event event;
};

std::string PairName(const ::testing::TestParamInfo<PairParam>& info) {
    return std::string(info.param.row.name) + "_" + kEventNames[static_cast<int>(info.param.event)];
}

// The pair inside this program, started again by CopyLifeInTheWindow.
TEST(CopyLifeInItsOwnProcess, DISABLED_Pair) {
    const char* root = std::getenv(kRootVariable);
    if (root == nullptr) GTEST_SKIP() << "runs in a process of its own: CopyLifeInTheWindow";
    LifeFolders f{fs::path(root)};
    if (const char* display = std::getenv("VV_LIFE_DISPLAY")) f.display = display;
    const std::string rowName = std::getenv("VV_LIFE_ROW");
    const int event = std::atoi(std::getenv("VV_LIFE_EVENT"));
    const bool restart = std::getenv("VV_LIFE_RESTART") != nullptr;
    const std::string restartMode = restart ? std::getenv("VV_LIFE_RESTART") : "";
    const Row* row = nullptr;
    for (const Row& r : kRows)
        if (rowName == r.name) row = &r;
    ASSERT_NE(row, nullptr);
    if (row->editor != nullptr) f.editor = row->editor;
    bool ran = false;
    QTimer::singleShot(0, qApp, [&] {
        if (restartMode == "running-offer" || restartMode == "running-written") {
            RunRestartWithTheApplication(f, restartMode == "running-offer");
        } else if (restart) {
            RunRestart(restartMode == "offer");
        } else {
            RunPair(f, *row, static_cast<Event>(event));
        }
        ran = true;
    });
    const int code = VevarariMain({"vevarari", QString::fromStdString(f.drive.string())});
    EXPECT_TRUE(ran);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(LastTerminationSignal(),
              restart ? 0 : TerminationSignalOf(static_cast<Event>(event)));
}

class CopyLifeInTheWindow : public ::testing::TestWithParam<PairParam> {};

TEST_P(CopyLifeInTheWindow, KeepsEverySaveAndNeverWipesACopyInUse) {
    const Row& row = GetParam().row;
    const Event event = GetParam().event;
    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
    zkafe::test::TempFolder root;
    LifeFolders f{root.path()};
    for (const fs::path& folder :
         {f.root / "home", f.root / "config", f.root / "data" / "applications", f.root / "tmp",
          f.drive, f.marks}) {
        fs::create_directories(folder);
    }
    MakeContainer(f.scratch, f.Container(), "as encrypted\n", kPassword);
    zkafe::ClearPasswords();
    // A real editor runs on a display of its own; the window stays on the offscreen platform.
    QProcess xvfb;
    if (row.editor != nullptr) {
        f.editor = row.editor;
        for (const char* tool : {row.editor, "Xvfb", "xdotool"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty())
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
        }
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        ASSERT_TRUE(xvfb.waitForReadyRead(10000)) << "Xvfb did not start";
        f.display = ":" + xvfb.readLine().trimmed().toStdString();
    }
    // Mousepad without its session-bus server, LibreOffice without its start-up screens: one
    // instance of its own per test.
    std::string exec = std::string(VV_LIFE_APP) + " " + row.behaviour + " " + f.marks.string();
    if (f.editor == "gvim") exec = std::string("gvim -f --servername ") + kGvimServer;
    if (f.editor == "mousepad") exec = "mousepad --disable-server";
    if (f.editor == "soffice") exec = "soffice --norestore --nologo --nofirststartwizard";
    WriteText((f.root / "data" / "applications" / "vv-life-app.desktop").string(),
              "[Desktop Entry]\nType=Application\nName=VV life app\nExec=" + exec +
                  " %f\nMimeType=text/plain;\n");
    WriteText((f.root / "config" / "mimeapps.list").string(),
              "[Default Applications]\ntext/plain=vv-life-app.desktop\n");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kRootVariable, QString::fromStdString(f.root.string()));
    env.insert("VV_LIFE_ROW", row.name);
    env.insert("VV_LIFE_EVENT", QString::number(static_cast<int>(event)));
    env.remove("VV_LIFE_RESTART");
    env.insert("HOME", QString::fromStdString((f.root / "home").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((f.root / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((f.root / "data").string()));
    env.insert("TMPDIR", QString::fromStdString((f.root / "tmp").string()));
    env.insert("XDG_RUNTIME_DIR", PrivateFolder(f.root / "runtime"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (row.editor != nullptr) {
        env.insert("DISPLAY", QString::fromStdString(f.display));
        env.insert("VV_LIFE_DISPLAY", QString::fromStdString(f.display));
        env.insert("NO_AT_BRIDGE", "1");
        // Mousepad's settings stay in memory (no dconf service here); LibreOffice draws with
        // plain X11.
        env.insert("GSETTINGS_BACKEND", "memory");
        env.insert("SAL_USE_VCLPLUGIN", "gen");
    } else {
        env.remove("VV_LIFE_DISPLAY");
    }
    const std::string test = "CopyLifeInItsOwnProcess.DISABLED_Pair";
    std::string output;
    int exitCode = -1;

    // A program of the user holds a file open on a stick whose FUSE daemon then stops.
    std::unique_ptr<zkafe::test::StickVolume> stick;
    QProcess holder;
    if (event == Event::kStoppedMount) {
        std::string whyNot;
        stick = zkafe::test::StickVolume::Make(zkafe::test::StickFormat::kFat32, 40, &whyNot);
        if (!stick && !whyNot.empty()) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(stick);
        WriteText(stick->File("held.txt"), "held by another program");
        holder.start("/bin/sh", {"-c", QString::fromStdString("exec 3<'" + stick->File("held.txt") +
                                                              "'; echo ready; exec sleep 300")});
        ASSERT_TRUE(holder.waitForReadyRead(10000));
        ASSERT_TRUE(stick->StopDaemon());
    }

    if (event == Event::kNoTempFolder) {
        // Under /proc nothing can be made, not even by root.
        env.insert("TMPDIR", "/proc/vv-no-temporary-folder");
    }
    if (IsKillRestart(event)) {
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(
            QCoreApplication::applicationFilePath(),
            {QString::fromStdString("--gtest_filter=" + test), "--gtest_also_run_disabled_tests"});
        ASSERT_TRUE(child.waitForStarted(10000));
        ASSERT_TRUE(WaitUntil(
            [&] { return f.Has("kill-me") || child.state() == QProcess::NotRunning; }, 60000))
            << child.readAll().toStdString();
        ASSERT_TRUE(f.Has("kill-me")) << child.readAll().toStdString();
        ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        child.waitForFinished(10000);
        output = child.readAll().toStdString();
        if (event == Event::kSigkillRestart) {
            // An application still running after the crash saves into its orphaned copy.
            if (row.stays) QuitApplication(f);
            const std::string last = row.stays ? kFinalSave : kFirstSave;
            const bool offer = f.Written() != last;
            env.insert("VV_LIFE_RESTART", offer ? "offer" : "quiet");
        } else {
            // The application goes on; the new start finds it.
            if (event == Event::kKillRestartRunningOffered)
                SaveInApplication(f, kSaveAfterTheCrash);
            env.insert("VV_LIFE_RESTART", event == Event::kKillRestartRunningOffered
                                              ? "running-offer"
                                              : "running-written");
        }
        ASSERT_TRUE(RunThisProgram({}, {}, test, env, &output, &exitCode, 180000)) << output;
    } else {
        const bool ran = RunThisProgram({}, {}, test, env, &output, &exitCode, 180000);
        if (stick) {
            stick->ResumeDaemon();
            holder.kill();
            holder.waitForFinished(5000);
        }
        ASSERT_TRUE(ran) << output;
    }
    EXPECT_EQ(exitCode, 0) << output;
    if (event == Event::kStoppedMount) {
        // Measured, for the record; a limit far above the times only catches a hang.
        const std::string openMs = ReadText(f.marks / "open-ms");
        const std::string exitMs = ReadText(f.marks / "exit-ms");
        std::printf("Open took %s ms, Exit %s ms with a stopped FUSE daemon\n", openMs.c_str(),
                    exitMs.c_str());
        RecordProperty("open_ms", openMs);
        RecordProperty("exit_ms", exitMs);
        EXPECT_LT(std::atoll(openMs.c_str()), kHangMs);
        EXPECT_LT(std::atoll(exitMs.c_str()), kHangMs);
    }
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_FALSE(HasSanitizerReport(output)) << output;

    const fs::path tempFolder = ReadText(f.root / "tempfolder");
    if (event == Event::kNoTempFolder) {
        EXPECT_TRUE(tempFolder.empty()) << output;
        EXPECT_EQ(f.Written(), "as encrypted\n");
        EXPECT_TRUE(fs::is_directory(f.drive / "New Folder"));
        return;
    }
    ASSERT_FALSE(tempFolder.empty()) << output;
    const fs::path copy = tempFolder / "notes.txt";
    // What must stay: a copy still held after an unattended close or Continue, a change the
    // drive could not take.
    const bool signalled = TerminationSignalOf(event) != 0;
    const bool kept = row.stays && (signalled || event == Event::kDriveRemoval ||
                                    event == Event::kSaveWhileCloseAsks);
    if (kept) {
        ASSERT_TRUE(fs::exists(copy)) << output;
        EXPECT_EQ(ReadText(copy), event == Event::kDriveRemoval         ? kFinalSave
                                  : event == Event::kSaveWhileCloseAsks ? kSaveBeforeContinue
                                                                        : kFirstSave);
        const std::vector<JournalEntry> journal =
            ReadCopyJournal((tempFolder / kCopyJournalName).string());
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].copy, copy.string());
    } else {
        EXPECT_FALSE(fs::exists(tempFolder)) << "plain copies were left: " << output;
    }
    if (row.stays && (signalled || event == Event::kSaveWhileCloseAsks)) QuitApplication(f);
    if (event == Event::kDriveRemoval) fs::rename(f.gone, f.drive);
    const bool finalWritten = row.stays && (event == Event::kClose || event == Event::kSecondOpen ||
                                            IsKillRestart(event));
    EXPECT_EQ(f.Written(), finalWritten                          ? kFinalSave
                           : event == Event::kSaveWhileCloseAsks ? kSaveBeforeContinue
                                                                 : kFirstSave)
        << output;
    EXPECT_FALSE(f.Has("violation"))
        << "a copy was deleted while open: " << ReadText(f.marks / "violation");
    // A staying application still running (a failed step) is told to end.
    if (row.stays && !f.Has("exited")) Touch(f.marks / "quit");
    if (row.editor != nullptr) {
        // Ends a real editor still running (a failed step) with its display.
        if (f.editor == "gvim" && GvimRuns(f))
            RunGvimClient(f, {"--servername", kGvimServer, "--remote-send", ":qa!<CR>"});
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    }
}

std::vector<PairParam> AllPairs() {
    std::vector<PairParam> pairs;
    for (const Row& row : kRows) {
        for (int e = 0; e <= static_cast<int>(kLastEvent); ++e) {
            const Event event = static_cast<Event>(e);
            // One application that ends by itself is enough beside a stopped mount: its Exit
            // asks nothing.
            const bool oneRow = event == Event::kStoppedMount || event == Event::kNoTempFolder;
            if (oneRow && std::string(row.name) != "SavesAndCloses") continue;
            // Only an application that goes on saves later or while the close asks.
            const bool goesOn = event == Event::kKillRestartRunningOffered ||
                                event == Event::kKillRestartRunningWritten ||
                                event == Event::kSaveWhileCloseAsks;
            if (goesOn && !row.stays) continue;
            // The real editor: the kill and new start while it goes on, and the close.
            if (row.editor != nullptr && !goesOn && event != Event::kClose) continue;
            if (row.editor != nullptr && event == Event::kSaveWhileCloseAsks) continue;
            pairs.push_back({row, event});
        }
    }
    return pairs;
}

INSTANTIATE_TEST_SUITE_P(Pairs, CopyLifeInTheWindow, ::testing::ValuesIn(AllPairs()), PairName);

}  // namespace
