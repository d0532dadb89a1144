// The flat container: one encrypted file as a 60-byte header, typed sections (one holds
// the DT file header), 4096-byte encrypted units from the data offset, and a 17-byte
// trailer. Writer, reader and the probes the rest of the program asks. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/interfaces.h"

namespace zkafe {

constexpr uint32_t kZkFsHeaderSize = 60;
constexpr uint32_t kZkFsSectionRecordSize = 32;
constexpr uint32_t kZkFsUnitSize = 4096;
constexpr uint32_t kZkFsTrailerSize = 17;
constexpr uint32_t kZkFsFileDataOffset = 12288;
constexpr uint32_t kZkFsStreamDataOffset = 4096;
constexpr uint32_t kZkFsVersion = 0x00030000;
constexpr const char* kAciStreamName = "6E53BFF5-0001-412b-8407-E3AEDE763511";

enum ZkFsSectionType : uint32_t {
    kSectionDtFileHeader = 1,
    kSectionFileHeader = 2,
    kSectionAttributes = 5,
    kSectionEmpty6 = 6,
    kSectionStreamHeader = 7,
    kSectionEmpty8 = 8,
    kSectionAci = 9,
};

// The 60-byte file header.
struct ZkFsHeader {
    uint8_t magic[8] = {};
    uint32_t version = 0;
    uint8_t containerId[16] = {};
    uint32_t dataOffset = 0;
    uint64_t originalSize = 0;
    uint32_t sectionCount = 0;
    uint8_t reserved[16] = {};

    void Serialize(uint8_t out[60]) const;
    static ZkFsHeader Parse(const uint8_t in[60]);
};

// One entry of a file's stream list: the unnamed stream "::$DATA" first, then one
// ":NAME:$DATA" per user xattr.
struct StreamEntry {
    std::string name;
    int64_t size = 0;
    int64_t allocationSize = 0;
};

int ZkFsEncryptFile(const char* source, const char* target, const char* password,
                    const char* accountId, IProgressSink* progress, IKeyProvider* provider,
                    bool embedAci);
int ZkFsReEncryptFile(const char* plainSource, const char* container, IProgressSink* progress,
                      IKeyProvider* provider);
int ZkFsDecryptFile(const char* container, const char* target, const char* password,
                    IProgressSink* progress, IKeyProvider* provider, bool shareForWriting);

// The exact length of the flat container of a plain file of plainSize bytes (with an
// embedded ACI container of aciContainerLength bytes, 0 for none), and of the stream
// container of a named stream of streamSize bytes, which goes into a stream of the file
// container.
uint64_t ZkFsFileContainerSize(uint64_t plainSize, uint32_t aciContainerLength = 0);
uint64_t ZkFsStreamContainerSize(uint64_t streamSize);

int IsZkFsFile(const char* path, bool* hasPassword, uint16_t* algorithmCode);

// What the file list asks of every file, from one open and one read of the file's start:
// IsZkFsFile's result, password flag and algorithm code (with its messages), and the
// original size from the header when the DT file header could be read (0 otherwise).
struct ZkFsProbe {
    bool hasPassword = false;
    uint16_t algorithmCode = 0;
    uint64_t originalSize = 0;
};
int ProbeZkFsFile(const char* path, ZkFsProbe* out);
// The same probe of a regular file the caller opened for reading (fd, left open) and whose
// length it has just learnt from a stat (fileSize), without messages: the result and fields
// ProbeZkFsFile gives for that file, for a folder listing that asks every file and expects
// many to be no flat container.
int ProbeZkFsFd(int fd, uint64_t fileSize, ZkFsProbe* out);
// What one read of a flat container's start tells, for a caller that opened the file once
// and works from that descriptor (OpenedContainer): IsZkFsFile's test, the probe's fields,
// the DT file header and the key-protection record, and the bytes read, which decryption
// takes instead of reading them again.
struct ZkFsStart {
    ZkFsHeader header;
    uint64_t size = 0;                  // the file's length when it was read
    std::vector<uint8_t> prefix;        // its first bytes: all of a small container
    std::vector<uint8_t> dtFileHeader;  // empty when it could not be read
    ZkFsProbe probe;
    bool hasProtectionRecord = false;
    uint8_t protectionRecord[114] = {};
};
// IsZkFsFile of a file open for reading (fd, left open), with the same messages: 1 when it
// is a flat container, with *out filled from one read of its start; 0 otherwise.
int ReadZkFsStart(int fd, ZkFsStart* out);
// ZkFsDecryptFile of the container read by ReadZkFsStart from fd: the same output, result
// and messages (container names it in them), from that descriptor and the bytes read.
int ZkFsDecryptStart(int fd, const ZkFsStart& start, const char* container, const char* target,
                     const char* password, IProgressSink* progress, IKeyProvider* provider);
int IsZkFsFileEncryptedSizeValid(const char* path);
int GetZkFsProtectionRecord(const char* path, uint8_t out[114]);
// 0 both read, 1 cannot open or not a container, 2 no DT file header.
int ReadZkFsHeader(const char* path, ZkFsHeader* header, std::vector<uint8_t>* dtFileHeader);
bool EnumerateStreams(const char* path, std::vector<StreamEntry>* out);
bool VolumeSupportsNamedStreams(const char* path);

}  // namespace zkafe
