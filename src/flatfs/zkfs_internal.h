// The pieces of the flat container shared by its writer and reader: byte sources and sinks
// (a file, a window of a file, or memory for stream containers kept in xattrs), the header
// and section routines, the writer and reader contexts and the data loops.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/cipher.h"
#include "engine/interfaces.h"
#include "flatfs/zkfs.h"
#include "platform/file.h"
#include "platform/streams.h"

namespace zkafe {

inline constexpr char kZkFsMagic[] = "$ZkFS_#F";
inline constexpr char kZkFsSectionMagic[] = "$ZkFS_#S";
// The 16 characters and their terminating zero: 17 bytes.
inline constexpr char kZkFsTrailer[] = "This is the end.";
constexpr uint32_t kZkFsMajorVersion = 3;
constexpr uint32_t kZkFsDtHeaderRecordSize = 80;  // "DsFh"
constexpr uint32_t kZkFsStreamRecordSize = 80;    // "DsSh"
constexpr uint32_t kZkFsAttributesSize = 24;
constexpr uint32_t kZkFsEmpty6Allocated = 24;
constexpr uint32_t kZkFsEmpty8Allocated = 2048;
// The longest ACI container (section 9): the stream container of one xattr value, which
// holds at most kMaxNamedStreamSize bytes. The writer makes none longer and readers take
// none longer.
constexpr uint32_t kZkFsAciContainerLimit =
    kZkFsStreamDataOffset + static_cast<uint32_t>(zkplat::kMaxNamedStreamSize) + kZkFsTrailerSize;
// The largest ACI container that still fits before the usual data offset.
constexpr uint32_t kZkFsAciInlineLimit = 8209;
// The data loops move a batch of units at a time: its parts are read and encrypted (or
// decrypted) in parallel, then the batch is written at once and its progress reported unit
// by unit, while the next batch is already being read. Two batch buffers per operation.
constexpr uint32_t kZkFsBatchUnits = 1024;
// Units one thread reads and transforms at a time.
constexpr uint32_t kZkFsPartUnits = 32;

// Random-access bytes a container is read from: a whole file, a window of one (a stream
// container embedded as a section) or memory (a stream container read from an xattr).
// Reads never reach past the source's size.
class ZkFsSource {
  public:
    static ZkFsSource OfFile(const zkplat::File& file, uint64_t size);
    static ZkFsSource OfMemory(std::span<const uint8_t> bytes);
    // A whole file whose first bytes were read already: reads inside them take no call.
    static ZkFsSource OfFileWithPrefix(const zkplat::File& file, uint64_t size,
                                       std::span<const uint8_t> prefix);

    uint64_t Size() const { return size_; }
    // Up to `length` bytes at `offset`; *got is short only at the end of the source (or of
    // a file that shrank). False with the last error set on a read error.
    bool ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got) const;
    // Exactly `length` bytes, false when fewer are there (last error: invalid data).
    bool ReadExact(uint64_t offset, void* buffer, size_t length) const;
    // The part [offset, offset + length) as a source of its own; it must lie inside.
    ZkFsSource Window(uint64_t offset, uint64_t length) const;

  private:
    const zkplat::File* file_ = nullptr;
    std::span<const uint8_t> memory_;
    std::span<const uint8_t> prefix_;  // of a file source at base 0
    uint64_t base_ = 0;
    uint64_t size_ = 0;
};

// Where a container or a plain result is written: a file, or memory up to a limit (a value
// that must fit one xattr).
class ZkFsSink {
  public:
    static ZkFsSink OfFile(const zkplat::File& file);
    static ZkFsSink OfMemory(std::vector<uint8_t>* bytes, size_t limit);

    // Logs "[zkafe::_ZkFs_WriteFile]* Write failed. Error %d" when it fails.
    bool WriteAt(uint64_t offset, const void* data, size_t length);
    // The same without the message (a batch that fails is written again unit by unit).
    bool TryWriteAt(uint64_t offset, const void* data, size_t length);

  private:
    const zkplat::File* file_ = nullptr;
    std::vector<uint8_t>* memory_ = nullptr;
    size_t limit_ = 0;
};

// One section record as read from a container.
struct ZkFsSectionRecord {
    uint64_t recordOffset = 0;
    uint32_t type = 0;
    uint32_t dataOffset = 0;
    uint32_t dataLength = 0;
    uint32_t allocatedLength = 0;
};

enum class ZkFsOutcome { kDone, kFailed, kCancelled };

