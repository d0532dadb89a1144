/*
 * Prepares the engine for each fault test, puts both container formats behind one table of
 * functions and runs operations in child processes. FaultTest sets one password and a
 * RecordingLogger, whose texts the tests read back through Dump. FlatFormat and LayeredFormat turn
 * the engine's results into plain success or failure. ForkOperation and SpawnCli return a pid that
 * has to be passed to WaitChild, which reaps the child and gives its result as one number.
 * DecryptsTo and CheckLeftovers then judge the files left behind.
 */
#include "fault_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "platform/winformat.h"

extern char** environ;

namespace vvfault {

// All the logging methods end here, so this one lock covers messages from several threads.
void RecordingLogger::Add(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(std::move(text));
}
void RecordingLogger::Log(const char*, uint32_t, const char* text) {
    Add(text);
}
// Only the text is kept, here and in the methods below. A test that looks for an error number in
// Dump finds it only if the text itself contains it.
void RecordingLogger::LogWin32ErrorIn(const char*, const char*, uint32_t, const char* context) {
    Add(context);
}
void RecordingLogger::LogWin32Error(const char*, uint32_t, const char* context) {
    Add(context);
}
void RecordingLogger::LogComError(const char*, uint32_t, const char* context) {
    Add(context);
}
// The exception is not examined; the function name is enough to keep Dump from being empty.
void RecordingLogger::LogComException(const char*, const char* function, const zkafe::ComError&) {
    Add(function);
}
void RecordingLogger::LogFormatV(const char*, uint32_t, const char* format,
                                 std::span<const zkplat::FmtArg> args) {
    // Formatted at once, because args is only a view of the caller's values.
    Add(zkplat::WinFormatV(format, args));
}
void RecordingLogger::LogWin32ErrorFormatV(const char*, uint32_t, const char* format,
                                           std::span<const zkplat::FmtArg> args) {
    Add(zkplat::WinFormatV(format, args));
}
void RecordingLogger::LogComErrorFormatV(const char*, uint32_t, const char* format,
                                         std::span<const zkplat::FmtArg> args) {
    Add(zkplat::WinFormatV(format, args));
}
void RecordingLogger::OnError(const char*, uint32_t, uint32_t, const char* message) {
    Add(message);
}
// One line per text in order of arrival, and an empty string when nothing was logged.
std::string RecordingLogger::Dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string& t : texts_) out += t + "\n";
    return out;
}
// Tests call this after their preparation, so that Dump tells only of the operation under test.
void RecordingLogger::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
}

const Format& FlatFormat() {
    // Built on the first call and kept, so each caller gets a reference to the same object.
    static const Format format{
        "flat",
        [](const std::string& s, const std::string& t, zkafe::IProgressSink* p) {
            return zkafe::ZkFsEncryptFile(s.c_str(), t.c_str(), kPassword, nullptr, p, nullptr,
                                          false) == 1;
        },
        [](const std::string& c, const std::string& t, zkafe::IProgressSink* p) {
            // The flat calls return a number, and any value but 1 counts as failure.
            return zkafe::ZkFsDecryptFile(c.c_str(), t.c_str(), kPassword, p, nullptr, false) == 1;
        },
        [](const std::string& s, const std::string& c, zkafe::IProgressSink* p) {
            return zkafe::ZkFsReEncryptFile(s.c_str(), c.c_str(), p, nullptr) == 1;
        },
        [](const std::string& path) {
            return zkafe::IsZkFsFile(path.c_str(), nullptr, nullptr) == 1;
        },
    };
    return format;
}

const Format& LayeredFormat() {
    static const Format format{
        "layered",
        [](const std::string& s, const std::string& t, zkafe::IProgressSink* p) {
            return zkafe::LayeredEncryptFile(s.c_str(), t.c_str(), kPassword, nullptr, p,
                                             nullptr) == 1;
        },
        [](const std::string& c, const std::string& t, zkafe::IProgressSink* p) {
            // Takes no password argument, unlike the flat call; FaultTest::SetUp has registered
            // kPassword with the engine before.
            return zkafe::LayeredDecryptFile(c.c_str(), t.c_str(), p, nullptr, false);
        },
        [](const std::string& s, const std::string& c, zkafe::IProgressSink* p) {
            return zkafe::LayeredReEncryptFile(s.c_str(), c.c_str(), p, nullptr);
        },
        [](const std::string& path) {
            zkafe::LayeredFileInfo info;
            return zkafe::GetLayeredFileInfo(path.c_str(), &info);
        },
    };
    return format;
}

