// The layered container's on-disk records: extents, stream table entries, the checkpoint
// and continuation records, the file and stream header records, the alignment rule and the
// container checksum. Writer and reader share these definitions. All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zkafe::lfs {

constexpr uint64_t kLeadingZeroBytes = 40960;
constexpr uint32_t kUnitSize = 4096;
constexpr uint8_t kPadByte = 0x45;      // fills a data chunk out to whole units
constexpr uint32_t kRecordSize = 4096;  // checkpoint and continuation records
constexpr uint32_t kCheckpointAlignment = 8192;
constexpr uint32_t kExtentSize = 24;
constexpr uint32_t kStreamEntrySize = 256;
constexpr uint32_t kReserveExtents = 5;
constexpr uint32_t kMaxStreamNameChars = 114;
constexpr uint32_t kTablePieceSize = 258048;  // 0x3F000: table bytes between continuation records
constexpr uint32_t kMaxStreamTableSize = 262144;
// The longest extent table the writer makes and readers take: 1398101 extents, a source of
// about 85 GiB in 64 KiB chunks. Readers hold the table in memory, so its size is bounded by
// this, never only by the file's apparent size (which a sparse file makes as large as it
// likes).
constexpr uint32_t kMaxExtentTableSize = 32u << 20;
// The longest stored data extent: the writer's largest chunk. Stored data extents are whole
// units, each lies after the one before it in the file, and block headers are never stored.
constexpr uint32_t kMaxStoredExtentLength = 65536;
constexpr uint64_t kOffsetMask = 0x0FFFFFFFFFFFFFFFull;
constexpr uint64_t kSparseExtent = 0x1000000000000001ull;
constexpr uint64_t kSparseTopBits = 0xF000000000000000ull;
constexpr uint64_t kMaxSparseExtentLength = 0x70000000;
constexpr uint32_t kDsFileHeaderMagic = 0x68467344;    // "DsFh"
constexpr uint32_t kDsStreamHeaderMagic = 0x68537344;  // "DsSh"
constexpr uint32_t kDsFileHeaderSize = 2048;
constexpr uint32_t kDmkFileHeaderSize = 1024;
constexpr uint32_t kDtFileHeaderFieldSize = 2048;
constexpr uint32_t kDsStreamHeaderSize = 2048;
constexpr uint16_t kCheckpointVersion = 1;
constexpr uint16_t kCheckpointSubversion = 3;
constexpr uint32_t kRecordTypeCheckpoint = 204;
constexpr uint32_t kRecordTypeContinuation = 205;
constexpr char kSignature[8] = {'f', 's', 'R', 'w', 'O', 's', 'r', 'L'};
constexpr char kTrailer[17] = "This is the end\0";  // 15 characters and two zero bytes

constexpr const char* kFileHeaderStream = ":ZK__DS_FILE_HDR";
constexpr const char* kStreamHeaderPrefix = ":ZK__DS_STREAM_HDR_";
constexpr const char* kBlockHeaderPrefix = ":ZK__DS_BLOCK_HDR_";

struct Extent {
    uint64_t streamOffset = 0;
    uint64_t fileOffset = 0;
    uint32_t streamLength = 0;
    uint32_t fileLength = 0;

    bool IsSparse() const { return (fileOffset & kSparseTopBits) != 0; }
    bool IsReserve() const {
        return streamOffset == 0 && fileOffset == 0 && streamLength == 0 && fileLength == 0;
    }
    void Serialize(uint8_t out[kExtentSize]) const;
    static Extent Parse(const uint8_t in[kExtentSize]);
};

struct StreamTableEntry {
    uint64_t firstExtentOffset = 0;  // byte offset in the extent table (index * 24)
    uint64_t dataExtentCount = 0;
    uint64_t totalExtentCount = 0;
    uint16_t nameLength = 0;  // UTF-16 characters
    char16_t name[115] = {};  // zero-terminated

    std::u16string Name() const;
    // False when the name is longer than 114 characters.
    bool SetName(std::u16string_view name);
    void Serialize(uint8_t out[kStreamEntrySize]) const;
    static StreamTableEntry Parse(const uint8_t in[kStreamEntrySize]);
};

struct Region {
    uint64_t offset = 0;
    uint64_t length = 0;  // only the low 32 bits are used
    uint32_t crc32 = 0;
    uint32_t mbz = 0;
};

struct CheckpointRecord {
    uint16_t version = kCheckpointVersion;
    uint16_t subversion = kCheckpointSubversion;
    uint32_t recordType = kRecordTypeCheckpoint;
    uint32_t regionCount = 3;
    uint32_t streamCount = 0;
    uint64_t sourceFileSize = 0;
    Region regions[3];
    uint32_t crc32 = 0;        // of bytes 0x000..0xFFB
    bool signatureOk = false;  // set by Parse

    // Writes the whole 4096-byte record, computing its CRC32.
    void Serialize(uint8_t out[kRecordSize]);
    static CheckpointRecord Parse(const uint8_t in[kRecordSize]);
};

// A continuation record pointing back at the stream table.
void SerializeContinuationRecord(uint64_t streamTableOffset, uint8_t out[kRecordSize]);

// The zero bytes the alignment rule adds at position p (4096 to 8192).
constexpr uint64_t AlignmentPadding(uint64_t p) {
    return ((p + 8191) / 8192) * 8192 - p + 4096;
}

// The container checksum over a buffer whose length is a non-zero multiple of 4.
uint32_t LfsCrc32(const uint8_t* data, size_t length);

// Stream names compare case-insensitively (ASCII and Latin letters fold; others as they are).
bool StreamNameEquals(std::u16string_view a, std::u16string_view b);
bool StreamNameStartsWith(std::u16string_view name, std::u16string_view prefix);
bool IsInternalStreamName(std::u16string_view name);

}  // namespace zkafe::lfs
