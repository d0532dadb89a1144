// Header, section chain and byte sources of the flat container.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "engine/header.h"
#include "flatfs/zkfs_internal.h"
#include "platform/winerror.h"

namespace zkafe {

namespace {

// The last error a memory sink sets when a write would pass its limit; for a file sink the error
// comes from the file write itself.
constexpr uint32_t kErrorFileTooLarge = 223;

// Stores the lowest byte first whatever the machine's byte order: 0x00030000 becomes 00 00 03 00.
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t GetU64(const uint8_t* p) {
    return static_cast<uint64_t>(GetU32(p)) | static_cast<uint64_t>(GetU32(p + 4)) << 32;
}

// Compares exactly 8 bytes and no terminator, so both sides must have 8 readable bytes.
bool HasMagic(const uint8_t* p, const char* magic) {
    return std::memcmp(p, magic, 8) == 0;
}

// Visits the records of the section chain; the visitor returns false to stop. Every record
// visited lies wholly inside the source with its data and filler after it.
template <class Visit>
void WalkSections(const ZkFsSource& source, uint32_t sectionCount, Visit visit) {
    // The first record directly follows the 60-byte file header. Each further position is at least
    // 32 bytes past the last, so even a huge sectionCount ends once a read passes the source's
    // end.
    uint64_t position = kZkFsHeaderSize;
    for (uint32_t i = 0; i < sectionCount; ++i) {
        uint8_t raw[kZkFsSectionRecordSize];
        // A short read, a wrong magic or a bad offset ends the walk silently: callers see the
        // records before the damage and cannot tell it from a normal end.
        if (!source.ReadExact(position, raw, sizeof raw)) return;
        if (!HasMagic(raw, kZkFsSectionMagic)) return;
        ZkFsSectionRecord record;
        record.recordOffset = position;
        record.type = GetU32(raw + 8);
        record.dataOffset = GetU32(raw + 12);
        record.dataLength = GetU32(raw + 16);
        record.allocatedLength = GetU32(raw + 20);
        // The data follows its record; anything else would let the chain run backwards.
        if (record.dataOffset < position + kZkFsSectionRecordSize) return;
        // Either length may be the larger in a damaged file, so the larger one is checked against
        // the source. The sum is 64-bit and cannot wrap.
        const uint64_t extent = std::max(record.dataLength, record.allocatedLength);
        if (record.dataOffset + extent > source.Size()) return;
        if (!visit(record)) return;
        // The next record starts after the allocated space, not after the data: data at 92 with
        // 200 bytes allocated puts it at 292.
        position = static_cast<uint64_t>(record.dataOffset) + record.allocatedLength;
    }
}

}  // namespace

// The fields are packed without padding and end at 44 + 16 = 60. Offsets here and in Parse must
// change together.
void ZkFsHeader::Serialize(uint8_t out[60]) const {
    std::memcpy(out, magic, 8);
    PutU32(out + 8, version);
    std::memcpy(out + 12, containerId, 16);
    PutU32(out + 28, dataOffset);
    PutU64(out + 32, originalSize);
    PutU32(out + 40, sectionCount);
    std::memcpy(out + 44, reserved, 16);
}

// Checks nothing: magic and version are for the caller to test.
ZkFsHeader ZkFsHeader::Parse(const uint8_t in[60]) {
    ZkFsHeader h;
    std::memcpy(h.magic, in, 8);
    h.version = GetU32(in + 8);
    std::memcpy(h.containerId, in + 12, 16);
    h.dataOffset = GetU32(in + 28);
    h.originalSize = GetU64(in + 32);
    h.sectionCount = GetU32(in + 40);
    std::memcpy(h.reserved, in + 44, 16);
    return h;
}

// Keeps a pointer to the file, which must outlive the source and each window made from it.
ZkFsSource ZkFsSource::OfFile(const zkplat::File& file, uint64_t size) {
    ZkFsSource s;
    s.file_ = &file;
    s.size_ = size;
    return s;
}

ZkFsSource ZkFsSource::OfFileWithPrefix(const zkplat::File& file, uint64_t size,
                                        std::span<const uint8_t> prefix) {
    ZkFsSource s = OfFile(file, size);
    // The prefix is a view, not a copy, so its bytes must stay alive as well. It is cut to size so
    // that it never reaches past the source's end.
    s.prefix_ = prefix.first(static_cast<size_t>(std::min<uint64_t>(prefix.size(), size)));
    return s;
}

ZkFsSource ZkFsSource::OfMemory(std::span<const uint8_t> bytes) {
    ZkFsSource s;
    s.memory_ = bytes;
    s.size_ = bytes.size();
    return s;
}

// Reading at or past the end succeeds with *got = 0, and a read across the end is shortened: 32
// bytes at offset 90 of a 100-byte source give 10.
bool ZkFsSource::ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got) const {
    *got = 0;
    if (offset >= size_) return true;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
    // The prefix serves a read only when it holds all of it. With a 4096-byte prefix, 96 bytes at
    // 4000 are copied from it, while 97 come wholly from the file. Testing the offset first keeps
    // the subtraction from wrapping.
    if (file_ != nullptr && (offset > prefix_.size() || n > prefix_.size() - offset)) {
        return file_->ReadAt(base_ + offset, buffer, n, got);
    }
    if (file_ != nullptr) {
        std::memcpy(buffer, prefix_.data() + offset, n);
        *got = n;
        return true;
    }
    std::memcpy(buffer, memory_.data() + offset, n);
    *got = n;
    return true;
}

