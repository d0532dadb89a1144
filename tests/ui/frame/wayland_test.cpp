// The window natively on Wayland, under two real compositors: GNOME's mutter running
// headless in a private D-Bus session, and weston with its X11 backend on an Xvfb display.
// Each case runs this test program again as a child under the compositor (the WaylandChild
// cases). The keys come from mutter's remote-desktop interface, which also gives mutter's
// seat its keyboard (without one, wl-copy and wl-paste find no keyboard to take focus with,
// and the window gets no input serial to own the clipboard with), and for weston from the X
// server under it (xdotool); wl-paste and wl-copy are the other program. Checked: the window
// starts on the Wayland platform with a current row; Copy pastes the plain file any number
// of times and never for a text request; a copy opened with the desktop's application (a
// real launch through its desktop entry) leaves Copy and paste working; a file list that
// wl-copy offers pastes in as a new container; a second start of the program says why it
// ends. Skipped where a compositor, its tools, wl-clipboard or Qt's Wayland platform is
// missing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_module.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "session/opener.h"
#include "session/session.h"
#include "ui/frame/commands.h"
#include "ui/frame/main_frame.h"
#include "ui/list/file_list.h"
#include "ui/list/file_list_model.h"
#include "ui/transfer/clipboard.h"
#include "ui/ui_test_support.h"
#include "ui/window_flow_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Wayland-Pass-5";
constexpr const char* kNewPassword = "Wayland-New-Pass-6";
constexpr const char* kChildVariable = "VEVARARI_WAYLAND_CHILD";
constexpr const char* kSocket = "vv-wayland-0";
constexpr const char* kKeysVariable = "VEVARARI_WAYLAND_KEYS";

// X keysyms of the keys the cases press.
constexpr quint32 kKeyControl = 0xffe3;
constexpr quint32 kKeyShift = 0xffe1;
constexpr quint32 kKeyReturn = 0xff0d;
constexpr quint32 kKeyC = 0x63;
constexpr quint32 kKeyV = 0x76;

// Where the keys come from: a virtual keyboard of mutter's remote-desktop interface (the
// session lasts as long as this connection does), or, for a compositor that runs as a window
// of an X server (weston's X11 backend), that server's test extension through xdotool.
class RemoteKeyboard {
  public:
    // Creates and starts the session, retrying while mutter is still taking its bus name.
    bool Open(std::string* why) {
        if (ThroughX11()) return true;
        QDBusConnection bus = QDBusConnection::sessionBus();
        for (int attempt = 0; attempt < 100; ++attempt) {
            QDBusInterface desktop(QStringLiteral("org.gnome.Mutter.RemoteDesktop"),
                                   QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
                                   QStringLiteral("org.gnome.Mutter.RemoteDesktop"), bus);
            const QDBusReply<QDBusObjectPath> session =
                desktop.call(QStringLiteral("CreateSession"));
            if (session.isValid()) {
                path_ = session.value().path();
                const QDBusMessage started = Session().call(QStringLiteral("Start"));
                if (started.type() == QDBusMessage::ErrorMessage) {
                    *why = started.errorMessage().toStdString();
                    return false;
                }
                return true;
            }
            *why = session.error().message().toStdString();
            QTest::qWait(50);
        }
        return false;
    }

    ~RemoteKeyboard() {
        if (!path_.isEmpty()) Session().call(QStringLiteral("Stop"));
    }

