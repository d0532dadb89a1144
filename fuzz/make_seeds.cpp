// Writes the seed corpora of the fuzz targets into FOLDER/<target>/: a few small containers
// of each format made by the engine itself (empty, short, unit-sized and multi-unit plain
// files; with and without a password, an account, an embedded ACI stream and a named
// stream), the DT file headers of both forms, and personalization texts.
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "fuzz_support.h"
#include "layered/entry.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteSeed(const fs::path& folder, const std::string& name, const Bytes& bytes) {
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 7));
    return b;
}

struct Plain {
    const char* name;
    size_t size;
    bool stream;  // a named stream (and an ACI stream for the flat format) on the source
};

// A container file followed by the marker and its first named stream, when it has one.
Bytes WithStream(const std::string& container) {
    Bytes bytes = ReadFile(container);
    char value[65536];
    const ssize_t n = getxattr(container.c_str(), "user.note", value, sizeof value);
    if (n > 0) {
        bytes.insert(bytes.end(), vvfuzz::kStreamMarker.begin(), vvfuzz::kStreamMarker.end());
        bytes.insert(bytes.end(), value, value + n);
    }
    return bytes;
}

// The same container in the sparse layout: a hole of 64 MiB after its bytes, so that its
// apparent size is far larger than the input (the fuzzer moves the split and the hole).
Bytes Sparse(Bytes bytes) {
    const uint32_t split = static_cast<uint32_t>(bytes.size());
    const uint32_t holeKiB = 64u << 10;
    bytes.insert(bytes.end(), vvfuzz::kSparseMarker.begin(), vvfuzz::kSparseMarker.end());
    for (const uint32_t v : {split, holeKiB}) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    vvfuzz::InitEngine();
    if (zkafe::Initialize() != 0) {
        std::fprintf(stderr, "the layered reader did not register\n");
        return 1;
    }
    const std::string scratch = vvfuzz::ScratchFolder();

    const Plain plains[] = {
        {"empty", 0, false}, {"short", 100, true}, {"unit", 4096, false}, {"units", 9000, true}};
    int made = 0;
    for (const Plain& plain : plains) {
        const std::string source = scratch + "/" + plain.name;
        vvfuzz::WriteScratch(plain.name, Pattern(plain.size, static_cast<uint8_t>(plain.size)));
        if (plain.stream) {
            const Bytes note = Pattern(300, 7);
            const Bytes aci = Pattern(64, 9);
            setxattr(source.c_str(), "user.note", note.data(), note.size(), 0);
            setxattr(source.c_str(), (std::string("user.") + zkafe::kAciStreamName).c_str(),
                     aci.data(), aci.size(), 0);
        }
        struct Variant {
            const char* tag;
            const char* password;
            const char* account;
        };
        // A container needs a key the engine can recover: without a key server that is the
        // password's (headers without one are seeds of the header target).
        const Variant variants[] = {{"pw", vvfuzz::kSeedPassword, nullptr},
                                    {"account", vvfuzz::kSeedPassword, "user@example.org"}};
        for (const Variant& v : variants) {
            const std::string base = std::string(plain.name) + "-" + v.tag;
            const std::string flat = scratch + "/" + base + ".flat";
            if (zkafe::ZkFsEncryptFile(source.c_str(), flat.c_str(), v.password, v.account, nullptr,
                                       nullptr, plain.stream) == 1) {
                const Bytes seed = WithStream(flat);
                WriteSeed(root / "fuzz_flat_container", base, seed);
                WriteSeed(root / "fuzz_flat_container", base + "-sparse", Sparse(ReadFile(flat)));
                WriteSeed(root / "fuzz_cli_info", base, seed);
                ++made;
            }
            const std::string layered = scratch + "/" + base + ".layered";
            if (zkafe::LayeredEncryptFile(source.c_str(), layered.c_str(), v.password, v.account,
                                          nullptr, nullptr) == 1) {
                WriteSeed(root / "fuzz_layered_container", base, ReadFile(layered));
                WriteSeed(root / "fuzz_layered_container", base + "-sparse",
                          Sparse(ReadFile(layered)));
                WriteSeed(root / "fuzz_cli_info", base + "-layered-sparse",
                          Sparse(ReadFile(layered)));
                // info tells the formats apart and reads layered containers too.
                WriteSeed(root / "fuzz_cli_info", base + "-layered", ReadFile(layered));
                ++made;
            }
            zkafe::AddPassword(vvfuzz::kSeedPassword);  // keep the seed password first
        }
    }

    // DT file headers of both forms; the first byte selects the DT header (0) or the bare
    // cipher header (1) reading of the target.
    const auto dtSeed = [&](const std::string& name, const Bytes& header) {
        Bytes seed{0};
        seed.insert(seed.end(), header.begin(), header.end());
        WriteSeed(root / "fuzz_dt_header", name, seed);
        if (const auto cipher = zkafe::FindCipherHeader(header)) {
            Bytes bare{1};
            bare.insert(bare.end(), cipher->begin(), cipher->end());
            WriteSeed(root / "fuzz_dt_header", name + "-cipher", bare);
        }
        ++made;
    };
    Bytes header;
    if (zkafe::CreateDtFileHeader(vvfuzz::kSeedPassword, &header) == 0) dtSeed("form-a-pw", header);
    if (zkafe::CreateDtFileHeader(nullptr, &header) == 0) dtSeed("form-a-nopw", header);
    if (zkafe::CreateAccessDtFileHeader(vvfuzz::kSeedPassword, "user@example.org", 16, &header) ==
        0) {
        dtSeed("form-b-account", header);
    }
    if (zkafe::CreateAccessDtFileHeader(vvfuzz::kSeedPassword, nullptr, 16, &header) == 0) {
        dtSeed("form-b-plain", header);
    }

    // Personalization texts (UTF-16LE), as the built-in resources hold them.
    const auto utf16 = [](const std::string& text) {
        Bytes out;
        for (const char c : text) {
            out.push_back(static_cast<uint8_t>(c));
            out.push_back(0);
        }
        return out;
    };
    WriteSeed(root / "fuzz_personalization", "items",
              utf16("CompanyName=Orvexa#ProductName=VEVarari#URL=https://example.org/#"));
    WriteSeed(root / "fuzz_personalization", "repeated", utf16("a=1#a=2##=x#b=#c"));
    WriteSeed(root / "fuzz_personalization", "empty", Bytes{});

    std::printf("%d seed containers and headers in %s\n", made, root.c_str());
    return made > 0 ? 0 : 1;
}