bool ZkFsSource::ReadExact(uint64_t offset, void* buffer, size_t length) const {
    size_t got = 0;
    if (!ReadAt(offset, buffer, length, &got)) return false;
    if (got != length) {
        // The short read itself succeeded and left no error code, so one is set here.
        zkplat::SetLastError(zkplat::kErrorInvalidData);
        return false;
    }
    return true;
}

ZkFsSource ZkFsSource::Window(uint64_t offset, uint64_t length) const {
    ZkFsSource s = *this;
    // Prefix offsets count from the start of the file, so in a window that begins elsewhere they
    // would return the wrong bytes.
    s.prefix_ = {};
    offset = std::min(offset, size_);
    // Clamped rather than refused: 200 bytes at offset 900 of a 1000-byte source become a window
    // of 100.
    length = std::min(length, size_ - offset);
    if (file_ != nullptr) {
        // Added to the present base, so a window of a window still reads the right place in the
        // file.
        s.base_ = base_ + offset;
    } else {
        s.memory_ = memory_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
    }
    s.size_ = length;
    return s;
}

ZkFsSink ZkFsSink::OfFile(const zkplat::File& file) {
    ZkFsSink s;
    s.file_ = &file;
    return s;
}

ZkFsSink ZkFsSink::OfMemory(std::vector<uint8_t>* bytes, size_t limit) {
    ZkFsSink s;
    s.memory_ = bytes;
    s.limit_ = limit;
    return s;
}

// Only a failed file write is reported; a memory sink fails without a message and leaves just the
// last error.
bool ZkFsSink::WriteAt(uint64_t offset, const void* data, size_t length) {
    if (TryWriteAt(offset, data, length)) return true;
    if (file_ != nullptr) {
        ReportError("[zkafe::_ZkFs_WriteFile]* Write failed. Error %d", zkplat::GetLastError());
    }
    return false;
}

bool ZkFsSink::TryWriteAt(uint64_t offset, const void* data, size_t length) {
    if (file_ != nullptr) return file_->WriteAt(offset, data, length);
    // A memory sink holds one xattr value: more than that can never be stored.
    if (offset > limit_ || length > limit_ - offset) {
        zkplat::SetLastError(kErrorFileTooLarge);
        return false;
    }
    const size_t end = static_cast<size_t>(offset) + length;
    // Grows but never shrinks, so writes may come in any order; a gap left between them reads as
    // zeros.
    if (memory_->size() < end) memory_->resize(end);
    // An empty write may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (length != 0) std::memcpy(memory_->data() + offset, data, length);
    return true;
}

