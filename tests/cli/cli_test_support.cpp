/*
 * Runs the command-line program as a child process and hands its exit code and output to tests,
 * with helpers for file contents, leftover files, a throwaway server certificate and other
 * background programs. A fixture run merges the environment, starts the child, drains its output,
 * reaps it and then checks that the password shows up in neither stream. Start has to succeed
 * before Finish has anything to collect, and Finish ends the use of that child. The fixture's
 * password, options and environment changes are set once in its constructor and shared by its
 * runs.
 */
#include "cli_test_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "support/file_bytes.h"

extern char** environ;

namespace fs = std::filesystem;

namespace vvcli::test {

const std::string& CliBinary() {
    static const std::string binary = std::string(VEVARARI_BINARY_DIR) + "/src/cli/vevarari-cli";
    return binary;
}

// A name in drop matches only up to the equals sign: "LC_ALL" removes "LC_ALL=C" but keeps
// "LC_ALLX=1". Entries in add are appended without looking for duplicates, so a variable that is
// to be replaced must be named in drop as well, as with {"LC_ALL"} and {"LC_ALL=C"}.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& drop,
                                          const std::vector<std::string>& add) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        bool dropped = false;
        for (const std::string& name : drop) dropped = dropped || v.starts_with(name + "=");
        if (!dropped) env.push_back(v);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

// Releases the descriptors only; the child is neither stopped nor waited for here, so reaping it
// is left to Finish.
CliProcess::~CliProcess() {
    ClosePipes();
}

