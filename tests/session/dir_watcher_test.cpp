// The folder watcher on real folders: what each kind of change reports, one notification
// for the changes of one second, recursion into folders that appear, stopping, and the
// re-encryption watcher finding the copies that changed.
#include "session/dir_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/agent.h"
#include "session/decrypted_copy.h"
#include "session/file_attributes.h"
#include "session/reencrypt_watcher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A notification arrives one second after the first change it carries; this much longer
// without one means none came.
constexpr auto kQuiet = 1500ms;
// Longest wait for a notification that must come.
constexpr auto kDue = 5s;

// flags sets how existing content is treated: the default empties the file first, O_APPEND adds to
// it. On a missing file either one creates it, and empty data makes a creation without a size
// change. A failed ASSERT leaves only this helper.
void WriteFile(const std::string& path, const std::string& data, int flags = O_TRUNC) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

class WatchFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vv-watch-XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern then holds the folder that was
        // made.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string Path(const std::string& name) const { return root_ + "/" + name; }

    std::string root_;
};

// Collects the notifications of a watcher.
class Notifications {
  public:
    // The callback keeps a pointer to this object and runs on the watcher's thread, so the object
    // must outlive the watcher. Tests declare it first, which destroys it last. Each entry is
    // added to all four vectors under the lock, so an index means the same notification in each.
    CDirWatcher::ChangeCallback Callback() {
        return [this](const std::string& path, uintptr_t userValue, uint32_t kinds) {
            std::lock_guard<std::mutex> guard(lock_);
            paths_.push_back(path);
            userValues_.push_back(userValue);
            kinds_.push_back(kinds);
            at_.push_back(Clock::now());
            changed_.notify_all();
        };
    }
    // Waits until at least count notifications came; false when the time ran out.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        // count is the total since the start and not the number of new ones: waiting for 2 after
        // one arrived waits for one more. The lock is released during the wait, so the callback
        // can run.
        return changed_.wait_for(guard, timeout, [&] { return kinds_.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock_);
        return kinds_.size();
    }
    uint32_t Kinds(size_t i) {
        std::lock_guard<std::mutex> guard(lock_);
        // at throws for an index that has not arrived, so WaitFor(i + 1) has to succeed first.
        return kinds_.at(i);
    }
    Clock::time_point At(size_t i) {
        std::lock_guard<std::mutex> guard(lock_);
        return at_.at(i);
    }
    std::string PathOf(size_t i) {
        std::lock_guard<std::mutex> guard(lock_);
        return paths_.at(i);
    }
    uintptr_t UserValue(size_t i) {
        std::lock_guard<std::mutex> guard(lock_);
        return userValues_.at(i);
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> paths_;
    std::vector<uintptr_t> userValues_;
    std::vector<uint32_t> kinds_;
    std::vector<Clock::time_point> at_;
};

TEST_F(WatchFolder, ChangesWithinOneSecondGiveOneNotification) {
    Notifications seen;
    CDirWatcher watcher(seen.Callback());
    ASSERT_TRUE(watcher.Start(root_, false, 42));
    ASSERT_TRUE(watcher.IsWatching());

    // Taken before the first change, so the measured time can only be longer than the delay of the
    // notification.
    const auto first = Clock::now();
    WriteFile(Path("doc.txt"), "first");
    WriteFile(Path("doc.txt"), "second save", O_APPEND);
    ASSERT_EQ(::rename(Path("doc.txt").c_str(), Path("doc2.txt").c_str()), 0);
    ASSERT_TRUE(seen.WaitFor(1, kDue));
    // Creating, writing, appending and renaming are merged into one mask.
    EXPECT_EQ(seen.Kinds(0), kChangeFileName | kChangeSize | kChangeLastWrite);
    EXPECT_EQ(seen.PathOf(0), root_);
    EXPECT_EQ(seen.UserValue(0), 42u);
    // The limit is 10 ms below the full second, leaving room for small timing differences.
    EXPECT_GE(seen.At(0) - first, 990ms) << "the changes of one second are collected";
    EXPECT_FALSE(seen.WaitFor(2, kQuiet)) << "one second's changes gave a second notification";

    // A later save is a notification of its own.
    WriteFile(Path("doc2.txt"), "third save, longer than before");
    ASSERT_TRUE(seen.WaitFor(2, kDue));
    // The file already exists, so no name change is reported. The rewrite alters both its size and
    // its write time.
    EXPECT_EQ(seen.Kinds(1), kChangeSize | kChangeLastWrite);
    watcher.Stop();
}

// What one change reports, on its own.
struct KindCase {
    const char* name;
    // Runs before the watcher starts, so the files it makes are not reported. It may be null when
    // the change needs nothing beforehand.
    std::function<void(const std::string& root)> prepare;
    std::function<void(const std::string& root)> change;
    uint32_t kinds;
};

class ChangeKinds : public WatchFolder, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ChangeKinds, ReportsTheKindsOfTheChange) {
    const KindCase& row = GetParam();
    // A null entry becomes an empty std::function, and calling that would throw.
    if (row.prepare) row.prepare(root_);
    Notifications seen;
    CDirWatcher watcher(seen.Callback());
    ASSERT_TRUE(watcher.Start(root_, false, 0));
    row.change(root_);
    ASSERT_TRUE(seen.WaitFor(1, kDue));
    EXPECT_EQ(seen.Kinds(0), row.kinds);
}

