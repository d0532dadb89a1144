// The cipher session's operations on real files: a temporary folder stands for the drive,
// others for the user's folders and the private temporary folder; the dialogs and boxes
// answer from a script; the engine encrypts and decrypts for real.
#include "session/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/agent.h"
#include "app/app_module.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "layered/reader.h"
#include "platform/file.h"
#include "platform/mounts.h"
#include "platform/winerror.h"
#include "scripted_ui.h"
#include "session/batch_errors.h"
#include "session/file_attributes.h"
#include "session/file_delete.h"
#include "session_test_support.h"
#include "support/stick_volume.h"

namespace fs = std::filesystem;

namespace {

// Default password of Container and Decrypted, and the one most scripted dialogs give. A test that
// needs the engine to be unable to open a container makes it under a different password instead.
constexpr const char* kPassword = "Session-Pass-42";

// Launches nothing: records each copy as the opener would (without a process) and answers
// the window lookups as told.
class RecordingLauncher : public ICopyLauncher {
  public:
    // Stands in for the real opener on both outcomes. A success adds a pair to opened and a record
    // to the session's list; a failure does neither and reports its code through launchError, so a
    // test can tell the two apart by DecryptedCopyCount as well as by the boxes. The lock covers
    // this method alone: tests set failWith and read opened without it, so they must do that while
    // no open is running.
    bool OpenFile(const std::string& originalPath, const std::string& copyPath,
                  DecryptedCopyList& copies, uint32_t* launchError) override {
        std::lock_guard guard(lock_);
        if (failWith != 0) {
            // As the opener does for a failed launch: the copy goes at once.
            SecureDelete(copyPath);
            *launchError = failWith;
            return false;
        }
        opened.emplace_back(originalPath, copyPath);
        DecryptedCopy record;
        record.original.path = originalPath;
        GetFileAttributeData(originalPath, &record.original.data);
        record.copy.path = copyPath;
        GetFileAttributeData(copyPath, &record.copy.data);
        // Added last, once the data of both files have been read. The size and times stored here
        // are the baseline that ScanForFileChanges later compares the copy with, so a record
        // without them would make an untouched copy look changed.
        copies.AddDecryptedCopy(record);
        return true;
    }
    // The path is noted even when the answer is false, so a test can see that raising the window
    // was tried. A false answer makes the session show kIdsAlreadyOpen; a true one keeps it
    // silent.
    bool BringToFront(const DecryptedCopy& record) override {
        raised.push_back(record.original.path);
        return raiseAnswer;
    }

    // Pairs of container path and copy path, in launch order. CopyLifeTest::Open takes the copy's
    // path from the last pair.
    std::vector<std::pair<std::string, std::string>> opened;
    std::vector<std::string> raised;
    // False stands for an application whose window could not be found, which is the case where the
    // user needs a box.
    bool raiseAnswer = false;
    uint32_t failWith = 0;  // the launch error to fail every launch with

  private:
    std::mutex lock_;
};

// True when none of the three write bits is set: 0444 & 0222 is 0, while 0644 & 0222 leaves 0200.
// The mode is read instead of trying to write, because root may write to a 0444 file. A missing
// file gives false, so a negative check needs a check of the content beside it.
bool IsReadOnly(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// Fixture with a real session on three real folders below one root. The application object, the
// logger and the engine's password list are shared by the whole process, so SetUp puts them into a
// known state and tests of this fixture cannot run side by side in one process.
class SessionTest : public ::testing::Test {
  protected:
    // GoogleTest runs this once for each suite, and the derived fixtures inherit it. In one
    // process the two initialisations are therefore repeated and have to succeed again each time.
    static void SetUpTestSuite() {
        zkafe::lfs::LfsDllInitialize();
        ASSERT_EQ(zkafe::Initialize(), 0u);
    }

    void SetUp() override {
        drive_ = root_ / "drive";
        outside_ = root_ / "outside";
        tmp_ = root_ / "tmp";
        for (const std::string& dir : {drive_, outside_, tmp_}) fs::create_directories(dir);
        // Redirected before the session is made, so that code reading TMPDIR from here on finds
        // the test's own folder and not the machine's. ScopedEnv is kept as a member so that the
        // setting lasts for the whole test.
        tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_);
        // The second argument marks the drive as read-only. Drive and format are set again for
        // each test because they outlive a session: the layered-format test switches flatFormat
        // off and leaves it so.
        theApp.SetDrive(drive_, false);
        theApp.flatFormat = true;
        theApp.fixedPrincipal = false;
        // A password left over from another test would let the engine open containers that this
        // test expects to stay closed until a dialog supplies the password.
        zkafe::ClearPasswords();
        ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
        session_ = std::make_unique<CVEVarariSession>();
        // The session gets a pointer to a member of the fixture, so launcher_ must outlive it.
        // CrashAndStartAgain makes a new session and has to set the launcher again.
        session_->SetCopyLauncher(&launcher_);
    }

    void TearDown() override {
        // The session goes first, while its drive and temporary folder still exist and before the
        // process-wide state it works with is reset.
        session_.reset();
        zkafe::ClearPasswords();
        theApp.SetDrive(drive_, false);
        // Read-only files and folders must not stop the clean-up of the folder.
        std::error_code ec;
        // A folder is entered by the increment that follows its visit, so making it 0700 in the
        // loop body comes in time for the walk to go down into it. The error code overloads keep
        // an unreadable entry from throwing out of TearDown.
        for (auto it = fs::recursive_directory_iterator(root_.path(), ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            ::chmod(it->path().c_str(), it->is_directory() ? 0700 : 0600);
        }
    }

    // A plain file with text (its folders made).
    std::string Plain(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        WriteTextFile(path, text);
        return path;
    }

    // A flat container of text at path, under password; the engine's list is left empty.
    std::string Container(const std::string& path, const std::string& text,
                          const char* password = kPassword) {
        // The source lies directly below the root, outside both the drive and the user's folder,
        // so tests that walk or count those folders do not meet it. The serial number gives every
        // call a name of its own.
        const std::string plain = root_ / ("plain-" + std::to_string(++serial_));
        Plain(plain, text);
        fs::create_directories(fs::path(path).parent_path());
        // The engine answers 1 for success. EXPECT is used and not ASSERT because GoogleTest's
        // fatal assertions can be used only in functions that return void, and this one returns
        // the path.
        EXPECT_EQ(zkafe::ZkFsEncryptFile(plain.c_str(), path.c_str(), password, nullptr, nullptr,
                                         nullptr, false),
                  1);
        fs::remove(plain);
        // With the list empty, the session can open the container only after a dialog or the test
        // itself supplies the password. The call clears passwords added earlier too, so a test
        // that calls AddPassword itself does so after its last container is made.
        zkafe::ClearPasswords();
        return path;
    }

    // The plain text of a container (empty when it does not decrypt with password).
    std::string Decrypted(const std::string& container, const char* password = kPassword) {
        // The file is decrypted beside the test's folders, not in them, so that looking at a
        // container does not change what a later check of the drive or the user's folder sees.
        const std::string out = root_ / ("out-" + std::to_string(++serial_));
        // The password stays in the engine's list after the call. Steps that are meant to start
        // with an empty list have to come before the first use of this helper, or after a
        // ClearPasswords.
        zkafe::AddPassword(password);
        bool hasPassword = false;
        uint16_t algorithm = 0;
        // The container's own header decides which decryptor runs: 1 from IsZkFsFile means the
        // flat format, and everything else is tried as the layered one. The same helper therefore
        // serves tests of both formats without being told which was written.
        const bool ok =
            zkafe::IsZkFsFile(container.c_str(), &hasPassword, &algorithm) == 1
                ? zkafe::ZkFsDecryptFile(container.c_str(), out.c_str(), nullptr, nullptr, nullptr,
                                         true) != 0
                : zkafe::LayeredDecryptFile(container.c_str(), out.c_str(), nullptr, nullptr, true);
        const std::string text = ok ? ReadTextFile(out) : std::string();
        fs::remove(out);
        return text;
    }

    // The data are a snapshot taken at the call. An entry made before a later write keeps the old
    // size and time, so tests make it at the moment whose state they want to hand over.
    static FileEntry Entry(const std::string& path) {
        FileEntry entry{path, {}};
        GetFileAttributeData(path, &entry.data);
        return entry;
    }

    // The path ends with a slash: callers append relative names such as docs/deep/a.txt straight
    // to it, and compare the result with the path the session gave the launcher.
    std::string TempFolder() { return theApp.GetTempFolderPath(); }

    // Members are destroyed in reverse order, which matters here: the session goes before the
    // launcher, the user interface and the log capture it reports to, and the root folder goes
    // last, after everything that may still use files in it.
    SessionTempDir root_;
    std::string drive_, outside_, tmp_;
    std::unique_ptr<ScopedEnv> tmpdir_;
    LogCapture log_{125};
    ScriptedUserInterface ui_;
    RecordingLauncher launcher_;
    std::unique_ptr<CVEVarariSession> session_;
    int serial_ = 0;
};

// ---- Estimates and space ----------------------------------------------------------------

TEST(SessionEstimate, ScalesEachFileByMode) {
    struct Row {
        uint64_t size;
        CVEVarariSession::SizeMode mode;
        uint64_t expected;
    };
    // 1,000,000 × 1.1 + 102400 and 1,100,000 ÷ 1.1 in double precision, truncated.
    const Row rows[] = {
        {1000000, CVEVarariSession::SizeMode::kEncrypt, 1202400},
        {1100000, CVEVarariSession::SizeMode::kDecrypt, 999999},
        {0, CVEVarariSession::SizeMode::kEncrypt, 102400},
        {12345, CVEVarariSession::SizeMode::kPlain, 12345},
    };
    // An empty file still reserves 0 × 1.1 + 102400 = 102400 bytes for encryption, and a plain
    // size passes through unchanged. The decrypt row gives 999999 and not 1000000, because the
    // quotient falls just below the whole number and is cut off; a change to rounding or integer
    // arithmetic would fail here.
    for (const Row& row : rows) {
        EXPECT_EQ(CVEVarariSession::EstimateFileSize(row.size, row.mode), row.expected) << row.size;
    }
}

// Two entries are given but three files are counted: the folder contributes d/a and d/sub/b, and
// the folders themselves add neither to the count nor to the size.
TEST_F(SessionTest, EstimateWalksFoldersAndCountsFilesOnly) {
    Plain(outside_ + "/d/a", std::string(1000, 'a'));
    Plain(outside_ + "/d/sub/b", std::string(10, 'b'));
    Plain(outside_ + "/c", "");
    uint32_t count = 0;
    const uint64_t total =
        CVEVarariSession::EstimateTotalSize({Entry(outside_ + "/d"), Entry(outside_ + "/c")},
                                            CVEVarariSession::SizeMode::kEncrypt, &count);
    EXPECT_EQ(count, 3u);
    // The total is a sum of separate estimates, so the fixed part is added once per file: 103500 +
    // 102411 + 102400 = 308311. Estimating the 1010 bytes in one piece would give only 103511.
    EXPECT_EQ(total,
              CVEVarariSession::EstimateFileSize(1000, CVEVarariSession::SizeMode::kEncrypt) +
                  CVEVarariSession::EstimateFileSize(10, CVEVarariSession::SizeMode::kEncrypt) +
                  102400u);
}

TEST_F(SessionTest, SpaceShortfallShowsTheAmountsAndFails) {
    const uint64_t available = CVEVarariSession::FreeBytesAvailable(drive_);
    ASSERT_GT(available, 0u);
    // A folder that does not exist yet is asked about through its nearest existing one
    // (other programs may write to the same file system meanwhile: near, not equal).
    EXPECT_NEAR(static_cast<double>(CVEVarariSession::FreeBytesAvailable(drive_ + "/not/yet")),
                static_cast<double>(available), 512.0 * 1048576);
    EXPECT_TRUE(session_->IsEnoughFreeSpaceOnDestinationDrive(ui_, drive_, 1));
    // No file system can offer this many bytes, so the shortfall is certain without filling a
    // disk. The one box counted below also shows that the successful check before it was silent.
    EXPECT_FALSE(session_->IsEnoughFreeSpaceOnDestinationDrive(ui_, drive_, UINT64_MAX));
    ASSERT_EQ(ui_.boxes().size(), 1u);
    EXPECT_EQ(ui_.boxes()[0].stringId, kIdsNotEnoughSpace);
    // The largest 64-bit value must appear as an unsigned number; formatted as signed it would
    // read -1.
    EXPECT_NE(ui_.boxes()[0].text.find("Required 18446744073709551615 bytes"), std::string::npos)
        << ui_.boxes()[0].text;
    EXPECT_TRUE(
        log_.Contains("[CVEVarariSession::IsEnoughFreeSpaceOnDestinationDrive]* Existing "
                      "space ["));
}

// Mounting needs privileges that many test machines do not give, so a failed mount skips the test
// and does not fail it.
TEST_F(SessionTest, EncryptRefusedOnAFullDrive) {
    const std::string small = root_ / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    // The destructor unmounts on every way out of the test, including a failed ASSERT, which
    // returns early. It runs before TearDown and before the root folder is removed; MNT_DETACH
    // lets it work even if something still has the volume in use.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    theApp.SetDrive(small, false);
    // One million bytes need 1000000 × 1.1 + 102400 = 1202400 on the drive, far more than the 256
    // KiB volume offers. The refusal must come from the estimate, before a job starts, hence no
    // progress run and no partial file below.
    const std::string big = Plain(outside_ + "/big", std::string(1000000, 'x'));

    EXPECT_FALSE(session_->EncryptFiles(ui_, kPassword, small, {Entry(big)}, false));
    ASSERT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsNotEnoughSpace});
    EXPECT_NE(ui_.boxes()[0].text.find("Required 1202400 bytes"), std::string::npos);
    EXPECT_TRUE(ui_.progressRuns().empty());
    EXPECT_FALSE(fs::exists(small + "/big"));
}

