/*
 * Folds, compares, copies and appends counted UTF-16 strings whose lengths are in bytes.
 * Comparisons go through one unit-by-unit loop, so case-insensitive equality and prefix tests fold
 * identically. The free functions work on buffers they neither allocate nor free and cut or refuse
 * what exceeds the 16-bit capacity. The owning class pairs such a string with a vector and must
 * keep the string's pointer aimed at that vector whenever either moves.
 */
#include "native/counted_string.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace zknative {

namespace {

// 32767 * 2 = 65534, the largest even byte count a uint16_t holds.
constexpr size_t kMaxChars = 0xFFFF / 2;  // 32767 characters fit a 16-bit byte length

// Both sides are folded to upper case one unit at a time, so folding cannot change the length and
// a size mismatch settles the answer early.
bool UnitsEqual(std::u16string_view a, std::u16string_view b, bool caseInsensitive) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char16_t x = caseInsensitive ? UpcaseChar(a[i]) : a[i];
        const char16_t y = caseInsensitive ? UpcaseChar(b[i]) : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

char16_t UpcaseChar(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    // 0xF7 is the division sign; subtracting 0x20 would turn it into the multiplication sign 0xD7.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    // The capital of this letter lies outside Latin-1, so the 0x20 offset does not apply.
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: pairs of upper and lower case; the odd ranges keep the lower
        // case letter on the even code.
        const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // These units have no partner beside them. Without this exit, 0x131 (dotless i) would
        // become 0x130 and 0x17F (long s) would become 0x17E.
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        // For example 0x13A becomes 0x139, while in the ranges below 0x101 becomes 0x100.
        if (oddUpper) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
        return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
    }
    if (c >= 0x3B1 && c <= 0x3C9) {
        // Final sigma 0x3C2 would land on the unassigned 0x3A2, so it folds to 0x3A3, the same
        // capital that 0x3C3 gives.
        return c == 0x3C2 ? char16_t{0x3A3} : static_cast<char16_t>(c - 0x20);
    }
    switch (c) {
        case 0x3AC:
            return 0x386;
        case 0x3AD:
        case 0x3AE:
        case 0x3AF:
            // Accented Greek vowels sit at other distances from their capitals: 0x3AD - 0x25 =
            // 0x388, and below 0x3CD - 0x3F = 0x38E.
            return static_cast<char16_t>(c - 0x25);
        case 0x3CC:
            return 0x38C;
        case 0x3CD:
        case 0x3CE:
            return static_cast<char16_t>(c - 0x3F);
        default:
            break;
    }
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    // The second Cyrillic block has its capitals 0x50 lower: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

// No characters are copied: the result points into source, which must outlive it. The const is
// cast away, so writing through Buffer is valid only if the original text is writable.
void RtlInitUnicodeString(UnicodeString* destination, const char16_t* source) {
    if (!destination) return;
    destination->Buffer = const_cast<char16_t*>(source);
    if (!source) {
        destination->Length = destination->MaximumLength = 0;
        return;
    }
    size_t chars = std::char_traits<char16_t>::length(source);
    // One character less than the maximum leaves room for the terminator in MaximumLength: 32766 *
    // 2 + 2 = 65534. For "abc" Length is 6 and MaximumLength 8.
    chars = std::min(chars, kMaxChars - 1);
    destination->Length = static_cast<uint16_t>(chars * 2);
    destination->MaximumLength = static_cast<uint16_t>(chars * 2 + 2);
}

// Byte lengths are compared before characters, so lengths 6 and 7 are unequal even though both
// views hold three characters.
bool RtlEqualUnicodeString(const UnicodeString& a, const UnicodeString& b, bool caseInsensitive) {
    if (a.Length != b.Length) return false;
    return UnitsEqual(a.View(), b.View(), caseInsensitive);
}

// An empty prefix matches every string. A prefix longer than s is rejected first, and UnitsEqual
// rejects the pair if the views still differ in size.
bool RtlPrefixUnicodeString(const UnicodeString& prefix, const UnicodeString& s,
                            bool caseInsensitive) {
    if (prefix.Length > s.Length) return false;
    const std::u16string_view p = prefix.View();
    return UnitsEqual(p, s.View().substr(0, p.size()), caseInsensitive);
}

void RtlCopyUnicodeString(UnicodeString* destination, const UnicodeString* source) {
    if (!destination) return;
    if (!source || !source->Buffer || !destination->Buffer) {
        destination->Length = 0;
        return;
    }
    // An odd trailing source byte is dropped. With 10 source bytes and a capacity of 6, three
    // characters are copied and no terminator fits.
    const uint16_t bytes = std::min<uint16_t>(source->Length & ~1u, destination->MaximumLength);
    std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    if (bytes + 2 <= destination->MaximumLength) destination->Buffer[bytes / 2] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(UnicodeString* destination, const UnicodeString& source) {
    if (!destination) return kStatusInvalidParameter;
    // Appending nothing succeeds before the buffers are looked at, so null buffers are accepted in
    // that case.
    const uint32_t add = source.Length & ~1u;
    if (add == 0) return kStatusSuccess;
    // The sum is taken in 32 bits because 65000 + 1000 would wrap in 16 and pass the check.
    if (!destination->Buffer || !source.Buffer ||
        uint32_t{destination->Length} + add > destination->MaximumLength) {
        return kStatusBufferTooSmall;
    }
    std::memmove(reinterpret_cast<uint8_t*>(destination->Buffer) + destination->Length,
                 source.Buffer, add);
    destination->Length = static_cast<uint16_t>(destination->Length + add);
    // The terminator is a courtesy: an exact fit succeeds without one, so readers must go by
    // Length.
    if (uint32_t{destination->Length} + 2 <= destination->MaximumLength) {
        destination->Buffer[destination->Length / 2] = 0;
    }
    return kStatusSuccess;
}

OwnedUnicodeString::OwnedUnicodeString(size_t capacityChars) {
    capacityChars = std::min(capacityChars, kMaxChars);
    // The extra zero unit is not counted in MaximumLength. Capacity 3 allocates 4 units but
    // reports 6 bytes, so even a full string is followed by a zero.
    storage_.assign(capacityChars + 1, 0);
    string_.Buffer = storage_.data();
    string_.Length = 0;
    string_.MaximumLength = static_cast<uint16_t>(capacityChars * 2);
}

OwnedUnicodeString OwnedUnicodeString::FromText(std::u16string_view text) {
    text = text.substr(0, std::min(text.size(), kMaxChars));
    OwnedUnicodeString s(text.size());
    std::copy(text.begin(), text.end(), s.storage_.begin());
    s.string_.Length = static_cast<uint16_t>(text.size() * 2);
    return s;
}

OwnedUnicodeString OwnedUnicodeString::FromUtf8(std::string_view text) {
    return FromText(zkplat::Utf8ToUtf16(text));
}

// The copied string_ still carries the other object's pointer, so Buffer is set again from the
// vector now owned here. The source is reset to an empty string so that it keeps no pointer to
// storage it gave away.
OwnedUnicodeString::OwnedUnicodeString(OwnedUnicodeString&& other) noexcept
    : storage_(std::move(other.storage_)), string_(other.string_) {
    string_.Buffer = storage_.empty() ? nullptr : storage_.data();
    other.string_ = UnicodeString{};
}

OwnedUnicodeString& OwnedUnicodeString::operator=(OwnedUnicodeString&& other) noexcept {
    if (this != &other) {
        storage_ = std::move(other.storage_);
        string_ = other.string_;
        string_.Buffer = storage_.empty() ? nullptr : storage_.data();
        other.string_ = UnicodeString{};
    }
    return *this;
}

}  // namespace zknative
