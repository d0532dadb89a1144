// The layered container reader. It opens a container without any help from a file-system
// driver: it finds the newest valid checkpoint record by scanning backwards from the end,
// reads the stream table and the extent table that the record points to into private
// buffers (compacting the extent table there), reads the DS file header and the DT file
// header, and hands the DT file header to the registered transformation library. Streams are
// then opened by name and read as lists of storage segments that cover whole extents, which
// the library decrypts. Nothing is ever written to the container.
//
// Every offset, length, count and index taken from the checkpoint record and the tables is
// checked against the tables and the file before it is used. Results are NTSTATUS values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/interfaces.h"
#include "layered/format.h"
#include "layered/transform.h"
#include "native/counted_string.h"
#include "native/file_view.h"
#include "native/ntstatus.h"

namespace zkafe::lfs {

constexpr uint32_t kLogMagic = 0x73664C4F;  // "OLfs"
constexpr uint32_t kSegmentSignature = 0xC0CAC07A;
constexpr uint32_t kDsFileHeaderReadSize = 48;
constexpr uint32_t kDsStreamHeaderReadSize = 64;
constexpr uint64_t kRecoveryScanLimit = 0x1F43F000;  // how far back the checkpoint scan goes

// The reader's diagnostics: "LFSDLL!" + function + ": " + text, failures at level 2, the
// others at level 4. At level 0 (the default) nothing is formatted or emitted.
using TraceSink = std::function<void(uint32_t level, const std::string& text)>;
void LfsDllSetTrace(uint32_t level, TraceSink sink);

struct FileContext;

struct LogRegion {
    uint64_t offset = 0;
    uint32_t length = 0;
};

// The log of an opened container: the checkpoint record and the two tables as read.
struct Log {
    uint32_t magic = 0;
    zknative::View checkpointView;   // the 4096-byte checkpoint record
    zknative::View streamTableView;  // the stream table, from its first byte
    zknative::View extentTableView;  // the extent table, contiguous (continuation records removed)
    LogRegion regions[3];            // region 0's offset is the checkpoint's offset
    uint64_t endOfFile = 0;
    zknative::Section section;
    FileContext* file = nullptr;

    uint32_t StreamCount() const;
    uint64_t SourceFileSize() const;
    uint16_t Subversion() const;
    uint64_t ExtentCount() const { return extentTableView.size() / kExtentSize; }
    uint64_t CheckpointOffset() const { return regions[0].offset; }
};

// An opened stream. Header streams carry only log, index and extent range.
struct StreamContext {
    Log* log = nullptr;
    uint32_t index = 0;  // 1-based position in the stream table, 0 when not found
    // The stream's extents in the extent table, checked to lie inside it.
    uint64_t firstExtent = 0;
    uint64_t dataExtentCount = 0;
    uint64_t totalExtentCount = 0;
    uint8_t dsStreamHeader[kDsStreamHeaderReadSize] = {};
    std::vector<uint8_t> dtStreamHeader;
    void* dtStream = nullptr;
    std::unique_ptr<StreamContext> blockHeaderStream;
    FileContext* file = nullptr;  // set for streams opened with LfsDllOpenStream

    uint64_t DataLength() const;
    uint64_t ValidDataLength() const;
    uint64_t AllocatedLength() const;
    const uint8_t* StreamIdentity() const { return dsStreamHeader + 0x0C; }
};

// An opened container, owned by the caller from LfsDllOpenOrphanedFile to LfsDllCloseFile.
struct FileContext {
    FileContext() = default;
    // A borrowed descriptor goes back to its owner unclosed.
    ~FileContext() {
        if (borrowsFile) file.Release();
    }
    FileContext(const FileContext&) = delete;
    FileContext& operator=(const FileContext&) = delete;

    zknative::NativeFile file;
    bool borrowsFile = false;  // file is the caller's (LfsDllOpenOrphanedFd)
    Log log;
    std::unique_ptr<StreamContext> headerStream;
    uint8_t dsFileHeader[kDsFileHeaderReadSize] = {};
    std::vector<uint8_t> dtFileHeader;
    void* dtFile = nullptr;
    uint32_t openStreams = 0;
    std::string path;

    std::span<const uint8_t> DtFileHeader() const { return dtFileHeader; }
    uint32_t DtFileHeaderLength() const;
    const uint8_t* FileIdentity() const { return dsFileHeader + 0x20; }
    uint32_t StreamCount() const { return log.StreamCount(); }
    uint64_t SourceFileSize() const { return log.SourceFileSize(); }
    // The name of stream table entry i (0-based); false when the entry lies outside the
    // table or its name outside its field.
    bool StreamName(uint32_t i, std::u16string* out) const;
};

// A storage segment: the unit of every read. Owned by its list.
struct StorageSegment {
    uint32_t signature = kSegmentSignature;
    StorageSegment* next = nullptr;
    std::unique_ptr<uint8_t[]> buffer;  // none for a sparse extent or a gap
    uint32_t length = 0;                // bytes of the stream the segment covers
    uint32_t dataSize = 0;              // bytes in buffer (or of the sparse extent or gap)
    std::unique_ptr<uint8_t[]> blockHeader;
    uint32_t blockHeaderLength = 0;
    uint64_t logicalOffset = 0;  // stream offset of the segment's first byte
};

// A singly linked list of segments that frees them all when it goes away.
class SegmentList {
  public:
    SegmentList() = default;
    ~SegmentList() { Clear(); }
    SegmentList(const SegmentList&) = delete;
    SegmentList& operator=(const SegmentList&) = delete;
    SegmentList(SegmentList&& other) noexcept;
    SegmentList& operator=(SegmentList&& other) noexcept;

