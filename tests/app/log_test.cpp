// The log file on a real file in a temporary folder: line layout, level rules, cuts,
// the engine logger's texts, the support error sink, and concurrent writers.
#include "app/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/winerror.h"

namespace fs = std::filesystem;

namespace {

// One log line as ParseLine fills it: the tag column with its padding kept, the two ids, the local
// time without its milliseconds, and the text after " -- ".
struct Line {
    std::string tagField;
    long pid = 0;
    long tid = 0;
    std::tm time{};
    std::string text;
};

// Binary mode keeps CR and LF as they are on disk; SplitLines and the byte counts compared with
// Write's result need that. A missing file and an empty one both give "".
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits the file at CR LF; a line feed without its carriage return fails the test.
std::vector<std::string> SplitLines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find("\r\n", start);
        // Text after the last CR LF is reported as a failure and left out of the result.
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated line: " << content.substr(start);
            break;
        }
        std::string line = content.substr(start, end - start);
        EXPECT_EQ(line.find('\n'), std::string::npos) << "bare line feed in: " << line;
        lines.push_back(std::move(line));
        // Steps over both bytes of the line end. For "a\r\nb\r\n" start goes 0, 3, 6 and the loop
        // ends at size 6, so the final CR LF adds no empty line.
        start = end + 2;
    }
    return lines;
}

// Returns false and leaves *out untouched when the prefix does not fit.
bool ParseLine(const std::string& line, Line* out) {
    // Static, so the pattern is compiled once. The tag group is lazy and takes as little as
    // possible until two blanks, both ids and the date can follow, so an all-blank tag keeps its
    // full width and a similar pattern inside the text is not taken for the prefix. Ids may be
    // longer than eight digits.
    static const std::regex kLine(
        R"(^(.*?)  (\d{8,})  (\d{8,})  (\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}):(\d{3}) -- )");
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) return false;
    out->tagField = m[1];
    out->pid = std::stol(m[2]);
    out->tid = std::stol(m[3]);
    out->time = {};
    // std::tm counts years from 1900 and months from 0: 2024/03 is stored as 124 and 2.
    out->time.tm_year = std::stoi(m[4]) - 1900;
    out->time.tm_mon = std::stoi(m[5]) - 1;
    out->time.tm_mday = std::stoi(m[6]);
    out->time.tm_hour = std::stoi(m[7]);
    out->time.tm_min = std::stoi(m[8]);
    out->time.tm_sec = std::stoi(m[9]);
    // -1 makes mktime work out daylight saving time itself; a fixed 0 would shift summer stamps by
    // an hour.
    out->time.tm_isdst = -1;
    // The pattern is anchored at the line start, so the length of the match is also the offset of
    // the text.
    out->text = line.substr(static_cast<size_t>(m.length(0)));
    return true;
}

// A line that does not parse fails the test but is still added with default values, so line counts
// and indexes keep matching the file.
std::vector<Line> ParseFile(const fs::path& path) {
    std::vector<Line> parsed;
    for (const std::string& line : SplitLines(ReadAll(path))) {
        Line l;
        EXPECT_TRUE(ParseLine(line, &l)) << "not a log line: " << line;
        parsed.push_back(std::move(l));
    }
    return parsed;
}

// Repeats whole pieces, so a multi-byte character given as the piece is never split.
std::string Repeat(std::string_view piece, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s.append(piece);
    return s;
}

// Owns a fresh folder and deletes it with its contents on destruction, which keeps the log files
// of different tests apart.
class TempFolder {
  public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X in place, hence
        // the writable buffer passed through data().
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vvlog-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        }
        // Taken after mkdtemp, because only then does the pattern hold the real name.
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // The overload with an error code reports a failed removal through ec instead of throwing
        // out of the destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Opens a log at level 1 with debug output off in a folder of its own. The tests read the file
// while log_ is still open, so they depend on Write having handed its bytes to the file before it
// returns.
class LogTest : public ::testing::Test {
  protected:
    // A failed ASSERT in SetUp makes the framework skip the test body, so tests can take an open
    // log for granted.
    void SetUp() override { ASSERT_TRUE(log_.Open(file_.string(), 1, false)); }

