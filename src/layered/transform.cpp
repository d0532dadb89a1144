// The engine's transformation library: DT file and stream handles made from a container's
// DT file header, and the unit-by-unit decryption of storage segments.
#include "layered/transform.h"

#include <cstring>
#include <new>
#include <span>

#include "engine/header.h"

namespace zkafe::lfs {

namespace {

using namespace zknative;

// Supplies the callbacks through which a caller gets handles and turns segment bytes into plain or
// encrypted bytes. A file handle comes first, since it holds the cipher info taken from the DT
// header with the key provider's help; each stream handle is then set up from that file handle,
// and the transform call needs only the stream handle. Handles travel as untyped pointers, so each
// object carries a four-byte tag, and the file and stream calls check both tag and dynamic type
// before using one. One shared release callback frees them all.
void SetTag(DtObject* object, const char (&tag)[5]) {
    // The array parameter fits a four-character literal plus its terminator. Only the four
    // characters are stored, so a tag must be compared with memcmp and not as a C string.
    std::memcpy(object->tag, tag, 4);
}

bool HasTag(const std::vector<uint8_t>& header, const char* tag) {
    return header.size() >= 4 && std::memcmp(header.data(), tag, 4) == 0;
}

// The handle is stored as a DtObject pointer, not as T, because every callback casts the void
// pointer back to DtObject. Storing another pointer type would make that cast invalid.
template <class T>
NTSTATUS NewTaggedObject(const char (&tag)[5], void** outHandle) {
    if (!outHandle) return kStatusInvalidParameter;
    *outHandle = nullptr;
    auto* object = new (std::nothrow) T();
    if (!object) return kStatusInsufficientResources;
    SetTag(object, tag);
    *outHandle = static_cast<DtObject*>(object);
    return kStatusSuccess;
}

struct ZkTaggedObject : DtObject {};

}  // namespace

NTSTATUS ZkLookupVolume(void** outHandle) {
    return NewTaggedObject<ZkTaggedObject>("ZKVH", outHandle);
}

NTSTATUS ZkLookupDirectory(void** outHandle) {
    return NewTaggedObject<ZkTaggedObject>("ZKDH", outHandle);
}

// The virtual destructor of DtObject lets this one function free volume, directory, file and
// stream objects alike. A null handle is a no-op that still succeeds; a handle must not be used
// again afterwards.
NTSTATUS ZkInactive(void* handle) {
    delete static_cast<DtObject*>(handle);
    return kStatusSuccess;
}

// The vector object itself is deleted, so a tagged header must have been allocated with new.
void ZkFreeFileHeader(std::vector<uint8_t>* header) {
    // Only a DT file header of ours is released; anything else is left alone.
    if (header && (HasTag(*header, "ZKFH") || HasTag(*header, "AFEF"))) delete header;
}

NTSTATUS ZkLookupFile(void* /*reserved0*/, const char* /*path*/, const uint8_t* /*fileIdentity*/,
                      const uint8_t* dtHeader, uint32_t dtHeaderLength, uint32_t headerIsOptional,
                      const DtOpenRequest* /*request*/, void* /*reserved2*/,
                      uint64_t* /*outValue1*/, void** outFileHandle,
                      std::vector<uint8_t>** outNewHeader, uint64_t* outValue2,
                      IKeyProvider* keyProvider) {
    if (!dtHeader || !outFileHandle || !outNewHeader || !outValue2) {
        return kStatusInvalidParameter;
    }
    *outFileHandle = nullptr;
    *outNewHeader = nullptr;
    *outValue2 = 0;
    // A nonzero headerIsOptional waives only this length check. A null header is still refused
    // above, and one without a cipher header still fails below as corrupt.
    if (headerIsOptional == 0 && dtHeaderLength < 4) return kStatusInvalidParameter;
    const std::span<const uint8_t> header(dtHeader, dtHeaderLength);
    const auto cipherHeader = FindCipherHeader(header);
    if (!cipherHeader) return kStatusFileCorrupt;

    // Owned here until the final release, so each early return below frees the object and leaves
    // the caller's handle null.
    std::unique_ptr<ZkFileTransform> file(new (std::nothrow) ZkFileTransform());
    if (!file) return kStatusInsufficientResources;
    SetTag(file.get(), "ZKFI");
    file->hasAccessSection = FindAccessSection(header).has_value();
    const uint32_t status = _GetAfeStreamCipherInfoPtr(*cipherHeader, &file->data, keyProvider);
    if (status != 0) return status;
    // A zero status is not enough: stream lookups read the cipher info through this handle, so one
    // without it is never given out.
    if (!file->data || !file->data->info) return kStatusUnsuccessful;
    *outFileHandle = static_cast<DtObject*>(file.release());
    return kStatusSuccess;
}

NTSTATUS ZkLookupFileStream(void* fileHandle, const UnicodeString* /*name*/,
                            const uint8_t* /*streamIdentity*/, const uint8_t* dtStreamHeader,
                            uint32_t dtStreamHeaderLength, uint32_t /*reserved*/,
                            const DtOpenRequest* /*request*/, void** outStreamHandle,
                            std::vector<uint8_t>** outNewHeader, uint64_t* outValue) {
    if (!outStreamHandle) return kStatusInvalidParameter;
    *outStreamHandle = nullptr;
    if (outNewHeader) *outNewHeader = nullptr;
    if (outValue) *outValue = 0;
    // This library writes no per-stream DT header; a container that has one is not ours.
    if (dtStreamHeader && dtStreamHeaderLength != 0) return kStatusFileCorrupt;
    // The cast must go through DtObject, the type the handle was stored as; dynamic_cast then
    // yields null for a null handle or another kind of object, which is refused.
    auto* object = static_cast<DtObject*>(fileHandle);
    auto* file = dynamic_cast<ZkFileTransform*>(object);
    if (!file || std::memcmp(file->tag, "ZKFI", 4) != 0 || !file->Info()) {
        return kStatusInvalidParameter;
    }
    const uint32_t size = AfeDataContextSize(file->Info());
    std::unique_ptr<ZkStreamTransform> stream(new (std::nothrow) ZkStreamTransform());
    if (!stream) return kStatusInsufficientResources;
    SetTag(stream.get(), "ZKSI");
    if (!AfeInitDataContext(file->Info(), &stream->context, size)) return kStatusUnsuccessful;
    *outStreamHandle = static_cast<DtObject*>(stream.release());
    return kStatusSuccess;
}

NTSTATUS ZkTransformData(void* streamHandle, const uint8_t* /*dtStreamHeader*/,
                         uint32_t /*dtStreamHeaderLength*/, uint32_t /*reserved*/,
                         uint32_t direction, uint64_t /*logicalOffset*/, const uint8_t* input,
                         uint32_t inputLength, const uint8_t* /*blockHeader*/,
                         uint32_t /*blockHeaderLength*/, std::unique_ptr<uint8_t[]>* outBuffer,
                         uint32_t* outLength, uint64_t* outValue1, uint64_t* outValue2) {
    if (!outBuffer || !outLength) return kStatusUnsuccessful;
    outBuffer->reset();
    *outLength = 0;
    auto* stream = dynamic_cast<ZkStreamTransform*>(static_cast<DtObject*>(streamHandle));
    if (!stream || std::memcmp(stream->tag, "ZKSI", 4) != 0 || !stream->context.info) {
        return kStatusUnsuccessful;
    }
    const AfeStreamCipherInfo* info = stream->context.info;
    if (info->unitExponent >= 31) return kStatusUnsuccessful;
    const uint32_t unit = info->UnitSize();
    if (inputLength % unit != 0) return kStatusUnsuccessful;
    // A sparse segment or a gap has no bytes to transform.
    if (inputLength != 0 && !input) return kStatusUnsuccessful;

    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow)
                                          uint8_t[std::max<uint32_t>(inputLength, 4096)]);
    if (!buffer) return kStatusInsufficientResources;
    if (direction == kTransformEncrypt) {
        if (outValue1) *outValue1 = 0;
        if (outValue2) *outValue2 = 0;
    }
    // Every unit is its own cipher chain.
    const size_t units = inputLength / unit;
    const uint32_t status =
        direction == kTransformEncrypt
            ? AFE_EncryptUnits(&stream->context, input, buffer.get(), units, unit, nullptr)
            : AFE_DecryptUnits(&stream->context, input, buffer.get(), units, unit, nullptr);
    if (status != 0) return status;
    *outBuffer = std::move(buffer);
    *outLength = inputLength;
    return kStatusSuccess;
}

