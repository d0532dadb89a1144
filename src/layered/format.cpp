// Byte layouts of the layered container's records and its checksum.
#include "layered/format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zkafe::lfs {

namespace {

// Stores the low byte first whatever the host's byte order, and at any alignment, since it writes
// single bytes. The value 0x0102 becomes the bytes 02 01.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    // Byte i takes bits 8*i to 8*i+7; the cast drops whatever lies above them.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t Get16(const uint8_t* p) {
    // Both bytes are promoted to int before the OR, and the largest result, 65535, fits uint16_t,
    // so the cast loses nothing.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const uint8_t* p) {
    uint32_t v = 0;
    // Runs from the highest byte down: each shift makes room for the next lower byte, so p[0] ends
    // in the low bits and the result mirrors Put32.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    // The accumulator is 64 bits wide from the start, so the eight shifts keep the upper half that
    // an int expression would lose.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Field offsets of the checkpoint and continuation records.
constexpr size_t kSigOffset = 0x000;
constexpr size_t kVersionOffset = 0x008;
constexpr size_t kSubversionOffset = 0x00A;
constexpr size_t kRecordTypeOffset = 0x00C;
constexpr size_t kRegionCountOffset = 0x020;
// Shares 0x020 with the region count: the record type decides which of the two a reader finds
// there. As a 64-bit value it also covers the place of the stream count at 0x024.
constexpr size_t kContinuationTableOffset = 0x020;
constexpr size_t kStreamCountOffset = 0x024;
constexpr size_t kConst256Offset = 0x028;
constexpr size_t kSourceFileSizeOffset = 0x030;
constexpr size_t kRegionsOffset = 0x038;
// Offset and length take 8 bytes each, checksum and mbz 4 each. Three regions from 0x038 take 72
// bytes and end at 0x080, where the next field starts.
constexpr size_t kRegionSize = 24;
constexpr size_t kConst2048Offset = 0x080;
// The last four bytes of the 4096-byte record, so the checksum can cover everything before it in
// one run of 4092 bytes, which is 1023 whole words.
constexpr size_t kRecordCrcOffset = 0xFFC;

// Field offsets of a stream table entry.
constexpr size_t kEntryNameLengthOffset = 0x18;
// 26 bytes of fixed fields plus 230 bytes of name fill the 256-byte entry exactly.
constexpr size_t kEntryNameOffset = 0x1A;
constexpr size_t kEntryNameSlots = 115;  // 230 bytes of UTF-16

// Is constexpr because the checksum tables are built from it at compile time. 0x04C11DB7 becomes
// 0xB71DC104.
constexpr uint32_t ByteSwap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// The CRC-32/BZIP2 table (polynomial 0x04C11DB7, most significant bit first) with every
// entry byte-swapped, so that a byte-swapped register shifts right like a reflected CRC.
constexpr std::array<uint32_t, 256> MakeSwappedTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        // Byte i starts in the top bits and leaves through bit 31. For i = 1, seven shifts bring
        // the bit to the top and the eighth replaces it with 0x04C11DB7, so table[1] is stored as
        // 0xB71DC104.
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = ByteSwap32(c);
    }
    return table;
}

// Slicing-by-16 tables over the byte-swapped table: kCrcTables[0] is that table and
// kCrcTables[k][i] the register after byte i was followed by k zero bytes, so that 16 bytes
// are folded in with 16 independent look-ups. Built once, by the compiler.
using CrcTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr CrcTables MakeCrcTables() {
    CrcTables tables{};
    tables[0] = MakeSwappedTable();
    for (size_t k = 1; k < tables.size(); ++k) {
        for (size_t i = 0; i < 256; ++i) {
            const uint32_t c = tables[k - 1][i];
            // Advances the previous table's register by one zero byte: the low byte leaves and is
            // folded back through table 0. Table k therefore needs table k-1 to be complete.
            tables[k][i] = (c >> 8) ^ tables[0][c & 0xFF];
        }
    }
    return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

// A little-endian word at any alignment.
uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    // A copy rather than a pointer cast, because the input may lie at an address not aligned for a
    // 32-bit read.
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = ByteSwap32(v);
    return v;
}

// Simple case folding of the characters names in this format use: ASCII, Latin-1 and the
// Latin Extended-A pairs. Every other character stands for itself.
char16_t FoldUpper(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    // The other ASCII characters leave here, which spares them the Latin range tests below.
    if (c < 0x80) return c;
    // 0xF7 is the division sign; 0x20 below it lies the multiplication sign, which is no capital
    // of it, so it stays as it is.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    // The capital of this letter lies outside Latin-1, so subtracting 0x20 would give the wrong
    // character. U+0178 itself passes through unchanged, so the two compare equal.
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Pairs capital/small: even/odd from U+0100 to U+0137 and from U+014A to U+0177,
        // odd/even from U+0139 to U+0148 and from U+0179 to U+017E.
        if ((c <= 0x137 || (c >= 0x14A && c <= 0x177)) && (c & 1)) {
            // U+0101 folds to U+0100 here; U+0100 is even and stays, so both sides of the pair
            // meet at the capital.
            return static_cast<char16_t>(c - 1);
        }
        if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && !(c & 1)) {
            // In these ranges the small letter is the even one: U+013A folds to U+0139.
            return static_cast<char16_t>(c - 1);
        }
    }
    return c;
}

}  // namespace