    std::vector<Line> Lines() { return ParseFile(file_); }
    // The one line of the file; fails unless there is exactly one.
    Line OnlyLine() {
        std::vector<Line> lines = Lines();
        EXPECT_EQ(lines.size(), 1u);
        // The size check above does not stop the test, so an empty file yields a default Line
        // instead of a front() on an empty vector.
        return lines.empty() ? Line{} : lines.front();
    }

    // The order of these members matters: file_ is built from folder_, and destruction in reverse
    // order ends log_ before the folder is deleted.
    TempFolder folder_;
    fs::path file_ = folder_.path() / "VeVarari.log";
    ZkLog log_;
};

// --- line layout ----------------------------------------------------------------------

TEST_F(LogTest, PrefixCarriesTagProcessThreadAndLocalTime) {
    // The clock is read on both sides of the call, so the stamp in the line has to fall between
    // the two readings.
    const std::time_t before = std::time(nullptr);
    const int written = log_.Write("  Info", 1, "[Test]* value %d", 42);
    const std::time_t after = std::time(nullptr);

    const std::string content = ReadAll(file_);
    // Write returns the bytes of the complete line, prefix and CR LF included.
    EXPECT_EQ(static_cast<size_t>(written), content.size());
    const Line line = OnlyLine();
    // The tag's own leading blanks count as characters: "  Info" has 6, five more pad it to 11,
    // which makes seven blanks before the word.
    EXPECT_EQ(line.tagField, "       Info");
    EXPECT_EQ(line.pid, static_cast<long>(::getpid()));
    EXPECT_EQ(line.tid, static_cast<long>(::gettid()));
    // mktime normalises its argument in place, so it gets a copy of the const line's time.
    std::tm t = line.time;
    const std::time_t stamped = std::mktime(&t);
    // The stamp is compared in whole seconds; one second of slack on each side absorbs small
    // differences between clock readings.
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, after + 1);
    EXPECT_EQ(line.text, "[Test]* value 42");
    // Exact column layout: two blanks between fields, eight-digit ids.
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(       Info  \d{8,}  \d{8,}  )"
                                                     R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} -- )"
                                                     R"(\[Test\]\* value 42\r\n)")))
        << content;
}

// A tag as passed to Write, possibly null, and the complete 11-column field expected in the file.
struct TagCase {
    const char* name;
    const char* tag;
    const char* field;
};

class LogTagTest : public LogTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(LogTagTest, TagIsRightAlignedAndCutToElevenCharacters) {
    ASSERT_GT(log_.Write(GetParam().tag, 1, "x"), 0);
    EXPECT_EQ(OnlyLine().tagField, GetParam().field);
}

