/*
 * Converts text by way of single code points: one helper decodes UTF-8, two others append a code
 * point as UTF-16 or UTF-8. Malformed input never stops a conversion; each bad piece turns into
 * U+FFFD and decoding goes on behind it. Utf16LeBytes builds on Utf8ToUtf16 and splits the units
 * into bytes, so the result does not depend on the machine's byte order.
 */
#include "platform/text.h"

#include <openssl/crypto.h>

namespace zkplat {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[pos], advancing pos. An invalid sequence yields U+FFFD
// and consumes only its maximal valid prefix (at least one byte), so the byte that broke
// it starts the next sequence.
char32_t DecodeUtf8(std::string_view text, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t count;
    char32_t cp;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII. The lead byte
    // gives the top bits and count the continuation bytes to come. For E2 82 AC, cp goes from 0x2
    // to 0x82 to 0x20AC.
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;  // no overlong forms
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        ++pos;
        return kReplacement;
    }
    ++pos;
    for (size_t i = 0; i < count; ++i) {
        if (pos >= text.size()) return kReplacement;
        const uint8_t b = byte(pos);
        const uint8_t min = i == 0 ? lo : 0x80;
        const uint8_t max = i == 0 ? hi : 0xBF;
        // pos still points at the offending byte, so E2 82 41 gives U+FFFD and then "A" instead of
        // swallowing the letter.
        if (b < min || b > max) return kReplacement;
        cp = (cp << 6) | (b & 0x3F);
        ++pos;
    }
    return cp;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give
        // DE00. cp must not exceed U+10FFFF, which DecodeUtf8 ensures.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Surrogates are not filtered here; Utf16ToUtf8 must replace unpaired ones before the call.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // A byte of input yields at most one unit, and four-byte sequences yield two, so this never
    // has to grow.
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) AppendUtf16(out, DecodeUtf8(text, pos));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // The bound check comes before text[i + 1] is read, so a high surrogate at the very end
        // falls through to the replacement branch.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            AppendUtf8(out, cp);
            // Skips the low surrogate, which would otherwise be seen again as unpaired.
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::vector<uint8_t> Utf16LeBytes(std::string_view text, bool withTerminator) {
    const std::u16string wide = Utf8ToUtf16(text);
    std::vector<uint8_t> out;
    out.reserve(wide.size() * 2 + 2);
    for (char16_t unit : wide) {
        out.push_back(static_cast<uint8_t>(unit & 0xFF));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    if (withTerminator) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

void SecureZero(void* data, size_t size) {
    // The guard lets an empty buffer with a null pointer through, as when a SecretBytes that never
    // allocated is destroyed.
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace zkplat
