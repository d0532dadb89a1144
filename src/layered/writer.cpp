// The layered container writer's context: the layout of one container as it is appended.
// Stream table entries and their extents (stored, sparse and reserve), the encryption of a
// chunk unit by unit, the header streams, the stream and extent tables with their
// continuation records, the checkpoint record and the trailer. What is read from the source
// and handed to the context, and the whole-file operation, are in writer_stream.cpp.
#include "layered/writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "platform/winerror.h"

namespace zkafe {

namespace {

using zkplat::HResultFromWin32;
using zkplat::kEInvalidArg;
using zkplat::kEOutOfMemory;

constexpr uint32_t kDsHeaderVersion = 1;
constexpr uint32_t kDsHeaderConstant = 2;
constexpr uint32_t kStreamHeaderZeroExtent = 1024;

// Stores the value low byte first by shifting, so the result does not depend on the host's byte
// order: 0x00000400 becomes 00 04 00 00. The caller must have four bytes at p.
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Widens char by char with no decoding, so it is right only for 7-bit ASCII text such as the fixed
// stream names and prefixes. Names that come from the file system go through Utf8ToUtf16 instead.
std::u16string Ascii16(const char* text) {
    std::u16string out;
    for (; *text != '\0'; ++text) out.push_back(static_cast<char16_t>(*text));
    return out;
}

// The Win32 code of the last failed platform call, never 0 (a failure must stay one).
uint32_t LastErrorOr(uint32_t fallback) {
    const uint32_t code = zkplat::GetLastError();
    return code != 0 ? code : fallback;
}

// Adds, for every data stream among the first count records, a stream named prefix and the
// data stream's name, then hands fill the new stream's index and the data stream's record.
// The first non-zero status ends the walk and is returned.
template <class Fill>
uint32_t AddStreamPerDataStream(LfsEncContext& context, size_t count, const char* prefix,
                                Fill fill) {
    const std::u16string prefix16 = Ascii16(prefix);
    // count is fixed by the caller before the walk. AddStream appends to the same list, and a live
    // size would make the loop run on into the streams it has just added.
    for (size_t i = 0; i < count; ++i) {
        if (!context.Record(i).isDataStream) continue;
        size_t index = 0;
        // Preset so that a bad_alloc thrown while the name is joined or the stream added leaves
        // this value as the result.
        uint32_t status = kEOutOfMemory;
        try {
            // The record's name has no leading colon, so the prefix joins it directly. The unnamed
            // main stream has an empty name and gets the bare prefix.
            status = context.AddStream(prefix16 + context.Record(i).name, false, &index);
        } catch (const std::bad_alloc&) {
        }
        if (status != 0) return status;
        // The record is looked up again here because AddStream has grown the list and may have
        // moved its elements. fill may add extents, but must not add streams while it holds the
        // reference.
        status = fill(index, context.Record(i));
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace

LfsEncContext::LfsEncContext(std::string sourcePath, std::string destinationPath,
                             IProgressSink* progress)
    : sourcePath_(std::move(sourcePath)),
      destinationPath_(std::move(destinationPath)),
      progress_(progress) {}

LfsEncContext::~LfsEncContext() = default;

// Returns a plain Win32 code, not an HRESULT as the stream methods do. The position starts at 0
// here because later writes are placed by filePosition_ and not by the descriptor's own offset.
uint32_t LfsEncContext::CreateDestination() {
    if (!destination_.CreateReplacing(destinationPath_)) {
        return LastErrorOr(zkplat::kErrorAccessDenied);
    }
    filePosition_ = 0;
    return 0;
}

// Lets go of the file without looking at a close result, which suits a container about to be
// removed. FlushTables closes a finished one itself, because there the result matters.
void LfsEncContext::CloseDestination() {
    destination_ = zkplat::File();
}

bool LfsEncContext::AllocateBuffer(uint32_t chunkSize) {
    try {
        buffer_.assign(chunkSize, 0);
        return true;
    } catch (const std::bad_alloc&) {
        buffer_.clear();
        // The caller prints the last error, which a C++ allocation failure would not have set.
        zkplat::SetLastError(zkplat::kErrorNotEnoughMemory);
        return false;
    }
}

// Checks the header, keeps a copy for AddDsFileHeaderStream and builds the data context that
// encryption uses. It must succeed before any non-empty data is encrypted. A null header leaves
// cipherHeader empty and so ends as an invalid argument. On failure after the check, dataContext_
// is empty, not left over from an earlier call.
uint32_t LfsEncContext::SetDtFileHeader(const uint8_t* header, uint32_t length,
                                        IKeyProvider* provider) {
    std::optional<std::span<const uint8_t>> cipherHeader;
    if (header != nullptr) cipherHeader = FindCipherHeader(std::span(header, length));
    // The header is stored in a 2048-byte extent of the file header stream.
    if (!cipherHeader || length > lfs::kDtFileHeaderFieldSize) {
        ReportError("[zkafe::LfsEncContext::SetDtFileHeader]* Invalid pDtFileHeader");
        return kEInvalidArg;
    }
    // The span found points into the caller's buffer. Its offset is taken so that the same range
    // can be addressed in the copy held by this object.
    const size_t cipherOffset = static_cast<size_t>(cipherHeader->data() - header);
    const size_t cipherLength = cipherHeader->size();
    dtFileHeader_.clear();
    dataContext_.reset();
    try {
        dtFileHeader_.assign(header, header + length);
        if (provider == nullptr) {
            // Created on first need and owned by the context, so that the provider lives as long
            // as the data context built with it and later calls share it.
            if (!defaultProvider_) defaultProvider_ = std::make_unique<CKeyProvider>();
            provider = defaultProvider_.get();
        }
    } catch (const std::bad_alloc&) {
        ReportError("[zkafe::LfsEncContext::SetDtFileHeader]* Out of memory");
        return kEOutOfMemory;
    }
    const uint32_t status = _GetAfeStreamCipherInfoPtr(
        std::span<const uint8_t>(dtFileHeader_.data() + cipherOffset, cipherLength), &dataContext_,
        provider);
    if (status != 0) {
        dataContext_.reset();
        ReportError("[zkafe::LfsEncContext::SetDtFileHeader]* Cannot _GetAfeStreamCipherInfoPtr");
        return status;
    }
    return 0;
}

// Opens a new stream at the end of the table. streams_ and records_ run in parallel, so one index
// serves both. The entry points at the next free slot of the shared extent table, so a stream's
// extents must all be appended before the next AddStream; otherwise they would not lie together.
uint32_t LfsEncContext::AddStream(std::u16string_view name, bool isDataStream, size_t* index) {
    lfs::StreamTableEntry entry;
    if (!entry.SetName(name)) return kEInvalidArg;
    // A byte offset into the extent table, not the container: with five extents already present,
    // the new stream starts at 5 * kExtentSize.
    entry.firstExtentOffset = static_cast<uint64_t>(extents_.size()) * lfs::kExtentSize;
    StreamRecord record;
    record.isDataStream = isDataStream;
    try {
        // Drops the leading colon, since the derived streams put their own prefix in front. The
        // unnamed stream keeps an empty name.
        if (!name.empty()) record.name.assign(name.substr(1));
        streams_.push_back(entry);
        try {
            records_.push_back(std::move(record));
        } catch (...) {
            // Takes the table entry back when the record could not be added, so that both lists
            // keep the same length and an index stays valid in each.
            streams_.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        return kEOutOfMemory;
    }
    // One running offset serves the stream being written, which is why streams are written one
    // after another and never interleaved.
    currentStreamOffset_ = 0;
    *index = streams_.size() - 1;
    return 0;
}

// The extent goes to the end of the shared table whatever the index; the index only chooses whose
// counters rise. It must therefore name the stream added last. Reserve extents raise the total
// count but not the data count. The counters change only after the push has succeeded, so they
// never exceed the extents held.
uint32_t LfsEncContext::AppendExtent(size_t index, const lfs::Extent& extent, bool isData) {
    if (index >= streams_.size()) return kEInvalidArg;
    try {
        extents_.push_back(extent);
    } catch (const std::bad_alloc&) {
        return kEOutOfMemory;
    }
    if (isData) ++streams_[index].dataExtentCount;
    ++streams_[index].totalExtentCount;
    return 0;
}

// The single place where bytes are written and the position moves together. The position advances
// only after a full write, so after a failure it still names the place where the failed bytes
// belonged. Returns a Win32 code, which callers turn into an HRESULT.
uint32_t LfsEncContext::WriteRaw(const uint8_t* data, size_t length) {
    if (!destination_.IsOpen()) return zkplat::kErrorInvalidHandle;
    if (length != 0 && !destination_.WriteAt(filePosition_, data, length)) {
        return LastErrorOr(zkplat::kErrorWriteFault);
    }
    filePosition_ += length;
    return 0;
}

uint32_t LfsEncContext::WriteZeros(uint64_t length) {
    static const uint8_t kZeros[8192] = {};
    while (length > 0) {
        // Writes from a fixed block to avoid an allocation: 20,000 zeros go out as 8192, 8192 and
        // 3616 bytes.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, sizeof kZeros));
        const uint32_t error = WriteRaw(kZeros, n);
        if (error != 0) return error;
        length -= n;
    }
    return 0;
}

uint32_t LfsEncContext::WriteStream(size_t index, const uint8_t* data, uint32_t length) {
    if (index >= streams_.size()) return kEInvalidArg;
    // Taken before the write, because WriteRaw moves the position past the data and the extent
    // must name where the data begins.
    const uint64_t fileOffset = filePosition_;
    const uint32_t error = WriteRaw(data, length);
    if (error != 0) {
        ReportError("[zkafe::LfsEncContext::WriteStream]* WriteFile returned %d", error);
        return HResultFromWin32(error);
    }
    return AddWrittenExtent(index, fileOffset, length);
}

// Records bytes already in the container as the next piece of the stream. Stream offsets run on
// without gaps: two 8192-byte pieces get offsets 0 and 8192. The offset moves only once the extent
// is stored.
uint32_t LfsEncContext::AddWrittenExtent(size_t index, uint64_t fileOffset, uint32_t length) {
    lfs::Extent extent;
    extent.streamOffset = currentStreamOffset_;
    extent.fileOffset = fileOffset;
    extent.streamLength = length;
    extent.fileLength = length;
    const uint32_t status = AppendExtent(index, extent, true);
    if (status != 0) return status;
    currentStreamOffset_ += length;
    return 0;
}

// Writes at the current position but leaves it there, unlike WriteRaw. The bytes count only when
// AppendEncryptedChunk, called with written set, moves the position over them chunk by chunk. If
// this write fails, the normal chunk writes simply go over the same place.
uint32_t LfsEncContext::WriteAhead(const uint8_t* data, size_t length) {
    if (!destination_.IsOpen()) return zkplat::kErrorInvalidHandle;
    if (length != 0 && !destination_.WriteAt(filePosition_, data, length)) {
        return LastErrorOr(zkplat::kErrorWriteFault);
    }
    return 0;
}

uint32_t LfsEncContext::WriteEmptySpace(uint64_t length) {
    const uint32_t error = WriteZeros(length);
    if (error != 0) {
        ReportError("[zkafe::LfsEncContext::WriteEmptySpace]* WriteFile returned %d", error);
        return HResultFromWin32(error);
    }
    return 0;
}

uint32_t LfsEncContext::AlignFile() {
    const uint32_t status = WriteEmptySpace(lfs::AlignmentPadding(filePosition_));
    if (status != 0) {
        ReportError("[zkafe::LfsEncContext::AlignFile]* WriteEmptySpace returned 0x%08x", status);
    }
    return status;
}

// Describes a range of the stream that has no bytes in the container: the marker stands in for a
// file offset and the file length is 0. It neither uses nor moves currentStreamOffset_, so the
// caller supplies the offset. It counts as a data extent.
uint32_t LfsEncContext::AddSparseExtent(size_t index, uint32_t length, uint64_t streamOffset) {
    lfs::Extent extent;
    extent.streamOffset = streamOffset & lfs::kOffsetMask;
    extent.fileOffset = lfs::kSparseExtent;
    extent.streamLength = length;
    extent.fileLength = 0;
    return AppendExtent(index, extent, true);
}

// Appends unused slots behind a stream's real extents. They add to the total count only, so the
// data count still tells where the real ones end.
uint32_t LfsEncContext::AddEmptyExtents(size_t index, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t status = AppendExtent(index, lfs::Extent{}, false);
        if (status != 0) return status;
    }
    return 0;
}

uint32_t LfsEncContext::EncryptAndWriteData(size_t index, const uint8_t* data, uint32_t length) {
    if (index >= streams_.size()) return kEInvalidArg;
    if (length == 0) return AddSparseExtent(index, 0, 0);
    if (data == nullptr || length > std::numeric_limits<uint32_t>::max() - (lfs::kUnitSize - 1)) {
        return kEInvalidArg;
    }
    const uint32_t rounded = (length + lfs::kUnitSize - 1) / lfs::kUnitSize * lfs::kUnitSize;
    try {
        plainUnits_.assign(rounded, lfs::kPadByte);
        cipherUnits_.resize(rounded);
    } catch (const std::bad_alloc&) {
        return kEOutOfMemory;
    }
    std::memcpy(plainUnits_.data(), data, length);
    // Every 4096-byte unit is its own cipher chain.
    for (uint32_t offset = 0; offset < rounded; offset += lfs::kUnitSize) {
        uint32_t outLength = lfs::kUnitSize;
        const uint32_t status =
            AFE_EncryptData(dataContext_.get(), plainUnits_.data() + offset, lfs::kUnitSize,
                            cipherUnits_.data() + offset, &outLength);
        if (status != 0) {
            ReportError(
                "[zkafe::LfsEncContext::EncryptAndWriteData]* AFE_EncryptData returned 0x%08x",
                status);
            return status;
        }
    }
    return AppendEncryptedChunk(index, cipherUnits_.data(), length, false);
}

// Adds one encrypted chunk to the stream. length is the plain size, but cipher must hold that size
// rounded up to whole units. With written set, the bytes must already lie at filePosition_, as
// WriteAhead leaves them, and only the bookkeeping is done.
uint32_t LfsEncContext::AppendEncryptedChunk(size_t index, const uint8_t* cipher, uint32_t length,
                                             bool written) {
    if (index >= streams_.size() || length == 0 || cipher == nullptr ||
        length > std::numeric_limits<uint32_t>::max() - (lfs::kUnitSize - 1)) {
        return kEInvalidArg;
    }
    const uint32_t rounded = (length + lfs::kUnitSize - 1) / lfs::kUnitSize * lfs::kUnitSize;
    uint32_t status = 0;
    if (written) {
        // As WriteStream: the position moves past the bytes before their extent is added.
        const uint64_t fileOffset = filePosition_;
        filePosition_ += rounded;
        status = AddWrittenExtent(index, fileOffset, rounded);
    } else {
        status = WriteStream(index, cipher, rounded);
    }
    if (status != 0) {
        ReportError("[zkafe::LfsEncContext::EncryptAndWriteData]* WriteStream returned 0x%08x",
                    status);
        return status;
    }
    // Counted once the chunk is in the container, so that a stream that fails later still
    // declares only the bytes its extents hold.
    StreamRecord& record = records_[index];
    // Data lengths grow by the plain size, the allocated length by the padded one. A 5000-byte
    // chunk adds 5000 to the first two and 8192 to the third.
    record.dataLength += length;
    record.validDataLength += length;
    record.allocatedLength += rounded;
    return 0;
}

// Gives each data stream a companion that is wholly sparse and as long as the data stream's
// allocated length. It must run after all data streams are finished, since it reads their final
// lengths. An empty data stream gets just the reserve extents.
uint32_t LfsEncContext::AddDsBlockHeaderStream() {
    const auto fill = [this](size_t index, const StreamRecord& record) -> uint32_t {
        uint64_t remaining = record.allocatedLength;
        uint64_t offset = 0;
        while (remaining > 0) {
            // Long streams are cut into several extents, which also keeps each piece within the
            // 32-bit length field. The offset is tracked here because AddSparseExtent does not
            // advance one.
            const uint64_t piece = std::min(remaining, lfs::kMaxSparseExtentLength);
            const uint32_t status = AddSparseExtent(index, static_cast<uint32_t>(piece), offset);
            if (status != 0) return status;
            offset += piece;
            remaining -= piece;
        }
        return AddEmptyExtents(index, lfs::kReserveExtents);
    };
    return AddStreamPerDataStream(*this, records_.size(), lfs::kBlockHeaderPrefix, fill);
}

// Writes three fixed-size extents in a set order: the DS header, a zeroed DMK header and the DT
// header field, followed by reserve extents. SetDtFileHeader must have filled dtFileHeader_ before
// this.
uint32_t LfsEncContext::AddDsFileHeaderStream() {
    size_t index = 0;
    uint32_t status = AddStream(Ascii16(lfs::kFileHeaderStream), false, &index);
    if (status != 0) return status;

    uint8_t dsFileHeader[lfs::kDsFileHeaderSize] = {};
    Put32(dsFileHeader + 0x00, lfs::kDsFileHeaderMagic);
    Put32(dsFileHeader + 0x04, kDsHeaderVersion);
    Put32(dsFileHeader + 0x08, kDsHeaderConstant);
    // The DT header is stored in a field of fixed size, so its true length is recorded here to
    // tell header bytes from the zeros after them.
    Put32(dsFileHeader + 0x0C, static_cast<uint32_t>(dtFileHeader_.size()));
    status = WriteStream(index, dsFileHeader, sizeof dsFileHeader);
    if (status != 0) {
        ReportError(
            "[zkafe::LfsEncContext::AddDsFileHeaderStream]* Cannot WriteStream DsFileHeader");
        return status;
    }
    const uint8_t dmkFileHeader[lfs::kDmkFileHeaderSize] = {};
    status = WriteStream(index, dmkFileHeader, sizeof dmkFileHeader);
    if (status != 0) {
        ReportError(
            "[zkafe::LfsEncContext::AddDsFileHeaderStream]* Cannot WriteStream DmkFileHeader");
        return status;
    }
    // Zeroed first, so that a header shorter than the field is followed by zeros and not by stack
    // contents.
    uint8_t dtFileHeader[lfs::kDtFileHeaderFieldSize] = {};
    // SetDtFileHeader accepts at most the field's size.
    std::copy_n(dtFileHeader_.begin(), std::min<size_t>(dtFileHeader_.size(), sizeof dtFileHeader),
                dtFileHeader);
    status = WriteStream(index, dtFileHeader, sizeof dtFileHeader);
    if (status != 0) {
        ReportError(
            "[zkafe::LfsEncContext::AddDsFileHeaderStream]* Cannot WriteStream DtFileHeader");
        return status;
    }
    return AddEmptyExtents(index, lfs::kReserveExtents);
}

// Writes each data stream's final lengths into its own header stream. Like AddDsBlockHeaderStream
// it has to follow the last data chunk, or the lengths would be too small. The block header
// streams added earlier are in the list too, but are passed over as they are not data streams.
uint32_t LfsEncContext::AddDsStreamHeaderStream() {
    const auto fill = [this](size_t index, const StreamRecord& record) -> uint32_t {
        uint8_t dsStreamHeader[lfs::kDsStreamHeaderSize] = {};
        Put32(dsStreamHeader + 0x00, lfs::kDsStreamHeaderMagic);
        Put32(dsStreamHeader + 0x04, kDsHeaderVersion);
        Put32(dsStreamHeader + 0x08, kDsHeaderConstant);
        Put64(dsStreamHeader + 0x20, record.dataLength);
        Put64(dsStreamHeader + 0x28, record.validDataLength);
        Put64(dsStreamHeader + 0x30, record.allocatedLength);
        Put32(dsStreamHeader + 0x38, 0);  // no per-stream DT header
        const uint8_t zeros[kStreamHeaderZeroExtent] = {};
        uint32_t status = WriteStream(index, dsStreamHeader, sizeof dsStreamHeader);
        // Two separate writes, so the stream gets two extents of 1024 bytes and not one of 2048.
        // Each write is skipped once an earlier one has failed, so the first error is the one
        // returned.
        if (status == 0) status = WriteStream(index, zeros, sizeof zeros);
        if (status == 0) status = WriteStream(index, zeros, sizeof zeros);
        if (status != 0) {
            ReportError(
                "[zkafe::LfsEncContext::AddDsStreamHeaderStream]* Cannot WriteStream DtFileHeader");
            return status;
        }
        return AddEmptyExtents(index, lfs::kReserveExtents);
    };
    return AddStreamPerDataStream(*this, records_.size(), lfs::kStreamHeaderPrefix, fill);
}

// Finishes the container. The three kinds of header stream come first because they still add
// streams and extents, and FlushTables takes the tables as final. It can run once per destination,
// as FlushTables closes the file.
uint32_t LfsEncContext::Flush() {
    uint32_t status = AddDsBlockHeaderStream();
    if (status != 0) {
        ReportError("[zkafe::LfsEncContext::Flush]* AddDsBlockHeaderStream returned 0x%08x",
                    status);
        return status;
    }
    status = AddDsFileHeaderStream();
    if (status != 0) {
        ReportError("[zkafe::LfsEncContext::Flush]* AddDsFileHeaderStream returned 0x%08x", status);
        return status;
    }
    status = AddDsStreamHeaderStream();
    if (status != 0) {
        ReportError("[zkafe::LfsEncContext::Flush]* AddDsStreamHeaderStream returned 0x%08x",
                    status);
        return status;
    }
    // The status-returning steps above handle allocation failure themselves, but the table buffers
    // in FlushTables may throw, so that is turned into a status here.
    try {
        return FlushTables();
    } catch (const std::bad_alloc&) {
        return kEOutOfMemory;
    }
}

uint32_t LfsEncContext::FlushTables() {
    // A reader accepts at most 1024 streams, and region lengths are 32-bit.
    const uint64_t streamTableSize = static_cast<uint64_t>(streams_.size()) * lfs::kStreamEntrySize;
    const uint64_t extentTableSize = static_cast<uint64_t>(extents_.size()) * lfs::kExtentSize;
    if (streams_.empty() || streamTableSize > lfs::kMaxStreamTableSize) {
        ReportError("[zkafe::LfsEncContext::Flush]* Too many streams: %d", streams_.size());
        return kEInvalidArg;
    }
    if (extentTableSize > lfs::kMaxExtentTableSize) {
        ReportError("[zkafe::LfsEncContext::Flush]* Too many extents: %I64u", extents_.size());
        return kEInvalidArg;
    }

    auto align = [this]() {
        const uint32_t s = AlignFile();
        if (s != 0) ReportError("[zkafe::LfsEncContext::Flush]* AlignFile returned 0x%08x", s);
        return s;
    };
    auto write = [this](const uint8_t* data, size_t length) -> uint32_t {
        const uint32_t error = WriteRaw(data, length);
        if (error != 0) {
            ReportError("[zkafe::LfsEncContext::Flush]* WriteFile returned %d", error);
            return HResultFromWin32(error);
        }
        return 0;
    };

    lfs::CheckpointRecord checkpoint;

    std::vector<uint8_t> streamTable(static_cast<size_t>(streamTableSize));
    for (size_t i = 0; i < streams_.size(); ++i) {
        streams_[i].Serialize(streamTable.data() + i * lfs::kStreamEntrySize);
    }
    uint32_t status = align();
    if (status != 0) return status;
    checkpoint.regions[1].offset = filePosition_;
    checkpoint.regions[1].length = streamTableSize;
    checkpoint.regions[1].crc32 = lfs::LfsCrc32(streamTable.data(), streamTable.size());
    status = write(streamTable.data(), streamTable.size());
    if (status != 0) return status;

    std::vector<uint8_t> extentTable(static_cast<size_t>(extentTableSize));
    for (size_t i = 0; i < extents_.size(); ++i) {
        extents_[i].Serialize(extentTable.data() + i * lfs::kExtentSize);
    }
    status = align();
    if (status != 0) return status;

    uint8_t continuation[lfs::kRecordSize];
    const bool haveContinuation = streamTableSize + extentTableSize >= lfs::kTablePieceSize;
    if (haveContinuation) {
        lfs::SerializeContinuationRecord(checkpoint.regions[1].offset, continuation);
        status = write(continuation, sizeof continuation);
        if (status == 0) status = align();
        if (status != 0) return status;
    }

    checkpoint.regions[2].offset = filePosition_;
    checkpoint.regions[2].length = extentTableSize;
    checkpoint.regions[2].crc32 = lfs::LfsCrc32(extentTable.data(), extentTable.size());
    size_t done = 0;
    while (extentTable.size() - done > lfs::kTablePieceSize) {
        status = write(extentTable.data() + done, lfs::kTablePieceSize);
        done += lfs::kTablePieceSize;
        if (status == 0 && haveContinuation) status = write(continuation, sizeof continuation);
        if (status != 0) return status;
    }
    status = write(extentTable.data() + done, extentTable.size() - done);
    if (status != 0) return status;

    status = align();
    if (status != 0) return status;
    checkpoint.regions[0].offset = filePosition_;
    checkpoint.regions[0].length = lfs::kRecordSize;
    checkpoint.regionCount = 3;
    checkpoint.streamCount = static_cast<uint32_t>(streams_.size());
    checkpoint.sourceFileSize = sourceFileSize_;
    checkpoint.Serialize(checkpoint_);
    status = write(checkpoint_, sizeof checkpoint_);
    if (status != 0) return status;
    status = write(reinterpret_cast<const uint8_t*>(lfs::kTrailer), sizeof lfs::kTrailer);
    if (status != 0) return status;

    // A close that reports an error may have lost written data.
    if (!destination_.Close()) {
        const uint32_t error = LastErrorOr(zkplat::kErrorWriteFault);
        ReportError("[zkafe::LfsEncContext::Flush]* WriteFile returned %d", error);
        return HResultFromWin32(error);
    }
    return 0;
}

}  // namespace zkafe