    // Presses Shift until the application sees it: the seat has a keyboard from the first
    // key of the virtual one on, and keys sent before the window has seen it come are lost.
    bool Ready() {
        struct Seen : QObject {
            bool shift = false;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::KeyRelease &&
                    static_cast<QKeyEvent*>(event)->key() == Qt::Key_Shift)
                    shift = true;
                return false;
            }
        } seen;
        qApp->installEventFilter(&seen);
        for (int i = 0; i < 25 && !seen.shift; ++i) {
            if (ThroughX11()) {
                QProcess::execute(QStringLiteral("xdotool"),
                                  {QStringLiteral("key"), QStringLiteral("shift")});
            } else {
                Key(kKeyShift, true);
                Key(kKeyShift, false);
            }
            WaitUntil([&] { return seen.shift; }, 200);
        }
        qApp->removeEventFilter(&seen);
        return seen.shift;
    }

    static bool ThroughX11() {
        const char* keys = std::getenv(kKeysVariable);
        return keys != nullptr && std::string(keys) == "x11";
    }

    void Key(quint32 keysym, bool down) {
        const QDBusMessage reply =
            Session().call(QStringLiteral("NotifyKeyboardKeysym"), QVariant::fromValue(keysym),
                           QVariant::fromValue(down));
        if (reply.type() == QDBusMessage::ErrorMessage && error_.empty())
            error_ = reply.errorMessage().toStdString();
    }

    // The first failure of a key call ("" when none).
    const std::string& Error() const { return error_; }

    // Presses key (with Control held when asked) and lets the events arrive.
    void Press(quint32 key, bool control = false) {
        if (ThroughX11()) {
            const QString name = key == kKeyReturn ? QStringLiteral("Return")
                                                   : QString(QChar(static_cast<char16_t>(key)));
            if (QProcess::execute(QStringLiteral("xdotool"),
                                  {QStringLiteral("key"),
                                   control ? QStringLiteral("ctrl+") + name : name}) != 0 &&
                error_.empty())
                error_ = "xdotool failed";
            QTest::qWait(200);
            return;
        }
        if (control) Key(kKeyControl, true);
        Key(key, true);
        Key(key, false);
        if (control) Key(kKeyControl, false);
        QTest::qWait(100);
    }

  private:
    QDBusInterface Session() const {
        return QDBusInterface(QStringLiteral("org.gnome.Mutter.RemoteDesktop"), path_,
                              QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"),
                              QDBusConnection::sessionBus());
    }

    QString path_;
    std::string error_;
};

// Runs a program to its end while this program's event loop goes on (it is asked for data).
int RunBeside(const QString& program, const QStringList& args, QByteArray* output = nullptr,
              const QByteArray& input = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, args);
    if (!process.waitForStarted(5000)) return -1;
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    if (!WaitUntil([&] { return process.state() == QProcess::NotRunning; }, 20000)) {
        process.kill();
        process.waitForFinished(2000);
        return -2;
    }
    if (output != nullptr) *output = process.readAllStandardOutput();
    return process.exitCode();
}

QString FileUriOf(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded);
}

// ---- The children: the window on mutter's display ---------------------------------------

class WaylandChild : public DriveContainersTest {
  protected:
    WaylandChild() : DriveContainersTest(kPassword) {}

    void SetUp() override {
        if (std::getenv(kChildVariable) == nullptr) {
            GTEST_SKIP() << "runs only as the child of the Wayland tests";
        }
        DriveContainersTest::SetUp();
        std::string why;
        ASSERT_TRUE(keys_.Open(&why)) << "no remote-desktop session: " << why;
        // Open launches with the desktop's applications, as in the program.
        theSession.SetCopyLauncher(&launcher_);
        frame_ = std::make_unique<CMainFrame>();
        frame_->SetDialogs(&ui_);
        frame_->resize(640, 480);
        frame_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
        ASSERT_TRUE(
            WaitUntil([&] { return !List()->IsLoading() && List()->Model()->rowCount() == 3; }));
        ASSERT_TRUE(WaitUntil([&] { return frame_->isActiveWindow(); }))
            << "the compositor gave the window no keyboard focus";
        ASSERT_TRUE(keys_.Ready()) << "no key reaches the window";
    }

    void TearDown() override {
        if (frame_ != nullptr) {
            frame_->SetDialogs(nullptr);
            frame_->Operations().processClose = nullptr;
            frame_->close();
            frame_.reset();
        }
        theSession.SetCopyLauncher(nullptr);
        if (std::getenv(kChildVariable) != nullptr) DriveContainersTest::TearDown();
    }

    CFileListVievCtrl* List() const { return frame_->FileList(); }