    const StorageSegment* head() const { return head_; }
    bool empty() const { return head_ == nullptr; }
    size_t size() const { return count_; }
    void Append(std::unique_ptr<StorageSegment> segment);
    void Clear();

  private:
    StorageSegment* head_ = nullptr;
    StorageSegment* tail_ = nullptr;
    size_t count_ = 0;
};

// Start-up: true. The checksum table is built at compile time; the call is kept for the
// start-up order.
bool LfsDllInitialize(void* ignored = nullptr);

// Registers the transformation library. The record is checked in full before it replaces
// an earlier registration, so a refused record leaves the reader as it was.
NTSTATUS LfsDllRegisterTransformationLibrary(const DtTransformCharacteristics* record);
// The reader's block size exponent (at least 12) and its copy of the registered record.
uint32_t LfsDllBlockSizeBits();
const DtTransformCharacteristics& LfsDllRegisteredCharacteristics();

// Opens a container (UTF-8 path). fileIdentity (16 bytes) may be null.
NTSTATUS LfsDllOpenOrphanedFile(const std::string& path, FileContext** out, uint8_t* fileIdentity,
                                IKeyProvider* keyProvider, bool shareWrite);
// The same open of a regular file the caller opened for reading already and whose length
// it has just learnt from a stat (fileSize, which stands for the status query): fd is
// borrowed until LfsDllCloseFile, which leaves it open. path names the file in the trace and
// to the transformation library, as LfsDllOpenOrphanedFile's path does; the checks, reads,
// trace and statuses are those of LfsDllOpenOrphanedFile once the file is open.
NTSTATUS LfsDllOpenOrphanedFd(int fd, uint64_t fileSize, const std::string& path, FileContext** out,
                              uint8_t* fileIdentity, IKeyProvider* keyProvider);
// Closes a container whose streams are all closed (kStatusInvalidParameter otherwise).
NTSTATUS LfsDllCloseFile(FileContext* file);

NTSTATUS LfsDllRecover(Log* log);
NTSTATUS LfsDllMapLog(const uint8_t* checkpoint, Log* log);
NTSTATUS LfsDllInternalOpenStream(Log* log, const zknative::UnicodeString& name,
                                  StreamContext* stream);
NTSTATUS LfsDllInternalReadHeader(Log* log, const StreamContext* stream, uint64_t extentIndex,
                                  uint8_t* buffer, uint32_t length);

// Opens a stream by name: empty for the unnamed stream, else ":" + name.
// streamIdentity (16 bytes) may be null.
NTSTATUS LfsDllOpenStream(FileContext* file, const zknative::UnicodeString& name,
                          StreamContext** out, uint8_t* streamIdentity);
NTSTATUS LfsDllGetStreamSize(const StreamContext* stream, uint64_t* dataLength,
                             uint64_t* validDataLength, uint64_t* allocatedLength);
// The index (within the stream) of the data extent that holds offset, or -1. Every index
// the interpolation probes is appended to probes when given.
int64_t LfsDllExtentForOffset(const Log* log, const StreamContext* stream, uint64_t offset,
                              int64_t startIndex, std::vector<int64_t>* probes = nullptr);
NTSTATUS LfsDllRoundExtentToBlockSize(uint64_t offset, uint32_t count);
NTSTATUS LfsDllReadStreamData(StreamContext* stream, uint64_t offset, uint32_t length,
                              SegmentList* out);
NTSTATUS LfsDllTransformData(StreamContext* stream, const SegmentList& input, SegmentList* out);
void LfsDllFreeStorageSegments(StreamContext* stream, SegmentList* list);
NTSTATUS LfsDllCloseStream(StreamContext* stream);

// The extent i of a stream (i below its total extent count).
Extent StreamExtent(const Log& log, const StreamContext& stream, uint64_t i);

// Owners that close what they hold.
struct FileContextCloser {
    void operator()(FileContext* file) const { LfsDllCloseFile(file); }
};
struct StreamContextCloser {
    void operator()(StreamContext* stream) const { LfsDllCloseStream(stream); }
};
using FileContextPtr = std::unique_ptr<FileContext, FileContextCloser>;
using StreamContextPtr = std::unique_ptr<StreamContext, StreamContextCloser>;

}  // namespace zkafe::lfs
