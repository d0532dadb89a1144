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
    return OpenedContainer::Open(path).format();
}

bool PassesContainerSizeRule(uint64_t size) {
    // Both formats end in a 17-byte trailer after a 512-byte multiple (the layered checkpoint
    // ends on an 8192-byte bound): the test the file list makes before it reads a header.
    return size % 512 == zkafe::kZkFsTrailerSize;
}

ContainerFormat ContainerFormatInScan(const std::string& path) {
    return OpenedContainer::Open(path, OpenedContainer::Test::kScan).format();
}

bool IsContainerInScan(const std::string& path) {
    return ContainerFormatInScan(path) != ContainerFormat::kNone;
}

bool ReadProtectionRecord(const std::string& path, ContainerFormat format,
                          std::vector<uint8_t>* record) {
    record->clear();
    const OpenedContainer container = OpenedContainer::Open(path);
    return container.format() == format && container.ProtectionRecord(record);
}

bool ReadDtFileHeaderOf(const std::string& path, ContainerFormat format,
                        std::vector<uint8_t>* dtFileHeader) {
    dtFileHeader->clear();
    const OpenedContainer container = OpenedContainer::Open(path);
    return container.format() == format && container.DtFileHeader(dtFileHeader);
}

bool ReadLayeredDetails(const std::string& path, LayeredDetails* out) {
    *out = LayeredDetails{};
    const OpenedContainer container = OpenedContainer::Open(path);
    if (container.format() != ContainerFormat::kLayered) return false;
    const zkafe::LayeredTable& table = container.LayeredStreamTable();
    if (!table.streamsRead) return false;
    out->dtFileHeader = container.LayeredInfo().dtFileHeader;
    out->originalSize = container.LayeredInfo().originalSize;
    out->streamCount = table.streamCount;
    out->checkpointOffset = table.checkpointOffset;
    for (const zkafe::LayeredStream& stream : table.streams) {
        out->streams.emplace_back(stream.name, stream.size);
    }
    return true;
}

}  // namespace vvcli
