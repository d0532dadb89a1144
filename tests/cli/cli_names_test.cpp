// Names in the text output of ls and info: a name that holds control characters or bytes
// that are not UTF-8 is shown quoted, so that it takes one row and cannot send the terminal
// a command; the JSON output keeps its own escaping.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli_test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace vvcli::test;

// True when text holds a byte below 0x20 other than the newline, DEL, or a byte that is not
// part of valid UTF-8: what must never reach the terminal from a name.
bool HasRawControlOrInvalidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
            ++i;
            continue;
        }
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return true;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return true;
        }
        // A C1 control in its UTF-8 form.
        if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
        i += length;
    }
    return false;
}

// What bash makes of the quoted text as a word: the bytes it stands for.
std::string BashWord(const std::string& quoted) {
    const std::string script = "printf %s " + quoted;
    int out[2];
    if (pipe(out) != 0) return "<no pipe>";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"bash", "--norc", "--noprofile", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "bash", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string result;
    char buf[256];
    for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) result.append(buf, n);
    close(out[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return rc == 0 ? result : "<no bash>";
}

struct QuoteCase {
    const char* what;
    std::string name;
    std::string shown;
};

TEST(QuoteName, ShowsPrintableNamesAsTheyAreAndQuotesTheRestReversibly) {
    const std::vector<QuoteCase> cases = {
        {"plain ASCII with blanks", "Report 2026 (final).pdf", "Report 2026 (final).pdf"},
        {"printable UTF-8", "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x84",
         "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x84"},
        {"quotes and backslash alone", "it's a \\ name", "it's a \\ name"},
        {"terminal colour sequence", "red\x1B[31mX", "$'red\\033[31mX'"},
        {"title-setting sequence", "a\x1B]0;owned\x07", "$'a\\033]0;owned\\007'"},
        {"newline, tab and carriage return", "one\ntwo\tthree\rfour",
         "$'one\\ntwo\\tthree\\rfour'"},
        {"DEL", "a\x7F", "$'a\\177'"},
        {"C1 control in UTF-8 form (CSI)",
         "a\xC2\x9B"
         "2J",
         "$'a\\302\\2332J'"},
        {"stray bytes", "bad\xFF\xFE", "$'bad\\377\\376'"},
        {"truncated sequence at the end", "caf\xC3", "$'caf\\303'"},
        {"overlong slash", "a\xC0\xAF", "$'a\\300\\257'"},
        {"surrogate", "a\xED\xA0\x80", "$'a\\355\\240\\200'"},
        {"above U+10FFFF", "a\xF4\x90\x80\x80", "$'a\\364\\220\\200\\200'"},
        {"quote, backslash and UTF-8 inside a quoted name", "it's\\\n\xC3\xA9",
         "$'it\\'s\\\\\\n\xC3\xA9'"},
        {"a name that looks quoted", "$'x'", "$'$\\'x\\''"},
    };
    for (const auto& c : cases) {
        const std::string shown = vvcli::QuoteName(c.name);
        EXPECT_EQ(shown, c.shown) << c.what;
        EXPECT_FALSE(HasRawControlOrInvalidUtf8(shown)) << c.what;
        // The quoted form, pasted into bash, is the name again.
        if (shown != c.name) {
            EXPECT_EQ(BashWord(shown), c.name) << c.what;
        }
    }
}

class CliNames : public CliProgramTest {
  protected:
    CliNames()
        : CliProgramTest("pw-Names-42", {}, {"LC_ALL", "TZ"}, {"LC_ALL=C.UTF-8", "TZ=UTC"}) {}
};

TEST_F(CliNames, HostileNamesTakeOneRowAndReachTheTerminalQuoted) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"red\x1B[31mX.txt", "$'red\\033[31mX.txt'"},
        {"clear\x1B[2J\x1B[H.doc", "$'clear\\033[2J\\033[H.doc'"},
        {"two\nlines", "$'two\\nlines'"},
        {"bad\xFF\xFE.pdf", "$'bad\\377\\376.pdf'"},
        {"csi\xC2\x9B"
         "31m",
         "$'csi\\302\\23331m'"},
        {"ordinary.txt", "ordinary.txt"},
    };
    WriteAll(P("plain"), "text");
    fs::create_directory(P("drive"));
    for (const auto& [name, shown] : names) Encrypt(P("plain"), P("drive/" + name));
    // A folder whose name rewrites the terminal's title; an extension that is an escape.
    fs::create_directory(P("drive/dir\x1B]0;owned\x07"));
    Encrypt(P("plain"), P("drive/ext.\x1B[5m"));

    const CliResult r = RunProgram({"ls", P("drive")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(HasRawControlOrInvalidUtf8(r.out)) << r.out;
    std::vector<std::string> rows;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), names.size() + 3) << r.out;  // the header, the folder, ext.ESC
    EXPECT_TRUE(rows[1].starts_with("$'dir\\033]0;owned\\007'  ")) << rows[1];
    for (const auto& [name, shown] : names) {
        bool found = false;
        for (const auto& row : rows) found = found || row.starts_with(shown + "  ");
        EXPECT_TRUE(found) << shown << " in\n" << r.out;
    }
    // The type column is made from the extension, and is quoted the same way.
    EXPECT_NE(r.out.find("$'ext.\\033[5m'  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("$'\\033[5M File'"), std::string::npos) << r.out;

    // The JSON output keeps its own escaping: the exact names, one object each.
    const CliResult j = RunProgram({"ls", "--json", P("drive")});
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_NE(j.out.find("\"name\": \"red\\u001b[31mX.txt\""), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"name\": \"two\\nlines\""), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"name\": \"bad\xEF\xBF\xBD\xEF\xBF\xBD.pdf\""), std::string::npos)
        << j.out;
}

