// Opening decrypted copies with real launched processes: a private desktop (its own
// XDG_DATA_HOME with test desktop entries and XDG_CONFIG_HOME with a mimeapps.list) makes
// small shell scripts the applications for text, XML forms and the web browser. The
// scripts edit the copy as an editor would and exit.
#include "session/opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/reencrypt_watcher.h"
#include "session/session_test_support.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls cond every 20 ms until it holds or timeout passes.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds timeout = 10s) {
    // The steady clock is not affected by changes to the system time, which could otherwise
    // shorten or stretch the wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the time, so it gets at least one try even with a timeout of
    // zero.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The private desktop of this test program. GLib reads XDG_DATA_HOME and XDG_CONFIG_HOME
// once per process, so they are set once, before the first lookup, and kept.
class TestDesktop {
  public:
    // Built at the first call and kept until the program ends, so the folders named in the
    // environment outlive the single tests.
    static TestDesktop& Get() {
        static TestDesktop desktop;
        return desktop;
    }

    std::string Path(const std::string& name) const { return root_.path() + "/" + name; }

    // The script every test application runs: "$1" is the file, ROLE the application.
    void SetScript(const std::string& body) {
        // $$ is the shell's own process id. The newline that echo adds tells readers of the pid
        // file that the number is complete. Both files are removed afterwards so that a test
        // cannot pick up the results of an earlier launch.
        WriteTextFile(Path("app.sh"), "#!/bin/sh\necho \"$$\" > \"" + Path("pid") + "\"\n" +
                                          "echo \"$ROLE $1\" >> \"" + Path("launched.log") +
                                          "\"\n" + body + "\n");
        ::unlink(Path("pid").c_str());
        ::unlink(Path("launched.log").c_str());
    }

    // Makes the forms application the handler of form documents or takes that away, and
    // waits until the desktop lookups see it (GIO watches its folders on a thread of its
    // own).
    void SetFormsApplication(bool registered) {
        // Writing the file is not enough, because the lookup may still answer from its old state.
        // The poll below waits until the answer agrees with the request in either direction.
        WriteMimeApps(registered);
        std::string id;
        ASSERT_TRUE(WaitFor([&] { return FindInfoPathApplication(&id) == registered; }));
        if (registered) {
            EXPECT_EQ(id, "vv-test-forms.desktop");
        }
    }

  private:
    // The order counts: the folders have to exist before the entries are written into them, and
    // the variables have to be set before any lookup happens in this process.
    TestDesktop() {
        ::mkdir(Path("data").c_str(), 0700);
        ::mkdir(Path("data/applications").c_str(), 0700);
        ::mkdir(Path("config").c_str(), 0700);
        ::setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", Path("config").c_str(), 1);
        WriteEntry("vv-test-editor.desktop", "editor", "text/plain;");
        WriteEntry("vv-test-browser.desktop", "browser", "x-scheme-handler/http;text/html;");
        // This entry stays installed for the whole run. Registering the forms application only
        // adds or removes its line in mimeapps.list.
        WriteEntry("vv-test-forms.desktop", "forms", std::string(kFormDocumentContentType) + ";");
        WriteMimeApps(false);
        SetScript("");
    }

    // Rewrites the complete list each time, so taking the forms line away needs no editing and the
    // other two defaults remain.
    void WriteMimeApps(bool forms) {
        WriteTextFile(Path("config/mimeapps.list"),
                      "[Default Applications]\n"
                      "text/plain=vv-test-editor.desktop\n"
                      "x-scheme-handler/http=vv-test-browser.desktop\n" +
                          std::string(forms ? std::string(kFormDocumentContentType) +
                                                  "=vv-test-forms.desktop\n"
                                            : ""));
    }

    void WriteEntry(const std::string& name, const std::string& role, const std::string& types) {
        // env sets ROLE and then replaces itself with the shell, which keeps the process id. The
        // number the script reports is therefore that of the process that was launched. %f stands
        // for the path of the opened file.
        WriteTextFile(Path("data/applications/" + name),
                      "[Desktop Entry]\nType=Application\nName=VV test " + role +
                          "\nExec=/usr/bin/env ROLE=" + role + " /bin/sh " + Path("app.sh") +
                          " %f\nMimeType=" + types + "\n");
    }

