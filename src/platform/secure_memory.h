// Memory for secrets that live as long as the process (the engine's password list and key
// cache): pages of their own, left out of core dumps (MADV_DONTDUMP), locked into RAM where
// the limit on locked memory allows (mlock) so they are never swapped out, and cleared
// before they are given back.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace zkplat {

// Whole pages for `bytes` bytes; nullptr when none can be mapped. Excluded from dumps
// always, locked when the limit allows.
void* SecureAllocate(size_t bytes);
// Clears, unlocks and unmaps what SecureAllocate gave for the same `bytes`.
void SecureFree(void* memory, size_t bytes);
// A standard allocator over SecureAllocate, for containers of secrets.
template <class T>
struct SecureAllocator {
    using value_type = T;
    SecureAllocator() noexcept = default;
    template <class U>
    SecureAllocator(const SecureAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* memory = SecureAllocate(n * sizeof(T));
        if (memory == nullptr) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* p, size_t n) noexcept { SecureFree(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const SecureAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureString = std::basic_string<char, std::char_traits<char>, SecureAllocator<char>>;

}  // namespace zkplat
