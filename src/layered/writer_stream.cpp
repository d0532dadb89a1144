// The layered writer's source side: the chunk size for a source, each stream of the source
// file read chunk by chunk (or, for a large main stream, in batches of chunks encrypted in
// parallel) and handed to the writer context with progress and cancellation, the streams
// of a file in order, and the whole-file operation that writes a container or removes it.
// The context that lays the container out is in writer.cpp.
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "engine/engine.h"
#include "engine/unit_pool.h"
#include "layered/writer.h"
#include "platform/streams.h"
#include "platform/text.h"
#include "platform/winerror.h"
#include "platform/winformat.h"

namespace zkafe {

uint32_t BufferSizeForFileSize(int64_t size) {
    struct Row {
        int64_t below;
        uint32_t chunk;
    };
    static constexpr Row kRows[] = {
        {100000, 4096},
        {500000, 8192},
        {1000000, 16384},
        {5000000, 32768},
        {std::numeric_limits<int64_t>::max(), 65536},
    };
    for (const Row& row : kRows) {
        if (size < row.below) return row.chunk;
    }
    return 4096;
}

namespace {

// ":ZK__DS_STREAM_HDR_" is the longer of the two derived prefixes (19 characters).
constexpr size_t kLongestDerivedPrefix = 19;
// The Win32 code for a file too large: a source whose extent table would pass what readers
// take.
constexpr uint32_t kErrorFileTooLarge = 223;

// A warning of the writer (tag "  Warning", level 50) for a part of the source left out.
template <class... A>
void WriterWarning(const char* format, const A&... args) {
    if (ILogger* logger = EngineLogger()) {
        logger->Log("  Warning", 50, zkplat::WinFormat(format, args...).c_str());
    }
}

// One source stream's bytes: the file's own data through a descriptor, or a user xattr's
// value read whole (a value holds at most 64 KiB).
class SourceStream {
  public:
    // From the context's source descriptor where it holds one, else by path.
    bool Open(const LfsEncContext& context, const std::string& streamName) {
        const zkplat::File* held = context.SourceFile();
        if (!streamName.empty()) {
            named_ = true;
            return held != nullptr
                       ? zkplat::ReadNamedStream(held->fd(), streamName, &value_)
                       : zkplat::ReadNamedStream(context.SourcePath(), streamName, &value_);
        }
        if (held != nullptr) {
            held_ = held;
            return true;
        }
        return file_.OpenRead(context.SourcePath());
    }

    // Fills up to length bytes; *got is less only at the end of the stream.
    bool Read(uint8_t* buffer, size_t length, size_t* got) {
        if (named_) {
            const size_t left = value_.size() - position_;
            *got = std::min(length, left);
            if (*got != 0) std::memcpy(buffer, value_.data() + position_, *got);
            position_ += *got;
            return true;
        }
        size_t total = 0;
        while (total < length) {
            size_t n = 0;
            const bool ok = held_ != nullptr ? held_->ReadAt(position_ + total, buffer + total,
                                                             length - total, &n)
                                             : file_.Read(buffer + total, length - total, &n);
            if (!ok) return false;
            if (n == 0) break;
            total += n;
        }
        if (held_ != nullptr) position_ += total;
        *got = total;
        return true;
    }

    // The unnamed stream's file.
    const zkplat::File& file() const { return held_ != nullptr ? *held_ : file_; }

