// Shared pieces of the tests that run the built vevarari-cli as a child process: the run
// itself (in its own session, so without a terminal; stdin closed), text helpers over real
// files, the JSON field reader, the check for temporary outputs left behind, a server key
// made here, and a fixture with a real temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace vvcli::test {

// The built program.
const std::string& CliBinary();

// The ordinary user the tests run programs as when they run as root (through setpriv).
constexpr uid_t kNobody = 65534;

struct CliResult {
    int code = -1;
    std::string out;
    std::string err;
};

// The environment of a run: this process's own without the variables named in drop, then
// the entries of add.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& drop,
                                          const std::vector<std::string>& add);

// One run of the program. Start() spawns it, Finish() collects its output and exit code
// (the exit status, or 1000 + the signal).
class CliProcess {
  public:
    CliProcess() = default;
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // Spawns the program with args and exactly the environment env. Without errFile its
    // stdout and stderr go to pipes that Finish() reads; with it stdout goes to /dev/null
    // and stderr to that file, which a child of the program (an editor) inherits.
    bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& errFile = {});
    pid_t pid() const { return pid_; }
    CliResult Finish();

  private:
    void ClosePipes();

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string errFile_;
};

// Spawns argv (looked up in PATH) in a session of its own with exactly env, stdin from
// /dev/null, stdout and stderr appended to log; the pid, or -1. Wait() reaps it: the exit
// status, or 1000 + the signal, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log);
int Wait(pid_t pid);

// Whatever happened, the secret shows in neither output.
void ExpectNoSecret(const CliResult& r, const std::string& secret);

// A whole file as text (empty when it cannot be read); a file created or truncated with text.
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);
// n bytes from the system's random generator: other bytes on every run.
std::string RandomBytes(size_t n);

// The value of "key": in a one-level JSON object: a string without its quotes, or the
// literal (number, true, false, null); "<missing>" when there is none.
std::string JsonField(const std::string& json, const std::string& key);

// Files under dir whose names mark a temporary output.
std::vector<std::string> Leftovers(const std::string& dir);

// A key pair and a self-signed certificate made here, written as PEM files.
struct ServerKeyFiles {
    std::string cert;
    std::string key;
};
bool MakeServerKey(const std::string& dir, const std::string& tag, ServerKeyFiles* files);

// A test that runs the program on files in its own temporary folder, with one password.
// Every run is checked for the password in its output.
class CliProgramTest : public ::testing::Test {
  protected:
    // encryptOptions: the options Encrypt() gives before --pass. dropEnv and addEnv make the
    // environment of every run (see ChildEnvironment); a run's own entries come last.
    CliProgramTest(std::string password, std::vector<std::string> encryptOptions,
                   std::vector<std::string> dropEnv, std::vector<std::string> addEnv);

    void SetUp() override;

    std::string P(const std::string& name) const { return folder_.File(name); }
    std::string dir() const { return folder_.path().string(); }
    std::string Pass() const { return "pass:" + password_; }
    const std::string& password() const { return password_; }

    // The environment of a run with these extra entries.
    std::vector<std::string> Environment(const std::vector<std::string>& env = {}) const;
    // Runs the program to its end. With errFile as in CliProcess::Start.
    CliResult RunProgram(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         const std::string& errFile = {}) const;
    // Encrypts plain into container with the test password; asserts success.
    void Encrypt(const std::string& plain, const std::string& container,
                 const std::vector<std::string>& extra = {}) const;

    zkafe::test::TempFolder folder_;

  private:
    std::string password_;
    std::vector<std::string> encryptOptions_;
    std::vector<std::string> dropEnv_;
    std::vector<std::string> addEnv_;
};

}  // namespace vvcli::test
