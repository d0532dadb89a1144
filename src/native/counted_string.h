// Counted UTF-16 strings: a byte length, a capacity and a buffer that need not be
// terminated, with the comparison, prefix, copy and append operations the layered reader
// and the stream-table walks use. Case-insensitive operations fold with UpcaseChar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "native/ntstatus.h"

namespace zknative {

struct UnicodeString {
    uint16_t Length = 0;         // bytes in use (may be odd in a malformed string)
    uint16_t MaximumLength = 0;  // bytes of Buffer
    char16_t* Buffer = nullptr;

    // The characters in use (an odd trailing byte is not a character).
    std::u16string_view View() const {
        return Buffer ? std::u16string_view(Buffer, Length / 2) : std::u16string_view();
    }
};

// Upper case of one UTF-16 code unit: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic letters fold; every other unit stays as it is.
char16_t UpcaseChar(char16_t c);

// A counted string that refers to a zero-terminated one (or an empty string for null).
// Strings longer than 32766 characters are cut to fit the 16-bit length.
void RtlInitUnicodeString(UnicodeString* destination, const char16_t* source);

bool RtlEqualUnicodeString(const UnicodeString& a, const UnicodeString& b, bool caseInsensitive);
// Whether s begins with prefix.
bool RtlPrefixUnicodeString(const UnicodeString& prefix, const UnicodeString& s,
                            bool caseInsensitive);
// Copies as much of source as the destination holds (nothing when source is null).
void RtlCopyUnicodeString(UnicodeString* destination, const UnicodeString* source);
// Appends source; kStatusBufferTooSmall (and no change) when it does not fit.
NTSTATUS RtlAppendUnicodeStringToString(UnicodeString* destination, const UnicodeString& source);

// A counted string that owns its buffer.
class OwnedUnicodeString {
  public:
    OwnedUnicodeString() = default;
    // An empty string with room for capacityChars characters (at most 32767).
    explicit OwnedUnicodeString(size_t capacityChars);
    // A copy of text (cut to 32767 characters).
    static OwnedUnicodeString FromText(std::u16string_view text);
    static OwnedUnicodeString FromUtf8(std::string_view text);

    OwnedUnicodeString(const OwnedUnicodeString&) = delete;
    OwnedUnicodeString& operator=(const OwnedUnicodeString&) = delete;
    OwnedUnicodeString(OwnedUnicodeString&& other) noexcept;
    OwnedUnicodeString& operator=(OwnedUnicodeString&& other) noexcept;

    UnicodeString* get() { return &string_; }
    const UnicodeString& str() const { return string_; }
    std::u16string_view View() const { return string_.View(); }

  private:
    std::vector<char16_t> storage_;
    UnicodeString string_;
};

}  // namespace zknative
