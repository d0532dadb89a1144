// The window's user flows end to end, in the real program: its start-up (VevarariMain), the
// main window with the real session operations and its own dialogs on the offscreen
// platform. Two plain files are added to a drive through the Add Files dialog and appear in
// the list with their original sizes; one is opened with the desktop's application for its
// type (a test desktop entry whose program, a small shell script, appends a line to the
// copy), the change is encrypted back into the container; a folder is decrypted to a
// destination through the Decrypt Files dialog; the close destroys the decrypted copies.
// The dialogs are answered with mouse and key events, as a user would.
//
// GLib reads XDG_DATA_HOME and XDG_CONFIG_HOME once per process, so the flow runs in a test
// program of its own (this one, started again with one test and a private desktop, home and
// temporary folder).
//
// Under a real X server (xvfb-run) the vevarari program is shown on a demo drive and its main
// window, the Add Files dialog and the Enter Password dialog, opened with key presses
// (xdotool), are saved as PNG files in the build folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSet>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "app/log.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "session/session.h"
#include "support/temp_folder.h"
#include "ui/dialogs/file_dialogs.h"
#include "ui/dialogs/password_dialogs.h"
#include "ui/frame/commands.h"
#include "ui/frame/main_frame.h"
#include "ui/frame/main_frame_startup.h"
#include "ui/list/file_list.h"
#include "ui/ui_test_support.h"
#include "ui/window_flow_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAddPassword = "Flow-Add-Pass-4";
constexpr const char* kArchivePassword = "Flow-Archive-Pass-8";
constexpr const char* kAppendedText = "appended by the test application";
// Names the folder of the flow in the program started again for it.
constexpr const char* kFlowRootVariable = "VV_WINDOW_FLOW_ROOT";

// The flow's steps run the whole program: they get longer than the shared default.
bool WaitLong(const std::function<bool()>& pred) {
    return WaitUntil(pred, kFlowTimeoutMs);
}

void ClickCommandButton(CMainFrame* frame, int command) {
    QWidget* button = frame->MainToolBar()->widgetForAction(frame->CommandAction(command));
    ASSERT_NE(button, nullptr) << command;
    ASSERT_TRUE(button->isEnabled()) << command;
    QTest::mouseClick(button, Qt::LeftButton);
}

std::string OriginalSizeText(const CFileListVievCtrl* list, const std::string& name) {
    const int row = RowOf(list, name);
    if (row < 0) return {};
    return list->Model()
        ->data(list->Model()->index(row, kFileListColumnOriginalSize))
        .toString()
        .toStdString();
}

uint64_t OriginalSize(const CFileListVievCtrl* list, const std::string& name) {
    const int row = RowOf(list, name);
    const FileListItem* item = row < 0 ? nullptr : list->ItemAt(row);
    return item == nullptr ? 0 : item->originalSize;
}

// ---- The flow's folders ----

// Everything the flow uses, under one folder: the private desktop and home, the drive, the
// plain files to add and the destination of the extraction.
struct FlowFolders {
    explicit FlowFolders(const fs::path& root)
        : root(root),
          drive(root / "drive"),
          inbox(root / "plain" / "inbox"),
          exports(root / "exports"),
          launchLog(root / "launched.log"),
          scratch(root / "scratch") {}