  private:
    bool named_ = false;
    const zkplat::File* held_ = nullptr;
    zkplat::File file_;
    std::vector<uint8_t> value_;
    size_t position_ = 0;
};

// Reports the progress of a stream: true when the sink asks to cancel. A sink that throws
// is reported and taken as not cancelling.
bool ProgressCancels(LfsEncContext* context, const std::string& streamPath, uint64_t done,
                     uint64_t total) {
    IProgressSink* progress = context->Progress();
    if (progress == nullptr) return false;
    uint32_t answer = 0;
    try {
        answer = progress->ProgressRoutine(
            static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32),
            static_cast<uint32_t>(done), static_cast<uint32_t>(done >> 32),
            context->DestinationPath().c_str());
    } catch (...) {
        ReportError(
            "[zkafe::EncryptStream]* ProgressRoutine threw an exception on File  %s. "
            "Actual Length:%I64d Expected Length:%I64d",
            streamPath, done, total);
        answer = 0;
    }
    return answer == 1;
}

void ReportEncryptAndWriteFailure(LfsEncContext* context, uint32_t status) {
    ReportError("[zkafe::EncryptStream]* Cannot Encrypt and Write to  File %s. Error 0x%08x",
                context->DestinationPath(), status);
}

void ReportEndOfFile(const std::string& streamPath, uint64_t done, uint64_t total) {
    ReportError(
        "[zkafe::EncryptStream]* End of File Reached in File %s. Actual Length:%I64d "
        "Expected Length:%I64d",
        streamPath, done, total);
}

// The chunk-by-chunk loop: read a chunk, encrypt and append it, report progress.
bool EncryptChunks(LfsEncContext* context, SourceStream& source, const std::string& streamPath,
                   size_t index, uint64_t total) {
    uint8_t* buffer = context->Buffer();
    const uint32_t chunk = context->BufferSize();
    uint64_t done = 0;
    for (;;) {
        std::memset(buffer, 0, chunk);
        const size_t request = static_cast<size_t>(std::min<uint64_t>(chunk, total - done));
        size_t got = 0;
        if (!source.Read(buffer, request, &got)) {
            ReportError("[zkafe::EncryptStream]* Cannot Read from Source File %s. Error %d",
                        streamPath, zkplat::GetLastError());
            return false;
        }
        done += got;
        const uint32_t status =
            context->EncryptAndWriteData(index, buffer, static_cast<uint32_t>(got));
        if (status != 0) {
            ReportEncryptAndWriteFailure(context, status);
            return false;
        }
        if (ProgressCancels(context, streamPath, done, total)) return false;
        if (got == 0 && done != total) {
            ReportEndOfFile(streamPath, done, total);
            return false;
        }
        if (done >= total) return true;
    }
}

// Plain bytes read and encrypted per batch of chunks (two batch buffers per file), and per
// part of a batch that one thread takes at a time.
constexpr size_t kBatchBytes = size_t{4} << 20;
constexpr size_t kPartBytes = size_t{128} << 10;

// The same loop for the main stream of a large file: a batch of chunks is read and
// encrypted in parallel parts and written at once while the next batch is read; then its
// chunks are taken one by one as the chunk loop takes them, with the same extents, stream
// lengths, progress calls and messages. Chunk j of a batch starting at stream offset `done`
// is read at done + j * chunk, where the chunk loop's sequential reads would find it.
bool EncryptChunksInBatches(LfsEncContext* context, const zkplat::File& file,
                            const std::string& streamPath, size_t index, uint64_t total,
                            unsigned workers) {
    const size_t chunk = context->BufferSize();
    const size_t chunksPerPart = std::max<size_t>(1, kPartBytes / chunk);
    const size_t chunksPerBatch =
        std::max<size_t>(1, kBatchBytes / chunk / chunksPerPart) * chunksPerPart;

    struct Chunk {
        size_t request = 0;
        size_t got = 0;
        bool readFailed = false;
        uint32_t readError = 0;
        uint32_t status = 0;  // of the first unit that failed
    };
    struct Batch {
        std::vector<uint8_t> bytes;  // chunk j at j * chunk: plain, then encrypted in place
        std::vector<Chunk> chunks;
        uint64_t offset = 0;
    };
    Batch batches[2];
    for (Batch& batch : batches) {
        batch.bytes.resize(chunksPerBatch * chunk);
        batch.chunks.reserve(chunksPerBatch);
    }
    // Declared after the buffers: a batch still running ends before they go.
    UnitPool pool(context->DataContext(), workers);

    const auto launch = [&](Batch& batch, uint64_t offset) {
        batch.offset = offset;
        batch.chunks.clear();
        for (uint64_t at = offset; at < total && batch.chunks.size() < chunksPerBatch;
             at += chunk) {
            Chunk c;
            c.request = static_cast<size_t>(std::min<uint64_t>(chunk, total - at));
            batch.chunks.push_back(c);
        }
        const size_t parts = (batch.chunks.size() + chunksPerPart - 1) / chunksPerPart;
        pool.Start(parts, [&file, &batch, chunk, chunksPerPart](AfeDataContext* ctx, size_t part) {
            const size_t end = std::min(batch.chunks.size(), (part + 1) * chunksPerPart);
            for (size_t j = part * chunksPerPart; j < end; ++j) {
                Chunk& c = batch.chunks[j];
                uint8_t* bytes = batch.bytes.data() + j * chunk;
                if (!file.ReadAt(batch.offset + j * chunk, bytes, c.request, &c.got)) {
                    c.readFailed = true;
                    c.readError = zkplat::GetLastError();
                    return;
                }
                const size_t rounded =
                    (c.got + lfs::kUnitSize - 1) / lfs::kUnitSize * lfs::kUnitSize;
                std::fill(bytes + c.got, bytes + rounded, lfs::kPadByte);
                for (size_t at = 0; at < rounded; at += lfs::kUnitSize) {
                    uint32_t length = lfs::kUnitSize;
                    const uint32_t status =
                        AFE_EncryptData(ctx, bytes + at, lfs::kUnitSize, bytes + at, &length);
                    if (status != 0) {
                        c.status = status;
                        return;
                    }
                }
                // A short read is the end of the file: what follows is read again later.
                if (c.got < c.request) return;
            }
        });
    };

    uint64_t done = 0;
    size_t current = 0;
    launch(batches[current], 0);
    pool.Wait();
    for (;;) {
        Batch& batch = batches[current];
        // The chunks that stand: up to the first failure, or up to and with a short read.
        size_t good = 0;
        uint64_t goodBytes = 0;
        bool stop = false;
        for (const Chunk& c : batch.chunks) {
            if (c.readFailed || c.status != 0) {
                stop = true;
                break;
            }
            ++good;
            goodBytes += (c.got + lfs::kUnitSize - 1) / lfs::kUnitSize * lfs::kUnitSize;
            if (c.got < c.request) {
                stop = true;
                break;
            }
        }
        const uint64_t next = batch.offset + static_cast<uint64_t>(good) * chunk;
        if (!stop && next < total) launch(batches[1 - current], next);

        // Written at once; where that fails, chunk by chunk, so that the chunk that fails is
        // the one reported.
        const bool written =
            context->WriteAhead(batch.bytes.data(), static_cast<size_t>(goodBytes)) == 0;
        for (size_t j = 0; j < good; ++j) {
            const Chunk& c = batch.chunks[j];
            done += c.got;
            const uint32_t status =
                c.got == 0 ? context->EncryptAndWriteData(index, nullptr, 0)
                           : context->AppendEncryptedChunk(index, batch.bytes.data() + j * chunk,
                                                           static_cast<uint32_t>(c.got), written);
            if (status != 0) {
                ReportEncryptAndWriteFailure(context, status);
                return false;
            }
            if (ProgressCancels(context, streamPath, done, total)) return false;
            if (c.got == 0 && done != total) {
                ReportEndOfFile(streamPath, done, total);
                return false;
            }
            if (done >= total) return true;
        }
        if (good < batch.chunks.size() &&
            (batch.chunks[good].readFailed || batch.chunks[good].status != 0)) {
            const Chunk& c = batch.chunks[good];
            if (c.readFailed) {
                zkplat::SetLastError(c.readError);
                ReportError("[zkafe::EncryptStream]* Cannot Read from Source File %s. Error %d",
                            streamPath, c.readError);
            } else {
                ReportError(
                    "[zkafe::LfsEncContext::EncryptAndWriteData]* AFE_EncryptData returned 0x%08x",
                    c.status);
                ReportEncryptAndWriteFailure(context, c.status);
            }
            return false;
        }
        // After a short read the next batch starts where it ended (the chunk loop would read
        // on from there too). Otherwise it is under way already.
        if (stop) launch(batches[1 - current], done);
        pool.Wait();
        current = 1 - current;
    }
}

}  // namespace

