// vevarari-cli on the file systems USB sticks carry: small FAT32, exFAT and NTFS volumes
// mounted through FUSE, the built program run on them as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "cli/internal.h"
#include "cli_test_support.h"
#include "platform/mounts.h"
#include "platform/streams.h"
#include "support/stick_volume.h"

namespace fs = std::filesystem;

namespace {

using namespace vvcli::test;
using vvcli::JsonString;
using zkafe::test::StickFormat;
using zkafe::test::StickVolume;

const char* kPassword = "pw-Secret-42";

std::string StreamOf(const std::string& path, const std::string& name) {
    char value[256];
    const ssize_t n = getxattr(path.c_str(), ("user." + name).c_str(), value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
}

class CliOnStick : public CliProgramTest, public ::testing::WithParamInterface<StickFormat> {
  protected:
    CliOnStick() : CliProgramTest(kPassword, {"-q"}, {"LC_ALL"}, {"LC_ALL=C"}) {}

    void SetUp() override {
        CliProgramTest::SetUp();
        std::string whyNot;
        stick_ = StickVolume::Make(GetParam(), 40, &whyNot);
        if (!stick_ && !whyNot.empty()) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(stick_);
    }
    void TearDown() override {
        if (stick_) {
            EXPECT_TRUE(stick_->Unmount()) << stick_->root();
        }
    }

    bool Ntfs() const { return GetParam() == StickFormat::kNtfs; }
    std::string S(const std::string& name) const { return stick_->File(name); }
    CliResult Run(std::vector<std::string> args) const {
        args.insert(args.begin() + 1, {"-q", "--pass", Pass()});
        return RunProgram(args);
    }

    // count small files of the given size in a new local folder; their names.
    std::vector<std::string> MakeFiles(const std::string& folder, size_t count, size_t size) const {
        fs::create_directories(P(folder));
        std::vector<std::string> names;
        for (size_t i = 0; i < count; ++i) {
            names.push_back("f" + std::to_string(i) + ".txt");
            WriteAll(P(folder + "/" + names.back()), RandomBytes(size));
        }
        return names;
    }
    uint64_t FreeOnStick() const {
        struct statvfs st {};
        EXPECT_EQ(statvfs(stick_->root().c_str(), &st), 0);
        return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }

    std::unique_ptr<StickVolume> stick_;
};

// Every failure line names its file and a reason, and no reason is the C library's word for
// an error it does not know.
void ExpectEveryLineHasAReason(const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.find("Unknown error"), std::string::npos) << line;
        EXPECT_FALSE(line.ends_with(": encryption failed")) << line;
        EXPECT_FALSE(line.ends_with(": cannot write the output")) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Sticks, CliOnStick,
                         ::testing::Values(StickFormat::kFat32, StickFormat::kExfat,
                                           StickFormat::kNtfs),
                         [](const auto& info) { return zkafe::test::StickFormatName(info.param); });

TEST_P(CliOnStick, BothFormatsRoundTripByteForByte) {
    const std::string data = RandomBytes(300 * 1024 + 17);
    WriteAll(P("data.bin"), data);
    WriteAll(P("empty.txt"), "");
    for (const char* format : {"flat", "layered"}) {
        SCOPED_TRACE(format);
        const std::string onStick = S(std::string("c-") + format);
        CliResult r =
            Run({"encrypt", "--format", format, P("data.bin"), P("empty.txt"), "-o", onStick});
        ASSERT_EQ(r.code, 0) << r.err;
        // Back off the stick, and decrypted onto the stick itself.
        const std::string local = P(std::string("back-") + format);
        r = Run({"decrypt", onStick, "-o", local});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadAll(local + "/c-" + format + "/data.bin"), data);
        EXPECT_EQ(ReadAll(local + "/c-" + format + "/empty.txt"), "");
        r = Run({"decrypt", onStick + "/data.bin", "-o", S(std::string("plain-") + format)});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadAll(S(std::string("plain-") + format)), data);
    }
    EXPECT_TRUE(Leftovers(stick_->root()).empty());
}

