// Shared pieces of the fuzz targets: an engine set up once per process with a logger that
// formats every message (so the formatter sees values taken from the input) and drops it,
// the password the seed containers were made with, and a scratch folder on a memory file
// system where one exists, so that flushes cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vvfuzz {

// The password of every seed container; the targets know it, so mutated containers are
// decrypted through their data units and not only refused at the key.
inline constexpr const char* kSeedPassword = "fuzz seed 1";

// Marks the end of a container in a flat target's input: what follows is the value of one
// user xattr of the container file (a named stream).
inline constexpr std::string_view kStreamMarker = "\n#VV-STREAM#\n";

// Marks, inside a container's part of an input, a sparse layout of the file: the marker is
// followed by two little-endian u32, a split point and a hole size in KiB (taken modulo
// kMaxHoleKiB). The bytes before the marker are the file's content; those from the split
// point on are written after a hole of that size, so the file's apparent size is far larger
// than its input while it takes no more room. Readers must bound what they allocate, read
// and write by fixed limits, never by that apparent size.
inline constexpr std::string_view kSparseMarker = "\n#VV-SPARSE#\n";
inline constexpr uint32_t kMaxHoleKiB = 256u << 10;  // 256 MiB

// Sets up the engine (logger, error sink, server key, password list) once.
void InitEngine();

// A folder of this process's own, made once and removed at exit.
const std::string& ScratchFolder();

// Writes bytes to a file of the scratch folder (replacing it) and returns its path.
std::string WriteScratch(const std::string& name, std::span<const uint8_t> bytes);

// The same for a container's bytes, in the sparse layout when they carry the sparse marker.
std::string WriteScratchContainer(const std::string& name, std::span<const uint8_t> bytes);

// Removes a scratch file and its ".zkc" neighbour.
void RemoveScratch(const std::string& path);

}  // namespace vvfuzz
