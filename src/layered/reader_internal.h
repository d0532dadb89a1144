// What the parts of the layered reader share and nothing outside it uses: little-endian
// field reads, the fields of the DS headers, the trace, the registered transformation
// library, and the checks made on every log and stored extent. reader.cpp defines the
// state; reader_extent.cpp and reader_stream.cpp only read it.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "layered/format.h"
#include "layered/reader.h"
#include "layered/transform.h"
#include "platform/winformat.h"

namespace zkafe::lfs {

inline uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint64_t Get64(const uint8_t* p) {
    return uint64_t{Get32(p)} | (uint64_t{Get32(p + 4)} << 32);
}

// DS header fields.
constexpr size_t kDsMagic = 0x00;
constexpr size_t kDsVersion = 0x04;
constexpr size_t kDsFileDtHeaderLength = 0x0C;
constexpr size_t kDsStreamDataLength = 0x20;
constexpr size_t kDsStreamValidDataLength = 0x28;
constexpr size_t kDsStreamAllocatedLength = 0x30;
constexpr size_t kDsStreamDtHeaderLength = 0x38;
constexpr uint32_t kDsHeaderVersion = 1;

constexpr uint32_t kMinBlockSizeBits = 12;
constexpr uint32_t kMaxBlockSizeBits = 31;

struct TraceState {
    uint32_t level = 0;
    TraceSink sink;
};
extern TraceState gTrace;

// Written by LfsDllRegisterTransformationLibrary, read by every open, read and close.
struct ReaderState {
    DtTransformCharacteristics chars;
    uint32_t blockSizeBits = kMinBlockSizeBits;
    bool registered = false;
};
extern ReaderState gReader;

inline bool Tracing(uint32_t level) {
    return gTrace.level >= level && gTrace.sink;
}

template <class... A>
void Trace(uint32_t level, const char* function, const char* format, const A&... args) {
    if (!Tracing(level)) return;
    std::string text =
        std::string("LFSDLL!") + function + ": " + zkplat::WinFormat(format, args...);
    gTrace.sink(level, text);
}

#define LFS_FAIL(...) Trace(2, __func__, __VA_ARGS__)
#define LFS_INFO(...) Trace(4, __func__, __VA_ARGS__)

// "Entered" and "Exited" around a public operation.
class TraceScope {
  public:
    explicit TraceScope(const char* function) : function_(function) {
        Trace(4, function_, "Entered\n");
    }
    ~TraceScope() { Trace(4, function_, "Exited\n"); }

  private:
    const char* function_;
};

inline bool LogOk(const Log* log) {
    return log != nullptr && log->magic == kLogMagic;
}

// A stored extent whose bytes lie inside the file.
inline bool InsideFile(const Log& log, uint64_t fileOffset, uint64_t length) {
    return fileOffset <= log.endOfFile && length <= log.endOfFile - fileOffset;
}

template <class T>
std::unique_ptr<T> MakeNothrow() {
    return std::unique_ptr<T>(new (std::nothrow) T());
}

// Whether stored data extent i (not the first) begins before the stored extent ahead of it
// ends: the stream's stored extents must follow one another in the file.
bool StoredBeforeOverlaps(const Log& log, const StreamContext& stream, uint64_t i, const Extent& e);

}  // namespace zkafe::lfs
