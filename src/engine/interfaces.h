// The engine's callbacks towards the application: the logger, the error sink for support
// reports, the progress sink of file operations, and the key providers it asks for
// content keys.
#pragma once

#include <cstdint>
#include <span>

#include "platform/crypt.h"
#include "platform/guid.h"
#include "platform/text.h"
#include "platform/winformat.h"

namespace zkafe {

// A COM support-library error as a logger receives it.
struct ComError {
    uint32_t result = 0;
    uint16_t wcode = 0;
    const char* description = "";
    const char* errorMessage = "";
};

// The application's logger. LogWin32ErrorIn comes from the platform's IWin32ErrorLog.
class ILogger : public zkplat::IWin32ErrorLog {
  public:
    virtual void Log(const char* tag, uint32_t level, const char* text) = 0;
    virtual void LogWin32Error(const char* tag, uint32_t code, const char* context) = 0;
    virtual void LogComError(const char* tag, uint32_t result, const char* context) = 0;
    virtual void LogComException(const char* tag, const char* function, const ComError& e) = 0;
    virtual uint32_t GetLogLevel() = 0;
    virtual void LogFormatV(const char* tag, uint32_t level, const char* format,
                            std::span<const zkplat::FmtArg> args) = 0;
    virtual void LogWin32ErrorFormatV(const char* tag, uint32_t code, const char* format,
                                      std::span<const zkplat::FmtArg> args) = 0;
    virtual void LogComErrorFormatV(const char* tag, uint32_t result, const char* format,
                                    std::span<const zkplat::FmtArg> args) = 0;

    template <class... A>
    void LogFormat(const char* tag, uint32_t level, const char* format, const A&... args) {
        const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
        LogFormatV(tag, level, format, std::span(list, sizeof...(A)));
    }
    template <class... A>
    void LogWin32ErrorFormat(const char* tag, uint32_t code, const char* format, const A&... args) {
        const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
        LogWin32ErrorFormatV(tag, code, format, std::span(list, sizeof...(A)));
    }
    template <class... A>
    void LogComErrorFormat(const char* tag, uint32_t result, const char* format, const A&... args) {
        const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
        LogComErrorFormatV(tag, result, format, std::span(list, sizeof...(A)));
    }
};

// Receives the engine's support reports (source file name, line, status, message).
class IErrorSink {
  public:
    virtual ~IErrorSink() = default;
    virtual void OnError(const char* file, uint32_t line, uint32_t status, const char* message) = 0;
};

// Progress of a file operation; answering 1 asks the operation to stop.
class IProgressSink {
  public:
    virtual ~IProgressSink() = default;
    virtual uint32_t ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                                     uint32_t doneHigh, const char* name) = 0;
};

// The content key as key providers hand it over: u16 blob size (70), u32 key length, 64
// key bytes. Serialised it is exactly 70 bytes (key length at offset 2, key at offset 6).
struct AfeKeyBlob {
    static constexpr uint16_t kBlobSize = 70;
    uint16_t blobSize = kBlobSize;
    uint32_t keyLength = 0;
    uint8_t key[64] = {};

    void Serialize(uint8_t out[70]) const;
    static AfeKeyBlob Parse(const uint8_t in[70]);
    void Clear() { zkplat::SecureZero(key, sizeof key), keyLength = 0; }
};

class IZKMessenger {
  public:
    virtual ~IZKMessenger() = default;
    // A negative status is a failure. *replyLength in: capacity, out: bytes used.
    virtual int32_t SendMessage(const zkplat::Guid& message, uint32_t type, uint32_t subtype,
                                const uint8_t* request, uint32_t requestLength, uint8_t* reply,
                                uint32_t* replyLength) = 0;
};

class IKeyProvider : public IZKMessenger {
  public:
    // 0 when the blob now holds the content key of the cipher header.
    virtual uint32_t RecoverKey(std::span<const uint8_t> cipherHeader, AfeKeyBlob* blob) = 0;
    virtual uint32_t PopulateKey(const zkplat::Guid& message, uint32_t type, uint32_t subtype,
                                 std::span<uint8_t> cipherHeader, const char* password,
                                 void* workingArea) = 0;
};

}  // namespace zkafe
