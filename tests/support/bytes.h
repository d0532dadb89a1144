// Byte buffers for tests: little-endian fields read and written in place, and
// deterministic pseudo-random contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zkafe::test {

using Bytes = std::vector<uint8_t>;

uint16_t Le16(const uint8_t* p);
uint32_t Le32(const uint8_t* p);
uint64_t Le64(const uint8_t* p);
void SetLe16(uint8_t* p, uint16_t v);
void SetLe32(uint8_t* p, uint32_t v);
void SetLe64(uint8_t* p, uint64_t v);

// n bytes from a Mersenne twister seeded with `seed`: the same bytes on every run.
Bytes RandomBytes(size_t n, uint32_t seed);

}  // namespace zkafe::test
