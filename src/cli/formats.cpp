// The start-up registration of the layered reader, and the format of a file as
// vevarari-cli tells it (through the session's OpenedContainer).
#include <mutex>

#include "cli/internal.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"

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

}  // namespace vvcli
