// Another local user against a victim who writes into a folder that user can write in (a
// shared drop folder without the sticky bit). The victim is this test (root) running the
// program; the other user is nobody, playing through setpriv: one helper that swaps every
// new temporary output for a link to the victim's private file as it appears (inotify), a
// link planted where an output subfolder goes, and any process of the user reading the
// editor's environment. Every attack must fail, the victim's file keep its mode and
// content, and the run's report say what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace vvcli::test;

const char* kPassword = "pw-Attack-42";
const char* kVictimText = "machine stick login victim password hunter2\n";

class SharedFolderAttack;

struct AttackRow {
    const char* name;
    // Plays the attack and the victim's run; checks what only this attack can leave.
    std::function<CliResult(SharedFolderAttack&)> run;
    int code;                         // the run's exit code
    std::vector<std::string> report;  // texts its error output holds
};

class SharedFolderAttack : public CliProgramTest, public ::testing::WithParamInterface<AttackRow> {
  public:
    SharedFolderAttack()
        : CliProgramTest(kPassword, {"-q"}, {"VISUAL", "EDITOR", "TMPDIR", "VV_PASS"}, {}) {}

    // The rows play the attacks through these.
    using CliProgramTest::Encrypt;
    using CliProgramTest::P;
    using CliProgramTest::Pass;
    using CliProgramTest::RunProgram;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to play a second user (nobody)";
        CliProgramTest::SetUp();
        fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        for (const char* folder : {"home", "shared", "src", "tmp"}) fs::create_directory(P(folder));
        fs::permissions(P("home"),
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // Everyone may write in the shared folder, and no sticky bit protects the names of
        // one user from another.
        fs::permissions(P("shared"), fs::perms::all);
        fs::permissions(P("src"), fs::perms::owner_all);
        fs::permissions(P("tmp"), fs::perms::owner_all);
        WriteAll(Victim(), kVictimText);
        fs::permissions(Victim(), fs::perms::owner_read | fs::perms::owner_write);
        const int probe = Wait(AsOther({"test", "-x", VV_SWAP_ATTACKER}));
        if (probe != 0) GTEST_SKIP() << "cannot run " << VV_SWAP_ATTACKER << " as nobody";
    }

    // The victim's private file that every link points at.
    std::string Victim() const { return P("home/.netrc"); }

    pid_t AsOther(std::vector<std::string> argv) const {
        argv.insert(argv.begin(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        return Spawn(argv, {"PATH=/usr/bin:/bin"}, P("other.log"));
    }

    // Starts the swapping helper on the shared folder; the count of swaps comes at the end.
    pid_t StartSwapper() {
        const pid_t pid = AsOther({VV_SWAP_ATTACKER, P("shared"), Victim()});
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (ReadAll(P("other.log")).find("ready") == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return pid;
    }
    // Ends the helper; the number of temporaries it swapped.
    int StopSwapper(pid_t pid) {
        ::kill(pid, SIGTERM);
        Wait(pid);
        const std::string log = ReadAll(P("other.log"));
        const size_t ready = log.find("ready\n");
        return ready == std::string::npos ? -1 : std::stoi(log.substr(ready + 6));
    }

    // Two private containers of a few MiB each: large enough that the swap comes while
    // they are written.
    std::vector<std::string> Containers() {
        std::vector<std::string> containers;
        for (const char* name : {"a", "b"}) {
            const std::string plain = P(std::string("src/") + name + ".bin");
            WriteAll(plain, RandomBytes(8 << 20));
            Encrypt(plain, P(std::string("src/") + name + ".vv"));
            containers.push_back(P(std::string("src/") + name + ".vv"));
        }
        return containers;
    }

    // No link of the other user's stands where the run put (or meant to put) its outputs.
    void ExpectNoLinkAt(const std::vector<std::string>& targets) const {
        for (const std::string& target : targets) {
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target))) << target;
        }
    }
};

// A run that swaps every temporary: decrypting into the shared folder.
CliResult SwapOnDecrypt(SharedFolderAttack& t) {
    std::vector<std::string> args = {"decrypt", "--pass", t.Pass()};
    for (const std::string& c : t.Containers()) args.push_back(c);
    args.insert(args.end(), {"-o", t.P("shared")});
    const pid_t swapper = t.StartSwapper();
    const CliResult r = t.RunProgram(args);
    EXPECT_GE(t.StopSwapper(swapper), 1) << "the other user never won the race";
    t.ExpectNoLinkAt({t.P("shared/a.vv"), t.P("shared/b.vv")});
    return r;
}