// ---- Adding files -----------------------------------------------------------------------

TEST_F(SessionTest, AddFilesEncryptsFilesAndFoldersUnderTheDestination) {
    const std::string a = Plain(outside_ + "/a.txt", "alpha");
    Plain(outside_ + "/dir/b.txt", "bravo");
    Plain(outside_ + "/dir/sub/c.txt", "charlie");
    ::chmod(a.c_str(), 0444);
    fs::create_directories(drive_ + "/target");
    // One file and one folder are chosen. The file lands directly in the destination, while the
    // folder keeps its own name there: outside/dir/sub/c.txt becomes target/dir/sub/c.txt.
    ui_.ScriptAddFiles(kIdOk, {Entry(a), Entry(outside_ + "/dir")}, kPassword);

    ASSERT_TRUE(session_->AddFiles(ui_, drive_ + "/target"));

    EXPECT_EQ(Decrypted(drive_ + "/target/a.txt"), "alpha");
    EXPECT_EQ(Decrypted(drive_ + "/target/dir/b.txt"), "bravo");
    EXPECT_EQ(Decrypted(drive_ + "/target/dir/sub/c.txt"), "charlie");
    // The source's 0444 mark is carried over to its container, and the neighbour without the mark
    // stays writable, so the mark is taken from each file and not set for the whole job.
    EXPECT_TRUE(IsReadOnly(drive_ + "/target/a.txt"));
    EXPECT_FALSE(IsReadOnly(drive_ + "/target/dir/b.txt"));
    EXPECT_TRUE(fs::exists(a)) << "the plain source stays";
    EXPECT_TRUE(ui_.boxes().empty());
    ASSERT_EQ(ui_.progressRuns().size(), 1u);
    EXPECT_EQ(ui_.progressRuns()[0].titleId, kIdsEncrypting);
    EXPECT_EQ(ui_.progressRuns()[0].count, 3u);
    // Indices count files and not chosen entries: the folder's two files follow the single file as
    // 1 and 2. CancelProgressAtFile uses the same numbering.
    EXPECT_EQ(ui_.progressRuns()[0].indices, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_TRUE(log_.Contains("[CVEVarariSession::EncryptFileHelper]* Added file [" + drive_ +
                              "/target/a.txt] from [" + a + "]"));
}

TEST_F(SessionTest, AddFilesCancelledOrIntoAnEncryptedFolderDoesNothing) {
    const std::string a = Plain(outside_ + "/a.txt", "alpha");
    EXPECT_FALSE(session_->AddFiles(ui_, drive_));  // the dialog is not scripted: Cancel
    EXPECT_EQ(ui_.dialogs(), std::vector<std::string>{"AddFiles"});

    // A destination the file system encrypts is refused before any dialog.
    session_->SetAttributeHookForTesting([&](const std::string& path, FileAttributeData* data) {
        // The comparison is exact and drive_ has no trailing slash, while AddFiles is given one
        // below. The bit is therefore seen only if the session strips the slash before it asks for
        // the attributes.
        if (path == drive_) data->attributes |= zkplat::kFileAttributeEncrypted;
    });
    ui_.ScriptAddFiles(kIdOk, {Entry(a)}, kPassword);
    EXPECT_FALSE(session_->AddFiles(ui_, drive_ + "/"));
    // Still the one dialog of the cancelled call, so the refusal came first and the scripted
    // answer was not used up.
    EXPECT_EQ(ui_.dialogs().size(), 1u);
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsEfsDestination});
    EXPECT_TRUE(log_.Contains("Destination directory [" + drive_ + "] is encrypted."));
    EXPECT_FALSE(fs::exists(drive_ + "/a.txt"));
}

// Container has emptied the engine's password list, so success here shows that containers already
// on the drive are transferred as they are. The last argument of AddFilesFrom chooses between copy
// (false) and move (true).
TEST_F(SessionTest, PastingContainersOfTheDriveCopiesOrMovesThemWithoutAPassword) {
    fs::create_directories(drive_ + "/to");
    const std::string copied = Container(drive_ + "/from/copied.txt", "copied text");
    const std::string moved = Container(drive_ + "/from/moved.txt", "moved text");

    EXPECT_TRUE(session_->AddFilesFrom(ui_, drive_ + "/to", {Entry(copied)}, false));
    EXPECT_TRUE(session_->AddFilesFrom(ui_, drive_ + "/to", {Entry(moved)}, true));

    EXPECT_TRUE(ui_.dialogs().empty()) << "no plain file, no password asked";
    EXPECT_TRUE(ui_.boxes().empty());
    // The raw bytes are compared, not the decrypted text, so the copy has to be the same container
    // and not a fresh encryption of the same content.
    EXPECT_EQ(ReadTextFile(drive_ + "/to/copied.txt"), ReadTextFile(copied));
    EXPECT_TRUE(fs::exists(copied));
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_EQ(Decrypted(drive_ + "/to/moved.txt"), "moved text");
    EXPECT_TRUE(log_.Contains("[CVEVarariSession::CopyFileHelper]* Copied file [" + copied + "]"));
    EXPECT_TRUE(log_.Contains("[CVEVarariSession::CopyFileHelper]* Moved file [" + moved + "]"));
}

// A copy (not a move) into the container's own folder lands beside it under a free name.
TEST_F(SessionTest, CopyingAContainerIntoItsOwnFolderMakesACopyBesideIt) {
    const std::string file = Container(drive_ + "/here/doc.txt", "text");
    const std::string before = ReadTextFile(file);
    ASSERT_TRUE(session_->AddFilesFrom(ui_, drive_ + "/here", {Entry(file)}, false));
    ASSERT_TRUE(session_->AddFilesFrom(ui_, drive_ + "/here", {Entry(file)}, false));
    EXPECT_TRUE(ui_.boxes().empty()) << ui_.boxes()[0].text;
    EXPECT_EQ(ReadTextFile(file), before);
    // The free name is made by putting the addition before the extension, and the second copy
    // counts on from the first: doc (copy).txt, then doc (copy 2).txt.
    EXPECT_EQ(Decrypted(drive_ + "/here/doc (copy).txt"), "text");
    EXPECT_EQ(Decrypted(drive_ + "/here/doc (copy 2).txt"), "text");
}

// Moving a file onto itself has no sensible result, so it is refused, whereas a copy into the same
// folder finds a free name. The call still returns true: it tells that the job was run, not that
// each file succeeded.
TEST_F(SessionTest, PastingAContainerOntoItsOwnFolderIsRefused) {
    const std::string file = Container(drive_ + "/here/doc.txt", "text");
    const std::string before = ReadTextFile(file);
    ASSERT_TRUE(session_->AddFilesFrom(ui_, drive_ + "/here", {Entry(file)}, true));
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsSameSourceAndTarget});
    EXPECT_NE(ui_.boxes()[0].text.find(file), std::string::npos);
    EXPECT_EQ(ReadTextFile(file), before);
    EXPECT_TRUE(log_.Contains("[CVEVarariSession::CheckIfTheSameEncryptedFile]* Cannot move [" +
                              file + "]: The source and destination file names are the same"));
}

TEST_F(SessionTest, PastingAPlainFileAsksForAPasswordFirst) {
    const std::string plain = Plain(outside_ + "/p.txt", "plain text");
    // No answer is scripted yet, so the password dialog is cancelled and the whole paste returns
    // false with nothing written.
    EXPECT_FALSE(session_->AddFilesFrom(ui_, drive_, {Entry(plain)}, false));  // cancelled
    EXPECT_FALSE(fs::exists(drive_ + "/p.txt"));

    ui_.ScriptSelectPassword(kIdOk, kPassword);
    // Here the folder is pasted, not the file, and the password is asked all the same, so plain
    // files inside folders are looked for before the job starts. The two dialogs counted below are
    // this one and the cancelled one.
    EXPECT_TRUE(session_->AddFilesFrom(ui_, drive_, {Entry(outside_)}, true));
    EXPECT_EQ(ui_.dialogs(), (std::vector<std::string>{"SelectPassword", "SelectPassword"}));
    EXPECT_EQ(Decrypted(drive_ + "/outside/p.txt"), "plain text");
    EXPECT_TRUE(fs::exists(plain)) << "a plain file is encrypted, never moved";
}

