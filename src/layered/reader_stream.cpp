// The layered reader's streams: opening a stream of an open container by name (its DS
// stream header, DT stream header and block header stream), its sizes, reads of byte ranges
// as lists of storage segments that cover whole extents, their decryption through the
// registered transformation library, and closing. Containers are opened in reader.cpp and
// extents found in reader_extent.cpp.
#include <algorithm>
#include <cstring>
#include <new>

#include "layered/reader.h"
#include "layered/reader_internal.h"
#include "platform/text.h"

namespace zkafe::lfs {

using namespace zknative;

namespace {

std::string Utf8Of(const UnicodeString& s) {
    return zkplat::Utf16ToUtf8(s.View());
}

// Name of a header stream: prefix + the stream name without its colon.
NTSTATUS HeaderStreamName(const char16_t* prefix, const UnicodeString& suffix,
                          OwnedUnicodeString* out) {
    const std::u16string_view p(prefix);
    *out = OwnedUnicodeString(p.size() + suffix.Length / 2);
    if (!out->str().Buffer) return kStatusInsufficientResources;
    OwnedUnicodeString prefixString = OwnedUnicodeString::FromText(p);
    NTSTATUS status = RtlAppendUnicodeStringToString(out->get(), prefixString.str());
    if (NtSuccess(status)) status = RtlAppendUnicodeStringToString(out->get(), suffix);
    return status;
}

NTSTATUS AttachBlockHeaders(Log* log, StreamContext* stream, StorageSegment* first) {
    StreamContext* block = stream->blockHeaderStream.get();
    const int64_t j = LfsDllExtentForOffset(log, block, first->logicalOffset, 0);
    if (j < 0) {
        Trace(2, "LfsDllReadStreamData", "ASSERT(index(%d) >= 0)\n", j);
        return kStatusUnsuccessful;
    }
    // Segments follow one another, so each walk goes on where the one before stopped: a
    // read walks the block header extents once, however many segments it has.
    uint64_t k = static_cast<uint64_t>(j);
    for (StorageSegment* seg = first; seg; seg = seg->next) {
        bool covers = false;
        Extent b;
        for (; k < block->dataExtentCount; ++k) {
            b = StreamExtent(*log, *block, k);
            const uint64_t start = b.streamOffset & kOffsetMask;
            if (start == seg->logicalOffset) break;
            if (start < seg->logicalOffset && seg->logicalOffset - start < b.streamLength) {
                covers = true;
                break;
            }
        }
        if (k >= block->dataExtentCount) return kStatusSuccess;
        if (covers) {
            if (b.fileOffset != kSparseExtent) {
                Trace(2, "LfsDllReadStreamData",
                      "ASSERT(V2 extent->FileOffset(%I64d) == SparseExtent(%I64d))\n", b.fileOffset,
                      kSparseExtent);
                return kStatusUnsuccessful;
            }
            continue;
        }
        if (b.IsSparse()) {
            if (b.fileOffset != kSparseExtent) {
                Trace(2, "LfsDllReadStreamData",
                      "ASSERT(V3 extent->FileOffset(%I64d) == SparseExtent(%I64d))\n", b.fileOffset,
                      kSparseExtent);
                return kStatusUnsuccessful;
            }
            continue;
        }
        if (b.streamLength == 0) {
            Trace(2, "LfsDllReadStreamData", "ASSERT(seg->BlockHeaderLength(%d))\n",
                  b.streamLength);
            return kStatusUnsuccessful;
        }
        // No container of this system stores a block header, and the engine's cipher takes
        // none: a stored one is damage (or a way to make every segment read it again).
        Trace(2, "LfsDllReadStreamData",
              "Block header extent at 0x%I64x of 0x%x bytes: block headers are never stored\n",
              b.fileOffset, b.fileLength);
        return kStatusFileCorrupt;
    }
    return kStatusSuccess;
}

}  // namespace

// ---- Stream contexts and segment lists ----

uint64_t StreamContext::DataLength() const {
    return Get64(dsStreamHeader + kDsStreamDataLength);
}
uint64_t StreamContext::ValidDataLength() const {
    return Get64(dsStreamHeader + kDsStreamValidDataLength);
}
uint64_t StreamContext::AllocatedLength() const {
    return Get64(dsStreamHeader + kDsStreamAllocatedLength);
}

SegmentList::SegmentList(SegmentList&& other) noexcept
    : head_(other.head_), tail_(other.tail_), count_(other.count_) {
    other.head_ = other.tail_ = nullptr;
    other.count_ = 0;
}

SegmentList& SegmentList::operator=(SegmentList&& other) noexcept {
    if (this != &other) {
        Clear();
        head_ = other.head_;
        tail_ = other.tail_;
        count_ = other.count_;
        other.head_ = other.tail_ = nullptr;
        other.count_ = 0;
    }
    return *this;
}

void SegmentList::Append(std::unique_ptr<StorageSegment> segment) {
    if (!segment) return;
    StorageSegment* s = segment.release();
    s->next = nullptr;
    if (tail_) {
        tail_->next = s;
    } else {
        head_ = s;
    }
    tail_ = s;
    ++count_;
}

void SegmentList::Clear() {
    // Iteratively, so a long list never recurses.
    while (head_) {
        StorageSegment* next = head_->next;
        delete head_;
        head_ = next;
    }
    tail_ = nullptr;
    count_ = 0;
}

// ---- Streams ----

NTSTATUS LfsDllOpenStream(FileContext* file, const UnicodeString& name, StreamContext** out,
                          uint8_t* streamIdentity) {
    TraceScope scope(__func__);
    if (!file || !out) return kStatusInvalidParameter;
    *out = nullptr;
    std::unique_ptr<StreamContext> stream = MakeNothrow<StreamContext>();
    std::unique_ptr<StreamContext> header = MakeNothrow<StreamContext>();
    std::unique_ptr<StreamContext> block = MakeNothrow<StreamContext>();
    if (!stream || !header || !block) {
        LFS_FAIL("Mem alloc failed\n");
        return kStatusInsufficientResources;
    }
    if ((name.Length & 1) != 0) {
        LFS_FAIL("ASSERT(StreamName->Length(%d) & 1) == 0)\n", name.Length);
        return kStatusObjectPathSyntaxBad;
    }
    if (name.Length != 0 && (!name.Buffer || name.Buffer[0] != u':')) {
        LFS_FAIL("Invalid stream name. Must be \":STREAM\" or zero length\n");
        return kStatusObjectPathSyntaxBad;
    }
    UnicodeString suffix;
    if (name.Length != 0) {
        suffix.Buffer = name.Buffer + 1;
        suffix.Length = suffix.MaximumLength = static_cast<uint16_t>(name.Length - 2);
    }
    Log* log = &file->log;
    NTSTATUS status = LfsDllInternalOpenStream(log, name, stream.get());
    if (!NtSuccess(status)) {
        LFS_FAIL("Stream %wZ not found - 0x%x\n", Utf8Of(name), status);
        return status;
    }

    OwnedUnicodeString headerName;
    status = HeaderStreamName(u":ZK__DS_STREAM_HDR_", suffix, &headerName);
    if (status == kStatusInsufficientResources) return status;
    if (!NtSuccess(status)) {
        LFS_FAIL("Stream header name creation failed - 0x%x\n", status);
        return status;
    }
    status = LfsDllInternalOpenStream(log, headerName.str(), header.get());
    if (!NtSuccess(status)) {
        LFS_FAIL("Couldn't find stream header - 0x%x\n", status);
        return status;
    }
    status = LfsDllInternalReadHeader(log, header.get(), 0, stream->dsStreamHeader,
                                      kDsStreamHeaderReadSize);
    if (!NtSuccess(status)) {
        LFS_FAIL("Couldn't read stream header - 0x%x\n", status);
        return status;
    }
    const uint32_t version = Get32(stream->dsStreamHeader + kDsVersion);
    const uint32_t magic = Get32(stream->dsStreamHeader + kDsMagic);
    if (version != kDsHeaderVersion || magic != kDsStreamHeaderMagic) {
        LFS_FAIL(
            "ASSERT(streamContext->DsStreamHeader.Version(%d) != DS_STREAM_HEADER_VERSION(%d) || "
            "streamContext->DsStreamHeader.MagicNumber(0x%x) != DS_STREAM_HEADER_MAGIC(0x%x))\n",
            version, kDsHeaderVersion, magic, kDsStreamHeaderMagic);
        return kStatusUnsuccessful;
    }
    const uint32_t dtLength = Get32(stream->dsStreamHeader + kDsStreamDtHeaderLength);
    if (dtLength != 0) {
        if (dtLength > kDtFileHeaderFieldSize) {
            LFS_FAIL("DtStreamHeaderLength 0x%x is larger than a DT header (0x%x)\n", dtLength,
                     kDtFileHeaderFieldSize);
            return kStatusFileCorrupt;
        }
        try {
            stream->dtStreamHeader.resize(dtLength);
        } catch (const std::bad_alloc&) {
            LFS_FAIL("Mem alloc failed\n");
            return kStatusInsufficientResources;
        }
        status =
            LfsDllInternalReadHeader(log, header.get(), 2, stream->dtStreamHeader.data(), dtLength);
        if (!NtSuccess(status)) {
            LFS_FAIL("Couldn't read stream header - 0x%x\n", status);
            return status;
        }
    }

    OwnedUnicodeString blockName;
    status = HeaderStreamName(u":ZK__DS_BLOCK_HDR_", suffix, &blockName);
    if (status == kStatusInsufficientResources) return status;
    if (!NtSuccess(status)) {
        LFS_FAIL("Stream header name creation failed - 0x%x\n", status);
        return status;
    }
    status = LfsDllInternalOpenStream(log, blockName.str(), block.get());
    if (!NtSuccess(status)) {
        LFS_FAIL("Couldn't find stream header - 0x%x\n", status);
        return status;
    }

    const DtTransformCharacteristics& chars = gReader.chars;
    if (!gReader.registered || !chars.LookupFileStream) {
        LFS_FAIL("No transformation library is registered\n");
        return kStatusUnsuccessful;
    }
    DtOpenRequest request;
    void* dtStream = nullptr;
    std::vector<uint8_t>* newHeader = nullptr;
    uint64_t value = 0;
    status = chars.LookupFileStream(
        file->dtFile, &name, stream->StreamIdentity(),
        stream->dtStreamHeader.empty() ? nullptr : stream->dtStreamHeader.data(), dtLength, 0,
        &request, &dtStream, &newHeader, &value);
    if (!NtSuccess(status)) {
        LFS_FAIL("DT failed stream open - 0x%x\n", status);
        return status;
    }
    if (newHeader) {
        LFS_INFO("Header changed ignored in UM DMK\n");
        if (chars.FreeStreamHeader) chars.FreeStreamHeader(newHeader);
    }
    stream->dtStream = dtStream;
    stream->blockHeaderStream = std::move(block);
    stream->file = file;
    ++file->openStreams;
    if (streamIdentity) std::memcpy(streamIdentity, stream->StreamIdentity(), 16);
    LFS_INFO("Stream open succeeded. Stream context 0x%p.\n",
             static_cast<const void*>(stream.get()));
    *out = stream.release();
    return kStatusSuccess;
}

NTSTATUS LfsDllGetStreamSize(const StreamContext* stream, uint64_t* dataLength,
                             uint64_t* validDataLength, uint64_t* allocatedLength) {
    if (!stream) return kStatusInvalidParameter;
    if (dataLength) *dataLength = stream->DataLength();
    if (validDataLength) *validDataLength = stream->ValidDataLength();
    if (allocatedLength) *allocatedLength = stream->AllocatedLength();
    return kStatusSuccess;
}

// ---- Reads ----

NTSTATUS LfsDllReadStreamData(StreamContext* stream, uint64_t offset, uint32_t length,
                              SegmentList* out) {
    TraceScope scope(__func__);
    if (!out) return kStatusInvalidParameter;
    out->Clear();
    if (!stream) return kStatusInvalidParameter;
    LFS_INFO("Read on Stream Context 0x%p, offset 0x%I64X, len=0x%x\n",
             static_cast<const void*>(stream), offset, length);
    NTSTATUS status = LfsDllRoundExtentToBlockSize(offset, length);
    if (!NtSuccess(status)) {
        LFS_FAIL("LfsDllRoundExtentToBlockSize failed - 0x%x", status);
        return status;
    }
    Log* log = stream->log;
    if (!LogOk(log)) {
        LFS_FAIL("ASSERT(log->MagicNumber(0x%x) != DS_LFS_LOG_MAGIC(0x%x))\n", log ? log->magic : 0,
                 kLogMagic);
        return kStatusUnsuccessful;
    }
    const StreamContext* block = stream->blockHeaderStream.get();
    if (stream->index == 0 || !block || block->index == 0) {
        LFS_FAIL(
            "ASSERT(log->MagicNumber(0x%x) != DS_LFS_LOG_MAGIC(0x%x) || StreamContext->Index(%d), "
            "StreamContext->BlockHeaderStream->Index(%d))\n",
            log->magic, kLogMagic, stream->index, block ? block->index : 0);
        return kStatusUnsuccessful;
    }
    if (length == 0) return kStatusSuccess;

    int64_t i = LfsDllExtentForOffset(log, stream, offset, 0);
    if (i < 0) {
        LFS_FAIL("Read Beyond End of File 0x%p\n", static_cast<const void*>(stream));
        return kStatusEndOfFile;
    }
    uint64_t lastReadEnd =
        StreamExtent(*log, *stream, static_cast<uint64_t>(i)).streamOffset & kOffsetMask;
    if (lastReadEnd > offset) {
        LFS_FAIL("ASSERT(lastReadEnd(%I64d) <= StartOfRegion(%I64d)))\n", lastReadEnd, offset);
        return kStatusUnsuccessful;
    }
    const uint64_t end = offset + length;
    SegmentList list;
    uint64_t storedBytes = 0;
    while (NtSuccess(status) && lastReadEnd < end) {
        std::unique_ptr<StorageSegment> seg = MakeNothrow<StorageSegment>();
        if (!seg) {
            status = kStatusInsufficientResources;
            break;
        }
        if (static_cast<uint64_t>(i) < stream->dataExtentCount) {
            const Extent e = StreamExtent(*log, *stream, static_cast<uint64_t>(i));
            const uint64_t start = e.streamOffset & kOffsetMask;
            if (e.IsSparse()) {
                if (e.fileOffset != kSparseExtent) {
                    LFS_FAIL("ASSERT(extent->FileOffset(%I64d) == SparseExtent(%I64d))\n",
                             e.fileOffset, kSparseExtent);
                    status = kStatusUnsuccessful;
                    break;
                }
                if (start != lastReadEnd) {
                    LFS_FAIL(
                        "ASSERT((extent->StreamOffset((0x%I64x) & OffsetMask(0x%I64x) == "
                        "lastReadEnd(0x%I64d))\n",
                        e.streamOffset, kOffsetMask, lastReadEnd);
                    status = kStatusUnsuccessful;
                    break;
                }
                if (e.streamLength == 0) {
                    // Only an empty stream has one, and no read reaches it.
                    LFS_FAIL("Extent %I64d is sparse and empty inside the stream\n", i);
                    status = kStatusFileCorrupt;
                    break;
                }
                seg->dataSize = e.streamLength;
            } else {
                if (start != lastReadEnd) {
                    LFS_FAIL(
                        "ASSERT(V2 (extent->StreamOffset(0x%I64x) & OffsetMask(0x%I64x) == "
                        "lastReadEnd(0x%I64d))\n",
                        e.streamOffset, kOffsetMask, lastReadEnd);
                    status = kStatusUnsuccessful;
                    break;
                }
                storedBytes += e.fileLength;
                if (e.streamLength != e.fileLength ||
                    !InsideFile(*log, e.fileOffset, e.fileLength) || storedBytes > log->endOfFile) {
                    LFS_FAIL(
                        "Extent at 0x%I64x of 0x%x bytes (covering 0x%x) does not fit the "
                        "file of 0x%I64x bytes\n",
                        e.fileOffset, e.fileLength, e.streamLength, log->endOfFile);
                    status = kStatusFileCorrupt;
                    break;
                }
                // What the writer makes, so that a read's memory and the bytes it takes stay
                // bounded whatever the file's apparent size: whole units of at most one chunk,
                // each stored after the one before it (never the same bytes twice).
                if (e.fileLength == 0 || e.fileLength % kUnitSize != 0 ||
                    e.fileLength > kMaxStoredExtentLength ||
                    StoredBeforeOverlaps(*log, *stream, static_cast<uint64_t>(i), e)) {
                    LFS_FAIL("Extent %I64d at 0x%I64x of 0x%x bytes is not one the writer makes\n",
                             i, e.fileOffset, e.fileLength);
                    status = kStatusFileCorrupt;
                    break;
                }
                seg->dataSize = e.fileLength;
                seg->buffer.reset(new (std::nothrow)
                                      uint8_t[std::max<uint32_t>(e.fileLength, kUnitSize)]);
                if (!seg->buffer) {
                    status = kStatusInsufficientResources;
                    break;
                }
                LFS_INFO("Segment Read Stream = 0x%p, Offset=0x%I64x, Len=0x%x\n",
                         static_cast<const void*>(stream), e.fileOffset, e.fileLength);
                uint32_t got = 0;
                status = NtReadFile(log->file->file, e.fileOffset, seg->buffer.get(), e.fileLength,
                                    &got);
                if (NtSuccess(status) && got != e.fileLength) status = kStatusEndOfFile;
                if (!NtSuccess(status)) break;
            }
            seg->logicalOffset = start;
            seg->length = e.streamLength;
        } else {
            // Past the stream's data extents: a gap without bytes.
            const uint64_t gap = end - lastReadEnd;
            if (gap > UINT32_MAX) {
                LFS_FAIL(
                    "ASSERT((StartOfRegion(%I64d) + LengthOfRegion(%d)) - lastReadEnd(%I64d) <= "
                    "MAXULONG(%d)))\n",
                    offset, length, lastReadEnd, UINT32_MAX);
                status = kStatusUnsuccessful;
                break;
            }
            seg->logicalOffset = lastReadEnd;
            seg->length = seg->dataSize = static_cast<uint32_t>(gap);
        }
        lastReadEnd = seg->logicalOffset + seg->length;
        list.Append(std::move(seg));
        ++i;
    }
    if (NtSuccess(status) && !list.empty()) {
        status = AttachBlockHeaders(log, stream, const_cast<StorageSegment*>(list.head()));
    }
    if (!NtSuccess(status)) {
        list.Clear();
        LFS_FAIL("Read gave bad status 0x%x", status);
        return status;
    }
    *out = std::move(list);
    return kStatusSuccess;
}

NTSTATUS LfsDllTransformData(StreamContext* stream, const SegmentList& input, SegmentList* out) {
    TraceScope scope(__func__);
    if (!out) return kStatusInvalidParameter;
    out->Clear();
    if (!stream || !LogOk(stream->log) || stream->index == 0) return kStatusUnsuccessful;
    const DtTransformCharacteristics& chars = gReader.chars;
    if (!gReader.registered || !chars.TransformData) return kStatusUnsuccessful;
    SegmentList result;
    for (const StorageSegment* seg = input.head(); seg; seg = seg->next) {
        std::unique_ptr<uint8_t[]> buffer;
        uint32_t outLength = seg->length;
        uint64_t value1 = 0;
        uint64_t value2 = 0;
        NTSTATUS status = chars.TransformData(
            stream->dtStream,
            stream->dtStreamHeader.empty() ? nullptr : stream->dtStreamHeader.data(),
            static_cast<uint32_t>(stream->dtStreamHeader.size()), 0, kTransformDecrypt,
            seg->logicalOffset, seg->buffer.get(), seg->dataSize, seg->blockHeader.get(),
            seg->blockHeaderLength, &buffer, &outLength, &value1, &value2);
        std::unique_ptr<StorageSegment> copy;
        if (NtSuccess(status)) {
            copy = MakeNothrow<StorageSegment>();
            if (!copy) status = kStatusInsufficientResources;
        }
        if (!NtSuccess(status)) {
            result.Clear();
            LFS_FAIL("Read gave bad status 0x%x", status);
            return status;
        }
        copy->length = seg->length;
        copy->logicalOffset = seg->logicalOffset;
        copy->buffer = std::move(buffer);
        copy->dataSize = copy->buffer ? outLength : 0;
        result.Append(std::move(copy));
    }
    *out = std::move(result);
    return kStatusSuccess;
}

void LfsDllFreeStorageSegments(StreamContext* /*stream*/, SegmentList* list) {
    if (list) list->Clear();
}

NTSTATUS LfsDllCloseStream(StreamContext* stream) {
    TraceScope scope(__func__);
    if (!stream) return kStatusInvalidParameter;
    if (stream->dtStream && gReader.chars.InactiveStream) {
        const NTSTATUS status = gReader.chars.InactiveStream(stream->dtStream);
        if (!NtSuccess(status)) {
            LFS_FAIL("DT failed stream close - 0x%x\n", status);
            return status;
        }
    }
    stream->dtStream = nullptr;
    if (stream->file && stream->file->openStreams > 0) --stream->file->openStreams;
    delete stream;
    return kStatusSuccess;
}

}  // namespace zkafe::lfs
