/*
 * Prepares what a fuzz run needs: an engine that reports into a logger which drops everything, and
 * input bytes turned into files of a private folder. The engine setup and the folder are
 * function-local statics, so the first call makes them and later calls reuse them. Container input
 * goes through one extra step that can open a hole in the file, then shares the plain file writer.
 * Setup and write failures abort the process, so no target runs on a file that is only partly
 * written.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "engine/engine.h"
#include "engine/password.h"
#include "platform/winformat.h"

namespace vvfuzz {

namespace {

// Formats what it is given, as the real loggers do, and keeps nothing.
class DiscardingLogger : public zkafe::ILogger, public zkafe::IErrorSink {
  public:
    void Log(const char*, uint32_t, const char* text) override { Touch(text); }
    void LogWin32ErrorIn(const char*, const char*, uint32_t, const char* context) override {
        Touch(context);
    }
    void LogWin32Error(const char*, uint32_t, const char* context) override { Touch(context); }
    void LogComError(const char*, uint32_t, const char* context) override { Touch(context); }
    void LogComException(const char*, const char*, const zkafe::ComError&) override {}
    uint32_t GetLogLevel() override { return 125; }
    void LogFormatV(const char*, uint32_t, const char* format,
                    std::span<const zkplat::FmtArg> args) override {
        // The formatted text is a temporary that lives until the end of this statement, long
        // enough for Touch to read it.
        Touch(zkplat::WinFormatV(format, args).c_str());
    }
    void LogWin32ErrorFormatV(const char*, uint32_t, const char* format,
                              std::span<const zkplat::FmtArg> args) override {
        Touch(zkplat::WinFormatV(format, args).c_str());
    }
    void LogComErrorFormatV(const char*, uint32_t, const char* format,
                            std::span<const zkplat::FmtArg> args) override {
        Touch(zkplat::WinFormatV(format, args).c_str());
    }
    void OnError(const char*, uint32_t, uint32_t, const char* message) override { Touch(message); }

  private:
    // Reads the whole text so that a message without its terminator shows under ASan.
    void Touch(const char* text) {
        if (text == nullptr) return;
        size_t n = 0;
        while (text[n] != '\0') ++n;
        // Adding the length to a member gives the scan a lasting result, so the loop that reads
        // the text is not dead code.
        length_ += n;
    }
    size_t length_ = 0;
};

// Takes the first usable base: the folder named by the environment, then shared memory if it is
// writable, then the system's temporary folder. mkdtemp replaces the six X characters in place, so
// the returned pattern is the real path.
std::string MakeScratch() {
    std::string base;
    if (const char* dir = getenv("VV_FUZZ_SCRATCH"); dir != nullptr && *dir != '\0') {
        base = dir;
    } else if (access("/dev/shm", W_OK) == 0) {
        base = "/dev/shm";
    } else {
        base = std::filesystem::temp_directory_path().string();
    }
    std::string pattern = base + "/vv-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        abort();
    }
    return pattern;
}

// Ties the folder's life to a static object: it is removed at a normal exit, while abort() runs no
// static destructors and leaves the folder behind. The error_code overload keeps a failed removal
// from throwing out of the destructor.
struct Scratch {
    std::string path = MakeScratch();
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

void InitEngine() {
    static const bool done = [] {
        // Static because the engine is handed its address, which has to stay valid after this
        // lambda returns.
        static DiscardingLogger logger;
        zkafe::InitializeServerKey(&logger);
        zkafe::SetAfeSupErrorSink(&logger);
        zkafe::ClearPasswords();
        zkafe::AddPassword(kSeedPassword);
        return true;
    }();
    (void)done;
}

const std::string& ScratchFolder() {
    static Scratch scratch;
    return scratch.path;
}

std::string WriteScratch(const std::string& name, std::span<const uint8_t> bytes) {
    const std::string path = ScratchFolder() + "/" + name;
    // Unlinking first gives the name a new inode. O_TRUNC alone would empty an old file but keep
    // its user xattrs, and so carry a named stream from one input into the next.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("open scratch");
        abort();
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            std::perror("write scratch");
            abort();
        }
        // write may take fewer bytes than asked, so the loop goes on from the count reached.
        done += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

// Example: content of 9000 bytes before the marker, split 4096, hole 1 KiB. The first 4096 bytes
// are written at 0, the other 4904 at 5120, and the file ends at 10024.
std::string WriteScratchContainer(const std::string& name, std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t marker = text.rfind(kSparseMarker);
    // The last marker counts, and it needs 8 bytes after it for the two numbers. With fewer, the
    // input is written unchanged, marker included.
    if (marker == std::string_view::npos || bytes.size() - marker - kSparseMarker.size() < 8) {
        return WriteScratch(name, bytes);
    }
    const uint8_t* numbers = bytes.data() + marker + kSparseMarker.size();
    const auto u32 = [](const uint8_t* p) {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    // A split point beyond the content is cut to the marker's position, so the subtraction for
    // restLength cannot wrap.
    const size_t split = std::min<size_t>(u32(numbers), marker);
    const uint64_t hole = uint64_t{u32(numbers + 4) % (kMaxHoleKiB + 1)} * 1024;
    const std::string path = WriteScratch(name, bytes.first(split));
    // Opened again without O_TRUNC, which would discard the part just written.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open scratch");
        abort();
    }
    // The rest after the hole; with nothing after the split point the hole ends the file.
    const uint8_t* rest = bytes.data() + split;
    const size_t restLength = marker - split;
    off_t at = static_cast<off_t>(split + hole);
    if (restLength == 0 && ftruncate(fd, at) != 0) {
        std::perror("truncate scratch");
        abort();
    }
    for (size_t done = 0; done < restLength;) {
        const ssize_t n = pwrite(fd, rest + done, restLength - done, at);
        if (n <= 0) {
            std::perror("write scratch");
            abort();
        }
        done += static_cast<size_t>(n);
        at += n;
    }
    close(fd);
    return path;
}

void RemoveScratch(const std::string& path) {
    unlink(path.c_str());
    unlink((path + ".zkc").c_str());
}

}  // namespace vvfuzz