// The size rule: the length modulo 512 is 17. Logs when the length cannot be learnt; the
// length goes to *size when asked.
bool _ZkFs_IsSizeValid(const zkplat::File& file, uint64_t* size = nullptr);
// Recognises a container: the size rule (silently 0), a 60-byte read, the magic. 1 or 0.
int _ZkFs_TryGetHeader(const zkplat::File& file, ZkFsHeader* header);
// The same with one read of up to `capacity` (at least 60) bytes of the file's start into
// `prefix`, *got receiving how many there were and *size the file's length.
int _ZkFs_TryGetHeaderWithPrefix(const zkplat::File& file, ZkFsHeader* header, uint8_t* prefix,
                                 size_t capacity, size_t* got, uint64_t* size);
// The header of a data source for decryption: 60 bytes at its start, the magic, major
// version 3. 1 or 0, with the messages of the reader.
int _ZkFs_ReadFSHeader(const ZkFsSource& source, ZkFsHeader* header, const char* name);

// Walks the section chain from offset 60 through at most sectionCount records. The walk
// ends at a record that is not wholly inside the source, whose magic is wrong, or whose
// data does not lie inside the source. True with the first record of that type.
bool FindSection(const ZkFsSource& source, uint32_t type, uint32_t sectionCount,
                 ZkFsSectionRecord* out);
// Where the chain's last section ends (60 when there is none).
uint64_t SectionChainEnd(const ZkFsSource& source, uint32_t sectionCount);
// Section 1 of the header source, found with the data source's section count. False with
// the last error set (invalid data, not enough memory, a read error).
bool ReadDtFileHeader(std::vector<uint8_t>* out, const ZkFsSource& headerSource,
                      uint32_t sectionCount);

// Appends a section record with its data and filler ("x") to a header image.
void WriteSection(std::vector<uint8_t>* image, uint32_t type, const uint8_t* data,
                  uint32_t dataLength, uint32_t allocatedLength);

// A warning of the flat container (tag "  Warning", level 50) for work that goes on
// without the part that failed.
void ZkFsWarningV(const char* format, std::span<const zkplat::FmtArg> args);
template <class... A>
void ZkFsWarning(const char* format, const A&... args) {
    const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
    ZkFsWarningV(format, std::span(list, sizeof...(A)));
}

// The writer context of one entry operation.
class ZkFsEncryptCtx {
  public:
    ZkFsEncryptCtx();
    ZkFsEncryptCtx(const ZkFsEncryptCtx&) = delete;
    ZkFsEncryptCtx& operator=(const ZkFsEncryptCtx&) = delete;

    // Keeps the DT file header and keys the data context from its cipher header.
    uint32_t SetDtFileHeader(std::span<const uint8_t> dtFileHeader, IKeyProvider* provider);

    ZkFsHeader header;  // magic, version, container id; the rest per container written
    std::vector<uint8_t> dtFileHeader;
    uint32_t attributes = 0;
    std::vector<uint8_t> aciContainer;
    std::unique_ptr<AfeDataContext> dataContext;
};

// The reader context of one data source.
class ZkFsDecryptCtx {
  public:
    // Reads the data source's header, the DT file header from the header source and keys
    // the data context; logs what fails.
    bool Initialize(const ZkFsSource& dataSource, const ZkFsSource& headerSource, const char* name,
                    IKeyProvider* provider);

    ZkFsHeader header;
    std::vector<uint8_t> dtFileHeader;
    std::unique_ptr<AfeDataContext> dataContext;
};

// The data offset of a file container with an ACI container of that length.
uint32_t FileContainerDataOffset(uint32_t aciLength);

// Encrypts the plain bytes of `source` (at most its size) into 4096-byte units from
// `dataOffset` of the sink. *plainBytes receives the plain bytes taken.
ZkFsOutcome _ZkFs_WriteData(const ZkFsSource& source, ZkFsSink& sink, uint64_t dataOffset,
                            AfeDataContext* context, IProgressSink* progress, uint64_t total,
                            const char* name, uint64_t* plainBytes);

// A whole stream container (sections 7, 6, 8) of plain bytes, under the context's key.
bool _ZkFs_EncryptStreamContainer(std::span<const uint8_t> plain, ZkFsEncryptCtx& ctx,
                                  std::vector<uint8_t>* container);

// Decrypts the data of a checked data source into the sink: the data offset must lie
// beyond the sections on a multiple of 512, and every unit and the trailer must be there.
ZkFsOutcome _ZkFs_DecryptData(const ZkFsSource& source, ZkFsSink& sink, const ZkFsHeader& header,
                              AfeDataContext* context, IProgressSink* progress, const char* name);

}  // namespace zkafe