// The width counts characters, not bytes: "Überprüfung" has 11 characters in 13 bytes and is kept
// whole, and "Größe" has 5 characters in 7 bytes and gets 6 blanks. A null tag gives the same
// blank field as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Tags, LogTagTest,
    ::testing::Values(TagCase{"Empty", "", "           "}, TagCase{"Null", nullptr, "           "},
                      TagCase{"Short", "  Info", "       Info"},
                      TagCase{"ExactlyEleven", "***ERROR***", "***ERROR***"},
                      TagCase{"Longer", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJK"},
                      TagCase{"MultiByteCutByCharacter", "Überprüfung-der-Datei", "Überprüfung"},
                      TagCase{"MultiByteShort", "Größe", "      Größe"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- levels ---------------------------------------------------------------------------

struct LevelCase {
    const char* name;
    uint32_t configured;
    uint32_t level;
    bool written;
};

class LogLevelTest : public LogTest, public ::testing::WithParamInterface<LevelCase> {};

// Checks both the return value and the file, so a line that is written but reported as dropped, or
// the reverse, fails.
TEST_P(LogLevelTest, WrittenOnlyWhenLevelPasses) {
    // Replaces the level 1 given to Open in SetUp; a change on an open log takes effect with the
    // next write.
    log_.SetLevel(GetParam().configured);
    const int result = log_.Write("", GetParam().level, "line");
    EXPECT_EQ(result > 0, GetParam().written);
    EXPECT_EQ(Lines().size(), GetParam().written ? 1u : 0u);
    if (!GetParam().written) {
        // The comparison above would also accept a negative result; a filtered line must return
        // exactly 0.
        EXPECT_EQ(result, 0);
    }
}

// A line passes when its level is not above the configured one: 100 admits 75 but not 125. Two
// cases differ. A configured 0 switches logging off, so even a level 0 line is dropped although 0
// is not above 0, and level 65534 passes whatever is configured.
INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(LevelCase{"One_Error", 1, 1, true},
                                           LevelCase{"One_Warning50", 1, 50, false},
                                           LevelCase{"One_Trace75", 1, 75, false},
                                           LevelCase{"One_Always65534", 1, 65534, true},
                                           LevelCase{"One_LevelZeroLine", 1, 0, true},
                                           LevelCase{"Hundred_Trace75", 100, 75, true},
                                           LevelCase{"Hundred_Verbose125", 100, 125, false},
                                           LevelCase{"Max_Verbose125", 0xFFFFFFFF, 125, true},
                                           LevelCase{"Off_Error", 0, 1, false},
                                           LevelCase{"Off_Warning50", 0, 50, false},
                                           LevelCase{"Off_LevelZeroLine", 0, 0, false},
                                           LevelCase{"Off_Always65534", 0, 65534, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, NothingIsWrittenWithoutAnOpenFile) {
    log_.Close();
    // Level 65534 passes at any configured level, so a result of 0 here can only come from the
    // closed file.
    EXPECT_EQ(log_.Write("", 65534, "after close"), 0);
    EXPECT_EQ(log_.WriteLine("", "after close"), 0);
    EXPECT_EQ(ReadAll(file_), "");
}

// --- text cuts ------------------------------------------------------------------------

struct TextCase {
    const char* name;
    const char* format;
    std::string argument;
    std::string expected;
};

class LogTextTest : public LogTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(LogTextTest, GivesExactlyOneLineWithTheExpectedText) {
    const int written = log_.Write("", 1, GetParam().format, GetParam().argument);
    // Equal sizes show that nothing cut from the text reached the file in some other form, and
    // that the result counts the bytes after the cut, not those asked for.
    EXPECT_EQ(static_cast<size_t>(written), ReadAll(file_).size());
    EXPECT_EQ(OnlyLine().text, GetParam().expected);
}

// Two cuts apply: the text ends at the first line feed and holds at most 1023 UTF-16 units. With
// surrogate pairs, 511 characters fill 1022 units; the last place stays free, since a 512th would
// need unit 1024. Percent signs inside an argument are copied as they are, because only the format
// is scanned for specifiers.
INSTANTIATE_TEST_SUITE_P(
    Texts, LogTextTest,
    ::testing::Values(TextCase{"TrailingLineFeed", "[Copy]* done %s\n", "a.txt",
                               "[Copy]* done a.txt"},
                      TextCase{"EmbeddedLineFeedKeepsFirstLine", "%s", "first\nsecond\n", "first"},
                      TextCase{"LeadingLineFeedGivesEmptyText", "%s", "\nrest", ""},
                      TextCase{"FileNameWithFormatSpecifiers", "[Open]* cannot open %s",
                               "/media/stick/100%s %d %n.txt",
                               "[Open]* cannot open /media/stick/100%s %d %n.txt"},
                      TextCase{"Exactly1023", "%s", std::string(1023, 'x'), std::string(1023, 'x')},
                      TextCase{"Just1024", "%s", std::string(1024, 'x'), std::string(1023, 'x')},
                      TextCase{"Long2000", "%s", std::string(2000, 'x'), std::string(1023, 'x')},
                      TextCase{"LineFeedAfterTheCut", "%s", std::string(1500, 'y') + "\nz",
                               std::string(1023, 'y')},
                      // Characters, not bytes, and never half a character.
                      TextCase{"TwoByteCharacters", "%s", Repeat("é", 2000), Repeat("é", 1023)},
                      TextCase{"ThreeByteCharacters", "%s", Repeat("€", 1100), Repeat("€", 1023)},
                      // A character outside the basic plane takes two of the 1023 places.
                      TextCase{"SurrogatePairCharacters", "%s", Repeat("\xF0\x9F\x98\x80", 600),
                               Repeat("\xF0\x9F\x98\x80", 511)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, LinesEndInCrLfAndReopeningAppends) {
    ASSERT_GT(log_.Write("", 1, "one"), 0);
    ASSERT_GT(log_.Write("", 1, "two"), 0);
    ASSERT_GT(log_.WriteLine("", nullptr), 0);  // a line without text
    log_.Close();
    // Opening the same path again must keep the three lines already there, so the file is not
    // truncated.
    ASSERT_TRUE(log_.Open(file_.string(), 1, false));
    ASSERT_GT(log_.Write("", 1, "three"), 0);

    const std::string content = ReadAll(file_);
    // Without this guard size() - 2 would wrap around for a shorter file and substr would throw.
    ASSERT_GE(content.size(), 2u);
    EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
    const std::vector<Line> lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "one");
    EXPECT_EQ(lines[1].text, "two");
    EXPECT_EQ(lines[2].text, "");
    EXPECT_EQ(lines[3].text, "three");

    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 for a moment and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The file is created with 0644 less the process mask: a mask of 022 leaves 0644, a mask of
    // 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// --- opening --------------------------------------------------------------------------

TEST_F(LogTest, OpenWithEmptyPathChangesNothing) {
    // Level 75 and debug output on differ from the values set in SetUp, so a rejected call that
    // had already taken over either of them would show in the checks below.
    EXPECT_FALSE(log_.Open("", 75, true));
    EXPECT_TRUE(log_.IsOpen());
    EXPECT_EQ(log_.GetLevel(), 1u);
    EXPECT_FALSE(log_.GetDebugOutput());
    EXPECT_EQ(log_.GetPath(), file_.string());
    EXPECT_GT(log_.Write("", 1, "still here"), 0);
    EXPECT_EQ(OnlyLine().text, "still here");
}

TEST_F(LogTest, OpenFailureLeavesTheLogClosed) {
    // The folder "missing" does not exist, so the file cannot be created. Unlike the empty path,
    // this attempt gives up the file that was open before.
    EXPECT_FALSE(log_.Open((folder_.path() / "missing" / "VeVarari.log").string(), 1, false));
    EXPECT_FALSE(log_.IsOpen());
    EXPECT_EQ(log_.Write("", 65534, "lost"), 0);
    // Nothing may go to the previous file either once the new open has failed.
    EXPECT_EQ(ReadAll(file_), "");
}

// A log path that is a symbolic link (planted on a drive) is not followed: the file it
// points at is never appended to.
TEST_F(LogTest, OpenRefusesALinkInPlaceOfTheLog) {
    const auto victim = folder_.path() / "victim.txt";
    { std::ofstream(victim) << "keep"; }
    const auto link = folder_.path() / "linked.log";
    std::filesystem::create_symlink(victim, link);
    EXPECT_FALSE(log_.Open(link.string(), 1, false));
    // The result is not checked here; what counts is that the link's target stays as it was.
    log_.Write("", 1, "%s", "line");
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact comparison, as an append through the link would leave "keep" at the start and only
    // lengthen the text.
    EXPECT_EQ(text, "keep");
}

// A FIFO named like the log (planted on a drive) is not opened, with or without a reader
// on it, and the open returns at once instead of waiting for one.
TEST_F(LogTest, OpenRefusesAFifoInPlaceOfTheLog) {
    const auto fifo = folder_.path() / "fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // No reader exists yet. A plain blocking open for writing would wait here for one and hang the
    // test.
    EXPECT_FALSE(log_.Open(fifo.string(), 1, false));
    // O_NONBLOCK lets the read end open without a writer. With a reader present a non-blocking
    // open for writing would succeed, so the second refusal cannot come from the reader being
    // absent.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(log_.Open(fifo.string(), 1, false));
    EXPECT_FALSE(log_.IsOpen());
    ::close(reader);
}

TEST_F(LogTest, LongPathOpensTheNamedFileNotATruncatedOne) {
    // Grows by 41 characters a level, slash included, until the folder has at least 300; each name
    // stays short enough for the file system.
    fs::path dir = folder_.path();
    while (dir.string().size() < 300) dir /= std::string(40, 'd');
    fs::create_directories(dir);
    const std::string path = (dir / "VeVarari.log").string();
    // Keeps the last check meaningful: only a path of more than 259 characters has a 259-character
    // beginning that is a different name.
    ASSERT_GT(path.size(), 259u);

    ASSERT_TRUE(log_.Open(path, 1, false));
    EXPECT_EQ(log_.GetPath(), path);
    ASSERT_GT(log_.Write("", 1, "deep"), 0);
    ASSERT_EQ(ParseFile(path).size(), 1u);
    EXPECT_EQ(ParseFile(path)[0].text, "deep");
    EXPECT_FALSE(fs::exists(path.substr(0, 259)));
}

// --- debug output ---------------------------------------------------------------------

TEST_F(LogTest, DebugCopyGoesToStderrOnlyWhenSwitchedOnAndAsked) {
    ::unsetenv(ZkLog::kDebugOutputVariable);
    // The switch alone is not enough: with the environment variable unset, stderr stays empty.
    log_.SetDebugOutput(true);
    ::testing::internal::CaptureStderr();
    log_.Write("tag", 1, "not asked");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::setenv(ZkLog::kDebugOutputVariable, "1", 1);
    ::testing::internal::CaptureStderr();
    // The variable was set after the first write, so it must not be remembered from there. The
    // copy is the formatted text with its own line feed and without prefix, while the file gets
    // the text cut at that line feed.
    log_.Write("tag", 1, "copied %d\n", 7);
    log_.WriteLine("tag", "");  // no text, no copy
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "copied 7\n");

    log_.SetDebugOutput(false);
    ::testing::internal::CaptureStderr();
    log_.Write("tag", 1, "switched off");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::unsetenv(ZkLog::kDebugOutputVariable);
    // Three Write calls and one WriteLine: the debug switch and the variable affect stderr, never
    // the file.
    EXPECT_EQ(Lines().size(), 4u);
}

// --- the engine's logger --------------------------------------------------------------

struct Win32Case {
    const char* name;
    const char* function;
    const char* context;
    std::string expected;  // with %T standing for the system text of ENOENT
};

class LoggerWin32Test : public LogTest, public ::testing::WithParamInterface<Win32Case> {};

TEST_P(LoggerWin32Test, ChoosesTheFormByWhichTextsAreGiven) {
    ZkLogger logger(&log_);
    // The context is finished text, not a format, so the "%s" in one of the cases has to reach the
    // file unchanged.
    logger.LogWin32ErrorIn("***ERROR***", GetParam().function, zkplat::kErrorFileNotFound,
                           GetParam().context);
    std::string expected = GetParam().expected;
    // Each expected text must contain %T: without it find returns npos and replace throws. Win32
    // code 2 is worded with the system's own text for ENOENT.
    expected.replace(expected.find("%T"), 2, std::strerror(ENOENT));
    const Line line = OnlyLine();
    EXPECT_EQ(line.tagField, "***ERROR***");
    EXPECT_EQ(line.text, expected);
}

// A function name is put in brackets and a context is followed by a colon; an empty or null text
// drops out together with its punctuation.
INSTANTIATE_TEST_SUITE_P(
    Forms, LoggerWin32Test,
    ::testing::Values(Win32Case{"FunctionOnly", "CopyFile", "", "[CopyFile] Win32 Error (2) - %T"},
                      Win32Case{"FunctionAndContext", "CopyFile", "source a%s.txt",
                                "[CopyFile] source a%s.txt: Win32 Error (2) - %T"},
                      Win32Case{"Neither", "", "", "Win32 Error (2) - %T"},
                      Win32Case{"NullsAreEmpty", nullptr, nullptr, "Win32 Error (2) - %T"},
                      Win32Case{"ContextOnly", "", "open b.txt",
                                "open b.txt: Win32 Error (2) - %T"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, LoggerOperationsWriteTheirTexts) {
    ZkLogger logger(&log_);
    EXPECT_EQ(logger.GetLogLevel(), 1u);
    const std::string enoent = std::strerror(ENOENT);

    // Log takes finished text, so the specifiers stay as they are, whereas LogFormat below fills
    // them in.
    logger.Log("  Info", 1, "100%s done %d");
    // Level 50 is above the configured 1, so this call and the filtered LogFormat have no entry in
    // the expected list.
    logger.Log("  Warning", 50, "filtered out");
    logger.LogFormat("", 1, "[%s]* %d files", "Copy", 3);
    logger.LogFormat("", 50, "[%s]* filtered", "Copy");
    logger.LogWin32Error("***ERROR***", 2, "ctx");
    logger.LogWin32ErrorFormat("***ERROR***", 2, "open %s", "a%sb.txt");
    // Win32 codes are printed as signed 32-bit decimals: 0x80070005 is 2147942405, less 4294967296
    // gives -2147024891. COM codes are printed in lower-case hex and without a system text.
    logger.LogWin32Error("***ERROR***", 0x80070005, "");
    logger.LogComError("***ERROR***", 0x80004005, "CoCreate");
    logger.LogComErrorFormat("***ERROR***", 0x8000FFFF, "step %d", 3);
    logger.LogComException("***ERROR***", "Paste",
                           zkafe::ComError{0x80020009, 1, "desc", "Exception occurred."});

    const std::vector<Line> lines = Lines();
    std::vector<std::string> texts;
    for (const Line& l : lines) texts.push_back(l.text);
    // In call order, filtered calls left out. Comparing the whole list also catches an extra,
    // missing or swapped line.
    const std::vector<std::string> expected = {
        "100%s done %d",
        "[Copy]* 3 files",
        "ctx: Win32 Error (2) - " + enoent,
        "open a%sb.txt: Win32 Error (2) - " + enoent,
        "Win32 Error (-2147024891) - " + std::string(zkplat::Win32ErrorText(0x80070005)),
        "CoCreate: Error[0x80004005]",
        "step 3: Error[0x8000ffff]",
        "[Paste] trapped _com_error. Error[0x80020009], Wcode[0x0001], Description[desc], "
        "ErrorMessage[Exception occurred.]",
    };
    EXPECT_EQ(texts, expected);
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_EQ(lines[0].tagField, "       Info");

    // The logger reads the level from the log at each call and keeps no copy from its
    // construction.
    log_.SetLevel(75);
    EXPECT_EQ(logger.GetLogLevel(), 75u);
}

// The error operations take no level argument, yet they too must stay silent when the log's level
// is 0.
TEST_F(LogTest, LoggerFormatOperationsWriteNothingWithLoggingOff) {
    ZkLogger logger(&log_);
    log_.SetLevel(0);
    logger.LogFormat("", 1, "x");
    logger.LogWin32ErrorFormat("", 2, "x");
    logger.LogComErrorFormat("", 0x80004005, "x");
    logger.LogWin32Error("", 2, "x");
    logger.LogComError("", 0x80004005, "x");
    EXPECT_EQ(ReadAll(file_), "");
}

// With a null log each operation must return without touching it; the test passes if nothing
// crashes and the level reads 0.
TEST(ZkLoggerTest, WithoutALogDoesNothing) {
    ZkLogger logger(nullptr);
    EXPECT_EQ(logger.GetLogLevel(), 0u);
    logger.Log("", 1, "x");
    logger.LogWin32Error("", 2, "x");
    logger.LogWin32ErrorIn("", "f", 2, "x");
    logger.LogComError("", 0x80004005, "x");
    logger.LogComException("", "f", zkafe::ComError{});
    logger.LogFormat("", 1, "%d", 1);
    logger.LogWin32ErrorFormat("", 2, "%d", 1);
    logger.LogComErrorFormat("", 0x80004005, "%d", 1);
}

// --- the global log and the support error sink ----------------------------------------

class GlobalLogTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(theLog.Open(file_.string(), 1, false)); }
    // Runs before the fixture's members are destroyed, so the file is closed by the time folder_
    // deletes it.
    void TearDown() override {
        theLog.Close();
        theLog.SetLevel(0);
    }

    TempFolder folder_;
    fs::path file_ = folder_.path() / "VeVarari.log";
};

TEST_F(GlobalLogTest, SupportErrorSinkWritesItsLine) {
    // The sink is given no log; its lines reach this file because it writes to theLog.
    AfeSupErrorSink sink;
    sink.OnError("ZKAFESup", 1234, 0x8009000D, "The key is not valid.");
    // File name and error text are inserted as arguments, so their percent signs survive. The code
    // is hex without zero padding: 0 becomes 0x0.
    sink.OnError("dir/100%s.cpp", 7, 0, "50% %d");
    const std::vector<Line> lines = ParseFile(file_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].tagField, "***ERROR***");
    EXPECT_EQ(lines[0].text,
              "[AfeSupErrorSink::OnError]* AfeSup error. File: ZKAFESup, Line: 1234, "
              "ErrCode: 0x8009000d, Error: The key is not valid.");
    EXPECT_EQ(lines[1].text,
              "[AfeSupErrorSink::OnError]* AfeSup error. File: dir/100%s.cpp, Line: 7, "
              "ErrCode: 0x0, Error: 50% %d");
}

TEST_F(GlobalLogTest, TheLoggerIsBoundToTheLog) {
    theLog.SetLevel(50);
    EXPECT_EQ(theLogger.GetLogLevel(), 50u);
    // Level 50 equals the configured 50 and passes.
    theLogger.Log("  Warning", 50, "through the global logger");
    const std::vector<Line> lines = ParseFile(file_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "through the global logger");
}

// --- concurrent writers ---------------------------------------------------------------

std::string WorkerText(const std::string& who, int n) {
    return who + " line " + std::to_string(n) + " " + std::string(150, 'a' + n % 26);
}

TEST_F(LogTest, ConcurrentThreadsWriteOnlyWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    // Sized up front so that each thread stores its id in its own slot without a lock; the slots
    // are read only after the threads have ended.
    std::vector<long> tids(kThreads);
    {
        // jthread joins in its destructor, so the end of this scope waits for the writers before
        // the file and the ids are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([this, t, &tids] {
                tids[static_cast<size_t>(t)] = ::gettid();
                for (int n = 0; n < kLines; ++n) {
                    log_.Write("  Info", 1, "%s",
                               WorkerText(std::string("T").append(std::to_string(t)), n));
                }
            });
        }
    }
    // Maps each of the 8 * 250 = 2000 expected texts to the id of the thread that wrote it.
    std::map<std::string, long> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int n = 0; n < kLines; ++n) {
            expected[WorkerText(std::string("T").append(std::to_string(t)), n)] =
                tids[static_cast<size_t>(t)];
        }
    }
    const std::vector<Line> lines = Lines();
    // The count, the lookup and the duplicate check work together: 2000 known lines without a
    // repeat mean that each one arrived exactly once.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const Line& line : lines) {
        auto it = expected.find(line.text);
        ASSERT_NE(it, expected.end()) << "torn or foreign line: " << line.text;
        EXPECT_EQ(line.tid, it->second) << line.text;
        EXPECT_TRUE(seen.insert(line.text).second) << "twice: " << line.text;
    }
}

