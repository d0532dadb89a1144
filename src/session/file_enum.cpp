#include "session/file_enum.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "session/drives.h"
#include "session/session_internal.h"

using namespace session_detail;

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Only the path an enumeration starts from can be a drive root: a volume mounted on a
// folder below it is reported as that folder.
int EnumPathImpl(const std::string& path, void* context, const EnumCallback& callback,
                 bool topLevel, bool outermost) {
    const std::string p = StripTrailingSlashes(path);
    const bool root = outermost && IsDriveRoot(p);
    if (!root) {
        FileAttributeData data;
        if (!GetFileAttributeData(p, &data)) return kEnumFail;
        const bool folder = IsFolderEntry(data.attributes);
        if (topLevel) data.attributes |= kEnumTopLevelFlag;
        const int result = callback(p, data, context);
        if (result == kEnumStop || result == kEnumFail) return result;
        if (!folder || result == kEnumSkipChildren) return kEnumContinue;
    }
    // A folder below the root is opened without following a link put in its place.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW);
    const int fd = ::open(p.c_str(), flags);
    if (fd < 0) return kEnumFail;
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return kEnumFail;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) return errno == 0 ? kEnumContinue : kEnumFail;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int result = EnumPathImpl(JoinPath(p, name), context, callback, false, false);
        if (result != kEnumContinue) return result;
    }
}

}  // namespace

int EnumPath(const std::string& path, void* context, const EnumCallback& callback, bool topLevel) {
    if (!callback) return kEnumFail;
    try {
        return EnumPathImpl(path, context, callback, topLevel, true);
    } catch (...) {
        return kEnumFail;
    }
}

bool EnumFiles(const std::vector<FileEntry>& files, void* context, const EnumCallback& callback) {
    int result = kEnumContinue;
    for (const FileEntry& file : files) {
        result = EnumPath(file.path, context, callback, true);
        if (result == kEnumStop || result == kEnumFail) break;
    }
    return result != kEnumFail;
}