// Both marked files carry the same encrypted-file bit, and only one can be opened, so what
// separates the outcomes is whether the file can be read and not the bit itself.
TEST_F(SessionTest, AFileTheUserCannotDecryptEndsTheJob) {
    // A socket cannot be opened for reading, so the file-system encryption check finds it
    // unreadable; the hook gives it the encrypted-file bit that fscrypt would.
    const std::string locked = outside_ + "/locked";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array and strcpy also writes the terminating zero, so the path
    // must be strictly shorter. With a deep temporary folder the test stops here and does not
    // write past the array.
    ASSERT_LT(locked.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, locked.c_str());
    // Binding creates the socket's file, and it stays after the descriptor is closed. Opening such
    // a file fails for root as well, which removing its permission bits would not achieve.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    const std::string readable = Plain(outside_ + "/readable", "can be read");
    const std::string later = Plain(outside_ + "/later", "never reached");
    session_->SetAttributeHookForTesting([&](const std::string& path, FileAttributeData* data) {
        if (path == locked || path == readable) data->attributes |= zkplat::kFileAttributeEncrypted;
    });

    // A protected file the user can read is encrypted as any other.
    ASSERT_TRUE(session_->EncryptFiles(ui_, kPassword, drive_, {Entry(readable)}, false));
    EXPECT_EQ(Decrypted(drive_ + "/readable"), "can be read");
    // True although nothing was encrypted: the job ran and ended itself at the unreadable file.
    // The file after it in the list shows that the job stopped and did not just skip one entry.
    ASSERT_TRUE(
        session_->EncryptFiles(ui_, kPassword, drive_, {Entry(locked), Entry(later)}, false));
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsEfsSource});
    EXPECT_NE(ui_.boxes()[0].text.find("[" + locked + "]"), std::string::npos);
    EXPECT_FALSE(fs::exists(drive_ + "/later"));
    EXPECT_TRUE(log_.Contains("[CVEVarariSession::CheckIfSourceFileIsDecryptableEFS]* File [" +
                              locked + "] will not be encrypted"));
}

TEST_F(SessionTest, OverwriteQuestionDecidesTheJob) {
    const std::string x = Plain(outside_ + "/x", "new x");
    const std::string y = Plain(outside_ + "/y", "new y");
    // What lies on the drive is ordinary text and not a container; the question is asked for
    // whatever already has the name.
    Plain(drive_ + "/x", "old x");

    ui_.Script({kIdNo});
    ASSERT_TRUE(session_->EncryptFiles(ui_, kPassword, drive_, {Entry(x), Entry(y)}, false));
    EXPECT_EQ(ReadTextFile(drive_ + "/x"), "old x");
    EXPECT_FALSE(fs::exists(drive_ + "/y")) << "declining ends the job at that file";
    EXPECT_TRUE(
        log_.Contains("[CVEVarariSession::AskIfOverwriteNeeded]* This folder already "
                      "contains a file named [" +
                      drive_ + "/x]. User canceled owerwrite"));

    // The No was used up by the first job, so this Yes is the next answer. In this run only x
    // exists on the drive, so y is added without a question and the two jobs together show two
    // boxes.
    ui_.Script({kIdYes});
    ASSERT_TRUE(session_->EncryptFiles(ui_, kPassword, drive_, {Entry(x), Entry(y)}, false));
    EXPECT_EQ(Decrypted(drive_ + "/x"), "new x");
    EXPECT_EQ(Decrypted(drive_ + "/y"), "new y");
    EXPECT_EQ(ui_.BoxIds(), (std::vector<uint32_t>{kIdsOverwriteQuestion, kIdsOverwriteQuestion}));
}

TEST_F(SessionTest, LayeredFormatIsWrittenWhenChosenAndCountsAsPlain) {
    theApp.flatFormat = false;
    const std::string a = Plain(outside_ + "/a", "layered text");
    ASSERT_TRUE(session_->EncryptFiles(ui_, kPassword, drive_, {Entry(a)}, false));
    bool hasPassword = false;
    uint16_t algorithm = 0;
    // IsZkFsFile answers 0 for the layered format. Decrypted sees the same answer and takes its
    // other branch, which is how the next check can read the text.
    EXPECT_EQ(zkafe::IsZkFsFile((drive_ + "/a").c_str(), &hasPassword, &algorithm), 0);
    EXPECT_EQ(Decrypted(drive_ + "/a"), "layered text");
    EXPECT_FALSE(CVEVarariSession::IsEncryptedFile(drive_ + "/a", false));
}

// ---- Extracting -------------------------------------------------------------------------

TEST_F(SessionTest, ExtractExpandsFoldersAndKeepsReadOnlyMarks) {
    const std::string a = Container(drive_ + "/docs/a.txt", "alpha");
    const std::string b = Container(drive_ + "/docs/sub/b.txt", "bravo");
    Plain(drive_ + "/docs/plain.txt", "not a container");
    const std::string ro = Container(drive_ + "/ro.txt", "read only");
    ::chmod(ro.c_str(), 0444);
    const std::string out = outside_ + "/out";
    fs::create_directories(out);
    ui_.ScriptDecryptFiles(kIdOk, out, kPassword);

    ASSERT_TRUE(session_->ExtractFiles(ui_, {Entry(drive_ + "/docs"), Entry(ro)}));

    // The order in which a folder walk yields names is up to the file system, so the list is
    // sorted before it is compared.
    std::vector<std::string> given;
    for (const FileEntry& e : ui_.decryptFilesGiven()) given.push_back(e.path);
    std::sort(given.begin(), given.end());
    // The dialog gets the containers themselves: the folder is already expanded and plain.txt
    // filtered out. It therefore tries the password on real containers only.
    EXPECT_EQ(given, (std::vector<std::string>{a, b, ro}));
    EXPECT_EQ(ReadTextFile(out + "/a.txt"), "alpha");
    // Extracting flattens folders: docs/sub/b.txt arrives as b.txt directly in the chosen folder.
    // The clipboard copy differs, as it keeps the folder names.
    EXPECT_EQ(ReadTextFile(out + "/b.txt"), "bravo");
    EXPECT_EQ(ReadTextFile(out + "/ro.txt"), "read only");
    EXPECT_TRUE(IsReadOnly(out + "/ro.txt"));
    EXPECT_FALSE(IsReadOnly(out + "/a.txt"));
    EXPECT_FALSE(fs::exists(out + "/plain.txt"));
    // Filled through the dialog, which remembers a password once it has opened one of the files.
    // The session hands its own list and folder to the dialog by reference, so both survive for
    // the next one.
    EXPECT_EQ(session_->rememberedPasswords, std::vector<std::string>{kPassword});
    EXPECT_EQ(session_->lastDecryptFolder, out);
    ASSERT_EQ(ui_.progressRuns().size(), 1u);
    EXPECT_EQ(ui_.progressRuns()[0].titleId, kIdsDecrypting);
    EXPECT_EQ(ui_.progressRuns()[0].count, 3u);
    EXPECT_TRUE(log_.Contains("[CVEVarariSession::DecryptFileW]* Decrypted file [" + ro +
                              "] into [" + out + "/ro.txt]"));
}

// The container itself is writable, unlike ro.txt in the test that keeps read-only marks, so the
// mark on the extracted file can come only from the drive's read-only flag.
TEST_F(SessionTest, ExtractOnAReadOnlyDriveMakesEveryCopyReadOnly) {
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    theApp.SetDrive(drive_, true);
    ui_.ScriptDecryptFiles(kIdOk, outside_, kPassword);
    ASSERT_TRUE(session_->ExtractFiles(ui_, {Entry(a)}));
    EXPECT_EQ(ReadTextFile(outside_ + "/a.txt"), "alpha");
    EXPECT_TRUE(IsReadOnly(outside_ + "/a.txt"));
}

// An empty selection and one that holds no container both return false before the dialog, so the
// user is not asked for a destination with nothing to put there.
TEST_F(SessionTest, ExtractWithoutContainersShowsNothing) {
    const std::string plain = Plain(drive_ + "/docs/plain.txt", "plain");
    EXPECT_FALSE(session_->ExtractFiles(ui_, {}));
    EXPECT_FALSE(session_->ExtractFiles(ui_, {Entry(drive_ + "/docs"), Entry(plain)}));
    EXPECT_TRUE(ui_.dialogs().empty());
    EXPECT_TRUE(ui_.progressRuns().empty());
}

