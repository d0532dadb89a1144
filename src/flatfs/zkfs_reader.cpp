// The flat container reader: decryption of a container with its embedded ACI stream, its
// named streams and its attributes, and the probes the rest of the program asks. The
// output is written into a temporary beside its target and renamed into place only when
// complete: a failed or cancelled decryption leaves no output and an old target as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/replace.h"
#include "engine/unit_pool.h"
#include "flatfs/zkfs_internal.h"
#include "platform/streams.h"
#include "platform/text.h"
#include "platform/winerror.h"

namespace zkafe {

namespace {

constexpr size_t kMaxStreamEntryNameBytes = 520;
// The start of a container that decryption reads at once: a container of a small file
// (16 KiB) whole.
constexpr size_t kDecryptPrefixBytes = 64 * 1024;

uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void LogOpenFailure(const std::string& path) {
    ReportError("[zkafe::_ZkFs_OpenFile]* Cannot open file %s. Error %d\n", path,
                zkplat::GetLastError());
}

// Decrypts one stream container (a data source whose key is that of the file container)
// into memory that fits one xattr value.
ZkFsOutcome DecryptStreamContainer(const ZkFsSource& data, const ZkFsSource& headerSource,
                                   const std::string& name, IProgressSink* progress,
                                   IKeyProvider* provider, std::vector<uint8_t>* plain) {
    ZkFsDecryptCtx ctx;
    if (!ctx.Initialize(data, headerSource, name.c_str(), provider)) {
        zkplat::SetLastError(zkplat::kErrorInvalidData);
        return ZkFsOutcome::kFailed;
    }
    ZkFsSink sink = ZkFsSink::OfMemory(plain, zkplat::kMaxNamedStreamSize);
    return _ZkFs_DecryptData(data, sink, ctx.header, ctx.dataContext.get(), progress, name.c_str());
}

// Section 9 restored as the ACI stream of the output, where the output's volume keeps
// named streams.
ZkFsOutcome _ZkFs_DecryptAciStream(const ZkFsSource& container, uint32_t sectionCount,
                                   const zkplat::File& target, const std::string& targetPath,
                                   const std::string& containerPath, IProgressSink* progress,
                                   IKeyProvider* provider) {
    ZkFsSectionRecord record;
    if (!zkplat::FileKeepsNamedStreams(target.fd()) ||
        !FindSection(container, kSectionAci, sectionCount, &record) || record.dataLength == 0) {
        return ZkFsOutcome::kDone;
    }
    if (record.dataLength > kZkFsAciContainerLimit) {
        ZkFsWarning("[zkafe::_ZkFs_DecryptAciStream]* Cannot restore stream %s on %s. Error %d\n",
                    kAciStreamName, targetPath, zkplat::kErrorInvalidData);
        return ZkFsOutcome::kDone;
    }
    const ZkFsSource embedded = container.Window(record.dataOffset, record.dataLength);
    std::vector<uint8_t> plain;
    const ZkFsOutcome outcome =
        DecryptStreamContainer(embedded, container, containerPath, progress, provider, &plain);
    if (outcome == ZkFsOutcome::kCancelled) return outcome;
    if (outcome != ZkFsOutcome::kDone ||
        !zkplat::WriteNamedStream(target.fd(), kAciStreamName, plain)) {
        ZkFsWarning("[zkafe::_ZkFs_DecryptAciStream]* Cannot restore stream %s on %s. Error %d\n",
                    kAciStreamName, targetPath, zkplat::GetLastError());
    }
    return ZkFsOutcome::kDone;
}

// The container's named streams (each a stream container) restored as named streams of
// the output. A stream that cannot be restored is a warning; only a cancellation stops.
ZkFsOutcome _ZkFs_DecryptStreams(const zkplat::File& containerFile, const ZkFsSource& container,
                                 const zkplat::File& target, const std::string& containerPath,
                                 const std::string& targetPath, IProgressSink* progress,
                                 IKeyProvider* provider) {
    std::vector<zkplat::NamedStream> streams;
    if (!zkplat::ListNamedStreams(containerFile.fd(), &streams)) return ZkFsOutcome::kDone;
    for (const zkplat::NamedStream& stream : streams) {
        const std::string entry = ":" + stream.name + ":$DATA";
        if (zkplat::Utf8ToUtf16(entry).size() * 2 >= kMaxStreamEntryNameBytes) continue;
        const std::string sourceName = containerPath + entry;
        std::vector<uint8_t> stored, plain;
        ZkFsOutcome outcome = ZkFsOutcome::kFailed;
        if (zkplat::ReadNamedStream(containerFile.fd(), stream.name, &stored)) {
            outcome = DecryptStreamContainer(ZkFsSource::OfMemory(stored), container, sourceName,
                                             progress, provider, &plain);
        }
        if (outcome == ZkFsOutcome::kCancelled) return outcome;
        if (outcome != ZkFsOutcome::kDone ||
            !zkplat::WriteNamedStream(target.fd(), stream.name, plain)) {
            ZkFsWarning("[zkafe::_ZkFs_DecryptStreams]* Cannot restore stream %s on %s. Error %d\n",
                        stream.name, targetPath, zkplat::GetLastError());
        }
    }
    return ZkFsOutcome::kDone;
}

// Section 5: the plain file's attribute bits, restored on the output.
void RestoreAttributes(const ZkFsSource& container, uint32_t sectionCount,
                       const zkplat::File& target) {
    ZkFsSectionRecord record;
    uint8_t raw[4];
    if (!FindSection(container, kSectionAttributes, sectionCount, &record) ||
        record.dataLength < sizeof raw ||
        !container.ReadExact(record.dataOffset, raw, sizeof raw)) {
        return;
    }
    zkplat::SetFileAttributesOf(target.fd(), GetU32(raw));
}

// Bytes of a container's start read at once when it is probed: the header and the sections
// before the data lie within them.
constexpr size_t kProbeBytes = 8192;
// The quiet probe of a folder listing reads one page: the sections up to the DT file
// header's lie within it in the containers the writer makes, and the rest is read from the
// file where they do not. Most files it meets in a folder of layered containers are no flat
// container: the fewer bytes it copies for them the better.
constexpr size_t kQuietProbeBytes = 4096;

// _ZkFs_TryGetHeaderWithPrefix without its messages, for a file of a known length: the same
// tests in the same order, for a caller that asks every file of a folder and expects most to
// be no container.
int TryGetHeaderQuietly(const zkplat::File& file, ZkFsHeader* header, uint8_t* raw, size_t capacity,
                        size_t* got, uint64_t size) {
    *got = 0;
    if (size % 512 != kZkFsTrailerSize) return 0;
    if (!file.ReadAt(0, raw, capacity, got) || *got < kZkFsHeaderSize ||
        std::memcmp(raw, kZkFsMagic, 8) != 0) {
        return 0;
    }
    *header = ZkFsHeader::Parse(raw);
    return 1;
}

// Recognises an open container from one read of its start (0, with the messages of
// _ZkFs_TryGetHeader unless quiet, when it is none) and reads its DT file header and cipher
// header from what was read: *dtRead and *cipherFound tell how far that went.
// quietSize: for the quiet probe, the file's length as the caller knows it.
int ReadContainerStart(const zkplat::File& file, ZkFsHeader* header,
                       std::vector<uint8_t>* dtFileHeader, std::span<const uint8_t>* cipherHeader,
                       bool* dtRead, bool* cipherFound,
                       std::optional<uint64_t> quietSize = std::nullopt) {
    *dtRead = *cipherFound = false;
    uint8_t prefix[kProbeBytes];
    size_t got = 0;
    uint64_t size = 0;
    if (quietSize) {
        size = *quietSize;
        if (!TryGetHeaderQuietly(file, header, prefix, kQuietProbeBytes, &got, size)) return 0;
    } else if (!_ZkFs_TryGetHeaderWithPrefix(file, header, prefix, sizeof prefix, &got, &size)) {
        return 0;
    }
    const ZkFsSource source = ZkFsSource::OfFileWithPrefix(file, size, std::span(prefix, got));
    if (!ReadDtFileHeader(dtFileHeader, source, header->sectionCount)) return 1;
    *dtRead = true;
    const auto found = FindCipherHeader(*dtFileHeader);
    if (!found) return 1;
    *cipherHeader = *found;
    *cipherFound = true;
    return 1;
}

bool OpenForProbe(const char* path, zkplat::File* file) {
    if (file->OpenRead(path)) return true;
    LogOpenFailure(path);
    return false;
}

// Decrypts the open container of size bytes whose first bytes (prefix, of at most
// kDecryptPrefixBytes; fewer or none when that read failed) were read already.
int DecryptOpenFile(const zkplat::File& containerFile, uint64_t size,
                    std::span<const uint8_t> prefix, const std::string& containerPath,
                    const std::string& targetPath, const char* password, IProgressSink* progress,
                    IKeyProvider* provider) {
    const std::string tempPath = TemporaryFor(targetPath);
    zkplat::File target;
    // Plain data: private to the user. The temporary is made only where no file stands (so
    // never over the container), without a look at its name first.
    if (target.CreateReplacing(tempPath, 0600)) {
        zkplat::SetLastError(zkplat::kErrorSuccess);
    }
    if (!target.IsOpen()) {
        ReportError("[zkafe::_ZkFs_CreateFile]* Cannot create file %s. Error %d", tempPath,
                    zkplat::GetLastError());
        return 0;
    }

    const ZkFsSource container = ZkFsSource::OfFileWithPrefix(containerFile, size, prefix);
    const auto decrypt = [&]() -> bool {
        if (password != nullptr) AddPassword(password);
        ZkFsDecryptCtx ctx;
        if (!ctx.Initialize(container, container, containerPath.c_str(), provider)) return false;
        ZkFsSink sink = ZkFsSink::OfFile(target);
        if (_ZkFs_DecryptData(container, sink, ctx.header, ctx.dataContext.get(), progress,
                              containerPath.c_str()) != ZkFsOutcome::kDone) {
            return false;
        }
        if (_ZkFs_DecryptAciStream(container, ctx.header.sectionCount, target, targetPath,
                                   containerPath, progress, provider) == ZkFsOutcome::kCancelled ||
            _ZkFs_DecryptStreams(containerFile, container, target, containerPath, targetPath,
                                 progress, provider) == ZkFsOutcome::kCancelled) {
            return false;
        }
        // Last: a read-only output takes no more streams.
        RestoreAttributes(container, ctx.header.sectionCount, target);
        if (CompleteReplacement(target, tempPath, targetPath, "ZkFsDecryptFile")) return true;
        ReportError(
            "[zkafe::ZkFsDecryptFile]* Failed to replace destination file: \"%s\" with \"%s\" "
            "file. Error %d",
            targetPath, tempPath, zkplat::GetLastError());
        return false;
    };
    if (decrypt()) return 1;
    target.Close();
    zkplat::RemoveFileIfPresent(tempPath);
    return 0;
}

// The start of a container that decryption reads at once, in one read: the header, the
// walks of the section chain, the trailer and the data inside it then cost no further
// calls. Where that read fails, *got is 0 and the reads on demand meet the error and report
// it.
void ReadDecryptPrefix(const zkplat::File& file, uint64_t size, std::vector<uint8_t>* prefix,
                       size_t* got) {
    prefix->resize(static_cast<size_t>(std::min<uint64_t>(size, kDecryptPrefixBytes)));
    *got = 0;
    if (!prefix->empty() && !file.ReadAt(0, prefix->data(), prefix->size(), got)) *got = 0;
}

int DecryptFile(const std::string& containerPath, const std::string& targetPath,
                const char* password, IProgressSink* progress, IKeyProvider* provider) {
    zkplat::File containerFile;
    uint64_t size = 0;
    if (!containerFile.OpenRead(containerPath) || !containerFile.Size(&size)) {
        const uint32_t error = zkplat::GetLastError();
        LogOpenFailure(containerPath);
        ReportError("[zkafe::_ZkFs_DecryptStream]* Failed to open source stream: \"%s\". Error %d",
                    containerPath, error);
        return 0;
    }
    std::vector<uint8_t> prefix;
    size_t got = 0;
    ReadDecryptPrefix(containerFile, size, &prefix, &got);
    return DecryptOpenFile(containerFile, size, std::span(prefix.data(), got), containerPath,
                           targetPath, password, progress, provider);
}

}  // namespace

bool ZkFsDecryptCtx::Initialize(const ZkFsSource& dataSource, const ZkFsSource& headerSource,
                                const char* name, IKeyProvider* provider) {
    dataContext.reset();
    if (!_ZkFs_ReadFSHeader(dataSource, &header, name)) return false;
    if (!ReadDtFileHeader(&dtFileHeader, headerSource, header.sectionCount)) {
        ReportError(
            "[zkafe::ZkFsDecryptCtx::Initialize]* Cannot Get File Encryption Information.\nFile "
            "%s\n",
            name);
        return false;
    }
    const auto cipherHeader = FindCipherHeader(dtFileHeader);
    uint32_t status = cipherHeader
                          ? _GetAfeStreamCipherInfoPtr(*cipherHeader, &dataContext, provider)
                          : kStatusInvalidParameter;
    if (status == 0 && !dataContext) status = zkplat::kEUnexpected;
    if (status != 0) {
        ReportError(
            "[zkafe::_ZkFs_GetStreamCipherInfo]* Cannot _GetAfeStreamCipherInfoPtr. Error: 0x%08x",
            status);
        dataContext.reset();
        return false;
    }
    return true;
}

ZkFsOutcome _ZkFs_DecryptData(const ZkFsSource& source, ZkFsSink& sink, const ZkFsHeader& header,
                              AfeDataContext* context, IProgressSink* progress, const char* name) {
    const uint64_t size = header.originalSize;
    const uint64_t dataOffset = header.dataOffset;
    // Everything the data needs must be there before a byte is written: the data beyond
    // the sections on a multiple of 512, every unit of the original size, the trailer.
    const auto damaged = [] {
        zkplat::SetLastError(zkplat::kErrorInvalidData);
        return ZkFsOutcome::kFailed;
    };
    if (dataOffset == 0 || dataOffset % 512 != 0 ||
        dataOffset < SectionChainEnd(source, header.sectionCount) || size > source.Size()) {
        return damaged();
    }
    const uint64_t units = (size + kZkFsUnitSize - 1) / kZkFsUnitSize;
    const uint64_t dataEnd = dataOffset + units * kZkFsUnitSize;
    char trailer[kZkFsTrailerSize];
    if (dataEnd > source.Size() || source.Size() - dataEnd < kZkFsTrailerSize ||
        !source.ReadExact(dataEnd, trailer, sizeof trailer) ||
        std::memcmp(trailer, kZkFsTrailer, kZkFsTrailerSize) != 0) {
        return damaged();
    }

    if (units == 0) return ZkFsOutcome::kDone;

    // What one part of a batch found: its first failure, or a file that shrank meanwhile.
    struct Part {
        bool readFailed = false;
        bool shortRead = false;
        uint32_t readError = 0;
        uint32_t status = 0;
        size_t failedUnit = 0;  // within the part
    };
    struct Batch {
        std::vector<uint8_t> bytes;  // ciphertext, decrypted in place
        std::vector<Part> parts;
        uint64_t unit = 0;  // its first unit
        size_t units = 0;
    };
    const auto batchUnits = static_cast<size_t>(std::min<uint64_t>(kZkFsBatchUnits, units));
    Batch batches[2];
    batches[0].bytes.resize(batchUnits * kZkFsUnitSize);
    if (units > kZkFsBatchUnits) batches[1].bytes.resize(batchUnits * kZkFsUnitSize);
    // Declared after the buffers: a batch still running ends before they go.
    UnitPool pool(context, UnitPool::WorkersFor(units));

    const auto launch = [&](Batch& batch, uint64_t first) {
        batch.unit = first;
        batch.units = static_cast<size_t>(std::min<uint64_t>(batchUnits, units - first));
        batch.parts.assign((batch.units + kZkFsPartUnits - 1) / kZkFsPartUnits, Part{});
        pool.Start(
            batch.parts.size(), [&source, &batch, dataOffset](AfeDataContext* ctx, size_t index) {
                Part& part = batch.parts[index];
                const size_t firstUnit = index * kZkFsPartUnits;
                const size_t partUnits = std::min<size_t>(kZkFsPartUnits, batch.units - firstUnit);
                uint8_t* bytes = batch.bytes.data() + firstUnit * kZkFsUnitSize;
                size_t got = 0;
                if (!source.ReadAt(dataOffset + (batch.unit + firstUnit) * kZkFsUnitSize, bytes,
                                   partUnits * kZkFsUnitSize, &got)) {
                    part.readFailed = true;
                    part.readError = zkplat::GetLastError();
                    return;
                }
                if (got != partUnits * kZkFsUnitSize) {
                    part.shortRead = true;
                    return;
                }
                part.status =
                    AFE_DecryptUnits(ctx, bytes, bytes, partUnits, kZkFsUnitSize, &part.failedUnit);
            });
    };

    uint64_t processed = 0;
    size_t current = 0;
    launch(batches[current], 0);
    pool.Wait();
    for (;;) {
        Batch& batch = batches[current];
        // The units of the batch that stand, in file order, and what ends the data after
        // them.
        enum class End { kNone, kEndOfData, kReadFailed, kShrank, kDecryptFailed } end = End::kNone;
        const Part* failed = nullptr;
        size_t goodUnits = 0;
        for (size_t p = 0; p < batch.parts.size() && end == End::kNone; ++p) {
            const Part& part = batch.parts[p];
            failed = &part;
            if (part.readFailed) {
                end = End::kReadFailed;
            } else if (part.shortRead) {
                end = End::kShrank;
            } else if (part.status != 0) {
                end = End::kDecryptFailed;
                goodUnits += part.failedUnit;
            } else {
                goodUnits += std::min<size_t>(kZkFsPartUnits, batch.units - p * kZkFsPartUnits);
            }
        }
        const uint64_t next = batch.unit + batch.units;
        if (end == End::kNone && next >= units) end = End::kEndOfData;
        // The next batch is read and decrypted while this one is written.
        if (end == End::kNone) launch(batches[1 - current], next);

        // Progress is reported per unit after its unit is written. A batch that cannot be
        // written at once goes again unit by unit, so that the unit that fails is the one
        // reported, after the progress of the units before it.
        const uint64_t plainOffset = batch.unit * kZkFsUnitSize;
        const auto keep = [&](size_t from, size_t count) {
            const uint64_t offset = plainOffset + from * kZkFsUnitSize;
            return static_cast<size_t>(
                std::min<uint64_t>(count * kZkFsUnitSize, size - std::min(size, offset)));
        };
        const bool whole =
            goodUnits == 0 || sink.TryWriteAt(plainOffset, batch.bytes.data(), keep(0, goodUnits));
        for (size_t u = 0; u < goodUnits; ++u) {
            if (!whole && !sink.WriteAt(plainOffset + u * kZkFsUnitSize,
                                        batch.bytes.data() + u * kZkFsUnitSize, keep(u, 1))) {
                return ZkFsOutcome::kFailed;
            }
            processed += kZkFsUnitSize;
            if (progress != nullptr &&
                progress->ProgressRoutine(static_cast<uint32_t>(size),
                                          static_cast<uint32_t>(size >> 32),
                                          static_cast<uint32_t>(processed),
                                          static_cast<uint32_t>(processed >> 32), name) == 1) {
                return ZkFsOutcome::kCancelled;
            }
        }

        switch (end) {
            case End::kReadFailed:
                zkplat::SetLastError(failed->readError);
                ReportError("[zkafe::_ZkFs_DecryptStream]* Cannot read. Error %d\n",
                            failed->readError);
                return ZkFsOutcome::kFailed;
            case End::kShrank:
                // The container was cut short while it was read.
                ReportError("[zkafe::_ZkFs_DecryptStream]* Cannot read. Error %d\n",
                            zkplat::kErrorHandleEof);
                return damaged();
            case End::kDecryptFailed:
                ReportError("[zkafe::_ZkFs_DecryptStream]* Decryption failed. Error %d\n",
                            failed->status);
                return ZkFsOutcome::kFailed;
            case End::kEndOfData:
                return ZkFsOutcome::kDone;
            case End::kNone:
                break;
        }
        pool.Wait();
        current = 1 - current;
    }
}

int ZkFsDecryptFile(const char* container, const char* target, const char* password,
                    IProgressSink* progress, IKeyProvider* provider, bool shareForWriting) {
    // Reading never locks other users out on this platform, so the share flag asks nothing.
    (void)shareForWriting;
    if (container == nullptr || *container == '\0' || target == nullptr || *target == '\0') {
        return 0;
    }
    try {
        return DecryptFile(container, target, password, progress, provider);
    } catch (...) {
        zkplat::SetLastError(zkplat::kErrorNotEnoughMemory);
        return 0;
    }
}

int IsZkFsFile(const char* path, bool* hasPassword, uint16_t* algorithmCode) {
    if (path == nullptr) return 0;
    try {
        zkplat::File file;
        if (!OpenForProbe(path, &file)) return 0;
        ZkFsHeader header;
        if (hasPassword == nullptr) return _ZkFs_TryGetHeader(file, &header);
        std::vector<uint8_t> dtFileHeader;
        std::span<const uint8_t> cipherHeader;
        bool dtRead = false, cipherFound = false;
        if (!ReadContainerStart(file, &header, &dtFileHeader, &cipherHeader, &dtRead,
                                &cipherFound)) {
            return 0;
        }
        *hasPassword = false;
        if (cipherFound) {
            if (cipherHeader.size() >= afch::kZkikpm + kZkikpmRecordSize) {
                *hasPassword =
                    RecordHasPassword(cipherHeader.subspan(afch::kZkikpm, kZkikpmRecordSize));
            }
            if (algorithmCode != nullptr && cipherHeader.size() >= afch::kAlgorithm + 2) {
                *algorithmCode = static_cast<uint16_t>(cipherHeader[afch::kAlgorithm] |
                                                       cipherHeader[afch::kAlgorithm + 1] << 8);
            }
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

namespace {

// The probe of an open file (ProbeZkFsFile once it is open); quietly for a known length.
int ProbeOpenFile(const zkplat::File& file, ZkFsProbe* out, std::optional<uint64_t> quietSize) {
    ZkFsHeader header;
    std::vector<uint8_t> dtFileHeader;
    std::span<const uint8_t> cipherHeader;
    bool dtRead = false, cipherFound = false;
    if (!ReadContainerStart(file, &header, &dtFileHeader, &cipherHeader, &dtRead, &cipherFound,
                            quietSize)) {
        return 0;
    }
    if (dtRead) out->originalSize = header.originalSize;
    if (cipherFound) {
        if (cipherHeader.size() >= afch::kZkikpm + kZkikpmRecordSize) {
            out->hasPassword =
                RecordHasPassword(cipherHeader.subspan(afch::kZkikpm, kZkikpmRecordSize));
        }
        if (cipherHeader.size() >= afch::kAlgorithm + 2) {
            out->algorithmCode = static_cast<uint16_t>(cipherHeader[afch::kAlgorithm] |
                                                       cipherHeader[afch::kAlgorithm + 1] << 8);
        }
    }
    return 1;
}

// A descriptor of the caller's, handed back unclosed on every way out.
class BorrowedFile {
  public:
    explicit BorrowedFile(int fd) : file_(fd) {}
    ~BorrowedFile() { file_.Release(); }
    BorrowedFile(const BorrowedFile&) = delete;
    BorrowedFile& operator=(const BorrowedFile&) = delete;
    const zkplat::File& file() const { return file_; }

  private:
    zkplat::File file_;
};

}  // namespace

int ProbeZkFsFile(const char* path, ZkFsProbe* out) {
    if (path == nullptr || out == nullptr) return 0;
    try {
        *out = ZkFsProbe{};
        zkplat::File file;
        if (!OpenForProbe(path, &file)) return 0;
        return ProbeOpenFile(file, out, std::nullopt);
    } catch (...) {
        return 0;
    }
}

int ProbeZkFsFd(int fd, uint64_t fileSize, ZkFsProbe* out) {
    if (fd < 0 || out == nullptr) return 0;
    try {
        *out = ZkFsProbe{};
        const BorrowedFile borrowed(fd);
        return ProbeOpenFile(borrowed.file(), out, fileSize);
    } catch (...) {
        return 0;
    }
}

int IsZkFsFileEncryptedSizeValid(const char* path) {
    if (path == nullptr) return 0;
    uint64_t size = 0;
    if (!zkplat::GetFileSizeByPath(path, &size)) {
        ReportError("[zkafe::IsZkFsFileEncryptedSizeValid]* Cannot find file %s. Error %d", path,
                    zkplat::GetLastError());
        return 0;
    }
    return size % 512 == kZkFsTrailerSize ? 1 : 0;
}

int GetZkFsProtectionRecord(const char* path, uint8_t out[114]) {
    if (path == nullptr || out == nullptr) return 0;
    try {
        zkplat::File file;
        if (!OpenForProbe(path, &file)) return 0;
        ZkFsHeader header;
        std::vector<uint8_t> dtFileHeader;
        std::span<const uint8_t> cipherHeader;
        bool dtRead = false, cipherFound = false;
        if (!ReadContainerStart(file, &header, &dtFileHeader, &cipherHeader, &dtRead,
                                &cipherFound) ||
            !cipherFound || cipherHeader.size() < afch::kZkikpm + kZkikpmRecordSize) {
            return 0;
        }
        std::memcpy(out, cipherHeader.data() + afch::kZkikpm, kZkikpmRecordSize);
        return 1;
    } catch (...) {
        return 0;
    }
}

int ReadZkFsHeader(const char* path, ZkFsHeader* header, std::vector<uint8_t>* dtFileHeader) {
    if (path == nullptr) return 1;
    try {
        zkplat::File file;
        uint64_t size = 0;
        uint8_t raw[kZkFsHeaderSize];
        if (!file.OpenRead(path) || !file.Size(&size)) return 1;
        const ZkFsSource source = ZkFsSource::OfFile(file, size);
        if (!source.ReadExact(0, raw, sizeof raw) || std::memcmp(raw, kZkFsMagic, 8) != 0) return 1;
        const ZkFsHeader parsed = ZkFsHeader::Parse(raw);
        if (header != nullptr) *header = parsed;
        std::vector<uint8_t> dt;
        if (!ReadDtFileHeader(&dt, source, parsed.sectionCount)) return 2;
        if (dtFileHeader != nullptr) *dtFileHeader = std::move(dt);
        return 0;
    } catch (...) {
        return 2;
    }
}

bool EnumerateStreams(const char* path, std::vector<StreamEntry>* out) {
    if (path == nullptr || out == nullptr) return false;
    try {
        out->clear();
        zkplat::File file;
        if (!file.OpenRead(path)) return false;
        struct stat st {};
        if (fstat(file.fd(), &st) != 0) {
            zkplat::SetLastErrorFromErrno();
            return false;
        }
        std::vector<zkplat::NamedStream> streams;
        if (!zkplat::ListNamedStreams(file.fd(), &streams)) return false;
        if (!S_ISDIR(st.st_mode)) {
            out->push_back({"::$DATA", static_cast<int64_t>(st.st_size),
                            static_cast<int64_t>(st.st_blocks) * 512});
        }
        for (const zkplat::NamedStream& stream : streams) {
            const auto size = static_cast<int64_t>(stream.size);
            out->push_back({":" + stream.name + ":$DATA", size, size});
        }
        return true;
    } catch (...) {
        return false;
    }
}

int ReadZkFsStart(int fd, ZkFsStart* out) {
    if (fd < 0 || out == nullptr) return 0;
    try {
        *out = ZkFsStart{};
        const BorrowedFile borrowed(fd);
        const zkplat::File& file = borrowed.file();
        // IsZkFsFile's test on the one read that decryption takes of the start.
        out->prefix.resize(kDecryptPrefixBytes);
        size_t got = 0;
        if (!_ZkFs_TryGetHeaderWithPrefix(file, &out->header, out->prefix.data(),
                                          out->prefix.size(), &got, &out->size)) {
            out->prefix.clear();
            return 0;
        }
        out->prefix.resize(got);
        out->prefix.shrink_to_fit();
        const ZkFsSource source = ZkFsSource::OfFileWithPrefix(file, out->size, out->prefix);
        if (!ReadDtFileHeader(&out->dtFileHeader, source, out->header.sectionCount)) {
            out->dtFileHeader.clear();
            return 1;
        }
        out->probe.originalSize = out->header.originalSize;
        const auto cipherHeader = FindCipherHeader(out->dtFileHeader);
        if (!cipherHeader) return 1;
        if (cipherHeader->size() >= afch::kZkikpm + kZkikpmRecordSize) {
            const auto record = cipherHeader->subspan(afch::kZkikpm, kZkikpmRecordSize);
            out->probe.hasPassword = RecordHasPassword(record);
            std::memcpy(out->protectionRecord, record.data(), kZkikpmRecordSize);
            out->hasProtectionRecord = true;
        }
        if (cipherHeader->size() >= afch::kAlgorithm + 2) {
            out->probe.algorithmCode = static_cast<uint16_t>(
                (*cipherHeader)[afch::kAlgorithm] | (*cipherHeader)[afch::kAlgorithm + 1] << 8);
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int ZkFsDecryptStart(int fd, const ZkFsStart& start, const char* container, const char* target,
                     const char* password, IProgressSink* progress, IKeyProvider* provider) {
    if (fd < 0 || container == nullptr || *container == '\0' || target == nullptr ||
        *target == '\0') {
        return 0;
    }
    try {
        const BorrowedFile borrowed(fd);
        return DecryptOpenFile(borrowed.file(), start.size, start.prefix, container, target,
                               password, progress, provider);
    } catch (...) {
        zkplat::SetLastError(zkplat::kErrorNotEnoughMemory);
        return 0;
    }
}

bool VolumeSupportsNamedStreams(const char* path) {
    if (path == nullptr) return false;
    try {
        return zkplat::VolumeSupportsNamedStreams(path);
    } catch (...) {
        return false;
    }
}

}  // namespace zkafe
