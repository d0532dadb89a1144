// Whole files as bytes, for tests that work on real files.
#pragma once

#include <string>

#include "support/bytes.h"

namespace zkafe::test {

// The file's bytes; empty when it cannot be read.
Bytes ReadFile(const std::string& path);
// Creates or truncates the file with these bytes; throws std::runtime_error when it cannot.
void WriteFile(const std::string& path, const Bytes& data);
// True when something (a file, a folder, a link even if dangling) stands at the path.
bool Exists(const std::string& path);
// True when a replacement temporary of target (one the writers make beside it) is left in
// its folder.
bool HasTemporaryBeside(const std::string& target);

}  // namespace zkafe::test