const KindCase kKindCases[] = {
    {"CreateEmptyFile", nullptr, [](const std::string& r) { WriteFile(r + "/a", ""); },
     kChangeFileName},
    {"RenameFile", [](const std::string& r) { WriteFile(r + "/a", "data"); },
     [](const std::string& r) { ASSERT_EQ(::rename((r + "/a").c_str(), (r + "/b").c_str()), 0); },
     kChangeFileName},
    // A save by rename: new content under a name that held a file, or content written
    // outside the tree and renamed in.
    {"RenameOverAFile",
     [](const std::string& r) {
         WriteFile(r + "/a", "new");
         WriteFile(r + "/b", "old");
     },
     [](const std::string& r) { ASSERT_EQ(::rename((r + "/a").c_str(), (r + "/b").c_str()), 0); },
     kChangeFileName | kChangeSize | kChangeLastWrite},
    {"RenameInFromOutside", [](const std::string& r) { WriteFile(r + "-outside", "new"); },
     [](const std::string& r) {
         ASSERT_EQ(::rename((r + "-outside").c_str(), (r + "/b").c_str()), 0);
     },
     kChangeFileName | kChangeSize | kChangeLastWrite},
    {"DeleteFile", [](const std::string& r) { WriteFile(r + "/a", "data"); },
     [](const std::string& r) { ASSERT_EQ(::unlink((r + "/a").c_str()), 0); }, kChangeFileName},
    {"MakeFolder", nullptr,
     [](const std::string& r) { ASSERT_EQ(::mkdir((r + "/d").c_str(), 0700), 0); }, kChangeDirName},
    {"Append", [](const std::string& r) { WriteFile(r + "/a", "data"); },
     [](const std::string& r) { WriteFile(r + "/a", "more", O_APPEND); },
     kChangeSize | kChangeLastWrite},
    {"RewriteSameSize", [](const std::string& r) { WriteFile(r + "/a", "data"); },
     [](const std::string& r) {
         const int fd = ::open((r + "/a").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "DATA", 4, 0), 4);
         ::close(fd);
     },
     kChangeLastWrite},
    {"SetLastWriteTime", [](const std::string& r) { WriteFile(r + "/a", "data"); },
     [](const std::string& r) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/a").c_str(), times, 0), 0);
     },
     kChangeLastWrite},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ChangeKinds, ::testing::ValuesIn(kKindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A watcher that does not note the files at its start still reports a write to a file that
// was there before, as both kinds: what it changed cannot be told.
class ForgetfulWatcher : public CDirWatcher {
  public:
    using CDirWatcher::CDirWatcher;
    using CDirWatcher::SetRemembersFiles;
};

TEST_F(WatchFolder, WithoutRememberedFilesAnEarlierFileStillReportsItsWrite) {
    WriteFile(Path("a"), "data");
    Notifications seen;
    ForgetfulWatcher watcher(seen.Callback());
    watcher.SetRemembersFiles(false);
    ASSERT_TRUE(watcher.Start(root_, false, 0));
    const int fd = ::open(Path("a").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "DATA", 4, 0), 4);
    ::close(fd);
    ASSERT_TRUE(seen.WaitFor(1, kDue));
    EXPECT_EQ(seen.Kinds(0), kChangeSize | kChangeLastWrite);
}