// The container has a password nobody supplies and the engine's list is empty, so decryption has
// to fail inside the job. The call still returns true, the box names the file that could not be
// made, and no partial file stays under that name.
TEST_F(SessionTest, DecryptFailureShowsTheTarget) {
    const std::string a = Container(drive_ + "/a.txt", "alpha", "Other-Pass-77");
    ui_.ScriptDecryptFiles(kIdOk, outside_);  // no password: the engine cannot open it
    ASSERT_TRUE(session_->ExtractFiles(ui_, {Entry(a)}));
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsDecryptFailed});
    EXPECT_NE(ui_.boxes()[0].text.find(outside_ + "/a.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(outside_ + "/a.txt"));
    EXPECT_TRUE(log_.Contains("[CVEVarariSession::DecryptFileW]* Cannot decrypt file [" + a + "]"));
}

// ---- Clipboard --------------------------------------------------------------------------

TEST_F(SessionTest, ClipboardDecryptionChecksOrDecrypts) {
    const std::string a = Container(drive_ + "/dir/a.txt", "alpha");
    const std::string target = outside_ + "/clip";
    fs::create_directories(target);

    // An empty selection succeeds without a dialog. The next call has a container but no scripted
    // answer, so its dialog is cancelled and it returns false.
    EXPECT_TRUE(session_->DecryptFilesForClipboardCopy(ui_, {}, target, false));
    EXPECT_TRUE(ui_.dialogs().empty());
    EXPECT_FALSE(session_->DecryptFilesForClipboardCopy(ui_, {Entry(a)}, target, false));

    ui_.ScriptEnterPassword(kIdOk, kPassword);
    // The last argument asks for a check only: the password dialog runs and hands the password to
    // the engine, but no job is started.
    EXPECT_TRUE(
        session_->DecryptFilesForClipboardCopy(ui_, {Entry(drive_ + "/dir")}, target, true));
    EXPECT_TRUE(fs::is_empty(target)) << "a check decrypts nothing";
    EXPECT_TRUE(ui_.progressRuns().empty());

    // The empty password makes the scripted dialog try nothing. The decryption below works because
    // the engine still has the password accepted during the check.
    ui_.ScriptEnterPassword(kIdOk);
    EXPECT_TRUE(
        session_->DecryptFilesForClipboardCopy(ui_, {Entry(drive_ + "/dir")}, target, false));
    // Unlike extracting, the clipboard copy keeps the chosen folder's name, so that a paste
    // reproduces the folder: dir/a.txt below the target.
    EXPECT_EQ(ReadTextFile(target + "/dir/a.txt"), "alpha") << log_.Text();
    EXPECT_EQ(ui_.dialogs().size(), 3u);
}

// ---- Opening ----------------------------------------------------------------------------

TEST_F(SessionTest, OpenDecryptsIntoTheMirroredTemporaryFolderAndLaunches) {
    const std::string a = Container(drive_ + "/docs/deep/a.txt", "alpha");
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    ASSERT_TRUE(session_->OpenFiles(ui_, {Entry(a)}));
    // The copy's path mirrors the container's place on the drive, so two files of the same name in
    // different folders get separate copies.
    const std::string copy = TempFolder() + "docs/deep/a.txt";
    EXPECT_EQ(ReadTextFile(copy), "alpha");
    ASSERT_EQ(launcher_.opened.size(), 1u);
    EXPECT_EQ(launcher_.opened[0], std::make_pair(a, copy));
    EXPECT_EQ(session_->Copies().DecryptedCopyCount(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((TempFolder() + "docs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "new folders of copies are private";
}

// Open, a clipboard copy of a folder: every plain file made below the temporary folder is
// the user's alone (0600), in folders of the user alone (0700).
TEST_F(SessionTest, PlainCopiesArePrivateFilesInPrivateFolders) {
    const std::string a = Container(drive_ + "/docs/deep/a.txt", "alpha");
    Container(drive_ + "/dir/sub/b.txt", "beta");
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    ASSERT_TRUE(session_->OpenFiles(ui_, {Entry(a)}));
    // A folder of this kind is the target of a clipboard copy. The test makes it itself with 0700,
    // so the checks below are about what the session creates inside it.
    const std::string clip = TempFolder() + "~zkdTEST";
    ASSERT_EQ(::mkdir(clip.c_str(), 0700), 0);
    ui_.ScriptEnterPassword(kIdOk);
    ASSERT_TRUE(session_->DecryptFilesForClipboardCopy(ui_, {Entry(drive_ + "/dir")}, clip, false));

    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(TempFolder())) {
        struct stat st {};
        // lstat looks at the entry itself and would not follow a link, and the mask 07777 includes
        // the set-id and sticky bits, so the modes must match exactly.
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 07777, 0700u) << entry.path();
        } else {
            EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
            files.push_back(fs::relative(entry.path(), TempFolder()).string());
        }
    }
    std::sort(files.begin(), files.end());
    // The complete list is compared, so a stray temporary file would fail the test too. The order
    // follows the byte values, in which d comes before the tilde.
    EXPECT_EQ(files, (std::vector<std::string>{"docs/deep/a.txt", "~zkdTEST/dir/sub/b.txt"}));
}

// No application is set for the copy's type: the user is told which file could not be
// opened and why, and nothing decrypted is left.
TEST_F(SessionTest, OpenWithoutAnApplicationForTheTypeSaysSoAndKeepsNothing) {
    const std::string a = Container(drive_ + "/docs/blob.vvnone", "alpha");
    // The launcher then removes the copy and returns this code, and the session has to turn it
    // into a box. No record may stay either: it would point to a file that no longer exists.
    launcher_.failWith = kErrorNoAssociation;
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    ASSERT_TRUE(session_->OpenFiles(ui_, {Entry(a)}));
    ASSERT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsNoApplicationForType});
    EXPECT_NE(ui_.boxes()[0].text.find(a), std::string::npos) << ui_.boxes()[0].text;
    EXPECT_NE(ui_.boxes()[0].text.find("No application is set"), std::string::npos)
        << ui_.boxes()[0].text;
    EXPECT_EQ(session_->Copies().DecryptedCopyCount(), 0u);
    // The mirrored folders may remain; only files would hold decrypted text.
    for (const auto& entry : fs::recursive_directory_iterator(TempFolder())) {
        EXPECT_TRUE(entry.is_directory()) << "left behind: " << entry.path();
    }
}

// A copy's place is worked out from the container's path below the drive. A container elsewhere
// has no such path, so the open ends with a box and no launch, yet the call returns true because
// the job was run.
TEST_F(SessionTest, OpenOfAContainerOutsideTheDriveHasNoPlaceForItsCopy) {
    const std::string a = Container(outside_ + "/a.txt", "alpha");
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    ASSERT_TRUE(session_->OpenFiles(ui_, {Entry(a)}));
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsCouldNotCreateTempFolder});
    EXPECT_TRUE(launcher_.opened.empty());
}

TEST_F(SessionTest, OpenRefusesWithFiveHundredCopiesListed) {
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    // The records name files that do not exist: the limit is about the number of records alone.
    // With 500 listed the next open is refused before the password dialog and returns false,
    // unlike failures inside a job.
    for (int i = 0; i < 500; ++i) {
        DecryptedCopy record;
        record.original.path = drive_ + "/other" + std::to_string(i);
        record.copy.path = TempFolder() + "other" + std::to_string(i);
        session_->Copies().AddDecryptedCopy(record);
    }
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    EXPECT_FALSE(session_->OpenFiles(ui_, {Entry(a)}));
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsTooManyOpen});
    EXPECT_TRUE(ui_.dialogs().empty());
    EXPECT_TRUE(launcher_.opened.empty());
}

TEST_F(SessionTest, OpenOfAFileWhoseCopyIsInUseRaisesItInstead) {
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    const std::string copy = TempFolder() + "a.txt";
    Plain(copy, "alpha");
    // This process holding the copy open is an application still working on it.
    const int held = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The record ties the held file to its container. The session finds it by the container and
    // sees from the open descriptor that the copy is in use, so it tries to raise the window and
    // asks for no password.
    DecryptedCopy record;
    record.original = Entry(a);
    record.copy = Entry(copy);
    session_->Copies().AddDecryptedCopy(record);

    EXPECT_TRUE(session_->OpenFiles(ui_, {Entry(a)}));
    EXPECT_EQ(launcher_.raised, std::vector<std::string>{a});
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsAlreadyOpen}) << "no window was found";
    EXPECT_NE(ui_.boxes()[0].text.find(a), std::string::npos);
    EXPECT_TRUE(ui_.dialogs().empty());

    // With a window found there is nothing to tell the user, so the same call shows no box. Clear
    // drops the earlier box to make that visible.
    launcher_.raiseAnswer = true;
    ui_.Clear();
    EXPECT_TRUE(session_->OpenFiles(ui_, {Entry(a)}));
    EXPECT_TRUE(ui_.boxes().empty());
    // The clipboard copy of an open file does nothing and succeeds.
    EXPECT_TRUE(session_->DecryptFilesForClipboardCopy(ui_, {Entry(a)}, outside_, false));
    EXPECT_TRUE(ui_.dialogs().empty());
    EXPECT_TRUE(launcher_.opened.empty());
    ::close(held);
}

// ---- Cancellation -----------------------------------------------------------------------

TEST_F(SessionTest, CancelStopsTheDecryptJobWithoutAnErrorForTheCancelledFile) {
    std::vector<FileEntry> files;
    for (int i = 0; i < 3; ++i) {
        // Every file is filled with its own letter, so the content checks below would also notice
        // files written under each other's names.
        files.push_back(Entry(Container(drive_ + "/f" + std::to_string(i),
                                        std::string(20000, static_cast<char>('a' + i)))));
    }
    const std::string out = outside_ + "/out";
    fs::create_directories(out);
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    // The cancel comes as the second file starts: f0 is complete and stays, f1 leaves neither a
    // file nor a temporary beside its name, and f2 is not begun. A cancelled file is no failure,
    // so neither a box nor an error line in the log may appear.
    ui_.CancelProgressAtFile(1);
    ASSERT_TRUE(session_->DecryptFilesForClipboardCopy(ui_, files, out, false));
    ASSERT_EQ(ui_.progressRuns().size(), 1u);
    EXPECT_TRUE(ui_.progressRuns()[0].cancelled);
    EXPECT_EQ(ReadTextFile(out + "/f0"), std::string(20000, 'a'));
    EXPECT_FALSE(fs::exists(out + "/f1"));
    EXPECT_FALSE(zkafe::test::HasTemporaryBeside(out + "/f1"));
    EXPECT_FALSE(fs::exists(out + "/f2"));
    EXPECT_TRUE(ui_.boxes().empty());
    EXPECT_FALSE(log_.Contains("Cannot decrypt file"));

    // The cancel does not carry over into the next job.
    ui_.CancelProgressAtFile(std::nullopt);
    // No password is needed again, since the engine kept the one from the first run. The default
    // answer Yes is for the overwrite question about f0, which the cancelled job had finished.
    ui_.ScriptEnterPassword(kIdOk);
    ui_.SetDefaultAnswer(kIdYes);
    ASSERT_TRUE(session_->DecryptFilesForClipboardCopy(ui_, files, out, false));
    EXPECT_EQ(ReadTextFile(out + "/f2"), std::string(20000, 'c'));
}

// The same rule for encrypting: what was finished before the cancel stays on the drive, the
// interrupted file leaves nothing behind, and the call returns true.
TEST_F(SessionTest, CancelStopsTheEncryptJobWithoutAnErrorBox) {
    std::vector<FileEntry> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(Entry(Plain(outside_ + "/f" + std::to_string(i), std::string(20000, 'x'))));
    }
    ui_.CancelProgressAtFile(1);
    ASSERT_TRUE(session_->EncryptFiles(ui_, kPassword, drive_, files, false));
    EXPECT_TRUE(ui_.progressRuns()[0].cancelled)
        << ui_.progressRuns()[0].byteReports << log_.Text();
    EXPECT_TRUE(fs::exists(drive_ + "/f0"));
    EXPECT_FALSE(fs::exists(drive_ + "/f1"));
    EXPECT_FALSE(zkafe::test::HasTemporaryBeside(drive_ + "/f0"));
    EXPECT_FALSE(zkafe::test::HasTemporaryBeside(drive_ + "/f1"));
    EXPECT_FALSE(fs::exists(drive_ + "/f2"));
    EXPECT_TRUE(ui_.boxes().empty());
}

// A progress dialog that cannot be shown runs nothing; the operation still counts as run.
class NoDialogUi : public ScriptedUserInterface {
  public:
    // Close is called although Start was not, so a job has to accept being closed without ever
    // having run. The answer -1 tells the session that the dialog failed to appear.
    int RunWithProgress(IProgressJob& job, uint32_t, uint32_t) override {
        job.Close(false);
        return -1;
    }
};

TEST_F(SessionTest, AProgressDialogThatIsNotShownRunsNothing) {
    NoDialogUi ui;
    const std::string a = Plain(outside_ + "/a", "alpha");
    EXPECT_TRUE(session_->EncryptFiles(ui, kPassword, drive_, {Entry(a)}, false));
    EXPECT_FALSE(fs::exists(drive_ + "/a"));
}

// ---- Re-encryption and close ------------------------------------------------------------

