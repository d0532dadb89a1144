// The personalization settings: two texts of "key=value#" items built into the program,
// read once and looked up by item number and key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class ZkPersonalizationContainer {
  public:
    // Reads both built-in texts (items 0 and 1). False when either cannot be read.
    bool LoadFromResources();

    // Splits a "key=value#key=value#..." text into map, later keys replacing earlier ones.
    static void ParseItem(std::map<std::string, std::string>& map, std::u16string_view text);

    // The value of key in item 0 or 1; empty when the item or the key is unknown.
    std::string GetPersonalizedValue(int item, const std::string& key);

    // Replaces both items with the given texts. Always true.
    bool LoadFromTexts(std::u16string_view item0, std::u16string_view item1);

  private:
    std::map<std::string, std::string> items_[2];
};

extern ZkPersonalizationContainer thePersonalization;

// The resource type, names and language of the built-in personalization texts.
constexpr std::string_view kPersonalizationResourceType = "PERSONALIZATION";
constexpr uint32_t kPersonalizationResource0 = 240;
constexpr uint32_t kPersonalizationResource1 = 241;
constexpr uint16_t kPersonalizationLanguage = 1033;

// The bytes of a built-in personalization resource (UTF-16LE text, no byte-order mark, no
// terminator) by name and language; none when the program holds no such resource.
std::optional<std::span<const uint8_t>> FindPersonalizationResource(uint32_t name,
                                                                    uint16_t language);

// Compile-time conversion of the configured UTF-8 texts into the UTF-16LE bytes of the
// resources. A byte that starts no valid UTF-8 sequence becomes U+FFFD.
namespace zkres {

struct Utf8Char {
    uint32_t codePoint;
    size_t length;
};

constexpr Utf8Char DecodeUtf8(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (b0 < 0x80) return {b0, 1};
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (i + n > s.size()) return {0xFFFD, 1};
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, n};
}

// The size in bytes of the UTF-16LE form of utf8.
constexpr size_t Utf16LeSize(std::string_view utf8) {
    size_t bytes = 0;
    for (size_t i = 0; i < utf8.size();) {
        const Utf8Char c = DecodeUtf8(utf8, i);
        bytes += c.codePoint >= 0x10000 ? 4 : 2;
        i += c.length;
    }
    return bytes;
}

// The UTF-16LE form of utf8; N must be Utf16LeSize(utf8).
template <size_t N>
constexpr std::array<uint8_t, N> ToUtf16Le(std::string_view utf8) {
    std::array<uint8_t, N> out{};
    size_t o = 0;
    auto put = [&](uint32_t unit) {
        out[o++] = static_cast<uint8_t>(unit & 0xFF);
        out[o++] = static_cast<uint8_t>(unit >> 8);
    };
    for (size_t i = 0; i < utf8.size();) {
        const Utf8Char c = DecodeUtf8(utf8, i);
        if (c.codePoint >= 0x10000) {
            put(0xD800 + ((c.codePoint - 0x10000) >> 10));
            put(0xDC00 + ((c.codePoint - 0x10000) & 0x3FF));
        } else {
            put(c.codePoint);
        }
        i += c.length;
    }
    return out;
}

}  // namespace zkres