TEST_F(WatchFolder, RecursiveWatchFollowsNewFolders) {
    // Made before Start, so it tests the folders found when the watch is set up; the ones below
    // test folders that appear later.
    ASSERT_EQ(::mkdir(Path("old").c_str(), 0700), 0);
    Notifications seen;
    CDirWatcher watcher(seen.Callback());
    ASSERT_TRUE(watcher.Start(root_, true, 0));

    // A folder made and filled at once: its file may be written before the new folder is
    // watched, and is reported all the same.
    ASSERT_EQ(::mkdir(Path("new").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("new/deeper").c_str(), 0700), 0);
    WriteFile(Path("new/deeper/doc.txt"), "content");
    ASSERT_TRUE(seen.WaitFor(1, kDue));
    // All three steps fall into one second, so both folders, the new file and its content arrive
    // as a single mask.
    EXPECT_EQ(seen.Kinds(0), kChangeDirName | kChangeFileName | kChangeSize | kChangeLastWrite);

    WriteFile(Path("new/deeper/doc.txt"), " and more", O_APPEND);
    ASSERT_TRUE(seen.WaitFor(2, kDue)) << "a change in a new folder was not seen";
    EXPECT_EQ(seen.Kinds(1), kChangeSize | kChangeLastWrite);

    WriteFile(Path("old/doc.txt"), "");
    ASSERT_TRUE(seen.WaitFor(3, kDue)) << "a change in a folder of the start was not seen";
    // An empty file is written, so only its name is new.
    EXPECT_EQ(seen.Kinds(2), kChangeFileName);

    // A folder renamed within the tree is watched under its new name.
    ASSERT_EQ(::rename(Path("new").c_str(), Path("renamed").c_str()), 0);
    // Waiting for the rename's own notification keeps it apart from the append below, which can
    // then be checked exactly as the fifth.
    ASSERT_TRUE(seen.WaitFor(4, kDue));
    WriteFile(Path("renamed/deeper/doc.txt"), "!", O_APPEND);
    ASSERT_TRUE(seen.WaitFor(5, kDue));
    EXPECT_EQ(seen.Kinds(4), kChangeSize | kChangeLastWrite);
}

TEST_F(WatchFolder, WithoutRecursionChangesBelowAreNotSeen) {
    Notifications seen;
    CDirWatcher watcher(seen.Callback());
    ASSERT_TRUE(watcher.Start(root_, false, 0));
    ASSERT_EQ(::mkdir(Path("sub").c_str(), 0700), 0);
    ASSERT_TRUE(seen.WaitFor(1, kDue));
    // The new folder itself is an entry of the watched folder and is reported; what is written
    // inside it is not.
    EXPECT_EQ(seen.Kinds(0), kChangeDirName);
    WriteFile(Path("sub/doc.txt"), "content");
    EXPECT_FALSE(seen.WaitFor(2, kQuiet));
}

