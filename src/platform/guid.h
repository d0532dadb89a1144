// GUIDs in the Windows memory layout (first three fields little-endian), made from random
// (version 4) UUIDs, and their braced text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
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

// UuidCreateSequential: the ids containers carry (container ids, record GUIDs, key ids).
// A random UUID as UuidCreate makes it, not a time-based one: a time-based UUID holds the
// machine's MAC address and the time it was made, and its generator asks the uuidd daemon
// for every id. Readers accept any unique 16 bytes. Returns kRpcSOk.
uint32_t UuidCreateSequential(Guid* out);
// UuidCreate: a random UUID from OpenSSL's generator (no daemon is asked); kRpcSOk, or
// kRpcSUuidNoAddress when the generator fails.
uint32_t UuidCreate(Guid* out);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(const Guid& guid);
// Parses the braced form (case-insensitive); nothing on any other text.
std::optional<Guid> GuidFromString(std::string_view text);

}  // namespace zkplat
