// The layered container reader through a real file: the checkpoint scan and recovery, the
// tables, the DT file header, the streams and their reads and transformation (decryption
// with the user streams), the file information of a metadata reader, and re-encryption
// under the container's own DT file header.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "layered/entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vvfuzz::InitEngine();
    static const bool registered = zkafe::Initialize() == 0;
    if (!registered) abort();

    const std::string path =
        vvfuzz::WriteScratchContainer("container", std::span<const uint8_t>(data, size));
    zkafe::LayeredFileInfo info;
    zkafe::GetLayeredFileInfo(path.c_str(), &info);
    bool hasPassword = false;
    zkafe::IsLayeredFile(path.c_str(), &hasPassword, nullptr);

    const std::string out = vvfuzz::ScratchFolder() + "/plain";
    if (!zkafe::LayeredDecryptFile(path.c_str(), out.c_str(), nullptr, nullptr, false) &&
        (access(out.c_str(), F_OK) == 0 || access((out + ".zkc").c_str(), F_OK) == 0)) {
        abort();  // a failed decryption leaves no output behind
    }
    vvfuzz::RemoveScratch(out);

    static const std::string plain = [] {
        const std::vector<uint8_t> bytes(5000, 0x42);
        return vvfuzz::WriteScratch("reencrypt-source", bytes);
    }();
    zkafe::LayeredReEncryptFile(plain.c_str(), path.c_str(), nullptr, nullptr);
    vvfuzz::RemoveScratch(path);
    return 0;
}
