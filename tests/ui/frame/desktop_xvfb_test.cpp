// The window among other programs on a real X server. Each case runs this test program again
// as a child on a fresh Xvfb display (the DesktopXvfbChild cases); the other programs are a
// small Qt program built with the tests (a drop target, a clipboard reader, an owner of the
// clipboard that never answers), a GTK file manager (PCManFM) and xclip; the mouse and keys
// are xdotool's. Checked: a drag
// out of the list lands plain files equal to the originals and leaves every container on
// the drive; a drag onto a folder row moves the container there; text requests after Copy
// decrypt nothing while a file-list request does; a clipboard owner that never answers
// leaves clicks and menus prompt; a drag and a paste into the file manager land plain files.
// Skipped where xvfb-run, xclip, xdotool (or, for its cases, pcmanfm) is missing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "session/scripted_ui.h"
#include "session/session.h"
#include "ui/frame/commands.h"
#include "ui/frame/main_frame.h"
#include "ui/list/file_list.h"
#include "ui/list/file_list_model.h"
#include "ui/transfer/clipboard.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Desktop-Pass-4";
constexpr const char* kChildVariable = "VEVARARI_DESKTOP_CHILD";

// Runs a program to its end while this program's event loop goes on (it may be asking us).
int RunBeside(const QString& program, const QStringList& args, QByteArray* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForStarted(5000)) return -1;
    if (!WaitUntil([&] { return process.state() == QProcess::NotRunning; }, 20000)) {
        process.kill();
        process.waitForFinished(2000);
        return -2;
    }
    if (output != nullptr) *output = process.readAll();
    return process.exitCode();
}

// ---- The children: the window on the Xvfb display --------------------------------------

class DesktopXvfbChild : public DriveContainersTest {
  protected:
    DesktopXvfbChild() : DriveContainersTest(kPassword) {}

    void SetUp() override {
        if (std::getenv(kChildVariable) == nullptr) {
            GTEST_SKIP() << "runs only as the child of the Xvfb desktop tests";
        }
        DriveContainersTest::SetUp();
        out_ = (root_.path() / "received").string();
        fs::create_directories(out_);
        frame_ = std::make_unique<CMainFrame>();
        frame_->SetDialogs(&ui_);
        frame_->setGeometry(20, 40, 520, 420);
        frame_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
        ASSERT_TRUE(
            WaitUntil([&] { return !List()->IsLoading() && List()->Model()->rowCount() == 3; }));
    }

    void TearDown() override {
        if (receiver_ != nullptr) {
            receiver_->kill();
            receiver_->waitForFinished(2000);
        }
        if (frame_ != nullptr) {
            frame_->SetDialogs(nullptr);
            frame_->Operations().processClose = nullptr;
            frame_->close();
            frame_.reset();
        }
        if (std::getenv(kChildVariable) != nullptr) DriveContainersTest::TearDown();
    }

    CFileListVievCtrl* List() const { return frame_->FileList(); }