// A named stream stays a real stream on NTFS in both directions; where the stick keeps
// none it is a warning naming the file and the stream, and status 5.
TEST_P(CliOnStick, NamedStreamsAreKeptOnNtfsAndWarnedOfElsewhere) {
    WriteAll(P("notes.txt"), "main data");
    ASSERT_EQ(setxattr(P("notes.txt").c_str(), "user.small", "hello", 5, 0), 0);
    const std::string warning = "notes.txt: warning: named stream 'small' not kept";

    // Flat: the stream goes into a stream of the container on the stick.
    CliResult r = Run({"encrypt", "--format", "flat", P("notes.txt"), "-o", S("flat.txt")});
    if (Ntfs()) {
        ASSERT_EQ(r.code, 0) << r.err;
        std::string list;
        ASSERT_EQ(zkafe::test::RunTool({"getfattr", "-d", S("flat.txt")}, &list), 0);
        EXPECT_NE(list.find("user.small="), std::string::npos) << list;
        r = Run({"decrypt", S("flat.txt"), "-o", P("flat.back")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(StreamOf(P("flat.back"), "small"), "hello");
    } else {
        EXPECT_EQ(r.code, 5) << r.err;
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("this drive keeps no named streams"), std::string::npos) << r.err;
        EXPECT_EQ(ReadAll(S("flat.txt")).empty(), false);
    }

    // Layered: the container holds the stream; decrypting onto the stick restores it there
    // or warns.
    r = Run({"encrypt", "--format", "layered", P("notes.txt"), "-o", S("layered.txt")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"decrypt", S("layered.txt"), "-o", P("layered.back")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(StreamOf(P("layered.back"), "small"), "hello");
    r = Run({"decrypt", "--json", S("layered.txt"), "-o", S("layered.plain")});
    EXPECT_EQ(ReadAll(S("layered.plain")), "main data");
    if (Ntfs()) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(StreamOf(S("layered.plain"), "small"), "hello");
    } else {
        EXPECT_EQ(r.code, 5) << r.err;
        EXPECT_NE(r.err.find("layered.txt: warning: named stream 'small' not kept"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("\"streams_not_kept\": [\"small\"]"), std::string::npos) << r.out;
    }
}

// Every file that fails has its line and reason, the others are done, and the run ends
// with a summary and status 1.
TEST_P(CliOnStick, BatchReportsEveryFileThatFailed) {
    const std::vector<std::string> names = {"a:b.txt",   "q?.txt",  "ok.txt",
                                            "star*.txt", "CON.txt", "dot."};
    std::vector<std::string> args = {"encrypt", "--json"};
    for (const std::string& name : names) {
        WriteAll(P(name), "contents of " + name);
        args.push_back(P(name));
    }
    args.insert(args.end(), {"-o", S("d")});
    const CliResult r = Run(args);
    EXPECT_EQ(r.code, 1) << r.err;
    for (const std::string& name : names) {
        const std::string line = S("d/" + name) + ": name not allowed on this drive\n";
        EXPECT_EQ(r.err.find(line) != std::string::npos, name != "ok.txt") << name << r.err;
    }
    EXPECT_NE(r.err.find("vevarari-cli: 5 of 6 files failed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("{\"path\": " + JsonString(P("ok.txt")) + ", \"ok\": true}"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"path\": " + JsonString(P("q?.txt")) +
                         ", \"ok\": false, \"reason\": \"name not allowed on this drive\"}"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(fs::directory_iterator(S("d")) == fs::directory_iterator(), false);
    const CliResult back = Run({"decrypt", S("d/ok.txt"), "-o", P("ok.back")});
    ASSERT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(ReadAll(P("ok.back")), "contents of ok.txt");
    EXPECT_TRUE(Leftovers(stick_->root()).empty());

    // Two outputs of one run that Windows takes for one file: the second is refused.
    fs::create_directories(P("pair"));
    WriteAll(P("pair/x.txt"), "lower");
    WriteAll(P("pair/X.TXT"), "upper");
    const CliResult pair = Run({"encrypt", P("pair"), "-o", S("p")});
    EXPECT_EQ(pair.code, 1) << pair.err;
    EXPECT_NE(pair.err.find("name not allowed on this drive\nvevarari-cli: 1 of 2 files failed\n"),
              std::string::npos)
        << pair.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(S("p/pair")), fs::directory_iterator()), 1);

    if (Ntfs()) {
        // Windows cannot tell OK.TXT from ok.txt; the same name again is a replacement.
        WriteAll(P("OK.TXT"), "other");
        const CliResult again = Run({"encrypt", P("OK.TXT"), "-o", S("d/OK.TXT")});
        EXPECT_EQ(again.code, 1);
        EXPECT_NE(again.err.find("OK.TXT: name not allowed on this drive"), std::string::npos)
            << again.err;
        EXPECT_FALSE(fs::exists(S("d/OK.TXT")));
        EXPECT_EQ(Run({"encrypt", "--force", P("OK.TXT"), "-o", S("d/ok.txt")}).code, 0);
    }
}

// A run that cannot fit is refused before anything is written; a drive that does not tell
// its free space (fusefat) fails at the write, with the same care for what was there.
TEST_P(CliOnStick, NoSpaceIsRefusedAndLeavesNothingPartial) {
    WriteAll(P("big.bin"), RandomBytes(48u << 20));
    WriteAll(S("kept.txt"), "was here");
    const CliResult r = Run({"encrypt", "--json", P("big.bin"), "-o", S("big.bin")});
    EXPECT_EQ(r.code, 1) << r.err;
    if (GetParam() == StickFormat::kFat32) {
        EXPECT_NE(r.err.find(P("big.bin") + ": cannot write the output (this drive does not tell "
                                            "its free space; it may be full)"),
                  std::string::npos)
            << r.err;
    } else {
        EXPECT_NE(r.err.find(S("big.bin") + ": no space left on the drive: the files need "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "[{\"path\": " + JsonString(P("big.bin")) +
                             ", \"ok\": false, \"reason\": \"no space left on the drive\"}]\n");
    }
    EXPECT_FALSE(fs::exists(S("big.bin")));
    EXPECT_TRUE(Leftovers(stick_->root()).empty());
    EXPECT_EQ(ReadAll(S("kept.txt")), "was here");
}

// FAT holds no file of 4 GiB: refused at once, the other files done (a sparse source costs
// nothing here). exFAT and NTFS take it, so there only the space is short.
TEST_P(CliOnStick, FileOverTheFatLimitIsRefusedAtOnce) {
    {
        std::ofstream(P("huge.bin")).close();
        fs::resize_file(P("huge.bin"), 4ull << 30);
    }
    WriteAll(P("small.txt"), "small");
    const CliResult r = Run({"encrypt", P("huge.bin"), P("small.txt"), "-o", S("d")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_FALSE(fs::exists(S("d/huge.bin")));
    if (GetParam() == StickFormat::kFat32) {
        EXPECT_NE(r.err.find(S("d/huge.bin") + ": file too large for this drive's file system"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("1 of 2 files failed"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(S("d/small.txt")));
    } else {
        EXPECT_EQ(r.err.find("too large"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("no space left on the drive"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(S("d/small.txt")));
    }
}

// What the run reported done is on the stick when it is pulled right after: every file of a
// batch and a single large one decrypt from a copy of what the device holds. fusefat answers
// every flush without passing it on to the device, so there the commit flushes the device.
TEST_P(CliOnStick, DoneMeansOnTheStickWhenPulledRightAfter) {
    const std::vector<std::string> names = MakeFiles("many", 60, 3000);
    const std::string large = RandomBytes(3u << 20);
    WriteAll(P("large.bin"), large);
    CliResult r = Run({"encrypt", "--format", "flat", P("many"), "-o", S("enc")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"encrypt", "--format", "layered", P("large.bin"), "-o", S("large.vv")});
    ASSERT_EQ(r.code, 0) << r.err;

    const std::unique_ptr<StickVolume> pulled = stick_->PulledCopy();
    ASSERT_TRUE(pulled);
    r = Run({"decrypt", pulled->File("enc"), pulled->File("large.vv"), "-o", P("back")});
    EXPECT_EQ(r.code, 0) << r.err;
    size_t whole = 0;
    for (const std::string& name : names) {
        whole += ReadAll(P("back/enc/many/" + name)) == ReadAll(P("many/" + name)) ? 1 : 0;
    }
    EXPECT_EQ(whole, names.size());
    EXPECT_EQ(ReadAll(P("back/large.vv")), large);
    EXPECT_TRUE(pulled->Unmount());
}

// A run that fits the stick is taken however little room is left: the check counts each
// container's exact size, and the temporaries a dead run left behind give their room back
// first (one still recent may be another computer's run and stays). One file more than fits
// is refused before anything is written.
TEST_P(CliOnStick, NearlyFullStickTakesWhatFitsAndRefusesWhatDoesNot) {
    if (GetParam() == StickFormat::kFat32) {
        GTEST_SKIP() << "fusefat tells no free space: a run there is only limited by its writes";
    }
    const std::vector<std::string> names = MakeFiles("many", 150, 3000);
    const uint64_t unit = zkplat::AllocationUnitOf(stick_->root());
    const bool kept = zkplat::VolumeSupportsNamedStreams(stick_->root());
    uint64_t required = 0;
    for (const std::string& name : names) {
        required +=
            vvcli::OutputSizeOf(vvcli::OutputKind::kFlat, P("many/" + name), 3000, unit, kept);
    }
    // Far below what the window's estimate asks (3000 x 1.1 + 100 KiB a file).
    ASSERT_LT(required, names.size() * 106000 / 4);

    fs::create_directories(S("d/many"));
    const std::string stale = S("d/many/.f1.txt.vvtmp-999999999-aB3xY9");
    const std::string recent = S("d/many/.f2.txt.vvtmp-999999998-cD4zZ1");
    WriteAll(stale, std::string(2u << 20, 's'));
    WriteAll(recent, "fresh");
    // Both times given: exfat-fuse ignores a change of the modification time alone.
    const timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    // Room for the run only once the stale temporary is gone, then with 1 MiB to spare for
    // the file system's own records.
    const uint64_t free = FreeOnStick();
    ASSERT_GT(free, required);
    WriteAll(S("fill.bin"), std::string(free - required + (1u << 20), 'f'));
    ASSERT_LT(FreeOnStick(), required);

    CliResult r = Run({"encrypt", "--format", "flat", P("many"), "-o", S("d")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(recent));
    r = Run({"decrypt", S("d/many/f7.txt"), "-o", P("f7.back")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("f7.back")), ReadAll(P("many/f7.txt")));

    WriteAll(P("more.bin"), RandomBytes(FreeOnStick() + 1));
    r = Run({"encrypt", P("more.bin"), "-o", S("more.bin")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(S("more.bin") + ": no space left on the drive: the files need "),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(S("more.bin")));
}

// The driver dies in the middle of a run: the run ends at once with one line that says so
// and how many files were not written, never a line per file, and what it reported before
// is whole on the device.
TEST_P(CliOnStick, DriverKilledMidRunEndsTheRunWithOneReason) {
    const std::vector<std::string> names = MakeFiles("many", 300, 2000);
    vvcli::test::CliProcess child;
    ASSERT_TRUE(child.Start(
        {"encrypt", "-q", "--pass", Pass(), "--format", "flat", P("many"), "-o", S("enc")},
        Environment()));
    // Killed once the run is writing files.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline &&
           std::distance(fs::directory_iterator(S("enc/many"), ec), fs::directory_iterator()) <
               20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(stick_->KillDriver());
    const CliResult r = child.Finish();
    EXPECT_EQ(r.code, 1) << r.err;
    ExpectEveryLineHasAReason(r.err);
    const std::string gone = std::string(zkplat::kDriveGoneText) + "; ";
    const size_t at = r.err.find(gone);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(gone, at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" of 300 files not written\n", at), std::string::npos) << r.err;
    EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;

    // Each file on the device is whole: the ones the run had put in place decrypt.
    const std::unique_ptr<StickVolume> pulled = stick_->PulledCopy();
    ASSERT_TRUE(pulled);
    if (fs::exists(pulled->File("enc/many"))) {
        const CliResult back = Run({"decrypt", pulled->File("enc/many"), "-o", P("back")});
        EXPECT_EQ(back.code, 0) << back.err;
    }
    EXPECT_TRUE(pulled->Unmount());
}

}  // namespace