    // Makes a row the current and only selected one, as the arrow keys would.
    void Select(const std::string& label) {
        const int row = RowOf(List(), label);
        ASSERT_GE(row, 0) << label;
        List()->setFocus();
        List()->selectionModel()->setCurrentIndex(
            List()->Model()->index(row, 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    // Ctrl+C on the selection, typed on the virtual keyboard; the password of the rendering
    // is scripted.
    void CopyByKeys() {
        ASSERT_TRUE(WaitUntil([&] { return frame_->isActiveWindow(); }));
        CClipboardOffer* before = frame_->Clipboard()->Offer();
        ui_.ScriptEnterPassword(kIdOk, kPassword);
        keys_.Press(kKeyC, true);
        ASSERT_EQ(keys_.Error(), "");
        ASSERT_TRUE(WaitUntil([&] {
            return frame_->Clipboard()->Offer() != nullptr &&
                   frame_->Clipboard()->Offer() != before;
        })) << "Ctrl+C made no offer";
        ui_.ScriptEnterPassword(kIdOk, kPassword);
    }

    // wl-paste of the file list, times times in a row: each names the plain copy of a.txt.
    void ExpectPastes(int times) {
        const std::string root = frame_->Clipboard()->TempRoot();
        for (int i = 0; i < times; ++i) {
            SCOPED_TRACE(i);
            QByteArray uris;
            ASSERT_EQ(RunBeside(QStringLiteral("wl-paste"),
                                {QStringLiteral("--no-newline"), QStringLiteral("-t"),
                                 QStringLiteral("text/uri-list")},
                                &uris),
                      0);
            const std::vector<std::string> paths = PathsOfList(uris, false);
            ASSERT_EQ(paths, std::vector<std::string>{root + "/a.txt"}) << uris.toStdString();
            EXPECT_EQ(ReadFileText(paths[0]), "alpha plain text");
        }
    }

    RemoteKeyboard keys_;
    DesktopCopyLauncher launcher_;
    std::unique_ptr<CMainFrame> frame_;
};

TEST_F(WaylandChild, StartsNativelyWithACurrentRow) {
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
    EXPECT_TRUE(List()->currentIndex().isValid());
}

TEST_F(WaylandChild, CopyPastesAnyNumberOfTimesAndNeverForText) {
    Select("a.txt");
    CopyByKeys();
    const std::string root = frame_->Clipboard()->TempRoot();
    QByteArray types;
    ASSERT_EQ(RunBeside(QStringLiteral("wl-paste"), {QStringLiteral("--list-types")}, &types), 0);
    EXPECT_NE(types.indexOf("text/uri-list"), -1) << types.toStdString();
    EXPECT_NE(types.indexOf("x-special/gnome-copied-files"), -1) << types.toStdString();
    // A text request decrypts nothing (a clipboard manager keeping text would decrypt every
    // Copy otherwise).
    RunBeside(QStringLiteral("wl-paste"), {QStringLiteral("-t"), QStringLiteral("text/plain")});
    EXPECT_TRUE(RegularFilesBelow(root).empty());
    EXPECT_TRUE(ui_.progressRuns().empty());
    ExpectPastes(3);
    EXPECT_EQ(ui_.progressRuns().size(), 1u);  // decrypted once, pasted three times
}

// Return opens the current row with the desktop's application for its type (a script that
// copies the file it is given into the parent's folder), and Copy and paste work after it as
// before.
TEST_F(WaylandChild, PasteWorksAfterAnOpen) {
    const std::string opened = std::string(std::getenv(kChildVariable)) + "/opened.txt";
    Select("a.txt");
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    keys_.Press(kKeyReturn);
    ASSERT_TRUE(WaitUntil([&] { return ReadFileText(opened) == "alpha plain text"; }, 20000))
        << "the application did not get the plain copy";
    EXPECT_EQ(ui_.dialogs(), std::vector<std::string>{"EnterPassword"});
    CopyByKeys();
    ExpectPastes(2);
}

TEST_F(WaylandChild, FileListOfWlCopyPastesInAsNewContainer) {
    const std::string plain = (root_.path() / "outside note.txt").string();
    WriteText(plain, "a plain note");
    ASSERT_EQ(RunBeside(QStringLiteral("wl-copy"),
                        {QStringLiteral("-t"), QStringLiteral("text/uri-list")}, nullptr,
                        (FileUriOf(plain) + QStringLiteral("\r\n")).toUtf8()),
              0);
    ASSERT_TRUE(WaitUntil([&] { return frame_->IsCommandEnabled(vvcmd::kPaste); }))
        << "Paste did not come on for wl-copy's file list";
    ui_.ScriptSelectPassword(kIdOk, kNewPassword);
    ASSERT_TRUE(WaitUntil([&] { return frame_->isActiveWindow(); }));
    keys_.Press(kKeyV, true);
    const std::string container = drive_ + "/outside note.txt";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(container); }, 20000)) << "nothing pasted";
    RunBeside(QStringLiteral("wl-copy"), {QStringLiteral("--clear")});
    ASSERT_TRUE(WaitUntil([&] { return ui_.progressRuns().size() == 1; }));
    const std::string out = (root_.path() / "decrypted.tmp").string();
    zkafe::AddPassword(kNewPassword);
    ASSERT_NE(
        zkafe::ZkFsDecryptFile(container.c_str(), out.c_str(), nullptr, nullptr, nullptr, true), 0);
    EXPECT_EQ(ReadFileText(out), "a plain note");
    EXPECT_EQ(ReadFileText(plain), "a plain note");  // pasted, not moved
}