// Records the order of the calls a watcher makes on itself.
class RecordingWatcher : public CDirWatcher {
  public:
    using CDirWatcher::CDirWatcher;
    // Stop has to run here, while this class still exists: in the base destructor a virtual call
    // would no longer reach this OnStop, and calls would already be destroyed.
    ~RecordingWatcher() override { Stop(); }
    void OnStart(const std::string& path, uintptr_t userValue) override {
        calls.push_back("start " + path + " " + std::to_string(userValue));
    }
    void OnStop(const std::string& path, uintptr_t userValue) override {
        calls.push_back("stop " + path + " " + std::to_string(userValue));
    }
    // Has no lock of its own, so the test reads it after Stop.
    std::vector<std::string> calls;
};

TEST_F(WatchFolder, StopEndsTheThreadPromptlyAndStartWatchesAgain) {
    Notifications seen;
    RecordingWatcher watcher(seen.Callback());
    ASSERT_TRUE(watcher.Start(root_, true, 7));
    auto begin = Clock::now();
    watcher.Stop();
    // The limit is half the collecting time, so a Stop that waited out the full second would fail.
    EXPECT_LT(Clock::now() - begin, 500ms);
    EXPECT_FALSE(watcher.IsRunning());
    EXPECT_FALSE(watcher.IsWatching());
    watcher.Stop();  // a second Stop does nothing

    // Stopping while a second of changes is being collected does not wait for its end.
    ASSERT_TRUE(watcher.Start(root_, true, 8));
    WriteFile(Path("a"), "data");
    begin = Clock::now();
    watcher.Stop();
    EXPECT_LT(Clock::now() - begin, 500ms);

    // Starting a running watcher stops it first.
    ASSERT_TRUE(watcher.Start(root_, true, 9));
    ASSERT_TRUE(watcher.Start(root_, false, 10));
    // The earlier runs may or may not have delivered something, so the test counts on from here
    // and not from zero.
    const size_t before = seen.Count();
    WriteFile(Path("a"), "longer data");
    ASSERT_TRUE(seen.WaitFor(before + 1, kDue));
    watcher.Stop();
    // The order proves two rules: the restart logs "stop" for 9 before "start" for 10, and the
    // repeated Stop after 7 adds no second entry.
    const std::vector<std::string> expected = {"start " + root_ + " 7",  "stop " + root_ + " 7",
                                               "start " + root_ + " 8",  "stop " + root_ + " 8",
                                               "start " + root_ + " 9",  "stop " + root_ + " 9",
                                               "start " + root_ + " 10", "stop " + root_ + " 10"};
    EXPECT_EQ(watcher.calls, expected);
}

TEST_F(WatchFolder, AFolderThatCannotBeWatchedIsScannedPeriodically) {
    Notifications seen;
    CDirWatcher watcher(seen.Callback());
    // The watch cannot be set up: the thread reports a possible change every two seconds.
    EXPECT_TRUE(watcher.Start(Path("missing"), false, 7));
    EXPECT_FALSE(watcher.IsWatching());
    EXPECT_TRUE(watcher.IsScanning());
    ASSERT_TRUE(seen.WaitFor(2, std::chrono::milliseconds(3 * CDirWatcher::kFallbackScanMs)));
    EXPECT_EQ(seen.Kinds(0), kChangeSize | kChangeLastWrite);
    watcher.Stop();
    EXPECT_FALSE(watcher.IsRunning());
    EXPECT_FALSE(watcher.IsScanning());
}

TEST_F(WatchFolder, AWatchThatEndsFallsBackToScanningAndSaysSoOnce) {
    struct LostWatcher : CDirWatcher {
        using CDirWatcher::CDirWatcher;
        ~LostWatcher() override { Stop(); }
        void OnWatchLost(const std::string& path, uintptr_t) override {
            std::lock_guard<std::mutex> guard(lock);
            lost.push_back(path);
        }
        std::mutex lock;
        std::vector<std::string> lost;
    };
    Notifications seen;
    LostWatcher watcher(seen.Callback());
    ASSERT_TRUE(watcher.Start(root_, false, 0));
    // The watched folder itself goes: nothing can be watched any more.
    std::filesystem::rename(root_, root_ + "-moved");
    const std::string watched = root_;
    root_ += "-moved";
    ASSERT_TRUE(seen.WaitFor(3, std::chrono::milliseconds(4 * CDirWatcher::kFallbackScanMs)));
    EXPECT_TRUE(watcher.IsScanning());
    watcher.Stop();
    EXPECT_EQ(watcher.lost, std::vector<std::string>{watched});
}

