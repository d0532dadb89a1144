// The engine's process-wide state (logger, error sink, server-key object) and its two
// error reports.
#include "engine/engine.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "engine/serverkey.h"

namespace zkafe {
namespace {

// The logger and the sink are borrowed: nothing here deletes them, so each must outlive its use or
// be replaced first. They are atomic because reports read them without a lock.
std::atomic<ILogger*> g_logger{nullptr};
std::atomic<IErrorSink*> g_sink{nullptr};
std::mutex g_serverKeyMutex;
std::unique_ptr<CZKClientExtract> g_serverKey;  // guarded by g_serverKeyMutex
// Mirrors g_serverKey.get() so that readers need no mutex. It is written only under
// g_serverKeyMutex, and a pointer read from it lasts until the next install or reset.
std::atomic<CZKClientExtract*> g_serverKeyPtr{nullptr};

// Loads a fresh server-key object and makes it the process's one. A failed load still
// leaves the object (without public key): new files then get an empty PK blob.
bool InstallServerKey(ILogger* logger, std::span<const uint8_t> guidResource,
                      std::span<const uint8_t> certificate, bool builtIn) {
    // Stored before the load, so that whatever the load reports through ReportError already
    // reaches this logger.
    g_logger.store(logger);
    auto key = std::make_unique<CZKClientExtract>(logger);
    const bool loaded = builtIn ? key->LoadServerCertificateFromResources()
                                : key->LoadServerCertificate(guidResource, certificate);
    std::lock_guard lock(g_serverKeyMutex);
    // The pointer is switched first: the move on the next line empties `key` and destroys the
    // previous object.
    g_serverKeyPtr.store(key.get());
    g_serverKey = std::move(key);
    return loaded;
}

}  // namespace

bool InitializeServerKey(ILogger* logger) {
    return InstallServerKey(logger, {}, {}, true);
}

bool InitializeServerKeyFrom(ILogger* logger, std::span<const uint8_t> guidResource,
                             std::span<const uint8_t> certificate) {
    return InstallServerKey(logger, guidResource, certificate, false);
}

void SetAfeSupErrorSink(IErrorSink* sink) {
    g_sink.store(sink);
}

bool GetServerKeyGuid(zkplat::Guid* out) {
    CZKClientExtract* key = g_serverKeyPtr.load();
    if (key == nullptr || out == nullptr) return false;
    *out = key->ServerKeyGuid();
    return true;
}

ILogger* EngineLogger() {
    return g_logger.load();
}
IErrorSink* EngineErrorSink() {
    return g_sink.load();
}
CZKClientExtract* ServerKey() {
    return g_serverKeyPtr.load();
}

void ResetEngineState() {
    // Declared outside the locked block, so the old object is destroyed at the end of the
    // function, after the mutex is released and the logger and sink are cleared.
    std::unique_ptr<CZKClientExtract> old;
    {
        std::lock_guard lock(g_serverKeyMutex);
        g_serverKeyPtr.store(nullptr);
        old = std::move(g_serverKey);
    }
    g_logger.store(nullptr);
    g_sink.store(nullptr);
}

void ReportErrorV(const char* format, std::span<const zkplat::FmtArg> args) {
    ILogger* logger = g_logger.load();
    if (logger == nullptr || format == nullptr) return;
    const std::string text = zkplat::WinFormatV(format, args);
    logger->Log("***ERROR***", 1, text.c_str());
}

void ReportSupportErrorV(const char* file, uint32_t line, uint32_t status, const char* format,
                         std::span<const zkplat::FmtArg> args) {
    IErrorSink* sink = g_sink.load();
    if (sink == nullptr || format == nullptr) return;
    const std::string text = zkplat::WinFormatV(format, args);
    sink->OnError(file != nullptr ? file : "", line, status, text.c_str());
    // The logger is optional here. File, line and status go to the sink alone; the log gets just
    // the text.
    if (ILogger* logger = g_logger.load()) logger->Log("***ERROR***", 1, text.c_str());
}

}  // namespace zkafe
