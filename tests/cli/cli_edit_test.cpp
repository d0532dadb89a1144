// vevarari-cli edit, end to end: the built program runs with EDITOR set to a small shell
// script and TMPDIR set to a private folder; afterwards the container holds the edited text
// and nothing decrypted is left in the temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace vvcli::test;

const char* kPassword = "pw-Secret-42";

// Runs keep the inherited environment but for the editor and temporary folder variables;
// stderr is captured in a file (an editor inherits it), stdout is dropped.
class CliEdit : public CliProgramTest {
  protected:
    CliEdit() : CliProgramTest(kPassword, {}, {"VISUAL", "EDITOR", "TMPDIR"}, {}) {}

    void SetUp() override {
        CliProgramTest::SetUp();
        fs::create_directory(Tmp());
        fs::permissions(Tmp(), fs::perms::owner_all);
    }

    std::string Tmp() const { return P("tmp"); }

    CliResult Program(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
        std::vector<std::string> all = {"TMPDIR=" + Tmp()};
        all.insert(all.end(), env.begin(), env.end());
        return RunProgram(args, all, P("stderr.txt"));
    }

    // A container of text in the given format.
    std::string MakeContainer(const std::string& text, const std::string& format = "flat") {
        WriteAll(P("notes.txt"), text);
        const CliResult r = Program({"encrypt", "--format", format, "--pass", Pass(), "-q",
                                     P("notes.txt"), "-o", P("notes.vv")});
        EXPECT_EQ(r.code, 0) << r.err;
        fs::remove(P("notes.txt"));
        return P("notes.vv");
    }

    std::string Decrypted(const std::string& container) {
        const std::string out = P("decrypted.txt");
        fs::remove(out);
        const CliResult r = Program({"decrypt", "--pass", Pass(), "-q", container, "-o", out});
        EXPECT_EQ(r.code, 0) << r.err;
        return ReadAll(out);
    }

