// The application module on real folders, sockets, processes and settings files: the private
// temporary folder and what it refuses, one instance per user and drive, the stored UI
// language, the clipboard format names, the encryption start-up and shut-down.
#include "app/app_module.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/agent.h"
#include "app/drive.h"
#include "app/log.h"
#include "app/personalization.h"
#include "app/single_instance.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "platform/guid.h"

// POSIX leaves it to the program to declare environ itself; RunChild copies it to build the
// child's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, so a search for
// a log line in it simply finds nothing.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets (or removes, with nullopt) an environment variable for the life of the object.
class EnvOverride {
  public:
    // The old value is copied before the change, because the pointer from getenv may no longer be
    // valid after setenv. Only the pointer to the name is kept, so the name must outlive the
    // object; callers pass literals.
    EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Overrides of one variable may nest: they end in reverse order, so each puts back what it
    // found and the outermost restores the original. A variable that was unset before is removed
    // again rather than left empty.
    ~EnvOverride() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly over a newer override.
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
  public:
    // mkdtemp writes the chosen name over the six X characters, so it needs a buffer it may
    // change. On failure path_ stays empty, which the fixtures check first in SetUp.
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "appmod-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        // The error_code form keeps the destructor from throwing. Links inside the folder are
        // removed as links; their targets are not followed.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// theLog writing into a file of its own for the life of the object.
class CapturedLog {
  public:
    // theLog is a single global object, so two captures must not overlap. Content is read while
    // the log is still open, so the checks rely on lines reaching the file before Close.
    explicit CapturedLog(const fs::path& path, uint32_t level = 75) : path_(path) {
        theLog.Open(path.string(), level, false);
    }
    ~CapturedLog() { theLog.Close(); }
    std::string Content() const { return ReadAll(path_); }

  private:
    fs::path path_;
};

// A raise request as the accept thread hands it over, waited for with a deadline.
class RaiseRecorder {
  public:
    std::function<void(const std::string&)> Handler() {
        // The handler holds a bare pointer to the recorder and is called on another thread.
        // Declare the recorder before the module or instance that gets the handler, so that it is
        // destroyed after it.
        return [this](const std::string& token) {
            std::lock_guard lock(mutex_);
            tokens_.push_back(token);
            changed_.notify_all();
        };
    }
    // Returns when count tokens have arrived or after five seconds, with whatever is there by
    // then. A raise that never comes therefore shows as a failed comparison and not as a hang, and
    // a surplus token already received fails the comparison too.
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return tokens_.size() >= count; });
        return tokens_;
    }
    // A snapshot without waiting, for checks that no further raise was added.
    std::vector<std::string> Tokens() {
        std::lock_guard lock(mutex_);
        return tokens_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> tokens_;
};

// ---------------------------------------------------------------------------------------
// The temporary folder

class TempFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        // TMPDIR names a folder that does not exist yet: its parents are made too.
        tmp_ = scratch_.path() / "tmp" / "user";
        drive_ = scratch_.path() / "drive";
        fs::create_directories(drive_);
        // SetDrive has to come before the next line, which reads the driveTag it computes.
        module_.SetDrive(drive_.string(), false);
        expected_ = tmp_ / ("~zktemp" + module_.driveTag + "~");
    }

    ScratchFolder scratch_;
    fs::path tmp_;
    fs::path drive_;
    fs::path expected_;
    ZkCiAppModule module_;
};

