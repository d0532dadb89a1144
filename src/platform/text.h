// Conversions between the UTF-8 text the program keeps and the UTF-16LE bytes that the
// formats and hashes need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zkplat {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// The UTF-16LE bytes of a UTF-8 text, with the two-byte terminator when asked.
std::vector<uint8_t> Utf16LeBytes(std::string_view text, bool withTerminator);

// Overwrites a buffer that held a secret; the compiler may not drop it.
void SecureZero(void* data, size_t size);

// A byte buffer that clears itself when it goes away (passwords, keys).
class SecretBytes : public std::vector<uint8_t> {
  public:
    using std::vector<uint8_t>::vector;
    SecretBytes(std::vector<uint8_t>&& v) : std::vector<uint8_t>(std::move(v)) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes() { SecureZero(data(), capacity()); }
};

}  // namespace zkplat
