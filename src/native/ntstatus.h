// NTSTATUS values of the native calls and of the layered reader. 0 is success; a value with
// the top bit set is a failure, 0x8xxxxxxx a warning that still counts as a failure.
#pragma once

#include <cstdint>

namespace zknative {

using NTSTATUS = uint32_t;

constexpr NTSTATUS kStatusSuccess = 0x00000000;
constexpr NTSTATUS kStatusBufferOverflow = 0x80000005;
constexpr NTSTATUS kStatusUnsuccessful = 0xC0000001;
constexpr NTSTATUS kStatusInPageError = 0xC0000006;
constexpr NTSTATUS kStatusInvalidHandle = 0xC0000008;
constexpr NTSTATUS kStatusInvalidParameter = 0xC000000D;
constexpr NTSTATUS kStatusNoSuchFile = 0xC000000F;
constexpr NTSTATUS kStatusEndOfFile = 0xC0000011;
constexpr NTSTATUS kStatusNoMemory = 0xC0000017;
constexpr NTSTATUS kStatusInvalidViewSize = 0xC000001F;
constexpr NTSTATUS kStatusAccessDenied = 0xC0000022;
constexpr NTSTATUS kStatusBufferTooSmall = 0xC0000023;
constexpr NTSTATUS kStatusObjectNameInvalid = 0xC0000033;
constexpr NTSTATUS kStatusObjectNameNotFound = 0xC0000034;
constexpr NTSTATUS kStatusObjectPathNotFound = 0xC000003A;
constexpr NTSTATUS kStatusObjectPathSyntaxBad = 0xC000003B;
constexpr NTSTATUS kStatusSharingViolation = 0xC0000043;
constexpr NTSTATUS kStatusInsufficientResources = 0xC000009A;
constexpr NTSTATUS kStatusFileIsADirectory = 0xC00000BA;
constexpr NTSTATUS kStatusFileCorrupt = 0xC0000102;
constexpr NTSTATUS kStatusMappedFileSizeZero = 0xC000011E;
constexpr NTSTATUS kStatusIoDeviceError = 0xC0000185;
constexpr NTSTATUS kStatusUnknownRevision = 0xC0000058;
constexpr NTSTATUS kStatusInvalidLevel = 0xC0000148;
constexpr NTSTATUS kStatusRevisionMismatch = 0xC0000059;
constexpr NTSTATUS kStatusInvalidBufferSize = 0xC0000206;

constexpr bool NtSuccess(NTSTATUS status) {
    return (status & 0x80000000u) == 0;
}

// The status a failed system call stands for (errno value).
NTSTATUS StatusFromErrno(int err);

}  // namespace zknative
