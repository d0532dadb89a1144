// GUIDs in the Windows memory layout (first three fields little-endian), made from
// time-based UUIDs, and their braced text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zkplat {

struct Guid {
    std::array<uint8_t, 16> bytes{};
    bool operator==(const Guid&) const = default;
};

constexpr uint32_t kRpcSOk = 0;
constexpr uint32_t kRpcSUuidLocalOnly = 1824;
constexpr uint32_t kRpcSUuidNoAddress = 1739;

// UuidCreateSequential: a time-based UUID. Returns kRpcSOk, or kRpcSUuidLocalOnly when
// the generator could not use a unique node id.
uint32_t UuidCreateSequential(Guid* out);
// UuidCreate: a random UUID; kRpcSOk.
uint32_t UuidCreate(Guid* out);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(const Guid& guid);
// Parses the braced form (case-insensitive); nothing on any other text.
std::optional<Guid> GuidFromString(std::string_view text);

}  // namespace zkplat
