// The flat container reader through a real file: the probes (size rule, header, DT file
// header, protection record, stream list), decryption (header, section chain, embedded ACI
// stream container, data units, trailer, attributes, named streams) and re-encryption into
// the container's own key. The input is the container's bytes, optionally followed by the
// stream marker and the value of one named stream of the container file.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flatfs/zkfs.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vvfuzz::InitEngine();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t marker = input.rfind(vvfuzz::kStreamMarker);
    const size_t containerSize = marker == std::string_view::npos ? size : marker;

    const std::string path =
        vvfuzz::WriteScratchContainer("container", std::span<const uint8_t>(data, containerSize));
    if (marker != std::string_view::npos) {
        const size_t at = marker + vvfuzz::kStreamMarker.size();
        // A volume without user xattrs simply drops the stream.
        setxattr(path.c_str(), "user.stream", data + at, size - at, 0);
    }

    bool hasPassword = false;
    uint16_t algorithm = 0;
    const int isContainer = zkafe::IsZkFsFile(path.c_str(), &hasPassword, &algorithm);
    zkafe::IsZkFsFileEncryptedSizeValid(path.c_str());
    uint8_t record[114];
    zkafe::GetZkFsProtectionRecord(path.c_str(), record);
    zkafe::ZkFsHeader header;
    std::vector<uint8_t> dtFileHeader;
    zkafe::ReadZkFsHeader(path.c_str(), &header, &dtFileHeader);
    std::vector<zkafe::StreamEntry> streams;
    zkafe::EnumerateStreams(path.c_str(), &streams);

    if (isContainer == 1) {
        const std::string out = vvfuzz::ScratchFolder() + "/plain";
        if (zkafe::ZkFsDecryptFile(path.c_str(), out.c_str(), nullptr, nullptr, nullptr, false) ==
            1) {
            // A decrypted file is never larger than its container (its apparent size).
            struct stat st {
            }, container{};
            if (stat(out.c_str(), &st) != 0 || stat(path.c_str(), &container) != 0 ||
                st.st_size > container.st_size) {
                abort();
            }
        } else if (access(out.c_str(), F_OK) == 0 || access((out + ".zkc").c_str(), F_OK) == 0) {
            abort();  // a failed decryption leaves no output behind
        }
        vvfuzz::RemoveScratch(out);
        static const std::string plain = [] {
            const std::vector<uint8_t> bytes(5000, 0x42);
            return vvfuzz::WriteScratch("reencrypt-source", bytes);
        }();
        zkafe::ZkFsReEncryptFile(plain.c_str(), path.c_str(), nullptr, nullptr);
    }
    vvfuzz::RemoveScratch(path);
    return 0;
}
