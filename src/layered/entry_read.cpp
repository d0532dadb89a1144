// The layered format's entry points that read containers: the start-up registration, decrypt,
// re-encrypt, file information and the format probe. Output files are written beside their
// target and renamed into place only when complete.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/replace.h"
#include "engine/serverkey.h"
#include "engine/unit_pool.h"
#include "layered/entry.h"
#include "layered/reader.h"
#include "layered/transform.h"
#include "layered/writer.h"
#include "native/counted_string.h"
#include "native/file_view.h"
#include "platform/file.h"
#include "platform/streams.h"
#include "platform/text.h"
#include "platform/winerror.h"

namespace zkafe {

namespace {

using zknative::kStatusFileCorrupt;
using zknative::NTSTATUS;
using zknative::NtSuccess;

constexpr uint32_t kDecryptStep = 0x20000;
constexpr uint32_t kStatusOk = 0;

// Removes a temporary file on every way out unless it was kept.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!kept_) zkplat::RemoveFileIfPresent(path_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void Keep() { kept_ = true; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    bool kept_ = false;
};

enum class CopyResult { kDone, kFailed, kCancelled };

// Receives decrypted bytes at a stream offset; false when they cannot be written.
using ByteSink = std::function<bool(uint64_t offset, const uint8_t* data, size_t length)>;

// One step of a stream's decryption: its segments read and transformed. On failure the
// status and which call failed, for the report.
struct DecryptedStep {
    lfs::SegmentList plain;
    NTSTATUS status = kStatusOk;
    bool failed = false;
    bool transformFailed = false;
};

// Reads [done, done + request) of the stream and decrypts the segments.
void ReadAndTransform(lfs::StreamContext* stream, uint64_t done, uint32_t request,
                      DecryptedStep* step) {
    lfs::SegmentList raw;
    NTSTATUS status = lfs::LfsDllReadStreamData(stream, done, request, &raw);
    if (!NtSuccess(status) || raw.empty()) {
        step->failed = true;
        step->status = NtSuccess(status) ? zknative::kStatusUnsuccessful : status;
        return;
    }
    status = lfs::LfsDllTransformData(stream, raw, &step->plain);
    if (!NtSuccess(status) || step->plain.empty()) {
        step->failed = step->transformFailed = true;
        step->status = NtSuccess(status) ? zknative::kStatusUnsuccessful : status;
        return;
    }
    lfs::LfsDllFreeStorageSegments(stream, &raw);
}

void ReportStepFailure(const DecryptedStep& step) {
    if (step.transformFailed) {
        ReportSupportError(__LINE__, step.status, "Transform stream failed: 0x%x", step.status);
    } else {
        ReportSupportError(__LINE__, step.status, "Read stream failed: 0x%x", step.status);
    }
}

// Hands [done, done + request) of a step's segments to the sink: the part of the first
// segment before done is skipped and the last is cut at the end; a range the segments leave
// uncovered is a failed read.
bool WriteStep(const DecryptedStep& step, uint64_t done, uint32_t request, const ByteSink& sink,
               const std::string& writtenPath) {
    const uint64_t want = done + request;
    uint64_t covered = done;
    for (const lfs::StorageSegment* seg = step.plain.head(); seg && covered < want;
         seg = seg->next) {
        const uint64_t start = seg->logicalOffset;
        const uint64_t end = start + seg->length;
        if (end <= covered) continue;
        if (start > covered || !seg->buffer) break;
        const uint64_t to = std::min(end, want);
        if (to - start > seg->dataSize) break;
        if (!sink(covered, seg->buffer.get() + (covered - start),
                  static_cast<size_t>(to - covered))) {
            const uint32_t error = zkplat::GetLastError();
            ReportSupportError(__LINE__, zkplat::HResultFromWin32(error),
                               "Cannot write into [%ws]: %d", writtenPath, error);
            return false;
        }
        covered = to;
    }
    if (covered < want) {
        ReportSupportError(__LINE__, kStatusFileCorrupt, "Read stream failed: 0x%x",
                           kStatusFileCorrupt);
        return false;
    }
    return true;
}

bool ProgressCancels(IProgressSink* progress, uint64_t done, uint64_t size,
                     const std::string& containerPath) {
    return progress &&
           progress->ProgressRoutine(static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32),
                                     static_cast<uint32_t>(done), static_cast<uint32_t>(done >> 32),
                                     containerPath.c_str()) == 1;
}