    fs::path root, drive, inbox, exports, launchLog, scratch;
    // The two plain files added, and the containers already on the drive.
    const std::string report = std::string(2900, 'r') + "\nend of report\n";
    const std::string data = [] {
        std::string bytes(70000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
        return bytes;
    }();
    const std::string plan = "plan of the archive\n";
    const std::string summary = "summary of 2024\n";
};

// The flow itself, inside the running program (its event loop runs).
void RunFlow(const FlowFolders& f, std::string* tempFolder) {
    ASSERT_TRUE(WaitLong([] {
        auto* frame = static_cast<CMainFrame*>(theApp.mainWindow);
        return frame != nullptr && frame->isVisible() && !frame->FileList()->IsLoading();
    }));
    auto* frame = static_cast<CMainFrame*>(theApp.mainWindow);
    CFileListVievCtrl* list = frame->FileList();
    ASSERT_TRUE(Shows(list, f.drive, {"Archive"}));
    // Where the browsers of the dialogs start, as a previous run of the dialogs left them.
    theSession.lastAddFolder = (f.root / "plain").string();
    theSession.lastDecryptFolder = f.exports.string();

    // Add Files: into the inbox, both plain files, the password twice, OK.
    {
        DialogDriver driver({
            {"open the inbox", "addFilesDialog",
             [&](QWidget* w) {
                 return Shows(static_cast<CZKAddFilesDialog*>(w)->FileList(), f.root / "plain",
                              {"inbox"});
             },
             [&](QWidget* w) {
                 DoubleClickRow(static_cast<CZKAddFilesDialog*>(w)->FileList(), "inbox");
             }},
            {"select both files, type the password twice, OK", "addFilesDialog",
             [&](QWidget* w) {
                 return Shows(static_cast<CZKAddFilesDialog*>(w)->FileList(), f.inbox,
                              {"report.txt", "data.bin"});
             },
             [&](QWidget* w) {
                 auto* dialog = static_cast<CZKAddFilesDialog*>(w);
                 ClickRow(dialog->FileList(), "report.txt");
                 ClickRow(dialog->FileList(), "data.bin", Qt::ControlModifier);
                 QTest::keyClicks(dialog->PasswordEdit(), kAddPassword);
                 EXPECT_FALSE(dialog->OkButton()->isEnabled());  // not repeated yet
                 QTest::keyClicks(dialog->RepeatEdit(), kAddPassword);
                 EXPECT_TRUE(dialog->OkButton()->isEnabled());
                 QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
             }},
        });
        ClickCommandButton(frame, vvcmd::kAddFile);
        EXPECT_TRUE(driver.Finished());
    }
    // Both are listed with the sizes of the plain files.
    ASSERT_TRUE(WaitLong([&] { return Shows(list, f.drive, {"report.txt", "data.bin"}); }));
    EXPECT_EQ(OriginalSize(list, "report.txt"), f.report.size());
    EXPECT_EQ(OriginalSize(list, "data.bin"), f.data.size());
    EXPECT_EQ(OriginalSizeText(list, "report.txt"), "2 KB");
    EXPECT_EQ(OriginalSizeText(list, "data.bin"), "68 KB");
    EXPECT_EQ(Decrypted(f.drive / "data.bin", f.scratch, kAddPassword), f.data);
    // The plain files stay where they were.
    EXPECT_EQ(ReadText(f.inbox / "report.txt"), f.report);

    // Open: a double-click on the file, its password in Enter Password; the application edits
    // the copy.
    const fs::path container = f.drive / "report.txt";
    const auto writtenBefore = fs::last_write_time(container);
    {
        DialogDriver driver({PasswordStep(kAddPassword)});
        DoubleClickRow(list, "report.txt");
        EXPECT_TRUE(driver.Finished());
    }
    // The double-click opened the file and started no rename of it.
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_FALSE(frame->IsLabelEditing());
    *tempFolder = theApp.GetTempFolderPath();
    const std::string copy = *tempFolder + "report.txt";
    EXPECT_TRUE(WaitLong([&] { return !ReadText(f.launchLog).empty(); }));
    EXPECT_EQ(ReadText(f.launchLog), "editor " + copy + "\n");
    // The edit is encrypted back into the container, which the list shows with its new size.
    const std::string edited = f.report + kAppendedText + "\n";
    {
        DialogDriver noBoxes({});
        EXPECT_TRUE(WaitLong([&] {
            return QApplication::activeModalWidget() == nullptr &&
                   fs::last_write_time(container) != writtenBefore &&
                   OriginalSize(list, "report.txt") == edited.size();
        }));
    }
    EXPECT_EQ(Decrypted(container, f.scratch, kAddPassword), edited);
    EXPECT_EQ(ReadText(copy), edited);

    // Decrypt: the Archive folder into exports/out, with the archive's password.
    {
        DialogDriver driver({
            {"open the destination", "decryptFilesDialog",
             [&](QWidget* w) {
                 return Shows(static_cast<CZKExtractFilesDialog*>(w)->FolderList(), f.exports,
                              {"out"});
             },
             [&](QWidget* w) {
                 DoubleClickRow(static_cast<CZKExtractFilesDialog*>(w)->FolderList(), "out");
             }},
            {"type the archive's password, OK", "decryptFilesDialog",
             [&](QWidget* w) {
                 auto* dialog = static_cast<CZKExtractFilesDialog*>(w);
                 return Shows(dialog->FolderList(), f.exports / "out", {}) &&
                        dialog->OkButton()->isEnabled();
             },
             [&](QWidget* w) {
                 auto* dialog = static_cast<CZKExtractFilesDialog*>(w);
                 EXPECT_EQ(dialog->FileList()->Paths().size(), 2u);
                 EXPECT_EQ(dialog->FileList()->UnknownCount(), 2);
                 QTest::keyClicks(dialog->PasswordEdit(), kArchivePassword);
                 QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
             }},
        });
        ClickRow(list, "Archive");
        ClickCommandButton(frame, vvcmd::kDecrypt);
        EXPECT_TRUE(driver.Finished());
    }
    // The containers found under the folder are decrypted into the destination itself.
    EXPECT_EQ(ReadText(f.exports / "out" / "plan.txt"), f.plan);
    EXPECT_EQ(ReadText(f.exports / "out" / "summary.txt"), f.summary);
    EXPECT_EQ(theSession.lastDecryptFolder, (f.exports / "out").string() + "/");
}

// The flow, in this test program started again by WindowFlow.AddOpenReEncryptExtract.
TEST(WindowFlowInItsOwnProcess, DISABLED_AddOpenReEncryptExtract) {
    const char* rootText = std::getenv(kFlowRootVariable);
    if (rootText == nullptr) {
        GTEST_SKIP() << "runs in a process of its own: WindowFlow.AddOpenReEncryptExtract";
    }
    const FlowFolders f{fs::path(rootText)};
    bool ran = false;
    std::string tempFolder;
    // The close cleans the temporary folder up; the program then ends.
    const int code = RunWindowWithFlow(
        f.drive, [&] { RunFlow(f, &tempFolder); }, &ran);
    EXPECT_TRUE(ran);
    EXPECT_EQ(code, 0);
    ASSERT_FALSE(tempFolder.empty());
    EXPECT_FALSE(fs::exists(tempFolder)) << "the decrypted copies were left behind";
}

TEST(WindowFlow, AddOpenReEncryptExtract) {
    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
    zkafe::test::TempFolder root;
    const FlowFolders f{root.path()};
    for (const fs::path& folder :
         {f.root / "home", f.root / "config", f.root / "data" / "applications", f.root / "tmp",
          f.drive / "Archive" / "2024", f.inbox, f.exports / "out"}) {
        fs::create_directories(folder);
    }
    WriteText(f.inbox / "report.txt", f.report);
    WriteText(f.inbox / "data.bin", f.data);
    MakeContainer(f.scratch, f.drive / "Archive" / "plan.txt", f.plan, kArchivePassword);
    MakeContainer(f.scratch, f.drive / "Archive" / "2024" / "summary.txt", f.summary,
                  kArchivePassword);
    zkafe::ClearPasswords();

    // The private desktop: a script is the default application for text files.
    QProcessEnvironment env = PrivateDesktop(f.root);
    const fs::path script = f.root / "editor.sh";
    WriteText(script, "#!/bin/sh\necho \"editor $1\" >> \"" + f.launchLog.string() + "\"\necho '" +
                          kAppendedText + "' >> \"$1\"\n");
    SetTextApplication(f.root, "vv-flow-editor.desktop", "/bin/sh " + script.string());
    env.insert(QString::fromUtf8(kFlowRootVariable), QString::fromStdString(f.root.string()));
    std::string output;
    int exitCode = -1;
    ASSERT_TRUE(RunThisProgram({}, {}, "WindowFlowInItsOwnProcess.DISABLED_AddOpenReEncryptExtract",
                               env, &output, &exitCode, 180000))
        << output;
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_FALSE(HasSanitizerReport(output)) << output;
}

// ---- Screenshots under a real X server ----

// Whether a picture shows more than a blank area: at least a few distinct colours on a grid.
bool ShowsSomething(const QString& path, std::string* why) {
    const QImage image(path);
    if (image.isNull()) {
        *why = "not a picture";
        return false;
    }
    if (image.width() < 200 || image.height() < 100) {
        *why = "too small";
        return false;
    }
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    }
    if (colours.size() < 8) {
        *why = std::to_string(colours.size()) + " colours only";
        return false;
    }
    return true;
}

