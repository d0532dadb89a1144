// vv_bench_file: one engine file operation, for bench/compare.sh where vevarari-cli does not
// offer it (the layered format). The password comes from the environment variable
// VV_BENCH_PASS, never from the command line.
//
//   vv_bench_file encrypt flat|layered SOURCE TARGET
//   vv_bench_file decrypt flat|layered CONTAINER TARGET
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "layered/reader.h"
#include "platform/memory.h"
#include "platform/winformat.h"

namespace {

// Engine errors on standard error, one line each.
class StderrLogger : public zkafe::ILogger {
  public:
    void Log(const char* tag, uint32_t, const char* text) override { Line(tag, text); }
    // The numeric arguments are dropped here and in the methods below: a line carries only the tag
    // and the context, function name or formatted text.
    void LogWin32Error(const char* tag, uint32_t, const char* context) override {
        Line(tag, context);
    }
    void LogComError(const char* tag, uint32_t, const char* context) override {
        Line(tag, context);
    }
    void LogComException(const char* tag, const char* function, const zkafe::ComError&) override {
        Line(tag, function);
    }
    uint32_t GetLogLevel() override { return 5; }
    void LogFormatV(const char* tag, uint32_t, const char* format,
                    std::span<const zkplat::FmtArg> args) override {
        // The formatted temporary lives until the end of this full expression, so the pointer from
        // c_str() stays valid while Line prints it.
        Line(tag, zkplat::WinFormatV(format, args).c_str());
    }
    void LogWin32ErrorFormatV(const char* tag, uint32_t, const char* format,
                              std::span<const zkplat::FmtArg> args) override {
        Line(tag, zkplat::WinFormatV(format, args).c_str());
    }
    void LogComErrorFormatV(const char* tag, uint32_t, const char* format,
                            std::span<const zkplat::FmtArg> args) override {
        Line(tag, zkplat::WinFormatV(format, args).c_str());
    }
    void LogWin32ErrorIn(const char* tag, const char* function, uint32_t, const char*) override {
        Line(tag, function);
    }

  private:
    // A null tag or text prints as an empty string, since passing null to %s is undefined.
    static void Line(const char* tag, const char* text) {
        std::fprintf(stderr, "vv_bench_file: %s %s\n", tag ? tag : "", text ? text : "");
    }
};

// Returns 2 so that main can pass it straight on; a script can then tell a wrong call from a
// failed operation, which exits with 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: vv_bench_file encrypt|decrypt flat|layered INPUT OUTPUT\n"
                 "       (the password in the environment variable VV_BENCH_PASS)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // As the programs do.
    zkplat::KeepFreedBuffersForReuse();
    // The program name plus four arguments.
    if (argc != 5) return Usage();
    const std::string_view operation = argv[1], format = argv[2];
    const char* input = argv[3];
    const char* output = argv[4];
    const char* password = std::getenv("VV_BENCH_PASS");
    // An unset and an empty variable are refused alike, before the engine is started.
    if (password == nullptr || *password == '\0') return Usage();
    // Both words are checked here because the code below tests only for "encrypt" and "flat" and
    // takes anything else as "decrypt" and "layered".
    if ((operation != "encrypt" && operation != "decrypt") ||
        (format != "flat" && format != "layered")) {
        return Usage();
    }

    // Static, so the pointer handed to the engine stays valid until the program exits.
    static StderrLogger logger;
    if (!zkafe::InitializeServerKey(&logger)) {
        std::fprintf(stderr, "vv_bench_file: cannot load the built-in server key\n");
        return 1;
    }
    zkafe::lfs::LfsDllInitialize();
    // Zero means success here, whereas InitializeServerKey reports success as true.
    if (zkafe::Initialize() != 0) {
        std::fprintf(stderr, "vv_bench_file: cannot register the transformation library\n");
        return 1;
    }
    // Must come before the operation: LayeredDecryptFile gets no password argument, unlike the
    // other three calls.
    zkafe::AddPassword(password);

    bool ok = false;
    if (operation == "encrypt") {
        // Only a result of exactly 1 counts as success here; LayeredDecryptFile's result is used
        // directly as the truth value.
        ok = format == "flat" ? zkafe::ZkFsEncryptFile(input, output, password, nullptr, nullptr,
                                                       nullptr, false) == 1
                              : zkafe::LayeredEncryptFile(input, output, password, nullptr, nullptr,
                                                          nullptr) == 1;
    } else {
        ok = format == "flat"
                 ? zkafe::ZkFsDecryptFile(input, output, password, nullptr, nullptr, false) == 1
                 : zkafe::LayeredDecryptFile(input, output, nullptr, nullptr, false);
    }
    // Runs before ok is examined, so the password list is emptied after a failure as well as after
    // a success.
    zkafe::ClearPasswords();
    if (!ok) {
        std::fprintf(stderr, "vv_bench_file: %s failed\n", argv[1]);
        return 1;
    }
    return 0;
}
