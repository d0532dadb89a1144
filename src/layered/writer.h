// The layered container writer: turns one source file (its data and each user xattr) into one
// new container. Everything is appended: the encrypted data extents, then the header
// streams, the stream and extent tables, the checkpoint record and the trailer. Failures are
// returned as HRESULT-style statuses and reported through the engine's error report; no
// exception leaves these calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cipher.h"
#include "engine/interfaces.h"
#include "layered/format.h"
#include "platform/file.h"

namespace zkafe {

// Bytes read and encrypted per chunk for a source of that size (4096 to 65536).
uint32_t BufferSizeForFileSize(int64_t size);

// The exact length of the container the writer makes of a file of mainSize bytes with
// named streams of the given sizes (each stored: a name the writer leaves out makes the
// container smaller than this).
uint64_t LayeredContainerSize(uint64_t mainSize, std::span<const uint64_t> namedStreamSizes);
// What the writer appends once the header streams end at position: the stream and extent
// tables of that many entries with their padding and continuation records, the checkpoint
// record and the trailer.
uint64_t LayeredTablesLength(uint64_t position, uint64_t streamCount, uint64_t extentCount);

// One file's writer state, alive for one _EncryptFile call.
class LfsEncContext {
  public:
    // Writer-side bookkeeping of one stream (not stored as such).
    struct StreamRecord {
        bool isDataStream = false;
        uint64_t dataLength = 0;
        uint64_t validDataLength = 0;
        uint64_t allocatedLength = 0;
        std::u16string name;  // the stream's name without its leading colon
    };

    LfsEncContext(std::string sourcePath, std::string destinationPath, IProgressSink* progress);
    ~LfsEncContext();
    LfsEncContext(const LfsEncContext&) = delete;
    LfsEncContext& operator=(const LfsEncContext&) = delete;

    // Creates (or replaces) the destination for writing; a Win32 error code, 0 on success.
    uint32_t CreateDestination();
    bool DestinationOpen() const { return destination_.IsOpen(); }
    void CloseDestination();
    // The I/O buffer of chunkSize zero bytes; false when it cannot be allocated.
    bool AllocateBuffer(uint32_t chunkSize);
    void SetSourceFileSize(uint64_t size) { sourceFileSize_ = size; }

    uint32_t SetDtFileHeader(const uint8_t* header, uint32_t length, IKeyProvider* provider);

    // Appends a stream table entry and a stream record; *index receives the 0-based index.
    // 0x80070057 for a name that does not fit an entry, 0x8007000E when out of memory.
    uint32_t AddStream(std::u16string_view name, bool isDataStream, size_t* index);
    // writeOut: as WriteRaw's.
    uint32_t WriteStream(size_t index, const uint8_t* data, uint32_t length, bool writeOut = false);
    uint32_t WriteEmptySpace(uint64_t length);
    uint32_t AlignFile();
    uint32_t AddSparseExtent(size_t index, uint32_t length, uint64_t streamOffset);
    uint32_t AddEmptyExtents(size_t index, uint32_t count);
    uint32_t EncryptAndWriteData(size_t index, const uint8_t* data, uint32_t length);
    // The keyed data context of the file, 0 before SetDtFileHeader.
    AfeDataContext* DataContext() const { return dataContext_.get(); }
    // Writes bytes at FilePosition without moving it: a batch of chunks encrypted elsewhere,
    // which AppendEncryptedChunk then takes one by one. A Win32 error code, 0 on success.
    uint32_t WriteAhead(const uint8_t* data, size_t length);
    // The rest of EncryptAndWriteData for a chunk of length plain bytes whose units were
    // encrypted elsewhere: its ciphertext (length rounded up to whole units) is appended
    // with its extent, or, when `written`, taken as already at FilePosition; then the
    // stream record grows. Statuses and messages as EncryptAndWriteData's.
    uint32_t AppendEncryptedChunk(size_t index, const uint8_t* cipher, uint32_t length,
                                  bool written);
    uint32_t Flush();
    uint32_t AddDsBlockHeaderStream();
    uint32_t AddDsFileHeaderStream();
    uint32_t AddDsStreamHeaderStream();

