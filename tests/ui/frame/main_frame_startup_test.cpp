// The program's start-up: the error box and code when the server key cannot be loaded (in
// this process), and the real vevarari program: a second start for the same drive raises
// the first and ends with -1, a start for another drive runs beside it, and a run under Xvfb
// on a demo drive whose screen is saved into the build folder.
#include "ui/frame/main_frame_startup.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_module.h"
#include "app/log.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "support/temp_folder.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Start-Up-Pass-9";

std::string ProgramPath() {
    const char* dir = std::getenv("VEVARARI_BINARY_DIR");
    const std::string base = dir != nullptr && *dir != '\0' ? dir : VEVARARI_BINARY_DIR;
    return base + "/src/ui/vevarari";
}

TEST(StartupTest, ServerKeyThatCannotBeLoadedShowsTheErrorAndEndsWithTwo) {
    zkafe::test::TempFolder root;
    fs::create_directories(root.path() / "drive");
    const std::string savedRoot = theApp.driveRoot;
    const bool savedReadOnly = theApp.driveReadOnly;
    QString title;
    QString text;
    StartupOptions options;
    options.loadServerKey = [](zkafe::ILogger*) { return false; };
    options.showError = [&](const QString& t, const QString& m) {
        title = t;
        text = m;
    };
    const int code = VevarariMain(
        {"vevarari", QString::fromStdString((root.path() / "drive").string())}, options);
    theApp.ReleaseInstance();
    theApp.SetDrive(savedRoot, savedReadOnly);
    theApp.uiLanguage = kLangEnglish;
    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));

    EXPECT_EQ(code, 2);
    EXPECT_EQ(title.toStdString(), "Quorvane File Cipher");
    EXPECT_EQ(text.toStdString(), "Application has failed to initialize properly. Error 2");
}

TEST(StartupTest, CommandLineThatNamesNoFolderIsRefused) {
    EXPECT_EQ(VevarariMain({"vevarari", "/no/such/folder/anywhere"}), kUsageExitCode);
    EXPECT_EQ(VevarariMain({"vevarari", "a", "b"}), kUsageExitCode);
}

// The real program in a private home, configuration and temporary folder.
class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        program_ = ProgramPath();
        if (!fs::exists(program_)) GTEST_SKIP() << "vevarari is not built: " << program_;
        for (const char* name : {"home", "config", "tmp", "drive1", "drive2"}) {
            fs::create_directories(root_.path() / name);
        }
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("HOME", Path("home"));
        env_.insert("XDG_CONFIG_HOME", Path("config"));
        env_.insert("TMPDIR", Path("tmp"));
        env_.insert("XDG_RUNTIME_DIR", Path("tmp"));
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        env_.remove("XDG_ACTIVATION_TOKEN");
        env_.remove("DESKTOP_STARTUP_ID");
    }

    void TearDown() override {
        for (QProcess* process : started_) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
            delete process;
        }
    }

    QString Path(const char* name) const {
        return QString::fromStdString((root_.path() / name).string());
    }

    QProcess* Start(const QString& drive) {
        auto* process = new QProcess;
        started_.push_back(process);
        process->setProcessEnvironment(env_);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QString::fromStdString(program_), {drive});
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // The number of private temporary folders made (one per running drive, made once the
    // instance is the drive's own and its watcher runs).
    int TempFolders() const {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(root_.path() / "tmp")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("~zktemp", 0) == 0) ++n;
        }
        return n;
    }

    bool WaitForTempFolders(int count, int timeoutMs = 20000) const {
        QDeadlineTimer deadline(timeoutMs);
        while (TempFolders() < count) {
            if (deadline.hasExpired()) return false;
            QThread::msleep(50);
        }
        return true;
    }

    zkafe::test::TempFolder root_;
    std::string program_;
    QProcessEnvironment env_;
    std::vector<QProcess*> started_;
};

