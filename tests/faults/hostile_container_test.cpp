// Hostile input through the real vevarari-cli: containers made by the program and then
// forged (tables rewritten, lengths raised, files grown into sparse giants with truncate),
// FIFOs named as containers, stream names the formats cannot keep, and a triple-DES layered
// container. Every hostile container is refused or read correctly, by a child whose peak
// memory stays within 64 MiB over the input's real size (beyond what the program takes for a
// plain file), leaving no output behind.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "engine/header.h"
#include "engine/password.h"
#include "fault_support.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "layered/format.h"
#include "layered/writer.h"
#include "platform/streams.h"
#include "platform/text.h"

namespace vvfault {
namespace {

namespace lfs = zkafe::lfs;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct CliRun {
    int exitCode = -1;
    long peakKiB = 0;  // ru_maxrss of the child
    std::string err;
};

// Runs vevarari-cli to its end and measures its peak memory. A run that takes longer
// than a minute is a hang: it is killed and fails the test.
CliRun RunCli(const std::vector<std::string>& args, const std::string& errPath) {
    CliRun run;
    const pid_t pid = SpawnCli(args, errPath);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    struct rusage usage {};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            ADD_FAILURE() << "vevarari-cli did not end: " << ::testing::PrintToString(args);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peakKiB = usage.ru_maxrss;
    const Bytes err = ReadFile(errPath);
    run.err.assign(err.begin(), err.end());
    return run;
}

uint64_t ApparentSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t RealSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

void Grow(const std::string& path, uint64_t bytes) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(ApparentSize(path) + bytes)), 0);
}

void PatchAt(const std::string& path, uint64_t offset, const void* bytes, size_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes, length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    ::close(fd);
}
void Patch32(const std::string& path, uint64_t offset, uint32_t value) {
    uint8_t b[4];
    zkafe::test::SetLe32(b, value);
    PatchAt(path, offset, b, sizeof b);
}
void Patch64(const std::string& path, uint64_t offset, uint64_t value) {
    uint8_t b[8];
    zkafe::test::SetLe64(b, value);
    PatchAt(path, offset, b, sizeof b);
}

// ---- Flat containers: the section chain ----

// The offset of the record of the first section of that type.
uint64_t FlatSection(const std::string& path, uint32_t type) {
    const Bytes bytes = ReadFile(path);
    uint64_t at = zkafe::kZkFsHeaderSize;
    const uint32_t count = zkafe::test::Le32(bytes.data() + 40);
    for (uint32_t i = 0; i < count && at + 32 <= bytes.size(); ++i) {
        if (zkafe::test::Le32(bytes.data() + at + 8) == type) return at;
        at = zkafe::test::Le32(bytes.data() + at + 12) + zkafe::test::Le32(bytes.data() + at + 20);
    }
    ADD_FAILURE() << "no section " << type << " in " << path;
    return 0;
}

// Raises a section's stored lengths and grows the file (keeping its size rule) until the
// raised section lies inside it.
void RaiseFlatSection(const std::string& path, uint32_t type, uint32_t length) {
    const uint64_t record = FlatSection(path, type);
    const uint64_t dataOffset = zkafe::test::Le32(ReadFile(path).data() + record + 12);
    Patch32(path, record + 16, length);
    Patch32(path, record + 20, length);
    const uint64_t size = ApparentSize(path);
    const uint64_t needed = dataOffset + length;
    if (needed > size) Grow(path, (needed - size + 511) / 512 * 512);
}

// ---- Layered containers: tables read from the newest checkpoint, appended anew ----

struct Tables {
    std::vector<lfs::StreamTableEntry> streams;
    std::vector<lfs::Extent> extents;
    lfs::CheckpointRecord checkpoint;

    size_t Stream(std::u16string_view name) const {
        for (size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].Name() == name) return i;
        }
        ADD_FAILURE() << "no such stream";
        return 0;
    }
    lfs::Extent& ExtentOf(std::u16string_view stream, size_t i) {
        return extents[streams[Stream(stream)].firstExtentOffset / lfs::kExtentSize + i];
    }
    // Replaces a stream's data extents (its reserve extents stay) and moves the extents of
    // the streams after it.
    void ReplaceDataExtents(std::u16string_view stream, const std::vector<lfs::Extent>& with) {
        lfs::StreamTableEntry& entry = streams[Stream(stream)];
        const size_t first = entry.firstExtentOffset / lfs::kExtentSize;
        extents.erase(extents.begin() + first, extents.begin() + first + entry.dataExtentCount);
        extents.insert(extents.begin() + first, with.begin(), with.end());
        const int64_t delta =
            static_cast<int64_t>(with.size()) - static_cast<int64_t>(entry.dataExtentCount);
        for (lfs::StreamTableEntry& other : streams) {
            if (other.firstExtentOffset > entry.firstExtentOffset) {
                other.firstExtentOffset += delta * static_cast<int64_t>(lfs::kExtentSize);
            }
        }
        entry.dataExtentCount = with.size();
        entry.totalExtentCount = with.size() + lfs::kReserveExtents;
    }
};