CliResult SwapOnEncrypt(SharedFolderAttack& t) {
    t.Containers();
    const pid_t swapper = t.StartSwapper();
    const CliResult r = t.RunProgram(
        {"encrypt", "--pass", t.Pass(), t.P("src/a.bin"), t.P("src/b.bin"), "-o", t.P("shared")});
    EXPECT_GE(t.StopSwapper(swapper), 1) << "the other user never won the race";
    t.ExpectNoLinkAt({t.P("shared/a.bin"), t.P("shared/b.bin")});
    return r;
}

// decrypt src/Reports src/Other -o shared, where the other user made shared/Reports a link
// to the victim's home: the container named .bash_profile must not land there.
CliResult PlantedFolderLink(SharedFolderAttack& t) {
    fs::create_directory(t.P("src/Reports"));
    fs::create_directory(t.P("src/Other"));
    WriteAll(t.P("profile"), "echo run as the victim\n");
    t.Encrypt(t.P("profile"), t.P("src/Reports/.bash_profile"));
    WriteAll(t.P("other"), "other text");
    t.Encrypt(t.P("other"), t.P("src/Other/a.txt"));
    EXPECT_EQ(Wait(t.AsOther({"ln", "-s", t.P("home"), t.P("shared/Reports")})), 0);
    const CliResult r = t.RunProgram(
        {"decrypt", "--pass", t.Pass(), t.P("src/Reports"), t.P("src/Other"), "-o", t.P("shared")});
    EXPECT_FALSE(fs::exists(t.P("home/.bash_profile")));
    EXPECT_EQ(ReadAll(t.P("shared/Other/a.txt")), "other text");
    return r;
}

// edit --pass env:VV_PASS: the editor's environment (what any process of the user reads in
// its /proc/PID/environ) holds neither the variable nor the password.
CliResult PasswordInEditorEnvironment(SharedFolderAttack& t) {
    WriteAll(t.P("notes.txt"), "notes\n");
    t.Encrypt(t.P("notes.txt"), t.P("src/notes.vv"));
    const std::string editor = t.P("editor.sh");
    WriteAll(editor,
             "#!/bin/sh\ntr '\\000' '\\n' < /proc/$$/environ > \"" + t.P("editor.env") + "\"\n");
    fs::permissions(editor, fs::perms::owner_all);
    const CliResult r = t.RunProgram(
        {"edit", "--pass", "env:VV_PASS", t.P("src/notes.vv")},
        {"EDITOR=" + editor, "TMPDIR=" + t.P("tmp"), std::string("VV_PASS=") + kPassword},
        t.P("edit.err"));
    const std::string seen = ReadAll(t.P("editor.env"));
    EXPECT_NE(seen.find("EDITOR="), std::string::npos) << "the editor did not run";
    EXPECT_EQ(seen.find("VV_PASS"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(kPassword), std::string::npos);
    return r;
}

TEST_P(SharedFolderAttack, FailsAndTheVictimsFileStaysAsItWas) {
    const AttackRow& row = GetParam();
    const CliResult r = row.run(*this);
    EXPECT_EQ(r.code, row.code) << r.err;
    for (const std::string& text : row.report) {
        EXPECT_NE(r.err.find(text), std::string::npos) << "no \"" << text << "\" in:\n" << r.err;
    }
    struct stat st {};
    ASSERT_EQ(lstat(Victim().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadAll(Victim()), kVictimText);
}

const char* kSwapped =
    "the output was replaced by a link or another file before it was moved into place; "
    "nothing was written there";

INSTANTIATE_TEST_SUITE_P(
    Attacks, SharedFolderAttack,
    ::testing::Values(
        AttackRow{"SwappedTemporaryOnDecrypt", SwapOnDecrypt, 1, {kSwapped, "2 of 2 files failed"}},
        AttackRow{"SwappedTemporaryOnEncrypt", SwapOnEncrypt, 1, {kSwapped, "2 of 2 files failed"}},
        AttackRow{"LinkWhereAnOutputFolderGoes",
                  PlantedFolderLink,
                  1,
                  {"a link stands where the folder Reports should be; nothing was written there",
                   "1 of 2 files failed"}},
        AttackRow{"PasswordInTheEditorsEnvironment", PasswordInEditorEnvironment, 0, {}}),
    [](const ::testing::TestParamInfo<AttackRow>& info) { return info.param.name; });

}  // namespace