    SessionTempDir root_;
};

class Opener : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first so that the private desktop is in place before the test makes its first
        // lookup.
        TestDesktop::Get();
        original_ = dir_ / "notes.txt.zkc";
        WriteTextFile(original_, "container stand-in");
    }
    // The window source is shared by the whole program, so a function left installed would answer
    // the lookups of later tests.
    void TearDown() override { SetTopLevelWindowSource(nullptr); }

    // Waits until the launched script has ended.
    static void WaitForExit(const DecryptedCopy& record) {
        // A failed ASSERT in a helper leaves just the helper. The calling test records the failure
        // and goes on.
        ASSERT_TRUE(record.process.IsValid());
        ASSERT_TRUE(WaitFor([&] { return ProcessHasExited(record.process.fd()); }));
    }

    static uint32_t ReportedPid() {
        std::string text;
        // Waits for the final newline because the file can be seen while the shell is still
        // writing it, and a cut number would look like another process. Empty text converts to 0.
        WaitFor([&] {
            text = ReadTextFile(TestDesktop::Get().Path("pid"));
            return !text.empty() && text.back() == '\n';
        });
        return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    }

    SessionTempDir dir_;
    std::string original_;
    DecryptedCopyList copies_;
    // Three attempts 50 ms apart, so a launch without a window costs about 100 ms of waiting.
    const OpenOptions fast_{3, std::chrono::milliseconds(50)};
};

// The script runs with the copy as "$1", and expected is the copy's whole content afterwards. The
// name becomes part of the test name, so it may hold only letters and digits.
struct EditCase {
    const char* name;
    const char* script;
    const char* expected;
};

class OpenerEdits : public Opener, public ::testing::WithParamInterface<EditCase> {};

// The copy is launched with the default text application; the record holds the launched
// process and the copy's state from before the launch, so that the watcher's scan finds
// the edit, whichever way the application saved it.
TEST_P(OpenerEdits, LaunchedApplicationEditsTheCopyAndIsRecorded) {
    // Set before the launch, which also clears the pid and log files that are read below.
    TestDesktop::Get().SetScript(GetParam().script);
    const std::string copy = dir_ / "notes.txt";
    WriteTextFile(copy, "line one\n");
    struct stat before {};
    ASSERT_EQ(::stat(copy.c_str(), &before), 0);

    DecryptedCopy opened;
    ASSERT_TRUE(OpenFile(original_, copy, copies_, &opened, fast_));
    WaitForExit(opened);

    EXPECT_EQ(opened.processId, ReportedPid());
    EXPECT_NE(opened.processId, 0u);
    EXPECT_EQ(opened.window.window, 0u);  // no window source
    EXPECT_EQ(opened.original.path, original_);
    // "line one\n" is 9 bytes. After the "Once" script the file has 15, so a record taken after
    // the edit would not match.
    EXPECT_EQ(opened.copy.data.size, 9u);  // as it was before the launch
    EXPECT_EQ(ReadTextFile(copy), GetParam().expected);
    // Comparing the whole log shows that there was exactly one launch, by the text application,
    // with the copy's path as its argument.
    EXPECT_EQ(ReadTextFile(TestDesktop::Get().Path("launched.log")), "editor " + copy + "\n");

    ASSERT_EQ(copies_.DecryptedCopyCount(), 1u);
    ASSERT_TRUE(copies_.FindByCopy(copy).has_value());
    // The watcher works on the same list that OpenFile filled. One changed entry is expected even
    // for the script that writes twice, since the list holds one record for the copy.
    CReEncryptWatcher watcher(copies_, nullptr);
    const std::vector<ChangedCopy> changed = watcher.ScanForFileChanges(kChangeLastWrite);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].copy.path, copy);

    // The ended application no longer holds the copy: it counts as released.
    const CopyStatusResult status = CopyStatus(*copies_.FindByCopy(copy));
    EXPECT_TRUE(status.closed);
    EXPECT_GE(status.score, 2u);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    if (std::string(GetParam().name) == "RenamedOver") {
        // mv within one folder is a rename, so the path now names a different inode. The change
        // must be found by path, because the old file itself was not written to.
        EXPECT_NE(st.st_ino, before.st_ino);
    }
}