// Another reader of an opened stream: the same stream opened again by its name, with a
// cipher context of its own; none when it cannot be opened.
lfs::StreamContextPtr OpenAnotherReader(const lfs::StreamContext* stream) {
    std::u16string name;
    if (!stream->file || stream->index == 0 ||
        !stream->file->StreamName(stream->index - 1, &name)) {
        return nullptr;
    }
    zknative::OwnedUnicodeString counted = zknative::OwnedUnicodeString::FromText(name);
    lfs::StreamContext* raw = nullptr;
    if (!NtSuccess(lfs::LfsDllOpenStream(stream->file, counted.str(), &raw, nullptr))) {
        return nullptr;
    }
    return lfs::StreamContextPtr(raw);
}

// Streams of at least this size are read and decrypted ahead on worker threads.
constexpr uint64_t kReadAheadBytes = uint64_t{1} << 20;
// Steps one part of a batch holds (2 MiB); two batches of two parts per stream.
constexpr size_t kStepsPerBatch = 16;

// Decrypts [0, size) of an open stream in steps of 128 KiB and hands the bytes to the sink,
// with a progress call after each step. A large stream is read and decrypted a batch of
// steps ahead on worker threads, each with a reader of the stream of its own that no other
// thread touches meanwhile, while this thread writes; the steps are taken in order with the
// same writes, reports and progress calls as one after the other.
CopyResult DecryptStream(lfs::StreamContext* stream, uint64_t size, const ByteSink& sink,
                         const std::string& writtenPath, IProgressSink* progress,
                         const std::string& containerPath) {
    const auto requestAt = [size](uint64_t done) {
        return static_cast<uint32_t>(std::min<uint64_t>(kDecryptStep, size - done));
    };
    if (size < kReadAheadBytes) {
        for (uint64_t done = 0; done < size;) {
            const uint32_t request = requestAt(done);
            DecryptedStep step;
            ReadAndTransform(stream, done, request, &step);
            if (step.failed) {
                ReportStepFailure(step);
                return CopyResult::kFailed;
            }
            if (!WriteStep(step, done, request, sink, writtenPath)) return CopyResult::kFailed;
            lfs::LfsDllFreeStorageSegments(stream, &step.plain);
            done += request;
            if (ProgressCancels(progress, done, size, containerPath)) return CopyResult::kCancelled;
        }
        return CopyResult::kDone;
    }

    // A second reader of the same stream, with a cipher context of its own, takes every
    // other half of a batch; without one (it could not be opened) one reader takes all.
    lfs::StreamContextPtr second = OpenAnotherReader(stream);
    lfs::StreamContext* readers[2] = {stream, second.get()};
    const size_t parts = second ? 2 : 1;

    struct Batch {
        uint64_t first = 0;
        // Per part, its steps in order, up to and with the first that failed.
        std::vector<DecryptedStep> parts[2];
    };
    Batch batches[2];
    for (Batch& batch : batches) {
        for (auto& steps : batch.parts) steps.reserve(kStepsPerBatch);
    }
    // Declared after the readers and batches: a batch still being read ends before they go.
    UnitPool pool(nullptr, static_cast<unsigned>(parts));
    const auto launch = [&](Batch& batch, uint64_t first) {
        batch.first = first;
        for (auto& steps : batch.parts) steps.clear();
        pool.Start(parts, [&batch, &readers, size, requestAt](AfeDataContext*, size_t part) {
            std::vector<DecryptedStep>& steps = batch.parts[part];
            uint64_t done = batch.first + part * kStepsPerBatch * kDecryptStep;
            for (size_t j = 0; j < kStepsPerBatch && done < size; ++j) {
                DecryptedStep& step = steps.emplace_back();
                ReadAndTransform(readers[part], done, requestAt(done), &step);
                if (step.failed) return;
                done += requestAt(done);
            }
        });
    };

    size_t current = 0;
    launch(batches[current], 0);
    pool.Wait();
    for (;;) {
        Batch& batch = batches[current];
        // Where the next batch starts: after the last step of the last part, unless a step
        // failed (then there is none).
        bool failed = false;
        uint64_t next = batch.first;
        for (const auto& steps : batch.parts) {
            for (const DecryptedStep& step : steps) {
                failed = failed || step.failed;
                if (!failed) next += requestAt(next);
            }
        }
        if (!failed && next < size) launch(batches[1 - current], next);

        uint64_t done = batch.first;
        for (auto& steps : batch.parts) {
            for (DecryptedStep& step : steps) {
                if (step.failed) {
                    ReportStepFailure(step);
                    return CopyResult::kFailed;
                }
                const uint32_t request = requestAt(done);
                if (!WriteStep(step, done, request, sink, writtenPath)) return CopyResult::kFailed;
                lfs::LfsDllFreeStorageSegments(stream, &step.plain);
                done += request;
                if (ProgressCancels(progress, done, size, containerPath)) {
                    return CopyResult::kCancelled;
                }
            }
        }
        if (done >= size) return CopyResult::kDone;
        pool.Wait();
        current = 1 - current;
    }
}

