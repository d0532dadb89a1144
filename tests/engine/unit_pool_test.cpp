// The unit pool: batches spread over worker threads give exactly the bytes of the unit-by-unit
// operations, for every algorithm, in place and out of place; each part runs once; the first
// failing unit in file order is the one reported; a pool without workers runs on the caller.
#include "engine/unit_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/bytes.h"

namespace zkafe {
namespace {

using test::RandomBytes;

constexpr uint32_t kUnit = 4096;

struct AlgorithmRow {
    const char* name;
    uint16_t code;
    uint32_t keyLength;
    uint16_t ivLength;
};

class UnitPoolTest : public testing::TestWithParam<AlgorithmRow> {
  protected:
    void SetUp() override {
        const AlgorithmRow& row = GetParam();
        info_.algorithmCode = row.code;
        info_.ivLength = row.ivLength;
        info_.keyBlob.keyLength = row.keyLength;
        const auto key = RandomBytes(row.keyLength, 7);
        std::copy(key.begin(), key.end(), info_.keyBlob.key);
        const auto iv = RandomBytes(row.ivLength, 8);
        std::copy(iv.begin(), iv.end(), info_.iv);
        ASSERT_TRUE(AfeInitDataContext(&info_, &context_, AfeDataContextSize(&info_)));
    }

    // The unit-by-unit result the pool must reproduce.
    std::vector<uint8_t> Serial(const std::vector<uint8_t>& in, bool encrypt) {
        std::vector<uint8_t> out(in.size());
        for (size_t at = 0; at < in.size(); at += kUnit) {
            uint32_t length = kUnit;
            const uint32_t status =
                encrypt
                    ? AFE_EncryptData(&context_, in.data() + at, kUnit, out.data() + at, &length)
                    : AFE_DecryptData(&context_, in.data() + at, kUnit, out.data() + at, &length);
            EXPECT_EQ(status, 0u);
        }
        return out;
    }

