// Logging start-up and shut-down on real files: what the settings switch on, where the log
// lies, the start and exit lines, the read-only marks between runs, and read-only drives
// (by the module's flag and on a real read-only mount).
#include "app/logging_init.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/drive.h"
#include "app/log.h"
#include "app/personalization.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The texts of the lines of a log file, without their prefixes.
std::vector<std::string> LineTexts(const fs::path& path) {
    // Cuts each line after the first " -- ", which is four characters long. A line without that
    // marker is kept whole, and a last line without CR LF is left out without failing the test.
    std::vector<std::string> texts;
    const std::string content = ReadAll(path);
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find("\r\n", start);
        if (end == std::string::npos) break;
        const std::string line = content.substr(start, end - start);
        const size_t text = line.find(" -- ");
        texts.push_back(text == std::string::npos ? line : line.substr(text + 4));
        start = end + 2;
    }
    return texts;
}

// Sets (or removes, with nullopt) an environment variable for the life of the object.
class EnvOverride {
  public:
    EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid after setenv. A variable that was not set leaves old_ empty, and the destructor
        // then removes it again.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvOverride() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name has to outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// If stat fails, the test is marked as failed and the zeroed structure gives mode 0.
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Builds a small drive with a bin folder for the program and points the context at it.
// InitializeLogging takes the context, the log and the settings, and the tests then look at all
// three and at the files on disk.
class LoggingInitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
        char pattern[] = "/tmp/vv-logging-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        drive_ = base_ / "drive";
        fs::create_directories(drive_ / "bin");
        context_.programFolder = (drive_ / "bin").string();
        context_.driveRoot = drive_.string();
        context_.tempFolder = "/tmp/~zktemp~";
        context_.uiLanguage = 1033;
    }
    void TearDown() override {
        // The log is closed before its folder is deleted, since log_ itself is destroyed only
        // after TearDown.
        log_.Close();
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    void Settings(const std::u16string& item1) {
        // A fatal failure in here ends only this helper. The test goes on, but is marked as
        // failed.
        ASSERT_TRUE(personalization_.LoadFromTexts(u"", item1));
    }
    fs::path LogFile() const { return drive_ / "bin" / kLogFileName; }

    fs::path base_;
    fs::path drive_;
    LoggingContext context_;
    ZkLog log_;
    ZkPersonalizationContainer personalization_;
};

struct SettingsCase {
    const char* name;
    std::u16string item1;
    bool enabled;
    uint32_t level;
};

class LoggingSettingsTest : public LoggingInitTest,
                            public ::testing::WithParamInterface<SettingsCase> {};

// With logging on, the start leaves exactly two lines, the separator and the start line. With
// logging off, not even an empty file may appear, and the level must be 0 although the settings
// may name another.
TEST_P(LoggingSettingsTest, DecidesLoggingAndLevel) {
    const SettingsCase& c = GetParam();
    Settings(c.item1);
    InitializeLogging(context_, log_, personalization_);

    EXPECT_EQ(context_.loggingEnabled, c.enabled);
    EXPECT_EQ(log_.IsOpen(), c.enabled);
    EXPECT_EQ(fs::exists(LogFile()), c.enabled);
    EXPECT_EQ(log_.GetLevel(), c.level);
    if (c.enabled) {
        EXPECT_EQ(context_.logPath, LogFile().string());
        EXPECT_EQ(context_.logLevel, c.level);
        EXPECT_TRUE(log_.GetDebugOutput());
        const auto lines = LineTexts(LogFile());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], kStartSeparatorLine);
        // Level 1 is the lowest configured level: a level-50 warning shows only above it.
        log_.Write("  Warning", 50, "%s", "warning line");
        // The extra line is counted only in the cases with level 50 and 75, giving three lines; at
        // level 1 it is dropped and the count stays at two.
        EXPECT_EQ(LineTexts(LogFile()).size(), c.level >= 50 ? 3u : 2u);
    } else {
        EXPECT_TRUE(context_.logPath.empty());
        EXPECT_FALSE(log_.GetDebugOutput());
        EXPECT_TRUE(fs::is_empty(drive_ / "bin"));
        EXPECT_EQ(log_.Write("", 1, "%s", "after start"), 0);
    }
}