TEST_F(CliNames, InfoQuotesThePathAndStreamNames) {
    WriteAll(P("plain"), "text");
    const std::string container = P("two\nlines\x1B[1A.vv");
    Encrypt(P("plain"), container);
    const bool streams =
        setxattr(container.c_str(), "user.note\x1B]0;owned\x07", "12345", 5, 0) == 0;
    if (!streams) {
        std::cout << "[  NOTE    ] no user xattrs on " << dir() << ": stream names not checked\n";
    }

    const CliResult r = RunProgram({"info", container});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(HasRawControlOrInvalidUtf8(r.out)) << r.out;
    EXPECT_TRUE(r.out.starts_with(vvcli::QuoteName(container) + ":\n")) << r.out;
    EXPECT_NE(r.out.find("/two\\nlines\\033[1A.vv':\n"), std::string::npos) << r.out;
    if (streams) {
        EXPECT_NE(r.out.find("streams:         $'note\\033]0;owned\\007' (5 bytes)\n"),
                  std::string::npos)
            << r.out;
    }

    // The failure line of a name that is no container is quoted as well.
    WriteAll(P("bad\x1B[2J"), "not a container");
    const CliResult bad = RunProgram({"info", P("bad\x1B[2J")});
    EXPECT_EQ(bad.code, 4);
    EXPECT_FALSE(HasRawControlOrInvalidUtf8(bad.err)) << bad.err;
    EXPECT_NE(bad.err.find("bad\\033[2J'"), std::string::npos) << bad.err;
}

// The failure lines of the commands that write (one per failed file) quote their names too.
TEST_F(CliNames, FailureLinesOfABatchQuoteTheirNames) {
    fs::create_directory(P("in"));
    WriteAll(P("in/ok.txt"), "text");
    WriteAll(P("in/bad\x1B[2J.vv"), "not a container");
    fs::create_directory(P("out"));
    Encrypt(P("in/ok.txt"), P("in/ok.vv"));
    const CliResult r = RunProgram(
        {"decrypt", "--pass", Pass(), P("in/bad\x1B[2J.vv"), P("in/ok.vv"), "-o", P("out")});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_FALSE(HasRawControlOrInvalidUtf8(r.err)) << r.err;
    EXPECT_NE(r.err.find("/bad\\033[2J.vv': "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 of 2 files failed"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(P("out/ok.vv")), "text");
}

}  // namespace
