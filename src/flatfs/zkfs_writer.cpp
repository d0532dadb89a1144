// The flat container writer: new encrypted files, re-encryption into an existing
// container's key, and the stream containers of a file's named streams and ACI stream.
// Every container is written into a temporary beside its target and renamed into place
// only when complete, so an existing target survives any failure or cancellation.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/replace.h"
#include "engine/unit_pool.h"
#include "flatfs/zkfs_internal.h"
#include "platform/guid.h"
#include "platform/streams.h"
#include "platform/winerror.h"

namespace zkafe {

namespace {

constexpr size_t kPartBytes = static_cast<size_t>(kZkFsPartUnits) * kZkFsUnitSize;

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void FreshGuid(uint8_t out[16]) {
    zkplat::Guid guid;
    zkplat::UuidCreateSequential(&guid);
    std::memcpy(out, guid.bytes.data(), 16);
}

uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// The header image and sections of one container (everything before the data offset).
std::vector<uint8_t> BuildSections(const ZkFsEncryptCtx& ctx, const ZkFsHeader& header,
                                   bool stream) {
    std::vector<uint8_t> image(kZkFsHeaderSize);
    header.Serialize(image.data());

    uint8_t streamRecord[kZkFsStreamRecordSize] = {};
    std::memcpy(streamRecord, "DsSh", 4);
    PutU32(streamRecord + 4, 1);
    PutU32(streamRecord + 8, 2);
    FreshGuid(streamRecord + 12);
    PutU64(streamRecord + 32, header.originalSize);
    PutU64(streamRecord + 40, header.originalSize);
    PutU64(streamRecord + 48, RoundUp(header.originalSize, kZkFsUnitSize));

    if (!stream) {
        uint8_t fileRecord[kZkFsDtHeaderRecordSize] = {};
        std::memcpy(fileRecord, "DsFh", 4);
        PutU32(fileRecord + 4, 1);
        PutU32(fileRecord + 8, 2);
        PutU32(fileRecord + 12, static_cast<uint32_t>(ctx.dtFileHeader.size()));
        FreshGuid(fileRecord + 32);
        uint8_t attributes[kZkFsAttributesSize] = {};
        PutU32(attributes, ctx.attributes);
        const auto dtLength = static_cast<uint32_t>(ctx.dtFileHeader.size());

        WriteSection(&image, kSectionFileHeader, fileRecord, sizeof fileRecord, sizeof fileRecord);
        WriteSection(&image, kSectionAttributes, attributes, sizeof attributes, sizeof attributes);
        WriteSection(&image, kSectionDtFileHeader, ctx.dtFileHeader.data(), dtLength, dtLength);
    }
    WriteSection(&image, kSectionStreamHeader, streamRecord, sizeof streamRecord,
                 sizeof streamRecord);
    WriteSection(&image, kSectionEmpty6, nullptr, 0, kZkFsEmpty6Allocated);
    WriteSection(&image, kSectionEmpty8, nullptr, 0, kZkFsEmpty8Allocated);
    if (!stream && !ctx.aciContainer.empty()) {
        const auto aciLength = static_cast<uint32_t>(ctx.aciContainer.size());
        WriteSection(&image, kSectionAci, ctx.aciContainer.data(), aciLength, aciLength);
    }
    return image;
}

// Writes one whole container of the plain source into the sink: the data first, then the
// trailer, then the header and sections with the size actually taken (the region between
// the sections and the data stays zero).
ZkFsOutcome WriteContainer(const ZkFsSource& plain, ZkFsSink& sink, ZkFsEncryptCtx& ctx,
                           bool stream, IProgressSink* progress, const char* name) {
    ZkFsHeader header = ctx.header;
    header.sectionCount = stream ? 3 : (ctx.aciContainer.empty() ? 6 : 7);
    const size_t sectionsLength = BuildSections(ctx, header, stream).size();
    if (stream) {
        header.dataOffset = kZkFsStreamDataOffset;
    } else {
        const uint64_t offset = std::max<uint64_t>(
            FileContainerDataOffset(static_cast<uint32_t>(ctx.aciContainer.size())),
            RoundUp(sectionsLength, kZkFsUnitSize));
        if (offset > UINT32_MAX) {
            zkplat::SetLastError(zkplat::kErrorInvalidData);
            return ZkFsOutcome::kFailed;
        }
        header.dataOffset = static_cast<uint32_t>(offset);
    }

    uint64_t plainBytes = 0;
    const ZkFsOutcome outcome =
        _ZkFs_WriteData(plain, sink, header.dataOffset, ctx.dataContext.get(), progress,
                        plain.Size(), name, &plainBytes);
    if (outcome != ZkFsOutcome::kDone) return outcome;

    const uint64_t trailerOffset = header.dataOffset + RoundUp(plainBytes, kZkFsUnitSize);
    if (!sink.WriteAt(trailerOffset, kZkFsTrailer, kZkFsTrailerSize)) return ZkFsOutcome::kFailed;
    header.originalSize = plainBytes;
    const std::vector<uint8_t> image = BuildSections(ctx, header, stream);
    if (!sink.WriteAt(0, image.data(), image.size())) return ZkFsOutcome::kFailed;
    return ZkFsOutcome::kDone;
}

bool OpenFail(const std::string& path) {
    ReportError("[zkafe::_ZkFs_OpenFile]* Cannot open file %s. Error %d\n", path,
                zkplat::GetLastError());
    return false;
}

// Opens a plain file for reading; only regular files are taken.
bool OpenPlainSource(const std::string& path, zkplat::File* file) {
    if (!file->OpenRead(path)) return OpenFail(path);
    struct stat st {};
    if (fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        zkplat::SetLastError(zkplat::kErrorAccessDenied);
        return OpenFail(path);
    }
    return true;
}

// The named streams of the plain file as stream containers in same-named streams of the
// new container. A stream that cannot be stored is a warning; the main data stands.
void EncryptNamedStreams(const zkplat::File& source, const zkplat::File& target,
                         ZkFsEncryptCtx& ctx, const std::string& sourcePath) {
    std::vector<zkplat::NamedStream> streams;
    if (!zkplat::ListNamedStreams(source.fd(), &streams)) {
        ZkFsWarning("[zkafe::_ZkFs_EncryptStreams]* Cannot list the streams of %s. Error %d\n",
                    sourcePath, zkplat::GetLastError());
        return;
    }
    for (const zkplat::NamedStream& stream : streams) {
        if (stream.name == kAciStreamName) continue;  // embedded as its own section
        if (!zkplat::IsUtf8StreamName(stream.name)) {
            ZkFsWarning(
                "[zkafe::_ZkFs_EncryptStreams]* Cannot store stream %s of %s: the name is not "
                "valid UTF-8\n",
                zkplat::ShownStreamName(stream.name), sourcePath);
            continue;
        }
        std::vector<uint8_t> plain, container;
        if (!zkplat::ReadNamedStream(source.fd(), stream.name, &plain) ||
            !_ZkFs_EncryptStreamContainer(plain, ctx, &container) ||
            !zkplat::WriteNamedStream(target.fd(), stream.name, container)) {
            ZkFsWarning("[zkafe::_ZkFs_EncryptStreams]* Cannot store stream %s of %s. Error %d\n",
                        stream.name, sourcePath, zkplat::GetLastError());
        }
    }
}

// Writes the container of a plain file into `tempPath`, left open in *target.
ZkFsOutcome _ZkFs_EncryptFile(const std::string& sourcePath, const std::string& tempPath,
                              ZkFsEncryptCtx& ctx, IProgressSink* progress, zkplat::File* target,
                              bool* created) {
    zkplat::File source;
    if (!OpenPlainSource(sourcePath, &source)) return ZkFsOutcome::kFailed;
    uint64_t size = 0;
    if (!zkplat::GetFileAttributesOf(source.fd(), zkplat::NameOf(sourcePath), &ctx.attributes) ||
        !source.Size(&size)) {
        ReportError("[zkafe::_ZkFs_EncryptFile]* Cannot Get Attributes of Source File. Error %d",
                    zkplat::GetLastError());
        return ZkFsOutcome::kFailed;
    }
    // The temporary is made only where no file stands (not even the source), without a
    // look at its name first: that look would wait for the folder's lock behind every
    // other file being made there.
    if (!target->CreateReplacing(tempPath)) {
        ReportError("[zkafe::_ZkFs_CreateFile]* Cannot create file %s. Error %d", tempPath,
                    zkplat::GetLastError());
        return ZkFsOutcome::kFailed;
    }
    *created = true;
    ZkFsSink sink = ZkFsSink::OfFile(*target);
    const ZkFsOutcome outcome = WriteContainer(ZkFsSource::OfFile(source, size), sink, ctx, false,
                                               progress, sourcePath.c_str());
    if (outcome == ZkFsOutcome::kDone) EncryptNamedStreams(source, *target, ctx, sourcePath);
    return outcome;
}

// Writes the container beside the target and renames it into place; removes the
// temporary on any failure or cancellation.
int EncryptAndReplace(const std::string& sourcePath, const std::string& targetPath,
                      ZkFsEncryptCtx& ctx, IProgressSink* progress, bool reEncrypt) {
    const std::string tempPath = TemporaryFor(targetPath);
    zkplat::File target;
    bool created = false;
    const ZkFsOutcome outcome =
        _ZkFs_EncryptFile(sourcePath, tempPath, ctx, progress, &target, &created);
    if (outcome == ZkFsOutcome::kDone) {
        if (CompleteReplacement(target, tempPath, targetPath,
                                reEncrypt ? "ZkFsReEncryptFile" : "ZkFsEncryptFile")) {
            return 1;
        }
        const uint32_t error = zkplat::GetLastError();
        if (reEncrypt) {
            ReportError(
                "[zkafe::ZkFsReEncryptFile]* Failed to replace destination file: \"%s\" with "
                "\"%s\" file. Error %d",
                targetPath, tempPath, error);
        } else {
            ReportError(
                "[zkafe::ZkFsEncryptFile]* Failed to replace destination file: \"%s\" with "
                "\"%s\" file. Error %d",
                targetPath, tempPath, error);
        }
    }
    target.Close();
    if (created) zkplat::RemoveFileIfPresent(tempPath);
    return 0;
}

// Encrypts the plain file's ACI stream as a stream container into the context.
void EmbedAciStream(const std::string& sourcePath, ZkFsEncryptCtx& ctx) {
    ctx.aciContainer.clear();
    zkplat::File source;
    if (!source.OpenRead(sourcePath)) return;
    std::vector<uint8_t> plain, container;
    if (!zkplat::ReadNamedStream(source.fd(), kAciStreamName, &plain)) return;
    ZkFsSink sink = ZkFsSink::OfMemory(&container, kZkFsAciContainerLimit);
    if (WriteContainer(ZkFsSource::OfMemory(plain), sink, ctx, true, nullptr, sourcePath.c_str()) !=
        ZkFsOutcome::kDone) {
        return;
    }
    ctx.aciContainer = std::move(container);
}

// Carries section 9 of an existing container over into the context.
void _ZkFs_CopyEmbededAciStreamFromFile(const ZkFsSource& container, const std::string& path,
                                        ZkFsEncryptCtx& ctx) {
    ZkFsHeader header;
    if (!_ZkFs_ReadFSHeader(container, &header, path.c_str())) return;
    ZkFsSectionRecord record;
    if (!FindSection(container, kSectionAci, header.sectionCount, &record) ||
        record.dataLength == 0) {
        return;
    }
    if (record.dataLength > kZkFsAciContainerLimit) {
        ReportError(
            "[zkafe::_ZkFs_CopyEmbededAciStreamFromFile]* Cannot Read Stream Data. Error %d\n",
            zkplat::kErrorInvalidData);
        return;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(record.dataLength);
    } catch (const std::bad_alloc&) {
        ReportError(
            "[zkafe::_ZkFs_CopyEmbededAciStreamFromFile]* Failed to Allocate ZkCiStream Buffer. "
            "Error %d\n",
            zkplat::kErrorNotEnoughMemory);
        return;
    }
    if (!container.ReadExact(record.dataOffset, bytes.data(), bytes.size())) {
        ReportError(
            "[zkafe::_ZkFs_CopyEmbededAciStreamFromFile]* Cannot Read Stream Data. Error %d\n",
            zkplat::GetLastError());
        return;
    }
    ctx.aciContainer = std::move(bytes);
}

}  // namespace

ZkFsEncryptCtx::ZkFsEncryptCtx() {
    std::memcpy(header.magic, kZkFsMagic, 8);
    header.version = kZkFsVersion;
    FreshGuid(header.containerId);
}

uint32_t ZkFsEncryptCtx::SetDtFileHeader(std::span<const uint8_t> bytes, IKeyProvider* provider) {
    dtFileHeader.assign(bytes.begin(), bytes.end());
    dataContext.reset();
    const auto cipherHeader = FindCipherHeader(dtFileHeader);
    const uint32_t status = cipherHeader
                                ? _GetAfeStreamCipherInfoPtr(*cipherHeader, &dataContext, provider)
                                : kStatusInvalidParameter;
    if (status != 0) {
        ReportError("[zkafe::ZkFsEncryptCtx::SetDtFileHeader]* Cannot _GetAfeStreamCipherInfoPtr");
        dataContext.reset();
        return status;
    }
    if (!dataContext) {
        ReportError(
            "[zkafe::ZkFsEncryptCtx::SetDtFileHeader]* _GetAfeStreamCipherInfoPtr did not set "
            "CipherInfo");
        return zkplat::kEUnexpected;
    }
    return 0;
}

uint32_t FileContainerDataOffset(uint32_t aciLength) {
    if (aciLength <= kZkFsAciInlineLimit) return kZkFsFileDataOffset;
    // Rounded up to whole units so that the container keeps its size rule.
    return static_cast<uint32_t>(RoundUp(static_cast<uint64_t>(aciLength) + 4079, kZkFsUnitSize));
}

uint64_t ZkFsFileContainerSize(uint64_t plainSize, uint32_t aciContainerLength) {
    // The sections never reach past the data offset of a file container's layout.
    return FileContainerDataOffset(aciContainerLength) + RoundUp(plainSize, kZkFsUnitSize) +
           kZkFsTrailerSize;
}

uint64_t ZkFsStreamContainerSize(uint64_t streamSize) {
    return kZkFsStreamDataOffset + RoundUp(streamSize, kZkFsUnitSize) + kZkFsTrailerSize;
}

ZkFsOutcome _ZkFs_WriteData(const ZkFsSource& source, ZkFsSink& sink, uint64_t dataOffset,
                            AfeDataContext* context, IProgressSink* progress, uint64_t total,
                            const char* name, uint64_t* plainBytes) {
    *plainBytes = 0;
    const uint64_t size = source.Size();
    if (size == 0) return ZkFsOutcome::kDone;
    const uint64_t units = (size + kZkFsUnitSize - 1) / kZkFsUnitSize;
    const size_t batchBytes =
        static_cast<size_t>(std::min<uint64_t>(kZkFsBatchUnits, units) * kZkFsUnitSize);

    // What one part of a batch found: the plain bytes read (the rest of its last unit is
    // zero) and its first failure.
    struct Part {
        size_t got = 0;
        bool readFailed = false;
        uint32_t readError = 0;
        uint32_t status = 0;
        size_t failedUnit = 0;  // within the part
    };
    struct Batch {
        std::vector<uint8_t> bytes;  // plain bytes, encrypted in place
        std::vector<Part> parts;
        uint64_t offset = 0;  // of its first plain byte in the source
        size_t want = 0;
    };
    Batch batches[2];
    batches[0].bytes.resize(batchBytes);
    if (units > kZkFsBatchUnits) batches[1].bytes.resize(batchBytes);
    // Declared after the buffers: a batch still running ends before they go.
    UnitPool pool(context, UnitPool::WorkersFor(units));

    const auto launch = [&](Batch& batch, uint64_t offset) {
        batch.offset = offset;
        batch.want = static_cast<size_t>(std::min<uint64_t>(batchBytes, size - offset));
        batch.parts.assign((batch.want + kPartBytes - 1) / kPartBytes, Part{});
        pool.Start(batch.parts.size(), [&source, &batch](AfeDataContext* ctx, size_t index) {
            Part& part = batch.parts[index];
            const size_t at = index * kPartBytes;
            uint8_t* bytes = batch.bytes.data() + at;
            const size_t want = std::min(kPartBytes, batch.want - at);
            if (!source.ReadAt(batch.offset + at, bytes, want, &part.got)) {
                part.readFailed = true;
                part.readError = zkplat::GetLastError();
                return;
            }
            const size_t partUnits = (part.got + kZkFsUnitSize - 1) / kZkFsUnitSize;
            std::fill(bytes + part.got, bytes + partUnits * kZkFsUnitSize, 0);
            part.status =
                AFE_EncryptUnits(ctx, bytes, bytes, partUnits, kZkFsUnitSize, &part.failedUnit);
        });
    };

    uint64_t processed = 0;
    uint64_t unitsWritten = 0;
    size_t current = 0;
    launch(batches[current], 0);
    pool.Wait();
    for (;;) {
        Batch& batch = batches[current];
        // The units of the batch that stand, in file order, and what ends the data after
        // them: a failure, or the end of the source (a short read: the file shrank).
        enum class End { kNone, kEndOfData, kReadFailed, kEncryptFailed } end = End::kNone;
        const Part* failed = nullptr;
        size_t goodBytes = 0;
        size_t goodUnits = 0;
        for (size_t p = 0; p < batch.parts.size() && end == End::kNone; ++p) {
            const Part& part = batch.parts[p];
            const size_t want = std::min(kPartBytes, batch.want - p * kPartBytes);
            if (part.readFailed) {
                end = End::kReadFailed;
                failed = &part;
            } else if (part.status != 0) {
                end = End::kEncryptFailed;
                failed = &part;
                goodUnits += part.failedUnit;
                goodBytes += std::min(part.got, part.failedUnit * kZkFsUnitSize);
            } else {
                goodUnits += (part.got + kZkFsUnitSize - 1) / kZkFsUnitSize;
                goodBytes += part.got;
                if (part.got < want) end = End::kEndOfData;
            }
        }
        const uint64_t next = batch.offset + batch.want;
        if (end == End::kNone && next >= size) end = End::kEndOfData;
        // The next batch is read and encrypted while this one is written.
        if (end == End::kNone) launch(batches[1 - current], next);

        // Progress is reported per unit after its unit is written. A batch that cannot be
        // written at once goes again unit by unit, so that the unit that fails is the one
        // reported, after the progress of the units before it.
        const uint64_t at = dataOffset + unitsWritten * kZkFsUnitSize;
        const bool whole =
            goodUnits == 0 || sink.TryWriteAt(at, batch.bytes.data(), goodUnits * kZkFsUnitSize);
        for (size_t u = 0; u < goodUnits; ++u) {
            if (!whole && !sink.WriteAt(at + u * kZkFsUnitSize,
                                        batch.bytes.data() + u * kZkFsUnitSize, kZkFsUnitSize)) {
                return ZkFsOutcome::kFailed;
            }
            processed += std::min<uint64_t>(kZkFsUnitSize, goodBytes - u * kZkFsUnitSize);
            if (progress != nullptr &&
                progress->ProgressRoutine(static_cast<uint32_t>(total),
                                          static_cast<uint32_t>(total >> 32),
                                          static_cast<uint32_t>(processed),
                                          static_cast<uint32_t>(processed >> 32), name) == 1) {
                return ZkFsOutcome::kCancelled;
            }
        }
        unitsWritten += goodUnits;
        *plainBytes = processed;

        switch (end) {
            case End::kReadFailed:
                zkplat::SetLastError(failed->readError);
                ReportError("[zkafe::_ZkFs_WriteData]* Cannot read. Error %d\n", failed->readError);
                return ZkFsOutcome::kFailed;
            case End::kEncryptFailed:
                ReportError("[zkafe::_ZkFs_WriteData]* Encryption failed. Error %d\n",
                            failed->status);
                return ZkFsOutcome::kFailed;
            case End::kEndOfData:
                // A source that ends before the size taken at the start was cut short while
                // it was read: its container would hold neither the old file nor the new.
                if (processed < size) {
                    zkplat::SetLastError(zkplat::kErrorHandleEof);
                    ReportError(
                        "[zkafe::_ZkFs_WriteData]* End of File Reached in File %s. Actual "
                        "Length:%I64d Expected Length:%I64d\n",
                        name, processed, size);
                    return ZkFsOutcome::kFailed;
                }
                return ZkFsOutcome::kDone;
            case End::kNone:
                break;
        }
        pool.Wait();
        current = 1 - current;
    }
}

bool _ZkFs_EncryptStreamContainer(std::span<const uint8_t> plain, ZkFsEncryptCtx& ctx,
                                  std::vector<uint8_t>* container) {
    container->clear();
    ZkFsSink sink = ZkFsSink::OfMemory(container, zkplat::kMaxNamedStreamSize);
    return WriteContainer(ZkFsSource::OfMemory(plain), sink, ctx, true, nullptr, "") ==
           ZkFsOutcome::kDone;
}

int ZkFsEncryptFile(const char* source, const char* target, const char* password,
                    const char* accountId, IProgressSink* progress, IKeyProvider* provider,
                    bool embedAci) {
    if (source == nullptr || *source == '\0' || target == nullptr || *target == '\0') return 0;
    try {
        ZkFsEncryptCtx ctx;
        if (password != nullptr) AddPassword(password);
        std::vector<uint8_t> dtFileHeader;
        const uint32_t status =
            accountId != nullptr ? CreateAccessDtFileHeader(password, accountId, 16, &dtFileHeader)
                                 : CreateDtFileHeader(password, &dtFileHeader);
        if (status != 0 || dtFileHeader.empty()) return 0;
        if (ctx.SetDtFileHeader(dtFileHeader, provider) != 0) return 0;
        if (embedAci) EmbedAciStream(source, ctx);
        return EncryptAndReplace(source, target, ctx, progress, false);
    } catch (...) {
        zkplat::SetLastError(zkplat::kErrorNotEnoughMemory);
        return 0;
    }
}

int ZkFsReEncryptFile(const char* plainSource, const char* container, IProgressSink* progress,
                      IKeyProvider* provider) {
    if (plainSource == nullptr || *plainSource == '\0' || container == nullptr ||
        *container == '\0') {
        return 0;
    }
    try {
        zkplat::File file;
        if (!file.OpenRead(container)) {
            OpenFail(container);
            return 0;
        }
        ZkFsHeader header;
        uint64_t size = 0;
        if (!_ZkFs_TryGetHeader(file, &header) || !file.Size(&size)) return 0;
        const ZkFsSource source = ZkFsSource::OfFile(file, size);
        std::vector<uint8_t> dtFileHeader;
        if (!ReadDtFileHeader(&dtFileHeader, source, header.sectionCount)) return 0;

        ZkFsEncryptCtx ctx;
        if (ctx.SetDtFileHeader(dtFileHeader, provider) != 0) return 0;
        _ZkFs_CopyEmbededAciStreamFromFile(source, container, ctx);
        file.Close();
        return EncryptAndReplace(plainSource, container, ctx, progress, true);
    } catch (...) {
        zkplat::SetLastError(zkplat::kErrorNotEnoughMemory);
        return 0;
    }
}

}  // namespace zkafe
