// Micro-benchmarks of the engine's hot paths, so that regressions show: one 4096-byte data
// unit through AFE_EncryptData and AFE_DecryptData per algorithm, a batch of units through
// the unit pool, the layered checksum, the extent lookup of a large layered stream, and
// opening a container's header in both formats (the file list's probe of every file).
//
// The containers are made once in a folder of their own under $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cipher.h"
#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/unit_pool.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "layered/format.h"
#include "layered/reader.h"
#include "layered/writer.h"
#include "native/counted_string.h"

namespace {

using namespace zkafe;

constexpr uint32_t kUnit = 4096;
constexpr const char* kPassword = "Bench password 1";

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// A keyed data context for one algorithm code, with a random key and IV.
struct Keyed {
    explicit Keyed(uint16_t code) {
        info.algorithmCode = code;
        const bool des = code == kCode3Des;
        info.ivLength = des ? 8 : 16;
        info.keyBlob.keyLength = des ? 24 : code == kCodeAes128 ? 16 : 32;
        const auto key = RandomBytes(info.keyBlob.keyLength, 3);
        std::copy(key.begin(), key.end(), info.keyBlob.key);
        ok = AfeInitDataContext(&info, &context, AfeDataContextSize(&info));
    }
    AfeStreamCipherInfo info;
    AfeDataContext context;
    bool ok = false;
};

void BM_Unit(benchmark::State& state, uint16_t code, bool encrypt) {
    Keyed keyed(code);
    if (!keyed.ok) {
        state.SkipWithError("cannot key the context");
        return;
    }
    auto in = RandomBytes(kUnit);
    std::vector<uint8_t> out(kUnit);
    for (auto _ : state) {
        uint32_t length = kUnit;
        const uint32_t status =
            encrypt ? AFE_EncryptData(&keyed.context, in.data(), kUnit, out.data(), &length)
                    : AFE_DecryptData(&keyed.context, in.data(), kUnit, out.data(), &length);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUnit);
}
BENCHMARK_CAPTURE(BM_Unit, EncryptAes256, kCodeAes256, true);
BENCHMARK_CAPTURE(BM_Unit, DecryptAes256, kCodeAes256, false);
BENCHMARK_CAPTURE(BM_Unit, EncryptAes128, kCodeAes128, true);
BENCHMARK_CAPTURE(BM_Unit, DecryptAes128, kCodeAes128, false);
BENCHMARK_CAPTURE(BM_Unit, Encrypt3Des, kCode3Des, true);
BENCHMARK_CAPTURE(BM_Unit, Decrypt3Des, kCode3Des, false);

// One part of the data loops (32 units, 128 KiB) in one call, in place: the chains that run
// side by side (encryption) or as one (decryption).
void BM_Units(benchmark::State& state, uint16_t code, bool encrypt) {
    Keyed keyed(code);
    if (!keyed.ok) {
        state.SkipWithError("cannot key the context");
        return;
    }
    constexpr size_t kUnits = 32;
    auto bytes = RandomBytes(kUnits * kUnit);
    for (auto _ : state) {
        const uint32_t status = encrypt ? AFE_EncryptUnits(&keyed.context, bytes.data(),
                                                           bytes.data(), kUnits, kUnit, nullptr)
                                        : AFE_DecryptUnits(&keyed.context, bytes.data(),
                                                           bytes.data(), kUnits, kUnit, nullptr);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUnits * kUnit));
}
BENCHMARK_CAPTURE(BM_Units, EncryptAes256, kCodeAes256, true);
BENCHMARK_CAPTURE(BM_Units, DecryptAes256, kCodeAes256, false);
BENCHMARK_CAPTURE(BM_Units, EncryptAes128, kCodeAes128, true);
BENCHMARK_CAPTURE(BM_Units, DecryptAes128, kCodeAes128, false);

// One data loop batch (1024 units, 4 MiB) through a pool of the machine's size; the
// argument is the number of workers besides the caller.
void BM_PoolBatch(benchmark::State& state, bool encrypt) {
    Keyed keyed(kCodeAes256);
    constexpr size_t kUnits = 1024;
    auto bytes = RandomBytes(kUnits * kUnit);
    UnitPool pool(&keyed.context, static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        const uint32_t status =
            encrypt ? pool.EncryptUnits(bytes.data(), bytes.data(), kUnits, kUnit, nullptr)
                    : pool.DecryptUnits(bytes.data(), bytes.data(), kUnits, kUnit, nullptr);
        benchmark::DoNotOptimize(status);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUnits * kUnit));
}
BENCHMARK_CAPTURE(BM_PoolBatch, EncryptAes256, true)
    ->Arg(0)
    ->Arg(3)
    ->Arg(UnitPool::DefaultWorkers())
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PoolBatch, DecryptAes256, false)
    ->Arg(0)
    ->Arg(3)
    ->Arg(UnitPool::DefaultWorkers())
    ->UseRealTime();

