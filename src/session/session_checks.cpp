// The checks an operation of the cipher session runs on the user-interface thread before
// its job starts, and the estimates of the room its files need: whether a file is a
// container, whether the user can read a source the file system encrypts, whether the
// destination is such a folder, whether a target may be overwritten, and whether the
// drive has the room.
#include <fcntl.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <system_error>

#include "app/log.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "platform/file.h"
#include "session/file_attributes.h"
#include "session/file_enum.h"
#include "session/session.h"
#include "session/session_internal.h"

namespace fs = std::filesystem;
using namespace session_detail;

bool CVEVarariSession::IsEncryptedFile(const std::string& path, bool requirePassword) {
    if (zkafe::IsZkFsFileEncryptedSizeValid(path.c_str()) != 1) return false;
    bool hasPassword = false;
    uint16_t algorithm = 0;
    if (zkafe::IsZkFsFile(path.c_str(), &hasPassword, &algorithm) != 1 &&
        !zkafe::IsLayeredFile(path.c_str(), &hasPassword, nullptr)) {
        return false;
    }
    return !requirePassword || hasPassword;
}

CVEVarariSession::ListedFile CVEVarariSession::ProbeListedFile(const std::string& path,
                                                               uint64_t size, bool layeredSize,
                                                               int fd) {
    ListedFile listed;
    // Both formats end in their trailer: a file of another size is neither, and is not
    // opened.
    if (size % 512 != zkafe::kZkFsTrailerSize) return listed;
    // A file that became a pipe since it was listed must not block.
    zkplat::File own;
    if (fd < 0) {
        own = zkplat::File(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!own.IsOpen()) return listed;
        fd = own.fd();
    }
    zkafe::ZkFsProbe probe;
    if (zkafe::ProbeZkFsFd(fd, size, &probe) == 1) {
        listed.encrypted = true;
        listed.hasPassword = probe.hasPassword;
        listed.originalSize = probe.originalSize;
        return listed;
    }
    zkafe::LayeredFileInfo info;
    if (layeredSize && zkafe::GetLayeredFileInfoFd(fd, size, path.c_str(), &info)) {
        listed.originalSize = info.originalSize;
    }
    return listed;
}

uint64_t CVEVarariSession::EstimateFileSize(uint64_t size, SizeMode mode) {
    const double bytes = static_cast<double>(size);
    switch (mode) {
        case SizeMode::kEncrypt:
            return static_cast<uint64_t>(bytes * 1.1 + 102400.0);
        case SizeMode::kDecrypt:
            return static_cast<uint64_t>(bytes / 1.1);
        case SizeMode::kPlain:
            break;
    }
    return size;
}

uint64_t CVEVarariSession::EstimateTotalSize(const std::vector<FileEntry>& files, SizeMode mode,
                                             uint32_t* count) {
    uint64_t total = 0;
    uint32_t n = 0;
    EnumFiles(files, nullptr, [&](const std::string&, const FileAttributeData& data, void*) {
        if (IsRegularEntry(data.attributes)) {
            total += EstimateFileSize(data.size, mode);
            ++n;
        }
        return kEnumContinue;
    });
    if (count != nullptr) *count = n;
    return total;
}

uint64_t CVEVarariSession::FreeBytesAvailable(const std::string& path) {
    try {
        fs::path p = fs::absolute(path.empty() ? fs::path(".") : fs::path(path));
        std::error_code ec;
        // The destination may not exist yet: its nearest existing folder is on the volume.
        while (!fs::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
        struct statvfs st {};
        if (::statvfs(p.c_str(), &st) != 0) return 0;
        // Some FUSE file systems (fusefat) report no size at all: their free space is not
        // known, which must not read as a full drive.
        if (st.f_blocks == 0) return UINT64_MAX;
        return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    } catch (...) {
        return 0;
    }
}

bool CVEVarariSession::IsEnoughFreeSpaceOnDestinationDrive(IUserInterface& ui,
                                                           const std::string& path,
                                                           uint64_t required) {
    const uint64_t available = FreeBytesAvailable(path);
    if (available >= required) return true;
    ui.ShowError(kIdsNotEnoughSpace, required, available);
    theLog.Write(kTagInfo, 75,
                 "[CVEVarariSession::IsEnoughFreeSpaceOnDestinationDrive]* Existing space [%ld "
                 "bytes] is not suffitient for required space [%ld bytes]\n",
                 available, required);
    return false;
}

bool CVEVarariSession::CheckIfSourceFileIsDecryptableEFS(IUserInterface& ui,
                                                         const std::string& path) {
    if (CanCurrentUserDecryptEFSFile(path)) return true;
    theLog.Write(kTagWarning, 50,
                 "[CVEVarariSession::CheckIfSourceFileIsDecryptableEFS]* File [%s] will not be "
                 "encrypted because it is protected by the Microsoft Encrypting File System "
                 "(EFS)\n",
                 path);
    ui.ShowMessage(kIdsEfsSource, kMbOk | kMbIconInformation, path);
    return false;
}

bool CVEVarariSession::CheckIfDestinationDirectoryIsEFS(IUserInterface& ui,
                                                        const std::string& folder) {
    const std::string path = StripTrailingSlashes(folder);
    FileAttributeData data;
    if (!GetFileAttributeData(path, &data)) {
        theLog.Write(kTagWarning, 50,
                     "[CVEVarariSession::CheckIfDestinationDirectoryIsEFS]* Cannot retrived "
                     "destination directory [%s] attributes. Error: %d\n",
                     path, ErrnoCode());
        return true;
    }
    if (attributeHook_) attributeHook_(path, &data);
    if ((data.attributes & zkplat::kFileAttributeEncrypted) == 0) return true;
    theLog.Write(kTagWarning, 50,
                 "[CVEVarariSession::CheckIfDestinationDirectoryIsEFS]* Destination directory "
                 "[%s] is encrypted. Encryption in this directoru is disallowed\n",
                 path);
    ui.ShowMessage(kIdsEfsDestination, kMbOk | kMbIconInformation);
    return false;
}

bool CVEVarariSession::AskIfOverwriteNeeded(IUserInterface& ui, const std::string& target) {
    if (!PathExists(target)) return true;
    if (ui.ShowMessage(kIdsOverwriteQuestion, kMbYesNo | kMbIconQuestion, target) == kIdYes) {
        return true;
    }
    theLog.Write(kTagInfo, 1,
                 "[CVEVarariSession::AskIfOverwriteNeeded]* This folder already contains a file "
                 "named [%s]. User canceled owerwrite\n",
                 target);
    return false;
}
