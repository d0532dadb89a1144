#include "flatfs_test_support.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "platform/winformat.h"

namespace zkafe::test {

void RecordingLogger::Log(const char* tag, uint32_t level, const char* text) {
    entries.push_back({tag, level, text});
}
void RecordingLogger::LogWin32ErrorIn(const char* tag, const char*, uint32_t, const char* context) {
    entries.push_back({tag, 1, context});
}
void RecordingLogger::LogWin32Error(const char* tag, uint32_t, const char* context) {
    entries.push_back({tag, 1, context});
}
void RecordingLogger::LogComError(const char* tag, uint32_t, const char* context) {
    entries.push_back({tag, 1, context});
}
void RecordingLogger::LogComException(const char* tag, const char* function, const ComError&) {
    entries.push_back({tag, 1, function});
}
void RecordingLogger::LogFormatV(const char* tag, uint32_t level, const char* format,
                                 std::span<const zkplat::FmtArg> args) {
    entries.push_back({tag, level, zkplat::WinFormatV(format, args)});
}
void RecordingLogger::LogWin32ErrorFormatV(const char* tag, uint32_t, const char* format,
                                           std::span<const zkplat::FmtArg> args) {
    entries.push_back({tag, 1, zkplat::WinFormatV(format, args)});
}
void RecordingLogger::LogComErrorFormatV(const char* tag, uint32_t, const char* format,
                                         std::span<const zkplat::FmtArg> args) {
    entries.push_back({tag, 1, zkplat::WinFormatV(format, args)});
}

bool RecordingLogger::Contains(const std::string& fragment) const {
    for (const LogEntry& e : entries) {
        if (e.text.find(fragment) != std::string::npos) return true;
    }
    return false;
}

std::string RecordingLogger::Dump() const {
    std::string out;
    for (const LogEntry& e : entries) out += "[" + e.tag + "] " + e.text + "\n";
    return out;
}

uint32_t RecordingProgress::ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                                            uint32_t doneHigh, const char* name) {
    calls.push_back({static_cast<uint64_t>(totalHigh) << 32 | totalLow,
                     static_cast<uint64_t>(doneHigh) << 32 | doneLow, name ? name : ""});
    return cancelAt_ != 0 && calls.size() >= cancelAt_ ? 1 : 0;
}

TempFolder::TempFolder(const std::filesystem::path& base) {
    const std::filesystem::path root = base.empty() ? std::filesystem::temp_directory_path() : base;
    std::string pattern = (root / "vv-flatfs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // Read-only leftovers are removable by their owner once the folder is writable.
    std::filesystem::remove_all(path_, ec);
}

void FlatFsTest::SetUp() {
    ResetEngineState();
    ClearPasswords();
    KeyCacheClear();
    ASSERT_TRUE(InitializeServerKey(&logger_));
    logger_.entries.clear();
}

void FlatFsTest::TearDown() {
    ResetEngineState();
    ClearPasswords();
    KeyCacheClear();
}

void FlatFsTest::MakeContainer(const std::string& plainPath, const Bytes& content,
                               const std::string& container) {
    WriteBytes(plainPath, content);
    ASSERT_EQ(ZkFsEncryptFile(plainPath.c_str(), container.c_str(), kPassword, nullptr, nullptr,
                              nullptr, false),
              1)
        << logger_.Dump();
}

Bytes Pattern(size_t length, uint32_t seed) {
    std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(length));
    Bytes out(length);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void WriteBytes(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() !=
           std::filesystem::file_type::not_found;
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
    return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}
void SetLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void SetLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::filesystem::path StreamCapableBase(std::string* why) {
    std::vector<std::filesystem::path> candidates;
    if (std::filesystem::is_directory("/dev/shm")) candidates.push_back("/dev/shm");
    candidates.push_back(std::filesystem::temp_directory_path());
    why->clear();
    for (const auto& base : candidates) {
        if (access(base.c_str(), W_OK) != 0) continue;
        if (!VolumeSupportsNamedStreams(base.c_str())) {
            *why += "VolumeSupportsNamedStreams is false on " + base.string() + "; ";
            continue;
        }
        // A stream container takes at least 4113 bytes of one xattr value.
        TempFolder probe(base);
        const std::string file = probe.File("probe");
        WriteBytes(file, {});
        const Bytes value(8192, 0x5A);
        if (setxattr(file.c_str(), "user.probe", value.data(), value.size(), 0) != 0) {
            *why += "user xattrs on " + base.string() + " hold less than a stream container; ";
            continue;
        }
        return base;
    }
    return {};
}

}  // namespace zkafe::test