void BM_LfsCrc32(benchmark::State& state) {
    const auto bytes = RandomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(lfs::LfsCrc32(bytes.data(), bytes.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LfsCrc32)->Arg(4092)->Arg(258048);

// The engine with its server key, the password and the reader's library, and the bench
// containers, made once.
struct Fixture {
    Fixture() {
        if (!InitializeServerKey(nullptr)) return;
        lfs::LfsDllInitialize();
        if (Initialize() != 0) return;
        AddPassword(kPassword);
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vv-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        folder = pattern;
        const std::string plain = folder + "/plain.bin";
        {
            const auto bytes = RandomBytes(100000);
            std::ofstream(plain, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
        flat = folder + "/flat.vvc";
        layered = folder + "/layered.vv";
        if (ZkFsEncryptFile(plain.c_str(), flat.c_str(), kPassword, nullptr, nullptr, nullptr,
                            false) != 1 ||
            LayeredEncryptFile(plain.c_str(), layered.c_str(), kPassword, nullptr, nullptr,
                               nullptr) != 1 ||
            !MakeManyExtents(folder + "/extents.vv")) {
            return;
        }
        ready = true;
    }
    ~Fixture() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }

    // A layered container whose main stream has one 4096-byte extent per unit: 16 MiB in
    // 4096 extents, the worst case of the lookup.
    bool MakeManyExtents(const std::string& path) {
        std::vector<uint8_t> dt;
        if (CreateDtFileHeader(kPassword, &dt) != 0) return false;
        LfsEncContext context(folder + "/plain.bin", path, nullptr);
        context.SetSourceFileSize(kExtentStreamSize);
        size_t index = 0;
        if (!context.AllocateBuffer(kUnit) || context.CreateDestination() != 0 ||
            context.SetDtFileHeader(dt.data(), static_cast<uint32_t>(dt.size()), nullptr) != 0 ||
            context.WriteEmptySpace(lfs::kLeadingZeroBytes) != 0 ||
            context.AddStream(u"", true, &index) != 0) {
            return false;
        }
        const auto unit = RandomBytes(kUnit);
        for (uint64_t at = 0; at < kExtentStreamSize; at += kUnit) {
            if (context.EncryptAndWriteData(index, unit.data(), kUnit) != 0) return false;
        }
        if (context.AddEmptyExtents(index, lfs::kReserveExtents) != 0) return false;
        if (context.Flush() != 0) return false;
        extents = path;
        return true;
    }

    static constexpr uint64_t kExtentStreamSize = uint64_t{16} << 20;
    bool ready = false;
    std::string folder, flat, layered, extents;
};

Fixture& Containers() {
    static Fixture fixture;
    return fixture;
}

void BM_ExtentLookup(benchmark::State& state) {
    Fixture& f = Containers();
    if (!f.ready) return state.SkipWithError("the bench containers could not be made");
    lfs::FileContext* raw = nullptr;
    if (lfs::LfsDllOpenOrphanedFile(f.extents, &raw, nullptr, nullptr, false) != 0) {
        return state.SkipWithError("cannot open the container");
    }
    lfs::FileContextPtr file(raw);
    const auto name = zknative::OwnedUnicodeString::FromText(u"");
    lfs::StreamContext* stream = nullptr;
    if (lfs::LfsDllOpenStream(file.get(), name.str(), &stream, nullptr) != 0) {
        return state.SkipWithError("cannot open the stream");
    }
    lfs::StreamContextPtr open(stream);
    std::mt19937_64 rng(5);
    for (auto _ : state) {
        const uint64_t offset = rng() % Fixture::kExtentStreamSize;
        benchmark::DoNotOptimize(lfs::LfsDllExtentForOffset(&file->log, stream, offset, 0));
    }
}
BENCHMARK(BM_ExtentLookup);

// The file list's probe of a flat container: recognised, and asked for its password flag.
void BM_OpenFlatHeader(benchmark::State& state) {
    Fixture& f = Containers();
    if (!f.ready) return state.SkipWithError("the bench containers could not be made");
    for (auto _ : state) {
        bool hasPassword = false;
        uint16_t code = 0;
        benchmark::DoNotOptimize(IsZkFsFile(f.flat.c_str(), &hasPassword, &code));
        ZkFsHeader header;
        std::vector<uint8_t> dt;
        benchmark::DoNotOptimize(ReadZkFsHeader(f.flat.c_str(), &header, &dt));
    }
}
BENCHMARK(BM_OpenFlatHeader);

// Opening a layered container: checkpoint, tables, header streams, DT file header.
void BM_OpenLayeredHeader(benchmark::State& state) {
    Fixture& f = Containers();
    if (!f.ready) return state.SkipWithError("the bench containers could not be made");
    for (auto _ : state) {
        lfs::FileContext* raw = nullptr;
        const auto status = lfs::LfsDllOpenOrphanedFile(f.layered, &raw, nullptr, nullptr, false);
        benchmark::DoNotOptimize(status);
        lfs::FileContextPtr file(raw);
    }
}
BENCHMARK(BM_OpenLayeredHeader);

}  // namespace

BENCHMARK_MAIN();