TEST_F(TempFolderTest, IsMadePrivateUnderTmpdirNamedByTheDriveAndCached) {
    // The trailing slash is deliberate: the result must still join with a single slash, as
    // expected_ does.
    EnvOverride tmpdir("TMPDIR", tmp_.string() + "/");
    CapturedLog log(scratch_.path() / "log.txt");
    const std::string folder = module_.GetTempFolderPath();
    EXPECT_EQ(folder, expected_.string() + "/");
    struct stat st {};
    // lstat does not follow a link, so the next check proves a real folder and not a link to one.
    ASSERT_EQ(::lstat(expected_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask also covers the set-user-ID, set-group-ID and sticky bits, so the mode must be
    // exactly 0700 with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_NE(log.Content().find("[ZkCiAppModule::GetTempFolderPath]* Temp directory: " + folder),
              std::string::npos);

    // Cached: another TMPDIR does not move it; another drive does.
    EnvOverride other("TMPDIR", (scratch_.path() / "elsewhere").string());
    EXPECT_EQ(module_.GetTempFolderPath(), folder);
    // A change of drive drops the cached path. The next call then builds a new one from the new
    // tag and from the TMPDIR in force at that time, which is why it lands under elsewhere.
    module_.SetDrive((scratch_.path() / "drive2").string(), false);
    const std::string second = module_.GetTempFolderPath();
    EXPECT_EQ(second,
              (scratch_.path() / "elsewhere" / ("~zktemp" + module_.driveTag + "~/")).string());
    EXPECT_NE(second, folder);
}

TEST_F(TempFolderTest, WithoutTmpdirLiesInTmp) {
    EnvOverride tmpdir("TMPDIR", std::nullopt);
    const std::string folder = module_.GetTempFolderPath();
    EXPECT_EQ(folder, "/tmp/~zktemp" + module_.driveTag + "~/");
    // This folder lies in the real /tmp, outside the scratch folder, so the test removes it
    // itself. fs::remove deletes a folder only when it is empty, so files in it would not be lost.
    std::error_code ec;
    fs::remove("/tmp/~zktemp" + module_.driveTag + "~", ec);
}

TEST_F(TempFolderTest, AnExistingFolderOfTheUserIsKeptAndMadePrivate) {
    EnvOverride tmpdir("TMPDIR", tmp_.string());
    fs::create_directories(expected_);
    std::ofstream(expected_ / "left-over") << "x";
    // The mode is set with chmod because the umask could narrow the one given at creation. It must
    // start wider than 0700 for the check to show a change.
    ASSERT_EQ(::chmod(expected_.c_str(), 0755), 0);
    EXPECT_EQ(module_.GetTempFolderPath(), expected_.string() + "/");
    struct stat st {};
    ASSERT_EQ(::stat(expected_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The file survives, so the folder was taken over as it stood and not deleted and made again.
    EXPECT_TRUE(fs::exists(expected_ / "left-over"));
}

// What may stand in the folder's place and must not be taken for it.
struct Intruder {
    // Becomes the last part of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    bool needsRoot;
    // Puts the obstacle at place; scratch is where a link can find its target or a name that does
    // not exist.
    std::function<void(const fs::path& place, const fs::path& scratch)> plant;
};

class TempFolderRefusal : public TempFolderTest, public ::testing::WithParamInterface<Intruder> {};

// The usual name is taken: a fresh private folder beside it is used, start-up goes on, and
// what stands at the usual name is left as it was.
TEST_P(TempFolderRefusal, APrivateFolderBesideItIsUsedInstead) {
    const Intruder& intruder = GetParam();
    if (intruder.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a folder of another user (chown to nobody)";
    }
    EnvOverride tmpdir("TMPDIR", tmp_.string());
    fs::create_directories(tmp_);
    intruder.plant(expected_, scratch_.path());
    struct stat before {};
    ASSERT_EQ(::lstat(expected_.c_str(), &before), 0);
    CapturedLog log(scratch_.path() / "log.txt");

    const std::string folder = module_.GetTempFolderPath();
    ASSERT_FALSE(folder.empty()) << log.Content();
    ASSERT_EQ(folder.back(), '/');
    const fs::path used = fs::path(folder).parent_path();
    EXPECT_EQ(used.parent_path(), tmp_);
    EXPECT_TRUE(used.filename().string().starts_with(expected_.filename().string() + ".")) << used;
    struct stat st {};
    ASSERT_EQ(::lstat(used.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(module_.tempFolderRefused, expected_.string() + "/");
    EXPECT_NE(log.Content().find("[ZkCiAppModule::GetTempFolderPath]* Temp directory " +
                                 expected_.string() + "/ cannot be used. Error: "),
              std::string::npos)
        << log.Content();
    EXPECT_NE(log.Content().find("Using " + folder), std::string::npos) << log.Content();
    EXPECT_EQ(module_.GetTempFolderPath(), folder);  // cached

    // A later start takes the same private folder again, so what an earlier run left there
    // (its journal of copies) is found; a look-alike folder of wrong mode is passed over.
    std::ofstream(used / ".copies.journal") << "x";
    const fs::path lookAlike = tmp_ / (expected_.filename().string() + ".AAAAAA");
    fs::create_directory(lookAlike);
    ASSERT_EQ(::chmod(lookAlike.c_str(), 0755), 0);
    module_.tempFolder.clear();
    EXPECT_EQ(module_.GetTempFolderPath(), folder);
    fs::remove(lookAlike);

    // The intruder is untouched: same owner and mode, a link's target holds nothing.
    struct stat after {};
    ASSERT_EQ(::lstat(expected_.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(fs::exists(scratch_.path() / "target" / "x"));
    std::error_code ec;
    fs::remove_all(used, ec);
}

TEST_F(TempFolderTest, NoFolderAtAllIsLoggedAndNotCachedSoALaterCallRetries) {
    // TMPDIR lies below a regular file: neither the folder nor one beside it can be made.
    std::ofstream(scratch_.path() / "file") << "x";
    const fs::path tmp = scratch_.path() / "file" / "tmp";
    EnvOverride tmpdir("TMPDIR", tmp.string());
    CapturedLog log(scratch_.path() / "log.txt");
    const fs::path place = tmp / ("~zktemp" + module_.driveTag + "~");
    EXPECT_EQ(module_.GetTempFolderPath(), "");
    EXPECT_TRUE(module_.tempFolder.empty());
    EXPECT_NE(log.Content().find("***ERROR***"), std::string::npos);
    EXPECT_NE(log.Content().find("[ZkCiAppModule::GetTempFolderPath]* Creating temp directory "
                                 "failed " +
                                 place.string() + "/. Error: "),
              std::string::npos)
        << log.Content();

    EnvOverride fixed("TMPDIR", tmp_.string());
    EXPECT_EQ(module_.GetTempFolderPath(), expected_.string() + "/");
}

INSTANTIATE_TEST_SUITE_P(
    Intruders, TempFolderRefusal,
    ::testing::Values(Intruder{"SymlinkToAFolder", false,
                               [](const fs::path& place, const fs::path& scratch) {
                                   fs::create_directories(scratch / "target");
                                   fs::create_directory_symlink(scratch / "target", place);
                               }},
                      Intruder{"DanglingSymlink", false,
                               [](const fs::path& place, const fs::path& scratch) {
                                   // The target does not exist, so a check that follows links
                                   // would report the place as free although the name is taken.
                                   fs::create_symlink(scratch / "nowhere", place);
                               }},
                      Intruder{"RegularFile", false,
                               [](const fs::path& place, const fs::path&) {
                                   std::ofstream(place) << "x";
                               }},
                      Intruder{"FolderOfAnotherUser", true,
                               [](const fs::path& place, const fs::path&) {
                                   fs::create_directory(place);
                                   // With mode 0777 everybody may write here, so the permissions
                                   // give no reason to refuse; only the owner does.
                                   ASSERT_EQ(::chmod(place.c_str(), 0777), 0);
                                   // This case runs only as root, whose id is 0, so 65534 is
                                   // certain to be another user.
                                   ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0);
                               }}),
    [](const ::testing::TestParamInfo<Intruder>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// One instance per user and drive

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        driveA_ = (scratch_.path() / "a").string();
        driveB_ = (scratch_.path() / "b").string();
        fs::create_directories(driveA_);
        fs::create_directories(driveB_);
    }

    ScratchFolder scratch_;
    std::string driveA_;
    std::string driveB_;
};

TEST_F(SingleInstanceTest, NameHoldsTheUserAndTheDriveTag) {
    // The parts are joined with hyphens: a fixed prefix, the user id in decimal, then the drive
    // tag. Two users, or two drives of one user, thus get different names.
    EXPECT_EQ(SingleInstance::NameFor(1000, "0a1b2c3d"), "VEVarari-1000-0a1b2c3d");
}

TEST_F(SingleInstanceTest, TokenComesFromXdgActivationThenStartupId) {
    // Stays set for the whole test, so the first check shows that XDG_ACTIVATION_TOKEN wins when
    // both are set, and the second that this value is the fallback.
    EnvOverride startup("DESKTOP_STARTUP_ID", "startup-7");
    {
        EnvOverride xdg("XDG_ACTIVATION_TOKEN", "xdg-1");
        EXPECT_EQ(SingleInstance::ActivationTokenFromEnvironment(), "xdg-1");
    }
    EnvOverride xdg("XDG_ACTIVATION_TOKEN", std::nullopt);
    EXPECT_EQ(SingleInstance::ActivationTokenFromEnvironment(), "startup-7");
}

TEST_F(SingleInstanceTest, SecondStartForTheSameDriveRaisesTheFirstWithItsToken) {
    RaiseRecorder raised;
    ZkCiAppModule first;
    first.SetDrive(driveA_, false);
    // The handler is in place before the call that takes the name, so it is ready when the first
    // raise arrives.
    first.SetRaiseHandler(raised.Handler());
    {
        // Both variables are cleared only for the first start; the block ends before the second
        // start gets its token.
        EnvOverride xdg("XDG_ACTIVATION_TOKEN", std::nullopt);
        EnvOverride startup("DESKTOP_STARTUP_ID", std::nullopt);
        EXPECT_FALSE(first.IsAnotherInstanceRunning());
    }
    CapturedLog log(scratch_.path() / "log.txt");
    EnvOverride xdg("XDG_ACTIVATION_TOKEN", "token-42_abc");

    ZkCiAppModule second;
    // Another spelling of the same folder is the same drive.
    second.SetDrive(driveA_ + "/./", false);
    EXPECT_TRUE(second.IsAnotherInstanceRunning());
    // Asking again must not send another request. The one-element list expected below would not
    // match if a second raise had already been recorded.
    EXPECT_TRUE(second.IsAnotherInstanceRunning());  // decided once
    EXPECT_EQ(raised.WaitFor(1), std::vector<std::string>{"token-42_abc"});
    EXPECT_NE(
        log.Content().find("[IsAnotherInstanceRunning]* Another application instance is running"),
        std::string::npos);

    // Another drive runs side by side.
    ZkCiAppModule other;
    other.SetDrive(driveB_, false);
    EXPECT_FALSE(other.IsAnotherInstanceRunning());
    // Had this start found an instance, it would have sent the token still in the environment and
    // the count would be 2. The same holds for the third start below.
    EXPECT_EQ(raised.Tokens().size(), 1u);

    // Once the first gives the name up, the next start is a first instance again.
    first.Shutdown();
    ZkCiAppModule third;
    third.SetDrive(driveA_, false);
    EXPECT_FALSE(third.IsAnotherInstanceRunning());
    EXPECT_EQ(raised.Tokens().size(), 1u);
}

// Sends raw bytes to the instance named name; returns what it answered.
std::string RawRequest(const std::string& name, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "socket failed";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which on Linux selects the abstract namespace: the
    // name exists only while a socket holds it and leaves no file behind.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // In an abstract address every byte within the length belongs to the name, so trailing zeros
    // must not be counted. For VEVarari-1000-0a1b2c3d it is 2 + 1 + 22 = 25.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        for (size_t done = 0; done < bytes.size();) {
            // send may take only part of the data, hence the loop. The other end may close early
            // on a bad request; MSG_NOSIGNAL then gives an error instead of a signal that would
            // end the test program.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // The write side is closed just above, so the other end sees the end of the request while
        // the answer can still be read.
        char c;
        while (::recv(fd, &c, 1, 0) == 1) answer += c;
    } else {
        // Must differ from an empty answer, which the tests expect for a refused request;
        // otherwise a missing listener would pass for a refusal.
        answer = "connect failed";
    }
    ::close(fd);
    return answer;
}

TEST_F(SingleInstanceTest, MalformedRequestsRaiseNothingAndTheInstanceKeepsServing) {
    RaiseRecorder raised;
    const std::string name = SingleInstance::NameFor(::geteuid(), DriveTag(driveA_));
    std::unique_ptr<SingleInstance> first;
    // Uses SingleInstance directly, without a module. The object put into first holds the name
    // until the end of the test.
    ASSERT_EQ(SingleInstance::Acquire(name, "", raised.Handler(), &first),
              SingleInstance::Role::kFirst);

    // Three malformed requests, each closed without an answer: no bytes at all, an unknown word,
    // and a valid first line followed by a token one byte over kMaxToken.
    EXPECT_EQ(RawRequest(name, ""), "");
    EXPECT_EQ(RawRequest(name, "hello"), "");
    EXPECT_EQ(
        RawRequest(name, "VEVarari-raise\n" + std::string(SingleInstance::kMaxToken + 1, 'x')), "");
    // A token that is not printable ASCII is dropped, the request still raises.
    EXPECT_EQ(RawRequest(name, std::string("VEVarari-raise\nbad\x01token", 24)), "1");
    // The single entry is the empty token of the last request. Had one of the three before it
    // raised anything, the list would be longer.
    EXPECT_EQ(raised.WaitFor(1), std::vector<std::string>{""});

    // A well-formed request from a second start still arrives.
    std::unique_ptr<SingleInstance> none;
    // A second start needs no handler, and its output pointer stays null because it owns nothing.
    EXPECT_EQ(SingleInstance::Acquire(name, "good", nullptr, &none), SingleInstance::Role::kSecond);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(raised.WaitFor(2), (std::vector<std::string>{"", "good"}));
}

// The second start as its own process: it runs only when the parent test sets the root.
TEST(SingleInstanceChild, ActsAsASecondStart) {
    const char* root = std::getenv("VEVARARI_TEST_INSTANCE_ROOT");
    if (root == nullptr) GTEST_SKIP() << "runs only as the child of SecondProcessEndsWithMinusOne";
    ZkCiAppModule module;
    module.SetDrive(root, false);
    // Ends the process at once, past the test framework's own result, so the exit status carries
    // nothing but the module's answer.
    std::_Exit(module.IsAnotherInstanceRunning() ? ZkCiAppModule::kAnotherInstanceExitCode : 0);
}

// Starts this test program as a second start for root; its exit status.
int RunChild(const std::string& root, const std::string& token) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // 21 is the length of XDG_ACTIVATION_TOKEN with its equals sign. An inherited entry is
        // left out because the environment would otherwise hold the name twice, and the old value
        // could be found first.
        if (std::strncmp(*e, "XDG_ACTIVATION_TOKEN=", 21) != 0) env.emplace_back(*e);
    }
    env.push_back("VEVARARI_TEST_INSTANCE_ROOT=" + root);
    env.push_back("XDG_ACTIVATION_TOKEN=" + token);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change from here until the
    // child is started.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SingleInstanceChild.ActsAsASecondStart";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -100;
    int status = 0;
    // waitpid also clears away the ended child. A child killed by a signal has no exit status and
    // gives -101.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -101;
    return WEXITSTATUS(status);
}

TEST_F(SingleInstanceTest, SecondProcessEndsWithMinusOne) {
    RaiseRecorder raised;
    ZkCiAppModule first;
    first.SetDrive(driveA_, false);
    first.SetRaiseHandler(raised.Handler());
    ASSERT_FALSE(first.IsAnotherInstanceRunning());

    // Only the low eight bits of an exit code reach the parent, so -1 arrives as 255.
    EXPECT_EQ(RunChild(driveA_, "from-child"), 255);
    EXPECT_EQ(raised.WaitFor(1), std::vector<std::string>{"from-child"});
    EXPECT_EQ(RunChild(driveB_, "other-drive"), 0);
    // Gives up the name alone, without a full Shutdown. The next child then becomes a first
    // instance, ends with 0 and sends no token.
    first.ReleaseInstance();
    EXPECT_EQ(RunChild(driveA_, "after-close"), 0);
    EXPECT_EQ(raised.Tokens(), std::vector<std::string>{"from-child"});
}

// ---------------------------------------------------------------------------------------
// The UI language

class LanguageTest : public ::testing::Test {
  protected:
    // Settings go to a private folder of the test, never to the user's. Qt takes the user's
    // settings folder once per process, so each test names its own explicitly.
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        QStandardPaths::setTestModeEnabled(true);
        // setPath affects only QSettings objects created after it, so it has to run before Store
        // or the module opens the settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(config_.string()));
    }

    // Writes the value an earlier start would have left. sync puts it on disk at once, and the
    // check that follows proves that the settings really go to the private folder.
    void Store(const QVariant& value) {
        QSettings settings(QStringLiteral("Orvexa"), QStringLiteral("VEVarari"));
        settings.setValue(QStringLiteral("LangSelected"), value);
        settings.sync();
        ASSERT_TRUE(fs::exists(SettingsFile()));
    }

    // On Unix, Qt builds the native file name from the user path, the organization and the
    // application name, with .conf at the end.
    fs::path SettingsFile() const { return config_ / "Orvexa" / "VEVarari.conf"; }

    ScratchFolder scratch_;
    // Built from scratch_, so it must stay declared after it.
    fs::path config_ = scratch_.path() / "config";
    // The three locale variables are cleared before module_ is constructed, so the locale of the
    // machine cannot influence a test. They are restored after the module is gone.
    EnvOverride lcAll_{"LC_ALL", std::nullopt};
    EnvOverride lcMessages_{"LC_MESSAGES", std::nullopt};
    EnvOverride lang_{"LANG", std::nullopt};
    ZkCiAppModule module_;
};

TEST_F(LanguageTest, SelectedLanguageIsStoredAndReadByTheNextStart) {
    // A new module has no language yet; SetUILang or InitializeLanguage gives it one.
    EXPECT_EQ(module_.uiLanguage, kLangNeutral);
    CapturedLog log(scratch_.path() / "log.txt");
    module_.SetUILang(kLangFrench);
    EXPECT_EQ(module_.uiLanguage, kLangFrench);
    EXPECT_NE(log.Content().find("[ZkCiAppModule::SetUILang]* Lang selected: 0xc0c"),
              std::string::npos);
    // The log shows the language in hexadecimal and the file in decimal: 0xc0c is 12 * 256 + 12 =
    // 3084.
    EXPECT_NE(ReadAll(SettingsFile()).find("LangSelected=3084"), std::string::npos);

    ZkCiAppModule next;
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // The new module stands for the next program start. LANG now names German, so French can come
    // only from the stored value. The fixture's lang_ undoes this direct change of LANG.
    next.InitializeLanguage();
    EXPECT_EQ(next.uiLanguage, kLangFrench);
    EXPECT_NE(log.Content().find("[ZkCiAppModule::InitializeLanguage]* Lang initialized: 0xc0c"),
              std::string::npos);

    next.SetUILang(kLangGerman);
    ZkCiAppModule third;
    third.InitializeLanguage();
    EXPECT_EQ(third.uiLanguage, kLangGerman);
}

struct LanguageCase {
    const char* name;
    // Without a value nothing is written to the settings. In the three locale fields below, a null
    // pointer means that the variable is unset.
    std::optional<QVariant> stored;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    uint16_t expected;
};

class LanguageChoice : public LanguageTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageChoice, FromTheStoredValueElseTheLocale) {
    const LanguageCase& c = GetParam();
    // The value must be on disk before InitializeLanguage runs, since that call reads it.
    if (c.stored) Store(*c.stored);
    EnvOverride all("LC_ALL", c.lcAll ? std::optional<std::string>(c.lcAll) : std::nullopt);
    EnvOverride messages("LC_MESSAGES",
                         c.lcMessages ? std::optional<std::string>(c.lcMessages) : std::nullopt);
    EnvOverride lang("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);
    module_.InitializeLanguage();
    EXPECT_EQ(module_.uiLanguage, c.expected);
}

// Each stored number that is accepted is paired with a locale of another language, so the result
// shows which source was used: 3084 with de_DE gives French. The locale rows show LC_ALL ahead of
// LC_MESSAGES ahead of LANG, and English for es_ES, C or no locale at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageChoice,
    ::testing::Values(
        LanguageCase{"StoredFrench", QVariant(3084), nullptr, nullptr, "de_DE", kLangFrench},
        LanguageCase{"StoredEnglish", QVariant(1033), nullptr, nullptr, "fr_FR", kLangEnglish},
        LanguageCase{"StoredGerman", QVariant(7), nullptr, nullptr, "fr_FR", kLangGerman},
        LanguageCase{"StoredOneIsFrench", QVariant(1), nullptr, nullptr, "de_DE", kLangFrench},
        LanguageCase{"StoredTwoIsEnglish", QVariant(2), nullptr, nullptr, "fr_FR", kLangEnglish},
        LanguageCase{"StoredOtherNumberUsesLocale", QVariant(1036), nullptr, nullptr, "fr_CA.UTF-8",
                     kLangFrench},
        LanguageCase{"StoredTextUsesLocale", QVariant(QStringLiteral("abc")), nullptr, nullptr,
                     "de_AT", kLangGerman},
        LanguageCase{"NoValueFrenchLocale", std::nullopt, nullptr, nullptr, "fr_FR.UTF-8",
                     kLangFrench},
        LanguageCase{"NoValueSpanishLocale", std::nullopt, nullptr, nullptr, "es_ES.UTF-8",
                     kLangEnglish},
        LanguageCase{"NoValueGermanMessages", std::nullopt, nullptr, "de_DE", "fr_FR", kLangGerman},
        LanguageCase{"LcAllComesFirst", std::nullopt, "fr_FR", "de_DE", "en_US", kLangFrench},
        LanguageCase{"PosixLocale", std::nullopt, nullptr, nullptr, "C", kLangEnglish},
        LanguageCase{"NoLocale", std::nullopt, nullptr, nullptr, nullptr, kLangEnglish}),
    [](const ::testing::TestParamInfo<LanguageCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Encryption start-up, clipboard formats, personalization switches, shut-down

class EncryptionStartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        // The engine's state is shared by the whole process, so it is cleared before and after
        // each test; otherwise a key loaded by one test would still be there in the next.
        zkafe::ResetEngineState();
    }
    void TearDown() override {
        zkafe::ResetEngineState();
        // thePersonalization and theAgent are global too, so changes a test made to them are
        // undone here.
        thePersonalization.LoadFromResources();
        CloseAgentDriver(theAgent);
    }

    static std::vector<uint8_t> DemoCertificate() {
        // The demo certificate of the source tree (tests/data/../../res, taken lexically).
        const fs::path source = fs::path(VEVARARI_TEST_DATA).parent_path().parent_path();
        // A file that cannot be opened gives an empty vector, which the caller checks before using
        // it.
        std::ifstream in(source / "res" / "server" / "demo-server.der", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    ScratchFolder scratch_;
    ZkCiAppModule module_;
};

constexpr const char* kTestGuid = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

TEST_F(EncryptionStartupTest, ClipboardFormatsAreNamedByTheServerKeyGuid) {
    // Without a server key the GUID is all zeros.
    module_.RegisterClipboardFormats();
    EXPECT_EQ(module_.clipboardSourceFormat,
              "VEVarariSource_{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(module_.clipboardTargetFormat,
              "VEVarariTarget_{00000000-0000-0000-0000-000000000000}");

    const std::string guid = kTestGuid;
    const std::vector<uint8_t> certificate = DemoCertificate();
    ASSERT_FALSE(certificate.empty());
    // The GUID is passed as its 38 text characters, braces included and without a terminating
    // zero, not as 16 binary bytes.
    ASSERT_TRUE(zkafe::InitializeServerKeyFrom(
        &theLogger, std::span(reinterpret_cast<const uint8_t*>(guid.data()), guid.size()),
        certificate));
    // The names do not follow the key by themselves: they are built anew by this second call, now
    // that a server key is loaded.
    module_.RegisterClipboardFormats();
    EXPECT_EQ(module_.clipboardSourceFormat, "VEVarariSource_" + guid);
    EXPECT_EQ(module_.clipboardTargetFormat, "VEVarariTarget_" + guid);
    EXPECT_EQ(module_.clipboardSourceMime, "application/x-vevarari-source-" + guid);
    EXPECT_EQ(module_.clipboardTargetMime, "application/x-vevarari-target-" + guid);

    // Another copy for another drive, built with the same key, uses the same names.
    ZkCiAppModule other;
    other.SetDrive(scratch_.path().string(), false);
    other.RegisterClipboardFormats();
    EXPECT_EQ(other.clipboardSourceFormat, module_.clipboardSourceFormat);
    EXPECT_EQ(other.clipboardTargetFormat, module_.clipboardTargetFormat);
}

TEST_F(EncryptionStartupTest, WithoutALoadableServerKeyStartupEndsWithCodeTwo) {
    const std::string guid = kTestGuid;
    const std::vector<uint8_t> garbage(64, 0x5A);
    // Takes the place of the normal key loading: the GUID is well formed, but the 64 equal bytes
    // are no certificate, so only the certificate can make it fail.
    auto brokenKey = [&](zkafe::ILogger* logger) {
        return zkafe::InitializeServerKeyFrom(
            logger, std::span(reinterpret_cast<const uint8_t*>(guid.data()), guid.size()), garbage);
    };
    {
        CapturedLog log(scratch_.path() / "log.txt", 1);
        EXPECT_FALSE(module_.InitializeEncryptionWith(brokenKey));
        const std::string content = log.Content();
        EXPECT_NE(content.find("***ERROR***"), std::string::npos);
        EXPECT_NE(content.find("[ZkCiAppModule::InitializeEncryption]* "
                               "LoadServerCertificateFromResources failed: 0x"),
                  std::string::npos);
        // Nothing after the failing step ran.
        EXPECT_EQ(content.find("API Driver Mon"), std::string::npos);
    }

    QStandardPaths::setTestModeEnabled(true);
    // InitializeCoreWith is called next, so the settings are first pointed at the scratch folder
    // to keep the user's own out of the test.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((scratch_.path() / "config").string()));
    EXPECT_EQ(module_.InitializeCoreWith(brokenKey), ZkCiAppModule::kStartupEncryptionFailed);
    // Fixes the language so that the texts compared below do not depend on a stored choice or the
    // locale.
    module_.uiLanguage = kLangEnglish;
    EXPECT_EQ(module_.StartupErrorText(2),
              "Application has failed to initialize properly. Error 2");
    EXPECT_EQ(module_.StartupErrorTitle(), "Quorvane File Cipher");
}

TEST_F(EncryptionStartupTest, BuiltInKeyStartsTheEngineAndReportsTheAgent) {
    // The texts must be loaded before InitializeEncryption, which sets flatFormat from them.
    ASSERT_TRUE(thePersonalization.LoadFromTexts(u"", u"ZKFS_Encrypt=1"));
    CapturedLog log(scratch_.path() / "log.txt", 1);
    EXPECT_TRUE(module_.InitializeEncryption());
    EXPECT_TRUE(module_.flatFormat);
    EXPECT_NE(zkafe::ServerKey(), nullptr);
    EXPECT_NE(zkafe::EngineErrorSink(), nullptr);
    EXPECT_EQ(zkafe::EngineLogger(), &theLogger);
    // The line is matched only up to this point, so the test does not depend on the state reported
    // for the agent.
    EXPECT_NE(log.Content().find("[ZkCiAppModule::InitializeEncryption]* API Driver Mon was "),
              std::string::npos);
}

TEST_F(EncryptionStartupTest, PersonalizationSwitchesAreExactTexts) {
    struct Row {
        const char16_t* item1;
        bool flat;
        bool fixed;
    };
    // The two switches follow different rules. flat needs exactly 1: a leading space or 11 leaves
    // it off. fixed is on for 1 and for abc, and off for 0, an empty value or a missing entry.
    const Row rows[] = {
        {u"ZKFS_Encrypt=1#prme=1", true, true},
        {u"ZKFS_Encrypt=0#prme=0", false, false},
        {u"ZKFS_Encrypt= 1#prme=", false, false},
        {u"ZKFS_Encrypt=11#prme=abc", false, true},
        {u"", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "row " << (&row - rows));
        // Each row starts with a cleared engine and a new module, so no flag or key carries over
        // from the row before.
        zkafe::ResetEngineState();
        ASSERT_TRUE(thePersonalization.LoadFromTexts(u"", row.item1));
        ZkCiAppModule module;
        EXPECT_TRUE(module.InitializeEncryption());
        module.ApplyFixedPrincipalSetting();
        EXPECT_EQ(module.flatFormat, row.flat);
        EXPECT_EQ(module.fixedPrincipal, row.fixed);
    }
}

TEST_F(EncryptionStartupTest, ShutdownClosesTheAgentStopsTheWatcherAndFreesTheName) {
    auto record = std::make_shared<RecordingAgentDevice::Record>();
    // The recording device makes theAgent open without a real driver, so that Shutdown has
    // something to close.
    theAgent.AttachDevice(std::make_unique<RecordingAgentDevice>(record));
    module_.SetDrive(scratch_.path().string(), false);
    ASSERT_FALSE(module_.IsAnotherInstanceRunning());
    // Starts as true, the failing value, so the check below cannot pass unless the hook ran and
    // found the agent closed.
    bool agentOpenWhenWatcherStopped = true;
    int stops = 0;
    module_.SetWatcherStopHook([&] {
        agentOpenWhenWatcherStopped = theAgent.IsOpen();
        ++stops;
    });
    module_.Shutdown();
    EXPECT_EQ(stops, 1);
    // Fixes the order inside Shutdown: the agent is closed before the watcher is stopped.
    EXPECT_FALSE(agentOpenWhenWatcherStopped);
    EXPECT_FALSE(theAgent.IsOpen());
    ZkCiAppModule next;
    next.SetDrive(scratch_.path().string(), false);
    // A new module on the same drive becomes the first instance, so Shutdown has released the name
    // while module_ still exists.
    EXPECT_FALSE(next.IsAnotherInstanceRunning());
}

// ---------------------------------------------------------------------------------------
// The drive

TEST(AppModuleDrive, DefaultsToTheMountPointOfTheProgramFile) {
    // No SetDrive here: the constructor alone derives the drive from the path of the running
    // program.
    const ZkCiAppModule module;
    EXPECT_EQ(module.programPath, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(module.driveRoot,
              CanonicalDriveRoot(ZkCiAppModule::MountPointOf(module.programPath)));
    EXPECT_TRUE(IsOnDrive(module.programPath, module.driveRoot));
    EXPECT_EQ(module.frameClassName, "VEVarariFrameWindow_" + DriveTag(module.driveRoot));
    // proc is a file system of its own, so the nearest mount point is /proc and not the root. The
    // root itself is the end case and gives itself.
    EXPECT_EQ(ZkCiAppModule::MountPointOf("/proc/self/status"), "/proc");
    EXPECT_EQ(ZkCiAppModule::MountPointOf("/"), "/");
}

}  // namespace
