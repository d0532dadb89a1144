// The layered container reader: start-up, registration of the transformation library and
// the trace; opening a container, recovering its newest checkpoint, reading its tables and
// its file headers, finding streams by name and reading their header extents; closing it.
// The rest of the reader stands on this: reader_extent.cpp finds extents in the tables
// mapped here, and reader_stream.cpp opens streams and reads them.
#include "layered/reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "layered/reader_internal.h"
#include "platform/winerror.h"

namespace zkafe::lfs {

using namespace zknative;

// Process-wide trace settings, set by LfsDllSetTrace and shared by the containers open at the
// time.
TraceState gTrace;
// Process-wide registration: the caller's function table, the adjusted block size and the
// registered flag. Opening a file calls LookupFile through it and closing calls InactiveFile.
ReaderState gReader;

namespace {

// Checkpoint record fields the reader reads itself.
constexpr size_t kCheckpointSubversionField = 0x00A;
constexpr size_t kCheckpointStreamCount = 0x024;
constexpr size_t kCheckpointSourceFileSize = 0x030;
// 4092 bytes, 0x000 to 0xFFB. The length is a multiple of 4, as LfsCrc32 requires.
constexpr uint32_t kChecksummedRecordBytes = kRecordSize - 4;

// Stream table entry fields.
constexpr size_t kEntryFirstExtentOffset = 0x00;
constexpr size_t kEntryDataExtentCount = 0x08;
constexpr size_t kEntryTotalExtentCount = 0x10;
constexpr size_t kEntryNameLength = 0x18;
constexpr size_t kEntryName = 0x1A;
// 230 / 2 = 115, and 0x1A + 230 = 256, the end of the entry. This is one more than the 114
// characters SetName allows, so a name that fills the field without a terminator can still be
// read.
constexpr uint32_t kEntryNameChars = 115;  // the 230-byte field

// Drops the three mappings but leaves log->regions as they are; the next candidate in
// LfsDllRecover overwrites those.
void ReleaseViews(Log* log) {
    log->checkpointView.Unmap();
    log->streamTableView.Unmap();
    log->extentTableView.Unmap();
}

// Goes by the stored length, not by a terminator. It checks no bound itself: the caller must first
// have refused a nameLength above kEntryNameChars, or the loop would run past the entry.
std::u16string EntryName(const uint8_t* entry, uint16_t nameLength) {
    std::u16string name(nameLength, u'\0');
    for (uint16_t i = 0; i < nameLength; ++i) {
        name[i] = static_cast<char16_t>(Get16(entry + kEntryName + 2 * i));
    }
    return name;
}

// Folding maps one UTF-16 unit to one unit, so names of different lengths can be told apart before
// any character is compared.
bool NamesEqual(std::u16string_view a, std::u16string_view b, bool caseInsensitive) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char16_t x = caseInsensitive ? UpcaseChar(a[i]) : a[i];
        const char16_t y = caseInsensitive ? UpcaseChar(b[i]) : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// ---- The log and the file context ----

uint32_t Log::StreamCount() const {
    // Without a mapped checkpoint the count is 0, which LfsDllInternalOpenStream refuses. The
    // value is taken from the file as it stands, so a caller must hold it against the stream
    // table's size before indexing.
    return checkpointView.size() >= kRecordSize
               ? Get32(checkpointView.data() + kCheckpointStreamCount)
               : 0;
}

uint64_t Log::SourceFileSize() const {
    return checkpointView.size() >= kRecordSize
               ? Get64(checkpointView.data() + kCheckpointSourceFileSize)
               : 0;
}

uint16_t Log::Subversion() const {
    return checkpointView.size() >= kRecordSize
               ? Get16(checkpointView.data() + kCheckpointSubversionField)
               : 0;
}

// The raw field from the DS file header, so it means something only after that header has been
// read. The open path refuses a value above kDtFileHeaderFieldSize before using it as a length.
uint32_t FileContext::DtFileHeaderLength() const {
    return Get32(dsFileHeader + kDsFileDtHeaderLength);
}

// Takes a zero-based index, unlike StreamContext::index, which is one higher. On failure the
// output is left empty rather than holding an earlier name.
bool FileContext::StreamName(uint32_t i, std::u16string* out) const {
    if (!out) return false;
    out->clear();
    const View& table = log.streamTableView;
    // Both the count and the table size must allow the entry: with 512 bytes of table, i = 2 needs
    // 3 * 256 = 768 bytes and is refused. The 64-bit arithmetic keeps a large i from wrapping.
    if (i >= StreamCount() || (uint64_t{i} + 1) * kStreamEntrySize > table.size()) return false;
    const uint8_t* entry = table.data() + uint64_t{i} * kStreamEntrySize;
    const uint16_t nameLength = Get16(entry + kEntryNameLength);
    if (nameLength > kEntryNameChars) return false;
    *out = EntryName(entry, nameLength);
    return true;
}

// Turns an extent number within a stream into one within the whole table. An index outside the
// stream or the table gives an all-zero Extent, which looks just like a reserve extent, so callers
// that must tell the two apart check the index first, as ReadHeader does.
Extent StreamExtent(const Log& log, const StreamContext& stream, uint64_t i) {
    const uint64_t index = stream.firstExtent + i;
    if (i >= stream.totalExtentCount || index >= log.ExtentCount()) return Extent{};
    return Extent::Parse(log.extentTableView.data() + index * kExtentSize);
}

// ---- Start-up and registration ----

void LfsDllSetTrace(uint32_t level, TraceSink sink) {
    // Level and sink are replaced one after the other with no lock here, so set them before other
    // threads start tracing.
    gTrace.level = level;
    gTrace.sink = std::move(sink);
}

// There is nothing to set up: the argument is ignored and the call succeeds each time. What
// opening a file does depend on is LfsDllRegisterTransformationLibrary.
bool LfsDllInitialize(void* /*ignored*/) {
    return true;
}

// The value after registration has raised it to the minimum, which may differ from BlockSizeBits
// in the registered record.
uint32_t LfsDllBlockSizeBits() {
    return gReader.blockSizeBits;
}

// Refers to the reader's own copy, so a later registration changes what the reference shows.
const DtTransformCharacteristics& LfsDllRegisteredCharacteristics() {
    return gReader.chars;
}

namespace {

// The slots have different function pointer types; this brings them to the one pointer type that
// %p can print.
template <class F>
const void* SlotAddress(F slot) {
    return reinterpret_cast<const void*>(slot);
}

// Runs before the record is checked, so the trace shows a refused record too. The early return
// avoids building the table and its strings when level 4 is off.
void DumpDtTransformChars(const DtTransformCharacteristics* r) {
    if (!Tracing(4)) return;
    const char* f = "DumpDtTransformChars";
    Trace(4, f, "PDT_TRANSFORM_CHARACTERISTICS 0x%p:\n", static_cast<const void*>(r));
    Trace(4, f, "\tBlockSizeBits = 0x%x\n", r->BlockSizeBits);
    Trace(4, f, "\tMaximumBlockSize = 0x%x\n", r->MaximumBlockSize);
    const std::pair<const char*, const void*> slots[] = {
        {"AdjustDirectoryInfo", SlotAddress(r->AdjustDirectoryInfo)},
        {"CheckDirectoryAccess", SlotAddress(r->CheckDirectoryAccess)},
        {"CheckFileAccess", SlotAddress(r->CheckFileAccess)},
        {"CheckStreamAccess", SlotAddress(r->CheckStreamAccess)},
        {"CheckTraverseDirectory", SlotAddress(r->CheckTraverseDirectory)},
        {"CheckTraverseFile", SlotAddress(r->CheckTraverseFile)},
        {"CheckVolumeAccess", SlotAddress(r->CheckVolumeAccess)},
        {"CreateDirectory", SlotAddress(r->CreateDirectory)},
        {"CreateFile", SlotAddress(r->CreateFile)},
        {"FreeEnumerationBuffer", SlotAddress(r->FreeEnumerationBuffer)},
        {"LookupVolume", SlotAddress(r->LookupVolume)},
        {"FreeVolumeHeader", SlotAddress(r->FreeVolumeHeader)},
        {"InactiveVolume", SlotAddress(r->InactiveVolume)},
        {"LookupDirectory", SlotAddress(r->LookupDirectory)},
        {"FreeDirectoryHeader", SlotAddress(r->FreeDirectoryHeader)},
        {"InactiveDirectory", SlotAddress(r->InactiveDirectory)},
        {"LookupFile", SlotAddress(r->LookupFile)},
        {"FreeFileHeader", SlotAddress(r->FreeFileHeader)},
        {"InactiveFile", SlotAddress(r->InactiveFile)},
        {"LookupFileStream", SlotAddress(r->LookupFileStream)},
        {"LookupDirectoryStream", SlotAddress(r->LookupDirectoryStream)},
        {"FreeStreamHeader", SlotAddress(r->FreeStreamHeader)},
        {"InactiveStream", SlotAddress(r->InactiveStream)},
        {"TransformData", SlotAddress(r->TransformData)},
        {"UnloadTransformLibrary", SlotAddress(r->UnloadTransformLibrary)},
        {"RenameDirectory", SlotAddress(r->RenameDirectory)},
        {"RenameFile", SlotAddress(r->RenameFile)},
        {"RenameStream", SlotAddress(r->RenameStream)},
    };
    for (const auto& [name, address] : slots) {
        // The name becomes part of the format string, so a name added to the table must not
        // contain a percent sign.
        Trace(4, f, (std::string("\t") + name + " = 0x%p\n").c_str(), address);
    }
}

}  // namespace

// Checks the whole record before touching gReader, so a refused registration leaves an earlier one
// in force. A second successful call replaces the first.
NTSTATUS LfsDllRegisterTransformationLibrary(const DtTransformCharacteristics* record) {
    TraceScope scope(__func__);
    if (!record) return kStatusInvalidParameter;
    DumpDtTransformChars(record);
    // The size must match exactly; a shorter or longer layout is not adapted.
    if (record->CharacteristicsSize != kDtTransformCharacteristicsSize) {
        LFS_FAIL("CharacteristicsSize = 0x%x, Expecting 0x%x\n", record->CharacteristicsSize,
                 kDtTransformCharacteristicsSize);
        return kStatusInvalidBufferSize;
    }
    if (record->CharacteristicsVersion != kDtTransformCharacteristicsVersion) {
        LFS_FAIL("CharacteristicsVersion = 0x%x, Expecting 0x%x\n", record->CharacteristicsVersion,
                 kDtTransformCharacteristicsVersion);
        return kStatusInvalidParameter;
    }
    // Adjusted in a local because the record is const. The copy in gReader.chars keeps the
    // caller's figure, while gReader.blockSizeBits holds the raised one.
    uint32_t bits = record->BlockSizeBits;
    if (bits < kMinBlockSizeBits) {
        LFS_INFO("Changing specified BlockSizeBits (0x%x) to 0x%x\n", bits, kMinBlockSizeBits);
        bits = kMinBlockSizeBits;
    }
    if (bits > kMaxBlockSizeBits) {
        // A block of 4 GiB or more leaves no read that fits the 32-bit lengths.
        LFS_FAIL("BlockSizeBits (0x%x) is above 0x%x\n", bits, kMaxBlockSizeBits);
        return kStatusInvalidParameter;
    }
    const DtTransformCharacteristics& r = *record;
    // These nine slots are required. The others may be null, so code that calls one of them must
    // test it first, as the open path does with FreeFileHeader.
    if (!r.LookupVolume || !r.InactiveVolume || !r.LookupDirectory || !r.InactiveDirectory ||
        !r.LookupFile || !r.InactiveFile || !r.LookupFileStream || !r.InactiveStream ||
        !r.TransformData) {
        LFS_FAIL("ASSERT(LfsDllDtTransformChars != NULL || LfsDllDtTransformChars...)\n");
        return kStatusUnsuccessful;
    }
    // The table is copied, so the caller's record need not outlive this call.
    gReader.chars = r;
    gReader.blockSizeBits = bits;
    gReader.registered = true;
    LFS_INFO("Caller successfully registered\n");
    return kStatusSuccess;
}

// ---- Recovery ----

namespace {

// The last bytes before a container's newest checkpoint candidate, read in one request
// when the container is opened: the candidate itself and, in a small container, both
// tables lie inside them, so their views take no read of their own.
struct LogTail {
    // 20480 bytes hold the newest candidate's 4096 and the 16384 bytes before it.
    static constexpr uint32_t kLimit = 20480;
    uint64_t offset = 0;
    uint32_t size = 0;
    // Left uninitialised; only the first size bytes mean anything, which is why reads go through
    // Covers first.
    std::array<uint8_t, kLimit> bytes;

