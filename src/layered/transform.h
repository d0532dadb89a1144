// The transformation library: the record of characteristics and callbacks through which
// the layered reader reaches keys and ciphers, and the engine's own record, whose callbacks
// turn a container's DT file header into a decryption context and decrypt storage segments
// unit by unit with the engine's data-unit cipher.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cipher.h"
#include "engine/interfaces.h"
#include "native/counted_string.h"
#include "native/ntstatus.h"

namespace zkafe::lfs {

using zknative::NTSTATUS;

// The block the reader hands to every LookupFile and LookupFileStream call (36 bytes).
struct DtOpenRequest {
    uint32_t tag = 0x71FFD396;
    uint32_t version = 9;
    uint32_t size = 36;
    uint8_t reserved[24] = {};
};
static_assert(sizeof(DtOpenRequest) == 36);

// TransformData directions.
constexpr uint32_t kTransformDecrypt = 0;
constexpr uint32_t kTransformEncrypt = 1;

// Callback slots. Handles are the library's own objects; the reader only passes them on.
using DtCallback = void (*)();
using DtLookupObjectFn = NTSTATUS (*)(void** outHandle);
using DtInactiveFn = NTSTATUS (*)(void* handle);
using DtFreeHeaderFn = void (*)(std::vector<uint8_t>* header);
using DtLookupFileFn = NTSTATUS (*)(void* reserved0, const char* path, const uint8_t* fileIdentity,
                                    const uint8_t* dtHeader, uint32_t dtHeaderLength,
                                    uint32_t headerIsOptional, const DtOpenRequest* request,
                                    void* reserved2, uint64_t* outValue1, void** outFileHandle,
                                    std::vector<uint8_t>** outNewHeader, uint64_t* outValue2,
                                    IKeyProvider* keyProvider);
using DtLookupFileStreamFn = NTSTATUS (*)(void* fileHandle, const zknative::UnicodeString* name,
                                          const uint8_t* streamIdentity,
                                          const uint8_t* dtStreamHeader,
                                          uint32_t dtStreamHeaderLength, uint32_t reserved,
                                          const DtOpenRequest* request, void** outStreamHandle,
                                          std::vector<uint8_t>** outNewHeader, uint64_t* outValue);
// The output buffer belongs to the caller once the call succeeds.
using DtTransformDataFn = NTSTATUS (*)(void* streamHandle, const uint8_t* dtStreamHeader,
                                       uint32_t dtStreamHeaderLength, uint32_t reserved,
                                       uint32_t direction, uint64_t logicalOffset,
                                       const uint8_t* input, uint32_t inputLength,
                                       const uint8_t* blockHeader, uint32_t blockHeaderLength,
                                       std::unique_ptr<uint8_t[]>* outBuffer, uint32_t* outLength,
                                       uint64_t* outValue1, uint64_t* outValue2);

// The characteristics record, slots in their fixed order. With 64-bit slots the record is
// 456 bytes; CharacteristicsSize holds the size of this layout.
struct DtTransformCharacteristics {
    uint32_t CharacteristicsSize = 0;
    uint32_t CharacteristicsVersion = 0;
    uint32_t BlockSizeBits = 0;
    uint32_t MaximumBlockSize = 0;
    uint32_t Reserved = 0;
    DtCallback AdjustDirectoryInfo = nullptr;
    DtCallback CheckDirectoryAccess = nullptr;
    DtCallback CheckFileAccess = nullptr;
    DtCallback CheckStreamAccess = nullptr;
    DtCallback CheckTraverseDirectory = nullptr;
    DtCallback CheckTraverseFile = nullptr;
    DtCallback CheckVolumeAccess = nullptr;
    DtCallback Unnamed1[4] = {};
    DtCallback CreateDirectory = nullptr;
    DtCallback CreateFile = nullptr;
    DtCallback FreeEnumerationBuffer = nullptr;
    DtLookupObjectFn LookupVolume = nullptr;
    DtCallback FreeVolumeHeader = nullptr;
    DtInactiveFn InactiveVolume = nullptr;
    DtLookupObjectFn LookupDirectory = nullptr;
    DtCallback FreeDirectoryHeader = nullptr;
    DtInactiveFn InactiveDirectory = nullptr;
    DtLookupFileFn LookupFile = nullptr;
    DtFreeHeaderFn FreeFileHeader = nullptr;
    DtInactiveFn InactiveFile = nullptr;
    DtLookupFileStreamFn LookupFileStream = nullptr;
    DtCallback LookupDirectoryStream = nullptr;
    DtFreeHeaderFn FreeStreamHeader = nullptr;
    DtInactiveFn InactiveStream = nullptr;
    DtTransformDataFn TransformData = nullptr;
    DtCallback UnloadTransformLibrary = nullptr;
    DtCallback Unnamed2[3] = {};
    DtCallback RenameDirectory = nullptr;
    DtCallback RenameFile = nullptr;
    DtCallback RenameStream = nullptr;
    DtCallback Unnamed3[19] = {};
};

constexpr uint32_t kDtCallbackSlots = 54;
constexpr uint32_t kDtTransformCharacteristicsSize = sizeof(DtTransformCharacteristics);
constexpr uint32_t kDtTransformCharacteristicsVersion = 4;
static_assert(kDtTransformCharacteristicsSize ==
              ((5 * sizeof(uint32_t) + alignof(DtCallback) - 1) / alignof(DtCallback)) *
                      alignof(DtCallback) +
                  kDtCallbackSlots * sizeof(DtCallback));

// The record the engine registers: BlockSizeBits 12, MaximumBlockSize 0x32000, and the
// LookupVolume, InactiveVolume, LookupDirectory, InactiveDirectory, LookupFile,
// FreeFileHeader, InactiveFile, LookupFileStream, InactiveStream and TransformData slots.
const DtTransformCharacteristics& EngineTransformCharacteristics();

// The library's objects: a tag and, for files and streams, the cipher state. Every object
// is freed by the one Inactive callback.
struct DtObject {
    char tag[4] = {};
    virtual ~DtObject() = default;
};
// The DT file handle: the file's data cipher info (owned by its data context) and whether
// its DT file header carries an access section.
struct ZkFileTransform : DtObject {
    std::unique_ptr<AfeDataContext> data;
    bool hasAccessSection = false;
    const AfeStreamCipherInfo* Info() const { return data ? data->info : nullptr; }
};
// The DT stream handle: a data context keyed from its file's cipher info.
struct ZkStreamTransform : DtObject {
    AfeDataContext context;
};

// The engine's callbacks (also reachable through the record).
NTSTATUS ZkLookupVolume(void** outHandle);
NTSTATUS ZkLookupDirectory(void** outHandle);
NTSTATUS ZkInactive(void* handle);
void ZkFreeFileHeader(std::vector<uint8_t>* header);
NTSTATUS ZkLookupFile(void* reserved0, const char* path, const uint8_t* fileIdentity,
                      const uint8_t* dtHeader, uint32_t dtHeaderLength, uint32_t headerIsOptional,
                      const DtOpenRequest* request, void* reserved2, uint64_t* outValue1,
                      void** outFileHandle, std::vector<uint8_t>** outNewHeader,
                      uint64_t* outValue2, IKeyProvider* keyProvider);
NTSTATUS ZkLookupFileStream(void* fileHandle, const zknative::UnicodeString* name,
                            const uint8_t* streamIdentity, const uint8_t* dtStreamHeader,
                            uint32_t dtStreamHeaderLength, uint32_t reserved,
                            const DtOpenRequest* request, void** outStreamHandle,
                            std::vector<uint8_t>** outNewHeader, uint64_t* outValue);
NTSTATUS ZkTransformData(void* streamHandle, const uint8_t* dtStreamHeader,
                         uint32_t dtStreamHeaderLength, uint32_t reserved, uint32_t direction,
                         uint64_t logicalOffset, const uint8_t* input, uint32_t inputLength,
                         const uint8_t* blockHeader, uint32_t blockHeaderLength,
                         std::unique_ptr<uint8_t[]>* outBuffer, uint32_t* outLength,
                         uint64_t* outValue1, uint64_t* outValue2);

}  // namespace zkafe::lfs