// Writes field by field, so the stored 24 bytes depend neither on the struct's padding nor on the
// host's byte order. Parse must use the same offsets.
void Extent::Serialize(uint8_t out[kExtentSize]) const {
    Put64(out + 0x00, streamOffset);
    Put64(out + 0x08, fileOffset);
    Put32(out + 0x10, streamLength);
    Put32(out + 0x14, fileLength);
}

// Checks nothing: offsets and lengths come back as stored, and the code that uses the extent has
// to compare them with the file.
Extent Extent::Parse(const uint8_t in[kExtentSize]) {
    Extent e;
    e.streamOffset = Get64(in + 0x00);
    e.fileOffset = Get64(in + 0x08);
    e.streamLength = Get32(in + 0x10);
    e.fileLength = Get32(in + 0x14);
    return e;
}

std::u16string StreamTableEntry::Name() const {
    // nameLength may come straight from a file and be as high as 65535. The limit keeps the copy
    // inside the 115-slot array.
    const size_t n = std::min<size_t>(nameLength, kEntryNameSlots);
    return std::u16string(name, n);
}

bool StreamTableEntry::SetName(std::u16string_view text) {
    // At most 114 of the 115 slots may be used, which leaves a terminating zero. A refused name
    // leaves the entry unchanged.
    if (text.size() > kMaxStreamNameChars) return false;
    // Clears the rest of an earlier, longer name, because Serialize writes all slots. It also
    // means that text must not be a view of this entry's own name.
    std::fill(std::begin(name), std::end(name), u'\0');
    std::copy(text.begin(), text.end(), name);
    nameLength = static_cast<uint16_t>(text.size());
    return true;
}

void StreamTableEntry::Serialize(uint8_t out[kStreamEntrySize]) const {
    std::memset(out, 0, kStreamEntrySize);
    Put64(out + 0x00, firstExtentOffset);
    Put64(out + 0x08, dataExtentCount);
    Put64(out + 0x10, totalExtentCount);
    Put16(out + kEntryNameLengthOffset, nameLength);
    // Slots past nameLength are stored too, so whatever they hold becomes part of the table's
    // bytes and its checksum.
    for (size_t i = 0; i < kEntryNameSlots; ++i) {
        Put16(out + kEntryNameOffset + 2 * i, static_cast<uint16_t>(name[i]));
    }
}

StreamTableEntry StreamTableEntry::Parse(const uint8_t in[kStreamEntrySize]) {
    StreamTableEntry e;
    e.firstExtentOffset = Get64(in + 0x00);
    e.dataExtentCount = Get64(in + 0x08);
    e.totalExtentCount = Get64(in + 0x10);
    // Taken over without a limit check; Name() applies the limit when it reads the array.
    e.nameLength = Get16(in + kEntryNameLengthOffset);
    for (size_t i = 0; i < kEntryNameSlots; ++i) {
        e.name[i] = static_cast<char16_t>(Get16(in + kEntryNameOffset + 2 * i));
    }
    return e;
}

void CheckpointRecord::Serialize(uint8_t out[kRecordSize]) {
    // The gaps between the fields are covered by the checksum, so they need a fixed value before
    // it is computed.
    std::memset(out, 0, kRecordSize);
    std::memcpy(out + kSigOffset, kSignature, sizeof kSignature);
    Put16(out + kVersionOffset, version);
    Put16(out + kSubversionOffset, subversion);
    Put32(out + kRecordTypeOffset, recordType);
    Put32(out + kRegionCountOffset, regionCount);
    Put32(out + kStreamCountOffset, streamCount);
    Put32(out + kConst256Offset, 256);
    Put64(out + kSourceFileSizeOffset, sourceFileSize);
    for (size_t i = 0; i < 3; ++i) {
        uint8_t* r = out + kRegionsOffset + i * kRegionSize;
        Put64(r + 0, regions[i].offset);
        Put64(r + 8, regions[i].length);
        Put32(r + 16, regions[i].crc32);
        Put32(r + 20, regions[i].mbz);
    }
    Put32(out + kConst2048Offset, 2048);
    // Has to follow the last field written, since a later change would no longer match. The result
    // is also kept in the member, which is why this method is not const.
    crc32 = LfsCrc32(out, kRecordCrcOffset);
    Put32(out + kRecordCrcOffset, crc32);
}

