#include "platform/guid.h"

#include <openssl/rand.h>

#include <algorithm>

#include "platform/winerror.h"

namespace zkplat {

namespace {

// RFC 4122 byte order (every field big-endian) into the Windows GUID layout, which keeps
// Data1, Data2 and Data3 little-endian.
Guid FromRfcBytes(const uint8_t id[16]) {
    Guid guid;
    std::copy(id, id + 16, guid.bytes.begin());
    std::reverse(guid.bytes.begin(), guid.bytes.begin() + 4);
    std::reverse(guid.bytes.begin() + 4, guid.bytes.begin() + 6);
    std::reverse(guid.bytes.begin() + 6, guid.bytes.begin() + 8);
    return guid;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte i of the text form, in the order it is written: Data1 as 4 bytes most significant
// first, Data2 and Data3 as 2 bytes each, then Data4 byte by byte.
constexpr int kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Where each of those bytes starts in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
constexpr size_t kTextOffset[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
constexpr size_t kTextLength = 38;

}  // namespace

uint32_t UuidCreateSequential(Guid* out) {
    if (out == nullptr) return kErrorInvalidParameter;  // RPC_S_INVALID_ARG
    return UuidCreate(out);
}

uint32_t UuidCreate(Guid* out) {
    if (out == nullptr) return kErrorInvalidParameter;  // RPC_S_INVALID_ARG
    // 122 random bits from OpenSSL's generator (seeded from the kernel's), with the version
    // (4, random) and the RFC 4122 variant set, in the RFC byte order: one call, no lock
    // of a UUID library and no system call once the generator is seeded.
    uint8_t id[16];
    if (RAND_bytes(id, sizeof id) != 1) return kRpcSUuidNoAddress;
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
    *out = FromRfcBytes(id);
    return kRpcSOk;
}

std::string GuidToString(const Guid& guid) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "{00000000-0000-0000-0000-000000000000}";
    for (int i = 0; i < 16; ++i) {
        const uint8_t b = guid.bytes[kTextOrder[i]];
        text[kTextOffset[i]] = kDigits[b >> 4];
        text[kTextOffset[i] + 1] = kDigits[b & 0x0F];
    }
    return text;
}

std::optional<Guid> GuidFromString(std::string_view text) {
    if (text.size() != kTextLength || text.front() != '{' || text.back() != '}') {
        return std::nullopt;
    }
    for (size_t dash : {9u, 14u, 19u, 24u}) {
        if (text[dash] != '-') return std::nullopt;
    }
    Guid guid;
    for (int i = 0; i < 16; ++i) {
        const int hi = HexValue(text[kTextOffset[i]]);
        const int lo = HexValue(text[kTextOffset[i] + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        guid.bytes[kTextOrder[i]] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return guid;
}

}  // namespace zkplat
