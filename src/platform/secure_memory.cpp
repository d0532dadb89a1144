#include "platform/secure_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include "platform/text.h"

namespace zkplat {

namespace {

size_t PageRounded(size_t bytes) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (bytes == 0) bytes = 1;
    return (bytes + page - 1) / page * page;
}

}  // namespace

void* SecureAllocate(size_t bytes) {
    const size_t length = PageRounded(bytes);
    void* memory =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    // Without the exclusion the pages would be no better than the heap: refuse them.
    if (madvise(memory, length, MADV_DONTDUMP) != 0) {
        munmap(memory, length);
        return nullptr;
    }
    // Locking can fail under RLIMIT_MEMLOCK; the pages still stay out of dumps.
    (void)mlock(memory, length);
    return memory;
}

void SecureFree(void* memory, size_t bytes) {
    if (memory == nullptr) return;
    const size_t length = PageRounded(bytes);
    SecureZero(memory, length);
    munlock(memory, length);
    munmap(memory, length);
}

}  // namespace zkplat