Tables ReadTables(const std::string& path) {
    const Bytes bytes = ReadFile(path);
    Tables t;
    const uint64_t at =
        bytes.size() / lfs::kCheckpointAlignment * lfs::kCheckpointAlignment - lfs::kRecordSize;
    t.checkpoint = lfs::CheckpointRecord::Parse(bytes.data() + at);
    EXPECT_TRUE(t.checkpoint.signatureOk);
    const lfs::Region& s = t.checkpoint.regions[1];
    const lfs::Region& e = t.checkpoint.regions[2];
    for (uint64_t i = 0; i < s.length / lfs::kStreamEntrySize; ++i) {
        t.streams.push_back(
            lfs::StreamTableEntry::Parse(bytes.data() + s.offset + i * lfs::kStreamEntrySize));
    }
    for (uint64_t i = 0; i < e.length / lfs::kExtentSize; ++i) {
        t.extents.push_back(lfs::Extent::Parse(bytes.data() + e.offset + i * lfs::kExtentSize));
    }
    return t;
}

// Appends the tables and a checkpoint for them (with its checksums) at the end of the file,
// as a writer of this log-structured format would: the reader takes the newest checkpoint.
void AppendTables(const std::string& path, Tables t,
                  const std::function<void(lfs::CheckpointRecord&)>& edit = {}) {
    Bytes streamTable(t.streams.size() * lfs::kStreamEntrySize);
    for (size_t i = 0; i < t.streams.size(); ++i) {
        t.streams[i].Serialize(streamTable.data() + i * lfs::kStreamEntrySize);
    }
    Bytes extentTable(t.extents.size() * lfs::kExtentSize);
    for (size_t i = 0; i < t.extents.size(); ++i) {
        t.extents[i].Serialize(extentTable.data() + i * lfs::kExtentSize);
    }
    ASSERT_LT(streamTable.size() + extentTable.size(), lfs::kTablePieceSize);
    uint64_t at = ApparentSize(path);
    const auto put = [&](const Bytes& bytes) {
        at += lfs::AlignmentPadding(at);
        const uint64_t where = at;
        PatchAt(path, at, bytes.data(), bytes.size());
        at += bytes.size();
        return where;
    };
    lfs::CheckpointRecord& c = t.checkpoint;
    c.streamCount = static_cast<uint32_t>(t.streams.size());
    c.regions[1] = {put(streamTable), streamTable.size(),
                    lfs::LfsCrc32(streamTable.data(), streamTable.size()), 0};
    c.regions[2] = {put(extentTable), extentTable.size(),
                    lfs::LfsCrc32(extentTable.data(), extentTable.size()), 0};
    at += lfs::AlignmentPadding(at);
    c.regions[0] = {at, lfs::kRecordSize, 0, 0};
    if (edit) edit(c);
    Bytes record(lfs::kRecordSize);
    c.Serialize(record.data());
    record.insert(record.end(), lfs::kTrailer, lfs::kTrailer + sizeof lfs::kTrailer);
    PatchAt(path, at, record.data(), record.size());
}

// The DsStreamHeader of a data stream, where its lengths can be patched in place.
uint64_t DsStreamHeaderOffset(Tables& t, std::u16string_view stream) {
    return t.ExtentOf(std::u16string(u":ZK__DS_STREAM_HDR_") + std::u16string(stream), 0)
        .fileOffset;
}

void SetStreamLengths(const std::string& path, Tables& t, uint64_t length) {
    const uint64_t header = DsStreamHeaderOffset(t, u"");
    Patch64(path, header + 0x20, length);
    Patch64(path, header + 0x28, length);
    Patch64(path, header + 0x30, length);
}

lfs::Extent Sparse(uint64_t streamOffset, uint32_t length) {
    return {streamOffset, lfs::kSparseExtent, length, 0};
}