    // Compares by subtraction so that a huge offset or length from the file cannot wrap. With
    // offset 28672 and size 20480, a request at 45056 for 4096 bytes leaves 20480 - 16384 = 4096
    // and is covered; one byte more is not.
    bool Covers(uint64_t at, uint64_t length) const {
        return at >= offset && at - offset <= size && length <= size - (at - offset);
    }
};

// Reads the tail the scan starts in; nothing is kept when it cannot be read (the views are
// then read one by one, and they meet the error themselves).
void ReadLogTail(const Log& log, LogTail* tail) {
    // Size 0 makes Covers refuse any range that is not empty, so each early return below falls
    // back to separate reads.
    tail->size = 0;
    // Must be the same rounding as in LfsDllRecover, or the tail would miss the first candidate. A
    // file of 50000 bytes gives 49152, so the tail runs from 28672 and the first candidate lies at
    // 45056.
    const uint64_t start = log.endOfFile / kCheckpointAlignment * kCheckpointAlignment;
    const uint64_t from = start > LogTail::kLimit ? start - LogTail::kLimit : 0;
    // start equals from only when both are 0, that is for a file shorter than 8192 bytes, where
    // the scan has no candidate either.
    if (start == from || !log.section.file) return;
    uint32_t got = 0;
    if (!NtSuccess(NtReadFile(*log.section.file, from, tail->bytes.data(),
                              static_cast<uint32_t>(start - from), &got))) {
        return;
    }
    tail->offset = from;
    // A short read keeps what arrived; Covers then limits use to those bytes.
    tail->size = got;
}

// NtMapViewOfSection, made from the tail where the tail holds the whole range.
NTSTATUS MapView(const Log& log, uint64_t offset, uint64_t size, View* out, const LogTail* tail) {
    // A range that lies only partly in the tail is mapped from the file as a whole; the two
    // sources are not joined.
    if (tail && tail->Covers(offset, size)) {
        return NtMapViewFromBytes(
            log.section, offset,
            std::span<const uint8_t>(tail->bytes.data() + (offset - tail->offset),
                                     static_cast<size_t>(size)),
            out);
    }
    return NtMapViewOfSection(log.section, offset, size, out);
}

// Declared ahead so that the public functions of the same names can forward to them. The overloads
// differ only in the tail argument.
NTSTATUS LfsDllMapLog(const uint8_t* checkpoint, Log* log, const LogTail* tail);
NTSTATUS LfsDllRecover(Log* log, const LogTail* tail);

}  // namespace

// Without a tail both tables are mapped from the file. The caller must have set log->regions[1]
// and [2] beforehand.
NTSTATUS LfsDllMapLog(const uint8_t* checkpoint, Log* log) {
    return LfsDllMapLog(checkpoint, log, nullptr);
}

// The same scan, with each view mapped from the file.
NTSTATUS LfsDllRecover(Log* log) {
    return LfsDllRecover(log, nullptr);
}

namespace {

// Maps the stream table (region 1) and the extent table (region 2) from log->regions and makes the
// extent table contiguous in memory. It does not verify checksums; LfsDllRecover does that on the
// finished views. If the second mapping fails the first is undone, so the log is not left with one
// new table.
NTSTATUS LfsDllMapLog(const uint8_t* checkpoint, Log* log, const LogTail* tail) {
    if (!LogOk(log)) return kStatusUnsuccessful;
    // Null means the checkpoint already mapped in the log. Only the subversion is read from it;
    // offsets and lengths come from log->regions.
    if (!checkpoint) {
        if (log->checkpointView.size() < kRecordSize) return kStatusUnsuccessful;
        checkpoint = log->checkpointView.data();
    }
    const uint16_t subversion = Get16(checkpoint + kCheckpointSubversionField);
    const LogRegion streams = log->regions[1];
    const LogRegion extents = log->regions[2];
    // The lengths come from the file, so they are bounded before they decide how much is mapped:
    // 256 KiB for streams and 32 MiB for extents.
    if (streams.length > kMaxStreamTableSize || extents.length > kMaxExtentTableSize) {
        LFS_FAIL("View size is too big\n");
        return kStatusInvalidViewSize;
    }
    NTSTATUS status = MapView(*log, streams.offset, streams.length, &log->streamTableView, tail);
    if (!NtSuccess(status)) {
        LFS_FAIL("Could not map stream table - 0x%x\n", status);
        return status;
    }
    // Version 3 interleaves a continuation record after every full piece of table that more
    // table bytes follow; they are read with the table and squeezed out below.
    uint64_t records = 0;
    if (subversion > 2 && extents.length > kTablePieceSize) {
        // The minus one leaves out a record after the last piece when that piece is full: 516096
        // bytes, exactly two pieces, give 516095 / 258048 = 1 record, and 24 bytes more give 2.
        // The length test above keeps a length of 0 from wrapping here.
        records = (uint64_t{extents.length} - 1) / kTablePieceSize;
    }
    // The region length counts table bytes only, so the records are added to what is mapped:
    // 258072 bytes of table need 258072 + 4096 = 262168.
    const uint64_t viewSize = uint64_t{extents.length} + records * kRecordSize;
    status = MapView(*log, extents.offset, viewSize, &log->extentTableView, tail);
    if (!NtSuccess(status)) {
        LFS_FAIL("Could not map extent table - 0x%x\n", status);
        log->streamTableView.Unmap();
        return status;
    }
    uint8_t* table = log->extentTableView.data();
    // Piece k moves down by k * 4096 bytes, over the records before it. The order must be
    // ascending: moving piece 2 first would overwrite the end of piece 1, which has not been moved
    // yet. Source and target can overlap, hence memmove.
    for (uint64_t k = 1; k <= records; ++k) {
        // For k = 1 the source is 262144, just past the first piece and its record, and the target
        // is 258048.
        const uint64_t from = k * (kTablePieceSize + kRecordSize);
        const uint64_t to = k * kTablePieceSize;
        // The last piece may be short: a table of 258072 bytes has 24 left for k = 1.
        const uint64_t length = std::min<uint64_t>(kTablePieceSize, extents.length - to);
        std::memmove(table + to, table + from, length);
    }
    // Cuts off the bytes left over at the end, so that the view's size is the table length and the
    // checksum in LfsDllRecover covers table bytes alone.
    log->extentTableView.Truncate(extents.length);
    return kStatusSuccess;
}

// Walks back from the last 8192-byte boundary in the file, taking the 4096 bytes before each
// boundary as a candidate. A candidate with wrong contents sends the scan on to an older one; a
// failure to map ends it with that status. On success the log holds the checkpoint and both tables
// of the newest candidate that passed.
NTSTATUS LfsDllRecover(Log* log, const LogTail* tail) {
    if (!LogOk(log)) return kStatusUnsuccessful;
    const uint64_t start = log->endOfFile / kCheckpointAlignment * kCheckpointAlignment;
    // pos stays a multiple of 8192 and the loop runs only while it is above limit, so it is at
    // least 8192 inside the loop and neither subtraction can wrap. In a short file the limit is 0
    // and the scan goes back to the first boundary.
    const uint64_t limit = start > kRecoveryScanLimit + 0x1000 ? start - kRecoveryScanLimit : 0;
    LFS_INFO("Recover for %p started\n", static_cast<const void*>(log));
    for (uint64_t pos = start; pos > limit; pos -= kCheckpointAlignment) {
        // A rejected candidate leaves its views behind through continue, so they are dropped here
        // before the next one is mapped.
        ReleaseViews(log);
        LFS_INFO("Considering checkpoint at %I64x (%p)\n", pos, static_cast<const void*>(log));
        const uint64_t p = pos - kRecordSize;
        log->regions[0] = {p, kRecordSize};
        NTSTATUS status = MapView(*log, p, kRecordSize, &log->checkpointView, tail);
        // An unreadable candidate stops the scan, so a read error is reported instead of being
        // hidden behind an older checkpoint.
        if (!NtSuccess(status)) {
            if (status == kStatusInPageError) {
                LFS_FAIL("Checkpoint failed, exception code: 0x%x\n", status);
            } else {
                LFS_FAIL("ZwMapViewOfSection returned 0x%x\n", status);
            }
            ReleaseViews(log);
            return status;
        }
        const uint8_t* bytes = log->checkpointView.data();
        const CheckpointRecord c = CheckpointRecord::Parse(bytes);
        // Subversions 0 to 3 are taken; LfsDllMapLog uses the number to decide whether
        // continuation records lie within the extent table. The version, type and region count
        // must match exactly, since the code below relies on three regions.
        if (!c.signatureOk || c.version != kCheckpointVersion || c.subversion > 3 ||
            c.recordType != kRecordTypeCheckpoint || c.regionCount != 3) {
            LFS_FAIL(
                "Checkpoint rejected (%p) Basic Mismatch Sig=%I64x Version=%d Subversion=%d"
                "RecordType=%d RegionCount=%d\n",
                static_cast<const void*>(log), Get64(bytes), c.version, c.subversion, c.recordType,
                c.regionCount);
            continue;
        }
        const uint32_t crc = LfsCrc32(bytes, kChecksummedRecordBytes);
        const Region& r0 = c.regions[0];
        // Region 0 describes the record itself, so its offset must be the place it was read from.
        // An intact checkpoint that was copied to another position in the file fails this test
        // although its checksum is right.
        if (r0.offset != p || static_cast<uint32_t>(r0.length) != kRecordSize ||
            (r0.length >> 32) != 0 || c.crc32 != crc || r0.mbz != 0) {
            LFS_FAIL(
                "Checkpoint rejected (%p) Region 0 details, Offset %I64x == %I64x, Length %d != "
                "%d, CRC32 %08x == %08x, Mbz %d == 0\n",
                static_cast<const void*>(log), r0.offset, p, static_cast<uint32_t>(r0.length),
                kRecordSize, c.crc32, crc, r0.mbz);
            continue;
        }
        bool rejected = false;
        for (int r = 1; r <= 2 && !rejected; ++r) {
            const Region& region = c.regions[r];
            // Only the low half of the length counts for the tables, whereas region 0 must have a
            // zero upper half.
            const uint32_t length = static_cast<uint32_t>(region.length);
            // pos is the end of the candidate, so a table has to begin before that point.
            if (region.offset >= pos) {
                LFS_FAIL("Checkpoint rejected (%p) Region 0 detailsOffset %I64x >= %I64x\n",
                         static_cast<const void*>(log), region.offset, pos);
                rejected = true;
            } else if (length == 0 || length % 4 != 0) {
                // The checksum is defined for whole words only; no table is empty.
                LFS_FAIL("Checkpoint rejected (%p) Region %d length 0x%x\n",
                         static_cast<const void*>(log), r, length);
                rejected = true;
            } else {
                // Stored before the other region has been checked. That is harmless to the scan
                // because an accepted candidate sets both regions again.
                log->regions[r] = {region.offset, length};
            }
        }
        if (rejected) continue;
        // bytes points into checkpointView, which must stay mapped during this call; LfsDllMapLog
        // replaces only the two table views.
        status = LfsDllMapLog(bytes, log, tail);
        // Tables over the size limits end the scan here as well, just like a failed read; no older
        // checkpoint is tried.
        if (!NtSuccess(status)) {
            if (status == kStatusInPageError) {
                LFS_FAIL("Checkpoint failed, exception code: 0x%x\n", status);
            }
            ReleaseViews(log);
            return status;
        }
        // Slot 0 is an unused filler so that the index matches the region number.
        const View* views[3] = {nullptr, &log->streamTableView, &log->extentTableView};
        for (int r = 1; r <= 2 && !rejected; ++r) {
            // Covers the extent table after the continuation records were squeezed out, so the
            // stored checksum is over table bytes alone. The earlier length check guarantees the
            // whole, non-empty words that LfsCrc32 needs.
            const uint32_t computed = LfsCrc32(views[r]->data(), views[r]->size());
            if (computed != c.regions[r].crc32) {
                LFS_FAIL("Checkpoint rejected (%p) Region %d checkpoint0x%x != 0x%x",
                         static_cast<const void*>(log), r, c.regions[r].crc32, computed);
                rejected = true;
            }
        }
        if (rejected) continue;
        return kStatusSuccess;
    }
    // No candidate passed. The views are dropped so that StreamCount and the other accessors do
    // not report values from a rejected record.
    ReleaseViews(log);
    return kStatusFileCorrupt;
}

}  // namespace

// ---- Header streams ----

NTSTATUS LfsDllInternalOpenStream(Log* log, const UnicodeString& name, StreamContext* stream) {
    // Finds a stream by name in the mapped table and fills the context with its range of extents.
    // The context keeps a pointer to the log, so the log must outlive it.
    if (!stream) return kStatusInvalidParameter;
    // Cleared before the checks, so a context whose open failed has index 0, which ReadHeader
    // refuses.
    stream->log = nullptr;
    stream->index = 0;
    if (!LogOk(log)) return kStatusUnsuccessful;
    const uint32_t count = log->StreamCount();
    if (count == 0) {
        LFS_FAIL("ASSERT(checkpoint->StreamCount(%d))\n", count);
        return kStatusUnsuccessful;
    }
    const View& table = log->streamTableView;
    // The count comes from the checkpoint and the size from region 1, two separate fields, so they
    // must agree before any entry is read. The product is 64-bit and cannot wrap.
    if (uint64_t{count} * kStreamEntrySize > table.size()) {
        LFS_FAIL("Stream table of 0x%x bytes holds fewer than %d entries\n", table.size(), count);
        return kStatusFileCorrupt;
    }
    const std::u16string_view wanted = name.View();
    // An entry of exactly that name wins; otherwise the first that differs only in case
    // (names that differ only in case can both exist on a case-sensitive source).
    int64_t exact = -1;
    int64_t folded = -1;
    // An exact match ends the loop at once, while a match by folded case has to wait for the rest
    // of the table.
    for (uint32_t i = 0; i < count && exact < 0; ++i) {
        const uint8_t* entry = table.data() + uint64_t{i} * kStreamEntrySize;
        const uint16_t nameLength = Get16(entry + kEntryNameLength);
        // A bad length fails the whole lookup, even when the entry is not the one wanted; entries
        // after an exact match are not looked at.
        if (nameLength > kEntryNameChars) {
            LFS_FAIL("Stream %d has a name of %d characters, more than its field holds\n", i,
                     nameLength);
            return kStatusFileCorrupt;
        }
        // Equal length is needed for both kinds of match, so most other names are passed over
        // without being decoded.
        if (nameLength != wanted.size()) continue;
        const std::u16string entryName = EntryName(entry, nameLength);
        if (NamesEqual(entryName, wanted, false)) {
            exact = i;
        } else if (folded < 0 && NamesEqual(entryName, wanted, true)) {
            folded = i;
        }
    }
    const int64_t found = exact >= 0 ? exact : folded;
    if (found < 0) return kStatusObjectNameNotFound;

    const uint8_t* entry = table.data() + static_cast<uint64_t>(found) * kStreamEntrySize;
    const uint64_t firstOffset = Get64(entry + kEntryFirstExtentOffset);
    const uint64_t dataCount = Get64(entry + kEntryDataExtentCount);
    const uint64_t totalCount = Get64(entry + kEntryTotalExtentCount);
    const uint64_t extentCount = log->ExtentCount();
    const uint64_t first = firstOffset / kExtentSize;
    // The offset is in bytes: 48 means extent 2 and 50 is refused. Testing first before
    // subtracting keeps the last test from wrapping: with 10 extents and first 8, a total of 3
    // exceeds 10 - 8 = 2 and is refused. A stream without extents may start right at the table's
    // end.
    if (firstOffset % kExtentSize != 0 || dataCount > totalCount || first > extentCount ||
        totalCount > extentCount - first) {
        LFS_FAIL(
            "Stream %d's extents (at 0x%I64x, %I64u data, %I64u in all) lie outside the extent "
            "table of %I64u extents\n",
            found, firstOffset, dataCount, totalCount, extentCount);
        return kStatusFileCorrupt;
    }
    stream->log = log;
    // One more than the table index, so that 0 can mean a stream that is not open. Trace messages
    // subtract the one again.
    stream->index = static_cast<uint32_t>(found + 1);
    stream->firstExtent = first;
    stream->dataExtentCount = dataCount;
    stream->totalExtentCount = totalCount;
    return kStatusSuccess;
}

namespace {

// Opens a container for reading with the one status query the open needs: refuses a folder
// and takes the file's size. On failure *error holds the errno, or 0 when the size could
// not be had.
NTSTATUS OpenContainerFile(const std::string& path, NativeFile* out, uint64_t* size, int* error) {
    *error = 0;
    *size = 0;
    int fd;
    // An open interrupted by a signal is simply repeated.
    do {
        // O_NONBLOCK: the open of a FIFO must not wait for a writer; only regular files
        // are read below.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = errno;
        return StatusFromErrno(*error);
    }
    NativeFile file(fd);
    struct stat st {};
    // Asks the open descriptor rather than the path, so type and size belong to the very file that
    // will be read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        *error = errno;
        return StatusFromErrno(*error);
    }
    // A folder can be opened read-only without an error, so it has to be refused here; it has its
    // own status, apart from other non-regular files.
    if (S_ISDIR(st.st_mode)) {
        *error = EISDIR;
        return kStatusFileIsADirectory;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = EACCES;
        return StatusFromErrno(*error);
    }
    // *error stays 0 here, which makes the caller report a failed size query instead of a failed
    // open.
    if (st.st_size < 0) return kStatusUnsuccessful;
    *size = static_cast<uint64_t>(st.st_size);
    *out = std::move(file);
    return kStatusSuccess;
}

// File bytes read in one request ahead of the header reads that lie inside them.
struct ReadAhead {
    // Bounds the single request, and with it the distance allowed between the two file headers.
    static constexpr uint32_t kLimit = 8192;
    uint64_t offset = 0;
    uint32_t size = 0;
    std::array<uint8_t, kLimit> bytes;

