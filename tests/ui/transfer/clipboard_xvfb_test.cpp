// The clipboard against a real second client on a real X server: this test program runs
// again as a child on an Xvfb display (the ClipboardXvfbChild case), and xclip plays the
// other program. A copy shows the plain files only when xclip asks for the file list, and
// they are the decrypted copies; a file list that xclip puts on the clipboard pastes in as
// new containers. Skipped where xvfb-run or xclip is missing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "app/log.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "session/file_attributes.h"
#include "session/file_delete.h"
#include "session/scripted_ui.h"
#include "session/session.h"
#include "support/temp_folder.h"
#include "ui/transfer/clipboard.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Xvfb-Clip-Pass-1";
constexpr const char* kNewPassword = "Xvfb-New-Pass-2";
// Holds the test folder's path and also picks the role of the process: without it Serve skips
// itself, and with it ClipboardXvfbTest does, so a child never starts an Xvfb run of its own.
constexpr const char* kChildVariable = "VEVARARI_CLIP_CHILD";
constexpr const char* kModeVariable = "VEVARARI_CLIP_MODE";

// The stream is closed by the time this returns, so another process that waits for a file written
// later finds the earlier ones complete.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as empty text, so a child that ended before its report fails
// the comparison with the expected report line.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- The child: one clipboard client of this program on the Xvfb display --------------

TEST(ClipboardXvfbChild, Serve) {
    const char* dirText = std::getenv(kChildVariable);
    if (dirText == nullptr) GTEST_SKIP() << "runs only as the child of the Xvfb clipboard tests";
    const std::string dir = dirText;
    const std::string mode =
        std::getenv(kModeVariable) != nullptr ? std::getenv(kModeVariable) : "";
    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
    theApp.SetDrive(dir + "/drive", false);
    theApp.flatFormat = true;
    theApp.RegisterClipboardFormats();
    ScriptedUserInterface ui;
    CClipboardData data(ui);
    if (mode == "copy") {
        ui.ScriptEnterPassword(kIdOk, kPassword);
        FileEntry item;
        item.path = dir + "/drive/a.txt";
        ASSERT_TRUE(GetFileAttributeData(item.path, &item.data));
        ASSERT_TRUE(data.CopyToClipboard({item}));
        // Queued before the ready file exists, because xclip's request is answered inside the
        // waiting loop below, where no further answer could be added in time.
        ui.ScriptEnterPassword(kIdOk, kPassword);  // the rendering asks again
        // The script waits for ready alone and then reads root.txt at once, so root.txt has to be
        // written first.
        WriteText(dir + "/root.txt", data.TempRoot());
        WriteText(dir + "/ready", "");
        // QTest::qWait runs the event loop, and that is where xclip's requests get their answers;
        // a plain sleep would leave xclip waiting. The loop ends with the stop file or after 30 s.
        QDeadlineTimer deadline(30000);
        while (!fs::exists(dir + "/stop") && !deadline.hasExpired()) QTest::qWait(20);
        // Counts the progress runs after both of xclip's requests, for TARGETS and for the file
        // list. One run means that just one of the two decrypted.
        WriteText(dir + "/report.txt", "renders=" + std::to_string(ui.progressRuns().size()));
    } else if (mode == "paste") {
        ui.ScriptSelectPassword(kIdOk, kNewPassword);
        // When the 10 s pass without files the paste is still tried, so the report is written
        // either way.
        QDeadlineTimer deadline(10000);
        while (!CClipboardData::ClipboardOffersFiles() && !deadline.hasExpired()) QTest::qWait(20);
        const bool pasted = data.PasteFromClipboard(dir + "/drive/Archive");
        WriteText(dir + "/report.txt", std::string("pasted=") + (pasted ? "1" : "0"));
    }
    const std::string temp = theApp.GetTempFolderPath();
    // Not done in copy mode: the parent checks there that the plain copy is gone, and a deletion
    // here could hide that CClipboardData left it behind.
    if (mode == "paste" && !temp.empty()) DeletePath(temp, nullptr);
}

// ---- The parent ------------------------------------------------------------------------

class ClipboardXvfbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        xvfbRun_ = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        xclip_ = QStandardPaths::findExecutable(QStringLiteral("xclip"));
        if (xvfbRun_.isEmpty() || xclip_.isEmpty()) {
            GTEST_SKIP() << "xvfb-run or xclip is not installed (apt-get install xvfb xauth xclip)";
        }
        if (std::getenv(kChildVariable) != nullptr) GTEST_SKIP() << "inside the child";
        ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
        dir_ = root_.path().string();
        fs::create_directories(dir_ + "/drive/Archive");
        fs::create_directories(dir_ + "/tmp");
        const std::string plain = dir_ + "/plain.tmp";
        // The plain text exists just long enough to be encrypted. After that the drive holds only
        // the container, so the text can turn up again only through decryption.
        WriteText(plain, "alpha plain text");
        ASSERT_EQ(zkafe::ZkFsEncryptFile(plain.c_str(), (dir_ + "/drive/a.txt").c_str(), kPassword,
                                         nullptr, nullptr, nullptr, false),
                  1);
        fs::remove(plain);
        // The child is a separate process and shares no passwords with this one; it gets them from
        // its scripted dialogs.
        zkafe::ClearPasswords();
    }

    // Runs script under a fresh Xvfb display; $0 is this test program, $DIR the test folder.
    std::string Run(const QString& mode, const QString& script) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // xvfb-run sets DISPLAY for its own server. Without the desktop's variables and with the
        // xcb platform forced, the child cannot end up on the clipboard of the user's session.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QString::fromLatin1(kChildVariable), QString::fromStdString(dir_));
        env.insert(QString::fromLatin1(kModeVariable), mode);
        env.insert(QStringLiteral("DIR"), QString::fromStdString(dir_));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(dir_ + "/tmp"));
        QProcess run;
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        // The option -a takes a free display number, so runs can go side by side. After sh -c and
        // the script, the next two arguments become $0 and $1: the program and the filter that
        // picks the Serve case.
        run.start(xvfbRun_, {QStringLiteral("-a"), QStringLiteral("-s"),
                             QStringLiteral("-screen 0 640x480x24"), QStringLiteral("sh"),
                             QStringLiteral("-c"), script, QCoreApplication::applicationFilePath(),
                             QStringLiteral("--gtest_filter=ClipboardXvfbChild.Serve")});
        // 90 s leaves room for the longest waits of the copy script: about 300 x 0.1 s = 30 s for
        // the ready file, then up to 30 s until the child's own deadline.
        EXPECT_TRUE(run.waitForFinished(90000));
        const std::string output = run.readAll().toStdString();
        // Each script ends with the child's exit status, through wait or as its last command, so a
        // failed check in the child fails the parent too, with the child's output as the message.
        // Status 3 means that the child never got ready.
        EXPECT_EQ(run.exitCode(), 0) << output;
        return output;
    }

    zkafe::test::TempFolder root_;
    std::string dir_;
    QString xvfbRun_;
    QString xclip_;
};

TEST_F(ClipboardXvfbTest, PlainFilesAppearOnlyWhenAnotherClientAsks) {
    // The folder is listed before and after the request for the file list, so the two listings
    // show which request made the files appear. The copy to seen comes before stop, because the
    // child deletes its plain files as it ends.
    const std::string output = Run(
        QStringLiteral("copy"),
        QStringLiteral(
            "\"$0\" \"$1\" & pid=$!\n"
            "i=0; while [ ! -f \"$DIR/ready\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
            "[ -f \"$DIR/ready\" ] || { kill $pid; exit 3; }\n"
            "root=$(cat \"$DIR/root.txt\")\n"
            "xclip -selection clipboard -o -t TARGETS > \"$DIR/targets.txt\"\n"
            "ls -A \"$root\" > \"$DIR/before.txt\"\n"
            "xclip -selection clipboard -o -t text/uri-list > \"$DIR/uris.txt\"\n"
            "ls -A \"$root\" > \"$DIR/after.txt\"\n"
            "cp -r \"$root\" \"$DIR/seen\"\n"
            "touch \"$DIR/stop\"\n"
            "wait $pid\n"));
    const std::string targets = ReadText(dir_ + "/targets.txt");
    EXPECT_NE(targets.find("text/uri-list"), std::string::npos) << targets << output;
    EXPECT_NE(targets.find("x-special/gnome-copied-files"), std::string::npos) << targets;
    EXPECT_NE(targets.find("application/x-vevarari-source-"), std::string::npos) << targets;
    // Listing the formats decrypted nothing.
    EXPECT_EQ(ReadText(dir_ + "/before.txt"), "") << output;
    const std::vector<std::string> uris =
        PathsOfList(QByteArray::fromStdString(ReadText(dir_ + "/uris.txt")), false);
    const std::string root = ReadText(dir_ + "/root.txt");
    // Has to stop the test on a mismatch, since uris[0] is used below.
    ASSERT_EQ(uris, std::vector<std::string>{root + "/a.txt"}) << output;
    EXPECT_EQ(ReadText(dir_ + "/after.txt"), "a.txt\n");
    EXPECT_EQ(ReadText(dir_ + "/seen/a.txt"), "alpha plain text");
    // The program removed its plain copy when it went away.
    EXPECT_FALSE(fs::exists(uris[0]));
    EXPECT_EQ(ReadText(dir_ + "/report.txt"), "renders=1") << output;
}

TEST_F(ClipboardXvfbTest, AnotherClientsFileListPastesInAsNewContainers) {
    // The space is %20 in a file URL, so the paste must decode the name to find the file and to
    // name the container.
    const std::string plain = dir_ + "/outside report.txt";
    WriteText(plain, "a plain report");
    WriteText(dir_ + "/list.txt", UriListOf({plain}).toStdString());
    // xclip goes into the background and keeps serving the list, so it is on offer before the
    // child starts.
    const std::string output =
        Run(QStringLiteral("paste"),
            QStringLiteral("xclip -selection clipboard -t text/uri-list -i \"$DIR/list.txt\"\n"
                           "\"$0\" \"$1\"\n"));
    EXPECT_EQ(ReadText(dir_ + "/report.txt"), "pasted=1") << output;
    const std::string container = dir_ + "/drive/Archive/outside report.txt";
    ASSERT_TRUE(fs::exists(container)) << output;
    const std::string out = dir_ + "/decrypted.tmp";
    // The decryption call is given no password and relies on those added. Its success shows that
    // the child encrypted with the newly chosen one.
    zkafe::AddPassword(kNewPassword);
    ASSERT_NE(
        zkafe::ZkFsDecryptFile(container.c_str(), out.c_str(), nullptr, nullptr, nullptr, true), 0);
    EXPECT_EQ(ReadText(out), "a plain report");
    EXPECT_EQ(ReadText(plain), "a plain report");  // pasted, not moved
    zkafe::ClearPasswords();
}

}  // namespace