    int RowOf(const std::string& label) const {
        for (int row = 0; row < List()->Model()->rowCount(); ++row)
            if (List()->Model()->LabelAt(row).toStdString() == label) return row;
        return -1;
    }
    QPoint LocalPointOf(const std::string& label) const {
        return List()->visualRect(List()->Model()->index(RowOf(label), 0)).center();
    }
    QPoint ScreenPointOf(const std::string& label) const {
        return List()->viewport()->mapToGlobal(LocalPointOf(label));
    }
    void Select(const std::string& label) {
        List()->selectionModel()->select(
            List()->Model()->index(RowOf(label), 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    // Presses the left button at from, moves in steps to to and releases it there.
    void Drag(const QPoint& from, const QPoint& to) {
        const auto at = [](const QPoint& p, int dx, int dy) {
            return QStringList{QStringLiteral("mousemove"), QString::number(p.x() + dx),
                               QString::number(p.y() + dy), QStringLiteral("sleep"),
                               QStringLiteral("0.2")};
        };
        QStringList args = at(from, 0, 0);
        args << QStringLiteral("mousedown") << QStringLiteral("1");
        args << at(from, 6, 6) << at(from, 20, 12) << at(to, -4, -4) << at(to, 0, 0)
             << at(to, 2, 2);
        args << QStringLiteral("mouseup") << QStringLiteral("1");
        ASSERT_EQ(RunBeside(QStringLiteral("xdotool"), args), 0);
    }

    void StartReceiver(const QString& mode, const QString& arg) {
        receiver_ = std::make_unique<QProcess>();
        receiver_->setProcessChannelMode(QProcess::ForwardedChannels);
        receiver_->start(QStringLiteral(VEVARARI_TEST_RECEIVER), {mode, arg});
        ASSERT_TRUE(receiver_->waitForStarted(5000));
    }

    // The desktop's file manager showing folder, its window to the right of ours; the point
    // of its file area on the screen.
    QPoint StartFileManager(const std::string& folder) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"),
                   QString::fromStdString((root_.path() / "home").string()));
        fs::create_directories(root_.path() / "home");
        receiver_ = std::make_unique<QProcess>();
        receiver_->setProcessEnvironment(env);
        receiver_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        receiver_->start(QStringLiteral("pcmanfm"),
                         {QStringLiteral("--no-desktop"), QString::fromStdString(folder)});
        EXPECT_TRUE(receiver_->waitForStarted(5000));
        QByteArray window;
        EXPECT_TRUE(WaitUntil([&] {
            return RunBeside(QStringLiteral("xdotool"),
                             {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                              QStringLiteral("--class"), QStringLiteral("pcmanfm")},
                             &window) == 0;
        }));
        const QString id = QString::fromLatin1(window.split('\n').value(0).trimmed());
        RunBeside(QStringLiteral("xdotool"),
                  {QStringLiteral("windowmove"), id, QStringLiteral("560"), QStringLiteral("40")});
        RunBeside(QStringLiteral("xdotool"),
                  {QStringLiteral("windowsize"), id, QStringLiteral("440"), QStringLiteral("420")});
        fileManagerWindow_ = id;
        QTest::qWait(500);
        return QPoint(560 + 300, 40 + 220);
    }

    QString fileManagerWindow_;
    std::string out_;
    std::unique_ptr<CMainFrame> frame_;
    std::unique_ptr<QProcess> receiver_;
};

TEST_F(DesktopXvfbChild, DragOutLandsPlainFilesAndKeepsTheContainers) {
    StartReceiver(QStringLiteral("drop"), QString::fromStdString(out_));
    // The receiver's window is up once the X server knows its name.
    ASSERT_TRUE(WaitUntil([] {
        QByteArray found;
        return RunBeside(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                          QStringLiteral("--name"), QStringLiteral("^vv-receiver$")},
                         &found) == 0;
    }));
    Select("a.txt");
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    Drag(ScreenPointOf("a.txt"), QPoint(750, 250));
    // The receiver asks for the data only after the drag has ended; it is decrypted then.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(out_ + "/.drop"); }, 20000));
    EXPECT_EQ(ReadFileText(out_ + "/.drop"), "1 1");  // copied, one file
    EXPECT_EQ(ReadFileText(out_ + "/a.txt"), "alpha plain text");
    EXPECT_EQ(ui_.dialogs(), std::vector<std::string>{"EnterPassword"});
    // Every container is still on the drive.
    EXPECT_TRUE(fs::exists(drive_ + "/a.txt"));
    EXPECT_TRUE(fs::exists(drive_ + "/Docs/inner.txt"));
}

// A GTK file manager asks for the data inside the drop and picks Move by itself when the
// plain copy lies on its folder's file system: it gets the plain file, and the container
// stays on the drive.
TEST_F(DesktopXvfbChild, DragOntoTheFileManagerLandsThePlainFile) {
    const QPoint files = StartFileManager(out_);
    Select("a.txt");
    // The password was given earlier in the run (no dialog can take input inside a drag).
    theSession.rememberedPasswords.push_back(kPassword);
    // PCManFM looks up the listed files while the drag is over it; they exist only once the
    // drop comes, and now and then it refuses the drop for that. The drag is then tried again.
    for (int attempt = 0; attempt < 4 && !fs::exists(out_ + "/a.txt"); ++attempt) {
        ui_.ScriptEnterPassword(kIdOk, kPassword);
        Drag(ScreenPointOf("a.txt"), files);
        WaitUntil([&] { return fs::exists(out_ + "/a.txt"); }, 3000);
    }
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFileText(out_ + "/a.txt") == "alpha plain text"; }, 20000));
    EXPECT_TRUE(fs::exists(drive_ + "/a.txt"));
    EXPECT_TRUE(fs::exists(drive_ + "/Docs/inner.txt"));
}

