// In-process tests of vevarari-cli: password sources, the file list's texts, JSON strings,
// argument parsing, usage errors and the password prompt with scripted answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/personalization.h"
#include "cli/cli.h"
#include "cli/commit_gate.h"
#include "cli/internal.h"

namespace fs = std::filesystem;

namespace vvcli {
namespace {

// A temporary folder, removed with its contents.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the trailing X characters in place and returns a pointer into the same
        // buffer, so the pattern has to be a writable string. path_ copies the name before pattern
        // goes out of scope.
        std::string pattern = (fs::temp_directory_path() / "vvcli-unit-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload makes remove_all report through ec instead of throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // returned path can be read at once. Binary mode keeps line ends such as "\r\n" as given. A
    // second call with the same name replaces the earlier content.
    std::string File(const std::string& name, const std::string& content) const {
        const std::string p = (fs::path(path_) / name).string();
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A terminal with scripted answers; no answers left reads as end of input.
class ScriptedTerminal : public Terminal {
  public:
    explicit ScriptedTerminal(bool canPrompt, std::deque<std::string> answers = {})
        : canPrompt_(canPrompt), answers_(std::move(answers)) {}
    bool CanPrompt() override { return canPrompt_; }
    bool ReadSecret(std::string_view prompt, SecretText* out) override {
        // Recorded before the answers are looked at, so a question that meets the end of input is
        // counted too. The text is copied because a string_view does not own what it points to.
        prompts.emplace_back(prompt);
        if (answers_.empty()) return false;
        out->Assign(answers_.front());
        answers_.pop_front();
        return true;
    }
    bool ErrorIsTerminal() override { return false; }
    // Public so that a test can count the questions asked: two per round for a new password, one
    // for an existing one.
    std::vector<std::string> prompts;

  private:
    bool canPrompt_;
    std::deque<std::string> answers_;
};

// --- password sources ---------------------------------------------------------------------

struct PassCase {
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    // Builds the source text (may create files, set variables or open descriptors).
    std::function<std::string(const TempDir&)> source;
    int code;
    const char* expected;  // the password when code is 0
};

class PassSourceTest : public ::testing::TestWithParam<PassCase> {};

// Both outcomes have a full contract: success gives exactly the expected text, and a failure gives
// an error text and leaves the password empty, so that a caller cannot go on with a partly read
// one.
TEST_P(PassSourceTest, ReadsTheFirstLine) {
    TempDir dir;
    const PassCase& c = GetParam();
    // The source is built here and not when the table is set up, so files, variables and pipes
    // come into being just for the case that runs. dir has to live until ReadPassSource has read
    // the file in it.
    const std::string source = c.source(dir);
    SecretText password;
    std::string error;
    EXPECT_EQ(ReadPassSource(source, &password, &error), c.code) << error;
    if (c.code == kExitOk) {
        EXPECT_EQ(password.view(), c.expected);
    } else {
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(password.empty());
    }
}

// A pipe whose read end stays open for the test; the write end gets text and is closed.
int PipeWith(const std::string& text) {
    // The text is written before anyone reads, so it must fit the pipe's buffer or write would
    // block for good. Closing the write end lets the reader see the end of input after the text.
    // The caller owns the returned descriptor.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // EXPECT and not ASSERT, because ASSERT_EQ returns without a value and so works only in
    // functions that return void.
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    return fds[0];
}

// Two kinds of failure are told apart. A source that is malformed ("fd:3x", "fd:-1", "env:",
// "secret") is a usage error; one that is well formed but cannot be read (unset variable, absent
// file, closed descriptor) is a plain failure. Just the first colon ends the form's name, so
// "pass:a:b:" gives "a:b:". FdClosed counts on descriptor 987 not being open in the test process.
INSTANTIATE_TEST_SUITE_P(
    Forms, PassSourceTest,
    ::testing::Values(
        PassCase{"PassText", [](const TempDir&) { return std::string("pass:s3cret word"); }, 0,
                 "s3cret word"},
        PassCase{"PassKeepsColons", [](const TempDir&) { return std::string("pass:a:b:"); }, 0,
                 "a:b:"},
        PassCase{"EnvVariable",
                 [](const TempDir&) {
                     setenv("VVCLI_TEST_PASSWORD", "from-env", 1);
                     return std::string("env:VVCLI_TEST_PASSWORD");
                 },
                 0, "from-env"},
        PassCase{"EnvMissing",
                 [](const TempDir&) {
                     // Removed first, so that a variable inherited from the caller's environment
                     // cannot turn this case into a success.
                     unsetenv("VVCLI_TEST_MISSING");
                     return std::string("env:VVCLI_TEST_MISSING");
                 },
                 kExitFailure, ""},
        PassCase{"FileFirstLineLf",
                 [](const TempDir& d) { return "file:" + d.File("p", "first\nsecond\n"); }, 0,
                 "first"},
        PassCase{"FileFirstLineCrLf",
                 [](const TempDir& d) { return "file:" + d.File("p", "first\r\nsecond"); }, 0,
                 "first"},
        PassCase{"FileWithoutLineEnd",
                 [](const TempDir& d) { return "file:" + d.File("p", "only"); }, 0, "only"},
        PassCase{"FileMissing", [](const TempDir& d) { return "file:" + d.path() + "/nothing"; },
                 kExitFailure, ""},
        PassCase{"FdFirstLine",
                 [](const TempDir&) { return "fd:" + std::to_string(PipeWith("piped\nmore\n")); },
                 0, "piped"},
        PassCase{"FdNotANumber", [](const TempDir&) { return std::string("fd:3x"); }, kExitUsage,
                 ""},
        PassCase{"FdNegative", [](const TempDir&) { return std::string("fd:-1"); }, kExitUsage, ""},
        PassCase{"FdClosed", [](const TempDir&) { return std::string("fd:987"); }, kExitFailure,
                 ""},
        PassCase{"UnknownForm", [](const TempDir&) { return std::string("secret"); }, kExitUsage,
                 ""},
        PassCase{"EnvWithoutName", [](const TempDir&) { return std::string("env:"); }, kExitUsage,
                 ""}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// fd: and stdin read byte by byte: a second read of the same descriptor gets the next line,
// so several --pass fd:N take one password a line.
TEST(PassSource, FdAndStdinLeaveTheRestUnread) {
    // The descriptor is closed here after both reads: ReadPassSource must leave it open, or the
    // second call would fail.
    const int fd = PipeWith("one\ntwo\n");
    SecretText a, b;
    std::string error;
    ASSERT_EQ(ReadPassSource("fd:" + std::to_string(fd), &a, &error), kExitOk);
    ASSERT_EQ(ReadPassSource("fd:" + std::to_string(fd), &b, &error), kExitOk);
    close(fd);
    EXPECT_EQ(a.view(), "one");
    EXPECT_EQ(b.view(), "two");

    // Standard input belongs to the whole process, so a duplicate keeps the real one while a pipe
    // takes its place, and it is put back before the results are compared.
    const int saved = dup(STDIN_FILENO);
    const int in = PipeWith("line-a\nline-b\n");
    dup2(in, STDIN_FILENO);
    // After dup2 descriptor 0 refers to the pipe by itself, so the first descriptor is no longer
    // needed.
    close(in);
    // a and b still hold "one" and "two" here. The later comparison with "line-a" and "line-b"
    // therefore also shows that a read replaces the old content instead of appending to it.
    ASSERT_EQ(ReadPassSource("stdin", &a, &error), kExitOk);
    ASSERT_EQ(ReadPassSource("stdin", &b, &error), kExitOk);
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(a.view(), "line-a");
    EXPECT_EQ(b.view(), "line-b");
}

// Threads whose steps overlap without a pause (as many files decrypted side by side do)
// still let a commit in: it runs with no step inside, a second thread asking for one then
// leaves it to the first instead of waiting, and the steps go on afterwards.
TEST(CommitGate, ACommitGetsInBetweenOverlappingStepsAndRunsAlone) {
    CommitGate gate;
    // The number of workers between the start and the end of a step; the commit reads it to see
    // whether it is really alone.
    std::atomic<int> inside{0};
    std::atomic<size_t> steps{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            while (!stop) {
                // Declared first in the loop body, so it is destroyed last, after inside has been
                // lowered. With the other order a commit could start while a finished step was
                // still counted.
                const CommitGate::Step step(gate);
                ++inside;
                // The pause makes the steps of the four threads overlap, so a moment with nobody
                // inside hardly comes by itself. A gate that merely waited for such a moment could
                // keep the commit out for a long time.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --inside;
                ++steps;
            }
        });
    }
    while (steps < 20) std::this_thread::yield();

    // Starts at a value the counter cannot have, so a commit that never ran fails the comparison
    // with 0.
    int insideAtCommit = -1;
    bool secondRan = false;
    gate.Alone(true, [&] {
        insideAtCommit = inside;
        // The second request comes while the first commit is still running, and it is joined from
        // inside that commit. If it waited for its turn, the two would wait for each other and the
        // test would hang; it has to return without running its function.
        std::thread second([&] { gate.Alone(false, [&] { secondRan = true; }); });
        second.join();
    });
    EXPECT_EQ(insideAtCommit, 0);
    EXPECT_FALSE(secondRan);
    // Read after the commit has ended: 20 more steps from here prove that the gate opened again
    // for the workers.
    const size_t before = steps;
    while (steps < before + 20) std::this_thread::yield();
    // The workers use the locals of this function by reference, and destroying a thread that was
    // not joined ends the program, so they are stopped and joined before anything else.
    stop = true;
    for (std::thread& worker : workers) worker.join();
    // With no commit under way the same false argument does run the function. So it was the
    // running commit, and not the argument alone, that turned the second thread away.
    bool last = false;
    gate.Alone(false, [&] { last = true; });
    EXPECT_TRUE(last);
}

// Appends 300 characters one at a time, far enough to make the storage grow. The repeating
// alphabet makes a byte that was lost, doubled or moved during growth show up in the comparison.
TEST(SecretText, GrowsAndComparesWithoutLosingBytes) {
    SecretText s;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        s.Append(static_cast<char>('a' + i % 26));
        expected += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(s.view(), expected);
    // Building a string from c_str() stops at the first null byte, so this checks that the
    // terminator sits right after the last character.
    EXPECT_EQ(std::string(s.c_str()), expected);
    EXPECT_TRUE(s == SecretText(expected));
    EXPECT_FALSE(s == SecretText(expected.substr(1)));
    s.Clear();
    EXPECT_TRUE(s.empty());
    // A cleared text still gives a pointer to an empty string; EXPECT_STREQ would fail for a null
    // pointer.
    EXPECT_STREQ(s.c_str(), "");
}

// --- texts ---------------------------------------------------------------------------------

TEST(FormatSizeText, ShiftsAndTruncatesAtTheUnitBounds) {
    // A unit begins just above its bound: 1024 is still "1024 Bytes", and 1025 >> 10 gives "1 KB".
    // The bound is compared with the full size and not with the shifted one: 1048577 >> 10 is
    // 1024, yet the text is "1 MB". Remainders are dropped, so 5 GB plus 1023 bytes stays "5 GB".
    const struct {
        uint64_t size;
        const char* text;
    } cases[] = {
        {0, "0 Bytes"},          {1, "1 Bytes"},
        {1024, "1024 Bytes"},    {1025, "1 KB"},
        {1048576, "1024 KB"},    {1048577, "1 MB"},
        {1073741824, "1024 MB"}, {1073741825, "1 GB"},
        {5ull << 30, "5 GB"},    {(5ull << 30) + 1023, "5 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatSizeText(c.size), c.text) << c.size;
}

// What follows the last dot counts, so "archive.tar.gz" is a GZ file. An empty extension, as in
// "trailing.", is treated like none, and the folder flag wins over a name such as "docs.d".
TEST(FormatTypeText, ExtensionUpperCasedOrPlainFile) {
    EXPECT_EQ(FormatTypeText("report.pdf", false), "PDF File");
    EXPECT_EQ(FormatTypeText("archive.tar.gz", false), "GZ File");
    EXPECT_EQ(FormatTypeText("Makefile", false), "File");
    EXPECT_EQ(FormatTypeText("trailing.", false), "File");
    EXPECT_EQ(FormatTypeText("docs.d", true), "File folder");
}

TEST(JsonString, EscapesQuotesControlsAndBadUtf8) {
    EXPECT_EQ(JsonString("plain"), "\"plain\"");
    EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(JsonString("t\tn\nx\x01"), "\"t\\tn\\nx\\u0001\"");
    EXPECT_EQ(JsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(JsonString("bad\xff"), "\"bad\xef\xbf\xbd\"");
}

TEST(RenderProgressLine, ShowsPercentBytesAndSpeedAndClampsOvershoot) {
    const std::string half = RenderProgressLine("big.bin", 50 << 20, 100 << 20, 10 << 20, 100);
    EXPECT_NE(half.find("big.bin"), std::string::npos);
    EXPECT_NE(half.find(" 50%"), std::string::npos);
    EXPECT_NE(half.find("50.0 MiB / 100.0 MiB"), std::string::npos);
    EXPECT_NE(half.find("10.0 MiB/s"), std::string::npos);
    // Decryption reports whole units, so the last count may pass the total.
    const std::string over = RenderProgressLine("x", 12288, 10000, 0, 100);
    // 12288 of 10000 would be 122%, and the line must stop at 100%.
    EXPECT_NE(over.find("100%"), std::string::npos);
    // The last argument is the width of the line. A name of 300 characters has to be cut so that
    // the line comes out at exactly 100.
    EXPECT_EQ(RenderProgressLine(std::string(300, 'n'), 1, 2, 0, 100).size(), 100u);
}

TEST(Version, TextCarriesTheFourPartVersion) {
    // The version is spelled out, so a new version number has to be entered here and in the
    // expected output below.
    EXPECT_EQ(VersionText(), "vevarari-cli 7.2.1.0642");
    std::ostringstream out, err;
    ScriptedTerminal terminal(false);
    EXPECT_EQ(RunCli({"--version"}, out, err, terminal), kExitOk);
    EXPECT_EQ(out.str(), "vevarari-cli 7.2.1.0642\n");
}

// --- arguments -----------------------------------------------------------------------------

TEST(ParseArgs, LongShortClusteredAndEndOfOptions) {
    // Each entry holds the long name, the short name or null, and whether the option takes a
    // value.
    const std::vector<OptionSpec> specs = {{"--pass", nullptr, true},
                                           {"--output", "-o", true},
                                           {"--quiet", "-q", false},
                                           {"--verbose", "-v", false},
                                           {"--force", nullptr, false}};
    ParsedArgs p;
    std::string error;
    ASSERT_TRUE(ParseArgs(
        {"a", "--pass=pass:x=y", "-qv", "-oOUT", "--pass", "env:P", "b", "--", "-q", "--force"},
        specs, &p, &error))
        << error;
    // Operands may stand between options, and everything after "--" is an operand, even "-q" and
    // "--force". That is why Has("--force") is false further down.
    EXPECT_EQ(p.operands, (std::vector<std::string>{"a", "b", "-q", "--force"}));
    // Repeated options keep their order. The value is split off at the first equals sign, so
    // "--pass=pass:x=y" gives "pass:x=y".
    EXPECT_EQ(p.Values("--pass"), (std::vector<std::string>{"pass:x=y", "env:P"}));
    // Looked up by the long name although it was given as "-oOUT", with the value attached to the
    // short one.
    EXPECT_EQ(p.Value("--output"), "OUT");
    EXPECT_TRUE(p.Has("--quiet"));
    EXPECT_TRUE(p.Has("--verbose"));
    EXPECT_FALSE(p.Has("--force"));

    // In order: an unknown long and an unknown short option, a long and a short option whose value
    // is missing at the end, and a value given to an option that takes none.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--nope"}, {"-x"}, {"--pass"}, {"-o"}, {"--force=yes"}}) {
        ParsedArgs q;
        EXPECT_FALSE(ParseArgs(bad, specs, &q, &error)) << bad[0];
    }
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // part of the error text
};

class UsageErrorTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrorTest, ExitsTwoWithAMessage) {
    std::ostringstream out, err;
    ScriptedTerminal terminal(false);
    // The arguments start after the program's name, so an empty list is a run without a command.
    // The terminal cannot prompt, so no case can wait for an answer.
    EXPECT_EQ(RunCli(GetParam().args, out, err, terminal), kExitUsage) << err.str();
    EXPECT_NE(err.str().find(GetParam().message), std::string::npos) << err.str();
    // Errors go to the error stream alone; a script that reads the normal output gets nothing.
    EXPECT_TRUE(out.str().empty());
}

// The files named here are not created by the test, so the result has to come from checking the
// arguments. DecryptTwoTargets gives no password either, and still the message must speak of the
// repeated -o.
INSTANTIATE_TEST_SUITE_P(
    Commands, UsageErrorTest,
    ::testing::Values(
        UsageCase{"NoCommand", {}, "no command"},
        UsageCase{"UnknownCommand", {"shred", "x"}, "unknown command"},
        UsageCase{"UnknownOption", {"decrypt", "--bogus", "c", "-o", "x"}, "unknown option"},
        UsageCase{"EncryptWithoutTarget", {"encrypt", "--pass", "pass:x", "a"}, "-o TARGET"},
        UsageCase{"EncryptWithoutSource", {"encrypt", "--pass", "pass:x", "-o", "t"}, "SOURCE"},
        UsageCase{"EncryptUnknownFormat",
                  {"encrypt", "--format", "zip", "--pass", "pass:x", "a", "-o", "t"},
                  "unknown --format"},
        UsageCase{"EncryptTwoPasswords",
                  {"encrypt", "--pass", "pass:x", "--pass", "pass:y", "a", "-o", "t"},
                  "one --pass"},
        UsageCase{"CertWithoutGuid",
                  {"encrypt", "--server-cert", "c.pem", "--pass", "pass:x", "a", "-o", "t"},
                  "go together"},
        UsageCase{"GuidNotBraced",
                  {"encrypt", "--server-cert", "c.pem", "--server-guid",
                   "12345678-1234-1234-1234-123456789abc", "--pass", "pass:x", "a", "-o", "t"},
                  "GUID in braces"},
        UsageCase{"MissingOptionValue", {"decrypt", "c", "-o", "x", "--pass"}, "needs a value"},
        UsageCase{"BadPassSource",
                  {"check-password", "--pass", "secret", "c"},
                  "unknown password source"},
        UsageCase{"ReEncryptOneOperand",
                  {"reencrypt", "--pass", "pass:x", "plain"},
                  "PLAIN and CONTAINER"},
        UsageCase{
            "CheckPasswordNoContainer", {"check-password", "--pass", "pass:x"}, "one CONTAINER"},
        UsageCase{"InfoNoContainer", {"info", "--json"}, "CONTAINER"},
        UsageCase{"LsTwoFolders", {"ls", "a", "b"}, "one FOLDER"},
        UsageCase{"RecoverWithoutKey", {"recover", "c", "-o", "x"}, "--server-key"},
        UsageCase{"DecryptTwoTargets", {"decrypt", "c", "-o", "x", "-o", "y"}, "-o only once"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// A malformed --pass never shows the password text in the message.
TEST(UsageErrors, PasswordTextNeverInMessages) {
    std::ostringstream out, err;
    ScriptedTerminal terminal(false);
    TempDir dir;
    const std::string plain = dir.File("p.txt", "x");
    RunCli({"encrypt", "--pass", "pass:", plain, "-o", dir.path() + "/c"}, out, err, terminal);
    EXPECT_NE(err.str().find("empty"), std::string::npos) << err.str();
    std::ostringstream out2, err2;
    // Both passwords begin with "hunter", so the single search below would find either of them in
    // the message about too many --pass options.
    RunCli({"encrypt", "--pass", "pass:hunter2", "--pass", "pass:hunter3", plain, "-o", "c"}, out2,
           err2, terminal);
    EXPECT_EQ(err2.str().find("hunter"), std::string::npos) << err2.str();
}

// --- prompting -----------------------------------------------------------------------------

TEST(Prompt, NewPasswordAsksAgainUntilBothAgree) {
    std::ostringstream out, err;
    // Answers are used in pairs: "First-1" and "Other-1" differ and cause a new round, the two
    // "Same-1" agree. That makes four prompts and one message.
    ScriptedTerminal terminal(true, {"First-1", "Other-1", "Same-1", "Same-1"});
    Context ctx{out, err, terminal};
    std::vector<SecretText> passwords;
    // The empty list means that no --pass was given, so the terminal is asked; true asks for a new
    // password, which has to be typed twice.
    ASSERT_EQ(ObtainPasswords(ctx, {}, true, &passwords), kExitOk);
    ASSERT_EQ(passwords.size(), 1u);
    EXPECT_EQ(passwords[0].view(), "Same-1");
    EXPECT_EQ(terminal.prompts.size(), 4u);
    EXPECT_EQ(err.str(), "You have entered different passwords. Please re-enter or cancel.\n");
}

// The shipped password rules: a digit, upper and lower case, at least six characters.
constexpr const char* kPolicyMessage =
    "The password should be at least 6 characters long and should include upper and lower case "
    "letters and numbers.\n";

TEST(Prompt, WeakNewPasswordIsToldAndAskedAgain) {
    std::ostringstream out, err;
    // A weak pair that differs shows only the mismatch; a weak pair that agrees the rules.
    ScriptedTerminal terminal(true, {"weak", "weaker", "weak", "weak", "Strong-1", "Strong-1"});
    Context ctx{out, err, terminal};
    std::vector<SecretText> passwords;
    ASSERT_EQ(ObtainPasswords(ctx, {}, true, &passwords), kExitOk);
    EXPECT_EQ(passwords.at(0).view(), "Strong-1");
    // Three rounds of two: the pair that differs, the weak pair that agrees, and the strong pair
    // that is accepted.
    EXPECT_EQ(terminal.prompts.size(), 6u);
    EXPECT_EQ(err.str(), std::string("You have entered different passwords. Please re-enter or "
                                     "cancel.\n") +
                             kPolicyMessage);
}

TEST(PasswordRules, WeakPassFailsEncryptWithTheRuleMessage) {
    TempDir dir;
    const std::string plain = dir.File("p.txt", "data");
    // Each password breaks one rule: no upper case letter, no lower case letter, no digit, and
    // just four characters.
    for (const char* weak : {"pass:abcdef1", "pass:ABCDEF1", "pass:Abcdefg", "pass:Abc1"}) {
        SCOPED_TRACE(weak);
        std::ostringstream out, err;
        ScriptedTerminal terminal(false);
        EXPECT_EQ(
            RunCli({"encrypt", "--pass", weak, plain, "-o", dir.path() + "/c"}, out, err, terminal),
            kExitUsage);
        EXPECT_EQ(err.str(), kPolicyMessage);
        // The refusal comes before any output is created.
        EXPECT_FALSE(fs::exists(dir.path() + "/c"));
    }
    // Existing containers are opened with any password: the rules are for new ones.
    std::ostringstream out, err;
    ScriptedTerminal terminal(false);
    // The file is no container, and this exit code says so. A password as weak as "abc" therefore
    // got past the point where the rules would have given a usage error.
    EXPECT_EQ(RunCli({"check-password", "--pass", "pass:abc", plain}, out, err, terminal),
              kExitNotContainer);
}

TEST(PasswordRules, FormatDefaultsToThePersonalizationChoice) {
    EXPECT_EQ(DefaultFormat(), "flat");  // the shipped settings
    TempDir dir;
    const std::string plain = dir.File("p.txt", "data");
    // The personalization is shared by the whole process. With this setting an encrypt run without
    // --format must write the layered form instead of the flat one.
    thePersonalization.LoadFromTexts(u"", u"ZKFS_Encrypt=0");
    std::ostringstream out, err;
    ScriptedTerminal terminal(false);
    const int code = RunCli({"encrypt", "--pass", "pass:Strong-1", plain, "-o", dir.path() + "/c"},
                            out, err, terminal);
    // Put back before the assertion, because a failing ASSERT_EQ returns at once and would leave
    // the changed setting to the tests that follow.
    thePersonalization.LoadFromResources();
    ASSERT_EQ(code, kExitOk) << err.str();
    EXPECT_EQ(ContainerFormatOf(dir.path() + "/c"), ContainerFormat::kLayered);
}

TEST(Prompt, ExistingPasswordAsksOnceAndEndOfInputFails) {
    {
        std::ostringstream out, err;
        // With one answer in the script, a request to confirm would meet the end of input and fail
        // the call.
        ScriptedTerminal terminal(true, {"only"});
        Context ctx{out, err, terminal};
        std::vector<SecretText> passwords;
        ASSERT_EQ(ObtainPasswords(ctx, {}, false, &passwords), kExitOk);
        EXPECT_EQ(passwords.at(0).view(), "only");
        EXPECT_EQ(terminal.prompts.size(), 1u);
    }
    {
        std::ostringstream out, err;
        ScriptedTerminal terminal(true, {"typed"});  // the confirmation never comes
        Context ctx{out, err, terminal};
        std::vector<SecretText> passwords;
        EXPECT_EQ(ObtainPasswords(ctx, {}, true, &passwords), kExitFailure);
        // The first entry was typed but never confirmed, so it must not be handed to the caller.
        EXPECT_TRUE(passwords.empty());
    }
}

TEST(Prompt, WithoutTerminalOrPassIsAUsageError) {
    TempDir dir;
    const std::string plain = dir.File("p.txt", "data");
    std::ostringstream out, err;
    ScriptedTerminal terminal(false);
    // The source exists and the target is given, so the missing password is the sole reason left
    // for the usage error, and the message has to name the option that supplies one.
    EXPECT_EQ(RunCli({"encrypt", plain, "-o", dir.path() + "/c"}, out, err, terminal), kExitUsage);
    EXPECT_NE(err.str().find("--pass"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() + "/c"));
}

// Only the engine's warnings about named streams make a file "not everything kept"; a
// folder not flushed after its file was put in place is told, but the file is complete.
TEST(NotKeptWarnings, OnlyStreamWarningsCount) {
    TempDir dir;
    const std::string output = dir.File("out.zkc", "x");
    CliLogger logger;
    // The quoted path contains the word "stream" on purpose: searching the whole message for it
    // would wrongly count this warning as lost data.
    logger.Log("  Warning", 50,
               "[zkafe::ZkFsEncryptFile]* Replaced \"/d/stream.txt\", but its folder could "
               "not be flushed. Error 5\n");
    logger.Log("  Warning", 50,
               "[zkafe::_ZkFs_EncryptStreams]* Cannot store stream big of /d/a. Error 50\n");
    std::vector<std::string> lost;
    std::vector<std::string> notes;
    const std::vector<std::string> lines =
        NotKeptWarnings("a", {}, {}, output, logger, &lost, &notes);
    // The two warnings part ways: the one about the stream comes back as a line that counts, the
    // one about the folder goes to notes with the file's name in front.
    EXPECT_TRUE(lost.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Cannot store stream big"), std::string::npos);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("a: warning: ", 0), 0u);
    EXPECT_NE(notes[0].find("could not be flushed"), std::string::npos);
    // The call takes the warnings out of the logger, so they cannot be reported again for the next
    // file.
    EXPECT_TRUE(logger.TakeWarnings().empty());

    // The function name in brackets decides: it has to contain "Stream". The second list has the
    // word in the message alone, or no brackets at all, and is refused.
    for (const char* text : {"[zkafe::EncryptStreams]* Cannot store stream s of f",
                             "[zkafe::_ZkFs_DecryptAciStream]* Cannot restore stream a on f"}) {
        EXPECT_TRUE(IsStreamWarning(text)) << text;
    }
    for (const char* text : {"[zkafe::LayeredDecryptFile]* Replaced \"Streams\", but ...",
                             "Stream without a tag", ""}) {
        EXPECT_FALSE(IsStreamWarning(text)) << text;
    }
}

}  // namespace
}  // namespace vvcli
