#include "support/temp_folder.h"

#include <stdlib.h>

#include <stdexcept>

namespace zkafe::test {

TempFolder::TempFolder(const std::filesystem::path& base) {
    const std::filesystem::path root = base.empty() ? std::filesystem::temp_directory_path() : base;
    std::string pattern = (root / "vv-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed under " + root.string());
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // Read-only leftovers are removable by their owner once the folder is writable.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace zkafe::test
