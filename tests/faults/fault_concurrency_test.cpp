// Processes that work on the same files at once: two encrypting into the same folder
// (different targets, and the same target), and one decrypting a container while another
// re-encrypts it. Every process ends in a clean success or a clean failure, and no file
// is left damaged: a target decrypts to one whole source, a failed decryption leaves no
// output.
#include <unistd.h>

#include <ostream>
#include <random>

#include "fault_support.h"

namespace vvfault {
namespace {

// The format is held as a function pointer, so building the parameter list does not construct a
// Format. That happens on the first call inside a test.
struct RaceCase {
    const char* name;
    const Format& (*format)();
    bool cli;
};
// GoogleTest finds this overload through the namespace of RaceCase and prints the row's name in
// failure messages instead of the struct's raw bytes.
void PrintTo(const RaceCase& c, std::ostream* os) {
    *os << c.name;
}

class ConcurrencyTest : public FaultTest, public ::testing::WithParamInterface<RaceCase> {
  protected:
    // Starts an encryption of source into target: a fork or the real program.
    pid_t StartEncrypt(const std::string& source, const std::string& target) {
        const Format& format = GetParam().format();
        // Both branches return a child pid for WaitChild. The CLI gets --force because in the
        // shared-target race the other process may already have put the file in place.
        if (GetParam().cli) {
            return SpawnCli(
                {"encrypt", "--force", "-q", "--pass", "env:VV_FAULT_PASS", source, "-o", target});
        }
        // The lambda may capture by reference because the child runs it inside ForkOperation, on
        // its own copy of this stack frame, and exits there.
        return ForkOperation([&] { return format.encrypt(source, target, nullptr); });
    }
};

constexpr int kRounds = 8;

TEST_P(ConcurrencyTest, TwoEncryptionsIntoOneFolder) {
    const Format& format = GetParam().format();
    // The lengths differ as well as the contents: 1048576 bytes for a and 1048909 for b. A mixture
    // of the two sources therefore cannot equal either of them.
    const Bytes a = RandomBytes(1u << 20, 11), b = RandomBytes((1u << 20) + 333, 12);
    TempFolder sources;
    WriteFile(sources.File("a"), a);
    WriteFile(sources.File("b"), b);
    std::mt19937 random(7);
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts from an empty folder, so a container from the round before can neither
        // satisfy the checks below nor show up as a leftover.
        for (const std::string& name : Entries(folder_.path())) fs::remove(folder_.path() / name);
        // Different targets: both succeed.
        const pid_t p1 = StartEncrypt(sources.File("a"), folder_.File("a.container"));
        // The second process starts 0 to 2999 microseconds after the first, so the overlap differs
        // from round to round. The fixed seed repeats the delays on every run, though not the
        // scheduling.
        usleep(random() % 3000);
        const pid_t p2 = StartEncrypt(sources.File("b"), folder_.File("b.container"));
        ASSERT_EQ(WaitChild(p1), 0);
        ASSERT_EQ(WaitChild(p2), 0);
        EXPECT_TRUE(DecryptsTo(format, folder_.File("a.container"), a));
        EXPECT_TRUE(DecryptsTo(format, folder_.File("b.container"), b));
        EXPECT_EQ(Entries(folder_.path()),
                  (std::vector<std::string>{"a.container", "b.container"}));

        // The same target: each ends cleanly and the target is one whole source.
        const std::string target = folder_.File("same.container");
        const pid_t q1 = StartEncrypt(sources.File("a"), target);
        usleep(random() % 3000);
        const pid_t q2 = StartEncrypt(sources.File("b"), target);
        // WaitChild turns a death by signal into 128 plus its number, so a crash with signal 11
        // gives 139 and fails the two checks below. Only 0 and 1 count as clean endings.
        const int r1 = WaitChild(q1), r2 = WaitChild(q2);
        EXPECT_TRUE(r1 == 0 || r1 == 1) << "round " << round << ": first ended with " << r1;
        EXPECT_TRUE(r2 == 0 || r2 == 1) << "round " << round << ": second ended with " << r2;
        ASSERT_TRUE(r1 == 0 || r2 == 0) << "round " << round << ": neither succeeded";
        EXPECT_TRUE(DecryptsTo(format, target, a) || DecryptsTo(format, target, b))
            << "round " << round << ": the shared target is damaged";
        // The empty expected content means that a leftover recognized as a container fails inside
        // CheckLeftovers unless it decrypts to nothing.
        const std::vector<std::string> left = CheckLeftovers(
            format, folder_.path(), {"a.container", "b.container", "same.container"}, {});
        EXPECT_TRUE(left.empty()) << "round " << round << ": " << left.size()
                                  << " temporaries left, first " << left.front();
        // The EXPECT checks let a round run to its end and report everything it found. This line
        // then stops the test before the next round wipes the folder.
        ASSERT_FALSE(HasFailure());
    }
}

TEST_P(ConcurrencyTest, DecryptionDuringReEncryption) {
    const Format& format = GetParam().format();
    const Bytes a = RandomBytes(2u << 20, 21), b = RandomBytes((2u << 20) + 99, 22);
    TempFolder sources;
    WriteFile(sources.File("a"), a);
    WriteFile(sources.File("b"), b);
    const std::string container = folder_.File("shared.container");
    const std::string out = folder_.File("out");
    std::mt19937 random(9);
    for (int round = 0; round < kRounds; ++round) {
        // An output from the previous round would make the check after a failed decryption report
        // a file that this round never wrote.
        fs::remove(out);
        // Every round begins with the container holding a, which is what makes a the right content
        // when the re-encryption fails.
        ASSERT_TRUE(format.encrypt(sources.File("a"), container, nullptr)) << logger_.Dump();
        pid_t reader, writer;
        if (GetParam().cli) {
            reader =
                SpawnCli({"decrypt", "-q", "--pass", "env:VV_FAULT_PASS", container, "-o", out});
            usleep(random() % 4000);
            writer = SpawnCli(
                {"reencrypt", "-q", "--pass", "env:VV_FAULT_PASS", sources.File("b"), container});
        } else {
            reader = ForkOperation([&] { return format.decrypt(container, out, nullptr); });
            // The reader gets a head start of 0 to 3999 microseconds, so the rewrite can land
            // before, during or after its reads.
            usleep(random() % 4000);
            writer = ForkOperation(
                [&] { return format.reencrypt(sources.File("b"), container, nullptr); });
        }
        const int readResult = WaitChild(reader), writeResult = WaitChild(writer);
        ASSERT_TRUE(readResult == 0 || readResult == 1) << "decryption ended with " << readResult;
        ASSERT_TRUE(writeResult == 0 || writeResult == 1)
            << "re-encryption ended with " << writeResult;
        if (readResult == 0) {
            // Either source is a valid result, since the reader may see the container from before
            // or after the rewrite. Bytes from both would match neither.
            const Bytes got = ReadFile(out);
            EXPECT_TRUE(got == a || got == b) << "round " << round << ": a torn decryption";
        } else {
            EXPECT_FALSE(Exists(out)) << "round " << round << ": a failed decryption left output";
        }
        // The writer's exit code decides the expected content: 0 means b must be in place, 1 means
        // a must have survived. A reported failure that still replaced the container is an error
        // here.
        EXPECT_TRUE(DecryptsTo(format, container, writeResult == 0 ? b : a))
            << "round " << round << ": the container is damaged";
        const std::vector<std::string> left =
            CheckLeftovers(format, folder_.path(), {"shared.container", "out"}, b);
        EXPECT_TRUE(left.empty()) << "round " << round << ": temporaries left";
        ASSERT_FALSE(HasFailure());
    }
}

// The row name becomes the last part of the test name, as in
// Processes/ConcurrencyTest.DecryptionDuringReEncryption/flat, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Processes, ConcurrencyTest,
                         ::testing::Values(RaceCase{"flat", FlatFormat, false},
                                           RaceCase{"layered", LayeredFormat, false},
                                           RaceCase{"cli", FlatFormat, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vvfault