TEST_F(SessionTest, AChangedCopyIsWrittenBackIntoItsContainer) {
    const std::string a = Container(drive_ + "/docs/a.txt", "first text");
    // Zero means success. Started before the open, so that the watcher is already running when the
    // copy gets its record.
    ASSERT_EQ(session_->InitializeReEncryption(ui_), 0);
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    ASSERT_TRUE(session_->OpenFiles(ui_, {Entry(a)}));
    ASSERT_EQ(launcher_.opened.size(), 1u);
    const std::string copy = launcher_.opened[0].second;

    WriteTextFile(copy, "second, longer text");
    // The watcher works on a thread of its own, so the test waits for its report, for up to ten
    // seconds, and does not look at once.
    ASSERT_TRUE(ui_.WaitForChangedCopies(1, std::chrono::seconds(10)));
    const std::vector<ChangedCopy> changed = ui_.changedCopies()[0];
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].original.path, a);
    EXPECT_EQ(changed[0].copy.path, copy);

    // The scripted interface only records the watcher's report, so nothing is written back until
    // the test passes the list on itself. This holds for the other tests with ui_ too and keeps
    // the moment of each write-back under their control.
    ASSERT_TRUE(session_->ReEncryptFiles(ui_, changed));
    EXPECT_EQ(Decrypted(a), "second, longer text");
    EXPECT_EQ(ui_.writtenBack(), std::vector<std::string>{copy + "|" + a});
    // The last run is looked at because the open has left a decrypting run before it. Its file
    // name is the container's and not the temporary copy's.
    EXPECT_EQ(ui_.progressRuns().back().titleId, kIdsReEncrypting);
    EXPECT_EQ(ui_.progressRuns().back().files, std::vector<std::string>{a});
    // The record holds the written-back state: only a further change counts.
    EXPECT_TRUE(session_->Watcher().ScanForFileChanges(kChangeSize | kChangeLastWrite).empty());
    EXPECT_TRUE(log_.Contains("[CVEVarariSession::ReEncryptFile]* Re-Encrypted file [" + copy +
                              "] back to [" + a + "] Succeeded"));
}

TEST_F(SessionTest, AFailedWriteBackDoesNotStopTheOthers) {
    const std::string a = Container(drive_ + "/a.txt", "old");
    const std::string copy = Plain(TempFolder() + "a.txt", "new");
    // No dialog is scripted in this test, so the password is put into the engine's list directly.
    zkafe::AddPassword(kPassword);
    // The copy does not exist, so this entry fails, and it stands first so that the second one
    // shows the job going on. Only the successful entry is announced through OnCopyWrittenBack,
    // hence one notification.
    ChangedCopy missing{Entry(a), {TempFolder() + "gone.txt", {}}};
    ChangedCopy good{Entry(a), Entry(copy)};
    ASSERT_TRUE(session_->ReEncryptFiles(ui_, {missing, good}));
    EXPECT_EQ(Decrypted(a), "new");
    EXPECT_TRUE(log_.Contains("Re-Encrypted file [" + TempFolder() + "gone.txt] back to [" + a +
                              "] FAILED"));
    EXPECT_EQ(ui_.writtenBack().size(), 1u);
}

// ---- Agent events -----------------------------------------------------------------------

// Each operation is one unit of work for the endpoint agent, begun before its first check
// and ended after its last step; the worker thread of its job is a unit inside it.
TEST_F(SessionTest, OperationsReportTheirUnitsOfWorkToTheAgent) {
    // The record is shared between the test and the device, because the device itself is handed
    // over to the agent.
    auto record = std::make_shared<RecordingAgentDevice::Record>();
    theAgent.AttachDevice(std::make_unique<RecordingAgentDevice>(record));
    // Turns the requests since the last call into a string of B and E, and then empties the
    // record, so each expectation covers just the step before it. A request of another kind would
    // show as a question mark.
    const auto codes = [&] {
        std::vector<char> seen;
        for (const auto& r : record->Requests()) {
            seen.push_back(r.code == kAgentBeginOperation ? 'B'
                           : r.code == kAgentEndOperation ? 'E'
                                                          : '?');
        }
        std::lock_guard guard(record->lock);
        record->requests.clear();
        return std::string(seen.begin(), seen.end());
    };
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    const std::string plain = Plain(outside_ + "/p.txt", "plain");
    zkafe::AddPassword(kPassword);

    ui_.ScriptEnterPassword(kIdOk, kPassword);
    ASSERT_TRUE(session_->OpenFiles(ui_, {Entry(a)}));
    // Reads as operation begins, worker begins, worker ends, operation ends. Work without a worker
    // thread, such as refreshing a copy or a password check, gives the plain pair BE.
    EXPECT_EQ(codes(), "BBEE") << "Open, and its worker inside it";
    const std::string copy = launcher_.opened.at(0).second;
    EXPECT_TRUE(session_->RefreshDecryptedCopy(copy));
    EXPECT_EQ(codes(), "BE");
    WriteTextFile(copy, "changed");
    ASSERT_TRUE(session_->ReEncryptFiles(ui_, {{Entry(a), Entry(copy)}}));
    EXPECT_EQ(codes(), "BBEE");
    ui_.ScriptEnterPassword(kIdOk);
    ASSERT_TRUE(session_->DecryptFilesForClipboardCopy(ui_, {Entry(a)}, outside_ + "/c", true));
    EXPECT_EQ(codes(), "BE") << "a check runs no worker";
    ui_.ScriptSelectPassword(kIdOk, "New-Pass-word-7");
    ASSERT_TRUE(session_->AddFilesFrom(ui_, drive_, {Entry(plain)}, false));
    EXPECT_EQ(codes(), "BBEE");
    EXPECT_FALSE(session_->ExtractFiles(ui_, {Entry(plain)}));
    EXPECT_EQ(codes(), "BE") << "a refusal still ends its unit";
    EXPECT_FALSE(session_->AddFiles(ui_, drive_));
    EXPECT_EQ(codes(), "BE");

    // Closed at shut-down: nothing is sent any more.
    CloseAgentDriver(theAgent);
    ui_.ScriptEnterPassword(kIdOk);
    EXPECT_TRUE(session_->DecryptFilesForClipboardCopy(ui_, {Entry(a)}, outside_ + "/c", true));
    // The operation itself must still succeed when the agent is closed; only its requests are
    // gone.
    EXPECT_EQ(codes(), "");
}

TEST_F(SessionTest, CloseWipesTheTemporaryFolder) {
    const std::string temp = TempFolder();
    // This file has no record in the session, and it has to go all the same: a close with nothing
    // in use removes the whole folder and not just the listed copies.
    Plain(temp + "docs/a.txt", "decrypted copy");
    ASSERT_EQ(session_->InitializeReEncryption(ui_), 0);
    // False means that the close may go ahead and true that the user cancelled it. That is the
    // reverse of the other operations, where true stands for having run.
    EXPECT_FALSE(session_->ProcessClose(ui_, false));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(ui_.boxes().empty());
    EXPECT_FALSE(session_->Watcher().IsRunning());
    EXPECT_TRUE(
        log_.Contains("[ZkCiAppModule::ProcessClose]* Deleting temporary files on process "
                      "close succeeded"));
}

// The dialogue of each situation while a copy is locked by its application: the first box,
// then the retry question, answered Cancel.
struct CloseCase {
    const char* name;
    bool mediaRemoved;
    bool readOnlyDrive;
    // The boxes expected up to the first answer, in order. The last one must be the retry
    // question, since the test takes it from there; on a read-only drive the one box is also the
    // question.
    std::vector<uint32_t> boxes;
};

class CloseDialogueTest : public SessionTest, public ::testing::WithParamInterface<CloseCase> {};

