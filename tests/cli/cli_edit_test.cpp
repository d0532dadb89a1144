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

// Ctrl-C while the editor still runs: the saved change is written back, the editor is
// ended and the copy wiped.
TEST_F(CliEdit, InterruptSavesThenWipes) {
    const std::string container = MakeContainer("text\n");
    const std::string editor =
        MakeEditor("echo saved >> \"$f\"; echo $$ > \"" + P("editor.pid") + "\"; exec sleep 60");
    CliProcess run;
    run.Start({"edit", "--pass", Pass(), container},
              Environment({"TMPDIR=" + Tmp(), "EDITOR=" + editor}), P("stderr.txt"));
    ASSERT_GT(run.pid(), 0);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (ReadAll(P("editor.pid")).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    const pid_t editorPid = std::stoi(ReadAll(P("editor.pid")));
    ::kill(run.pid(), SIGINT);
    const CliResult r = run.Finish();
    ExpectNoSecret(r, password());
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_NE(::kill(editorPid, 0), 0);  // the editor is gone
    EXPECT_EQ(Decrypted(container), "text\nsaved\n");
    ExpectNothingDecryptedLeft();
}

}  // namespace