// ---- The table ----

enum class Kind { kFlat, kLayered, kFifo };

struct Command {
    const char* name;  // info, decrypt or reencrypt
    int exitCode;      // refused: 4 (damaged) or 1; read correctly: 0
};

struct HostileRow {
    const char* name;
    Kind kind;
    std::function<void(const std::string& container)> forge;
    std::vector<Command> commands;
};

class HostileContainerTest : public FaultTest, public ::testing::WithParamInterface<HostileRow> {
  protected:
    // A container of the format made by the program, of a plain file of 200 KiB.
    std::string Container(Kind kind) {
        plain_ = RandomBytes(200 * 1024, 17);
        const std::string plainPath = folder_.File("plain.bin");
        WriteFile(plainPath, plain_);
        const std::string container = folder_.File("container.vv");
        if (kind == Kind::kFifo) {
            EXPECT_EQ(::mkfifo(container.c_str(), 0600), 0);
            return container;
        }
        const CliRun made = RunCli({"encrypt", "--format", kind == Kind::kFlat ? "flat" : "layered",
                                    "--pass", "env:VV_FAULT_PASS", plainPath, "-o", container},
                                   folder_.File("encrypt.err"));
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return container;
    }
    Bytes plain_;
};

const std::vector<HostileRow>& Rows() {
    static const std::vector<HostileRow> rows = {
        {"FlatDtFileHeaderOf3GiB",
         Kind::kFlat,
         [](const std::string& c) {
             RaiseFlatSection(c, zkafe::kSectionDtFileHeader, static_cast<uint32_t>(3 * kGiB));
         },
         {{"info", 4}, {"decrypt", 4}}},
        {"FlatGrownByAHoleAfterItsTrailer",
         Kind::kFlat,
         [](const std::string& c) { Grow(c, 200 * kMiB); },
         {{"info", 0}, {"decrypt", 0}}},
        {"LayeredDtFileHeaderOf3GiB",
         Kind::kLayered,
         [](const std::string& c) {
             Tables t = ReadTables(c);
             Patch32(c, t.ExtentOf(u":ZK__DS_FILE_HDR", 0).fileOffset + 0x0C,
                     static_cast<uint32_t>(3 * kGiB));
             Grow(c, 3 * kGiB);
             AppendTables(c, t);
         },
         {{"info", 4}, {"decrypt", 4}}},
        {"LayeredDtStreamHeaderOf4GiB",
         Kind::kLayered,
         [](const std::string& c) {
             Tables t = ReadTables(c);
             Patch32(c, DsStreamHeaderOffset(t, u"") + 0x38, 0xFFFFFFF0u);
             Grow(c, 4 * kGiB + kMiB);
             AppendTables(c, t);
         },
         {{"info", 0}, {"decrypt", 4}}},
        {"LayeredExtentTableOf1GiB",
         Kind::kLayered,
         [](const std::string& c) {
             const Tables t = ReadTables(c);
             const uint64_t table = ApparentSize(c) + 8192;
             Grow(c, kGiB + 16 * kMiB);
             AppendTables(c, t, [&](lfs::CheckpointRecord& r) {
                 r.regions[2].offset = table;
                 r.regions[2].length = kGiB;
             });
         },
         {{"info", 4}, {"decrypt", 4}}},
        {"LayeredStoredExtentOf64MiB",
         Kind::kLayered,
         [](const std::string& c) {
             Tables t = ReadTables(c);
             t.ReplaceDataExtents(u"", {{0, lfs::kLeadingZeroBytes, 64 << 20, 64 << 20}});
             t.ReplaceDataExtents(u":ZK__DS_BLOCK_HDR_", {Sparse(0, 64 << 20)});
             SetStreamLengths(c, t, 64 * kMiB);
             Grow(c, 64 * kMiB);
             AppendTables(c, t);
         },
         {{"info", 0}, {"decrypt", 4}}},
        {"LayeredOverlappingStoredExtents",
         Kind::kLayered,
         [](const std::string& c) {
             // 10000 extents of 64 KiB on the same stored bytes: 625 MiB from 64 KiB.
             Tables t = ReadTables(c);
             std::vector<lfs::Extent> same;
             for (uint64_t k = 0; k < 10000; ++k) {
                 same.push_back({k << 16, lfs::kLeadingZeroBytes, 1 << 16, 1 << 16});
             }
             t.ReplaceDataExtents(u"", same);
             t.ReplaceDataExtents(u":ZK__DS_BLOCK_HDR_", {Sparse(0, 10000u << 16)});
             SetStreamLengths(c, t, uint64_t{10000} << 16);
             AppendTables(c, t);
         },
         {{"info", 0}, {"decrypt", 4}}},
        {"LayeredZeroLengthExtentsSharingABlockHeader",
         Kind::kLayered,
         [](const std::string& c) {
             // After the first extent, 200 empty ones, each a segment that would read the
             // one stored block header at their offset.
             Tables t = ReadTables(c);
             const lfs::StreamTableEntry& main = t.streams[t.Stream(u"")];
             const size_t first = main.firstExtentOffset / lfs::kExtentSize;
             std::vector<lfs::Extent> data(t.extents.begin() + first,
                                           t.extents.begin() + first + main.dataExtentCount);
             const lfs::Extent head = data[0];
             data.insert(data.begin() + 1, 200,
                         lfs::Extent{head.streamLength, head.fileOffset, 0, 0});
             const uint64_t allocated = uint64_t{main.dataExtentCount} * head.streamLength;
             t.ReplaceDataExtents(u"", data);
             t.ReplaceDataExtents(
                 u":ZK__DS_BLOCK_HDR_",
                 {Sparse(0, head.streamLength),
                  {head.streamLength, head.fileOffset, 4096, 4096},
                  Sparse(head.streamLength + 4096,
                         static_cast<uint32_t>(allocated - head.streamLength - 4096))});
             AppendTables(c, t);
         },
         {{"info", 0}, {"decrypt", 4}}},
        {"LayeredStoredBlockHeader",
         Kind::kLayered,
         [](const std::string& c) {
             Tables t = ReadTables(c);
             const lfs::Extent block = t.ExtentOf(u":ZK__DS_BLOCK_HDR_", 0);
             t.ReplaceDataExtents(u":ZK__DS_BLOCK_HDR_", {{0, lfs::kLeadingZeroBytes, 4096, 4096},
                                                          Sparse(4096, block.streamLength - 4096)});
             AppendTables(c, t);
         },
         {{"info", 0}, {"decrypt", 4}}},
        {"LayeredGrownByAHoleAfterItsTrailer",
         Kind::kLayered,
         [](const std::string& c) { Grow(c, 200 * kMiB); },
         {{"info", 0}, {"decrypt", 0}}},
        {"FifoNamedAsAContainer",
         Kind::kFifo,
         [](const std::string&) {},
         {{"info", 4}, {"decrypt", 1}}},
    };
    return rows;
}

