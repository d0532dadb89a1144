// Small helpers the cipher session's sources share: log tags, attribute tests, path
// strings and the reading of small system files.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/winerror.h"
#include "session/file_attributes.h"

namespace session_detail {

constexpr const char* kTagError = "***ERROR***";
constexpr const char* kTagWarning = "  Warning";
constexpr const char* kTagInfo = "  Info";
constexpr const char* kTagDebug = "  <DEBUG>";
constexpr const char* kTagNone = "";

// A folder to walk into (not a symbolic link standing for one).
inline bool IsFolderEntry(uint32_t attributes) {
    return (attributes & zkplat::kFileAttributeDirectory) != 0 &&
           (attributes & kFileAttributeReparsePoint) == 0;
}

// A file with data of its own: not a folder, a symbolic link or a special file.
inline bool IsRegularEntry(uint32_t attributes) {
    return (attributes & (zkplat::kFileAttributeDirectory | kFileAttributeReparsePoint |
                          zkplat::kFileAttributeDevice)) == 0;
}

inline std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

inline std::string JoinPath(const std::string& folder, std::string_view name) {
    std::string path = StripTrailingSlashes(folder);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// Something stands at the path (a dangling symbolic link included).
inline bool PathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// The Win32 code of the current errno.
inline uint32_t ErrnoCode() {
    return zkplat::Win32FromErrno(errno);
}

// A small text file read whole (a system table, a configuration file); empty when it cannot
// be read or is larger than limit.
std::string ReadSmallTextFile(const std::string& path, size_t limit);

}  // namespace session_detail
