// The layered container writer.
#include "layered/writer.h"

#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/unit_pool.h"
#include "platform/streams.h"
#include "platform/text.h"
#include "platform/winerror.h"
#include "platform/winformat.h"

namespace zkafe {

namespace {

using zkplat::HResultFromWin32;
using zkplat::kEInvalidArg;
using zkplat::kEOutOfMemory;

constexpr uint8_t kPadByte = 0x45;
constexpr uint32_t kDsHeaderVersion = 1;
constexpr uint32_t kDsHeaderConstant = 2;
constexpr uint32_t kStreamHeaderZeroExtent = 1024;
// ":ZK__DS_STREAM_HDR_" is the longer of the two derived prefixes (19 characters).
constexpr size_t kLongestDerivedPrefix = 19;

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::u16string Ascii16(const char* text) {
    std::u16string out;
    for (; *text != '\0'; ++text) out.push_back(static_cast<char16_t>(*text));
    return out;
}

// The Win32 code of the last failed platform call, never 0 (a failure must stay one).
constexpr uint32_t kErrorFileTooLarge = 223;

// A warning of the writer (tag "  Warning", level 50) for a part of the source left out.
template <class... A>
void WriterWarning(const char* format, const A&... args) {
    if (ILogger* logger = EngineLogger()) {
        logger->Log("  Warning", 50, zkplat::WinFormat(format, args...).c_str());
    }
}

uint32_t LastErrorOr(uint32_t fallback) {
    const uint32_t code = zkplat::GetLastError();
    return code != 0 ? code : fallback;
}

// One source stream's bytes: the file's own data through a descriptor, or a user xattr's
// value read whole (a value holds at most 64 KiB).
class SourceStream {
  public:
    // From the context's source descriptor where it holds one, else by path.
    bool Open(const LfsEncContext& context, const std::string& streamName) {
        const zkplat::File* held = context.SourceFile();
        if (!streamName.empty()) {
            named_ = true;
            return held != nullptr
                       ? zkplat::ReadNamedStream(held->fd(), streamName, &value_)
                       : zkplat::ReadNamedStream(context.SourcePath(), streamName, &value_);
        }
        if (held != nullptr) {
            held_ = held;
            return true;
        }
        return file_.OpenRead(context.SourcePath());
    }

    // Fills up to length bytes; *got is less only at the end of the stream.
    bool Read(uint8_t* buffer, size_t length, size_t* got) {
        if (named_) {
            const size_t left = value_.size() - position_;
            *got = std::min(length, left);
            if (*got != 0) std::memcpy(buffer, value_.data() + position_, *got);
            position_ += *got;
            return true;
        }
        size_t total = 0;
        while (total < length) {
            size_t n = 0;
            const bool ok = held_ != nullptr ? held_->ReadAt(position_ + total, buffer + total,
                                                             length - total, &n)
                                             : file_.Read(buffer + total, length - total, &n);
            if (!ok) return false;
            if (n == 0) break;
            total += n;
        }
        if (held_ != nullptr) position_ += total;
        *got = total;
        return true;
    }

    // The unnamed stream's file.
    const zkplat::File& file() const { return held_ != nullptr ? *held_ : file_; }