// Closes twice with the same locked copy. The first close is cancelled and must leave everything
// running; the second is retried until the lock is gone and must then clean up.
TEST_P(CloseDialogueTest, ACopyInUseKeepsThePromptUntilItIsReleased) {
    const CloseCase& c = GetParam();
    theApp.SetDrive(drive_, c.readOnlyDrive);
    const std::string temp = TempFolder();
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    const std::string copy = Plain(temp + "a.txt", "alpha");
    DecryptedCopy record;
    record.original = Entry(a);
    record.copy = Entry(copy);
    session_->Copies().AddDecryptedCopy(record);
    // The application's lock on its document.
    int held = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // An open-file-description lock belongs to the descriptor and so conflicts with other
    // descriptors of this same process. A classic fcntl lock belongs to the process, and the
    // session running in it would not notice it. The zeroed start and length cover the whole file,
    // and l_pid must be 0 for this command.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    ASSERT_EQ(session_->InitializeReEncryption(ui_), 0);

    const uint32_t question = c.boxes.back();
    // The information box of a removal takes an answer of its own.
    if (c.mediaRemoved) ui_.Script({kIdOk});
    // A box shown through ErrorBox uses no scripted answer, so kIdsFileOpenElsewhere does not
    // consume this one and the Cancel reaches the retry question.
    ui_.Script({kIdCancel});
    EXPECT_TRUE(session_->ProcessClose(ui_, c.mediaRemoved));
    EXPECT_EQ(ui_.BoxIds(), c.boxes);
    EXPECT_EQ(ui_.boxes().back().style & kMbTypeMask, kMbCancelTryContinue);
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(session_->Watcher().IsRunning()) << "a cancelled close goes on watching";
    EXPECT_TRUE(log_.Contains("Deleting temporary files on process close had been canceled"));

    // Retry while still locked names the file; the user then closes the application.
    ui_.Clear();
    int asked = 0;
    ui_.SetBoxHook([&](uint32_t id) {
        // Only the retry question is counted. At the first one the copy is still locked, so Retry
        // leads to the box that names the file and to the question again; at the second one the
        // lock is released before the answer is given, so that Retry succeeds.
        if (id == question && ++asked == 2) {
            ::close(held);
            // Marks the descriptor as closed, so that the line at the end does not close the same
            // number twice.
            held = -1;
        }
    });
    if (c.mediaRemoved) ui_.Script({kIdOk});
    ui_.Script({kIdRetry, kIdRetry});
    EXPECT_FALSE(session_->ProcessClose(ui_, c.mediaRemoved));
    // For the normal case this makes four boxes: the file is named and the question asked, then
    // both once more after the first Retry.
    std::vector<uint32_t> expected = c.boxes;
    expected.push_back(kIdsFileOpenElsewhere);
    expected.push_back(question);
    EXPECT_EQ(ui_.BoxIds(), expected);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(session_->Watcher().IsRunning());
    if (held >= 0) ::close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, CloseDialogueTest,
    ::testing::Values(CloseCase{"Normal", false, false, {kIdsFileOpenElsewhere, kIdsCloseRetry}},
                      CloseCase{
                          "MediaRemoved", true, false, {kIdsMediaRemoved, kIdsMediaRemovedRetry}},
                      CloseCase{"ReadOnlyDrive", false, true, {kIdsReadOnlyDriveCleanUp}}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// Continue lets the close go ahead, hence false, without removing a copy that an application has
// locked. Compare the Cancel in the dialogue test above, which returns true.
TEST_F(SessionTest, CloseContinueLeavesTheFolder) {
    const std::string copy = Plain(TempFolder() + "a.txt", "alpha");
    DecryptedCopy record;
    record.copy = Entry(copy);
    session_->Copies().AddDecryptedCopy(record);
    const int held = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    ui_.Script({kIdContinue});
    EXPECT_FALSE(session_->ProcessClose(ui_, false));
    EXPECT_TRUE(fs::exists(copy));
    ::close(held);
}

// ---- The life of a copy -----------------------------------------------------------------

class CopyLifeTest : public SessionTest {
  protected:
    // The watcher runs and the records are journalled, as in the program.
    void SetUp() override {
        // The base comes first because it creates the session that the next line starts.
        SessionTest::SetUp();
        ASSERT_EQ(session_->InitializeReEncryption(ui_), 0);
    }

    // Opens a container through the session; the copy's path.
    std::string Open(const std::string& container) {
        ui_.ScriptEnterPassword(kIdOk, kPassword);
        // Counted beforehand because a test may open several files, or the same one again, and
        // each call has to add exactly one launch.
        const size_t before = launcher_.opened.size();
        EXPECT_TRUE(session_->OpenFiles(ui_, {Entry(container)}));
        EXPECT_EQ(launcher_.opened.size(), before + 1);
        return launcher_.opened.empty() ? std::string() : launcher_.opened.back().second;
    }

    // Two containers opened; an application holds the copy of the first one open.
    struct HeldAndReleased {
        std::string a, b, held, released;
        // Keeps the application alive for as long as the struct lives; the pointer also lets the
        // struct be returned by value.
        std::unique_ptr<Holder> app;
    };
    HeldAndReleased OpenOneHeldOneReleased() {
        HeldAndReleased c;
        // Both containers are made before either is opened, since Container empties the password
        // list that the opened copies need for their write-back.
        c.a = Container(drive_ + "/a.txt", "alpha");
        c.b = Container(drive_ + "/b.txt", "beta");
        c.held = Open(c.a);
        c.released = Open(c.b);
        c.app = std::make_unique<Holder>(c.held);
        return c;
    }

    // Read from the file and not from the session, so it shows what a restart would find.
    std::vector<JournalEntry> Journal() { return ReadCopyJournal(TempFolder() + kCopyJournalName); }

    // The program ends without its close (a crash) and starts again: the journal is all
    // that is left of the records.
    void CrashAndStartAgain() {
        // No ProcessClose comes before this, so copies and journal stay on disk. The passwords are
        // cleared because a new process would start without them. Clear empties only the boxes:
        // the list of dialogs goes on growing, which is why tests compare its size before and
        // after.
        session_.reset();
        zkafe::ClearPasswords();
        session_ = std::make_unique<CVEVarariSession>();
        session_->SetCopyLauncher(&launcher_);
        ui_.Clear();
        ASSERT_EQ(session_->InitializeReEncryption(ui_), 0);
    }
};

TEST_F(CopyLifeTest, ASaveDuringAWriteBackIsWrittenAfterIt) {
    const std::string a = Container(drive_ + "/docs/a.txt", "first");
    const std::string copy = Open(a);
    WriteTextFile(copy, "second");
    const ChangedCopy changed{Entry(a), Entry(copy)};
    // While the container is written, the application saves again and the watcher reports
    // it: the report comes in while the run goes on.
    bool saved = false;
    ui_.SetByteProgressHook([&] {
        // The hook fires at the first byte report of every run, and the queued copy causes a
        // second run. Without the flag that run would save again and queue yet another one.
        if (saved) return;
        saved = true;
        WriteTextFile(copy, "third, saved during the write-back");
        // Called on the worker thread while the outer call is still running. It must accept the
        // copy for later and return, because waiting for the running job from inside that job
        // would never end.
        EXPECT_TRUE(session_->ReEncryptFiles(ui_, {changed}));
    });
    ASSERT_TRUE(session_->ReEncryptFiles(ui_, {changed}));
    EXPECT_TRUE(saved);
    EXPECT_EQ(Decrypted(a), "third, saved during the write-back");
    // Only re-encryption runs are counted, because the list also holds the decrypting run of the
    // open.
    const auto runs =
        std::count_if(ui_.progressRuns().begin(), ui_.progressRuns().end(),
                      [](const auto& run) { return run.titleId == kIdsReEncrypting; });
    EXPECT_EQ(runs, 2) << "the queued copy ran after the first";
    EXPECT_TRUE(session_->Watcher().ScanForFileChanges(kChangeSize | kChangeLastWrite).empty());
    ASSERT_EQ(Journal().size(), 1u);
    // The journal must hold the size of the last text written back. With the older size, a restart
    // would take the copy for changed and offer it again.
    EXPECT_EQ(Journal()[0].size, std::string("third, saved during the write-back").size());
}

TEST_F(CopyLifeTest, ASaveThatTakesLongerThanASecondIsWrittenOnceComplete) {
    const std::string a = Container(drive_ + "/a.txt", "old");
    const std::string copy = Open(a);
    // The application writes its document in pieces over about two seconds.
    std::thread writer([copy] {
        // Truncating empties the file at once, and five pieces 450 ms apart then take about 2.25
        // seconds. The descriptor stays open throughout, so the file is incomplete until it is
        // closed.
        const int fd = ::open(copy.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        for (int i = 0; i < 5; ++i) {
            const std::string piece = "piece " + std::to_string(i) + "\n";
            EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(450));
        }
        ::close(fd);
    });
    // Gives the writer time to begin, so that the write-back starts in the middle of the save. It
    // must then wait for the end: one write-back with all five pieces, and not an early one
    // holding only the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(session_->ReEncryptFiles(ui_, {{Entry(a), Entry(copy)}}));
    writer.join();
    EXPECT_EQ(Decrypted(a), "piece 0\npiece 1\npiece 2\npiece 3\npiece 4\n");
    EXPECT_EQ(ui_.writtenBack().size(), 1u);
}

TEST_F(CopyLifeTest, ReopenWritesBackAReleasedCopysChangeBeforeReplacingIt) {
    const std::string a = Container(drive_ + "/a.txt", "as decrypted");
    const std::string copy = Open(a);
    WriteTextFile(copy, "changed, never written back");
    // The order inside this open is what counts: the changed copy goes into the container first,
    // and the container is then decrypted over it. The other way round the old text would replace
    // the user's change.
    const std::string again = Open(a);
    EXPECT_EQ(again, copy);
    EXPECT_EQ(Decrypted(a), "changed, never written back");
    EXPECT_EQ(ReadTextFile(again), "changed, never written back");
    EXPECT_TRUE(ui_.boxes().empty()) << ui_.boxes()[0].text;
    // The second open replaces the record of the same copy; a duplicate would count as 2.
    EXPECT_EQ(session_->Copies().DecryptedCopyCount(), 1u);
}

TEST_F(CopyLifeTest, ASecondOpenOfACopyInUseKeepsItsRecordAndItsSaves) {
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    const std::string copy = Open(a);
    Holder app(copy);
    ASSERT_TRUE(app.ready());
    WriteTextFile(copy, "saved while open");
    EXPECT_TRUE(session_->OpenFiles(ui_, {Entry(a)}));
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsAlreadyOpen});
    EXPECT_EQ(launcher_.opened.size(), 1u) << "nothing was decrypted over the copy";
    EXPECT_EQ(ReadTextFile(copy), "saved while open");
    ASSERT_TRUE(session_->Copies().FindByCopy(copy).has_value());
    // The record still has the size from the launch, 5 bytes, against the 16 now in the file, so
    // the save is still found as a change. A second open that renewed the record would hide it.
    EXPECT_EQ(session_->Watcher().ScanForFileChanges(kChangeSize).size(), 1u);
}

TEST_F(CopyLifeTest, CloseWritesBackASaveMadeJustBefore) {
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    const std::string copy = Open(a);
    WriteTextFile(copy, "saved a moment before the close");
    // Nothing waits for the watcher between the save and this call, so the close has to look for
    // changes itself before it wipes the folder.
    EXPECT_FALSE(session_->ProcessClose(ui_, false));
    EXPECT_EQ(Decrypted(a), "saved a moment before the close");
    EXPECT_FALSE(fs::exists(TempFolder()));
    EXPECT_TRUE(ui_.boxes().empty());
}

TEST_F(CopyLifeTest, ACopyWhoseWriteBackFailsIsKeptAndNamed) {
    const std::string a = Container(drive_ + "/docs/a.txt", "alpha");
    const std::string copy = Open(a);
    WriteTextFile(copy, "the user's work");
    // The container's folder is gone from the drive.
    fs::remove_all(drive_ + "/docs");
    // A failed write-back does not hold up the close: it returns false after one box. The copy is
    // the sole place where the new text exists, so it stays, and its journal entry lets the next
    // start find it.
    EXPECT_FALSE(session_->ProcessClose(ui_, false));
    ASSERT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsWriteBackFailed});
    const std::string& text = ui_.boxes()[0].text;
    EXPECT_NE(text.find(copy), std::string::npos) << text;
    EXPECT_NE(text.find(a), std::string::npos) << text;
    EXPECT_NE(text.find(LoadResString(kIdsReasonDriveGone, kLangEnglish)), std::string::npos)
        << text;
    EXPECT_EQ(ReadTextFile(copy), "the user's work");
    ASSERT_EQ(Journal().size(), 1u);
    EXPECT_EQ(Journal()[0].copy, copy);
    EXPECT_EQ(Journal()[0].original, a);
}

TEST_F(CopyLifeTest, ACopyHeldOpenWithoutALockHoldsTheCloseAndSurvivesContinue) {
    const HeldAndReleased c = OpenOneHeldOneReleased();
    ASSERT_TRUE(c.app->ready());
    // The copy is both changed and in use. Its text can be written back at once, but the file must
    // stay, because the application still has it open; an open descriptor without a lock is enough
    // for that.
    WriteTextFile(c.held, "alpha saved, still open");
    ui_.Script({kIdContinue});
    EXPECT_FALSE(session_->ProcessClose(ui_, false));
    EXPECT_EQ(ui_.BoxIds(), (std::vector<uint32_t>{kIdsFileOpenElsewhere, kIdsCloseRetry}));
    EXPECT_NE(ui_.boxes()[0].text.find(c.held), std::string::npos);
    EXPECT_EQ(Decrypted(c.a), "alpha saved, still open") << "written back before the question";
    EXPECT_EQ(ReadTextFile(c.held), "alpha saved, still open");
    // Continue spares just the copy in use. The released one is wiped in the same close, and the
    // journal then lists the held copy alone.
    EXPECT_FALSE(fs::exists(c.released));
    ASSERT_EQ(Journal().size(), 1u);
    EXPECT_EQ(Journal()[0].copy, c.held);
}

