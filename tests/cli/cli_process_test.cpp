// What other processes of the computer can learn from a run: both programs are not dumpable
// (their /proc files belong to root, so another process of the same user can read neither
// their memory nor their environment), and the ids a container carries are random UUIDs
// made without asking the uuidd daemon.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace vvcli::test;

const char* kPassword = "pw-Dump-42";

// The real uid of a running process, from /proc/PID/status; -1 when it cannot be read.
long RealUid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) return std::stol(line.substr(4));
    }
    return -1;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The programs run as an ordinary user: as themselves when the tests are not root, as
// nobody through setpriv when they are. Every file they use lies in a folder of that user.
class NotDumpable : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = geteuid() == 0;
        if (root_) {
            // The folder and everything in it belongs to nobody; the programs must be
            // reachable by nobody too.
            ASSERT_EQ(chown(dir().c_str(), kNobody, kNobody), 0);
            const pid_t probe = AsUser(
                {"sh", "-c", "test -w \"$1\" && test -x \"$2\"", "sh", dir(), CliBinary()}, Env());
            if (probe < 0 || Wait(probe) != 0) {
                GTEST_SKIP() << "cannot run the programs as nobody here (setpriv, or " << dir()
                             << " and " << CliBinary() << " not reachable by nobody)";
            }
        }
        fs::create_directory(P("tmp"));
        fs::permissions(P("tmp"), fs::perms::owner_all);
        Own(P("tmp"));
    }

    std::string dir() const { return folder_.path().string(); }
    std::string P(const std::string& name) const { return folder_.File(name); }
    void Own(const std::string& path) const {
        if (root_) {
            ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
        }
    }
    std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",      "HOME=" + dir(),
                                        "TMPDIR=" + P("tmp"),      "XDG_CONFIG_HOME=" + dir(),
                                        "XDG_CACHE_HOME=" + dir(), "LC_ALL=C.UTF-8"};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    // Runs argv as the ordinary user.
    pid_t AsUser(std::vector<std::string> argv, const std::vector<std::string>& env) const {
        if (root_) {
            argv.insert(argv.begin(),
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        }
        return Spawn(argv, env, P("log.txt"));
    }

    // While pid runs as the ordinary user: its /proc files belong to root, and a process of
    // the same user can read neither its environment nor its memory.
    void ExpectNotDumpable(pid_t pid) const {
        const std::string proc = "/proc/" + std::to_string(pid);
        EXPECT_EQ(RealUid(pid), static_cast<long>(root_ ? kNobody : getuid()));
        for (const char* file : {"environ", "mem", "maps"}) {
            struct stat st {};
            ASSERT_EQ(stat((proc + "/" + file).c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_uid, 0u) << proc << "/" << file << " belongs to uid " << st.st_uid;
        }
        const pid_t reader = AsUser({"cat", proc + "/environ"}, Env());
        EXPECT_NE(Wait(reader), 0) << "a process of the same user read " << proc << "/environ";
    }

    zkafe::test::TempFolder folder_;
    bool root_ = false;
};

TEST_F(NotDumpable, EditWhileItsEditorRuns) {
    // A container of the user's, and an editor that tells it started and waits to be told
    // to end.
    WriteAll(P("notes.txt"), "secret notes\n");
    CliProcess encrypt;
    ASSERT_TRUE(encrypt.Start({"encrypt", "--pass", std::string("pass:") + kPassword, "-q",
                               P("notes.txt"), "-o", P("notes.vv")},
                              Env()));
    ASSERT_EQ(encrypt.Finish().code, 0);
    Own(P("notes.vv"));
    const std::string editor = P("editor.sh");
    WriteAll(editor, "#!/bin/sh\n: > \"" + P("started") + "\"\ni=0\nwhile [ ! -e \"" + P("stop") +
                         "\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
    fs::permissions(editor, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);

    const pid_t pid =
        AsUser({CliBinary(), "edit", "--pass", std::string("env:VV_PASS"), P("notes.vv")},
               Env({"EDITOR=" + editor, std::string("VV_PASS=") + kPassword}));
    ASSERT_GT(pid, 0);
    const bool started = WaitFor([&] { return fs::exists(P("started")); });
    if (started) ExpectNotDumpable(pid);
    WriteAll(P("stop"), "");
    EXPECT_EQ(Wait(pid), 0) << ReadAll(P("log.txt"));
    EXPECT_TRUE(started) << "the editor did not start: " << ReadAll(P("log.txt"));
}

TEST_F(NotDumpable, WindowOnceItIsUp) {
    const std::string window = std::string(VEVARARI_BINARY_DIR) + "/src/ui/vevarari";
    if (!fs::exists(window)) GTEST_SKIP() << "the window is not built: " << window;
    fs::create_directory(P("drive"));
    Own(P("drive"));
    const pid_t pid = AsUser({window, P("drive")}, Env({"QT_QPA_PLATFORM=offscreen"}));
    ASSERT_GT(pid, 0);
    // The window makes its private temporary folder once it is up.
    const bool up = WaitFor([&] {
        for (const auto& entry : fs::directory_iterator(P("tmp"))) {
            if (entry.path().filename().string().starts_with("~zktemp")) return true;
        }
        return false;
    });
    if (up) ExpectNotDumpable(pid);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 1000 + SIGTERM) << ReadAll(P("log.txt"));
    EXPECT_TRUE(up) << "the window did not come up: " << ReadAll(P("log.txt"));
}

// Encrypting several files in each format connects to no uuidd socket (strace sees every
// connect), and the key ids and container ids are version 4 UUIDs.
TEST(ContainerIds, RandomAndMadeWithoutTheUuidDaemon) {
    zkafe::test::TempFolder folder;
    const std::string dir = folder.path().string();
    for (int i = 0; i < 4; ++i)
        WriteAll(dir + "/f" + std::to_string(i), "file " + std::to_string(i));
    const pid_t probe =
        Spawn({"strace", "-o", "/dev/null", "true"}, {"PATH=/usr/bin:/bin"}, dir + "/probe.log");
    if (probe < 0 || Wait(probe) != 0) {
        GTEST_SKIP() << "strace cannot trace here (Debian package strace): "
                     << ReadAll(dir + "/probe.log");
    }
    // The leak checker of an instrumented build cannot work under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> traced = ChildEnvironment(
        {"ASAN_OPTIONS"},
        {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"});
    for (const std::string format : {"flat", "layered"}) {
        const std::string out = dir + "/" + format, trace = dir + "/" + format + ".trace";
        fs::create_directory(out);
        const pid_t pid =
            Spawn({"strace", "-f", "-e", "trace=connect", "-o", trace, CliBinary(), "encrypt",
                   "--format", format, "--pass", std::string("pass:") + kPassword, "-q",
                   dir + "/f0", dir + "/f1", dir + "/f2", dir + "/f3", "-o", out},
                  traced, dir + "/run.log");
        ASSERT_EQ(Wait(pid), 0) << ReadAll(dir + "/run.log");
        const std::string connects = ReadAll(trace);
        EXPECT_EQ(connects.find("uuidd"), std::string::npos) << format << ":\n" << connects;

        for (int i = 0; i < 4; ++i) {
            CliProcess info;
            ASSERT_TRUE(info.Start({"info", "--json", out + "/f" + std::to_string(i)},
                                   ChildEnvironment({}, {})));
            const CliResult r = info.Finish();
            ASSERT_EQ(r.code, 0) << r.err;
            // "{XXXXXXXX-XXXX-4XXX-[89AB]XXX-...}": the version and variant digits.
            std::vector<std::string> ids = {JsonField(r.out, "key_id")};
            if (format == "flat") ids.push_back(JsonField(r.out, "container_id"));
            for (const std::string& id : ids) {
                ASSERT_EQ(id.size(), 38u) << r.out;
                EXPECT_EQ(id[15], '4') << id;
                EXPECT_NE(std::string("89AB").find(id[20]), std::string::npos) << id;
            }
        }
    }
}

}  // namespace