    AfeStreamCipherInfo info_;
    AfeDataContext context_;
};

// Unit counts around the part and thread boundaries of a pool.
TEST_P(UnitPoolTest, BatchesMatchUnitByUnitInAndOutOfPlace) {
    for (const size_t units : {1u, 2u, 7u, 31u, 33u, 257u, 1024u}) {
        SCOPED_TRACE(units);
        const auto plain = RandomBytes(units * kUnit, static_cast<uint32_t>(units));
        const auto cipher = Serial(plain, true);
        UnitPool pool(&context_, 4);

        std::vector<uint8_t> out(plain.size());
        size_t failed = 99;
        ASSERT_EQ(pool.EncryptUnits(plain.data(), out.data(), units, kUnit, &failed), 0u);
        EXPECT_EQ(out, cipher);
        EXPECT_EQ(failed, 99u);

        std::vector<uint8_t> inPlace = cipher;
        ASSERT_EQ(pool.DecryptUnits(inPlace.data(), inPlace.data(), units, kUnit, nullptr), 0u);
        EXPECT_EQ(inPlace, plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, UnitPoolTest,
                         testing::Values(AlgorithmRow{"Aes256", kCodeAes256, 32, 16},
                                         AlgorithmRow{"Aes128", kCodeAes128, 16, 16},
                                         AlgorithmRow{"TripleDes", kCode3Des, 24, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

class UnitPoolBatchTest : public testing::Test {
  protected:
    void SetUp() override {
        info_.algorithmCode = kCodeAes256;
        info_.ivLength = 16;
        info_.keyBlob.keyLength = 32;
        ASSERT_TRUE(AfeInitDataContext(&info_, &context_, AfeDataContextSize(&info_)));
    }
    AfeStreamCipherInfo info_;
    AfeDataContext context_;
};

// Every part of every batch runs exactly once, each with a context of its thread's own, and
// Wait returns only when all are done; the caller works through what is left.
TEST_F(UnitPoolBatchTest, EveryPartRunsOnceOnContextsOfTheirOwn) {
    UnitPool pool(&context_, 3);
    EXPECT_EQ(pool.Parallelism(), 4u);
    std::mutex mutex;
    std::set<std::pair<std::thread::id, AfeDataContext*>> owners;
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<std::atomic<int>> runs(37);
        pool.Start(runs.size(), [&](AfeDataContext* context, size_t part) {
            runs[part].fetch_add(1);
            std::lock_guard lock(mutex);
            owners.insert({std::this_thread::get_id(), context});
        });
        pool.Wait();
        for (size_t p = 0; p < runs.size(); ++p) ASSERT_EQ(runs[p].load(), 1) << p;
    }
    // One context per thread, and no thread shares one with another.
    std::set<std::thread::id> threads;
    std::set<AfeDataContext*> contexts;
    for (const auto& [thread, context] : owners) {
        threads.insert(thread);
        contexts.insert(context);
    }
    EXPECT_EQ(threads.size(), owners.size());
    EXPECT_EQ(contexts.size(), owners.size());
    EXPECT_LE(owners.size(), 4u);
    for (const auto& [thread, context] : owners) {
        if (thread == std::this_thread::get_id()) {
            EXPECT_EQ(context, &context_);
        }
    }
}

// Without workers the batch waits for Wait, which runs it on the caller's thread.
TEST_F(UnitPoolBatchTest, NoWorkersRunsOnTheCallerInWait) {
    UnitPool pool(&context_, 0);
    EXPECT_EQ(pool.Parallelism(), 1u);
    std::vector<std::thread::id> ran;
    pool.Start(5, [&](AfeDataContext* context, size_t) {
        EXPECT_EQ(context, &context_);
        ran.push_back(std::this_thread::get_id());
    });
    EXPECT_TRUE(ran.empty());
    pool.Wait();
    ASSERT_EQ(ran.size(), 5u);
    for (const auto& id : ran) EXPECT_EQ(id, std::this_thread::get_id());
}

// A unit length the block size does not divide fails every unit of every part: the first
// in file order is the one reported.
TEST_F(UnitPoolBatchTest, ReportsTheFirstFailingUnitInFileOrder) {
    UnitPool pool(&context_, 4);
    std::vector<uint8_t> bytes(300 * 4095);
    size_t failed = 99;
    EXPECT_EQ(pool.EncryptUnits(bytes.data(), bytes.data(), 300, 4095, &failed),
              kStatusUnsuccessful);
    EXPECT_EQ(failed, 0u);

    // A context that was never keyed fails its units.
    AfeDataContext unkeyed;
    unkeyed.info = &info_;
    UnitPool callerOnly(&unkeyed, 0);
    EXPECT_EQ(callerOnly.DecryptUnits(bytes.data(), bytes.data(), 3, kUnit, &failed),
              kStatusUnsuccessful);
    EXPECT_EQ(failed, 0u);
}

TEST(UnitPoolSizing, NoWorkersForSmallJobsAndBoundedForLargeOnes) {
    EXPECT_EQ(UnitPool::WorkersFor(0), 0u);
    EXPECT_EQ(UnitPool::WorkersFor(1), 0u);
    EXPECT_EQ(UnitPool::WorkersFor(UnitPool::kMinParallelUnits - 1), 0u);
    EXPECT_LE(UnitPool::WorkersFor(UnitPool::kMinParallelUnits), 4u);
    EXPECT_LE(UnitPool::WorkersFor(uint64_t{1} << 40), UnitPool::kMaxWorkers);
    EXPECT_EQ(UnitPool::WorkersFor(uint64_t{1} << 40), UnitPool::DefaultWorkers());
}

// A process held to fewer processors (taskset, a container's limit) starts no more threads
// than it may run: here a thread held to one processor, then to two.
TEST(UnitPoolSizing, FollowsTheProcessorsThisThreadMayUse) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
    }
    unsigned cores[2] = {}, workers[2] = {};
    std::thread held([&] {
        for (size_t n = 1; n <= cpus.size(); ++n) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) return;
            cores[n - 1] = UnitPool::UsableCores();
            workers[n - 1] = UnitPool::DefaultWorkers();
        }
    });
    held.join();
    EXPECT_EQ(cores[0], 1u);
    EXPECT_EQ(workers[0], 0u);
    if (cpus.size() == 2) {
        EXPECT_EQ(cores[1], 2u);
        EXPECT_EQ(workers[1], 1u);
    }
    EXPECT_EQ(UnitPool::UsableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
}

}  // namespace
}  // namespace zkafe
