// What the drive of a command's outputs takes, checked before anything is written: names
// Windows can open on FAT, exFAT and NTFS, the file system's largest file, and room for the
// whole run by the outputs' exact sizes. Also the named streams an output did not keep,
// and the reason in words for a write that failed.
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "cli/internal.h"
#include "flatfs/zkfs.h"
#include "layered/writer.h"
#include "platform/mounts.h"
#include "platform/replace.h"
#include "platform/streams.h"
#include "platform/winerror.h"
#include "session/file_names.h"
#include "session/file_system_type.h"
#include "session/session.h"

namespace fs = std::filesystem;

namespace vvcli {

namespace {

// The nearest folder of path that exists: the one whose file system an output lands on.
std::string ExistingFolderOf(const std::string& path) {
    fs::path p = fs::absolute(fs::path(path));
    std::error_code ec;
    while (!fs::is_directory(p, ec) && p.has_relative_path()) p = p.parent_path();
    return p.string();
}

// The components of target below its nearest existing folder, which a run creates.
std::vector<std::string> NewComponents(const std::string& target, const std::string& existing) {
    std::vector<std::string> names;
    const fs::path rel = fs::absolute(fs::path(target)).lexically_relative(existing);
    for (const fs::path& part : rel) {
        if (!part.empty() && part != ".") names.push_back(part.string());
    }
    return names;
}

uint64_t SizeOf(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

ContainerSummary SummaryOf(const OpenedContainer& container) {
    ContainerSummary summary;
    summary.format = container.format();
    std::vector<zkplat::NamedStream> streams;
    if (summary.format == ContainerFormat::kFlat) {
        // The headers must be read for the plain size; the streams (each a stream container)
        // count where they can be listed.
        summary.sized = container.OriginalSize(&summary.plainSize);
        if (summary.sized && !container.NamedStreams(&streams)) streams.clear();
    } else if (summary.format == ContainerFormat::kLayered) {
        summary.sized =
            container.OriginalSize(&summary.plainSize) && container.NamedStreams(&streams);
    }
    if (!summary.sized) summary.plainSize = 0;
    for (const auto& stream : streams) summary.streamSizes.push_back(stream.size);
    return summary;
}

uint64_t OutputSizeOf(OutputKind kind, const std::string& source, uint64_t sourceSize,
                      uint64_t allocationUnit, bool streamsKept, uint64_t* mainFile,
                      const ContainerSummary* known) {
    const uint64_t unit = std::max<uint64_t>(allocationUnit, 1);
    const auto onDisk = [unit](uint64_t bytes) { return (bytes + unit - 1) / unit * unit; };
    uint64_t mainBytes = 0;
    if (mainFile == nullptr) mainFile = &mainBytes;
    std::vector<uint64_t> streams;  // the named streams' plain sizes
    uint64_t plain = sourceSize;
    if (kind == OutputKind::kPlain) {
        const ContainerSummary summary = known != nullptr && known->format != ContainerFormat::kNone
                                             ? *known
                                             : SummaryOf(OpenedContainer::Open(source));
        if (!summary.sized) {
            *mainFile = CVEVarariSession::EstimateFileSize(sourceSize,
                                                           CVEVarariSession::SizeMode::kDecrypt);
            return onDisk(*mainFile);
        }
        plain = summary.plainSize;
        streams = summary.streamSizes;
        *mainFile = plain;
        uint64_t total = onDisk(plain);
        if (streamsKept) {
            for (const uint64_t size : streams) total += onDisk(size);
        }
        return total;
    }
    std::vector<zkplat::NamedStream> named;
    if (zkplat::ListNamedStreams(source, &named)) {
        for (const auto& stream : named) streams.push_back(stream.size);
    }
    if (kind == OutputKind::kLayered) {
        *mainFile = zkafe::LayeredContainerSize(plain, streams);
        return onDisk(*mainFile);
    }
    *mainFile = zkafe::ZkFsFileContainerSize(plain);
    uint64_t total = onDisk(*mainFile);
    if (streamsKept) {
        for (const uint64_t size : streams) total += onDisk(zkafe::ZkFsStreamContainerSize(size));
    }
    return total;
}

int CheckTargets(Context& ctx, const std::string& targetRoot,
                 const std::vector<std::pair<std::string, std::string>>& jobs, OutputKind kind,
                 std::vector<std::string>* dirs, std::vector<std::string>* refused,
                 std::vector<uint64_t>* sizes, const std::vector<ContainerSummary>* known) {
    const std::string root = ExistingFolderOf(targetRoot);
    const unsigned long type = FileSystemTypeOf(root);
    const uint64_t limit = MaxFileSizeOfType(type);
    const bool windows = IsWindowsFileSystemType(type);
    const uint64_t unit = zkplat::AllocationUnitOf(root);
    const bool streamsKept = zkplat::VolumeSupportsNamedStreams(root);
    // The names of each folder an output goes into: on NTFS its entries, everywhere the
    // outputs of this run, so that no two names differ only in case.
    std::map<std::string, WindowsNameSet> folderNames;
    const auto namesOf = [&](const std::string& folder) -> WindowsNameSet& {
        auto found = folderNames.find(folder);
        if (found == folderNames.end()) {
            WindowsNameSet names =
                type == kFileSystemNtfs ? WindowsNameSet::Of(folder) : WindowsNameSet();
            found = folderNames.emplace(folder, std::move(names)).first;
        }
        return found->second;
    };
    // Whether every name that path would add to the drive is one Windows opens.
    const auto allowed = [&](const std::string& path) {
        if (!windows) return true;
        std::string folder = ExistingFolderOf(fs::path(path).parent_path().string());
        for (const std::string& name : NewComponents(path, folder)) {
            WindowsNameSet& names = namesOf(folder);
            if (!IsValidNameAmong(type, names, name)) return false;
            names.Add(name);
            folder = (fs::path(folder) / name).string();
        }
        return true;
    };
    uint64_t required = 0;
    refused->assign(jobs.size(), std::string());
    sizes->assign(jobs.size(), 0);
    for (size_t i = 0; i < jobs.size(); ++i) {
        const auto& [source, target] = jobs[i];
        std::string& reason = (*refused)[i];
        if (!allowed(target)) reason = kNameNotAllowedText;
        const uint64_t size = (*sizes)[i] = SizeOf(source);
        if (!reason.empty()) {
            ctx.Fail(kExitFailure, target, reason);
            continue;
        }
        uint64_t mainFile = 0;
        const uint64_t output =
            OutputSizeOf(kind, source, size, unit, streamsKept, &mainFile,
                         known != nullptr && i < known->size() ? &(*known)[i] : nullptr);
        // The main file alone must stay within the file system's largest file.
        if (mainFile > limit) {
            reason = std::string(kTooLargeText) + " (FAT holds files up to 4 GiB - 1 byte)";
            ctx.Fail(kExitFailure, target, reason);
            continue;
        }
        required += output;
    }
    // A folder whose name is refused is not made; the files in it are refused above.
    std::erase_if(*dirs, [&](const std::string& dir) {
        if (allowed(dir)) return false;
        ctx.Fail(kExitFailure, dir, kNameNotAllowedText);
        return true;
    });
    const bool anyLeft = std::any_of(refused->begin(), refused->end(),
                                     [](const std::string& r) { return r.empty(); });
    // What killed or pulled runs left in the target folders goes before the free space is
    // measured; temporaries that may still be a live run's count as taken.
    std::set<std::string> folders;
    for (const auto& job : jobs) folders.insert(fs::path(job.second).parent_path().string());
    for (const std::string& folder : folders) zkplat::RemoveStaleTemporaries(folder);
    const uint64_t available = CVEVarariSession::FreeBytesAvailable(root);
    if (anyLeft && available < required) {
        ctx.Fail(kExitFailure, targetRoot,
                 std::string(kNoSpaceText) + ": the files need " + std::to_string(required) +
                     " bytes, the drive has " + std::to_string(available) + " free");
        return kExitFailure;
    }
    return kExitOk;
}

std::string WriteFailureReason(const std::string& target, const CliLogger& logger) {
    if (!zkplat::DriveAnswers(target)) return zkplat::kDriveGoneText;
    const std::string& texts = logger.ErrorTexts();
    const auto has = [&](std::string_view what) { return texts.find(what) != std::string::npos; };
    // ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL, as codes and as HRESULTs; STATUS_DISK_FULL.
    if (has("Error 112") || has("Error 39") || has("returned 112") || has("0x80070070") ||
        has("0x80070027") || has("0xc000007f")) {
        return kNoSpaceText;
    }
    // ERROR_FILE_TOO_LARGE; STATUS_FILE_TOO_LARGE.
    if (has("Error 223") || has("returned 223") || has("0x800700df") || has("0xc0000904")) {
        return kTooLargeText;
    }
    // A drive that does not tell its size (some FUSE file systems) may be full without a
    // word: say so rather than blame the file.
    struct statvfs st {};
    const std::string folder = ExistingFolderOf(fs::path(target).parent_path().string());
    if (::statvfs(folder.c_str(), &st) == 0 && st.f_blocks == 0) {
        return "cannot write the output (this drive does not tell its free space; it may be full)";
    }
    return {};
}

std::string WithCause(const std::string& what, const CliLogger& logger) {
    // The engine's lines give a code as "Error N (text)" or as an HRESULT "Error[0x8007....]";
    // the last one that names a cause wins.
    const std::string& texts = logger.ErrorTexts();
    std::string cause;
    for (size_t at = texts.find("Error"); at != std::string::npos;
         at = texts.find("Error", at + 5)) {
        const char* p = texts.c_str() + at + 5;
        char* end = nullptr;
        uint32_t code = 0;
        if (*p == ' ' && p[1] >= '0' && p[1] <= '9') {
            code = static_cast<uint32_t>(std::strtoul(p + 1, &end, 10));
        } else if (std::strncmp(p, "[0x", 3) == 0) {
            code = static_cast<uint32_t>(std::strtoul(p + 3, &end, 16));
        }
        if (code == 0) continue;
        const std::string text = zkplat::Win32ErrorText(code);
        if (text != "Unknown error") cause = text;
    }
    return cause.empty() ? what : what + ": " + cause;
}

namespace {

// The user's streams of a list: the access-control stream is the formats' own (the flat
// container embeds it, and it is restored only where the drive keeps streams).
std::vector<std::string> UserStreamNames(std::vector<zkplat::NamedStream> streams) {
    std::vector<std::string> names;
    for (auto& stream : streams) names.push_back(std::move(stream.name));
    std::erase(names, std::string(zkafe::kAciStreamName));
    return names;
}

}  // namespace

std::vector<std::string> NamedStreamsOf(const std::string& path, ContainerFormat format) {
    if (format == ContainerFormat::kLayered) {
        return NamedStreamsOf(OpenedContainer::Open(path));
    }
    // A plain file's streams, or a flat container's, which keeps each in a stream of the
    // same name.
    std::vector<zkplat::NamedStream> streams;
    if (!zkplat::ListNamedStreams(path, &streams)) streams.clear();
    return UserStreamNames(std::move(streams));
}

std::vector<std::string> NamedStreamsOf(const OpenedContainer& container) {
    std::vector<zkplat::NamedStream> streams;
    if (!container.NamedStreams(&streams)) streams.clear();
    return UserStreamNames(std::move(streams));
}

bool IsStreamWarning(std::string_view warning) {
    // The engine's lines start with the tag of the step that wrote them; the steps that
    // store or restore named streams have "Stream" in their names.
    constexpr std::string_view kPrefix = "[zkafe::";
    if (!warning.starts_with(kPrefix)) return false;
    const size_t end = warning.find(']');
    return end != std::string_view::npos &&
           warning.substr(kPrefix.size(), end - kPrefix.size()).find("Stream") !=
               std::string_view::npos;
}

std::vector<std::string> NotKeptWarnings(const std::string& name,
                                         const std::vector<std::string>& expected,
                                         const std::vector<std::string>& present,
                                         const std::string& output, CliLogger& logger,
                                         std::vector<std::string>* lost,
                                         std::vector<std::string>* notes) {
    lost->clear();
    notes->clear();
    for (const std::string& stream : expected) {
        if (std::find(present.begin(), present.end(), stream) == present.end()) {
            lost->push_back(stream);
        }
    }
    std::vector<std::string> engine = logger.TakeWarnings();
    // Only the streams' warnings tell of something not kept; any other (a folder that could
    // not be flushed after its file was put in place) is a note.
    for (auto it = engine.begin(); it != engine.end();) {
        if (IsStreamWarning(*it)) {
            ++it;
            continue;
        }
        notes->push_back(name + ": warning: " + *it);
        it = engine.erase(it);
    }
    std::vector<std::string> lines;
    const bool keepsStreams = lost->empty() || zkplat::VolumeSupportsNamedStreams(output);
    for (const std::string& stream : *lost) {
        const std::string shown = zkplat::ShownStreamName(stream);
        const auto mentions = [&](const std::string& warning) {
            return warning.find("stream " + shown + " ") != std::string::npos;
        };
        const std::string line =
            QuoteName(name) + ": warning: named stream '" + shown + "' not kept: ";
        if (!keepsStreams) {
            // Said in words here; the engine's own line for it would only repeat it.
            lines.push_back(line + "this drive keeps no named streams");
            std::erase_if(engine, mentions);
        } else if (std::none_of(engine.begin(), engine.end(), mentions)) {
            lines.push_back(line +
                            (zkplat::IsUtf8StreamName(stream) && zkplat::IsValidStreamName(stream)
                                 ? "the target refused it (too large, or no room for "
                                   "more on this file)"
                                 : "its name cannot be kept"));
        }
    }
    for (const std::string& warning : engine) {
        lines.push_back(QuoteName(name) + ": warning: " + warning);
    }
    return lines;
}

int FinishBatch(Context& ctx, size_t named, const std::vector<FileResult>& results, bool json,
                int code) {
    size_t failed = 0;
    bool incomplete = false;
    for (const FileResult& r : results) {
        if (!r.ok) ++failed;
        if (r.ok && r.incomplete) incomplete = true;
    }
    // A run whose drive went away has told its count already.
    const bool gone = std::any_of(results.begin(), results.end(), [](const FileResult& r) {
        return r.reason == zkplat::kDriveGoneText;
    });
    if (named > 1 && failed > 0 && code != kExitInterrupted && !gone) {
        ctx.err << "vevarari-cli: " << failed << " of " << named << " files failed\n";
    }
    if (json) {
        ctx.out << "[";
        for (size_t i = 0; i < results.size(); ++i) {
            const FileResult& r = results[i];
            ctx.out << (i ? ",\n " : "") << "{\"path\": " << JsonString(r.path)
                    << ", \"ok\": " << (r.ok ? "true" : "false");
            if (!r.ok) {
                ctx.out << ", \"reason\": "
                        << JsonString(r.reason.empty() ? std::string("not processed") : r.reason);
            }
            if (!r.lostStreams.empty()) {
                ctx.out << ", \"streams_not_kept\": [";
                for (size_t s = 0; s < r.lostStreams.size(); ++s) {
                    ctx.out << (s ? ", " : "") << JsonString(r.lostStreams[s]);
                }
                ctx.out << "]";
            }
            ctx.out << "}";
        }
        ctx.out << "]\n";
    }
    if (code == kExitOk && failed > 0) code = kExitFailure;
    if (code == kExitOk && incomplete) code = kExitIncomplete;
    return code;
}

}  // namespace vvcli