TEST_F(CopyLifeTest, TheUnattendedCloseAsksNothingAndKeepsWhatIsInUse) {
    const HeldAndReleased c = OpenOneHeldOneReleased();
    ASSERT_TRUE(c.app->ready());
    WriteTextFile(c.released, "beta saved");
    // This interface is passed to the close alone, while the watcher was started with ui_. The
    // empty box list at the end shows that no question was sent there instead.
    UnattendedUserInterface nobody;
    EXPECT_FALSE(session_->ProcessClose(nobody, false));
    EXPECT_EQ(Decrypted(c.b), "beta saved");
    EXPECT_FALSE(fs::exists(c.released));
    EXPECT_TRUE(fs::exists(c.held));
    EXPECT_TRUE(ui_.boxes().empty());
}

TEST_F(CopyLifeTest, TheNextStartWipesUnchangedLeftoversAndOffersChangedOnes) {
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    const std::string b = Container(drive_ + "/b.txt", "beta");
    const std::string c = Container(drive_ + "/c.txt", "gamma");
    const std::string copyA = Open(a);
    const std::string copyB = Open(b);
    const std::string copyC = Open(c);
    WriteTextFile(copyB, "beta changed before the crash");
    WriteTextFile(copyC, "gamma changed before the crash");
    CrashAndStartAgain();
    // The new session knows these three copies from the journal, as nothing else was carried over.
    EXPECT_EQ(session_->Copies().DecryptedCopyCount(), 3u);

    // b is written back with the password asked; c is kept as it is.
    ui_.Script({kIdYes, kIdNo});
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    const size_t dialogsBefore = ui_.dialogs().size();
    session_->ReconcileLeftovers(ui_);
    EXPECT_EQ(ui_.BoxIds(), (std::vector<uint32_t>{kIdsLeftoverChanged, kIdsLeftoverChanged}));
    EXPECT_NE(ui_.boxes()[0].text.find(copyB), std::string::npos);
    EXPECT_EQ(ui_.dialogs().size(), dialogsBefore + 1) << "the password of b only";
    EXPECT_FALSE(fs::exists(copyA));
    EXPECT_FALSE(fs::exists(copyB));
    EXPECT_EQ(Decrypted(b), "beta changed before the crash");
    EXPECT_EQ(ReadTextFile(copyC), "gamma changed before the crash");
    EXPECT_EQ(Decrypted(c), "gamma");

    // The kept copy is neither written back nor wiped by this run's close, and is offered
    // again at the next start.
    EXPECT_FALSE(session_->ProcessClose(ui_, false));
    EXPECT_EQ(ReadTextFile(copyC), "gamma changed before the crash");
    EXPECT_EQ(Decrypted(c), "gamma");
    ASSERT_EQ(Journal().size(), 1u);
    EXPECT_EQ(Journal()[0].copy, copyC);
}

TEST_F(CopyLifeTest, OpeningAFileWhoseLeftoverWasKeptOffersItFirst) {
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    const std::string copy = Open(a);
    WriteTextFile(copy, "alpha changed before the crash");
    CrashAndStartAgain();
    ui_.Script({kIdNo});
    session_->ReconcileLeftovers(ui_);
    ASSERT_TRUE(fs::exists(copy));

    // Open: the kept copy is offered back before anything is decrypted over it.
    ui_.Clear();
    ui_.Script({kIdNo});
    // True although nothing was opened: the user declined the offer, and decrypting anyway would
    // have overwritten the one copy that holds the change.
    EXPECT_TRUE(session_->OpenFiles(ui_, {Entry(a)}));
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsLeftoverChanged});
    EXPECT_EQ(ReadTextFile(copy), "alpha changed before the crash");
    ui_.Script({kIdYes});
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    session_->OpenFiles(ui_, {Entry(a)});
    EXPECT_EQ(Decrypted(a), "alpha changed before the crash");
}

// A crash while the application still runs: the next start finds it by the journal's pid
// and start time and adopts its copy instead of wiping or offering it, so that the saves the
// application makes later (by deleting and creating the file anew, holding no descriptor)
// are written back. A copy changed before the crash is offered first; the password is
// asked once, at the first write-back of this run.
struct AdoptionCase {
    const char* name;
    // Also decides where the password is asked: during the reconciliation when the change is
    // offered, or at the first write-back after the restart.
    bool changedBeforeTheCrash;
};

class AdoptedLeftovers : public CopyLifeTest, public ::testing::WithParamInterface<AdoptionCase> {};

TEST_P(AdoptedLeftovers, KeepTheirLaterSavesUntilTheApplicationEnds) {
    const AdoptionCase& row = GetParam();
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    const std::string copy = Open(a);
    // The empty path means that this process holds no file, so the copy cannot be found in use
    // through a descriptor; only the recorded process can tie it to a running application.
    auto app = std::make_unique<Holder>("");
    ASSERT_TRUE(app->ready());
    // The launch recorded the application's process.
    ASSERT_TRUE(session_->Copies().UpdateRecord(copy, [&](DecryptedCopy& r) {
        r.processId = static_cast<uint32_t>(app->pid());
        r.processStartTime = ProcessStartTime(app->pid());
    }));
    if (row.changedBeforeTheCrash) WriteTextFile(copy, "saved before the crash");
    CrashAndStartAgain();

    if (row.changedBeforeTheCrash) {
        ui_.Script({kIdYes});
        ui_.ScriptEnterPassword(kIdOk, kPassword);
    }
    session_->ReconcileLeftovers(ui_);
    EXPECT_EQ(ui_.BoxIds(), row.changedBeforeTheCrash ? std::vector<uint32_t>{kIdsLeftoverChanged}
                                                      : std::vector<uint32_t>{});
    ASSERT_TRUE(fs::exists(copy)) << "a copy whose application runs is never wiped";
    const auto adopted = session_->Copies().FindByCopy(copy);
    ASSERT_TRUE(adopted.has_value());
    // Adopted is not the same as kept: a kept copy is left out of write-backs, while this one must
    // have its later saves written.
    EXPECT_FALSE(adopted->keep);
    if (row.changedBeforeTheCrash) {
        EXPECT_EQ(Decrypted(a), "saved before the crash");
    }

    // The application saves by creating the file anew.
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    WriteTextFile(copy, "saved after the restart");
    const size_t dialogs = ui_.dialogs().size();
    if (!row.changedBeforeTheCrash) ui_.ScriptEnterPassword(kIdOk, kPassword);
    // The scan's result is passed on directly, so the test does not depend on when the watcher's
    // thread makes its report.
    ASSERT_TRUE(session_->ReEncryptFiles(
        ui_, session_->Watcher().ScanForFileChanges(kChangeSize | kChangeLastWrite)));
    EXPECT_EQ(ui_.dialogs().size(), dialogs + (row.changedBeforeTheCrash ? 0u : 1u))
        << "the password is asked once in the run";
    EXPECT_EQ(Decrypted(a), "saved after the restart");
    EXPECT_TRUE(fs::exists(copy));
    ASSERT_EQ(Journal().size(), 1u);
    EXPECT_EQ(Journal()[0].processId, static_cast<uint32_t>(app->pid()));

    // Released by the same rule as any copy: once the application ends.
    ui_.Script({kIdContinue});
    EXPECT_FALSE(session_->ProcessClose(ui_, false));
    EXPECT_TRUE(fs::exists(copy)) << "held by its running application";
    app.reset();
    // With the process gone, the journal's pid leads to no running application. The copy matches
    // what was last written back, so the reconciliation wipes it without a question.
    CrashAndStartAgain();
    session_->ReconcileLeftovers(ui_);
    EXPECT_TRUE(ui_.boxes().empty());
    EXPECT_FALSE(fs::exists(copy)) << "released and unchanged: wiped";
    EXPECT_EQ(Decrypted(a), "saved after the restart");
}