// Among these cases only the exact text "0" switches logging off; "00", an empty value and a
// missing key leave it on. A level that reads as 0, such as "high" or nothing at all, is replaced
// by 1, while "50x" gives 50.
INSTANTIATE_TEST_SUITE_P(
    Settings, LoggingSettingsTest,
    ::testing::Values(SettingsCase{"LogZeroIsOff", u"log=0#logLevel=75#", false, 0},
                      SettingsCase{"NoLogKeyIsLevelOne", u"prme=0#", true, 1},
                      SettingsCase{"EmptyItemIsLevelOne", u"", true, 1},
                      SettingsCase{"EmptyLogValueIsOn", u"log=#", true, 1},
                      SettingsCase{"LogOtherThanZeroIsOn", u"log=00#", true, 1},
                      SettingsCase{"LevelZeroKeepsOne", u"log=1#logLevel=0#", true, 1},
                      SettingsCase{"EmptyLevelKeepsOne", u"log=1#logLevel=#", true, 1},
                      SettingsCase{"NonNumericLevelKeepsOne", u"log=1#logLevel=high#", true, 1},
                      SettingsCase{"LevelTaken", u"log=1#logLevel=75#", true, 75},
                      SettingsCase{"LeadingDigitsTaken", u"logLevel=50x#", true, 50}),
    [](const auto& info) { return std::string(info.param.name); });

// Text without leading digits gives 0. Values too large for 32 bits stop at the maximum instead of
// wrapping, but "-1" does wrap and gives that same maximum.
TEST(ParseLogLevel, ReadsLikeAnUnsigned32BitConversion) {
    EXPECT_EQ(ParseLogLevel(""), 0u);
    EXPECT_EQ(ParseLogLevel("abc"), 0u);
    EXPECT_EQ(ParseLogLevel("  12"), 12u);
    EXPECT_EQ(ParseLogLevel("+7"), 7u);
    EXPECT_EQ(ParseLogLevel("4294967295"), 0xFFFFFFFFu);
    EXPECT_EQ(ParseLogLevel("99999999999999999999999"), 0xFFFFFFFFu);
    EXPECT_EQ(ParseLogLevel("-1"), 0xFFFFFFFFu);
}

TEST_F(LoggingInitTest, StartLinesNameUserComputerDriveTagAndTemporaryFolder) {
    EnvOverride domain("USERDOMAIN", "ORVEXA");
    EnvOverride user("USERNAME", "alice");
    EnvOverride computer("COMPUTERNAME", "PC-7");
    Settings(u"log=1#logLevel=1#");
    // The temporary folder is looked up between the two lines; its own trace comes first.
    context_.tempFolderProvider = [this] {
        // This write succeeds only if the log is already open when the provider is called, so its
        // place in the file pins down the order: separator, lookup, start line.
        log_.Write("", 1, "%s", "temp folder trace");
        return std::string("/tmp/~zktemp1~/");
    };
    InitializeLogging(context_, log_, personalization_);

    const auto lines = LineTexts(LogFile());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "!------------------------------------------");
    EXPECT_EQ(lines[1], "temp folder trace");
    const std::regex start(
        R"(^Started by user ORVEXA\\alice on computer PC-7\. \[([0-9A-F]{8}):\]->\[/tmp/~zktemp1~/\]$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2], m, start)) << lines[2];
    std::string tag = DriveTag(drive_.string());
    // DriveTag returns lowercase digits while the start line shows them in capitals. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    for (char& ch : tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(m[1], tag);
}

TEST_F(LoggingInitTest, IdentityFallsBackToLoginAndHostName) {
    EnvOverride domain("USERDOMAIN", std::nullopt);
    EnvOverride user("USERNAME", std::nullopt);
    EnvOverride computer("COMPUTERNAME", std::nullopt);
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // The array is zeroed and its last byte is held back from gethostname, so the name is
    // terminated even if it fills the buffer.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);

    const UserIdentity who = CurrentUserIdentity();
    EXPECT_EQ(who.domain, "");
    EXPECT_EQ(who.user, pw->pw_name);
    EXPECT_EQ(who.computer, host);

    Settings(u"");
    InitializeLogging(context_, log_, personalization_);
    const auto lines = LineTexts(LogFile());
    ASSERT_EQ(lines.size(), 2u);
    // A search backwards from position 0 can match only at the start, so a result of 0 means that
    // the line begins with this text. With no domain, the backslash still stands before the user
    // name.
    EXPECT_EQ(
        lines[1].rfind(
            "Started by user \\" + std::string(pw->pw_name) + " on computer " + host + ". [", 0),
        0u)
        << lines[1];
}