// Opens a stream of the container and reads its size, reporting failures.
lfs::StreamContextPtr OpenStreamWithSize(lfs::FileContext* file, std::u16string_view name,
                                         uint64_t* size) {
    zknative::OwnedUnicodeString counted = zknative::OwnedUnicodeString::FromText(name);
    lfs::StreamContext* raw = nullptr;
    NTSTATUS status = lfs::LfsDllOpenStream(file, counted.str(), &raw, nullptr);
    if (!NtSuccess(status)) {
        ReportSupportError(__LINE__, status, "Open stream failed: 0x%x", status);
        return nullptr;
    }
    lfs::StreamContextPtr stream(raw);
    uint64_t dataLength = 0;
    uint64_t validDataLength = 0;
    uint64_t allocatedLength = 0;
    status =
        lfs::LfsDllGetStreamSize(stream.get(), &dataLength, &validDataLength, &allocatedLength);
    if (!NtSuccess(status)) {
        ReportSupportError(__LINE__, status, "Cannot read stream size: 0x%x", status);
        return nullptr;
    }
    *size = validDataLength;
    return stream;
}

void ReportStreamNotWritten(const std::string& name) {
    ReportSupportError(__LINE__, zknative::kStatusUnsuccessful, "Unable to write stream ");
    if (ILogger* logger = EngineLogger()) {
        // A warning: the main data stands without the stream.
        logger->LogFormat("  Warning", 50, "Unable to write stream %s",
                          zkplat::ShownStreamName(name));
    }
}

// Restores every user stream of the container as a user xattr of the output file. A stream
// that cannot be read or stored is reported and skipped; the main data stands.
void RestoreUserStreams(lfs::FileContext* file, int outputFd, const std::string& containerPath) {
    const uint32_t count = file->StreamCount();
    for (uint32_t i = 0; i < count; ++i) {
        std::u16string name;
        if (!file->StreamName(i, &name)) continue;
        // The unnamed stream is the main data; internal streams are the format's own.
        if (name.empty() || lfs::IsInternalStreamName(name)) continue;
        const std::string streamName =
            zkplat::Utf16ToUtf8(name[0] == u':' ? std::u16string_view(name).substr(1) : name);
        uint64_t size = 0;
        lfs::StreamContextPtr stream = OpenStreamWithSize(file, name, &size);
        if (!stream) continue;
        if (size > zkplat::kMaxNamedStreamSize || !zkplat::IsValidStreamName(streamName)) {
            ReportStreamNotWritten(streamName);
            continue;
        }
        std::vector<uint8_t> data(static_cast<size_t>(size));
        const ByteSink sink = [&data](uint64_t offset, const uint8_t* bytes, size_t length) {
            std::memcpy(data.data() + offset, bytes, length);
            return true;
        };
        if (DecryptStream(stream.get(), size, sink, streamName, nullptr, containerPath) !=
            CopyResult::kDone) {
            continue;
        }
        stream.reset();
        if (!zkplat::WriteNamedStream(outputFd, streamName, data)) {
            ReportStreamNotWritten(streamName);
        }
    }
}