// False means either that the size could not be read, which is reported, or that it does not fit,
// which is not. In the second case *sizeOut is already set.
bool _ZkFs_IsSizeValid(const zkplat::File& file, uint64_t* sizeOut) {
    uint64_t size = 0;
    if (!file.Size(&size)) {
        ReportError(
            "[zkafe::IsZkFsFileEncryptedSizeValid]* Cannot Get Size of Source File. Error %d",
            zkplat::GetLastError());
        return false;
    }
    if (sizeOut != nullptr) *sizeOut = size;
    // The data offsets and the unit size are multiples of 512, so only the trailer is left over:
    // 12288 + 4096 + 17 = 16401 = 32 * 512 + 17.
    return size % 512 == kZkFsTrailerSize;
}

int _ZkFs_TryGetHeader(const zkplat::File& file, ZkFsHeader* header) {
    uint8_t raw[kZkFsHeaderSize];
    size_t got = 0;
    uint64_t size = 0;
    return _ZkFs_TryGetHeaderWithPrefix(file, header, raw, sizeof raw, &got, &size);
}

// Leaves the bytes read in raw, so a caller with a larger buffer need not read the file's start
// again. The capacity must be at least 60. The version is not checked here, unlike in
// _ZkFs_ReadFSHeader.
int _ZkFs_TryGetHeaderWithPrefix(const zkplat::File& file, ZkFsHeader* header, uint8_t* raw,
                                 size_t capacity, size_t* got, uint64_t* size) {
    *got = 0;
    if (!_ZkFs_IsSizeValid(file, size)) return 0;
    // Nothing lies past the length just learnt: a read up to it is the last one.
    if (!file.ReadAt(0, raw, static_cast<size_t>(std::min<uint64_t>(capacity, *size)), got)) {
        ReportError("[zkafe::_ZkFs_TryGetHeader]* Cannot Read from file Error %d\n",
                    zkplat::GetLastError());
        return 0;
    }
    // The size test alone lets a 17-byte file through; it stops here.
    if (*got < kZkFsHeaderSize) {
        ReportError("[zkafe::_ZkFs_TryGetHeader]* Cannot Read enough from file\n");
        return 0;
    }
    if (!HasMagic(raw, kZkFsMagic)) {
        ReportError("[zkafe::_ZkFs_TryGetHeader]* Magic number does is invalid for this file\n");
        return 0;
    }
    *header = ZkFsHeader::Parse(raw);
    return 1;
}

int _ZkFs_ReadFSHeader(const ZkFsSource& source, ZkFsHeader* header, const char* name) {
    uint8_t raw[kZkFsHeaderSize];
    size_t got = 0;
    if (!source.ReadAt(0, raw, sizeof raw, &got)) {
        ReportError("[zkafe::_ZkFs_ReadFSHeader]* Cannot Read from file %s. Error %d\n", name,
                    zkplat::GetLastError());
        return 0;
    }
    if (got < sizeof raw || !HasMagic(raw, kZkFsMagic)) {
        ReportError("[zkafe::_ZkFs_ReadFSHeader]* Invalid file format. File %s\n", name);
        zkplat::SetLastError(zkplat::kErrorInvalidData);
        return 0;
    }
    const ZkFsHeader parsed = ZkFsHeader::Parse(raw);
    // The upper half is the major version and must match, while any minor is accepted: 0x00030000
    // is 3.0.
    const uint32_t major = parsed.version >> 16;
    const uint32_t minor = parsed.version & 0xFFFF;
    if (major != kZkFsMajorVersion) {
        ReportError(
            "[zkafe::_ZkFs_ReadFSHeader]* Unsupported file version (%d.%d). Required version is "
            "(%d.x).\nFile %s\n",
            major, minor, kZkFsMajorVersion, name);
        zkplat::SetLastError(zkplat::kErrorInvalidData);
        return 0;
    }
    *header = parsed;
    return 1;
}