TEST_F(WatchFolder, DisabledNotificationsAreDropped) {
    Notifications seen;
    CDirWatcher watcher(seen.Callback());
    ASSERT_TRUE(watcher.Start(root_, false, 0));
    watcher.DisableNotifications();
    WriteFile(Path("a"), "data");
    // Waits past the collecting second before notifications are enabled again, so the first write
    // is dropped for certain and not delivered late.
    EXPECT_FALSE(seen.WaitFor(1, kQuiet));
    watcher.EnableNotifications();
    WriteFile(Path("a"), "more data");
    ASSERT_TRUE(seen.WaitFor(1, kDue));
    // The name change from creating the file is missing: what happened while notifications were
    // disabled is not kept for later.
    EXPECT_EQ(seen.Kinds(0), kChangeSize | kChangeLastWrite);
}

// The re-encryption watcher over a list with one copy in the watched folder.
class ReEncryptWatch : public WatchFolder {
  protected:
    void SetUp() override {
        // The base creates root_, which the paths below need.
        WatchFolder::SetUp();
        ASSERT_EQ(::mkdir(Path("docs").c_str(), 0700), 0);
        copyPath_ = Path("docs/report.txt");
        WriteFile(copyPath_, "decrypted");
        DecryptedCopy record;
        record.original.path = "/drive/docs/report.txt.zkc";
        record.copy.path = copyPath_;
        // This size and time are the baseline that a scan compares the file with.
        ASSERT_TRUE(GetFileAttributeData(copyPath_, &record.copy.data));
        copies_.AddDecryptedCopy(record);
    }

    // Collects the lists handed over.
    CReEncryptWatcher::ChangedCopiesCallback Collect() {
        // Called by the watcher with the finished list, which is moved into lists_ under the lock.
        return [this](std::vector<ChangedCopy> changed) {
            std::lock_guard<std::mutex> guard(lock_);
            lists_.push_back(std::move(changed));
            handed_.notify_all();
        };
    }
    bool WaitForLists(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        return handed_.wait_for(guard, timeout, [&] { return lists_.size() >= count; });
    }

    std::string copyPath_;
    // The watcher works on this same list, so a refresh made here changes what its next scan
    // finds.
    DecryptedCopyList copies_;
    std::mutex lock_;
    std::condition_variable handed_;
    std::vector<std::vector<ChangedCopy>> lists_;
};

TEST_F(ReEncryptWatch, ScanReportsOnlyCopiesThatDiffer) {
    // Without a callback and without Start: the scan is called directly and returns its findings,
    // so no timing is involved.
    CReEncryptWatcher watcher(copies_, nullptr);
    EXPECT_TRUE(watcher.ScanForFileChanges(kChangeSize | kChangeLastWrite).empty());

    WriteFile(copyPath_, "edited and saved");
    // The copy does differ by now, but a mask with only name kinds ends the scan before files are
    // compared.
    EXPECT_TRUE(watcher.ScanForFileChanges(kChangeFileName | kChangeDirName).empty())
        << "name changes alone must not scan";
    // The copy grew from 9 to 16 bytes since it was recorded. One of the two content kinds is
    // enough to start the scan.
    const std::vector<ChangedCopy> changed = watcher.ScanForFileChanges(kChangeLastWrite);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].copy.path, copyPath_);
    EXPECT_EQ(changed[0].original.path, "/drive/docs/report.txt.zkc");

    // Once the state is read again after the re-encryption, the copy is unchanged.
    ASSERT_TRUE(copies_.RefreshDecryptedCopy(copyPath_));
    EXPECT_TRUE(watcher.ScanForFileChanges(kChangeSize).empty());

    // An editor that saves into a new file and renames it over the copy: still the copy.
    WriteFile(Path("docs/.report.txt.new"), "saved by rename");
    ASSERT_EQ(::rename(Path("docs/.report.txt.new").c_str(), copyPath_.c_str()), 0);
    // The comparison goes by path, so the new file at that name is compared with the recorded
    // state: 15 bytes against 16.
    EXPECT_EQ(watcher.ScanForFileChanges(kChangeSize).size(), 1u);
}