// The program itself, started twice for one drive with nothing but the Wayland display: it
// chooses the Wayland platform and says what it cannot do there; the second start ends with
// -1, saying on stderr that the drive's window is open, and the first goes on.
TEST_F(WaylandChild, SecondStartSaysSoAndTheFirstStays) {
    const std::string program = BinaryDir() + "/src/ui/vevarari";
    ASSERT_TRUE(fs::exists(program)) << program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
    env.remove(
        QStringLiteral("DISPLAY"));  // the X server of a nested compositor is not the desktop's
    const auto start = [&](QProcess& process) {
        process.setProcessEnvironment(env);
        process.start(QString::fromStdString(program), {QString::fromStdString(drive_)});
        return process.waitForStarted(10000);
    };
    QProcess first;
    ASSERT_TRUE(start(first));
    QByteArray firstSaid;
    ASSERT_TRUE(WaitUntil(
        [&] {
            firstSaid += first.readAllStandardError();
            return firstSaid.contains("natively on Wayland") || first.state() != QProcess::Running;
        },
        20000));
    ASSERT_EQ(first.state(), QProcess::Running) << firstSaid.toStdString();
    QTest::qWait(500);  // its instance is up before its window shows
    QProcess second;
    ASSERT_TRUE(start(second));
    ASSERT_TRUE(WaitUntil([&] { return second.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(second.exitCode(), 255);
    const std::string said = second.readAllStandardError().toStdString();
    EXPECT_NE(said.find("VEVarari is already open for " + drive_), std::string::npos) << said;
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    EXPECT_TRUE(WaitUntil([&] { return first.state() == QProcess::NotRunning; }, 20000));
}

// ---- The parent ------------------------------------------------------------------------

// A compositor the window runs under: the tools it needs, the program that sets it up (a
// D-Bus session for mutter, an X server for weston's X11 backend) and the script that starts
// it, waits for its socket, runs the child ("$0" "$1" "$2") with WAYLAND_DISPLAY=%1 and ends
// it.
struct Compositor {
    const char* name;
    std::vector<const char*> tools;
    const char* wrapper;
    QStringList wrapperArguments;
    const char* start;
    const char* keys;  // the child's key source
};

// The window draws into shared memory; it runs the same without the graphics driver's EGL,
// and the driver (which keeps a buffer in a library it unloads at exit, which the leak check
// cannot tell from ours) stays out of it.
constexpr const char* kRunChild =
    "WAYLAND_DISPLAY=%1 __EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json \"$0\" \"$1\" \"$2\"; "
    "rc=$?\n"
    "kill $m; wait $m\n"
    "[ $rc -eq 0 ] || cat \"$XDG_RUNTIME_DIR/compositor.log\"\n"
    "exit $rc\n";

const Compositor kCompositors[] = {
    {"Mutter",
     {"mutter", "dbus-run-session", "wl-copy", "wl-paste"},
     "dbus-run-session",
     {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c")},
     "mutter --headless --wayland --no-x11 --virtual-monitor 1280x800 --wayland-display %1 "
     ">\"$XDG_RUNTIME_DIR/compositor.log\" 2>&1 & m=$!\n"
     "i=0; while [ ! -S \"$XDG_RUNTIME_DIR/%1\" ] && [ $i -lt 200 ]; do sleep 0.05; "
     "i=$((i+1)); done\n",
     "remote-desktop"},
    // Weston's own keyboard is the X server's, so the keys come from there; its X window
    // takes the X focus first.
    {"Weston",
     {"weston", "xvfb-run", "xdotool", "wl-copy", "wl-paste"},
     "xvfb-run",
     {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1280x800x24"),
      QStringLiteral("sh"), QStringLiteral("-c")},
     "weston --backend=x11-backend.so --socket=%1 --width=1000 --height=700 "
     ">\"$XDG_RUNTIME_DIR/compositor.log\" 2>&1 & m=$!\n"
     "i=0; while [ ! -S \"$XDG_RUNTIME_DIR/%1\" ] && [ $i -lt 200 ]; do sleep 0.05; "
     "i=$((i+1)); done\n"
     "xdotool search --sync --class weston windowfocus --sync >/dev/null 2>&1\n",
     "x11"},
};

class WaylandCompositorTest : public ::testing::TestWithParam<Compositor> {
  protected:
    void SetUp() override {
        if (std::getenv(kChildVariable) != nullptr) GTEST_SKIP() << "inside the child";
        for (const char* tool : GetParam().tools) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
            }
        }
        const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                             QStringLiteral("/platforms"));
        if (platforms.entryList({QStringLiteral("libqwayland*")}).isEmpty()) {
            GTEST_SKIP() << "Qt's Wayland platform is not installed (qt6-wayland)";
        }
    }

    // Runs the child case under the compositor, with no X server for the window; the
    // child's own checks decide the result.
    void RunChild(const char* name) {
        const Compositor& compositor = GetParam();
        const fs::path root = folder_.path();
        QProcessEnvironment env = PrivateDesktop(root);
        // The desktop's application for text: a script that copies the file it is given
        // beside the test.
        const fs::path copier = root / "copier.sh";
        WriteText(copier.string(),
                  "#!/bin/sh\ncp \"$1\" \"" + (root / "opened.txt").string() + "\"\n");
        SetTextApplication(root, "vv-wayland-copier.desktop", "/bin/sh " + copier.string());
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("TMPDIR"));  // the child's fixture has its own
        env.insert(QString::fromLatin1(kChildVariable), QString::fromStdString(root.string()));
        env.insert(QString::fromLatin1(kKeysVariable), QString::fromLatin1(compositor.keys));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("LSAN_OPTIONS"),
                   QStringLiteral("suppressions=" VEVARARI_TEST_SOURCE_DIR "/wayland_lsan.supp"));
        const QString script =
            (QString::fromLatin1(compositor.start) + QString::fromLatin1(kRunChild))
                .arg(QLatin1String(kSocket));
        std::string output;
        int exitCode = -1;
        ASSERT_TRUE(RunThisProgram(QString::fromLatin1(compositor.wrapper),
                                   QStringList(compositor.wrapperArguments) << script,
                                   std::string("WaylandChild.") + name, env, &output, &exitCode,
                                   120000))
            << output;
        EXPECT_EQ(exitCode, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }

    zkafe::test::TempFolder folder_;
};

TEST_P(WaylandCompositorTest, StartsNativelyWithACurrentRow) {
    RunChild("StartsNativelyWithACurrentRow");
}

TEST_P(WaylandCompositorTest, CopyPastesAnyNumberOfTimesAndNeverForText) {
    RunChild("CopyPastesAnyNumberOfTimesAndNeverForText");
}

TEST_P(WaylandCompositorTest, PasteWorksAfterAnOpen) {
    RunChild("PasteWorksAfterAnOpen");
}

TEST_P(WaylandCompositorTest, FileListOfWlCopyPastesInAsNewContainer) {
    RunChild("FileListOfWlCopyPastesInAsNewContainer");
}

TEST_P(WaylandCompositorTest, SecondStartSaysSoAndTheFirstStays) {
    RunChild("SecondStartSaysSoAndTheFirstStays");
}

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandCompositorTest, ::testing::ValuesIn(kCompositors),
                         [](const ::testing::TestParamInfo<Compositor>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