bool EncryptStream(LfsEncContext* context, const std::string& streamPath,
                   const std::string& streamName, uint64_t total) {
    SourceStream source;
    if (!source.Open(*context, streamName)) {
        ReportError("[zkafe::EncryptStream]* Cannot Open Source File %s. Error %d", streamPath,
                    zkplat::GetLastError());
        return false;
    }
    std::u16string containerName;
    try {
        if (!streamName.empty()) containerName = u":" + zkplat::Utf8ToUtf16(streamName);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t index = 0;
    if (context->AddStream(containerName, true, &index) != 0) return false;

    // A named stream is one xattr value and stays on this thread; so does a small file.
    const unsigned workers =
        streamName.empty() && context->DataContext() != nullptr
            ? UnitPool::WorkersFor((total + lfs::kUnitSize - 1) / lfs::kUnitSize)
            : 0;
    const bool ok = workers != 0 ? EncryptChunksInBatches(context, source.file(), streamPath, index,
                                                          total, workers)
                                 : EncryptChunks(context, source, streamPath, index, total);
    // The stream ends with its reserve extents however it ended.
    if (context->AddEmptyExtents(index, lfs::kReserveExtents) != 0) return false;
    return ok;
}

bool EncryptStreams(LfsEncContext* context) {
    const std::string& sourcePath = context->SourcePath();
    // Held until the end, so that the streams are read from the file that was enumerated.
    zkplat::File opened;
    const zkplat::File* held = context->SourceFile();
    if (held == nullptr) {
        if (!opened.OpenRead(sourcePath)) return false;
        held = &opened;
    }
    struct HeldFor {
        LfsEncContext* context;
        const zkplat::File* before;
        ~HeldFor() { context->SetSourceFile(before); }
    } heldFor{context, context->SourceFile()};
    context->SetSourceFile(held);
    const zkplat::File& source = *held;
    uint64_t mainSize = 0;
    std::vector<zkplat::NamedStream> named;
    if (!source.Size(&mainSize) || !zkplat::ListNamedStreams(source.fd(), &named)) return false;

    struct Entry {
        std::string name;
        uint64_t size;
    };
    std::vector<Entry> entries;
    entries.push_back({std::string(), mainSize});
    for (auto& stream : named) entries.push_back({std::move(stream.name), stream.size});

    for (const Entry& entry : entries) {
        if (!entry.name.empty()) {
            // A name the format keeps for its own streams would make a container that no
            // reader opens; one that is not UTF-8 has no UTF-16 form of its own. Either is
            // left out, and the rest of the file is kept.
            if (!zkplat::IsUtf8StreamName(entry.name)) {
                WriterWarning(
                    "[zkafe::EncryptStreams]* Cannot store stream %s of %s: the name is "
                    "not valid UTF-8",
                    zkplat::ShownStreamName(entry.name), sourcePath);
                continue;
            }
            if (lfs::IsInternalStreamName(u":" + zkplat::Utf8ToUtf16(entry.name))) {
                WriterWarning(
                    "[zkafe::EncryptStreams]* Cannot store stream %s of %s: the name is "
                    "reserved",
                    zkplat::ShownStreamName(entry.name), sourcePath);
                continue;
            }
            // The container name (":" + name) and the derived header stream names must fit
            // a stream table entry; the format has no place for a longer one.
            const size_t length = zkplat::Utf8ToUtf16(entry.name).size();
            if (length + kLongestDerivedPrefix > lfs::kMaxStreamNameChars) {
                ReportError("[zkafe::EncryptStreams]* Stream name too long in %s: %s", sourcePath,
                            entry.name);
                return false;
            }
        }
        const std::string streamPath =
            entry.name.empty() ? sourcePath : sourcePath + ":" + entry.name;
        if (!EncryptStream(context, streamPath, entry.name, entry.size) && entry.name.empty()) {
            ReportError("[zkafe::EncryptStreams]* Failure when encrypting main stream %s. Error %d",
                        sourcePath, zkplat::GetLastError());
            return false;
        }
    }
    return true;
}

namespace {

bool EncryptFileChecked(const char* sourcePath, const char* destinationPath,
                        const uint8_t* dtFileHeader, uint32_t dtFileHeaderLength,
                        IProgressSink* progress, IKeyProvider* provider, bool* created) {
    const std::string source(sourcePath);
    const std::string destination(destinationPath);
    zkplat::File sourceFile;
    if (!sourceFile.OpenRead(source)) {
        ReportError("[zkafe::_EncryptFile]* Cannot Open Source File %s. Error %d", source,
                    zkplat::GetLastError());
        return false;
    }
    uint64_t size = 0;
    if (!sourceFile.Size(&size)) {
        ReportError("[zkafe::_EncryptFile]* Cannot Get Size of Source File %s. Error %d", source,
                    zkplat::GetLastError());
        return false;
    }
    // A source whose extent table would pass what readers take is refused before anything
    // is written (its streams and tables need a few more extents; Flush checks the total).
    const uint32_t chunk = BufferSizeForFileSize(static_cast<int64_t>(size));
    if ((size / chunk + 1) * lfs::kExtentSize > lfs::kMaxExtentTableSize) {
        zkplat::SetLastError(kErrorFileTooLarge);
        ReportError(
            "[zkafe::_EncryptFile]* Source File %s is too large for the container. Error %d",
            source, kErrorFileTooLarge);
        return false;
    }
    LfsEncContext context(source, destination, progress);
    if (!context.AllocateBuffer(chunk)) {
        ReportError("[zkafe::_EncryptFile]* Out of memory when encrypting %s. Error %d", source,
                    zkplat::GetLastError());
        return false;
    }
    context.SetSourceFileSize(size);
    const uint32_t createError = context.CreateDestination();
    if (createError != 0) {
        ReportError("[zkafe::_EncryptFile]* Cannot Create Destination File %s. Error %d",
                    destination, createError);
        return false;
    }
    *created = true;

    bool result = false;
    const uint32_t headerStatus =
        context.SetDtFileHeader(dtFileHeader, dtFileHeaderLength, provider);
    if (headerStatus != 0) {
        ReportError("[zkafe::_EncryptFile]* Cannot SetDtFileHeader for file %s. Error 0x%08x",
                    destination, headerStatus);
    } else {
        // The streams are read from this descriptor: a file renamed over the path
        // meanwhile is not mixed into the container.
        context.SetSourceFile(&sourceFile);
        bool ok = context.WriteEmptySpace(lfs::kLeadingZeroBytes) == 0;
        ok = ok && EncryptStreams(&context);
        const uint32_t flushStatus = context.Flush();
        if (flushStatus != 0) {
            ReportError("[zkafe::_EncryptFile]* Cannot Flush encrypted File %s. Error 0x%08x",
                        destination, flushStatus);
            result = false;
        } else {
            result = ok;
        }
    }
    if (!result) {
        context.CloseDestination();
        zkplat::RemoveFileIfPresent(destination);
    }
    return result;
}

}  // namespace

bool _EncryptFile(const char* sourcePath, const char* destinationPath, const uint8_t* dtFileHeader,
                  uint32_t dtFileHeaderLength, IProgressSink* progress, IKeyProvider* provider) {
    if (sourcePath == nullptr || destinationPath == nullptr) return false;
    bool created = false;
    try {
        return EncryptFileChecked(sourcePath, destinationPath, dtFileHeader, dtFileHeaderLength,
                                  progress, provider, &created);
    } catch (const std::exception&) {
        // Only allocations throw here. The context has closed the destination while
        // unwinding; a destination it made is removed as on any other failure.
        ReportError("[zkafe::_EncryptFile]* Out of memory when encrypting %s. Error %d", sourcePath,
                    zkplat::kErrorNotEnoughMemory);
        if (created) zkplat::RemoveFileIfPresent(destinationPath);
        return false;
    }
}

}  // namespace zkafe