    const std::string& SourcePath() const { return sourcePath_; }
    // The source file's descriptor that its streams are read from, once the writer holds
    // one (none before): the file enumerated is the file read, whatever happens to its
    // path meanwhile. Not owned.
    const zkplat::File* SourceFile() const { return sourceFile_; }
    void SetSourceFile(const zkplat::File* file) { sourceFile_ = file; }
    const std::string& DestinationPath() const { return destinationPath_; }
    IProgressSink* Progress() const { return progress_; }
    uint8_t* Buffer() { return buffer_.data(); }
    uint32_t BufferSize() const { return static_cast<uint32_t>(buffer_.size()); }
    uint64_t FilePosition() const { return filePosition_; }
    size_t ExtentCount() const { return extents_.size(); }
    size_t StreamCount() const { return streams_.size(); }
    const StreamRecord& Record(size_t index) const { return records_[index]; }

  private:
    // Writes smaller than this are gathered and go to the file together: a small file's
    // container is written in a call or two instead of one per record and table.
    static constexpr size_t kGatherBytes = 256 * 1024;

    // Writes length bytes at FilePosition and advances it; a Win32 error code, 0 on success.
    // A short write is gathered with the ones before it, and its error comes from the call
    // that writes it out; with writeOut everything gathered is written before it returns
    // (the data of the main stream, whose progress is told once it is in the file).
    uint32_t WriteRaw(const uint8_t* data, size_t length, bool writeOut = false);
    // Writes out what was gathered; a Win32 error code, 0 on success.
    uint32_t WriteGathered();
    uint32_t WriteZeros(uint64_t length);
    uint32_t AppendExtent(size_t index, const lfs::Extent& extent, bool isData);
    // The data extent of length bytes just written at fileOffset.
    uint32_t AddWrittenExtent(size_t index, uint64_t fileOffset, uint32_t length);
    uint32_t FlushTables();

    std::vector<lfs::Extent> extents_;
    std::vector<lfs::StreamTableEntry> streams_;
    uint8_t checkpoint_[lfs::kRecordSize] = {};
    zkplat::File destination_;
    std::vector<uint8_t> gathered_;  // bytes for the file from gatheredAt_ on
    uint64_t gatheredAt_ = 0;
    uint64_t currentStreamOffset_ = 0;
    uint64_t filePosition_ = 0;
    std::vector<uint8_t> dtFileHeader_;
    std::unique_ptr<AfeDataContext> dataContext_;
    std::vector<uint8_t> buffer_;
    uint64_t sourceFileSize_ = 0;
    std::string sourcePath_;
    std::string destinationPath_;
    IProgressSink* progress_ = nullptr;
    const zkplat::File* sourceFile_ = nullptr;
    std::vector<StreamRecord> records_;
    std::vector<uint8_t> plainUnits_;   // a chunk padded to whole units
    std::vector<uint8_t> cipherUnits_;  // its ciphertext
    std::unique_ptr<IKeyProvider> defaultProvider_;
};

// Encrypts one source stream (the unnamed one for an empty name, else the user xattr
// "user." + name) of total bytes into the context.
bool EncryptStream(LfsEncContext* context, const std::string& streamPath,
                   const std::string& streamName, uint64_t total);
// Every stream of the context's source file, the unnamed one first, read from the context's
// source descriptor (opened by path when it holds none). A named stream whose name is
// reserved for the format's own streams or is not valid UTF-8 is skipped with a warning.
bool EncryptStreams(LfsEncContext* context);

// Writes the container for source at destination under the given DT file header. On
// failure the destination is removed.
bool _EncryptFile(const char* sourcePath, const char* destinationPath, const uint8_t* dtFileHeader,
                  uint32_t dtFileHeaderLength, IProgressSink* progress, IKeyProvider* provider);

}  // namespace zkafe