// Copy in the window, Paste in the file manager: the plain file lands there.
TEST_F(DesktopXvfbChild, PasteIntoTheFileManagerLandsThePlainFile) {
    const QPoint files = StartFileManager(out_);
    Select("a.txt");
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    frame_->ExecuteCommand(vvcmd::kCopy);
    ui_.ScriptEnterPassword(kIdOk, kPassword);  // for the rendering
    ASSERT_EQ(RunBeside(QStringLiteral("xdotool"),
                        {QStringLiteral("mousemove"), QString::number(files.x()),
                         QString::number(files.y()), QStringLiteral("click"), QStringLiteral("1"),
                         QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                         fileManagerWindow_, QStringLiteral("sleep"), QStringLiteral("0.3"),
                         QStringLiteral("key"), QStringLiteral("ctrl+v")}),
              0);
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFileText(out_ + "/a.txt") == "alpha plain text"; }, 20000));
    EXPECT_TRUE(fs::exists(drive_ + "/a.txt"));
}

TEST_F(DesktopXvfbChild, DragOntoAFolderRowMovesTheContainer) {
    Select("a.txt");
    const std::string before = ReadFileText(drive_ + "/a.txt");
    Drag(ScreenPointOf("a.txt"), ScreenPointOf("Archive"));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(drive_ + "/Archive/a.txt"); }, 20000));
    EXPECT_FALSE(fs::exists(drive_ + "/a.txt"));
    EXPECT_EQ(ReadFileText(drive_ + "/Archive/a.txt"), before);  // the container itself
    EXPECT_TRUE(ui_.dialogs().empty());                          // nothing decrypted
}

TEST_F(DesktopXvfbChild, TextRequestsAfterCopyDecryptNothing) {
    Select("a.txt");
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    frame_->ExecuteCommand(vvcmd::kCopy);
    ASSERT_NE(frame_->Clipboard()->Offer(), nullptr);
    const std::string root = frame_->Clipboard()->TempRoot();
    ui_.ScriptEnterPassword(kIdOk, kPassword);  // for the rendering
    for (const char* target : {"UTF8_STRING", "STRING", "TEXT", "text/plain", "text/x-moz-url"}) {
        SCOPED_TRACE(target);
        QByteArray output;
        RunBeside(QStringLiteral("xclip"),
                  {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"),
                   QStringLiteral("-t"), QString::fromLatin1(target)},
                  &output);
        EXPECT_EQ(output.indexOf(root.c_str()), -1) << output.toStdString();
        EXPECT_TRUE(RegularFilesBelow(root).empty());
    }
    EXPECT_TRUE(ui_.progressRuns().empty());
    // A file-list request decrypts, and a Qt program pastes the plain file.
    EXPECT_EQ(RunBeside(QStringLiteral(VEVARARI_TEST_RECEIVER),
                        {QStringLiteral("paste"), QString::fromStdString(out_)}),
              0);
    EXPECT_EQ(ReadFileText(out_ + "/a.txt"), "alpha plain text");
    EXPECT_EQ(ui_.progressRuns().size(), 1u);
}

// The clipboard is held by a program that never answers from before the window starts (so
// that the toolkit has no answer of an earlier owner at hand).
class DesktopXvfbHangChild : public DesktopXvfbChild {
  protected:
    void SetUp() override {
        if (std::getenv(kChildVariable) == nullptr) {
            GTEST_SKIP() << "runs only as the child of the Xvfb desktop tests";
        }
        const std::string ready = (root_.path() / "hanging").string();
        StartReceiver(QStringLiteral("hang"), QString::fromStdString(ready));
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); }, 10000));
        QElapsedTimer clock;
        clock.start();
        DesktopXvfbChild::SetUp();
        startUp_ = clock.elapsed();
    }

    qint64 startUp_ = 0;
};