  private:
    bool named_ = false;
    const zkplat::File* held_ = nullptr;
    zkplat::File file_;
    std::vector<uint8_t> value_;
    size_t position_ = 0;
};

// Adds, for every data stream among the first count records, a stream named prefix and the
// data stream's name, then hands fill the new stream's index and the data stream's record.
// The first non-zero status ends the walk and is returned.
template <class Fill>
uint32_t AddStreamPerDataStream(LfsEncContext& context, size_t count, const char* prefix,
                                Fill fill) {
    const std::u16string prefix16 = Ascii16(prefix);
    for (size_t i = 0; i < count; ++i) {
        if (!context.Record(i).isDataStream) continue;
        size_t index = 0;
        uint32_t status = kEOutOfMemory;
        try {
            status = context.AddStream(prefix16 + context.Record(i).name, false, &index);
        } catch (const std::bad_alloc&) {
        }
        if (status != 0) return status;
        status = fill(index, context.Record(i));
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace

uint64_t LayeredContainerSize(uint64_t mainSize, std::span<const uint64_t> namedStreamSizes) {
    const uint64_t chunk = BufferSizeForFileSize(static_cast<int64_t>(mainSize));
    const auto roundUp = [](uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; };
    const uint64_t dataStreams = 1 + namedStreamSizes.size();
    uint64_t position = lfs::kLeadingZeroBytes;
    // Reserve extents: five per stream, the header streams included.
    uint64_t extents = 0;
    const auto addDataStream = [&](uint64_t size) {
        const uint64_t stored = roundUp(size, lfs::kUnitSize);
        position += stored;
        // One extent per chunk (one sparse extent for an empty stream), then its block header
        // stream's sparse extents over the stored length.
        extents += (size == 0 ? 1 : (size + chunk - 1) / chunk) + lfs::kReserveExtents;
        extents += (stored + lfs::kMaxSparseExtentLength - 1) / lfs::kMaxSparseExtentLength +
                   lfs::kReserveExtents;
    };
    addDataStream(mainSize);
    for (const uint64_t size : namedStreamSizes) addDataStream(size);
    // The file header stream and one stream header stream per data stream: three stored
    // extents each.
    position += lfs::kDsFileHeaderSize + lfs::kDmkFileHeaderSize + lfs::kDtFileHeaderFieldSize;
    position += dataStreams * (lfs::kDsStreamHeaderSize + 2 * kStreamHeaderZeroExtent);
    extents += (1 + dataStreams) * (3 + lfs::kReserveExtents);

    return position + LayeredTablesLength(position, 3 * dataStreams + 1, extents);
}

uint64_t LayeredTablesLength(uint64_t position, uint64_t streamCount, uint64_t extentCount) {
    const uint64_t start = position;
    const uint64_t streamTable = streamCount * lfs::kStreamEntrySize;
    const uint64_t extentTable = extentCount * lfs::kExtentSize;
    position += lfs::AlignmentPadding(position);
    position += streamTable;
    position += lfs::AlignmentPadding(position);
    if (streamTable + extentTable >= lfs::kTablePieceSize) {
        position += lfs::kRecordSize;
        position += lfs::AlignmentPadding(position);
    }
    position += extentTable;
    if (extentTable > lfs::kTablePieceSize) {
        position += (extentTable - 1) / lfs::kTablePieceSize * lfs::kRecordSize;
    }
    position += lfs::AlignmentPadding(position);
    return position + lfs::kRecordSize + sizeof lfs::kTrailer - start;
}

uint32_t BufferSizeForFileSize(int64_t size) {
    struct Row {
        int64_t below;
        uint32_t chunk;
    };
    static constexpr Row kRows[] = {
        {100000, 4096},
        {500000, 8192},
        {1000000, 16384},
        {5000000, 32768},
        {std::numeric_limits<int64_t>::max(), 65536},
    };
    for (const Row& row : kRows) {
        if (size < row.below) return row.chunk;
    }
    return 4096;
}

LfsEncContext::LfsEncContext(std::string sourcePath, std::string destinationPath,
                             IProgressSink* progress)
    : sourcePath_(std::move(sourcePath)),
      destinationPath_(std::move(destinationPath)),
      progress_(progress) {}

LfsEncContext::~LfsEncContext() = default;

uint32_t LfsEncContext::CreateDestination() {
    if (!destination_.CreateReplacing(destinationPath_)) {
        return LastErrorOr(zkplat::kErrorAccessDenied);
    }
    filePosition_ = 0;
    return 0;
}

void LfsEncContext::CloseDestination() {
    destination_ = zkplat::File();
}

bool LfsEncContext::AllocateBuffer(uint32_t chunkSize) {
    try {
        buffer_.assign(chunkSize, 0);
        return true;
    } catch (const std::bad_alloc&) {
        buffer_.clear();
        zkplat::SetLastError(zkplat::kErrorNotEnoughMemory);
        return false;
    }
}

uint32_t LfsEncContext::SetDtFileHeader(const uint8_t* header, uint32_t length,
                                        IKeyProvider* provider) {
    std::optional<std::span<const uint8_t>> cipherHeader;
    if (header != nullptr) cipherHeader = FindCipherHeader(std::span(header, length));
    // The header is stored in a 2048-byte extent of the file header stream.
    if (!cipherHeader || length > lfs::kDtFileHeaderFieldSize) {
        ReportError("[zkafe::LfsEncContext::SetDtFileHeader]* Invalid pDtFileHeader");
        return kEInvalidArg;
    }
    const size_t cipherOffset = static_cast<size_t>(cipherHeader->data() - header);
    const size_t cipherLength = cipherHeader->size();
    dtFileHeader_.clear();
    dataContext_.reset();
    try {
        dtFileHeader_.assign(header, header + length);
        if (provider == nullptr) {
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

uint32_t LfsEncContext::AddStream(std::u16string_view name, bool isDataStream, size_t* index) {
    lfs::StreamTableEntry entry;
    if (!entry.SetName(name)) return kEInvalidArg;
    entry.firstExtentOffset = static_cast<uint64_t>(extents_.size()) * lfs::kExtentSize;
    StreamRecord record;
    record.isDataStream = isDataStream;
    try {
        if (!name.empty()) record.name.assign(name.substr(1));
        streams_.push_back(entry);
        try {
            records_.push_back(std::move(record));
        } catch (...) {
            streams_.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        return kEOutOfMemory;
    }
    currentStreamOffset_ = 0;
    *index = streams_.size() - 1;
    return 0;
}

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
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, sizeof kZeros));
        const uint32_t error = WriteRaw(kZeros, n);
        if (error != 0) return error;
        length -= n;
    }
    return 0;
}

uint32_t LfsEncContext::WriteStream(size_t index, const uint8_t* data, uint32_t length) {
    if (index >= streams_.size()) return kEInvalidArg;
    const uint64_t fileOffset = filePosition_;
    const uint32_t error = WriteRaw(data, length);
    if (error != 0) {
        ReportError("[zkafe::LfsEncContext::WriteStream]* WriteFile returned %d", error);
        return HResultFromWin32(error);
    }
    return AddWrittenExtent(index, fileOffset, length);
}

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

uint32_t LfsEncContext::AddSparseExtent(size_t index, uint32_t length, uint64_t streamOffset) {
    lfs::Extent extent;
    extent.streamOffset = streamOffset & lfs::kOffsetMask;
    extent.fileOffset = lfs::kSparseExtent;
    extent.streamLength = length;
    extent.fileLength = 0;
    return AppendExtent(index, extent, true);
}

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
        plainUnits_.assign(rounded, kPadByte);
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
    record.dataLength += length;
    record.validDataLength += length;
    record.allocatedLength += rounded;
    return 0;
}

uint32_t LfsEncContext::AddDsBlockHeaderStream() {
    const auto fill = [this](size_t index, const StreamRecord& record) -> uint32_t {
        uint64_t remaining = record.allocatedLength;
        uint64_t offset = 0;
        while (remaining > 0) {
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

uint32_t LfsEncContext::AddDsFileHeaderStream() {
    size_t index = 0;
    uint32_t status = AddStream(Ascii16(lfs::kFileHeaderStream), false, &index);
    if (status != 0) return status;

    uint8_t dsFileHeader[lfs::kDsFileHeaderSize] = {};
    Put32(dsFileHeader + 0x00, lfs::kDsFileHeaderMagic);
    Put32(dsFileHeader + 0x04, kDsHeaderVersion);
    Put32(dsFileHeader + 0x08, kDsHeaderConstant);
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

namespace {

// Reports the progress of a stream: true when the sink asks to cancel. A sink that throws
// is reported and taken as not cancelling.
bool ProgressCancels(LfsEncContext* context, const std::string& streamPath, uint64_t done,
                     uint64_t total) {
    IProgressSink* progress = context->Progress();
    if (progress == nullptr) return false;
    uint32_t answer = 0;
    try {
        answer = progress->ProgressRoutine(
            static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32),
            static_cast<uint32_t>(done), static_cast<uint32_t>(done >> 32),
            context->DestinationPath().c_str());
    } catch (...) {
        ReportError(
            "[zkafe::EncryptStream]* ProgressRoutine threw an exception on File  %s. "
            "Actual Length:%I64d Expected Length:%I64d",
            streamPath, done, total);
        answer = 0;
    }
    return answer == 1;
}

void ReportEncryptAndWriteFailure(LfsEncContext* context, uint32_t status) {
    ReportError("[zkafe::EncryptStream]* Cannot Encrypt and Write to  File %s. Error 0x%08x",
                context->DestinationPath(), status);
}

void ReportEndOfFile(const std::string& streamPath, uint64_t done, uint64_t total) {
    ReportError(
        "[zkafe::EncryptStream]* End of File Reached in File %s. Actual Length:%I64d "
        "Expected Length:%I64d",
        streamPath, done, total);
}

// The chunk-by-chunk loop: read a chunk, encrypt and append it, report progress.
bool EncryptChunks(LfsEncContext* context, SourceStream& source, const std::string& streamPath,
                   size_t index, uint64_t total) {
    uint8_t* buffer = context->Buffer();
    const uint32_t chunk = context->BufferSize();
    uint64_t done = 0;
    for (;;) {
        std::memset(buffer, 0, chunk);
        const size_t request = static_cast<size_t>(std::min<uint64_t>(chunk, total - done));
        size_t got = 0;
        if (!source.Read(buffer, request, &got)) {
            ReportError("[zkafe::EncryptStream]* Cannot Read from Source File %s. Error %d",
                        streamPath, zkplat::GetLastError());
            return false;
        }
        done += got;
        const uint32_t status =
            context->EncryptAndWriteData(index, buffer, static_cast<uint32_t>(got));
        if (status != 0) {
            ReportEncryptAndWriteFailure(context, status);
            return false;
        }
        if (ProgressCancels(context, streamPath, done, total)) return false;
        if (got == 0 && done != total) {
            ReportEndOfFile(streamPath, done, total);
            return false;
        }
        if (done >= total) return true;
    }
}

// Plain bytes read and encrypted per batch of chunks (two batch buffers per file), and per
// part of a batch that one thread takes at a time.
constexpr size_t kBatchBytes = size_t{4} << 20;
constexpr size_t kPartBytes = size_t{128} << 10;

// The same loop for the main stream of a large file: a batch of chunks is read and
// encrypted in parallel parts and written at once while the next batch is read; then its
// chunks are taken one by one as the chunk loop takes them, with the same extents, stream
// lengths, progress calls and messages. Chunk j of a batch starting at stream offset `done`
// is read at done + j * chunk, where the chunk loop's sequential reads would find it.
bool EncryptChunksInBatches(LfsEncContext* context, const zkplat::File& file,
                            const std::string& streamPath, size_t index, uint64_t total,
                            unsigned workers) {
    const size_t chunk = context->BufferSize();
    const size_t chunksPerPart = std::max<size_t>(1, kPartBytes / chunk);
    const size_t chunksPerBatch =
        std::max<size_t>(1, kBatchBytes / chunk / chunksPerPart) * chunksPerPart;

    struct Chunk {
        size_t request = 0;
        size_t got = 0;
        bool readFailed = false;
        uint32_t readError = 0;
        uint32_t status = 0;  // of the first unit that failed
    };
    struct Batch {
        std::vector<uint8_t> bytes;  // chunk j at j * chunk: plain, then encrypted in place
        std::vector<Chunk> chunks;
        uint64_t offset = 0;
    };
    Batch batches[2];
    for (Batch& batch : batches) {
        batch.bytes.resize(chunksPerBatch * chunk);
        batch.chunks.reserve(chunksPerBatch);
    }
    // Declared after the buffers: a batch still running ends before they go.
    UnitPool pool(context->DataContext(), workers);

    const auto launch = [&](Batch& batch, uint64_t offset) {
        batch.offset = offset;
        batch.chunks.clear();
        for (uint64_t at = offset; at < total && batch.chunks.size() < chunksPerBatch;
             at += chunk) {
            Chunk c;
            c.request = static_cast<size_t>(std::min<uint64_t>(chunk, total - at));
            batch.chunks.push_back(c);
        }
        const size_t parts = (batch.chunks.size() + chunksPerPart - 1) / chunksPerPart;
        pool.Start(parts, [&file, &batch, chunk, chunksPerPart](AfeDataContext* ctx, size_t part) {
            const size_t end = std::min(batch.chunks.size(), (part + 1) * chunksPerPart);
            for (size_t j = part * chunksPerPart; j < end; ++j) {
                Chunk& c = batch.chunks[j];
                uint8_t* bytes = batch.bytes.data() + j * chunk;
                if (!file.ReadAt(batch.offset + j * chunk, bytes, c.request, &c.got)) {
                    c.readFailed = true;
                    c.readError = zkplat::GetLastError();
                    return;
                }
                const size_t rounded =
                    (c.got + lfs::kUnitSize - 1) / lfs::kUnitSize * lfs::kUnitSize;
                std::fill(bytes + c.got, bytes + rounded, kPadByte);
                for (size_t at = 0; at < rounded; at += lfs::kUnitSize) {
                    uint32_t length = lfs::kUnitSize;
                    const uint32_t status =
                        AFE_EncryptData(ctx, bytes + at, lfs::kUnitSize, bytes + at, &length);
                    if (status != 0) {
                        c.status = status;
                        return;
                    }
                }
                // A short read is the end of the file: what follows is read again later.
                if (c.got < c.request) return;
            }
        });
    };

    uint64_t done = 0;
    size_t current = 0;
    launch(batches[current], 0);
    pool.Wait();
    for (;;) {
        Batch& batch = batches[current];
        // The chunks that stand: up to the first failure, or up to and with a short read.
        size_t good = 0;
        uint64_t goodBytes = 0;
        bool stop = false;
        for (const Chunk& c : batch.chunks) {
            if (c.readFailed || c.status != 0) {
                stop = true;
                break;
            }
            ++good;
            goodBytes += (c.got + lfs::kUnitSize - 1) / lfs::kUnitSize * lfs::kUnitSize;
            if (c.got < c.request) {
                stop = true;
                break;
            }
        }
        const uint64_t next = batch.offset + static_cast<uint64_t>(good) * chunk;
        if (!stop && next < total) launch(batches[1 - current], next);

        // Written at once; where that fails, chunk by chunk, so that the chunk that fails is
        // the one reported.
        const bool written =
            context->WriteAhead(batch.bytes.data(), static_cast<size_t>(goodBytes)) == 0;
        for (size_t j = 0; j < good; ++j) {
            const Chunk& c = batch.chunks[j];
            done += c.got;
            const uint32_t status =
                c.got == 0 ? context->EncryptAndWriteData(index, nullptr, 0)
                           : context->AppendEncryptedChunk(index, batch.bytes.data() + j * chunk,
                                                           static_cast<uint32_t>(c.got), written);
            if (status != 0) {
                ReportEncryptAndWriteFailure(context, status);
                return false;
            }
            if (ProgressCancels(context, streamPath, done, total)) return false;
            if (c.got == 0 && done != total) {
                ReportEndOfFile(streamPath, done, total);
                return false;
            }
            if (done >= total) return true;
        }
        if (good < batch.chunks.size() &&
            (batch.chunks[good].readFailed || batch.chunks[good].status != 0)) {
            const Chunk& c = batch.chunks[good];
            if (c.readFailed) {
                zkplat::SetLastError(c.readError);
                ReportError("[zkafe::EncryptStream]* Cannot Read from Source File %s. Error %d",
                            streamPath, c.readError);
            } else {
                ReportError(
                    "[zkafe::LfsEncContext::EncryptAndWriteData]* AFE_EncryptData returned 0x%08x",
                    c.status);
                ReportEncryptAndWriteFailure(context, c.status);
            }
            return false;
        }
        // After a short read the next batch starts where it ended (the chunk loop would read
        // on from there too). Otherwise it is under way already.
        if (stop) launch(batches[1 - current], done);
        pool.Wait();
        current = 1 - current;
    }
}

}  // namespace

bool EncryptStream(LfsEncContext* context, const std::string& streamPath,
                   const std::string& streamName, uint64_t total) {
    SourceStream source;
    if (!source.Open(*context, streamName)) {
        ReportError("[zkafe::EncryptStream]* Cannot Open Source File %s. Error %d", streamPath,
                    zkplat::GetLastError());
        return false;
    }
    std::u16string containerName;
    try {
        if (!streamName.empty()) containerName = u":" + zkplat::Utf8ToUtf16(streamName);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t index = 0;
    if (context->AddStream(containerName, true, &index) != 0) return false;

    // A named stream is one xattr value and stays on this thread; so does a small file.
    const unsigned workers =
        streamName.empty() && context->DataContext() != nullptr
            ? UnitPool::WorkersFor((total + lfs::kUnitSize - 1) / lfs::kUnitSize)
            : 0;
    const bool ok = workers != 0 ? EncryptChunksInBatches(context, source.file(), streamPath, index,
                                                          total, workers)
                                 : EncryptChunks(context, source, streamPath, index, total);
    // The stream ends with its reserve extents however it ended.
    if (context->AddEmptyExtents(index, lfs::kReserveExtents) != 0) return false;
    return ok;
}

bool EncryptStreams(LfsEncContext* context) {
    const std::string& sourcePath = context->SourcePath();
    // Held until the end, so that the streams are read from the file that was enumerated.
    zkplat::File opened;
    const zkplat::File* held = context->SourceFile();
    if (held == nullptr) {
        if (!opened.OpenRead(sourcePath)) return false;
        held = &opened;
    }
    struct HeldFor {
        LfsEncContext* context;
        const zkplat::File* before;
        ~HeldFor() { context->SetSourceFile(before); }
    } heldFor{context, context->SourceFile()};
    context->SetSourceFile(held);
    const zkplat::File& source = *held;
    uint64_t mainSize = 0;
    std::vector<zkplat::NamedStream> named;
    if (!source.Size(&mainSize) || !zkplat::ListNamedStreams(source.fd(), &named)) return false;

    struct Entry {
        std::string name;
        uint64_t size;
    };
    std::vector<Entry> entries;
    entries.push_back({std::string(), mainSize});
    for (auto& stream : named) entries.push_back({std::move(stream.name), stream.size});

    for (const Entry& entry : entries) {
        if (!entry.name.empty()) {
            // A name the format keeps for its own streams would make a container that no
            // reader opens; one that is not UTF-8 has no UTF-16 form of its own. Either is
            // left out, and the rest of the file is kept.
            if (!zkplat::IsUtf8StreamName(entry.name)) {
                WriterWarning(
                    "[zkafe::EncryptStreams]* Cannot store stream %s of %s: the name is "
                    "not valid UTF-8",
                    zkplat::ShownStreamName(entry.name), sourcePath);
                continue;
            }
            if (lfs::IsInternalStreamName(u":" + zkplat::Utf8ToUtf16(entry.name))) {
                WriterWarning(
                    "[zkafe::EncryptStreams]* Cannot store stream %s of %s: the name is "
                    "reserved",
                    zkplat::ShownStreamName(entry.name), sourcePath);
                continue;
            }
            // The container name (":" + name) and the derived header stream names must fit
            // a stream table entry; the format has no place for a longer one.
            const size_t length = zkplat::Utf8ToUtf16(entry.name).size();
            if (length + kLongestDerivedPrefix > lfs::kMaxStreamNameChars) {
                ReportError("[zkafe::EncryptStreams]* Stream name too long in %s: %s", sourcePath,
                            entry.name);
                return false;
            }
        }
        const std::string streamPath =
            entry.name.empty() ? sourcePath : sourcePath + ":" + entry.name;
        if (!EncryptStream(context, streamPath, entry.name, entry.size) && entry.name.empty()) {
            ReportError("[zkafe::EncryptStreams]* Failure when encrypting main stream %s. Error %d",
                        sourcePath, zkplat::GetLastError());
            return false;
        }
    }
    return true;
}

namespace {

bool EncryptFileChecked(const char* sourcePath, const char* destinationPath,
                        const uint8_t* dtFileHeader, uint32_t dtFileHeaderLength,
                        IProgressSink* progress, IKeyProvider* provider, bool* created) {
    const std::string source(sourcePath);
    const std::string destination(destinationPath);
    zkplat::File sourceFile;
    if (!sourceFile.OpenRead(source)) {
        ReportError("[zkafe::_EncryptFile]* Cannot Open Source File %s. Error %d", source,
                    zkplat::GetLastError());
        return false;
    }
    uint64_t size = 0;
    if (!sourceFile.Size(&size)) {
        ReportError("[zkafe::_EncryptFile]* Cannot Get Size of Source File %s. Error %d", source,
                    zkplat::GetLastError());
        return false;
    }
    // A source whose extent table would pass what readers take is refused before anything
    // is written (its streams and tables need a few more extents; Flush checks the total).
    const uint32_t chunk = BufferSizeForFileSize(static_cast<int64_t>(size));
    if ((size / chunk + 1) * lfs::kExtentSize > lfs::kMaxExtentTableSize) {
        zkplat::SetLastError(kErrorFileTooLarge);
        ReportError(
            "[zkafe::_EncryptFile]* Source File %s is too large for the container. Error %d",
            source, kErrorFileTooLarge);
        return false;
    }
    LfsEncContext context(source, destination, progress);
    if (!context.AllocateBuffer(chunk)) {
        ReportError("[zkafe::_EncryptFile]* Out of memory when encrypting %s. Error %d", source,
                    zkplat::GetLastError());
        return false;
    }
    context.SetSourceFileSize(size);
    const uint32_t createError = context.CreateDestination();
    if (createError != 0) {
        ReportError("[zkafe::_EncryptFile]* Cannot Create Destination File %s. Error %d",
                    destination, createError);
        return false;
    }
    *created = true;

    bool result = false;
    const uint32_t headerStatus =
        context.SetDtFileHeader(dtFileHeader, dtFileHeaderLength, provider);
    if (headerStatus != 0) {
        ReportError("[zkafe::_EncryptFile]* Cannot SetDtFileHeader for file %s. Error 0x%08x",
                    destination, headerStatus);
    } else {
        // The streams are read from this descriptor: a file renamed over the path
        // meanwhile is not mixed into the container.
        context.SetSourceFile(&sourceFile);
        bool ok = context.WriteEmptySpace(lfs::kLeadingZeroBytes) == 0;
        ok = ok && EncryptStreams(&context);
        const uint32_t flushStatus = context.Flush();
        if (flushStatus != 0) {
            ReportError("[zkafe::_EncryptFile]* Cannot Flush encrypted File %s. Error 0x%08x",
                        destination, flushStatus);
            result = false;
        } else {
            result = ok;
        }
    }
    if (!result) {
        context.CloseDestination();
        zkplat::RemoveFileIfPresent(destination);
    }
    return result;
}

}  // namespace

bool _EncryptFile(const char* sourcePath, const char* destinationPath, const uint8_t* dtFileHeader,
                  uint32_t dtFileHeaderLength, IProgressSink* progress, IKeyProvider* provider) {
    if (sourcePath == nullptr || destinationPath == nullptr) return false;
    bool created = false;
    try {
        return EncryptFileChecked(sourcePath, destinationPath, dtFileHeader, dtFileHeaderLength,
                                  progress, provider, &created);
    } catch (const std::exception&) {
        // Only allocations throw here. The context has closed the destination while
        // unwinding; a destination it made is removed as on any other failure.
        ReportError("[zkafe::_EncryptFile]* Out of memory when encrypting %s. Error %d", sourcePath,
                    zkplat::kErrorNotEnoughMemory);
        if (created) zkplat::RemoveFileIfPresent(destinationPath);
        return false;
    }
}

}  // namespace zkafe
