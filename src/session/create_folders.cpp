#include "session/create_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "app/log.h"
#include "platform/winerror.h"
#include "session/session_internal.h"
#include "session/user_interface.h"

using namespace session_detail;

namespace {

constexpr uint32_t kIdsCreateFolderFailed = 184;

}  // namespace

bool MakeDirRecursive(const std::string& path, bool hidden) {
    try {
        if (path.empty() || path.find('\0') != std::string::npos) {
            theLog.Write(kTagError, 1, "[MakeDirRecursive]* MakeDirRecursive() failed for path %s",
                         path);
            return false;
        }
        const size_t lastSlash = path.find_last_of('/');
        const std::string folder = lastSlash == std::string::npos ? "" : path.substr(0, lastSlash);
        std::string current = path[0] == '/' ? "/" : "";
        size_t pos = 0;
        while (pos <= folder.size()) {
            size_t end = folder.find('/', pos);
            if (end == std::string::npos) end = folder.size();
            const std::string component = folder.substr(pos, end - pos);
            pos = end + 1;
            if (component.empty()) continue;
            current = current.empty() ? component : JoinPath(current, component);
            struct stat st {};
            int error = 0;
            if (::stat(current.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode)) continue;
                error = ENOTDIR;
            } else if (::mkdir(current.c_str(), hidden ? 0700 : 0777) != 0) {
                error = errno;
                // Made by someone else in the meantime.
                if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    error = 0;
                }
            }
            if (error != 0) {
                theLog.Write(kTagError, 1,
                             "[MakeDirRecursive]* Create directory [%s] failed to for path [%s]. "
                             "Error: %d",
                             current, path, zkplat::Win32FromErrno(error));
                return false;
            }
        }
        theLog.Write(kTagDebug, 75, "[MakeDirRecursive]* Directory \"%s\" is created\n", path);
        return true;
    } catch (...) {
        return false;
    }
}

bool CreateFolder(const std::string& path, IUserInterface& ui) {
    if (!path.empty() && ::mkdir(path.c_str(), 0777) == 0) return true;
    const uint32_t code = path.empty() ? zkplat::kErrorPathNotFound : ErrnoCode();
    theLog.Write(kTagError, 1, "Failed to create directory [%s]. Error: %d", path, code);
    ui.ShowError(kIdsCreateFolderFailed, path);
    return false;
}

bool CreateNewFolder(const std::string& parent, std::string* outPath) {
    if (outPath == nullptr) return false;
    try {
        std::string candidate = JoinPath(parent, "New Folder");
        for (int n = 1; n < INT_MAX; ++n) {
            struct stat st {};
            if (::lstat(candidate.c_str(), &st) != 0) {
                if (::mkdir(candidate.c_str(), 0777) == 0) {
                    *outPath = candidate;
                    return true;
                }
                // Taken in the meantime: go on with the next number.
                if (errno != EEXIST) return false;
            }
            candidate = JoinPath(parent, "New Folder (" + std::to_string(n) + ")");
        }
    } catch (...) {
    }
    return false;
}