TEST_F(LogTest, TwoProcessesAppendingToOneFileNeverInterleave) {
    constexpr int kLines = 400;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit. Returning would run the rest of the test and the
    // fixture's destructors in the child, which would delete the folder while the parent is still
    // writing.
    if (child == 0) {
        // A log of its own, not the inherited log_, so the two processes write through separate
        // opens of the same file.
        ZkLog other;
        bool ok = other.Open(file_.string(), 1, false);
        for (int n = 0; n < kLines && ok; ++n) {
            ok = other.Write("", 1, "%s", WorkerText("child", n)) > 0;
        }
        ::_exit(ok ? 0 : 1);
    }
    // Written without waiting for the child, so that the two series can overlap; the wait comes
    // afterwards.
    for (int n = 0; n < kLines; ++n) log_.Write("", 1, "%s", WorkerText("parent", n));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child exits with 1 if its open or any write failed, which stops the test before the
    // lines are compared.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::map<std::string, long> expected;
    for (int n = 0; n < kLines; ++n) {
        // The process id in the prefix must be that of the actual writer, so the child's lines
        // carry the pid returned by fork.
        expected[WorkerText("parent", n)] = ::getpid();
        expected[WorkerText("child", n)] = child;
    }
    const std::vector<Line> lines = Lines();
    EXPECT_EQ(lines.size(), 2u * kLines);
    std::set<std::string> seen;
    for (const Line& line : lines) {
        auto it = expected.find(line.text);
        ASSERT_NE(it, expected.end()) << "torn line: " << line.text;
        EXPECT_EQ(line.pid, it->second) << line.text;
        EXPECT_TRUE(seen.insert(line.text).second) << "twice: " << line.text;
    }
}

}  // namespace
