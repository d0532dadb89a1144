/*
 * Carries whole files between disk and memory with no text translation, and looks in folders for
 * what an operation under test left there.
 */
#include "support/file_bytes.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/replace.h"

namespace zkafe::test {

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) {
    std::error_code ec;
    // A path that cannot be examined has type none, not not_found, and so counts as existing.
    return std::filesystem::symlink_status(path, ec).type() !=
           std::filesystem::file_type::not_found;
}

bool HasTemporaryBeside(const std::string& target) {
    const std::filesystem::path path(target);
    // For the target "/d/a.txt" the prefix becomes ".a.txt.vvtmp-", so temporaries of other files
    // in the folder do not match.
    std::string prefix(".");
    prefix += path.filename().string();
    prefix += ".vvtmp-";
    std::error_code ec;
    // A folder that cannot be opened gives the end iterator, hence false.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && zkplat::IsReplacementTemporaryName(name)) return true;
    }
    return false;
}

}  // namespace zkafe::test
