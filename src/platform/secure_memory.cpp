#include "platform/secure_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

bool IsSecureMemory(const void* memory, bool* locked, bool* excludedFromDumps) {
    *locked = *excludedFromDumps = false;
    FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (smaps == nullptr) return false;
    const auto address = reinterpret_cast<uintptr_t>(memory);
    bool inside = false, found = false;
    char line[512];
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2 && std::strchr(line, ':') != nullptr &&
            std::strncmp(line, "VmFlags", 7) != 0) {
            inside = address >= from && address < to;
            continue;
        }
        if (!inside) continue;
        if (std::strncmp(line, "Locked:", 7) == 0) {
            unsigned long kb = 0;
            std::sscanf(line + 7, "%lu", &kb);
            *locked = kb > 0;
        } else if (std::strncmp(line, "VmFlags:", 8) == 0) {
            *excludedFromDumps = std::strstr(line, " dd") != nullptr;
            found = true;
            break;
        }
    }
    std::fclose(smaps);
    return found;
}

}  // namespace zkplat