// The first record of the type wins over later duplicates. When none is found, *out is left
// untouched.
bool FindSection(const ZkFsSource& source, uint32_t type, uint32_t sectionCount,
                 ZkFsSectionRecord* out) {
    bool found = false;
    WalkSections(source, sectionCount, [&](const ZkFsSectionRecord& record) {
        if (record.type != type) return true;
        *out = record;
        found = true;
        return false;
    });
    return found;
}

// Gives 60 when there are no sections. The larger of both lengths counts, so data longer than its
// allocation is still covered.
uint64_t SectionChainEnd(const ZkFsSource& source, uint32_t sectionCount) {
    uint64_t end = kZkFsHeaderSize;
    WalkSections(source, sectionCount, [&](const ZkFsSectionRecord& record) {
        const uint64_t extent = std::max(record.dataLength, record.allocatedLength);
        end = std::max(end, record.dataOffset + extent);
        return true;
    });
    return end;
}

bool ReadDtFileHeader(std::vector<uint8_t>* out, const ZkFsSource& headerSource,
                      uint32_t sectionCount) {
    ZkFsSectionRecord record;
    // The length is bounded by what a DT file header can be, never only by the file's
    // (apparent) size, which a sparse file makes as large as it likes.
    if (!FindSection(headerSource, kSectionDtFileHeader, sectionCount, &record) ||
        record.dataLength == 0 || record.dataLength > kDtFileHeaderReadLimit) {
        // An absent section, an empty one and an oversized one all end in this same error, with
        // *out unchanged.
        zkplat::SetLastError(zkplat::kErrorInvalidData);
        return false;
    }
    try {
        out->assign(record.dataLength, 0);
    } catch (const std::bad_alloc&) {
        zkplat::SetLastError(zkplat::kErrorNotEnoughMemory);
        return false;
    }
    if (!headerSource.ReadExact(record.dataOffset, out->data(), out->size())) {
        // The buffer was already sized and zeroed, and must not pass for a header after a failed
        // read.
        out->clear();
        return false;
    }
    return true;
}

// The image must start with the file header, because its length is taken as the record's file
// offset. allocatedLength must not be below dataLength, or the next record would not be where
// WalkSections looks. With a 60-byte image, 100 data bytes and 128 allocated, the data goes to 92,
// 28 filler bytes follow and the next record lands at 220.
void WriteSection(std::vector<uint8_t>* image, uint32_t type, const uint8_t* data,
                  uint32_t dataLength, uint32_t allocatedLength) {
    const auto position = static_cast<uint32_t>(image->size());
    uint8_t record[kZkFsSectionRecordSize] = {};
    std::memcpy(record, kZkFsSectionMagic, 8);
    PutU32(record + 8, type);
    PutU32(record + 12, position + kZkFsSectionRecordSize);
    PutU32(record + 16, dataLength);
    PutU32(record + 20, allocatedLength);
    image->insert(image->end(), record, record + sizeof record);
    if (dataLength != 0) image->insert(image->end(), data, data + dataLength);
    if (allocatedLength > dataLength)
        image->insert(image->end(), allocatedLength - dataLength, 'x');
}

void ZkFsWarningV(const char* format, std::span<const zkplat::FmtArg> args) {
    ILogger* logger = EngineLogger();
    // Without a logger the warning is dropped before any formatting is done.
    if (logger == nullptr) return;
    const std::string text = zkplat::WinFormatV(format, args);
    logger->Log("  Warning", 50, text.c_str());
}

}  // namespace zkafe