    bool Covers(uint64_t at, uint32_t length) const {
        return at >= offset && at - offset <= size && length <= size - (at - offset);
    }
    // Valid only after Covers has accepted the same range; below offset the subtraction would
    // wrap.
    const uint8_t* At(uint64_t at) const { return bytes.data() + (at - offset); }
};

// A fixed name, so that reads made through the helper are traced like those of the public
// function.
constexpr const char* kReadHeader = "LfsDllInternalReadHeader";

// The header read, served from ahead where it covers the bytes: the same checks in the
// same order, and the same bytes.
NTSTATUS ReadHeader(Log* log, const StreamContext* stream, uint64_t extentIndex, uint8_t* buffer,
                    uint32_t length, const ReadAhead* ahead) {
    if (!LogOk(log) || !stream || stream->index == 0) {
        Trace(2, kReadHeader,
              "ASSERT(Log->MagicNumber(0x%x) != DS_LFS_LOG_MAGIC(0x%x) || Stream->Index(%d))\n",
              log ? log->magic : 0, kLogMagic, stream ? stream->index : 0);
        return kStatusUnsuccessful;
    }
    if (!buffer && length != 0) return kStatusInvalidParameter;
    Trace(4, kReadHeader, "Read header for stream %p on log 0x%p Len=0x%x\n",
          static_cast<const void*>(stream), static_cast<const void*>(log), length);
    // Needed before StreamExtent, which would answer a bad index with an all-zero extent instead
    // of an error.
    if (extentIndex >= stream->totalExtentCount) {
        Trace(2, kReadHeader, "Stream %d has no extent %I64u\n", stream->index - 1, extentIndex);
        return kStatusFileCorrupt;
    }
    const Extent extent = StreamExtent(*log, *stream, extentIndex);
    // A header may be shorter than its extent, in which case only the first bytes are read; asking
    // for more than the extent holds is refused.
    if (length > extent.streamLength) {
        Trace(2, kReadHeader, "Header of 0x%x bytes is longer than its extent (0x%x)\n", length,
              extent.streamLength);
        return kStatusFileCorrupt;
    }
    // A sparse extent has no bytes in the file, so its header is all zeros and nothing is read.
    // Only this exact marker counts; other offsets with top bits set go on to the checks below.
    if (extent.fileOffset == kSparseExtent) {
        if (extent.fileLength != 0) {
            Trace(2, kReadHeader, "ASSERT(extent->FileLength(%d) == 0)\n", extent.fileLength);
            return kStatusUnsuccessful;
        }
        std::memset(buffer, 0, length);
        return kStatusSuccess;
    }
    // A stored header takes up as many bytes in the file as in the stream.
    if (extent.streamLength != extent.fileLength) {
        Trace(2, kReadHeader, "ASSERT(extent->StreamLength(%d) == extent->FileLength(%d))\n",
              extent.streamLength, extent.fileLength);
        return kStatusUnsuccessful;
    }
    // The whole extent must lie inside the file, even when only its first bytes are wanted.
    if (!InsideFile(*log, extent.fileOffset, extent.fileLength)) {
        Trace(2, kReadHeader,
              "Extent at 0x%I64x of 0x%x bytes lies outside the file of 0x%I64x bytes\n",
              extent.fileOffset, extent.fileLength, log->endOfFile);
        return kStatusFileCorrupt;
    }
    uint32_t got = 0;
    NTSTATUS status = kStatusSuccess;
    if (ahead && ahead->Covers(extent.fileOffset, length)) {
        std::memcpy(buffer, ahead->At(extent.fileOffset), length);
        got = length;
    } else {
        status = NtReadFile(log->file->file, extent.fileOffset, buffer, length, &got);
    }
    // A short read that reports success would leave the end of the buffer unfilled, so it is
    // turned into an error.
    if (NtSuccess(status) && got != length) status = kStatusEndOfFile;
    if (!NtSuccess(status)) {
        Trace(2, kReadHeader, "Bad status from read Log=0x%p, Stream=%d, Status=0x%x\n",
              static_cast<const void*>(log), stream->index - 1, status);
        return status;
    }
    return kStatusSuccess;
}

// The DS file header and the DT file header lie in the header stream's extents 0 and 2,
// usually a few KiB apart: when both lie inside the file and close together they are read
// in one request. Anything unusual is left to the reads that check it.
void ReadFileHeadersAhead(const Log& log, const StreamContext& header, ReadAhead* ahead) {
    // Any return before the end leaves size at 0, and ReadHeader then reads each header itself.
    ahead->size = 0;
    if (header.totalExtentCount < 3) return;
    const Extent ds = StreamExtent(log, header, 0);
    const Extent dt = StreamExtent(log, header, 2);
    // Clipped to the most the open path will ask for, so that a long extent does not push the
    // range over the limit.
    const uint64_t dsLength = std::min<uint64_t>(ds.fileLength, kDsFileHeaderReadSize);
    const uint64_t dtLength = std::min<uint64_t>(dt.fileLength, kDtFileHeaderFieldSize);
    if (!InsideFile(log, ds.fileOffset, dsLength) || !InsideFile(log, dt.fileOffset, dtLength)) {
        return;
    }
    // Spans both headers in whichever order they lie, along with the gap between them. A range
    // from 49152 to 55296 is 6144 bytes and goes in one request; one over 8192 is left to two
    // reads.
    const uint64_t from = std::min(ds.fileOffset, dt.fileOffset);
    const uint64_t to = std::max(ds.fileOffset + dsLength, dt.fileOffset + dtLength);
    if (to - from > ReadAhead::kLimit) return;
    uint32_t got = 0;
    // A failure is dropped on purpose: ReadHeader repeats the read and returns the status.
    if (!NtSuccess(NtReadFile(log.file->file, from, ahead->bytes.data(),
                              static_cast<uint32_t>(to - from), &got))) {
        return;
    }
    ahead->offset = from;
    ahead->size = got;
}

}  // namespace

// extentIndex counts within the stream, not within the whole table. Without read-ahead the bytes
// come from the file, or are zeros for a sparse extent.
NTSTATUS LfsDllInternalReadHeader(Log* log, const StreamContext* stream, uint64_t extentIndex,
                                  uint8_t* buffer, uint32_t length) {
    return ReadHeader(log, stream, extentIndex, buffer, length, nullptr);
}

// ---- Files ----

namespace {

// Opens a container by its path, or (fd not negative) on the caller's descriptor of a
// regular file of fileSize bytes.
NTSTATUS LfsDllOpenOrphanedFile(int fd, uint64_t fileSize, const std::string& path,
                                FileContext** out, uint8_t* fileIdentity,
                                IKeyProvider* keyProvider) {
    // Opens the file, recovers the log, finds the header stream, reads the DS and then the DT file
    // header, and last asks the registered library to accept the file. Each step needs the one
    // before. The context belongs to a unique_ptr until the end, so a failure on the way frees it
    // and the caller's pointer stays null.
    TraceScope scope(__func__);
    if (!out) return kStatusInvalidParameter;
    *out = nullptr;
    std::unique_ptr<FileContext> ctx = MakeNothrow<FileContext>();
    if (!ctx) {
        LFS_FAIL("Memory allocation failed.\n");
        return kStatusInsufficientResources;
    }
    // The full path is only shown in the trace: the working folder is asked for only then,
    // or when a relative path cannot be opened (the status of a working folder that is gone).
    std::string fullPath;
    // A zero byte within the path would cut it short at c_str() and open another file. Refusing an
    // empty path also makes path[0] below valid.
    const bool pathOk = Tracing(4) ? FullPathName(path, &fullPath)
                                   : !path.empty() && path.find('\0') == std::string::npos;
    if (!pathOk) {
        LFS_FAIL("Path name conversion failed. GLE: %d\n", zkplat::kErrorInvalidParameter);
        return kStatusObjectPathSyntaxBad;
    }
    LFS_INFO("Performing fully qualified open of %wZ\n", fullPath);
    ctx->path = path;

    // The descriptor only reads: nothing stops others from reading, writing or deleting.
    int error = 0;
    uint64_t endOfFile = 0;
    NTSTATUS status = kStatusSuccess;
    if (fd < 0) {
        status = OpenContainerFile(path, &ctx->file, &endOfFile, &error);
    } else {
        // The caller's descriptor and size are taken as given, with no type or size query here;
        // borrowsFile marks the descriptor as not the context's own.
        ctx->file = NativeFile(fd);
        ctx->borrowsFile = true;
        endOfFile = fileSize;
    }
    if (!NtSuccess(status) && error != 0 && fullPath.empty() && path[0] != '/' &&
        !FullPathName(path, &fullPath)) {
        LFS_FAIL("Path name conversion failed. GLE: %d\n", zkplat::kErrorInvalidParameter);
        return kStatusObjectPathSyntaxBad;
    }
    // With an errno the result is a Win32 error wrapped as an HRESULT, not an NTSTATUS; a failed
    // size query, where error is 0, returns its status unchanged.
    if (!NtSuccess(status) && error != 0) {
        const uint32_t result = zkplat::HResultFromWin32(zkplat::Win32FromErrno(error));
        LFS_FAIL("CreateFile returned 0x%x\n", result);
        return result;
    }
    if (!NtSuccess(status)) {
        LFS_FAIL("ZwQueryInformationFile returned 0x%x\n", status);
        return status;
    }
    // The section is the file at the size just read; an empty file has none.
    Log& log = ctx->log;
    if (endOfFile == 0) {
        LFS_FAIL("ZwCreateSection returned 0x%x\n", kStatusMappedFileSizeZero);
        return kStatusMappedFileSizeZero;
    }
    // The log points back into the context that contains it, so a FileContext must stay at its
    // address once these are set. They come before recovery, which reads through the section and
    // starts from endOfFile.
    log.section.file = &ctx->file;
    log.section.size = endOfFile;
    log.magic = kLogMagic;
    log.endOfFile = endOfFile;
    log.file = ctx.get();
    // Lives only for this call and is used just for recovery.
    LogTail tail;
    ReadLogTail(log, &tail);
    status = LfsDllRecover(&log, &tail);
    if (!NtSuccess(status)) {
        LFS_FAIL("DiLfsRecover returned 0x%x\n", status);
        return status;
    }

    ctx->headerStream = MakeNothrow<StreamContext>();
    if (!ctx->headerStream) {
        LFS_FAIL("Mem alloc failed\n");
        return kStatusInsufficientResources;
    }
    OwnedUnicodeString headerName = OwnedUnicodeString::FromText(u":ZK__DS_FILE_HDR");
    status = LfsDllInternalOpenStream(&log, headerName.str(), ctx->headerStream.get());
    if (!NtSuccess(status)) {
        LFS_FAIL("Couldn't find DS header stream - 0x%x\n", status);
        return status;
    }
    ReadAhead ahead;
    ReadFileHeadersAhead(log, *ctx->headerStream, &ahead);
    status = ReadHeader(&log, ctx->headerStream.get(), 0, ctx->dsFileHeader, kDsFileHeaderReadSize,
                        &ahead);
    if (!NtSuccess(status)) {
        LFS_FAIL("Couldn't read DS file header - 0x%x\n", status);
        return status;
    }
    const uint32_t version = Get32(ctx->dsFileHeader + kDsVersion);
    const uint32_t magic = Get32(ctx->dsFileHeader + kDsMagic);
    // Checked before any other field of the header is used, since the DT header's length comes
    // from the same bytes.
    if (version != kDsHeaderVersion || magic != kDsFileHeaderMagic) {
        LFS_FAIL(
            "ASSERT(V2 fileContext->DsFileHeader.Version(%d) != DS_FILE_HEADER_VERSION(%d) || "
            "fileContext->DsFileHeader.MagicNumber(0x%x) != DS_FILE_HEADER_MAGIC(0x%x))\n",
            version, kDsHeaderVersion, magic, kDsFileHeaderMagic);
        return kStatusUnsuccessful;
    }
    const uint32_t dtLength = ctx->DtFileHeaderLength();
    if (dtLength != 0) {
        // Bounds the allocation below to 2048 bytes, whatever the file says. A length of 0 skips
        // this block, and the library is then given a null header.
        if (dtLength > kDtFileHeaderFieldSize) {
            LFS_FAIL("DtFileHeaderLength 0x%x is larger than its field (0x%x)\n", dtLength,
                     kDtFileHeaderFieldSize);
            return kStatusFileCorrupt;
        }
        try {
            // The vector reports lack of memory by throwing, which is turned into a status here
            // like the other failures.
            ctx->dtFileHeader.resize(dtLength);
        } catch (const std::bad_alloc&) {
            LFS_FAIL("Mem alloc failed\n");
            return kStatusInsufficientResources;
        }
        status = ReadHeader(&log, ctx->headerStream.get(), 2, ctx->dtFileHeader.data(), dtLength,
                            &ahead);
        if (!NtSuccess(status)) {
            LFS_FAIL("Couldn't read DT file header - 0x%x\n", status);
            return status;
        }
    }

    const DtTransformCharacteristics& chars = gReader.chars;
    // Tested only after the headers were read, so a damaged container reports its own error even
    // when no library is registered.
    if (!gReader.registered || !chars.LookupFile) {
        LFS_FAIL("No transformation library is registered\n");
        return kStatusUnsuccessful;
    }
    DtOpenRequest request;
    uint64_t value1 = 0;
    uint64_t value2 = 0;
    void* dtFile = nullptr;
    std::vector<uint8_t>* newHeader = nullptr;
    // The library decides here whether the file may be opened, given the file identity, the DT
    // header and the key provider. Only dtFile and newHeader are used afterwards; value1 and
    // value2 are dropped.
    status =
        chars.LookupFile(nullptr, path.c_str(), ctx->FileIdentity(),
                         ctx->dtFileHeader.empty() ? nullptr : ctx->dtFileHeader.data(), dtLength,
                         0, &request, nullptr, &value1, &dtFile, &newHeader, &value2, keyProvider);
    if (!NtSuccess(status)) {
        LFS_FAIL("DT failed file open - 0x%x\n", status);
        return status;
    }
    // The container is open for reading only, so a changed header is handed back to the library
    // and not stored.
    if (newHeader) {
        LFS_INFO("Header changed ignored in UM DMK\n");
        if (chars.FreeFileHeader) chars.FreeFileHeader(newHeader);
    }
    // From here on the library's file context must be given back through InactiveFile, which
    // LfsDllCloseFile does.
    ctx->dtFile = dtFile;
    // Optional; a caller that passes a buffer must provide 16 bytes.
    if (fileIdentity) std::memcpy(fileIdentity, ctx->FileIdentity(), 16);
    LFS_INFO("File open succeeded. File context 0x%p.\n", static_cast<const void*>(ctx.get()));
    *out = ctx.release();
    return kStatusSuccess;
}

}  // namespace

// The descriptor -1 selects opening by path, and the size is then taken from the file. The last
// argument has no effect.
NTSTATUS LfsDllOpenOrphanedFile(const std::string& path, FileContext** out, uint8_t* fileIdentity,
                                IKeyProvider* keyProvider, bool /*shareWrite*/) {
    return LfsDllOpenOrphanedFile(-1, 0, path, out, fileIdentity, keyProvider);
}

NTSTATUS LfsDllOpenOrphanedFd(int fd, uint64_t fileSize, const std::string& path, FileContext** out,
                              uint8_t* fileIdentity, IKeyProvider* keyProvider) {
    // A negative descriptor has to stop here, because the shared function would take it as a
    // request to open the path.
    if (fd < 0) {
        if (out) *out = nullptr;
        return kStatusInvalidHandle;
    }
    return LfsDllOpenOrphanedFile(fd, fileSize, path, out, fileIdentity, keyProvider);
}

// Frees a context that the open functions returned. The pointer is invalid after success, but
// after a failure the context still exists and still belongs to the caller.
NTSTATUS LfsDllCloseFile(FileContext* file) {
    TraceScope scope(__func__);
    if (!file) return kStatusInvalidParameter;
    if (file->openStreams != 0) {
        // The streams' decryption contexts refer to the file's.
        LFS_FAIL("%d streams of file context 0x%p are still open\n", file->openStreams,
                 static_cast<const void*>(file));
        return kStatusInvalidParameter;
    }
    // Uses the table registered now, not the one in force at the open, so the registration should
    // not be changed to another library while files are open.
    if (file->dtFile && gReader.chars.InactiveFile) {
        const NTSTATUS status = gReader.chars.InactiveFile(file->dtFile);
        if (!NtSuccess(status)) {
            LFS_FAIL("DT failed file close - 0x%x\n", status);
            // The context is kept with dtFile still set, so the close can be tried again.
            return status;
        }
    }
    file->dtFile = nullptr;
    delete file;
    return kStatusSuccess;
}

}  // namespace zkafe::lfs
