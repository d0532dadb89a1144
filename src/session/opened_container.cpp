// One open of a container serves its format test, its password check, its stream list and
// its decryption.
#include "session/opened_container.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/header.h"

OpenedContainer OpenedContainer::Open(const std::string& path, Test test) {
    OpenedContainer opened;
    opened.path_ = path;
    if (!opened.file_.OpenRead(path)) {
        // The formats' own tests meet the same failure and tell it in their words.
        zkafe::IsZkFsFile(path.c_str(), nullptr, nullptr);
        if (test == Test::kAny) zkafe::GetLayeredFileInfo(path.c_str(), nullptr);
        opened.file_ = zkplat::File();
        return opened;
    }
    const int fd = opened.file_.fd();
    if (zkafe::ReadZkFsStart(fd, &opened.flat_) == 1) {
        opened.format_ = ContainerFormat::kFlat;
        opened.size_ = opened.flat_.size;
        return opened;
    }
    opened.flat_ = zkafe::ZkFsStart{};
    if (test == Test::kFlatOnly) {
        opened.file_ = zkplat::File();
        return opened;
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    opened.size_ = regular ? static_cast<uint64_t>(st.st_size) : 0;
    bool layered = false;
    if (test == Test::kScan) {
        layered = regular && opened.size_ % 512 == zkafe::kZkFsTrailerSize &&
                  zkafe::GetLayeredFileInfoFd(fd, opened.size_, path.c_str(), &opened.layered_,
                                              &opened.table_);
    } else if (regular) {
        layered = zkafe::GetLayeredFileInfoFd(fd, opened.size_, path.c_str(), &opened.layered_,
                                              &opened.table_);
    } else {
        // A folder: the reader refuses it by its path, with its message.
        zkafe::GetLayeredFileInfo(path.c_str(), nullptr);
    }
    if (layered) {
        opened.format_ = ContainerFormat::kLayered;
    } else {
        opened.file_ = zkplat::File();
    }
    return opened;
}

bool OpenedContainer::ProtectionRecord(std::vector<uint8_t>* out) const {
    out->clear();
    if (format_ == ContainerFormat::kFlat) {
        if (!flat_.hasProtectionRecord) return false;
        out->assign(flat_.protectionRecord, flat_.protectionRecord + zkafe::kZkikpmRecordSize);
        return true;
    }
    if (format_ == ContainerFormat::kLayered) {
        // A container that asked for no key has no record: no password fits it.
        const uint32_t size =
            std::min<uint32_t>(layered_.protectionRecordSize, sizeof layered_.protectionRecord);
        out->assign(layered_.protectionRecord, layered_.protectionRecord + size);
        return true;
    }
    return false;
}

bool OpenedContainer::DtFileHeader(std::vector<uint8_t>* out) const {
    if (format_ == ContainerFormat::kFlat) {
        *out = flat_.dtFileHeader;
    } else if (format_ == ContainerFormat::kLayered) {
        *out = layered_.dtFileHeader;
    } else {
        out->clear();
    }
    return !out->empty();
}

bool OpenedContainer::OriginalSize(uint64_t* out) const {
    if (format_ == ContainerFormat::kFlat && !flat_.dtFileHeader.empty()) {
        *out = flat_.header.originalSize;
        return true;
    }
    if (format_ == ContainerFormat::kLayered) {
        *out = layered_.originalSize;
        return true;
    }
    return false;
}

bool OpenedContainer::NamedStreams(std::vector<zkplat::NamedStream>* out) const {
    out->clear();
    if (format_ == ContainerFormat::kFlat) return zkplat::ListNamedStreams(file_.fd(), out);
    if (format_ != ContainerFormat::kLayered || !table_.streamsRead) return false;
    for (const zkafe::LayeredStream& stream : table_.streams) {
        out->push_back({stream.name, static_cast<uint64_t>(std::max<int64_t>(stream.size, 0))});
    }
    return true;
}

bool OpenedContainer::Decrypt(const std::string& target, const char* password,
                              zkafe::IProgressSink* progress, zkafe::IKeyProvider* provider) const {
    if (format_ == ContainerFormat::kFlat) {
        return zkafe::ZkFsDecryptStart(file_.fd(), flat_, path_.c_str(), target.c_str(), password,
                                       progress, provider) == 1;
    }
    if (format_ == ContainerFormat::kLayered) {
        // The layered reader finds the content key through the password list or the provider.
        return zkafe::LayeredDecryptFd(file_.fd(), size_, path_.c_str(), target.c_str(), progress,
                                       provider);
    }
    return false;
}