TEST(WindowFlowXvfb, MainWindowAndDialogsOfTheProgram) {
    const QString xvfbRun = QStandardPaths::findExecutable("xvfb-run");
    if (xvfbRun.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed (apt-get install xvfb xauth)";
    const std::string program = BinaryDir() + "/src/ui/vevarari";
    if (!fs::exists(program)) GTEST_SKIP() << "vevarari is not built: " << program;
    if (QStandardPaths::findExecutable("xdotool").isEmpty() ||
        QStandardPaths::findExecutable("import").isEmpty()) {
        GTEST_SKIP() << "xdotool or import is missing (apt-get install xdotool imagemagick)";
    }

    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
    zkafe::test::TempFolder root;
    for (const char* name : {"home", "config", "tmp", "drive"}) {
        fs::create_directories(root.path() / name);
    }
    const fs::path drive = root.path() / "drive";
    MakeContainer(root.path() / "plain", drive / "budget.txt", std::string(40000, 'b'),
                  kAddPassword);
    MakeContainer(root.path() / "plain", drive / "notes.txt", "Meeting notes", kAddPassword);
    zkafe::ClearPasswords();

    const QString shots[] = {QString::fromStdString(BinaryDir() + "/ui-flow-main-window.png"),
                             QString::fromStdString(BinaryDir() + "/ui-flow-add-files.png"),
                             QString::fromStdString(BinaryDir() + "/ui-flow-enter-password.png")};
    for (const QString& shot : shots) QFile::remove(shot);
    // Starts the program and waits for its window; saves it; opens Add Files with Alt+F, A
    // and saves it; Esc; selects the first file (Down, Up) and opens it with Enter, which
    // asks for its password in Enter Password (the keys again when they came before the
    // window had its focus back), and saves that; Esc; ends the program. Every wait for a
    // window has a time limit, a short pause lets a window paint before it is saved, and the
    // exit code names the step that failed.
    const QString script = QStringLiteral(
        "\"$0\" \"$1\" & pid=$!\n"
        "find() { t=$1; shift\n"
        "  timeout \"$t\" xdotool search --sync --onlyvisible \"$@\" | head -1; }\n"
        "gone() { i=0; while xdotool search --onlyvisible --name \"$1\" >/dev/null; do\n"
        "  i=$((i+1)); [ $i -gt 200 ] && return 1; sleep 0.05; done; }\n"
        "main=$(find 20 --classname vevarari); [ -n \"$main\" ] || exit 10\n"
        "sleep 1; xdotool windowfocus --sync \"$main\"; import -window \"$main\" \"$2\"\n"
        "xdotool key --clearmodifiers alt+f; sleep 0.3; xdotool key a\n"
        "add=$(find 20 --name '^Add Files$'); [ -n \"$add\" ] || exit 11\n"
        "sleep 0.5; import -window \"$add\" \"$3\"\n"
        "xdotool key Escape; gone '^Add Files$' || exit 12\n"
        "for try in 1 2 3; do\n"
        "  xdotool windowfocus --sync \"$main\"; sleep 0.3\n"
        "  xdotool key --delay 100 Down Up Return\n"
        "  pw=$(find 5 --name '^Enter Password$'); [ -n \"$pw\" ] && break\n"
        "done\n"
        "[ -n \"$pw\" ] || exit 13\n"
        "sleep 0.5; import -window \"$pw\" \"$4\"\n"
        "xdotool key Escape; gone '^Enter Password$' || exit 14\n"
        "kill -0 $pid || exit 3\n"
        "kill $pid; wait $pid; exit 0\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString((root.path() / "home").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root.path() / "config").string()));
    env.insert("TMPDIR", QString::fromStdString((root.path() / "tmp").string()));
    env.insert("XDG_RUNTIME_DIR", PrivateFolder(root.path() / "runtime"));
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    QProcess run;
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(xvfbRun, {"-a", "-s", "-screen 0 1024x700x24", "sh", "-c", script,
                        QString::fromStdString(program), QString::fromStdString(drive.string()),
                        shots[0], shots[1], shots[2]});
    ASSERT_TRUE(run.waitForFinished(90000));
    const std::string output = run.readAll().toStdString();
    ASSERT_EQ(run.exitCode(), 0) << output;
    EXPECT_FALSE(HasSanitizerReport(output)) << output;
    for (const QString& shot : shots) {
        std::string why;
        EXPECT_TRUE(ShowsSomething(shot, &why)) << shot.toStdString() << ": " << why;
        std::printf("[          ] screenshot: %s\n", shot.toStdString().c_str());
    }
}

}  // namespace