TEST_P(HostileContainerTest, IsRefusedOrReadWithinBoundedMemoryAndLeavesNoOutput) {
    const HostileRow& row = GetParam();
    const std::string container = Container(row.kind);
    ASSERT_NO_FATAL_FAILURE(row.forge(container));
    const uint64_t real = row.kind == Kind::kFifo ? 0 : RealSize(container);
    // What the program takes for a file that is no container at all: its own libraries and
    // start-up (and, in a sanitizer build, the sanitizer's shadow memory).
    const CliRun plain = RunCli({"info", folder_.File("plain.bin")}, folder_.File("plain.err"));
    ASSERT_EQ(plain.exitCode, 4) << plain.err;
    const uint64_t baseline = static_cast<uint64_t>(plain.peakKiB) * 1024;
    const fs::path out = folder_.path() / "out";
    fs::create_directory(out);
    for (const Command& command : row.commands) {
        SCOPED_TRACE(command.name);
        std::vector<std::string> args = {command.name};
        if (std::string(command.name) == "decrypt") {
            args.insert(args.end(), {"--pass", "env:VV_FAULT_PASS", container, "-o",
                                     (out / "plain.out").string()});
        } else {
            args.push_back(container);
        }
        const CliRun run = RunCli(args, folder_.File("run.err"));
        EXPECT_EQ(run.exitCode, command.exitCode) << run.err;
        EXPECT_LT(static_cast<uint64_t>(run.peakKiB) * 1024, baseline + real + 64 * kMiB)
            << "peak " << run.peakKiB << " KiB for a container of " << real / 1024
            << " KiB on disk (" << plain.peakKiB << " KiB for a plain file)";
        if (std::string(command.name) == "decrypt" && command.exitCode == 0) {
            EXPECT_EQ(ReadFile((out / "plain.out").string()), plain_);
            fs::remove(out / "plain.out");
        }
        EXPECT_TRUE(Entries(out).empty()) << "left: " << ::testing::PrintToString(Entries(out));
    }
    std::error_code ec;
    fs::remove(container, ec);  // a sparse giant goes at once
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileContainerTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Section 9 raised to 200 MiB in a sparse file: re-encryption (every write-back of an opened
// copy) carries no ACI container over instead of loading the section and writing it out.
TEST_F(FaultTest, ReEncryptionRefusesAnAciSectionLargerThanTheWriterMakes) {
    const std::string plainPath = folder_.File("plain.bin");
    const Bytes plain = RandomBytes(10000, 5);
    WriteFile(plainPath, plain);
    const Bytes aci = RandomBytes(64, 6);
    if (::setxattr(plainPath.c_str(), (std::string("user.") + zkafe::kAciStreamName).c_str(),
                   aci.data(), aci.size(), 0) != 0) {
        GTEST_SKIP() << "the temporary folder keeps no user xattrs: " << std::strerror(errno);
    }
    const std::string container = folder_.File("aci.vv");
    ASSERT_EQ(zkafe::ZkFsEncryptFile(plainPath.c_str(), container.c_str(), kPassword, nullptr,
                                     nullptr, nullptr, true),
              1);
    ASSERT_NO_FATAL_FAILURE(
        RaiseFlatSection(container, zkafe::kSectionAci, static_cast<uint32_t>(200 * kMiB)));
    const uint64_t real = RealSize(container);

    const CliRun plainRun = RunCli({"info", plainPath}, folder_.File("plain.err"));
    const CliRun run = RunCli({"reencrypt", "--pass", "env:VV_FAULT_PASS", plainPath, container},
                              folder_.File("run.err"));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_LT(static_cast<uint64_t>(run.peakKiB) * 1024,
              static_cast<uint64_t>(plainRun.peakKiB) * 1024 + real + 64 * kMiB);
    EXPECT_LT(ApparentSize(container), kMiB);
    EXPECT_TRUE(DecryptsTo(FlatFormat(), container, plain));
}

// Stream names the formats cannot keep: names the layered format reserves for its own
// streams (in any case), and names that are not UTF-8. The stream is left out with a warning
// naming it, the rest of the file is kept, and the run ends with "done, but not everything
// was kept"; decryption gives back everything that was kept.
TEST_F(FaultTest, StreamNamesThatCannotBeKeptAreSkippedWithAWarning) {
    // Flat stream containers need room for about 8 KiB of xattrs per stream: a memory file
    // system where there is one.
    std::optional<TempFolder> shm;
    fs::path base = folder_.path();
    if (zkplat::VolumeSupportsNamedStreams("/dev/shm")) {
        shm.emplace(fs::path("/dev/shm"));
        base = shm->path();
    }
    const std::string plainPath = (base / "plain.bin").string();
    const Bytes plain = RandomBytes(5000, 8);
    WriteFile(plainPath, plain);
    struct Stream {
        std::string name;
        const char* shown;
        bool reserved;  // by the layered format only
    };
    const std::vector<Stream> streams = {
        {"ZK__DS_FILE_HDR", "ZK__DS_FILE_HDR", true},
        {"zk__ds_Stream_hdr_", "zk__ds_Stream_hdr_", true},
        {"ZK__DS_BLOCK_HDR_x", "ZK__DS_BLOCK_HDR_x", true},
        {"\xff", "\\xFF", false},
        {"\xfe", "\\xFE", false},
        {"caf\xc3", "caf\\xC3", false},
        {"kept", "kept", false},
    };
    for (const Stream& s : streams) {
        const std::string value = "value of " + s.name;
        if (::setxattr(plainPath.c_str(), ("user." + s.name).c_str(), value.data(), value.size(),
                       0) != 0) {
            GTEST_SKIP() << "the folder keeps no user xattrs: " << std::strerror(errno);
        }
    }
    for (const char* format : {"flat", "layered"}) {
        SCOPED_TRACE(format);
        const bool layered = std::string(format) == "layered";
        const std::string container = (base / (std::string("c-") + format)).string();
        const CliRun encrypted = RunCli({"encrypt", "--format", format, "--pass",
                                         "env:VV_FAULT_PASS", plainPath, "-o", container},
                                        folder_.File("encrypt.err"));
        EXPECT_EQ(encrypted.exitCode, 5) << encrypted.err;
        EXPECT_EQ(encrypted.err.find("\xff"), std::string::npos);  // names shown escaped
        const auto refusedName = [&](const Stream& s) {
            return !zkplat::IsUtf8StreamName(s.name) || (layered && s.reserved);
        };
        const auto warned = [&](const Stream& s, const std::string& why) {
            return encrypted.err.find(std::string("Cannot store stream ") + s.shown + " of " +
                                      plainPath + why) != std::string::npos;
        };
        for (const Stream& s : streams) {
            EXPECT_EQ(warned(s, ": the name is"), refusedName(s)) << s.shown << "\n"
                                                                  << encrypted.err;
        }

        const std::string target = (base / (std::string("d-") + format)).string();
        const CliRun decrypted =
            RunCli({"decrypt", "--pass", "env:VV_FAULT_PASS", container, "-o", target},
                   folder_.File("decrypt.err"));
        EXPECT_EQ(ReadFile(target), plain);
        for (const Stream& s : streams) {
            std::vector<uint8_t> value;
            const bool restored = zkplat::ReadNamedStream(target, s.name, &value);
            if (refusedName(s)) {
                EXPECT_FALSE(restored) << s.shown;
            } else if (!warned(s, "")) {
                // Kept (the volume had room for it): it comes back as it was.
                EXPECT_TRUE(restored) << s.shown;
                EXPECT_EQ(std::string(value.begin(), value.end()), "value of " + s.name);
            }
        }
        EXPECT_EQ(decrypted.exitCode, 0) << decrypted.err;
    }
}

// A layered container whose data cipher is triple DES: the format probe takes it and, with
// the right password, info and decrypt read it.
TEST_F(FaultTest, TripleDesLayeredContainerIsReadWithItsPassword) {
    // A header whose data cipher is triple DES, with a 24-byte content key protected by the
    // password (triple-DES protection: the key is no whole number of AES blocks).
    std::vector<uint8_t> header;
    ASSERT_EQ(zkafe::CreateDtFileHeader(nullptr, &header), 0u);
    uint8_t* cipher = header.data() + 4;
    zkafe::test::SetLe16(cipher + zkafe::afch::kAlgorithm, zkafe::kCode3Des);
    zkafe::test::SetLe16(cipher + zkafe::afch::kIvLength, 8);  // one triple-DES block
    zkafe::ZkikpmWorkingArea area;
    area.key.blobSize = zkafe::AfeKeyBlob::kBlobSize;
    area.key.keyLength = 24;
    const Bytes key = RandomBytes(24, 10);
    std::memcpy(area.key.key, key.data(), key.size());
    const zkplat::SecretBytes password(zkplat::Utf16LeBytes(kPassword, true));
    uint8_t hash[4 + 64] = {};
    ASSERT_EQ(zkafe::_CreateKeyProtectedRecord(password, 16, area.salt, hash, sizeof hash,
                                               area.recordId, area.keyId),
              0u);
    area.saltLength = 16;
    area.hashLength = zkafe::test::Le32(hash);
    std::memcpy(area.hash, hash + 4, area.hashLength);
    ASSERT_EQ(zkafe::_ProtectEncryptionKeyVia_ZKIKPM_AES_256_PSWRD(
                  zkafe::kAlg3DesCbc, area,
                  std::span(cipher + zkafe::afch::kZkikpm, zkafe::kZkikpmRecordSize)),
              0u);
    const std::string plainPath = folder_.File("plain.bin");
    const Bytes plain = RandomBytes(70000, 9);
    WriteFile(plainPath, plain);
    const std::string container = folder_.File("des.vv");
    ASSERT_TRUE(zkafe::AddPassword(kPassword));
    ASSERT_TRUE(zkafe::_EncryptFile(plainPath.c_str(), container.c_str(), header.data(),
                                    static_cast<uint32_t>(header.size()), nullptr, nullptr))
        << logger_.Dump();

    const CliRun info = RunCli({"info", "--json", container}, folder_.File("info.err"));
    EXPECT_EQ(info.exitCode, 0) << info.err;
    const std::string target = folder_.File("des.out");
    const CliRun decrypted =
        RunCli({"decrypt", "--pass", "env:VV_FAULT_PASS", container, "-o", target},
               folder_.File("decrypt.err"));
    EXPECT_EQ(decrypted.exitCode, 0) << decrypted.err;
    EXPECT_EQ(ReadFile(target), plain);
}

}  // namespace
}  // namespace vvfault