    // An editor script: records its arguments, then runs body.
    std::string MakeEditor(const std::string& body) {
        const std::string script = P("editor.sh");
        WriteAll(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" +
                             P("editor-args.txt") + "\"\nf=\"$(tail -n 1 \"" +
                             P("editor-args.txt") + "\")\"\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }

    std::vector<std::string> EditorArgs() {
        std::vector<std::string> lines;
        std::istringstream in(ReadAll(P("editor-args.txt")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Nothing but the program's own empty folder is left under TMPDIR.
    void ExpectNothingDecryptedLeft() {
        for (const auto& entry : fs::recursive_directory_iterator(Tmp())) {
            EXPECT_TRUE(entry.is_directory() &&
                        entry.path().filename().string().starts_with("~zktemp"))
                << "left behind: " << entry.path();
        }
    }
};

struct EditCase {
    const char* name;
    const char* format;
    const char* editorArgs;  // words before the copy's path in EDITOR
    const char* body;        // $f is the copy
    const char* expected;
    // What the container held when the script copied it to $VV_MID, if it does.
    const char* midway = nullptr;
};

class CliEditSaves : public CliEdit, public ::testing::WithParamInterface<EditCase> {};

TEST_P(CliEditSaves, ContainerHoldsTheEditAndTheCopyIsGone) {
    const std::string container = MakeContainer("first line\n", GetParam().format);
    const std::string editor = MakeEditor(GetParam().body);
    const CliResult r = Program({"edit", "--pass", Pass(), container},
                                {"EDITOR=" + editor + GetParam().editorArgs,
                                 "VV_CONTAINER=" + container, "VV_MID=" + P("midway.vv")});
    ASSERT_EQ(r.code, 0) << r.err;

    EXPECT_EQ(Decrypted(container), GetParam().expected);
    if (GetParam().midway != nullptr) {
        EXPECT_EQ(Decrypted(P("midway.vv")), GetParam().midway);
    }
    const std::vector<std::string> args = EditorArgs();
    ASSERT_FALSE(args.empty());
    // The copy was a private file under the temporary folder, and is gone now.
    const std::string copy = args.back();
    EXPECT_TRUE(copy.starts_with(Tmp() + "/~zktemp")) << copy;
    EXPECT_EQ(fs::path(copy).filename(), "notes.vv");
    EXPECT_FALSE(fs::exists(copy));
    ExpectNothingDecryptedLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Editors, CliEditSaves,
    ::testing::Values(
        EditCase{"AppendsFlat", "flat", "", "echo 'second line' >> \"$f\"",
                 "first line\nsecond line\n"},
        EditCase{"AppendsLayered", "layered", "", "echo 'second line' >> \"$f\"",
                 "first line\nsecond line\n"},
        // Saves twice; the first save is in the container before the second is made.
        EditCase{"SavesTwice", "flat", "",
                 "old=$(cksum < \"$VV_CONTAINER\"); echo a >> \"$f\"; i=0; "
                 "while [ \"$(cksum < \"$VV_CONTAINER\")\" = \"$old\" ] && [ $i -lt 100 ]; "
                 "do sleep 0.1; i=$((i+1)); done; "
                 "cp \"$VV_CONTAINER\" \"$VV_MID\"; echo b >> \"$f\"",
                 "first line\na\nb\n", "first line\na\n"},
        // A new file renamed over the copy, a backup left beside it (wiped with the copy).
        EditCase{"RenamesOverAndLeavesABackup", "flat", "",
                 "cp \"$f\" \"$f~\"; printf 'rewritten\\n' > \"$f.tmp\"; mv \"$f.tmp\" \"$f\"",
                 "rewritten\n"},
        // Words of EDITOR after the program are its arguments, split at blanks only.
        EditCase{"EditorWithArguments", "flat", " --one\t'two", "echo \"$1$2\" >> \"$f\"",
                 "first line\n--one'two\n"},
        EditCase{"LeavesItUnchanged", "flat", "", "true", "first line\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliEdit, EditorFailureKeepsTheSavedChangesAndWipesTheCopy) {
    const std::string container = MakeContainer("text\n");
    const std::string editor = MakeEditor("echo more >> \"$f\"; exit 3");
    const CliResult r = Program({"edit", "--pass", Pass(), container}, {"EDITOR=" + editor});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the editor exited with status 3"), std::string::npos) << r.err;
    EXPECT_EQ(Decrypted(container), "text\nmore\n");
    ExpectNothingDecryptedLeft();
}

TEST_F(CliEdit, VisualComesBeforeEditor) {
    const std::string container = MakeContainer("text\n");
    const std::string editor = MakeEditor("echo visual >> \"$f\"");
    const CliResult r = Program({"edit", "--pass", Pass(), container},
                                {"VISUAL=" + editor, "EDITOR=/nonexistent/editor"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Decrypted(container), "text\nvisual\n");
}

TEST_F(CliEdit, RefusalsRunNoEditor) {
    const std::string container = MakeContainer("text\n");
    const std::string editor = MakeEditor("echo never >> \"$f\"");
    const std::string before = ReadAll(container);

    CliResult r =
        Program({"edit", "--pass", "pass:wrong-Password-1", container}, {"EDITOR=" + editor});
    EXPECT_EQ(r.code, 3) << r.err;
    WriteAll(P("plain.txt"), "not a container");
    r = Program({"edit", "--pass", Pass(), P("plain.txt")}, {"EDITOR=" + editor});
    EXPECT_EQ(r.code, 4) << r.err;
    r = Program({"edit", "--pass", Pass(), container, container}, {"EDITOR=" + editor});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_FALSE(fs::exists(P("editor-args.txt")));

    r = Program({"edit", "--pass", Pass(), container}, {"EDITOR=/nonexistent/editor"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot start the editor"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(container), before);
    ExpectNothingDecryptedLeft();
}

// Waits until the file at path holds a line; its text.
std::string WaitForLine(const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::string text;
    while (((text = ReadAll(path)).empty() || text.back() != '\n') &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    return text;
}

// Ctrl-C and Ctrl-\ in the terminal reach the whole foreground process group: the editor
// handles them (this one ignores them, as vi does) and goes on; the tool neither ends nor
// ends the editor, and leaves the editor's swap file alone; the editor's later save is
// written back once it quits.
TEST_F(CliEdit, CtrlCInTheTerminalIsTheEditorsAndEndsNothing) {
    const std::string container = MakeContainer("text\n");
    const std::string go = P("go");
    const std::string editor =
        MakeEditor("trap '' INT QUIT; echo first >> \"$f\"; echo swap > \"$f.swp\"; echo $$ > \"" +
                   P("editor.pid") + "\"; i=0; while [ ! -e \"" + go +
                   "\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                   "if [ -e \"$f.swp\" ]; then echo kept > \"" +
                   P("swap-state") + "\"; fi; echo second >> \"$f\"; rm -f \"$f.swp\"");
    CliProcess run;
    run.Start({"edit", "--pass", Pass(), container},
              Environment({"TMPDIR=" + Tmp(), "EDITOR=" + editor}), P("stderr.txt"));
    ASSERT_GT(run.pid(), 0);
    const pid_t editorPid = std::stoi(WaitForLine(P("editor.pid")));
    // The program runs in a session of its own: its process group has its id.
    ASSERT_EQ(::getpgid(editorPid), run.pid());
    ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
    ASSERT_EQ(::kill(-run.pid(), SIGQUIT), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(::kill(run.pid(), 0), 0) << "the tool ended on Ctrl-C";
    EXPECT_EQ(::kill(editorPid, 0), 0) << "the editor was ended";
    WriteAll(go, "");

    const CliResult r = run.Finish();
    EXPECT_EQ(r.code, 0) << ReadAll(P("stderr.txt"));
    EXPECT_EQ(ReadAll(P("swap-state")), "kept\n");
    EXPECT_EQ(Decrypted(container), "text\nfirst\nsecond\n");
    ExpectNothingDecryptedLeft();
}

struct HangupCase {
    const char* name;
    const char* trap;  // the editor's handling of SIGHUP
    bool editorRunsOn;
};

class CliEditHangup : public CliEdit, public ::testing::WithParamInterface<HangupCase> {};

// The terminal closes (SIGHUP to the process group): the saved change is written back. An
// editor that ends on the hang-up leaves nothing behind; one that runs on keeps its copy,
// which the tool names, and nothing of the copy is wiped under it.
TEST_P(CliEditHangup, WritesBackAndKeepsACopyStillInUse) {
    const HangupCase& c = GetParam();
    const std::string container = MakeContainer("text\n");
    const std::string go = P("go");
    const std::string editor = MakeEditor(
        std::string(c.trap) + " echo saved >> \"$f\"; echo $$ > \"" + P("editor.pid") +
        "\"; i=0; while [ ! -e \"" + go +
        "\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; echo later >> \"$f\"");
    CliProcess run;
    run.Start({"edit", "--pass", Pass(), container},
              Environment({"TMPDIR=" + Tmp(), "EDITOR=" + editor}), P("stderr.txt"));
    ASSERT_GT(run.pid(), 0);
    const pid_t editorPid = std::stoi(WaitForLine(P("editor.pid")));
    // The save is in the container before the terminal closes.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (Decrypted(container) != "text\nsaved\n" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::kill(-run.pid(), SIGHUP), 0);

    const CliResult r = run.Finish();
    const std::string err = ReadAll(P("stderr.txt"));
    EXPECT_EQ(r.code, 129) << err;
    ExpectNoSecret(r, password());
    EXPECT_EQ(Decrypted(container), "text\nsaved\n");
    const std::string copy = EditorArgs().back();
    if (c.editorRunsOn) {
        EXPECT_EQ(::kill(editorPid, 0), 0) << "the editor was ended";
        EXPECT_NE(err.find("kept at " + copy), std::string::npos) << err;
        EXPECT_EQ(ReadAll(copy), "text\nsaved\n");
        WriteAll(go, "");
        ASSERT_TRUE([&] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (::kill(editorPid, 0) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            return ::kill(editorPid, 0) != 0;
        }());
        EXPECT_EQ(ReadAll(copy), "text\nsaved\nlater\n") << "the kept copy took the save";
        fs::remove_all(fs::path(copy).parent_path());
    } else {
        EXPECT_NE(::kill(editorPid, 0), 0);
        EXPECT_FALSE(fs::exists(copy));
    }
    ExpectNothingDecryptedLeft();
}

INSTANTIATE_TEST_SUITE_P(Editors, CliEditHangup,
                         ::testing::Values(HangupCase{"EndsOnTheHangup", "", false},
                                           HangupCase{"RunsOn", "trap '' HUP;", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another user made the temporary folder's usual name first: the edit works in a private
// folder beside it and leaves nothing there.
TEST_F(CliEdit, WorksWhenAnotherUserHoldsTheTemporaryFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user (nobody)";
    const std::string container = MakeContainer("text\n");
    const std::string editor = MakeEditor("echo more >> \"$f\"");
    ASSERT_EQ(Program({"edit", "--pass", Pass(), container}, {"EDITOR=" + editor}).code, 0);
    // The usual folder (left empty by that run) now belongs to nobody.
    const fs::path usual = fs::path(EditorArgs().back()).parent_path().parent_path();
    ASSERT_TRUE(usual.filename().string().starts_with("~zktemp")) << usual;
    ASSERT_EQ(::chmod(usual.c_str(), 0777), 0);
    ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);

    const CliResult r = Program({"edit", "--pass", Pass(), container}, {"EDITOR=" + editor});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Decrypted(container), "text\nmore\nmore\n");
    const fs::path used = fs::path(EditorArgs().back()).parent_path().parent_path();
    EXPECT_EQ(used.parent_path(), usual.parent_path());
    EXPECT_TRUE(used.filename().string().starts_with(usual.filename().string() + ".")) << used;
    EXPECT_FALSE(fs::exists(used)) << "the private folder is removed once empty";
    EXPECT_TRUE(fs::is_empty(usual));
    struct stat st {};
    ASSERT_EQ(::stat(usual.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