bool IgnoredInfoStatus(NTSTATUS status) {
    return status == kStatusFileCorrupt || status == zknative::kStatusMappedFileSizeZero ||
           status == zknative::kStatusSharingViolation;
}

uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Whether a path has a ".." component, which its lexically normal full form resolves
// differently from the system when a symbolic link precedes it.
bool HasDotDotComponent(std::string_view path) {
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

uint32_t Initialize() {
    return lfs::LfsDllRegisterTransformationLibrary(&lfs::EngineTransformCharacteristics());
}

namespace {

// Decrypts the container opened as file (fullPath names it in the messages) into target.
bool DecryptOpenedFile(lfs::FileContextPtr file, const std::string& fullPath, const char* target,
                       IProgressSink* progress) {
    const std::string targetPath(target);
    TemporaryFile temporary(TemporaryFor(targetPath));
    zkplat::File output;
    if (!output.CreateReplacing(temporary.path(), 0600)) {
        const uint32_t error = zkplat::GetLastError();
        ReportSupportError(__LINE__, zkplat::HResultFromWin32(error), "Cannot create file [%s]: %d",
                           temporary.path(), error);
        return false;
    }

    {
        uint64_t size = 0;
        lfs::StreamContextPtr stream = OpenStreamWithSize(file.get(), u"", &size);
        if (!stream) return false;
        const ByteSink sink = [&output](uint64_t offset, const uint8_t* data, size_t length) {
            return output.WriteAt(offset, data, length);
        };
        if (DecryptStream(stream.get(), size, sink, targetPath, progress, fullPath) !=
            CopyResult::kDone) {
            return false;
        }
    }
    RestoreUserStreams(file.get(), output.fd(), fullPath);
    if (!CompleteReplacement(output, temporary.path(), targetPath, "LayeredDecryptFile")) {
        const uint32_t error = zkplat::GetLastError();
        ReportSupportError(__LINE__, zkplat::HResultFromWin32(error), "Cannot write into [%ws]: %d",
                           targetPath, error);
        return false;
    }
    temporary.Keep();
    return true;
}

// LayeredDecryptFile by the path, or (fd not negative) on the caller's descriptor of a
// regular file of fileSize bytes.
bool DecryptLayered(int fd, uint64_t fileSize, const char* container, const char* target,
                    IProgressSink* progress, IKeyProvider* provider, bool shareForWriting) {
    if (!container || !*container || !target || !*target) {
        ReportSupportError(__LINE__, zknative::kStatusInvalidParameter, "Invalid parameter");
        return false;
    }
    std::string fullPath;
    if (!zknative::FullPathName(container, &fullPath)) {
        ReportSupportError(__LINE__, zkplat::kEInvalidArg, "Error calling GetFullPathName");
        return false;
    }
    lfs::FileContext* raw = nullptr;
    const NTSTATUS status =
        fd >= 0 ? lfs::LfsDllOpenOrphanedFd(fd, fileSize, fullPath, &raw, nullptr, provider)
                : lfs::LfsDllOpenOrphanedFile(fullPath, &raw, nullptr, provider, shareForWriting);
    if (!NtSuccess(status)) {
        if (status != kStatusFileCorrupt) {
            ReportSupportError(__LINE__, status, "File open failed: 0x%08X [%s]", status, fullPath);
        }
        return false;
    }
    return DecryptOpenedFile(lfs::FileContextPtr(raw), fullPath, target, progress);
}

}  // namespace

bool LayeredDecryptFile(const char* container, const char* target, IProgressSink* progress,
                        IKeyProvider* provider, bool shareForWriting) {
    return DecryptLayered(-1, 0, container, target, progress, provider, shareForWriting);
}

bool LayeredDecryptFd(int fd, uint64_t fileSize, const char* container, const char* target,
                      IProgressSink* progress, IKeyProvider* provider) {
    if (fd < 0) {
        ReportSupportError(__LINE__, zknative::kStatusInvalidParameter, "Invalid parameter");
        return false;
    }
    return DecryptLayered(fd, fileSize, container, target, progress, provider, false);
}

bool LayeredReEncryptFile(const char* plainSource, const char* container, IProgressSink* progress,
                          IKeyProvider* provider) {
    if (!plainSource || !*plainSource || !container || !*container) {
        ReportSupportError(__LINE__, zknative::kStatusInvalidParameter, "Invalid parameter");
        return false;
    }
    std::string fullPath;
    if (!zknative::FullPathName(container, &fullPath)) {
        ReportSupportError(__LINE__, zkplat::kEInvalidArg, "Error calling GetFullPathName");
        return false;
    }
    // The existing container's DT file header, opened with the provider that must also give
    // the writer the content key.
    std::vector<uint8_t> dtFileHeader;
    {
        lfs::FileContext* raw = nullptr;
        const NTSTATUS status =
            lfs::LfsDllOpenOrphanedFile(fullPath, &raw, nullptr, provider, false);
        if (!NtSuccess(status)) {
            if (status != kStatusFileCorrupt) {
                ReportSupportError(__LINE__, status, "File open failed: 0x%08X [%s]", status,
                                   fullPath);
            }
            return false;
        }
        lfs::FileContextPtr file(raw);
        dtFileHeader.assign(file->DtFileHeader().begin(), file->DtFileHeader().end());
    }
    if (dtFileHeader.empty()) return false;
    const std::string containerPath(container);
    TemporaryFile temporary(TemporaryFor(containerPath));
    if (!_EncryptFile(plainSource, temporary.path().c_str(), dtFileHeader.data(),
                      static_cast<uint32_t>(dtFileHeader.size()), progress, provider)) {
        return false;
    }
    zkplat::File written;
    if (!CompleteReplacement(written, temporary.path(), containerPath, "LayeredReEncryptFile")) {
        return false;
    }
    temporary.Keep();
    return true;
}

namespace {

// An absolute path without empty, "." or ".." components: its lexically normal full form is
// the path itself, so the working folder need not be asked for it.
bool IsNormalAbsolutePath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The stream table of an opened container as LayeredTable tells it.
void ReadStreamTable(lfs::FileContext* file, LayeredTable* table) {
    *table = LayeredTable{};
    table->streamCount = file->StreamCount();
    table->checkpointOffset = file->log.CheckpointOffset();
    for (uint32_t i = 0; i < table->streamCount; ++i) {
        std::u16string name;
        if (!file->StreamName(i, &name)) return;
        // The unnamed stream is the main data; internal streams are the format's own.
        if (name.empty() || lfs::IsInternalStreamName(name)) continue;
        const std::u16string_view shown =
            name[0] == u':' ? std::u16string_view(name).substr(1) : std::u16string_view(name);
        const zknative::OwnedUnicodeString counted = zknative::OwnedUnicodeString::FromText(name);
        lfs::StreamContext* stream = nullptr;
        if (!NtSuccess(lfs::LfsDllOpenStream(file, counted.str(), &stream, nullptr))) return;
        const lfs::StreamContextPtr owned(stream);
        uint64_t validDataLength = 0;
        if (!NtSuccess(lfs::LfsDllGetStreamSize(owned.get(), nullptr, &validDataLength, nullptr))) {
            return;
        }
        table->streams.push_back(
            {zkplat::Utf16ToUtf8(shown), static_cast<int64_t>(validDataLength)});
    }
    table->streamsRead = true;
}

// GetLayeredFileInfo on the file at path, or (byFd) on the caller's descriptor of it, of
// fileSize bytes.
bool FileInfoOf(bool byFd, int fd, uint64_t fileSize, const char* path, LayeredFileInfo* out,
                LayeredTable* table = nullptr) {
    // A relative path without ".." names the same file as its full form: it is opened as it
    // stands, and the working folder is asked for only for a message.
    std::string fullPath;
    const bool opensAsGiven = path && *path && *path != '/' && !HasDotDotComponent(path);
    if (path && IsNormalAbsolutePath(path)) {
        fullPath = path;
    } else if (!path || (!opensAsGiven && !zknative::FullPathName(path, &fullPath))) {
        ReportSupportError(__LINE__, zkplat::kEInvalidArg, "Error calling GetFullPathName");
        return false;
    }
    const std::string opened = opensAsGiven ? std::string(path) : fullPath;
    CMessengerSpy spy;
    lfs::FileContext* raw = nullptr;
    const NTSTATUS status =
        byFd ? lfs::LfsDllOpenOrphanedFd(fd, fileSize, opened, &raw, nullptr, &spy)
             : lfs::LfsDllOpenOrphanedFile(opened, &raw, nullptr, &spy, false);
    if (!NtSuccess(status)) {
        if (!IgnoredInfoStatus(status)) {
            if (opensAsGiven && !zknative::FullPathName(path, &fullPath)) {
                ReportSupportError(__LINE__, zkplat::kEInvalidArg, "Error calling GetFullPathName");
                return false;
            }
            ReportSupportError(__LINE__, status, "File open failed: 0x%08X [%ws]", status,
                               fullPath);
        }
        return false;
    }
    lfs::FileContextPtr file(raw);
    if (table) ReadStreamTable(file.get(), table);
    if (!out) return true;
    LayeredFileInfo info;
    info.dtFileHeader.assign(file->DtFileHeader().begin(), file->DtFileHeader().end());
    if (spy.requestSeen) {
        // The request is the key record followed by the PK record as stored.
        std::memcpy(info.keyRecord, spy.request, kKeyRecordSize);
        info.keyRecordSize = kKeyRecordSize;
        const uint32_t pkSize = Get32(spy.request + kKeyRecordSize);
        if (pkSize > sizeof info.pkRecord || pkSize > sizeof spy.request - kKeyRecordSize) {
            ReportSupportError(__LINE__, kStatusBufferTooSmall, "Buffer too small");
            return false;
        }
        std::memcpy(info.pkRecord, spy.request + kKeyRecordSize, pkSize);
        info.pkRecordSize = pkSize;
        std::memcpy(info.protectionRecord, spy.zkikpmRecord, kZkikpmRecordSize);
        info.protectionRecordSize = kZkikpmRecordSize;
    }
    info.originalSize = file->SourceFileSize();
    *out = std::move(info);
    return true;
}

}  // namespace

bool GetLayeredFileInfo(const char* path, LayeredFileInfo* out) {
    return FileInfoOf(false, -1, 0, path, out);
}

bool GetLayeredFileInfoFd(int fd, uint64_t fileSize, const char* path, LayeredFileInfo* out) {
    return FileInfoOf(true, fd, fileSize, path, out);
}

bool GetLayeredFileInfoFd(int fd, uint64_t fileSize, const char* path, LayeredFileInfo* out,
                          LayeredTable* table) {
    return FileInfoOf(true, fd, fileSize, path, out, table);
}

bool IsLayeredFile(const char* /*path*/, bool* hasPassword, void* /*reserved*/) {
    if (hasPassword) *hasPassword = false;
    return false;
}

}  // namespace zkafe