TEST_F(LoggingInitTest, ExitLineCloseAndMarksAcrossTwoRuns) {
    EnvOverride domain("USERDOMAIN", "D");
    EnvOverride user("USERNAME", "u");
    EnvOverride computer("COMPUTERNAME", "c");
    Settings(u"log=1#");

    InitializeLogging(context_, log_, personalization_);
    // Marked read-only at once, yet the open log goes on writing.
    EXPECT_EQ(ModeOf(LogFile()) & 0222, 0u);
    EXPECT_GT(log_.Write("", 1, "%s", "during the run"), 0);
    FinalizeLogging(context_, log_);
    EXPECT_FALSE(log_.IsOpen());
    EXPECT_EQ(ModeOf(LogFile()) & 0222, 0u);
    auto lines = LineTexts(LogFile());
    // The four lines are the separator, the start line, the test's own text and the exit line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "during the run");
    EXPECT_EQ(lines[3], "Exited by user D\\u on computer c.");

    // The next run clears read-only, appends and marks the file again.
    LoggingContext second = context_;
    // The copied context still carries the results of the first run. They are reset so that the
    // second start has to set them itself.
    second.loggingEnabled = false;
    second.logPath.clear();
    InitializeLogging(second, log_, personalization_);
    EXPECT_TRUE(log_.IsOpen());
    FinalizeLogging(second, log_);
    lines = LineTexts(LogFile());
    // The second run adds three lines to the first four, so its separator is at index 4, its start
    // line at 5 and its exit line at 6.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[4], kStartSeparatorLine);
    EXPECT_EQ(lines[6], "Exited by user D\\u on computer c.");
    EXPECT_EQ(ModeOf(LogFile()) & 0222, 0u);
    EXPECT_EQ(ModeOf(LogFile()) & 0444, 0444u);
}

// The exit line and the read-only mark both belong to a log that was started, so with logging off
// FinalizeLogging must not create a file for either of them.
TEST_F(LoggingInitTest, FinalizeWithLoggingOffTouchesNothing) {
    Settings(u"log=0#");
    InitializeLogging(context_, log_, personalization_);
    FinalizeLogging(context_, log_);
    EXPECT_TRUE(fs::is_empty(drive_ / "bin"));
}

TEST_F(LoggingInitTest, LogLiesWithTheProgramOnlyWhenItRunsFromTheDrive) {
    const fs::path elsewhere = base_ / "installed";
    fs::create_directories(elsewhere);
    fs::create_symlink(drive_, base_ / "link");
    struct Case {
        std::string programFolder;
        std::string driveRoot;
        fs::path expected;
    } cases[] = {
        {(drive_ / "bin").string(), drive_.string(), drive_ / "bin" / kLogFileName},
        {drive_.string() + "/", drive_.string(), drive_ / kLogFileName},
        {elsewhere.string(), drive_.string(), drive_ / kLogFileName},
        {(base_ / "link" / "bin").string(), drive_.string(), base_ / "link" / "bin" / kLogFileName},
        // A folder whose name only begins like the root's is not on the drive.
        {drive_.string() + "2", drive_.string(), drive_ / kLogFileName},
    };
    for (const Case& c : cases) {
        LoggingContext context;
        context.programFolder = c.programFolder;
        context.driveRoot = c.driveRoot;
        // lexically_normal evens out doubled slashes without resolving links, so the case with the
        // link still checks which spelling was returned.
        EXPECT_EQ(fs::path(LogPathFor(context)).lexically_normal(), c.expected.lexically_normal())
            << c.programFolder;
    }
}

TEST(DriveTag, EightHexDigitsOfTheCanonicalRoot) {
    // First four bytes of SHA-256("/"), as `printf / | sha256sum` gives them.
    EXPECT_EQ(DriveTag("/"), "8a5edab2");

    char pattern[] = "/tmp/vv-drivetag-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path base = pattern;
    fs::create_directories(base / "a" / "b");
    fs::create_directories(base / "c");
    fs::create_symlink(base / "a", base / "link");
    const std::string tag = DriveTag((base / "a").string());
    EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{8}"))) << tag;
    // A trailing slash, "..", "." and a symbolic link all name the same folder and must give the
    // same tag, so the path has to be resolved before it is hashed.
    for (const fs::path& spelling :
         {base / "a" / "", base / "a" / "b" / "..", base / "." / "a", base / "link"}) {
        EXPECT_EQ(DriveTag(spelling.string()), tag) << spelling;
    }
    EXPECT_NE(DriveTag((base / "c").string()), tag);
    EXPECT_TRUE(IsOnDrive((base / "link" / "b").string(), (base / "a").string()));
    EXPECT_FALSE(IsOnDrive((base / "c").string(), (base / "a").string()));
    // With "/" as the root, each absolute path is on the drive. A check that simply adds a slash
    // to the root would look for "//" and miss this.
    EXPECT_TRUE(IsOnDrive("/anything", "/"));
    fs::remove_all(base);
}