TEST_F(DesktopXvfbHangChild, UnansweringClipboardOwnerLeavesClicksAndMenusPrompt) {
    // Starting the window (which sets the command states) waited for nobody.
    EXPECT_LT(startUp_, 3000);
    for (const char* row : {"Docs", "a.txt", "Archive"}) {
        SCOPED_TRACE(row);
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, LocalPointOf(row));
        QCoreApplication::processEvents();
        List()->viewport()->repaint();
        EXPECT_LT(clock.elapsed(), 1000);
        EXPECT_EQ(List()->currentIndex().row(), RowOf(row));
    }
    QMenu* file = frame_->menuBar()->actions().value(0)->menu();
    ASSERT_NE(file, nullptr);
    for (QMenu* menu : {file, frame_->ContextMenu()}) {
        QElapsedTimer clock;
        clock.start();
        if (menu == frame_->ContextMenu()) frame_->UpdateCommandState();
        menu->popup(frame_->mapToGlobal(QPoint(100, 100)));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(menu));
        menu->repaint();
        EXPECT_LT(clock.elapsed(), 1000);
        menu->hide();
    }
    // The owner never said what it holds: Paste stays off.
    EXPECT_FALSE(frame_->IsCommandEnabled(vvcmd::kPaste));
}

// ---- The parent ------------------------------------------------------------------------

class DesktopXvfbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv(kChildVariable) != nullptr) GTEST_SKIP() << "inside the child";
        for (const char* tool : {"xvfb-run", "xclip", "xdotool"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
            }
        }
    }

    // Runs the child case under a fresh Xvfb display; its own checks decide the result.
    void RunChild(const char* name, const char* suite = "DesktopXvfbChild") {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        // Under the sanitizers: a leak of libdbus in the toolkit is not ours.
        env.insert(QStringLiteral("LSAN_OPTIONS"),
                   QStringLiteral("suppressions=" VEVARARI_TEST_SOURCE_DIR "/xvfb_lsan.supp"));
        QProcess run;
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStandardPaths::findExecutable(QStringLiteral("xvfb-run")),
                  {QStringLiteral("-a"), QStringLiteral("-s"),
                   QStringLiteral("-screen 0 1024x700x24"), QCoreApplication::applicationFilePath(),
                   QStringLiteral("--gtest_filter=") + QString::fromLatin1(suite) +
                       QLatin1Char('.') + QString::fromLatin1(name)});
        ASSERT_TRUE(run.waitForFinished(120000));
        const std::string output = run.readAll().toStdString();
        EXPECT_EQ(run.exitCode(), 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
};

TEST_F(DesktopXvfbTest, DragOutLandsPlainFilesAndKeepsTheContainers) {
    RunChild("DragOutLandsPlainFilesAndKeepsTheContainers");
}

TEST_F(DesktopXvfbTest, DragOntoTheFileManagerLandsThePlainFile) {
    if (QStandardPaths::findExecutable(QStringLiteral("pcmanfm")).isEmpty()) {
        GTEST_SKIP() << "pcmanfm is not installed (scripts/install-deps.sh)";
    }
    RunChild("DragOntoTheFileManagerLandsThePlainFile");
}

TEST_F(DesktopXvfbTest, PasteIntoTheFileManagerLandsThePlainFile) {
    if (QStandardPaths::findExecutable(QStringLiteral("pcmanfm")).isEmpty()) {
        GTEST_SKIP() << "pcmanfm is not installed (scripts/install-deps.sh)";
    }
    RunChild("PasteIntoTheFileManagerLandsThePlainFile");
}

TEST_F(DesktopXvfbTest, DragOntoAFolderRowMovesTheContainer) {
    RunChild("DragOntoAFolderRowMovesTheContainer");
}

TEST_F(DesktopXvfbTest, TextRequestsAfterCopyDecryptNothing) {
    RunChild("TextRequestsAfterCopyDecryptNothing");
}

TEST_F(DesktopXvfbTest, UnansweringClipboardOwnerLeavesClicksAndMenusPrompt) {
    RunChild("UnansweringClipboardOwnerLeavesClicksAndMenusPrompt", "DesktopXvfbHangChild");
}

}  // namespace
