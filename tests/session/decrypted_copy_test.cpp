// The signs that a decrypted copy is in use, taken from real child processes that hold the
// copy open or locked; the release score; and the list of copies with its lookups, its
// limit and the release of copies that are no longer in use.
#include "session/decrypted_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/file_attributes.h"
#include "support/stick_volume.h"

namespace {

// A failed ASSERT returns from this helper only, and the calling test goes on. An existing file is
// truncated in place, so it stays the same file for a process that has it open.
void WriteFile(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// lstat does not follow links, so a dangling symbolic link would still count as existing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// What a child process does with the copy before it waits to be killed.
enum class Hold { kNothing, kOpen, kOfdWriteLock, kOfdReadLock, kClassicLock };

// A child process standing for an application: it opens (and maybe locks) a file, tells the
// test it has, and waits until it is killed.
class Child {
  public:
    // The pipe is the handshake: the child writes one byte after its open and lock have succeeded,
    // and the parent blocks in read until then. If the child exits early, the last write end
    // closes, read returns 0 and ready() stays false. Tests must therefore check ready() before
    // they rely on the hold.
    Child(const std::string& path, Hold hold) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // With kNothing the path is never used, so callers may pass an empty one.
            if (hold != Hold::kNothing) {
                // Read and write access together allow both lock types: a read lock needs a
                // readable descriptor, a write lock a writable one.
                const int fd = ::open(path.c_str(), O_RDWR);
                // _exit ends the forked copy of the test program without running its exit handlers
                // or flushing output buffers it inherited.
                if (fd < 0) ::_exit(2);
                // Zeroed fields matter here: start 0 and length 0 lock the whole file, and the OFD
                // commands require l_pid to be 0.
                struct flock lock {};
                lock.l_whence = SEEK_SET;
                lock.l_type = hold == Hold::kOfdReadLock ? F_RDLCK : F_WRLCK;
                // An OFD lock belongs to the open file description, a classic one to the process.
                // The detection has to see both kinds.
                if (hold == Hold::kOfdWriteLock || hold == Hold::kOfdReadLock) {
                    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(3);
                } else if (hold == Hold::kClassicLock) {
                    if (::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(3);
                }
            }
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
            // pause returns after a handled signal, so the loop keeps the descriptor and its lock
            // until SIGKILL.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent's own write end must be closed before this read; otherwise a child that died
        // early would leave it blocked forever. A failed fork leaves pid_ at -1 and skips the
        // read.
        ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~Child() { Finish(); }
    // Two objects with one pid would both kill and reap it.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // Kills the child and reaps it.
    void Finish() {
        // Makes a second call harmless, as when the destructor follows an explicit Finish. It also
        // keeps kill from being called with -1, which would signal every process the user may
        // signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // waitpid blocks until the child has ended, so its descriptors and locks are gone when
        // Finish returns and tests can check at once.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

class CopyFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty TMPDIR is treated like an unset one.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vv-copies-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so pattern holds the real folder
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        copy_ = Path("report.odt");
        WriteFile(copy_, "decrypted contents");
    }
    void TearDown() override {
        // With an error code remove_all does not report failures by throwing, so a failed clean-up
        // does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string Path(const std::string& name) const { return root_ + "/" + name; }

    DecryptedCopy Record(const std::string& original, const std::string& copy) const {
        DecryptedCopy record;
        record.original.path = original;
        record.copy.path = copy;
        // The result is ignored on purpose of use: several tests record a copy whose file does not
        // exist and only need its paths.
        GetFileAttributeData(copy, &record.copy.data);
        return record;
    }

    std::string root_;
    std::string copy_;
};

TEST_F(CopyFolder, FileHeldOpenByAChildIsInUse) {
    EXPECT_FALSE(IsHeldOpenByUserProcess(copy_));
    EXPECT_FALSE(IsCopyInUse(copy_));
    {
        // The block limits the child's life: its destructor kills and reaps it, and the checks
        // after the block see the file free again.
        Child child(copy_, Hold::kOpen);
        ASSERT_TRUE(child.ready());
        EXPECT_TRUE(IsHeldOpenByUserProcess(copy_));
        EXPECT_FALSE(IsAdvisoryLockHeld(copy_));
        EXPECT_TRUE(IsCopyInUse(copy_));
    }
    EXPECT_FALSE(IsHeldOpenByUserProcess(copy_));
    EXPECT_FALSE(IsCopyInUse(copy_));
    EXPECT_FALSE(IsHeldOpenByUserProcess(Path("missing")));
}

// However the application named the copy when it opened it, the copy is found held by the
// text of the descriptor's link: a hard link beside it is compared by device and inode,
// a folder reached through a symbolic link by its resolved path.
TEST_F(CopyFolder, HeldOpenUnderAnyNameOfTheCopy) {
    ASSERT_EQ(::link(copy_.c_str(), Path("hard-link").c_str()), 0);
    const std::string linkedFolder = root_ + "-linked";
    ASSERT_EQ(::symlink(root_.c_str(), linkedFolder.c_str()), 0);
    struct {
        std::string opened;
        std::string asked;
    } const rows[] = {
        {Path("hard-link"), copy_},
        {copy_, Path("hard-link")},
        {linkedFolder + "/report.odt", copy_},
        {copy_, linkedFolder + "/report.odt"},
    };
    for (const auto& row : rows) {
        Child child(row.opened, Hold::kOpen);
        ASSERT_TRUE(child.ready());
        EXPECT_TRUE(IsHeldOpenByUserProcess(row.asked)) << row.opened << " as " << row.asked;
        child.Finish();
        EXPECT_FALSE(IsHeldOpenByUserProcess(row.asked)) << row.opened << " as " << row.asked;
    }
    ::unlink(linkedFolder.c_str());
}

struct LockCase {
    const char* name;
    Hold hold;
    // Expected answer of the lock check alone. The copy counts as in use in every row, because
    // each child at least holds it open.
    bool locked;
};

class AdvisoryLocks : public CopyFolder, public ::testing::WithParamInterface<LockCase> {};

TEST_P(AdvisoryLocks, LockHeldByAChildCounts) {
    Child child(copy_, GetParam().hold);
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(IsAdvisoryLockHeld(copy_), GetParam().locked);
    EXPECT_TRUE(IsCopyInUse(copy_));
}

INSTANTIATE_TEST_SUITE_P(Locks, AdvisoryLocks,
                         ::testing::Values(LockCase{"OpenWithoutLock", Hold::kOpen, false},
                                           LockCase{"OfdWriteLock", Hold::kOfdWriteLock, true},
                                           LockCase{"OfdReadLock", Hold::kOfdReadLock, true},
                                           LockCase{"ClassicLock", Hold::kClassicLock, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyFolder, OfficeLockFileBesideTheCopyCounts) {
    // The lock file's name is built from the document's name, so one for another document in the
    // same folder must not count.
    WriteFile(Path(".~lock.other.odt#"), "lock of another document");
    EXPECT_FALSE(HasOfficeLockFile(copy_));
    EXPECT_FALSE(IsCopyInUse(copy_));
    WriteFile(Path(".~lock.report.odt#"), ",user,host,01.01.2024 10:00,user;");
    EXPECT_TRUE(HasOfficeLockFile(copy_));
    EXPECT_TRUE(IsCopyInUse(copy_));
    // No process has the copy open here; the lock file alone keeps it from counting as closed.
    EXPECT_FALSE(CopyStatus(copy_).closed);
}

TEST_F(CopyFolder, CopyReplacedByRenameIsTrackedByPath) {
    // The application still holds the file it read, which a save by rename took the name of.
    Child reader(copy_, Hold::kOpen);
    ASSERT_TRUE(reader.ready());
    WriteFile(Path(".report.odt.saving"), "saved contents");
    ASSERT_EQ(::rename(Path(".report.odt.saving").c_str(), copy_.c_str()), 0);
    // The path now names a new file, while the child's descriptor still refers to the old one, so
    // comparing file identity finds no holder.
    EXPECT_FALSE(IsHeldOpenByUserProcess(copy_)) << "the old file is no longer the copy";
    EXPECT_FALSE(IsCopyInUse(copy_));

    Child editor(copy_, Hold::kOfdWriteLock);
    ASSERT_TRUE(editor.ready());
    EXPECT_TRUE(IsHeldOpenByUserProcess(copy_));
    EXPECT_TRUE(IsAdvisoryLockHeld(copy_));

    // The list finds it and reads its new state by the same path.
    DecryptedCopyList list;
    list.AddDecryptedCopy(Record("/drive/report.odt.zkc", copy_));
    WriteFile(Path(".report.odt.saving"), "saved again, longer");
    ASSERT_EQ(::rename(Path(".report.odt.saving").c_str(), copy_.c_str()), 0);
    ASSERT_TRUE(list.RefreshDecryptedCopy(copy_));
    const auto found = list.FindByCopy(copy_);
    ASSERT_TRUE(found.has_value());
    // The new text has 19 bytes against 14 in the recorded state, so a refresh that kept the old
    // data would fail here.
    EXPECT_EQ(found->copy.data.size, std::string("saved again, longer").size());
}

TEST(ProcessSigns, PidfdTellsWhetherTheProcessRuns) {
    Child child("", Hold::kNothing);
    ASSERT_TRUE(child.ready());
    // Opened while the child still runs: the handle goes on referring to that process after it has
    // been reaped, so its end can be asked for below.
    const ProcessHandle process = ProcessHandle::Open(child.pid());
    ASSERT_TRUE(process.IsValid());
    EXPECT_FALSE(ProcessHasExited(process.fd()));
    EXPECT_EQ(ProcessIdOf(process.fd()), child.pid());
    child.Finish();
    EXPECT_TRUE(ProcessHasExited(process.fd()));
    // Process id 0 names no process to watch and gives an invalid handle.
    EXPECT_FALSE(ProcessHandle::Open(0).IsValid());
}

// A pid with its start time names one process: after a restart, the journal's pid of the
// launched process counts only while that process runs, not one that took its pid over,
// and a process that ended unreaped (a zombie) no longer counts.
TEST(ProcessSigns, PidAndStartTimeNameOneProcess) {
    Child child("", Hold::kNothing);
    ASSERT_TRUE(child.ready());
    const uint64_t start = ProcessStartTime(child.pid());
    ASSERT_NE(start, 0u);
    EXPECT_EQ(ProcessStartTime(ProcessHandle::Open(child.pid())), start);
    EXPECT_TRUE(IsProcessRunning(static_cast<uint32_t>(child.pid()), start));
    EXPECT_FALSE(IsProcessRunning(static_cast<uint32_t>(child.pid()), start + 1));
    EXPECT_FALSE(IsProcessRunning(static_cast<uint32_t>(child.pid()), 0));
    const ProcessHandle again = ProcessHandle::OpenIfStartedAt(child.pid(), start);
    ASSERT_TRUE(again.IsValid());
    EXPECT_EQ(ProcessIdOf(again.fd()), child.pid());
    EXPECT_FALSE(ProcessHandle::OpenIfStartedAt(child.pid(), start + 1).IsValid());

    // A record as the journal gives it back: no pidfd, nothing holds its file.
    DecryptedCopy record;
    record.copy.path = "/nonexistent/vv-copy.txt";
    record.processId = static_cast<uint32_t>(child.pid());
    record.processStartTime = start;
    EXPECT_TRUE(IsCopyHeld(record));
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    // Not reaped yet: a zombie.
    for (int i = 0; i < 250 && IsProcessRunning(record.processId, start); ++i) ::usleep(20000);
    EXPECT_FALSE(IsProcessRunning(record.processId, start));
    EXPECT_FALSE(IsCopyHeld(record));
    EXPECT_EQ(ProcessStartTime(again), 0u);
    child.Finish();
}

// One situation of a copy and the score it gives.
struct StatusCase {
    const char* name;
    // Without it the record keeps its default process handle, which itself counts as a sign of
    // release.
    bool withProcess;
    bool processEnded;
    // Records an id one higher than the real one, so it no longer matches the process behind the
    // handle.
    bool wrongProcessId;
    enum { kFree, kHeld, kGone } file;
    uint32_t score;
    // Follows the file and not the score: NoProcessHeld and RunningFree both score 1, but only the
    // second has a free file and is closed.
    bool closed;
};

class CopyStatusScore : public CopyFolder, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CopyStatusScore, CountsTheSignsOfRelease) {
    const StatusCase& row = GetParam();
    // The launched application; it holds the copy open when the row says so.
    Child app(copy_, row.file == StatusCase::kHeld ? Hold::kOpen : Hold::kNothing);
    ASSERT_TRUE(app.ready());
    DecryptedCopy record = Record("/drive/report.odt.zkc", copy_);
    if (row.withProcess) {
        // The handle has to be opened before Finish below, since a reaped process can no longer be
        // opened by its id.
        record.process = ProcessHandle::Open(app.pid());
        ASSERT_TRUE(record.process.IsValid());
        record.processId = static_cast<uint32_t>(app.pid()) + (row.wrongProcessId ? 1 : 0);
    }
    if (row.processEnded) app.Finish();
    if (row.file == StatusCase::kGone) {
        ASSERT_EQ(::unlink(copy_.c_str()), 0);
    }

    // The same situation is asked by record and by path with process, and both forms must agree.
    const CopyStatusResult byRecord = CopyStatus(record);
    EXPECT_EQ(byRecord.score, row.score);
    EXPECT_EQ(byRecord.closed, row.closed);
    const CopyStatusResult byPath = CopyStatus(copy_, record.process, record.processId);
    EXPECT_EQ(byPath.score, row.score);
    EXPECT_EQ(byPath.closed, row.closed);
}

// The scores add up: a free file gives 1 and a missing one 100; no process gives 1, a process id
// that does not match 1, and an ended process 2. So EndedFree is 2 + 1 = 3 and EndedGone is 2 +
// 100 = 102. A running process with the right id and a held file gives 0.
INSTANTIATE_TEST_SUITE_P(
    Score, CopyStatusScore,
    ::testing::Values(
        StatusCase{"NoProcessFree", false, false, false, StatusCase::kFree, 2, true},
        StatusCase{"NoProcessHeld", false, false, false, StatusCase::kHeld, 1, false},
        StatusCase{"NoProcessGone", false, false, false, StatusCase::kGone, 101, true},
        StatusCase{"RunningHeld", true, false, false, StatusCase::kHeld, 0, false},
        StatusCase{"RunningFree", true, false, false, StatusCase::kFree, 1, true},
        StatusCase{"RunningOtherIdFree", true, false, true, StatusCase::kFree, 2, true},
        StatusCase{"EndedFree", true, true, false, StatusCase::kFree, 3, true},
        StatusCase{"EndedGone", true, true, false, StatusCase::kGone, 102, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyFolder, RecordedWindowThatIsGoneOrRetitledCounts) {
    Child app("", Hold::kNothing);
    ASSERT_TRUE(app.ready());
    DecryptedCopy record = Record("/drive/report.odt.zkc", copy_);
    record.process = ProcessHandle::Open(app.pid());
    record.processId = static_cast<uint32_t>(app.pid());
    record.window.window = 0x3a00007;
    record.window.title = "report.odt - Writer";
    const std::string longTitle(600, 'x');

    // The starting score is 1 for the free file, as the process runs under the recorded id. A
    // different title or a missing window adds 1.
    struct {
        bool exists;
        std::string title;
        uint32_t score;
    } const rows[] = {
        {true, "report.odt - Writer", 1},
        {true, "Untitled - Writer", 2},
        {false, "", 2},
    };
    for (const auto& row : rows) {
        // The callback stands for the window system: it fills in the current title and returns
        // whether the window still exists.
        const CopyStatusResult status = CopyStatus(record, [&](uint64_t window, std::string* t) {
            EXPECT_EQ(window, 0x3a00007u);
            *t = row.title;
            return row.exists;
        });
        EXPECT_EQ(status.score, row.score) << row.title;
    }
    // Only the first 519 characters of a title are compared.
    record.window.title = longTitle.substr(0, 519);
    // The live title has 600 characters and the recorded one its first 519. They count as equal,
    // so the score stays at 1 for the free file.
    EXPECT_EQ(CopyStatus(record,
                         [&](uint64_t, std::string* t) {
                             *t = longTitle;
                             return true;
                         })
                  .score,
              1u);
    // Without a way to ask, a recorded window gives no sign.
    EXPECT_EQ(CopyStatus(record).score, 1u);
}

TEST_F(CopyFolder, ListLookupsAndLimit) {
    DecryptedCopyList list;
    EXPECT_FALSE(list.FindByOriginal("/drive/a.zkc").has_value());
    EXPECT_FALSE(list.FindByCopy(copy_).has_value());
    EXPECT_FALSE(list.RemoveByCopy(copy_));

    // Two records share one original but have different copies, and the ids 1 and 2 tell which of
    // them a lookup returned.
    DecryptedCopy first = Record("/drive/a.zkc", Path("a-first"));
    first.processId = 1;
    DecryptedCopy second = Record("/drive/a.zkc", copy_);
    second.processId = 2;
    list.AddDecryptedCopy(first);
    list.AddDecryptedCopy(second);
    list.AddDecryptedCopy(Record("/drive/b.zkc", Path("b")));
    EXPECT_EQ(list.DecryptedCopyCount(), 3u);
    EXPECT_EQ(list.FindByOriginal("/drive/a.zkc")->processId, 2u) << "the last record first";
    EXPECT_EQ(list.FindByCopy(Path("a-first"))->processId, 1u);
    // A path spelled otherwise that names the same file is the same copy.
    EXPECT_EQ(list.FindByCopy(root_ + "/./report.odt")->processId, 2u);

    std::vector<DecryptedCopy> snapshot = list.SnapshotDecryptedCopies();
    ASSERT_EQ(snapshot.size(), 3u);
    snapshot[0].processId = 99;
    EXPECT_EQ(list.FindByCopy(Path("a-first"))->processId, 1u) << "a snapshot is a copy";

    WriteFile(copy_, "changed and longer contents");
    ASSERT_TRUE(list.RefreshDecryptedCopy(copy_));
    // The new text has 27 bytes, the one written in SetUp 18.
    EXPECT_EQ(list.FindByCopy(copy_)->copy.data.size, 27u);
    EXPECT_FALSE(list.RefreshDecryptedCopy(Path("b"))) << "no such file";
    EXPECT_FALSE(list.RefreshDecryptedCopy(Path("a-first"))) << "no such file";

    // Removal works although no file exists at that path, and leaves the other record of the same
    // original in place.
    EXPECT_TRUE(list.RemoveByCopy(Path("a-first")));
    EXPECT_EQ(list.DecryptedCopyCount(), 2u);
    EXPECT_EQ(list.FindByOriginal("/drive/a.zkc")->processId, 2u);

    // The limit: Open refuses once 500 copies are listed.
    DecryptedCopyList full;
    // Adds 499 records, one below the limit. All of them have the same paths, so the list must
    // count duplicates and not merge them.
    for (size_t i = 0; i + 1 < DecryptedCopyList::kMaxCopies; ++i)
        full.AddDecryptedCopy(Record("/drive/f.zkc", Path("f")));
    EXPECT_FALSE(full.IsFull());
    full.AddDecryptedCopy(Record("/drive/f.zkc", Path("f")));
    EXPECT_TRUE(full.IsFull());
    EXPECT_EQ(full.DecryptedCopyCount(), 500u);
}

TEST_F(CopyFolder, CopyInUseIsReportedWithItsProcess) {
    Child app(copy_, Hold::kOpen);
    ASSERT_TRUE(app.ready());
    DecryptedCopyList list;
    DecryptedCopy record = Record("/drive/report.odt.zkc", copy_);
    record.process = ProcessHandle::Open(app.pid());
    record.processId = static_cast<uint32_t>(app.pid());
    list.AddDecryptedCopy(record);
    // A released older copy of the same file, and a copy of another file.
    WriteFile(Path("old-copy"), "older");
    list.AddDecryptedCopy(Record("/drive/other.zkc", Path("other")));
    DecryptedCopy older = Record("/drive/report.odt.zkc", Path("old-copy"));
    // Added last, so it is the first match from the end; the search has to go on past it to the
    // copy in use.
    list.AddDecryptedCopy(older);

    uint32_t processId = 0;
    DecryptedCopy found;
    // The older copy has no process and a free file, two signs that release it. The held copy is
    // then reported through both output values.
    EXPECT_TRUE(list.IsFileInDecryptedList("/drive/report.odt.zkc", &processId, &found));
    EXPECT_EQ(processId, static_cast<uint32_t>(app.pid()));
    EXPECT_EQ(found.copy.path, copy_);
    EXPECT_TRUE(Exists(copy_));
    EXPECT_FALSE(Exists(Path("old-copy"))) << "the released older copy is destroyed";
    // Three records were added and one released. The record of the other original stays although
    // its file does not exist, because only copies of the requested original are examined.
    EXPECT_EQ(list.DecryptedCopyCount(), 2u);
    EXPECT_TRUE(list.FindByOriginal("/drive/other.zkc").has_value());
}

// A copy asked about by a second Open: released ones are destroyed and their record goes;
// one whose launched process still runs is in use (never destroyed, record kept), even
// when nothing holds its file (an editor that read the file and closed it).
struct ReleaseCase {
    const char* name;
    // The running launched process is known by its pidfd, or (after a restart) by the pid
    // and start time of the journal.
    enum { kNone, kPidfd, kPidAndStartTime } process;
    bool lockedAtLaunch;
    bool fileGone;
    bool inUse;
    // Whether the call itself deletes the file. It is false when the file was already gone, as
    // nothing is left to destroy.
    bool destroyed;
};

class ReleasedCopies : public CopyFolder, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleasedCopies, AreRemovedFromTheList) {
    const ReleaseCase& row = GetParam();
    Child app("", Hold::kNothing);
    ASSERT_TRUE(app.ready());
    DecryptedCopy record = Record("/drive/report.odt.zkc", copy_);
    record.lockedAtLaunch = row.lockedAtLaunch;
    if (row.process != ReleaseCase::kNone) {
        if (row.process == ReleaseCase::kPidfd) record.process = ProcessHandle::Open(app.pid());
        record.processId = static_cast<uint32_t>(app.pid());
        record.processStartTime = ProcessStartTime(app.pid());
    }
    if (row.fileGone) {
        ASSERT_EQ(::unlink(copy_.c_str()), 0);
    }
    DecryptedCopyList list;
    list.AddDecryptedCopy(record);

    uint32_t processId = 77;
    EXPECT_EQ(list.IsFileInDecryptedList("/drive/report.odt.zkc", &processId, nullptr), row.inUse);
    EXPECT_EQ(processId, row.inUse ? static_cast<uint32_t>(app.pid()) : 77u);
    EXPECT_EQ(list.DecryptedCopyCount(), row.inUse ? 1u : 0u);
    EXPECT_EQ(Exists(copy_), !row.fileGone && !row.destroyed);
}

INSTANTIATE_TEST_SUITE_P(
    Release, ReleasedCopies,
    ::testing::Values(ReleaseCase{"NoProcess", ReleaseCase::kNone, false, false, false, true},
                      ReleaseCase{"RunningProcess", ReleaseCase::kPidfd, false, false, true, false},
                      ReleaseCase{"RunningProcessLockedAtLaunch", ReleaseCase::kPidfd, true, false,
                                  true, false},
                      ReleaseCase{"RunningProcessAfterARestart", ReleaseCase::kPidAndStartTime,
                                  false, false, true, false},
                      ReleaseCase{"CopyGone", ReleaseCase::kNone, false, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyFolder, CopyThatCannotBeDestroyedStaysListed) {
    // A folder where the copy was: it cannot be overwritten and deleted as a file.
    const std::string blocked = Path("blocked");
    ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    DecryptedCopyList list;
    DecryptedCopy record = Record("/drive/blocked.zkc", blocked);
    record.processId = 31;
    list.AddDecryptedCopy(record);
    uint32_t processId = 0;
    // The folder has no holder and counts as released, but destroying it fails. The record is then
    // kept and reported as in use, so the copy is not forgotten.
    EXPECT_TRUE(list.IsFileInDecryptedList("/drive/blocked.zkc", &processId, nullptr));
    EXPECT_EQ(processId, 31u);
    EXPECT_EQ(list.DecryptedCopyCount(), 1u);
}

// Runs check on a thread of its own; nothing when it has not returned after timeout (a
// hang: the thread is left behind).
std::optional<bool> Within(std::function<bool()> check, std::chrono::seconds timeout) {
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> done = result->get_future();
    std::thread([result, check = std::move(check)] { result->set_value(check()); }).detach();
    if (done.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return done.get();
}

// Another program of the user holds a file open on a FUSE mount whose daemon stopped
// answering: the in-use check reads the descriptors' links and never asks that mount, so it
// neither hangs nor errs. A check of a file on the stopped mount itself cannot finish and
// counts the file as in use. The limits only catch a hang.
TEST_F(CopyFolder, StoppedMountServerNeitherHangsNorFoolsTheCheck) {
    std::string whyNot;
    auto stick = zkafe::test::StickVolume::Make(zkafe::test::StickFormat::kFat32, 40, &whyNot);
    if (!stick && !whyNot.empty()) GTEST_SKIP() << whyNot;
    ASSERT_TRUE(stick);
    WriteFile(stick->File("held.txt"), "on the stick");
    Child other(stick->File("held.txt"), Hold::kOpen);
    ASSERT_TRUE(other.ready());
    Child editor(copy_, Hold::kOpen);
    ASSERT_TRUE(editor.ready());
    WriteFile(Path("free.txt"), "not held");
    ASSERT_TRUE(stick->StopDaemon());

    const auto limit = std::chrono::seconds(5);
    EXPECT_EQ(Within([&] { return IsCopyInUse(copy_); }, limit), std::optional<bool>(true));
    EXPECT_EQ(Within([&] { return IsCopyInUse(Path("free.txt")); }, limit),
              std::optional<bool>(false));
    EXPECT_EQ(Within([&] { return WipeReleased(Path("free.txt")); }, limit),
              std::optional<bool>(true));
    EXPECT_FALSE(Exists(Path("free.txt")));
    const std::string onStick = stick->File("held.txt");
    EXPECT_EQ(Within([&] { return IsCopyInUse(onStick); }, limit), std::optional<bool>(true));

    // The stopped check ends once the daemon answers again; then the mount can go.
    stick->ResumeDaemon();
    other.Finish();
    editor.Finish();
    EXPECT_EQ(Within([&] { return IsCopyInUse(copy_); }, limit), std::optional<bool>(false));
}

}  // namespace
