// Crash consistency: a process that replaces a file is killed with SIGKILL at random
// moments of the write, many times over. Afterwards the target must be exactly its old
// bytes or the complete new content, and no leftover may pass for a container that does
// not decrypt. Rows cover both formats through forked engine calls and the flat format
// through the real vevarari-cli.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <ostream>
#include <random>

#include "fault_support.h"
#include "platform/replace.h"

namespace vvfault {
namespace {

using Clock = std::chrono::steady_clock;

// One row of the table. The format is held as a function and not as a reference, so building the
// table constructs no Format; the test body calls it when it runs.
struct KillCase {
    const char* name;
    const Format& (*format)();
    Operation op;
    bool cli;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KillCase. A failing row is then printed by its name and not as raw bytes.
void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class KillTest : public FaultTest, public ::testing::WithParamInterface<KillCase> {};

constexpr size_t kPlainSize = 1u << 20;
// Whichever of the two limits is reached first ends the kill loops. The time is checked only
// between rounds, so the last round may run past it.
constexpr int kMaxKills = 30;
constexpr auto kTimeBudget = std::chrono::seconds(10);

// One undisturbed run: it must succeed, and its length bounds the kill delays.
void TimeUndisturbedRun(const std::function<pid_t()>& start, std::chrono::microseconds* full) {
    const auto t0 = Clock::now();
    // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    const pid_t first = start();
    ASSERT_GT(first, 0);
    ASSERT_EQ(WaitChild(first), 0) << "the undisturbed run failed";
    *full = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
}

// Starts a run and kills it with SIGKILL after a random delay.
void StartAndKill(const std::function<pid_t()>& start, std::mt19937& random,
                  std::uniform_int_distribution<int64_t>& delay) {
    const pid_t pid = start();
    // Must come before the kill: a pid of -1 from a failed start would make kill() signal every
    // process this one may signal.
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(delay(random)));
    // The run may have ended already. It has not been waited for, so its pid cannot belong to
    // another process yet and the signal does no harm.
    kill(pid, SIGKILL);
    // Returns once the child is gone, so nothing it does can change the files during the checks.
    // The exit status is ignored because a finished run and a killed one are both valid outcomes.
    WaitChild(pid);
}

TEST_P(KillTest, TargetIsWhollyOldOrWhollyNew) {
    const KillCase& c = GetParam();
    const Format& format = c.format();
    const Bytes oldPlain = RandomBytes(kPlainSize, 1);
    // Different seeds and lengths, 1048576 bytes against 1049353, so old content can never be
    // taken for new.
    const Bytes newPlain = RandomBytes(kPlainSize + 777, 2);

    // Templates outside the folder the operation works in.
    TempFolder templates;
    const std::string oldPlainPath = templates.File("old.bin");
    const std::string oldContainer = templates.File("old.container");
    const std::string newContainer = templates.File("new.container");
    WriteFile(oldPlainPath, oldPlain);
    WriteFile(templates.File("new.bin"), newPlain);
    ASSERT_TRUE(format.encrypt(oldPlainPath, oldContainer, nullptr)) << logger_.Dump();
    ASSERT_TRUE(format.encrypt(templates.File("new.bin"), newContainer, nullptr)) << logger_.Dump();

    const std::string source = folder_.File("new.bin");
    const std::string target = folder_.File("target");
    WriteFile(source, newPlain);
    // The target's old bytes: an old container, or an old plain file for a decryption.
    const std::string oldTemplate = c.op == Operation::kDecrypt ? oldPlainPath : oldContainer;
    const Bytes oldBytes = ReadFile(oldTemplate);
    // Puts the folder back to the source and an old target. Temporaries of the round before go
    // too, so the leftovers counted later belong to one kill. Entries returns a finished list,
    // which makes removing files inside the loop harmless.
    const auto reset = [&] {
        for (const std::string& name : Entries(folder_.path())) {
            if (name != "new.bin") fs::remove(folder_.path() / name);
        }
        fs::copy_file(oldTemplate, target, fs::copy_options::overwrite_existing);
    };

    const auto start = [&]() -> pid_t {
        if (c.cli) {
            const std::vector<std::string> pass = {"--pass", "env:VV_FAULT_PASS"};
            std::vector<std::string> args;
            switch (c.op) {
                case Operation::kEncrypt:
                    // The target already exists in each round, hence --force here and for decrypt;
                    // reencrypt names the container it rewrites as its second path.
                    args = {"encrypt", "--force", "-q", pass[0], pass[1], source, "-o", target};
                    break;
                case Operation::kDecrypt:
                    args = {"decrypt", "--force",    "-q", pass[0],
                            pass[1],   newContainer, "-o", target};
                    break;
                case Operation::kReEncrypt:
                    args = {"reencrypt", "-q", pass[0], pass[1], source, target};
                    break;
            }
            return SpawnCli(args);
        }
        // The child is a copy of this process and so has the engine state and password that SetUp
        // prepared. Its work on files is shared with the parent, its memory is not.
        return ForkOperation([&] {
            switch (c.op) {
                case Operation::kEncrypt:
                    return format.encrypt(source, target, nullptr);
                case Operation::kDecrypt:
                    return format.decrypt(newContainer, target, nullptr);
                case Operation::kReEncrypt:
                    return format.reencrypt(source, target, nullptr);
            }
            return false;
        });
    };
    // A decryption leaves plain bytes that can be compared directly. The other operations leave a
    // container, which is judged by what it decrypts to.
    const auto isNew = [&] {
        return c.op == Operation::kDecrypt ? ReadFile(target) == newPlain
                                           : DecryptsTo(format, target, newPlain);
    };

    reset();
    std::chrono::microseconds full{};
    ASSERT_NO_FATAL_FAILURE(TimeUndisturbedRun(start, &full));
    // Shows that an unkilled run gives what isNew accepts, so a later "neither old nor new" comes
    // from the kill.
    ASSERT_TRUE(isNew());

    std::mt19937 random(12345);
    // The range goes a tenth past the measured time, so kills can also land after the end: a run
    // of 200000 us gives delays from 0 to 220000 us. The seed is fixed, but the delays still vary
    // with the measured time.
    std::uniform_int_distribution<int64_t> delay(0, full.count() * 11 / 10);
    int sawOld = 0, sawNew = 0, leftovers = 0, complete = 0, kills = 0;
    const auto begin = Clock::now();
    for (; kills < kMaxKills && Clock::now() - begin < kTimeBudget; ++kills) {
        reset();
        ASSERT_NO_FATAL_FAILURE(StartAndKill(start, random, delay));

        ASSERT_TRUE(Exists(target)) << "kill " << kills << ": the target is gone";
        // Old is tested first by exact bytes; whatever differs from it in even one byte has to
        // pass as the complete new content.
        if (ReadFile(target) == oldBytes) {
            ++sawOld;
        } else {
            ASSERT_TRUE(isNew()) << "kill " << kills << ": the target is neither old nor new";
            ++sawNew;
        }
        // Adds the number of unknown files, while complete grows inside the call for those that
        // look like containers.
        leftovers += static_cast<int>(
            CheckLeftovers(format, folder_.path(), {"new.bin", "target"}, newPlain, &complete)
                .size());
        // CheckLeftovers reports with EXPECT, which does not stop the test. This ends it at the
        // first bad round, so the summary below is printed only when each counted container did
        // decrypt.
        ASSERT_FALSE(HasFailure()) << "kill " << kills;
    }
    std::cout << "[ kills    ] " << c.name << ": " << kills << " kills within "
              << full.count() * 11 / 10 << " us: " << sawOld << " old, " << sawNew << " new, "
              << leftovers << " temporaries left, " << complete
              << " of them complete containers of the new content\n";
    RecordProperty("kills", kills);
    RecordProperty("old", sawOld);
    RecordProperty("new", sawNew);
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Writes, KillTest,
    ::testing::Values(
        KillCase{"flat_encrypt_over_target", FlatFormat, Operation::kEncrypt, false},
        KillCase{"flat_reencrypt", FlatFormat, Operation::kReEncrypt, false},
        KillCase{"flat_decrypt_over_target", FlatFormat, Operation::kDecrypt, false},
        KillCase{"layered_encrypt_over_target", LayeredFormat, Operation::kEncrypt, false},
        KillCase{"layered_reencrypt", LayeredFormat, Operation::kReEncrypt, false},
        KillCase{"layered_decrypt_over_target", LayeredFormat, Operation::kDecrypt, false},
        KillCase{"cli_encrypt_force", FlatFormat, Operation::kEncrypt, true},
        KillCase{"cli_reencrypt", FlatFormat, Operation::kReEncrypt, true},
        KillCase{"cli_decrypt_force", FlatFormat, Operation::kDecrypt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A run over many files makes its outputs durable in batches. Killed at any moment, every
// target is its old or its complete new content, whatever is left over carries a
// temporary's name (so no listing takes it for a container), and the next run over the
// folder removes it.
TEST_F(FaultTest, KilledBatchLeavesEveryTargetOldOrNewAndTheNextRunCleansUp) {
    const Format& format = FlatFormat();
    constexpr int kFiles = 60;
    TempFolder templates;
    const std::string oldPlainPath = templates.File("old.bin");
    const std::string oldContainer = templates.File("old.container");
    WriteFile(oldPlainPath, RandomBytes(3000, 7));
    ASSERT_TRUE(format.encrypt(oldPlainPath, oldContainer, nullptr)) << logger_.Dump();
    const Bytes oldBytes = ReadFile(oldContainer);

    const fs::path sources = folder_.path() / "docs";
    // The run is given "docs" as its source and "out" as its output, and its results are expected
    // under out/docs.
    const fs::path targets = folder_.path() / "out" / "docs";
    fs::create_directories(sources);
    fs::create_directories(targets);
    std::vector<std::string> names;
    std::vector<Bytes> contents;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back(std::string("f").append(std::to_string(i)));
        // Sizes stay below 500 bytes and vary: file 0 is empty, file 13 has 481 bytes, file 14 has
        // 518 % 500 = 18. Each file has its own seed, so content written to the wrong target would
        // be noticed.
        contents.push_back(RandomBytes(static_cast<size_t>(i * 37 % 500), 100 + i));
        WriteFile((sources / names.back()).string(), contents.back());
    }
    const auto reset = [&] {
        // Everything goes, temporaries included; copy_file below has no overwrite option and would
        // throw on a name that is still there.
        for (const std::string& name : Entries(targets)) fs::remove(targets / name);
        for (const std::string& name : names) fs::copy_file(oldContainer, targets / name);
    };
    const auto start = [&] {
        // The format is named because the checks read the targets with FlatFormat.
        return SpawnCli({"encrypt", "--force", "-q", "--format", "flat", "--pass",
                         "env:VV_FAULT_PASS", sources.string(), "-o",
                         (folder_.path() / "out").string()});
    };

    reset();
    std::chrono::microseconds full{};
    ASSERT_NO_FATAL_FAILURE(TimeUndisturbedRun(start, &full));
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(DecryptsTo(format, (targets / names[i]).string(), contents[i]));
    // All the expected targets were just found and decrypted, so an equal count means that there
    // is nothing else in the folder.
    ASSERT_EQ(Entries(targets).size(), static_cast<size_t>(kFiles))
        << "temporaries left by a run that ended";

    std::mt19937 random(4242);
    std::uniform_int_distribution<int64_t> delay(0, full.count() * 11 / 10);
    int kills = 0, oldCount = 0, newCount = 0, leftovers = 0, cleanedUp = 0;
    const auto begin = Clock::now();
    for (; kills < kMaxKills && Clock::now() - begin < kTimeBudget; ++kills) {
        reset();
        ASSERT_NO_FATAL_FAILURE(StartAndKill(start, random, delay));

        std::vector<std::string> left;
        for (const std::string& name : Entries(targets)) {
            // Any name that is not one of the expected targets counts as left over.
            if (std::find(names.begin(), names.end(), name) == names.end()) left.push_back(name);
        }
        for (int i = 0; i < kFiles; ++i) {
            const std::string target = (targets / names[i]).string();
            ASSERT_TRUE(Exists(target)) << "kill " << kills << ": " << names[i] << " is gone";
            // Each target is judged alone: a kill in mid-batch may leave some of them new and the
            // rest old.
            if (ReadFile(target) == oldBytes) {
                ++oldCount;
            } else {
                ASSERT_TRUE(DecryptsTo(format, target, contents[i]))
                    << "kill " << kills << ": " << names[i] << " is neither old nor new";
                ++newCount;
            }
        }
        for (const std::string& name : left) {
            EXPECT_TRUE(zkplat::IsReplacementTemporaryName(name))
                << "kill " << kills << ": " << name << " is no temporary";
        }
        leftovers += static_cast<int>(left.size());
        // Done for the first round that leaves something, then not again, so cleanedUp ends as 0
        // or 1.
        if (!left.empty() && cleanedUp == 0) {
            // The next run over the folder finishes the work and removes what the killed one
            // left, once that is a few minutes old (until then it could be a run of another
            // computer on a shared drive).
            for (const std::string& name : left) {
                // Sets the time back ten minutes in place of waiting for the files to age.
                fs::last_write_time(targets / name,
                                    fs::file_time_type::clock::now() - std::chrono::minutes(10));
            }
            // There is no reset before this run: it must start from the mixed targets and the
            // leftovers just as the kill left them.
            const pid_t next = start();
            ASSERT_EQ(WaitChild(next), 0);
            EXPECT_EQ(Entries(targets).size(), static_cast<size_t>(kFiles))
                << "the next run left temporaries behind";
            // With --force the run writes all targets again, so old content is no longer accepted
            // here.
            for (int i = 0; i < kFiles; ++i) {
                EXPECT_TRUE(DecryptsTo(format, (targets / names[i]).string(), contents[i]));
            }
            ++cleanedUp;
        }
        ASSERT_FALSE(HasFailure()) << "kill " << kills;
    }
    std::cout << "[ kills    ] batch of " << kFiles << ": " << kills << " kills within "
              << full.count() * 11 / 10 << " us: " << oldCount << " old and " << newCount
              << " new targets, " << leftovers << " temporaries left, " << cleanedUp
              << " next runs checked\n";
    RecordProperty("kills", kills);
}

}  // namespace
}  // namespace vvfault