TEST_F(ProgramTest, SecondStartOnTheSameDriveEndsWithMinusOne) {
    QProcess* first = Start(Path("drive1"));
    ASSERT_TRUE(WaitForTempFolders(1)) << first->readAll().toStdString();

    QProcess* second = Start(Path("drive1"));
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 255);  // -1 as the system reports an exit status
    // Whoever started it learns why no window opened.
    const std::string said = second->readAll().toStdString();
    EXPECT_NE(said.find("VEVarari is already open for " + Path("drive1").toStdString()),
              std::string::npos)
        << said;
    EXPECT_EQ(first->state(), QProcess::Running);

    // Another drive opens a window of its own beside the first.
    QProcess* other = Start(Path("drive2"));
    ASSERT_TRUE(WaitForTempFolders(2)) << other->readAll().toStdString();
    EXPECT_FALSE(other->waitForFinished(1000));
    EXPECT_EQ(other->state(), QProcess::Running);
    EXPECT_EQ(first->state(), QProcess::Running);
}

// The window under a real X server, its screen saved as build folder/ui-main-window.png.
TEST_F(ProgramTest, RunsUnderXvfbOnADemoDrive) {
    const QString xvfbRun = QStandardPaths::findExecutable("xvfb-run");
    if (xvfbRun.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed (apt-get install xvfb xauth)";

    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
    const fs::path drive = root_.path() / "drive1";
    fs::create_directories(drive / "Reports");
    const std::pair<const char*, std::string> files[] = {
        {"notes.txt", "Meeting notes"},
        {"budget.xlsx", std::string(40000, 'b')},
        {"Reports/q3.txt", "Quarterly report"},
    };
    for (const auto& [name, content] : files) {
        const std::string plain = (root_.path() / "plain").string();
        WriteText(plain, content);
        ASSERT_EQ(zkafe::ZkFsEncryptFile(plain.c_str(), (drive / name).c_str(), kPassword, nullptr,
                                         nullptr, nullptr, false),
                  1);
        fs::remove(plain);
    }
    zkafe::ClearPasswords();

    const std::string binaryDir = std::getenv("VEVARARI_BINARY_DIR") != nullptr
                                      ? std::getenv("VEVARARI_BINARY_DIR")
                                      : VEVARARI_BINARY_DIR;
    const QString shot = QString::fromStdString(binaryDir + "/ui-main-window.png");
    QFile::remove(shot);
    const bool haveImport = !QStandardPaths::findExecutable("import").isEmpty();
    const bool haveXwd = !QStandardPaths::findExecutable("xwd").isEmpty() &&
                         !QStandardPaths::findExecutable("convert").isEmpty();
    // Starts the program, waits for its start-up (its private temporary folder), saves the
    // screen until it shows more than a blank screen, checks that the program still runs,
    // and ends it.
    const QString script = QStringLiteral(
        "\"$0\" \"$1\" & pid=$!\n"
        "i=0; while [ $i -lt 300 ] && ! ls -d \"$TMPDIR\"/~zktemp*~ >/dev/null 2>&1; do\n"
        "  sleep 0.1; i=$((i+1)); done\n"
        "sleep 1\n"
        "for try in 1 2 3 4 5 6 7 8 9 10; do\n"
        "  if [ \"$3\" = import ]; then import -window root \"$2\";\n"
        "  elif [ \"$3\" = xwd ]; then xwd -root -silent | convert xwd:- \"png:$2\";\n"
        "  else break; fi\n"
        "  [ \"$(stat -c %s \"$2\" 2>/dev/null || echo 0)\" -gt 4000 ] && break\n"
        "  sleep 1\n"
        "done\n"
        "kill -0 $pid || exit 3\n"
        "kill $pid; wait $pid; exit 0\n");
    QProcessEnvironment env = env_;
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    QProcess run;
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(xvfbRun, {"-a", "-s", "-screen 0 1024x700x24", "sh", "-c", script,
                        QString::fromStdString(program_), QString::fromStdString(drive.string()),
                        shot, haveImport ? "import" : (haveXwd ? "xwd" : "none")});
    ASSERT_TRUE(run.waitForFinished(60000));
    const std::string output = run.readAll().toStdString();
    EXPECT_EQ(run.exitCode(), 0) << output;
    if (!haveImport && !haveXwd) {
        GTEST_SKIP() << "the window ran; no screenshot: neither import nor xwd and convert "
                        "are installed";
    }
    ASSERT_TRUE(QFile::exists(shot)) << output;
    EXPECT_GT(QFileInfo(shot).size(), 4000) << output;  // more than a blank screen
    std::printf("[          ] screenshot: %s\n", shot.toStdString().c_str());
}

}  // namespace
