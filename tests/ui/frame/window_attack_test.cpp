// The window's Decrypt Files into a folder another user can write in (no sticky bit), in the
// real program on the offscreen platform: while it runs, nobody's helper (vv_swap_attacker)
// swaps every new temporary output for a link to the victim's private file. The container is
// read-only, so its output is made read-only too, which through a swapped temporary would
// change the victim's file. The attack must fail: the victim's file keeps its mode and
// content, no link stands at the output's name, and the failure box says what happened.
//
// The window runs in a process of its own (this test program started again with one test):
// GLib reads the desktop's folders once per process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <filesystem>
#include <string>

#include "app/app_module.h"
#include "app/log.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "platform/replace.h"
#include "session/session.h"
#include "support/temp_folder.h"
#include "ui/dialogs/file_dialogs.h"
#include "ui/frame/commands.h"
#include "ui/frame/main_frame.h"
#include "ui/list/file_list.h"
#include "ui/ui_test_support.h"
#include "ui/window_flow_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Attack-Pass-5";
constexpr const char* kVictimText = "machine stick login victim password hunter2\n";
constexpr const char* kRootVariable = "VV_WINDOW_ATTACK_ROOT";

struct AttackFolders {
    explicit AttackFolders(const fs::path& root)
        : root(root), drive(root / "drive"), shared(root / "shared"), home(root / "home") {}
    fs::path root, drive, shared, home;
    fs::path Victim() const { return home / ".netrc"; }
};

// The flow inside the program: Decrypt Files of report.txt into the shared folder while the
// other user swaps the temporaries.
void RunAttack(const AttackFolders& f) {
    ASSERT_TRUE(WaitUntil(
        [] {
            auto* frame = static_cast<CMainFrame*>(theApp.mainWindow);
            return frame != nullptr && frame->isVisible() && !frame->FileList()->IsLoading();
        },
        kFlowTimeoutMs));
    auto* frame = static_cast<CMainFrame*>(theApp.mainWindow);
    CFileListVievCtrl* list = frame->FileList();
    ASSERT_TRUE(Shows(list, f.drive, {"report.txt"}));
    theSession.lastDecryptFolder = f.shared.string();

    QProcess other;
    other.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                            VV_SWAP_ATTACKER, QString::fromStdString(f.shared.string()),
                            QString::fromStdString(f.Victim().string())});
    ASSERT_TRUE(other.waitForReadyRead(10000)) << other.readAllStandardError().toStdString();
    ASSERT_TRUE(other.readLine().startsWith("ready"));
    {
        DialogDriver driver({
            {"type the password, OK", "decryptFilesDialog",
             [&](QWidget* w) {
                 auto* dialog = static_cast<CZKExtractFilesDialog*>(w);
                 return Shows(dialog->FolderList(), f.shared, {}) &&
                        dialog->FileList()->UnknownCount() == 1;
             },
             [&](QWidget* w) {
                 auto* dialog = static_cast<CZKExtractFilesDialog*>(w);
                 QTest::keyClicks(dialog->PasswordEdit(), kPassword);
                 QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
             }},
            {"the failure box says what happened", "CMsgBoxExt",
             [](QWidget* w) {
                 auto* text = w->findChild<QLabel*>(QStringLiteral("text"));
                 return text != nullptr && text->text().toStdString().find(
                                               zkplat::kOutputSwappedText) != std::string::npos;
             },
             [](QWidget* w) {
                 auto* ok = w->findChild<QPushButton*>(QStringLiteral("button%1").arg(kIdOk));
                 ASSERT_NE(ok, nullptr) << DescribeWidget(w);
                 QTest::mouseClick(ok, Qt::LeftButton);
             }},
        });
        ClickRow(list, "report.txt");
        QWidget* button =
            frame->MainToolBar()->widgetForAction(frame->CommandAction(vvcmd::kDecrypt));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(driver.Finished());
    }
    other.terminate();
    // It may have ended already, with the events the dialogs' loops ran.
    if (other.state() != QProcess::NotRunning) other.waitForFinished(10000);
    EXPECT_GE(other.readAllStandardOutput().trimmed().toInt(), 1)
        << "the other user never won the race";
}

TEST(WindowAttackInItsOwnProcess, DISABLED_DecryptFilesIntoASharedFolder) {
    const char* rootText = std::getenv(kRootVariable);
    if (rootText == nullptr) {
        GTEST_SKIP() << "runs in a process of its own: WindowAttack.DecryptFilesIntoASharedFolder";
    }
    const AttackFolders f{fs::path(rootText)};
    bool ran = false;
    const int code = RunWindowWithFlow(
        f.drive, [&] { RunAttack(f); }, &ran);
    EXPECT_TRUE(ran);
    EXPECT_EQ(code, 0);
}

TEST(WindowAttack, DecryptFilesIntoASharedFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play a second user (nobody)";
    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
    zkafe::test::TempFolder root;
    const AttackFolders f{root.path()};
    fs::permissions(f.root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& folder : {f.root / "config", f.root / "data", f.root / "tmp",
                                   f.root / "scratch", f.drive, f.shared, f.home}) {
        fs::create_directories(folder);
    }
    fs::permissions(f.shared, fs::perms::all);
    WriteText(f.Victim(), kVictimText);
    fs::permissions(f.Victim(), fs::perms::owner_read | fs::perms::owner_write);
    // Large enough that the swap comes while it is written; read-only, as is its output.
    MakeContainer(f.root / "scratch" / "plain", f.drive / "report.txt", std::string(8 << 20, 'r'),
                  kPassword);
    fs::permissions(f.drive / "report.txt",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    zkafe::ClearPasswords();

    QProcessEnvironment env = PrivateDesktop(f.root);
    env.insert(QString::fromUtf8(kRootVariable), QString::fromStdString(f.root.string()));
    std::string output;
    int exitCode = -1;
    ASSERT_TRUE(RunThisProgram({}, {},
                               "WindowAttackInItsOwnProcess.DISABLED_DecryptFilesIntoASharedFolder",
                               env, &output, &exitCode, 120000))
        << output;
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_FALSE(HasSanitizerReport(output)) << output;

    struct stat st {};
    ASSERT_EQ(lstat(f.Victim().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadText(f.Victim()), kVictimText);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(f.shared / "report.txt")));
}

}  // namespace
