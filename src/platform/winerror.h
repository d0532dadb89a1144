// Windows-style error state and result codes, so that the engine can keep the codes its
// callers and log lines expect while running on POSIX calls.
#pragma once

#include <cstdint>

namespace zkplat {

// Win32 error codes the engine reports.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorReadFault = 30;
constexpr uint32_t kErrorHandleEof = 38;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorNegativeSeek = 131;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorCancelled = 1223;
constexpr uint32_t kNteBadKey = 0x80090003;
constexpr uint32_t kNteBadData = 0x80090005;
constexpr uint32_t kNteBadLen = 0x80090004;
constexpr uint32_t kNteNoKey = 0x8009000D;
constexpr uint32_t kNteFail = 0x80090020;

// HRESULTs used by the engine.
constexpr uint32_t kEFail = 0x80004005;
constexpr uint32_t kENotImpl = 0x80004001;
constexpr uint32_t kEUnexpected = 0x8000FFFF;
constexpr uint32_t kEOutOfMemory = 0x8007000E;
constexpr uint32_t kEInvalidArg = 0x80070057;

// The calling thread's last error, as GetLastError/SetLastError keep it.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// Maps an errno value to the nearest Win32 error code; an errno with none gets a code of
// its own (0x2000xxxx) whose text is the errno's.
uint32_t Win32FromErrno(int err);

// Sets the thread's last error from errno and returns it.
uint32_t SetLastErrorFromErrno();

// HRESULT_FROM_WIN32: 0 stays 0, values that already are HRESULTs stay as they are,
// others become 0x8007xxxx with their low 16 bits. An application's own code (bit 29 set:
// an errno with no Win32 code) keeps its bits and gains the failure bit.
constexpr uint32_t HResultFromWin32(uint32_t code) {
    if (code == 0 || (code & 0x80000000u) != 0) return code;
    if ((code & 0x20000000u) != 0) return code | 0x80000000u;
    return 0x80070000u | (code & 0xFFFFu);
}

// The system's text for a Win32 error code (from the errno it stands for where there is one).
const char* Win32ErrorText(uint32_t code);

}  // namespace zkplat
