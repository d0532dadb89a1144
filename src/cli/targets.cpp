// What the drive of a command's outputs takes, checked before anything is written: names
// Windows can open on FAT, exFAT and NTFS, the file system's largest file, and room for the
// whole run by the window's own estimate. Also the named streams an output did not keep,
// and the reason in words for a write that failed.
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "cli/internal.h"
#include "flatfs/zkfs.h"
#include "platform/streams.h"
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

int CheckTargets(Context& ctx, const std::string& targetRoot,
                 const std::vector<std::pair<std::string, std::string>>& jobs, bool decrypt,
                 std::vector<std::string>* dirs, std::vector<std::string>* refused,
                 std::vector<uint64_t>* sizes) {
    const std::string root = ExistingFolderOf(targetRoot);
    const unsigned long type = FileSystemTypeOf(root);
    const uint64_t limit = MaxFileSizeOfType(type);
    const bool windows = IsWindowsFileSystemType(type);
    const auto mode =
        decrypt ? CVEVarariSession::SizeMode::kDecrypt : CVEVarariSession::SizeMode::kEncrypt;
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
        // A container is never smaller than its plain file, nor a plain file than its
        // container's estimate of it: only an output certain not to fit is refused here.
        const uint64_t leastOutput =
            decrypt ? CVEVarariSession::EstimateFileSize(size, mode) : size;
        if (reason.empty() && leastOutput > limit) {
            reason = std::string(kTooLargeText) + " (FAT holds files up to 4 GiB - 1 byte)";
        }
        if (!reason.empty()) {
            ctx.Fail(kExitFailure, target, reason);
            continue;
        }
        required += CVEVarariSession::EstimateFileSize(size, mode);
    }
    // A folder whose name is refused is not made; the files in it are refused above.
    std::erase_if(*dirs, [&](const std::string& dir) {
        if (allowed(dir)) return false;
        ctx.Fail(kExitFailure, dir, kNameNotAllowedText);
        return true;
    });
    const bool anyLeft = std::any_of(refused->begin(), refused->end(),
                                     [](const std::string& r) { return r.empty(); });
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

std::vector<std::string> NamedStreamsOf(const std::string& path, ContainerFormat format) {
    std::vector<std::string> names;
    if (format == ContainerFormat::kLayered) {
        LayeredDetails details;
        if (ReadLayeredDetails(path, &details)) {
            for (const auto& stream : details.streams) names.push_back(stream.first);
        }
    } else {
        // A plain file's streams, or a flat container's, which keeps each in a stream of the
        // same name.
        std::vector<zkplat::NamedStream> streams;
        if (zkplat::ListNamedStreams(path, &streams)) {
            for (auto& stream : streams) names.push_back(std::move(stream.name));
        }
    }
    // The access-control stream is the formats' own: the flat container embeds it, and it
    // is restored only where the drive keeps streams.
    std::erase(names, std::string(zkafe::kAciStreamName));
    return names;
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
    if (named > 1 && failed > 0 && code != kExitInterrupted) {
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
