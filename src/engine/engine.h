// The engine's process-wide state and start-up calls, and its error reporting through the
// application's logger and error sink.
#pragma once

#include <cstdint>
#include <span>

#include "engine/interfaces.h"
#include "platform/winformat.h"

namespace zkafe {

class CZKClientExtract;

// Keeps the logger and loads the built-in server key. True when the key loaded.
bool InitializeServerKey(ILogger* logger);
// The same with another certificate and GUID text (organisations that rotate keys, tests).
bool InitializeServerKeyFrom(ILogger* logger, std::span<const uint8_t> guidResource,
                             std::span<const uint8_t> certificate);
void SetAfeSupErrorSink(IErrorSink* sink);
// The server key's GUID; false when there is no server-key object.
bool GetServerKeyGuid(zkplat::Guid* out);

ILogger* EngineLogger();
IErrorSink* EngineErrorSink();
CZKClientExtract* ServerKey();
// Drops the server-key object, the logger and the sink (tests).
void ResetEngineState();

void ReportErrorV(const char* format, std::span<const zkplat::FmtArg> args);
void ReportSupportErrorV(const char* file, uint32_t line, uint32_t status, const char* format,
                         std::span<const zkplat::FmtArg> args);

// Formats printf-style (Windows specifiers) and logs "***ERROR***" at level 1.
template <class... A>
void ReportError(const char* format, const A&... args) {
    const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
    ReportErrorV(format, std::span(list, sizeof...(A)));
}

// To the error sink as "ZKAFESup", then to the logger; nothing without a sink.
template <class... A>
void ReportSupportError(uint32_t line, uint32_t status, const char* format, const A&... args) {
    const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
    ReportSupportErrorV("ZKAFESup", line, status, format, std::span(list, sizeof...(A)));
}

}  // namespace zkafe