// The re-encryption watcher's thread is one unit of work for the endpoint agent for as long
// as it waits for changes; a watcher of another folder (the list's) reports none.
TEST_F(ReEncryptWatch, ItsThreadIsAUnitOfWorkForTheAgentWhileItWaits) {
    auto record = std::make_shared<RecordingAgentDevice::Record>();
    theAgent.AttachDevice(std::make_unique<RecordingAgentDevice>(record));
    const auto codes = [&] {
        std::string seen;
        for (const auto& r : record->Requests()) {
            seen += r.code == kAgentBeginOperation ? 'B' : r.code == kAgentEndOperation ? 'E' : '?';
        }
        return seen;
    };
    {
        CDirWatcher other;
        ASSERT_TRUE(other.Start(root_, true, 0));
        other.Stop();
    }
    EXPECT_EQ(codes(), "");
    CReEncryptWatcher watcher(copies_, nullptr);
    ASSERT_TRUE(watcher.Start(root_, true, 0));
    EXPECT_EQ(codes(), "B");
    watcher.Stop();
    EXPECT_EQ(codes(), "BE");
    CloseAgentDriver(theAgent);
}

TEST_F(ReEncryptWatch, ASaveWrittenElsewhereAndRenamedOverTheCopyIsHandedOver) {
    const std::string elsewhere = root_ + "-elsewhere";
    WriteFile(elsewhere, "saved in another folder");
    CReEncryptWatcher watcher(copies_, Collect());
    ASSERT_TRUE(watcher.Start(root_, true, 0));
    ASSERT_EQ(::rename(elsewhere.c_str(), copyPath_.c_str()), 0);
    ASSERT_TRUE(WaitForLists(1, kDue));
    std::lock_guard<std::mutex> guard(lock_);
    ASSERT_EQ(lists_[0].size(), 1u);
    EXPECT_EQ(lists_[0][0].copy.path, copyPath_);
}

TEST_F(ReEncryptWatch, SavesWithinOneSecondAreHandedOverOnce) {
    CReEncryptWatcher watcher(copies_, Collect());
    // Recursive, because the copy lies in docs, one level below the watched folder.
    ASSERT_TRUE(watcher.Start(root_, true, 0));

    // Renaming some other file is a name change only: no scan.
    WriteFile(Path("docs/other.txt"), "");
    ASSERT_EQ(::rename(Path("docs/other.txt").c_str(), Path("docs/other2.txt").c_str()), 0);
    EXPECT_FALSE(WaitForLists(1, kQuiet));

    WriteFile(copyPath_, "first save");
    WriteFile(copyPath_, "second save", O_APPEND);
    // The creation and rename above handed over nothing, so this is the first list.
    ASSERT_TRUE(WaitForLists(1, kDue));
    {
        // The callback may still write to lists_ from the watcher's thread, so reading it needs
        // the lock.
        std::lock_guard<std::mutex> guard(lock_);
        ASSERT_EQ(lists_[0].size(), 1u);
        EXPECT_EQ(lists_[0][0].copy.path, copyPath_);
    }
    // The copy still differs from its record, as nothing refreshed it, yet it is not handed over
    // again until another change triggers a scan.
    EXPECT_FALSE(WaitForLists(2, kQuiet));
    watcher.Stop();
}

}  // namespace