TEST_F(LoggingInitTest, ReadOnlyDriveFlagLeavesAnExistingLogAlone) {
    { std::ofstream(LogFile(), std::ios::binary) << "old\r\n"; }
    // The file is made read-only as an earlier run would leave it. The comparison with 0444 below
    // then shows that the start did not clear the mark before it noticed the flag.
    ASSERT_EQ(chmod(LogFile().c_str(), 0444), 0);
    Settings(u"log=1#logLevel=75#");
    context_.driveReadOnly = true;
    InitializeLogging(context_, log_, personalization_);
    FinalizeLogging(context_, log_);

    EXPECT_FALSE(context_.loggingEnabled);
    EXPECT_TRUE(context_.logPath.empty());
    EXPECT_EQ(log_.GetLevel(), 0u);
    EXPECT_EQ(ReadAll(LogFile()), "old\r\n");
    EXPECT_EQ(ModeOf(LogFile()), 0444u);
    fs::remove(LogFile());
    // And without a file none is created.
    InitializeLogging(context_, log_, personalization_);
    FinalizeLogging(context_, log_);
    EXPECT_TRUE(fs::is_empty(drive_ / "bin"));
}

// A real read-only drive: a read-only bind mount of a folder that already holds a log.
class ReadOnlyMountTest : public LoggingInitTest {
  protected:
    void SetUp() override {
        LoggingInitTest::SetUp();
        source_ = base_ / "source";
        fs::create_directories(source_ / "bin");
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is complete before the folder is mounted.
        std::ofstream(source_ / "bin" / kLogFileName, std::ios::binary) << "old\r\n";
        if (mount(source_.c_str(), drive_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "no bind mount here (" << std::strerror(errno)
                         << "): read-only mount case not run";
        }
        // Set before the second mount call, because TearDown also runs after a skip and has to
        // undo the bind mount even if making it read-only failed.
        mounted_ = true;
        // Linux ignores the read-only flag when a bind mount is first made, so it takes this
        // second call. Only the view at drive_ becomes read-only.
        if (mount(nullptr, drive_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
            0) {
            GTEST_SKIP() << "cannot remount read-only (" << std::strerror(errno) << ")";
        }
    }
    void TearDown() override {
        log_.Close();
        // The mount has to go before the base class deletes the folder tree, or the deletion would
        // run into the read-only view. MNT_DETACH takes it out of the tree even while something
        // still uses it.
        if (mounted_) umount2(drive_.c_str(), MNT_DETACH);
        LoggingInitTest::TearDown();
    }

    fs::path source_;
    bool mounted_ = false;
};

TEST_F(ReadOnlyMountTest, NoLogIsCreatedOrChanged) {
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(drive_.c_str(), &vfs), 0);
    // Makes sure the mount really is read-only, since the rest of the test would prove nothing on
    // a writable one.
    ASSERT_NE(vfs.f_flag & ST_RDONLY, 0u);
    const mode_t before = ModeOf(source_ / "bin" / kLogFileName);
    Settings(u"log=1#");

    // The module's probe finds the drive read-only.
    context_.driveReadOnly = (vfs.f_flag & ST_RDONLY) != 0;
    InitializeLogging(context_, log_, personalization_);
    FinalizeLogging(context_, log_);
    EXPECT_FALSE(context_.loggingEnabled);
    EXPECT_FALSE(log_.IsOpen());

    // Had the probe missed it, the file still cannot open and nothing is written.
    LoggingContext missed = context_;
    missed.driveReadOnly = false;
    // The log path now names a file that does not exist, so Open would have to create it. A
    // read-only mount refuses that even to root, whom permission bits alone would not stop.
    missed.programFolder = drive_.string();  // no log there yet
    InitializeLogging(missed, log_, personalization_);
    EXPECT_FALSE(log_.IsOpen());
    EXPECT_EQ(log_.Write("", 1, "%s", "line"), 0);
    // Finalizing after a failed open must cope with a closed log and leave the drive as it is.
    FinalizeLogging(missed, log_);

    EXPECT_FALSE(fs::exists(drive_ / kLogFileName));
    // The old log is read through the source folder, which shows the same file without the
    // read-only view. Both its content and its mode have to be unchanged.
    EXPECT_EQ(ReadAll(source_ / "bin" / kLogFileName), "old\r\n");
    EXPECT_EQ(ModeOf(source_ / "bin" / kLogFileName), before);
}

}  // namespace
