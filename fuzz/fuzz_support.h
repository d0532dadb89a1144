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

// Sets up the engine (logger, error sink, server key, password list) once.
void InitEngine();

// A folder of this process's own, made once and removed at exit.
const std::string& ScratchFolder();

// Writes bytes to a file of the scratch folder (replacing it) and returns its path.
std::string WriteScratch(const std::string& name, std::span<const uint8_t> bytes);

// Removes a scratch file and its ".zkc" neighbour.
void RemoveScratch(const std::string& path);

}  // namespace vvfuzz
