// The heap policy on glibc.
#include "platform/memory.h"

#include <malloc.h>

namespace zkplat {

void KeepFreedBuffersForReuse() {
    constexpr int kMapFrom = 4 << 20;
    constexpr int kKeepFree = 16 << 20;
    mallopt(M_MMAP_THRESHOLD, kMapFrom);
    mallopt(M_TRIM_THRESHOLD, kKeepFree);
}

}  // namespace zkplat