INSTANTIATE_TEST_SUITE_P(Restart, AdoptedLeftovers,
                         ::testing::Values(AdoptionCase{"UnchangedAtTheRestart", false},
                                           AdoptionCase{"ChangedAtTheRestartOfferedYes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pid whose process ended and was given to another one does not hold the copy.
TEST_F(CopyLifeTest, AnotherProcessUnderTheJournalsPidHoldsNothing) {
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    const std::string copy = Open(a);
    Holder other("");
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(session_->Copies().UpdateRecord(copy, [&](DecryptedCopy& r) {
        r.processId = static_cast<uint32_t>(other.pid());
        // One off from the real start time: the pid exists but belongs to a process that started
        // at another moment. The unchanged copy therefore counts as released and is wiped with its
        // record.
        r.processStartTime = ProcessStartTime(other.pid()) + 1;
    }));
    CrashAndStartAgain();
    session_->ReconcileLeftovers(ui_);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(session_->Copies().DecryptedCopyCount(), 0u);
}

// The close's questions do not stop the write-back: a save while the question is up is
// written back at once, and one just before Continue is written before the close ends.
TEST_F(CopyLifeTest, SavesWhileTheCloseAsksAreWrittenBack) {
    const std::string a = Container(drive_ + "/a.txt", "alpha");
    const std::string copy = Open(a);
    Holder app(copy);
    ASSERT_TRUE(app.ready());
    bool reported = false;
    ui_.SetBoxHook([&](uint32_t id) {
        // The hook is called for message boxes before they are answered, and only the retry
        // question is of interest here.
        if (id != kIdsCloseRetry) return;
        WriteTextFile(copy, "saved while the close asks");
        // Would time out if the close had stopped the watcher before asking, and the flag would
        // stay false.
        reported = ui_.WaitForChangedCopies(1, std::chrono::seconds(10));
        // Saved after the watcher's report and immediately before the answer, so it is left to the
        // close itself to look once more after Continue. The container must end with this text and
        // not with the one before it.
        WriteTextFile(copy, "saved just before Continue");
    });
    ui_.Script({kIdContinue});
    EXPECT_FALSE(session_->ProcessClose(ui_, false));
    EXPECT_TRUE(reported) << "the watcher went on while the question was up";
    EXPECT_EQ(Decrypted(a), "saved just before Continue");
    EXPECT_EQ(ui_.BoxIds(), (std::vector<uint32_t>{kIdsFileOpenElsewhere, kIdsCloseRetry}));
    ASSERT_EQ(Journal().size(), 1u);
    EXPECT_EQ(Journal()[0].size, std::string("saved just before Continue").size());
}

// A save before Continue that cannot be written is named in box 241, with its copy kept.
TEST_F(CopyLifeTest, ASaveBeforeContinueThatCannotBeWrittenIsNamed) {
    const std::string a = Container(drive_ + "/docs/a.txt", "alpha");
    const std::string copy = Open(a);
    Holder app(copy);
    ASSERT_TRUE(app.ready());
    ui_.SetBoxHook([&](uint32_t id) {
        if (id != kIdsCloseRetry) return;
        // Removed while the question is up, after the close had passed its first write-back step.
        // The failure can therefore arise only in the last one, after Continue, which is why its
        // box comes third.
        fs::remove_all(drive_ + "/docs");
        WriteTextFile(copy, "the user's last work");
    });
    ui_.Script({kIdContinue});
    EXPECT_FALSE(session_->ProcessClose(ui_, false));
    EXPECT_EQ(ui_.BoxIds(),
              (std::vector<uint32_t>{kIdsFileOpenElsewhere, kIdsCloseRetry, kIdsWriteBackFailed}));
    EXPECT_NE(ui_.boxes().back().text.find(copy), std::string::npos);
    EXPECT_EQ(ReadTextFile(copy), "the user's last work");
}

TEST(CopyJournal, RoundTripsAnyPathAndSkipsDamagedLines) {
    SessionTempDir dir;
    const std::string path = dir / "journal";
    // Tab and line break separate the fields and lines of the journal, and the backslash starts an
    // escape, so paths holding them test that the writer escapes and the reader restores them. The
    // entries also cover both values of keep, an empty file and a copy without a process.
    const std::vector<JournalEntry> entries = {
        {"/drive/a\tb.txt", "/tmp/~zk~/a\tb.txt", 12, 133000000000000000ull, false, 4321,
         987654321ull},
        {"/drive/line\nbreak\\back", "/tmp/~zk~/x\r", 0, 1, true, 0, 0},
    };
    ASSERT_TRUE(WriteCopyJournal(path, entries));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The journal names the user's files, so nobody else may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<JournalEntry> read = ReadCopyJournal(path);
    ASSERT_EQ(read.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read[i].original, entries[i].original);
        EXPECT_EQ(read[i].copy, entries[i].copy);
        EXPECT_EQ(read[i].size, entries[i].size);
        EXPECT_EQ(read[i].lastWriteTime, entries[i].lastWriteTime);
        EXPECT_EQ(read[i].keep, entries[i].keep);
        EXPECT_EQ(read[i].processId, entries[i].processId);
        EXPECT_EQ(read[i].processStartTime, entries[i].processStartTime);
    }
    // Damaged lines (too few fields, a bad number, a pid out of range, a bad escape, an
    // empty copy) are skipped.
    std::string text = ReadTextFile(path);
    text += "0\t1\t2\t3\t4\t/a\n0\tx\t2\t3\t4\t/a\t/b\n0\t1\t2\t3\t4\t/a\\q\t/b\n";
    // The pid 4294967296 is 2 to the power of 32, one more than fits into its 32-bit field. It
    // must be rejected, since cut to 32 bits it would turn into 0, the value for no process.
    text += "0\t1\t2\t3\t4\t/a\t\n0\t1\t2\t4294967296\t4\t/a\t/b\n";
    // Too large for 64 bits: an overflowing number makes the line invalid and is not clamped to
    // the largest value.
    text += "0\t99999999999999999999999\t2\t3\t4\t/a\t/b\n";
    WriteTextFile(path, text);
    // The two good lines before the damaged ones are still read, so one bad line does not cost the
    // others.
    EXPECT_EQ(ReadCopyJournal(path).size(), 2u);
    // A journal of the earlier version, without the launched process, is still read.
    WriteTextFile(path, "vevarari-copies 1\n1\t5\t6\t/drive/a\t/tmp/~zk~/a\n0\t1\t2\t/a\n");
    read = ReadCopyJournal(path);
    // The first line has the five fields of this header's format; the second has four and is
    // skipped. The missing process is filled in as 0, so such a copy is not taken for one held by
    // an application.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].copy, "/tmp/~zk~/a");
    EXPECT_EQ(read[0].size, 5u);
    EXPECT_TRUE(read[0].keep);
    EXPECT_EQ(read[0].processId, 0u);
    // Another header is no journal of ours; an empty list removes the file.
    WriteTextFile(path, "something else\n0\t1\t2\t3\t4\t/a\t/b\n");
    EXPECT_TRUE(ReadCopyJournal(path).empty());
    ASSERT_TRUE(WriteCopyJournal(path, {}));
    EXPECT_FALSE(fs::exists(path));
}

// ---- On the file systems of USB sticks ----------------------------------------------

class SessionOnStickTest : public SessionTest,
                           public ::testing::WithParamInterface<zkafe::test::StickFormat> {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        std::string whyNot;
        stick_ = zkafe::test::StickVolume::Make(GetParam(), 40, &whyNot);
        // A missing volume with a reason means that this machine cannot provide it, so the test is
        // skipped. A missing volume without a reason is a failure, which the next line reports.
        if (!stick_ && !whyNot.empty()) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(stick_);
        // The base has set the plain folder as the drive, so this has to follow it.
        theApp.SetDrive(stick_->root(), false);
    }
    void TearDown() override {
        // The session is released and the application pointed back to the plain folder before the
        // volume is unmounted, so that neither keeps it busy. The base resets the already empty
        // pointer again, which does nothing.
        session_.reset();
        theApp.SetDrive(drive_, false);
        // Empty when SetUp skipped or failed, because GoogleTest calls TearDown in those cases as
        // well.
        if (stick_) {
            EXPECT_TRUE(stick_->Unmount());
        }
        SessionTest::TearDown();
    }

    std::unique_ptr<zkafe::test::StickVolume> stick_;
};

INSTANTIATE_TEST_SUITE_P(Sticks, SessionOnStickTest,
                         ::testing::Values(zkafe::test::StickFormat::kFat32,
                                           zkafe::test::StickFormat::kExfat,
                                           zkafe::test::StickFormat::kNtfs),
                         [](const auto& info) { return zkafe::test::StickFormatName(info.param); });

// Adding a file whose name Windows cannot open ends the job with the message before
// anything is written; other names are added (also on fusefat, which tells no free space).
TEST_P(SessionOnStickTest, AddingANameWindowsCannotOpenIsRefused) {
    const std::string root = stick_->root();
    // Windows reserves CON as a device name, with or without an extension. On the Linux side the
    // name is an ordinary one, so the session has to refuse it itself.
    const std::string con = Plain(outside_ + "/CON.txt", "device name");
    const std::string later = Plain(outside_ + "/later.txt", "never reached");
    // The forbidden name ends the whole job, as an unreadable source does: later.txt is not tried,
    // and the call returns true because the job was run.
    ASSERT_TRUE(session_->EncryptFiles(ui_, kPassword, root, {Entry(con), Entry(later)}, false));
    ASSERT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsNameNotAllowed});
    EXPECT_NE(ui_.boxes()[0].text.find("[" + root + "/CON.txt]"), std::string::npos)
        << ui_.boxes()[0].text;
    EXPECT_FALSE(fs::exists(root + "/CON.txt"));
    EXPECT_FALSE(fs::exists(root + "/later.txt"));
    EXPECT_TRUE(log_.Contains("[CVEVarariSession::RunEncryptEntry]* The name of [" + root +
                              "/CON.txt] is not allowed on the drive"));
    ui_.Clear();

    const std::string report = Plain(outside_ + "/Report.txt", "report");
    ASSERT_TRUE(session_->EncryptFiles(ui_, kPassword, root, {Entry(report)}, false));
    EXPECT_TRUE(ui_.BoxIds().empty());
    EXPECT_EQ(Decrypted(root + "/Report.txt"), "report");
    if (GetParam() == zkafe::test::StickFormat::kNtfs) {
        // Windows would not tell REPORT.TXT from Report.txt.
        const std::string upper = Plain(outside_ + "/up/REPORT.TXT", "other");
        // The source sits in a folder of its own but is passed as a single file, so it would land
        // beside Report.txt in the stick's root, where the two names differ only in case.
        ASSERT_TRUE(session_->EncryptFiles(ui_, kPassword, root, {Entry(upper)}, false));
        EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsNameNotAllowed});
        EXPECT_FALSE(fs::exists(root + "/REPORT.TXT"));
    }
}

// The driver dies while a batch is written to the stick: the job ends at once, and its
// failures come in one box that says why, never a box per file.
TEST_P(SessionOnStickTest, ADriverThatDiesMidBatchGivesOneBoxWithTheReason) {
    std::vector<FileEntry> files;
    for (int i = 0; i < 40; ++i) {
        files.push_back(
            Entry(Plain(outside_ + "/many/f" + std::to_string(i), std::string(3000, 'x'))));
    }
    // The whole batch is one progress run and the hook fires once per run, so the driver is killed
    // once, while the first file that reports bytes is being written.
    ui_.SetByteProgressHook([&] { ASSERT_TRUE(stick_->KillDriver()); });
    ASSERT_TRUE(session_->EncryptFiles(ui_, kPassword, stick_->root(), files, false));
    ASSERT_EQ(ui_.boxes().size(), 1u) << (ui_.boxes().empty() ? "" : ui_.boxes().back().text);
    const std::string& text = ui_.boxes()[0].text;
    EXPECT_NE(text.find(zkplat::kDriveGoneText), std::string::npos) << text;
    EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
    ASSERT_EQ(ui_.progressRuns().size(), 1u);
    // Counts the files that were started. Fewer than the 40 given means that the job gave up once
    // the drive was gone, where going on would have failed for each remaining file.
    EXPECT_LT(ui_.progressRuns()[0].files.size(), files.size()) << "the job went on";
}

// Failures of one job on a drive that still answers come in one box as well, each with the
// system's words for its error.
TEST_F(SessionTest, TheFailuresOfAJobComeInOneBoxWithTheirReasons) {
    CBatchErrors errors(ui_, kLangEnglish, drive_, [] {});
    // Set immediately before ShowError, which takes the reason from the last error at that moment.
    // Each failure keeps its own reason, although the box is shown later, when the last error has
    // changed.
    zkplat::SetLastError(zkplat::Win32FromErrno(ENOSPC));
    errors.ShowError(kIdsEncryptFailed, std::string("a"), std::string("b"));
    zkplat::SetLastError(zkplat::Win32FromErrno(EREMOTEIO));
    errors.ShowError(kIdsEncryptFailed, std::string("c"), std::string("d"));
    EXPECT_TRUE(ui_.boxes().empty()) << "held until the job ends";
    errors.Show();
    ASSERT_EQ(ui_.boxes().size(), 1u);
    // Each failure is its message with the reason in brackets on the next line, and an empty line
    // separates the failures.
    EXPECT_EQ(ui_.boxes()[0].text, "Failed to encrypt file [a] to file [b]\n(" +
                                       std::string(strerrordesc_np(ENOSPC)) +
                                       ")\n\nFailed to encrypt file [c] to file [d]\n(" +
                                       strerrordesc_np(EREMOTEIO) + ")");
    // One failure without a known cause is the box it always was.
    ui_.Clear();
    // Zero means that no cause is known, so no bracketed line is added. The single message then
    // goes out under its string id, which BoxIds shows; a finished text would be recorded with id
    // 0.
    zkplat::SetLastError(0);
    errors.ShowError(kIdsEncryptFailed, std::string("e"), std::string("f"));
    errors.Show();
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsEncryptFailed});
    EXPECT_EQ(ui_.boxes()[0].text, "Failed to encrypt file [e] to file [f]");
}

}  // namespace