// Two scripts append to the existing file, one of them in two writes 200 ms apart. The third
// writes a new file beside the copy and moves it over the old one.
INSTANTIATE_TEST_SUITE_P(
    Saves, OpenerEdits,
    ::testing::Values(EditCase{"Once", "printf 'added\\n' >> \"$1\"", "line one\nadded\n"},
                      EditCase{"Twice",
                               "printf 'first\\n' >> \"$1\"; sleep 0.2; printf 'second\\n' >> "
                               "\"$1\"",
                               "line one\nfirst\nsecond\n"},
                      EditCase{"RenamedOver",
                               "printf 'replaced\\n' > \"$1.new\" && mv \"$1.new\" \"$1\"",
                               "replaced\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// While the application runs with the copy open, the copy is locked at launch; the
// window the desktop shows for the process is found on a later attempt and recorded.
TEST_F(Opener, WindowFoundOnALaterAttemptAndCopyHeldAtLaunch) {
    // Descriptor 3 keeps the copy open in the shell while it sleeps. Five attempts 200 ms apart
    // wait at most 800 ms, so the copy should still be held when its status is checked after
    // OpenFile.
    TestDesktop::Get().SetScript("exec 3<\"$1\"; sleep 2");
    const std::string pidFile = TestDesktop::Get().Path("pid");
    SetTopLevelWindowSource([pidFile] {
        std::vector<TopLevelWindow> windows;
        const std::string text = ReadTextFile(pidFile);
        // Until the script has written its complete process id there is no window to offer, so the
        // first attempts can come back empty.
        if (text.empty() || text.back() != '\n') return windows;
        TopLevelWindow w;
        w.window = 0x4200001;
        w.processId = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
        w.visible = true;
        // Spelled in other letter case than the file name, and the record is expected to keep the
        // title as the window shows it.
        w.title = "Notes.TXT - Editor";
        windows.push_back(w);
        return windows;
    });
    const std::string copy = dir_ / "notes.txt";
    WriteTextFile(copy, "text\n");

    DecryptedCopy opened;
    ASSERT_TRUE(OpenFile(original_, copy, copies_, &opened, {5, std::chrono::milliseconds(200)}));
    EXPECT_EQ(opened.window.window, 0x4200001u);
    EXPECT_EQ(opened.window.title, "Notes.TXT - Editor");
    EXPECT_EQ(opened.window.processId, opened.processId);
    EXPECT_TRUE(opened.lockedAtLaunch);
    // The same record gives both answers: not closed while the shell holds the file, and closed
    // once the process has ended.
    EXPECT_FALSE(CopyStatus(opened).closed);
    WaitForExit(opened);
    EXPECT_TRUE(CopyStatus(opened).closed);
}

// While the application runs without a window every attempt is made, one interval apart;
// when nothing can be found (no window source, or the application has ended) the attempts
// end at once.
TEST_F(Opener, AttemptsRunWhileAWindowCanStillAppear) {
    struct Case {
        const char* name;
        bool source;
        const char* script;
        size_t minLines, maxLines;
    } cases[] = {{"running, with a source", true, "sleep 1", 3, 3},
                 {"running, no source", false, "sleep 1", 1, 1},
                 // Alive at the first look, perhaps: then one more look finds it ended.
                 {"ended at once", true, "", 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.source) SetTopLevelWindowSource([] { return std::vector<TopLevelWindow>(); });
        LogCapture log;
        TestDesktop::Get().SetScript(c.script);
        const std::string copy = dir_ / "notes.txt";
        WriteTextFile(copy, "text\n");
        DecryptedCopy opened;
        // Long intervals for the ended case: running them all would log three lines.
        const std::chrono::milliseconds interval(*c.script != '\0' ? 150 : 2000);
        ASSERT_TRUE(OpenFile(original_, copy, copies_, &opened, {3, interval}));
        EXPECT_EQ(opened.window.window, 0u);
        size_t lines = 0;
        for (size_t at = 0; (at = log.Text().find("[CVEVarariSession::OpenFile]* hProcess=", at)) !=
                            std::string::npos;
             ++at)
            ++lines;
        EXPECT_GE(lines, c.minLines);
        EXPECT_LE(lines, c.maxLines);
        WaitForExit(opened);
        copies_.RemoveByCopy(copy);
        SetTopLevelWindowSource(nullptr);
    }
}

// A copy that no application takes is destroyed and not recorded.
TEST_F(Opener, CopyWithoutApplicationIsDestroyed) {
    const std::string copy = dir_ / "blob.vvnone";
    WriteTextFile(copy, std::string("\x00\x01\x02\xff\xfe", 5));
    if (!DefaultApplicationFor(copy).empty()) GTEST_SKIP() << "this system has a handler";
    LogCapture log;
    uint32_t launchError = 0;
    EXPECT_FALSE(OpenFile(original_, copy, copies_, nullptr, fast_, &launchError));
    EXPECT_EQ(launchError, kErrorNoAssociation);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(copies_.DecryptedCopyCount(), 0u);
    EXPECT_TRUE(log.Contains("[CVEVarariSession::OpenFile]* Unable to open file [" + copy +
                             "] by association. [1155]"));
    EXPECT_TRUE(
        log.Contains("[CVEVarariSession::OpenFile]* SecureDelete of [" + copy + "] is SUCCEEDED"));
}

// ---------------------------------------------------------------------------------------
// XML documents

struct FormCase {
    const char* name;
    std::string bytes;
    bool form;
};

// Writes the byte order mark and then pairs each character with a zero byte: "A" becomes 00 41 in
// big-endian and 41 00 in little-endian order. This holds for ASCII input only.
std::string Utf16(const std::string& ascii, bool bigEndian) {
    std::string out = bigEndian ? std::string("\xfe\xff") : std::string("\xff\xfe");
    for (const char c : ascii) {
        if (bigEndian) out.push_back('\0');
        out.push_back(c);
        if (!bigEndian) out.push_back('\0');
    }
    return out;
}

// The marker stands in a processing instruction. The "PlainXml" case below has the same name as
// element text, which must not be enough to make a document a form.
const std::string kFormText =
    "<?xml version=\"1.0\"?>\n<?mso-infoPathSolution solutionVersion=\"1.0\"?>\n<my:form/>";

class FormMarker : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormMarker, IsFoundInTheFirstKilobyteWithZeroBytesDropped) {
    SessionTempDir dir;
    const std::string path = dir / "doc.xml";
    WriteTextFile(path, GetParam().bytes);
    EXPECT_EQ(IsInfoPathForm(path), GetParam().form);
}

// In both UTF-16 cases the marker appears only once the zero bytes are dropped. The last two cases
// differ by a single leading space, which fixes the scan limit to the exact byte.
INSTANTIATE_TEST_SUITE_P(
    Documents, FormMarker,
    ::testing::Values(
        FormCase{"Utf8Form", kFormText, true},
        FormCase{"Utf16LeForm", Utf16(kFormText, false), true},
        FormCase{"Utf16BeForm", Utf16(kFormText, true), true},
        FormCase{"PlainXml", "<?xml version=\"1.0\"?>\n<note>mso-infoPathSolution</note>", false},
        FormCase{"Empty", "", false},
        // The marker ends on the last byte that is read, or one byte later.
        FormCase{
            "MarkerEndsAtTheLimit",
            std::string(kFormMarkerScanBytes - std::string(kFormMarker).size(), ' ') + kFormMarker,
            true},
        FormCase{"MarkerCutByTheLimit",
                 std::string(kFormMarkerScanBytes - std::string(kFormMarker).size() + 1, ' ') +
                     kFormMarker,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormMarkerFile, MissingFileIsNoForm) {
    EXPECT_FALSE(IsInfoPathForm("/nonexistent/vv-test/doc.xml"));
}

// form describes the document and formsRegistered the desktop. role is the application that must
// appear in the launch log for that combination.
struct XmlCase {
    const char* name;
    bool form;
    bool formsRegistered;
    const char* role;
};

class OpenerXml : public Opener, public ::testing::WithParamInterface<XmlCase> {};

// Forms go to the forms application when one is registered; everything else, and forms
// without it, to the web browser. An ".xml" copy takes this way through OpenFile.
TEST_P(OpenerXml, OpensWithTheFormsApplicationOrTheBrowser) {
    TestDesktop::Get().SetScript("");
    // Has to be done before the launch, because it returns only when lookups already see the new
    // state or the wait has failed.
    TestDesktop::Get().SetFormsApplication(GetParam().formsRegistered);
    // The extension is in capitals, so the choice of the XML route must not depend on letter case.
    const std::string copy = dir_ / "Report.XML";
    WriteTextFile(copy, GetParam().form ? kFormText : "<?xml version=\"1.0\"?><a/>");

    DecryptedCopy opened;
    ASSERT_TRUE(OpenFile(original_, copy, copies_, &opened, fast_));
    WaitForExit(opened);
    EXPECT_EQ(opened.processId, ReportedPid());
    EXPECT_EQ(ReadTextFile(TestDesktop::Get().Path("launched.log")),
              std::string(GetParam().role) + " " + copy + "\n");
    EXPECT_EQ(copies_.DecryptedCopyCount(), 1u);
}

// The last case has a forms application available but a plain document, so being registered is not
// sufficient to receive the file.
INSTANTIATE_TEST_SUITE_P(Handlers, OpenerXml,
                         ::testing::Values(XmlCase{"FormWithFormsApp", true, true, "forms"},
                                           XmlCase{"FormWithoutFormsApp", true, false, "browser"},
                                           XmlCase{"PlainXml", false, true, "browser"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Processes and windows

TEST(ProcessLookups, IdAndProgramFileOfAProcess) {
    const ProcessHandle self = ProcessHandle::Open(::getpid());
    EXPECT_EQ(GetProcessIdOf(self), static_cast<uint32_t>(::getpid()));
    // A handle that was never opened gives 0, the value that stands for no process in these
    // lookups.
    EXPECT_EQ(GetProcessIdOf(ProcessHandle()), 0u);

    std::string path;
    ASSERT_TRUE(GetProcessModulePath(static_cast<uint32_t>(::getpid()), &path));
    // /proc/self/exe is a link, so it is resolved to the real program path before the comparison.
    EXPECT_EQ(path, fs::canonical("/proc/self/exe").string());
    EXPECT_FALSE(GetProcessModulePath(0, &path));
    // This number lies far above the highest process id Linux can assign, so no such process can
    // exist.
    EXPECT_FALSE(GetProcessModulePath(0x7ffffff0u, &path));
}

class WindowLookups : public ::testing::Test {
  protected:
    static constexpr uint32_t kOther = 999999;
    void SetUp() override {
        self_ = static_cast<uint32_t>(::getpid());
        // Each row tests one condition: 1 is hidden, 2 belongs to another process, 3 has no title,
        // 4 and 7 lack the file name, and 5 and 6 contain it in different letter case.
        windows_ = {
            {1, 0, 0, self_, false, "hidden notes.txt", "Hidden"},
            {2, 0, 0, kOther, true, "notes.txt - other", "Other"},
            {3, 0, 0, self_, true, "", "Untitled"},
            {4, 0, 0, self_, true, "Main window", "Main"},
            {5, 0, 0, self_, true, "NOTES.txt - Editor", "Doc"},
            {6, 0, 0, self_, true, "Notes.txt (2)", "Doc2"},
            {7, 0, 0, self_, true, "Tools", "Tools"},
        };
        // The list is read again on each lookup, so a test can change windows_ without installing
        // the source anew. The function holds this and must be removed before the fixture is
        // destroyed.
        SetTopLevelWindowSource([this] { return windows_; });
    }
    void TearDown() override { SetTopLevelWindowSource(nullptr); }

    uint32_t self_ = 0;
    std::vector<TopLevelWindow> windows_;
};

TEST_F(WindowLookups, ProcessWindowPrefersTheLastTitleWithTheFileName) {
    WindowRecord record;
    // Windows 5 and 6 both match without regard to case, and the later one wins. Window 1 has the
    // name as well but is not visible.
    EXPECT_EQ(FindProcessWindow(self_, &record, "notes.TXT"), 6u);
    EXPECT_EQ(record.className, "Doc2");
    EXPECT_EQ(record.searchMode, 0u);
    // With no matching title, the first visible window of the process that has a title is taken.
    // That is 4, because 1 is hidden and 3 is untitled.
    EXPECT_EQ(FindProcessWindow(self_, &record, "report.txt"), 4u);
    EXPECT_EQ(FindProcessWindow(self_, &record, ""), 4u);
    EXPECT_EQ(FindProcessWindow(kOther, &record, "x"), 2u);
    EXPECT_EQ(FindProcessWindow(0, &record, "notes.txt"), 0u);
    EXPECT_EQ(FindVisibleProcessWindow(self_), 4u);
    EXPECT_EQ(FindVisibleProcessWindow(12345678), 0u);

    std::string title;
    EXPECT_TRUE(QueryTopLevelWindow(5, &title));
    EXPECT_EQ(title, "NOTES.txt - Editor");
    EXPECT_FALSE(QueryTopLevelWindow(42, &title));
}

TEST_F(WindowLookups, ModuleWindowUsesTheFileNameOnlyAmongSeveral) {
    std::string program;
    ASSERT_TRUE(GetProcessModulePath(self_, &program));
    std::string upper = program;
    // The path is put in capitals to show that programs are compared without regard to letter
    // case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    WindowRecord record;
    EXPECT_EQ(FindModuleWindow(upper, &record, "notes.txt"), 6u);
    // Tells how the window was found: 1 after a search by program, 0 after a search by process.
    EXPECT_EQ(record.searchMode, 1u);
    EXPECT_EQ(record.processId, self_);
    // The bare file name of the program finds nothing, so the lookup needs the full path.
    EXPECT_EQ(FindModuleWindow(fs::path(program).filename().string(), &record, "notes.txt"), 0u);
    EXPECT_EQ(FindModuleWindow("", &record, "notes.txt"), 0u);

    // With one window of the program the file name does not count.
    windows_ = {{8, 0, 0, self_, true, "Main window", "Main"}};
    // Window 8 does not have "notes.txt" in its title, yet it is returned because there is no
    // other window to choose from.
    EXPECT_EQ(FindModuleWindow(program, &record, "notes.txt"), 8u);
}

TEST(WindowLookupsWithoutSource, FindNothing) {
    SetTopLevelWindowSource(nullptr);
    WindowRecord record;
    EXPECT_EQ(FindProcessWindow(static_cast<uint32_t>(::getpid()), &record, "x"), 0u);
    EXPECT_EQ(FindVisibleProcessWindow(static_cast<uint32_t>(::getpid())), 0u);
    EXPECT_FALSE(QueryTopLevelWindow(1, nullptr));
    EXPECT_EQ(record.window, 0u);
    DecryptedCopy copy;
    copy.processId = static_cast<uint32_t>(::getpid());
    EXPECT_FALSE(BringCopyToFront(copy));

    // No X server to ask (Wayland, offscreen): nothing is installed.
    zkafe::test::ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_FALSE(InstallX11WindowSource());
    EXPECT_FALSE(HasTopLevelWindowSource());
}

// ---------------------------------------------------------------------------------------
// The X server's window list, with real X clients on a private Xvfb display

// An Xvfb server on a free display number, ended when the object goes.
class XvfbServer {
  public:
    XvfbServer() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb",    "-displayfd", fd,           "-nolisten", "tcp",
                                         "-screen", "0",          "640x480x24", "-noreset"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XvfbServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// A client of the display that watches the root window: the activation requests sent to
// it, the stacking order of its children and the input focus.
class XObserver {
  public:
    explicit XObserver(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        const char* name = "_NET_ACTIVE_WINDOW";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
        activeWindow_ = atom->atom;
        std::free(atom);
        xcb_flush(connection_);
    }
    ~XObserver() { xcb_disconnect(connection_); }

    // Waits for an activation request for window.
    bool SawActivationOf(uint32_t window) {
        return WaitFor([&] {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const bool match =
                    (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                    reinterpret_cast<xcb_client_message_event_t*>(event)->type == activeWindow_ &&
                    reinterpret_cast<xcb_client_message_event_t*>(event)->window == window;
                std::free(event);
                if (match) return true;
            }
            return false;
        });
    }

    // The topmost child of the root.
    uint32_t Topmost() {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        const int count = xcb_query_tree_children_length(tree);
        const uint32_t top = count > 0 ? xcb_query_tree_children(tree)[count - 1] : 0;
        std::free(tree);
        return top;
    }

    uint32_t Focus() {
        xcb_get_input_focus_reply_t* focus =
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const uint32_t window = focus != nullptr ? focus->focus : 0;
        std::free(focus);
        return window;
    }

  private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t activeWindow_ = 0;
};

class OpenerX11 : public Opener {
  protected:
    void SetUp() override {
        Opener::SetUp();
        if (server_.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
        display_ = std::make_unique<zkafe::test::ScopedEnv>("DISPLAY", server_.display());
        ASSERT_TRUE(InstallX11WindowSource());
    }
    void TearDown() override {
        UninstallX11WindowSource();
        display_.reset();
        Opener::TearDown();
    }

    // Starts another window and waits until it is mapped; its id.
    uint32_t StartOtherWindow(const std::string& title) {
        FILE* out =
            ::popen(("exec " + std::string(VV_TEST_X_WINDOW) + " '" + title + "'").c_str(), "r");
        if (out == nullptr) return 0;
        others_.push_back(out);
        unsigned window = 0;
        int pid = 0;
        if (std::fscanf(out, "mapped %u %d", &window, &pid) != 2) return 0;
        otherPids_.push_back(pid);
        return window;
    }

    ~OpenerX11() override {
        for (const pid_t pid : otherPids_) ::kill(pid, SIGTERM);
        for (FILE* out : others_) ::pclose(out);
    }

    XvfbServer server_;
    std::unique_ptr<zkafe::test::ScopedEnv> display_;
    std::vector<FILE*> others_;
    std::vector<pid_t> otherPids_;
};

// The launched application's window is found as soon as it is mapped and recorded; Bring
// to front raises it above a window mapped later, focuses it and asks the window manager
// to activate it; once the application has ended there is nothing to raise.
TEST_F(OpenerX11, LaunchedApplicationsWindowIsFoundAndBroughtToTheFront) {
    TestDesktop::Get().SetScript(std::string("exec 3<\"$1\"; exec ") + VV_TEST_X_WINDOW +
                                 " \"$(basename \"$1\") - Test editor\"");
    const std::string copy = dir_ / "notes.txt";
    WriteTextFile(copy, "text\n");

    DecryptedCopy opened;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(OpenFile(original_, copy, copies_, &opened));
    const auto took = std::chrono::steady_clock::now() - start;
    RecordProperty(
        "open_to_window_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ASSERT_NE(opened.window.window, 0u);
    EXPECT_EQ(opened.processId, ReportedPid());
    EXPECT_EQ(opened.window.processId, opened.processId);
    EXPECT_EQ(opened.window.title, "notes.txt - Test editor");
    EXPECT_EQ(opened.window.className, "VvTestWindow");
    std::string title;
    EXPECT_TRUE(QueryTopLevelWindow(opened.window.window, &title));
    EXPECT_EQ(title, "notes.txt - Test editor");

    XObserver observer(server_.display());
    const uint32_t other = StartOtherWindow("Another program");
    ASSERT_NE(other, 0u);
    ASSERT_EQ(observer.Topmost(), other);
    EXPECT_EQ(FindVisibleProcessWindow(opened.processId), opened.window.window);

    EXPECT_TRUE(BringCopyToFront(opened));
    EXPECT_TRUE(observer.SawActivationOf(static_cast<uint32_t>(opened.window.window)));
    EXPECT_EQ(observer.Topmost(), opened.window.window);
    EXPECT_EQ(observer.Focus(), opened.window.window);

    // Without the recorded window the process's first window is raised.
    DecryptedCopy byProcess = opened;
    byProcess.window = {};
    ASSERT_TRUE(StartOtherWindow("Yet another") != 0);
    EXPECT_TRUE(BringCopyToFront(byProcess));
    EXPECT_EQ(observer.Topmost(), opened.window.window);

    ASSERT_EQ(::kill(static_cast<pid_t>(opened.processId), SIGTERM), 0);
    WaitForExit(opened);
    ASSERT_TRUE(WaitFor([&] { return !QueryTopLevelWindow(opened.window.window, nullptr); }));
    EXPECT_FALSE(BringCopyToFront(opened));
}

}  // namespace
