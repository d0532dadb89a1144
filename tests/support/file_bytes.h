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

}  // namespace zkafe::test
