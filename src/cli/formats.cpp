// The two container formats as vevarari-cli tells them apart: a file that passes the flat
// format's header test is a flat container, any other file is tried as a layered container.
// Also the start-up registration of the layered reader and what the layered reader tells of
// a container without its key.
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "cli/internal.h"
#include "engine/header.h"
#include "engine/serverkey.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "layered/format.h"
#include "layered/reader.h"
#include "native/counted_string.h"
#include "native/file_view.h"
#include "platform/streams.h"
#include "platform/text.h"

namespace vvcli {

uint32_t InitializeEngine() {
    static std::once_flag once;
    static uint32_t status = 0;
    std::call_once(once, [] { status = zkafe::Initialize(); });
    return status;
}

ContainerFormat ContainerFormatOf(const std::string& path) {
    if (zkafe::IsZkFsFile(path.c_str(), nullptr, nullptr) == 1) return ContainerFormat::kFlat;
    if (zkafe::GetLayeredFileInfo(path.c_str(), nullptr)) return ContainerFormat::kLayered;
    return ContainerFormat::kNone;
}

bool PassesContainerSizeRule(uint64_t size) {
    // Both formats end in a 17-byte trailer after a 512-byte multiple (the layered checkpoint
    // ends on an 8192-byte bound): the test the file list makes before it reads a header.
    return size % 512 == zkafe::kZkFsTrailerSize;
}

ContainerFormat ContainerFormatInScan(const std::string& path) {
    if (zkafe::IsZkFsFile(path.c_str(), nullptr, nullptr) == 1) return ContainerFormat::kFlat;
    // The layered reader looks for its checkpoint backwards from the end of the file, which
    // for a large plain file reads a lot: only files of a container's size are tried.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !PassesContainerSizeRule(static_cast<uint64_t>(st.st_size))) {
        return ContainerFormat::kNone;
    }
    if (zkafe::GetLayeredFileInfo(path.c_str(), nullptr)) return ContainerFormat::kLayered;
    return ContainerFormat::kNone;
}

bool IsContainerInScan(const std::string& path) {
    return ContainerFormatInScan(path) != ContainerFormat::kNone;
}

bool ReadProtectionRecord(const std::string& path, ContainerFormat format,
                          std::vector<uint8_t>* record) {
    record->clear();
    if (format == ContainerFormat::kFlat) {
        uint8_t bytes[zkafe::kZkikpmRecordSize] = {};
        if (zkafe::GetZkFsProtectionRecord(path.c_str(), bytes) != 1) return false;
        record->assign(bytes, bytes + sizeof bytes);
        return true;
    }
    if (format == ContainerFormat::kLayered) {
        zkafe::LayeredFileInfo info;
        if (!zkafe::GetLayeredFileInfo(path.c_str(), &info)) return false;
        // A container that asked for no key has no record: no password fits it.
        const uint32_t size =
            std::min<uint32_t>(info.protectionRecordSize, sizeof info.protectionRecord);
        record->assign(info.protectionRecord, info.protectionRecord + size);
        return true;
    }
    return false;
}

bool ReadDtFileHeaderOf(const std::string& path, ContainerFormat format,
                        std::vector<uint8_t>* dtFileHeader) {
    dtFileHeader->clear();
    if (format == ContainerFormat::kFlat) {
        zkafe::ZkFsHeader header;
        return zkafe::ReadZkFsHeader(path.c_str(), &header, dtFileHeader) == 0;
    }
    if (format == ContainerFormat::kLayered) {
        zkafe::LayeredFileInfo info;
        if (!zkafe::GetLayeredFileInfo(path.c_str(), &info)) return false;
        *dtFileHeader = std::move(info.dtFileHeader);
        return !dtFileHeader->empty();
    }
    return false;
}

bool ReadLayeredDetails(const std::string& path, LayeredDetails* out) {
    namespace lfs = zkafe::lfs;
    *out = LayeredDetails{};
    std::string fullPath;
    if (!zknative::FullPathName(path, &fullPath)) return false;
    // The spy answers the key request with an all-zero key: enough to open the container
    // and its streams for their sizes, never used to decrypt.
    zkafe::CMessengerSpy spy;
    lfs::FileContext* raw = nullptr;
    if (!zknative::NtSuccess(lfs::LfsDllOpenOrphanedFile(fullPath, &raw, nullptr, &spy, false))) {
        return false;
    }
    lfs::FileContextPtr file(raw);
    out->dtFileHeader.assign(file->DtFileHeader().begin(), file->DtFileHeader().end());
    out->originalSize = file->SourceFileSize();
    out->streamCount = file->StreamCount();
    out->checkpointOffset = file->log.CheckpointOffset();
    for (uint32_t i = 0; i < out->streamCount; ++i) {
        std::u16string name;
        if (!file->StreamName(i, &name)) return false;
        // The unnamed stream is the main data; internal streams are the format's own.
        if (name.empty() || lfs::IsInternalStreamName(name)) continue;
        const std::u16string_view shown =
            name[0] == u':' ? std::u16string_view(name).substr(1) : std::u16string_view(name);
        const zknative::OwnedUnicodeString counted = zknative::OwnedUnicodeString::FromText(name);
        lfs::StreamContext* stream = nullptr;
        if (!zknative::NtSuccess(
                lfs::LfsDllOpenStream(file.get(), counted.str(), &stream, nullptr))) {
            return false;
        }
        const lfs::StreamContextPtr owned(stream);
        uint64_t validDataLength = 0;
        if (!zknative::NtSuccess(
                lfs::LfsDllGetStreamSize(owned.get(), nullptr, &validDataLength, nullptr))) {
            return false;
        }
        out->streams.emplace_back(zkplat::Utf16ToUtf8(shown),
                                  static_cast<int64_t>(validDataLength));
    }
    return true;
}

}  // namespace vvcli
