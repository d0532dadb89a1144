// The info command of vevarari-cli on a file of fuzzed bytes, in text and in JSON: the
// container probe, the header and DT file header fields it shows, the server key GUID of
// the PK record, the attributes section and the stream list.
#include <sys/xattr.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fuzz_support.h"

namespace {

// No terminal: info never asks for anything.
class NoTerminal : public vvcli::Terminal {
  public:
    bool CanPrompt() override { return false; }
    bool ReadSecret(std::string_view, vvcli::SecretText*) override { return false; }
    bool ErrorIsTerminal() override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t marker = input.rfind(vvfuzz::kStreamMarker);
    const size_t containerSize = marker == std::string_view::npos ? size : marker;
    const std::string path =
        vvfuzz::WriteScratchContainer("container", std::span<const uint8_t>(data, containerSize));
    if (marker != std::string_view::npos) {
        const size_t at = marker + vvfuzz::kStreamMarker.size();
        setxattr(path.c_str(), "user.stream", data + at, size - at, 0);
    }
    NoTerminal terminal;
    for (const bool json : {false, true}) {
        std::ostringstream out, err;
        std::vector<std::string> args = {"info"};
        if (json) args.push_back("--json");
        args.push_back(path);
        const int code = vvcli::RunCli(args, out, err, terminal);
        if (code != vvcli::kExitOk && code != vvcli::kExitNotContainer &&
            code != vvcli::kExitFailure) {
            abort();
        }
    }
    vvfuzz::RemoveScratch(path);
    return 0;
}