// Does not judge the record: a wrong signature is just noted in signatureOk, and the stored
// checksum is returned for the caller to compare. The constants 256 and 2048 are not read back.
CheckpointRecord CheckpointRecord::Parse(const uint8_t in[kRecordSize]) {
    CheckpointRecord c;
    c.signatureOk = std::memcmp(in + kSigOffset, kSignature, sizeof kSignature) == 0;
    c.version = Get16(in + kVersionOffset);
    c.subversion = Get16(in + kSubversionOffset);
    c.recordType = Get32(in + kRecordTypeOffset);
    c.regionCount = Get32(in + kRegionCountOffset);
    c.streamCount = Get32(in + kStreamCountOffset);
    c.sourceFileSize = Get64(in + kSourceFileSizeOffset);
    for (size_t i = 0; i < 3; ++i) {
        const uint8_t* r = in + kRegionsOffset + i * kRegionSize;
        c.regions[i].offset = Get64(r + 0);
        c.regions[i].length = Get64(r + 8);
        c.regions[i].crc32 = Get32(r + 16);
        c.regions[i].mbz = Get32(r + 20);
    }
    c.crc32 = Get32(in + kRecordCrcOffset);
    return c;
}

void SerializeContinuationRecord(uint64_t streamTableOffset, uint8_t out[kRecordSize]) {
    // The bytes after the table offset stay zero. Unlike a checkpoint, this record gets no
    // checksum at its end.
    std::memset(out, 0, kRecordSize);
    std::memcpy(out + kSigOffset, kSignature, sizeof kSignature);
    Put16(out + kVersionOffset, kCheckpointVersion);
    Put16(out + kSubversionOffset, kCheckpointSubversion);
    Put32(out + kRecordTypeOffset, kRecordTypeContinuation);
    Put64(out + kContinuationTableOffset, streamTableOffset);
}

uint32_t LfsCrc32(const uint8_t* data, size_t length) {
    // Defined for non-zero multiples of 4 only; any trailing partial word is not covered.
    const size_t words = length / 4;
    // Fewer than four bytes hold no word to finish with, so they give 0, as null does.
    if (data == nullptr || words == 0) return 0;
    // The byte-swapped CRC-32/BZIP2 register over every word but the last, then the last
    // word XORed in unprocessed.
    const auto& t = kCrcTables;
    const uint8_t* p = data;
    // Leaves out the last word. For 40 bytes this is 36: two rounds of 16, one round of 4, and the
    // word at offset 36 for the end.
    size_t left = (words - 1) * 4;
    uint32_t c = 0xFFFFFFFFu;
    for (; left >= 16; p += 16, left -= 16) {
        // The running register is folded into the first word alone; the other three words enter
        // the look-ups as they are.
        const uint32_t a = Load32(p) ^ c;
        const uint32_t b = Load32(p + 4);
        const uint32_t d = Load32(p + 8);
        const uint32_t e = Load32(p + 12);
        // The table number is the count of bytes that still follow in the block: the first byte
        // has 15 after it and uses t[15], the last uses t[0].
        c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
            t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
    }
    // At most three words remain here, as left is a multiple of 4 below 16.
    for (; left != 0; p += 4, left -= 4) {
        const uint32_t a = Load32(p) ^ c;
        c = t[3][a & 0xFF] ^ t[2][(a >> 8) & 0xFF] ^ t[1][(a >> 16) & 0xFF] ^ t[0][a >> 24];
    }
    // p has reached the word held back. For a 4-byte buffer no loop ran, ~c is 0 and the result is
    // that word itself.
    return ~c ^ Load32(p);
}

bool StreamNameEquals(std::u16string_view a, std::u16string_view b) {
    // Folding maps one character to one character, so names of different length cannot be equal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldUpper(a[i]) != FoldUpper(b[i])) return false;
    }
    return true;
}

bool StreamNameStartsWith(std::u16string_view name, std::u16string_view prefix) {
    // The length test comes first, so that the compared part has exactly the prefix's length.
    return name.size() >= prefix.size() && StreamNameEquals(name.substr(0, prefix.size()), prefix);
}

// The file header stream is matched by its full name, the two other kinds by prefix, since the
// rest of their name is that of the stream they belong to. Case is ignored in all three.
bool IsInternalStreamName(std::u16string_view name) {
    return StreamNameEquals(name, u":ZK__DS_FILE_HDR") ||
           StreamNameStartsWith(name, u":ZK__DS_STREAM_HDR_") ||
           StreamNameStartsWith(name, u":ZK__DS_BLOCK_HDR_");
}

}  // namespace zkafe::lfs