const char* OperationName(Operation op) {
    switch (op) {
        case Operation::kEncrypt:
            return "encrypt";
        case Operation::kDecrypt:
            return "decrypt";
        case Operation::kReEncrypt:
            return "reencrypt";
    }
    return "?";
}

void FaultTest::SetUp() {
    // Clears what an earlier test left before the logger and the single password are set;
    // Initialize comes last and finds both in place.
    zkafe::ResetEngineState();
    zkafe::InitializeServerKey(&logger_);
    zkafe::SetAfeSupErrorSink(&logger_);
    zkafe::ClearPasswords();
    zkafe::AddPassword(kPassword);
    ASSERT_EQ(zkafe::Initialize(), 0u);
}

void FaultTest::TearDown() {
    // The engine holds a pointer to logger_, a member of this fixture, so it must be dropped
    // before the fixture is destroyed.
    zkafe::SetAfeSupErrorSink(nullptr);
    zkafe::ResetEngineState();
    zkafe::ClearPasswords();
}

bool DecryptsTo(const Format& format, const std::string& container, const Bytes& expected) {
    // The check file goes to a folder of its own and never shows up among the entries a test
    // counts.
    TempFolder scratch;
    const std::string out = scratch.File("check");
    return format.decrypt(container, out, nullptr) && ReadFile(out) == expected;
}

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> CheckLeftovers(const Format& format, const fs::path& folder,
                                        const std::vector<std::string>& known,
                                        const Bytes& expected, int* probed) {
    std::vector<std::string> unknown;
    for (const std::string& name : Entries(folder)) {
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        unknown.push_back(name);
        const std::string path = (folder / name).string();
        // Other leftovers are only listed. One that looks like a container must decrypt to the
        // expected content, or the test fails.
        if (format.looksLikeContainer(path)) {
            if (probed != nullptr) ++*probed;
            EXPECT_TRUE(DecryptsTo(format, path, expected))
                << name << " passes for a container but does not decrypt to the new content";
        }
    }
    return unknown;
}

pid_t ForkOperation(const std::function<bool()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        bool ok = false;
        // An exception must not leave this block, or the child would go on running the tests as a
        // second copy of the parent.
        try {
            ok = fn();
        } catch (...) {
        }
        // _exit skips exit handlers and does not flush output buffers copied from the parent,
        // which would print their text twice.
        _exit(ok ? 0 : 1);
    }
    return pid;
}

std::string CliPath() {
    return std::string(VEVARARI_BINARY_DIR) + "/src/cli/vevarari-cli";
}

pid_t SpawnCli(const std::vector<std::string>& args, const std::string& errPath) {
    std::vector<std::string> argv = {CliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // The pointers lead into the strings of argv, which must not change or go away before the
    // spawn.
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    // A sanitizer build keeps freed memory in quarantine (256 MiB by default): a small one
    // keeps the children's memory use what it is without the sanitizer.
    const char* asan = getenv("ASAN_OPTIONS");
    // The child gets this list and not the parent's environment. Existing sanitizer options stay
    // in front: "a=1" becomes "a=1:quarantine_size_mb=8".
    std::vector<std::string> env = {std::string("VV_FAULT_PASS=") + kPassword, "LC_ALL=C",
                                    std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                        (asan && *asan ? ":" : "") + "quarantine_size_mb=8"};
    if (const char* tmp = getenv("TMPDIR")) env.push_back(std::string("TMPDIR=") + tmp);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.empty() ? "/dev/null" : errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, raw.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error and pid may then be unspecified, so failure is always given as
    // -1.
    return rc == 0 ? pid : -1;
}

int WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a child ended by SIGKILL, signal 9, gives 137, distinct from the
    // exit codes 0 and 1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace vvfault