// The record is built once, on the first call, and the reference stays valid until the program
// ends. Slots not assigned here stay null, FreeStreamHeader among them, so a caller must test a
// slot before calling it.
const DtTransformCharacteristics& EngineTransformCharacteristics() {
    static const DtTransformCharacteristics record = [] {
        DtTransformCharacteristics r;
        r.CharacteristicsSize = kDtTransformCharacteristicsSize;
        r.CharacteristicsVersion = kDtTransformCharacteristicsVersion;
        r.BlockSizeBits = 12;
        // 204800 bytes, which is 50 blocks of the 4096 bytes that BlockSizeBits 12 gives.
        r.MaximumBlockSize = 0x32000;
        r.Reserved = 1;
        r.LookupVolume = ZkLookupVolume;
        r.InactiveVolume = ZkInactive;
        r.LookupDirectory = ZkLookupDirectory;
        r.InactiveDirectory = ZkInactive;
        r.LookupFile = ZkLookupFile;
        r.FreeFileHeader = ZkFreeFileHeader;
        r.InactiveFile = ZkInactive;
        r.LookupFileStream = ZkLookupFileStream;
        r.InactiveStream = ZkInactive;
        r.TransformData = ZkTransformData;
        return r;
    }();
    return record;
}

}  // namespace zkafe::lfs
