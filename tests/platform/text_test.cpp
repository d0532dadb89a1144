/*
 * Checks text conversion between UTF-8 and UTF-16, the clearing of memory, and the Win32-style
 * error layer built on errno. The text tests compare exact code units or bytes, so malformed input
 * has to give a fixed result too. The error tests follow a code from errno to its Win32 value,
 * then to an HRESULT, and back to the system's words for it. Last-error state belongs to the
 * calling thread, so a test sets it before reading it.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/winerror.h"

namespace zkplat {
namespace {

TEST(Text, Utf8AndUtf16RoundTrip) {
    // a, e acute, euro sign, U+1F600 (a surrogate pair in UTF-16).
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string wide = Utf8ToUtf16(text);
    EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(Utf16ToUtf8(wide), text);
}

TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
    // A stray continuation byte, a truncated three-byte sequence, an overlong '/', an
    // encoded surrogate, and a lone high surrogate on the way back.
    EXPECT_EQ(Utf8ToUtf16("a\x80z"), (std::u16string{u'a', 0xFFFD, u'z'}));
    // The two bytes of the cut-off sequence give one replacement together, and the z that broke it
    // off is kept.
    EXPECT_EQ(Utf8ToUtf16("a\xE2\x82z"), (std::u16string{u'a', 0xFFFD, u'z'}));
    // 0xC0 can't begin a valid sequence, so it and the stray 0xAF are replaced one by one: two
    // bytes, two replacements.
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD}));
    // Only the first unit is checked; how many replacements follow is left open.
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80").front(), 0xFFFD);
    EXPECT_EQ(Utf8ToUtf16("\xE2"), (std::u16string{0xFFFD}));
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'x', 0xD800, u'y'}), "x\xEF\xBF\xBDy");
}

TEST(Text, Utf16LeBytesWithAndWithoutTerminator) {
    // The low byte comes first: U+20AC becomes 0xAC, 0x20.
    EXPECT_EQ(Utf16LeBytes("A\xE2\x82\xAC", false), (std::vector<uint8_t>{0x41, 0, 0xAC, 0x20}));
    EXPECT_EQ(Utf16LeBytes("A", true), (std::vector<uint8_t>{0x41, 0, 0, 0}));
    EXPECT_EQ(Utf16LeBytes("", true), (std::vector<uint8_t>{0, 0}));
    EXPECT_TRUE(Utf16LeBytes("", false).empty());
}

TEST(Text, SecureZeroClears) {
    uint8_t secret[16];
    std::memset(secret, 0xA5, sizeof secret);
    SecureZero(secret, sizeof secret);
    for (uint8_t b : secret) EXPECT_EQ(b, 0);
    SecureZero(nullptr, 4);  // tolerated
}

TEST(WinError, LastErrorIsPerThread) {
    SetLastError(kErrorAccessDenied);
    // Starts at 1 so that the expected success can only have come from the thread's own read. The
    // join makes that write visible here.
    uint32_t seenByOtherThread = 1;
    std::thread([&] { seenByOtherThread = GetLastError(); }).join();
    EXPECT_EQ(seenByOtherThread, kErrorSuccess);
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

TEST(WinError, ErrnoMapsToWin32Codes) {
    const std::pair<int, uint32_t> cases[] = {
        {0, kErrorSuccess},
        {ENOENT, kErrorFileNotFound},
        {ENOTDIR, kErrorPathNotFound},
        {EACCES, kErrorAccessDenied},
        {EEXIST, kErrorFileExists},
        {ENOSPC, kErrorDiskFull},
        {EINVAL, kErrorInvalidParameter},
        {EOPNOTSUPP, kErrorNotSupported},
        {ENOMEM, kErrorNotEnoughMemory},
        {EBADF, kErrorInvalidHandle},
    };
    for (const auto& [err, code] : cases) EXPECT_EQ(Win32FromErrno(err), code) << err;
    // Set right before the call, as any library call between could change errno. The mapped code
    // is both returned and stored.
    errno = ENOENT;
    EXPECT_EQ(SetLastErrorFromErrno(), kErrorFileNotFound);
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST(WinError, TextComesFromTheErrnoACodeStandsFor) {
    EXPECT_STREQ(Win32ErrorText(kErrorFileNotFound), strerrordesc_np(ENOENT));
    EXPECT_STREQ(Win32ErrorText(HResultFromWin32(kErrorAccessDenied)), strerrordesc_np(EACCES));
    // A driver that stopped answers with errors of sockets and devices: each keeps its words,
    // also one with no Win32 code of its own, and also as an HRESULT.
    for (const int err : {ENOTCONN, ECONNABORTED, ENODEV, ENXIO, EIO, EREMOTEIO, ENOLINK}) {
        // The way back to the text must tell these errno values apart, so two of them sharing one
        // code would fail here unless their texts were equal.
        EXPECT_STREQ(Win32ErrorText(Win32FromErrno(err)), strerrordesc_np(err)) << err;
        EXPECT_STREQ(Win32ErrorText(HResultFromWin32(Win32FromErrno(err))), strerrordesc_np(err))
            << err;
        EXPECT_NE(HResultFromWin32(Win32FromErrno(err)) & 0x80000000u, 0u) << err;
    }
    EXPECT_STREQ(Win32ErrorText(kNteBadKey), "Unknown error");
    EXPECT_STREQ(Win32ErrorText(0xDEADBEEF), "Unknown error");
}

TEST(WinError, HResultFromWin32) {
    EXPECT_EQ(HResultFromWin32(0), 0u);
    // Code 5 goes into the low 16 bits under 0x80070000, the failure bit plus facility 7. Zero
    // stays zero, so success never turns into a failure.
    EXPECT_EQ(HResultFromWin32(5), 0x80070005u);
    EXPECT_EQ(HResultFromWin32(kNteBadKey), kNteBadKey);
}

}  // namespace
}  // namespace zkplat