void CliProcess::ClosePipes() {
    for (int* fd : {&out_, &err_}) {
        // Resetting to -1 makes a second call harmless: the destructor runs after Finish has
        // closed the pipes, and by then the same number may belong to another open file.
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Without errFile both streams go to pipes that Finish reads. With it stdout is discarded and
// stderr goes to that file, so no pipe exists and Finish takes the text from the file. Returns
// false if the pipes or the spawn fail.
bool CliProcess::Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& errFile) {
    errFile_ = errFile;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    if (errFile.empty()) {
        // O_CLOEXEC keeps the pipe ends themselves out of the child; the dup2 actions below give
        // it copies on 1 and 2 that stay open across exec.
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
            // A failed pipe2 leaves its array untouched, so if the second call failed only the
            // first pair needs closing.
            for (int fd : {outPipe[0], outPipe[1]}) {
                if (fd >= 0) close(fd);
            }
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own leaves the child without a controlling terminal, so it cannot reach the
    // one the tests were started from.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    // posix_spawn wants writable char pointers, so the strings are copied. The pointers are taken
    // only after the last insertion, since growing the vector could move the strings.
    std::vector<std::string> argStore = {CliBinary()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc =
        posix_spawn(&pid_, CliBinary().c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (errFile.empty()) {
        // The parent must drop its write ends: while it holds one, read never reports end of file
        // and Finish would wait forever.
        close(outPipe[1]);
        close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    if (rc != 0) {
        pid_ = -1;
        ClosePipes();
    }
    return rc == 0;
}

// Collects the output to its end, then reaps the child. Without a started child, or on a second
// call, it returns a default result, since pid_ is -1.
CliResult CliProcess::Finish() {
    CliResult r;
    if (pid_ < 0) return r;
    if (out_ >= 0 && err_ >= 0) {
        // Both pipes are watched at once: reading one to its end first could block for good if the
        // child fills the other and stalls on its write.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        std::string* sinks[2] = {&r.out, &r.err};
        for (int open = 2; open > 0;) {
            if (poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    // poll skips negative descriptors, so a finished stream drops out while the
                    // other goes on; the loop ends when both have closed.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        ClosePipes();
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Exit statuses reach at most 255, so 1000 and above means death by signal: SIGKILL, number 9,
    // gives 1009.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    // Read only after waitpid, when the child has written all it is going to.
    if (!errFile_.empty()) r.err = ReadAll(errFile_);
    return r;
}

void ExpectNoSecret(const CliResult& r, const std::string& secret) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
}

std::string ReadAll(const std::string& path) {
    const zkafe::test::Bytes bytes = zkafe::test::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteAll(const std::string& path, const std::string& data) {
    zkafe::test::WriteFile(path, zkafe::test::Bytes(data.begin(), data.end()));
}

std::string RandomBytes(size_t n) {
    std::string s(n, '\0');
    if (n) RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

// A plain text search, not a parser: it takes the first match of the key, wherever it is nested,
// and needs exactly one space after the colon. From {"ok": true, "path": "a"} the key ok gives
// true and path gives a without quotes. A quoted value ends at the next quote, even an escaped
// one.
std::string JsonField(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = json.find(tag);
    if (at == std::string::npos) return "<missing>";
    const size_t pos = at + tag.size();
    if (json[pos] == '"') return json.substr(pos + 1, json.find('"', pos + 1) - pos - 1);
    return json.substr(pos, json.find_first_of(",}]", pos) - pos);
}

// Searches subfolders too. Errors go to ec instead of being thrown, and a folder that cannot be
// opened gives an empty list.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".vvtmp-") != std::string::npos || name.ends_with(".zkc")) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

// Writes a self-signed certificate and its unencrypted key as PEM files, valid for one hour from
// now. The paths in files are set only once signing has succeeded.
bool MakeServerKey(const std::string& dir, const std::string& tag, ServerKeyFiles* files) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    if (!pkey || !x509) return false;
    // Version numbers are stored counting from zero, so 2 means X.509 v3.
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
    X509_set_pubkey(x509.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test key server"), -1, -1,
                               0);
    // Issuer equals subject, which makes it self-signed. Signing comes last because the signature
    // covers all the fields set above.
    X509_set_issuer_name(x509.get(), name);
    if (X509_sign(x509.get(), pkey.get(), EVP_sha256()) == 0) return false;
    files->cert = dir + "/" + tag + "-cert.pem";
    files->key = dir + "/" + tag + "-key.pem";
    std::unique_ptr<FILE, decltype(&fclose)> cert(fopen(files->cert.c_str(), "w"), fclose);
    if (!cert || PEM_write_X509(cert.get(), x509.get()) != 1) return false;
    std::unique_ptr<FILE, decltype(&fclose)> key(fopen(files->key.c_str(), "w"), fclose);
    return key &&
           PEM_write_PrivateKey(key.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

CliProgramTest::CliProgramTest(std::string password, std::vector<std::string> encryptOptions,
                               std::vector<std::string> dropEnv, std::vector<std::string> addEnv)
    : password_(std::move(password)),
      encryptOptions_(std::move(encryptOptions)),
      dropEnv_(std::move(dropEnv)),
      addEnv_(std::move(addEnv)) {}

void CliProgramTest::SetUp() {
    ASSERT_TRUE(fs::exists(CliBinary())) << CliBinary();
    ASSERT_FALSE(folder_.path().empty());
}

// The call's own entries come after the fixture's, and both are added after the inherited
// variables have been filtered.
std::vector<std::string> CliProgramTest::Environment(const std::vector<std::string>& env) const {
    std::vector<std::string> add = addEnv_;
    add.insert(add.end(), env.begin(), env.end());
    return ChildEnvironment(dropEnv_, add);
}

CliResult CliProgramTest::RunProgram(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env,
                                     const std::string& errFile) const {
    CliProcess child;
    // A child that could not start gives a default result, with no secret check.
    if (!child.Start(args, Environment(env), errFile)) return {};
    const CliResult r = child.Finish();
    ExpectNoSecret(r, password_);
    return r;
}

// Extra options follow the fixture's and the password. The ASSERT leaves only this function, so a
// calling test goes on after a failure unless it checks for one.
void CliProgramTest::Encrypt(const std::string& plain, const std::string& container,
                             const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"encrypt"};
    args.insert(args.end(), encryptOptions_.begin(), encryptOptions_.end());
    args.insert(args.end(), {"--pass", Pass()});
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {plain, "-o", container});
    const CliResult r = RunProgram(args);
    ASSERT_EQ(r.code, 0) << r.err;
}

// Spawns argv with env, stdout and stderr into log; the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Append mode keeps what earlier programs wrote to the same log. stderr is then duplicated
    // from stdout, so both share one open file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> argStore = argv, envStore = env;
    std::vector<char*> args, envp;
    for (auto& a : argStore) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // Unlike the start of the tested program, this looks the name up in PATH when it holds no
    // slash.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Uses the same code mapping as Finish, with -1 when the process cannot be waited for, for example
// because it was already reaped.
int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace vvcli::test
