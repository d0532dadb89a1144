// The file commands of vevarari-cli: encrypt, decrypt, reencrypt, check-password and
// recover. Outputs are written to a temporary file beside their target and renamed into
// place only when complete, so a failed, cancelled or interrupted run leaves no partial
// output and never damages an existing file.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "cli/internal.h"
#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/serverkey.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "platform/crypt.h"
#include "platform/guid.h"

namespace fs = std::filesystem;

namespace vvcli {

// ---------------------------------------------------------------------------------------
// Engine session

namespace {

CliLogger& SharedLogger() {
    static CliLogger logger;
    return logger;
}

}  // namespace

EngineSession::EngineSession(Context& ctx) : logger_(SharedLogger()) {
    logger_.Bind(&ctx.err, ctx.verbose);
    zkafe::SetAfeSupErrorSink(&logger_);
}

EngineSession::~EngineSession() {
    zkafe::ClearPasswords();
    logger_.Bind(nullptr, 0);
}

bool EngineSession::LoadServerKey() {
    return zkafe::InitializeServerKey(&logger_);
}

bool EngineSession::LoadServerKeyFrom(std::string_view guidText,
                                      const std::vector<uint8_t>& certificate) {
    const auto* guid = reinterpret_cast<const uint8_t*>(guidText.data());
    return zkafe::InitializeServerKeyFrom(&logger_, std::span(guid, guidText.size()),
                                          std::span(certificate.data(), certificate.size()));
}

namespace {

constexpr const char* kWrongPasswordText = "wrong password or no key";
constexpr const char* kNotContainerText = "not a container or damaged";

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool FsyncPath(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// A temporary output beside its target. Removed when it goes away, unless committed.
class TempOutput {
  public:
    TempOutput() = default;
    ~TempOutput() { Discard(); }
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    bool Create(const std::string& target, std::string* error) {
        const fs::path t(target);
        dir_ = t.parent_path().empty() ? std::string(".") : t.parent_path().string();
        // Cut long names so that the temporary name stays within the name length limit.
        std::string name = t.filename().string().substr(0, 200);
        std::string pattern = (fs::path(dir_) / ("." + name + ".vvtmp-XXXXXX")).string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        const int fd = mkstemp(buf.data());
        if (fd < 0) {
            *error = std::string("cannot create the output: ") + std::strerror(errno);
            return false;
        }
        close(fd);
        path_ = buf.data();
        target_ = target;
        return true;
    }

    const std::string& path() const { return path_; }

    // Gives the output the usual mode of a new file (kept read-only when the operation made
    // it so), flushes it and renames it into place. Without force an existing target is
    // never replaced.
    bool Commit(bool force, std::string* error) {
        struct stat st {};
        if (stat(path_.c_str(), &st) != 0) {
            *error = std::string("the output is gone: ") + std::strerror(errno);
            return false;
        }
        const mode_t base = (st.st_mode & S_IWUSR) ? 0666 : 0444;
        chmod(path_.c_str(), base & ~CurrentUmask());
        if (!FsyncPath(path_, O_RDONLY)) {
            *error = std::string("cannot flush the output: ") + std::strerror(errno);
            return false;
        }
        int rc;
        if (force) {
            rc = rename(path_.c_str(), target_.c_str());
        } else {
            rc = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
            if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
                // The file system cannot refuse for us: look first.
                struct stat existing {};
                if (lstat(target_.c_str(), &existing) == 0) {
                    errno = EEXIST;
                } else {
                    rc = rename(path_.c_str(), target_.c_str());
                }
            }
        }
        if (rc != 0) {
            *error = errno == EEXIST ? std::string("already exists (use --force to replace it)")
                                     : std::string("cannot move the output into place: ") +
                                           std::strerror(errno);
            return false;
        }
        FsyncPath(dir_, O_RDONLY | O_DIRECTORY);
        path_.clear();
        return true;
    }

    void Discard() {
        if (path_.empty()) return;
        unlink(path_.c_str());
        // The writer may have used a file beside ours; it is ours too.
        unlink((path_ + ".zkc").c_str());
        path_.clear();
    }

  private:
    std::string dir_;
    std::string path_;
    std::string target_;
};

// One file to process and where its output goes.
struct Job {
    std::string source;
    std::string target;
};

struct Plan {
    std::vector<std::string> dirs;  // to create, parents first
    std::vector<Job> jobs;
};

using FileFilter = bool (*)(const std::string& path);

// A container of either format, as a folder walk looks for them.
bool IsContainerPath(const std::string& path) {
    return IsContainerInScan(path);
}

// The name a folder operand gives its copy under the target: its own last component.
std::string FolderName(const std::string& path) {
    fs::path p = fs::path(path).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    std::error_code ec;
    const fs::path full = fs::weakly_canonical(p, ec);
    if (!ec && full.has_filename()) return full.filename().string();
    return p.filename().string();
}

// Works out every output of SOURCE... -o TARGET: with one file operand and a target that
// is not an existing folder the target is the output file; otherwise outputs go into the
// target folder under their names, folder operands recreated as trees. In folders only
// files that pass filter are taken (all when it is null).
int MakePlan(Context& ctx, const std::vector<std::string>& sources, const std::string& target,
             FileFilter filter, Plan* plan) {
    std::error_code ec;
    for (const auto& source : sources) {
        const fs::file_status st = fs::status(source, ec);
        if (!fs::exists(st)) return ctx.Fail(kExitFailure, source, "No such file or directory");
        if (!fs::is_regular_file(st) && !fs::is_directory(st)) {
            return ctx.Fail(kExitFailure, source, "not a regular file or folder");
        }
    }
    const fs::file_status targetStatus = fs::status(target, ec);
    if (sources.size() == 1 && fs::is_regular_file(fs::status(sources[0], ec)) &&
        !fs::is_directory(targetStatus)) {
        plan->jobs.push_back({sources[0], target});
        return kExitOk;
    }
    if (fs::exists(targetStatus) && !fs::is_directory(targetStatus)) {
        return ctx.Fail(kExitFailure, target, "not a folder");
    }
    plan->dirs.push_back(target);
    for (const auto& source : sources) {
        if (fs::is_regular_file(fs::status(source, ec))) {
            plan->jobs.push_back(
                {source, (fs::path(target) / fs::path(source).filename()).string()});
            continue;
        }
        const fs::path root = fs::path(target) / FolderName(source);
        plan->dirs.push_back(root.string());
        fs::recursive_directory_iterator it(source, ec), end;
        if (ec) return ctx.Fail(kExitFailure, source, ec.message());
        for (; it != end; it.increment(ec)) {
            if (ec) return ctx.Fail(kExitFailure, source, ec.message());
            const fs::path& entry = it->path();
            const fs::path rel = entry.lexically_relative(source);
            const fs::file_status ls = it->symlink_status(ec);
            if (fs::is_symlink(ls)) {
                ctx.Warn(entry.string() + ": symbolic link skipped");
                continue;
            }
            if (fs::is_directory(ls)) {
                // Never descend into the target itself (a target inside a source folder).
                if (fs::exists(targetStatus) && fs::equivalent(entry, target, ec)) {
                    it.disable_recursion_pending();
                    continue;
                }
                plan->dirs.push_back((root / rel).string());
                continue;
            }
            if (!fs::is_regular_file(ls)) {
                ctx.Warn(entry.string() + ": not a regular file, skipped");
                continue;
            }
            if (filter != nullptr && !filter(entry.string())) continue;
            plan->jobs.push_back({entry.string(), (root / rel).string()});
        }
    }
    return kExitOk;
}

// Refuses outputs that exist (without force), that are folders, or that two inputs share.
int CheckPlan(Context& ctx, const Plan& plan, bool force) {
    int code = kExitOk;
    std::set<std::string> seen;
    std::error_code ec;
    for (const auto& job : plan.jobs) {
        if (!seen.insert(fs::path(job.target).lexically_normal().string()).second) {
            code = ctx.Fail(kExitFailure, job.target, "two inputs give this same output");
            continue;
        }
        const fs::file_status st = fs::symlink_status(job.target, ec);
        if (!fs::exists(st)) continue;
        if (fs::is_directory(st)) {
            code = ctx.Fail(kExitFailure, job.target, "a folder stands where the output goes");
        } else if (!force) {
            code = ctx.Fail(kExitFailure, job.target, "already exists (use --force to replace it)");
        }
    }
    for (const auto& dir : plan.dirs) {
        const fs::file_status st = fs::status(dir, ec);
        if (fs::exists(st) && !fs::is_directory(st)) {
            code = ctx.Fail(kExitFailure, dir, "not a folder");
        }
    }
    return code;
}

int CreateDirs(Context& ctx, const Plan& plan) {
    for (const auto& dir : plan.dirs) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return ctx.Fail(kExitFailure, dir, "cannot create the folder: " + ec.message());
    }
    return kExitOk;
}

// What the drive of the outputs takes (CheckTargets) for a plan: refused[i] is the reason
// job i is not done, empty for a job to do.
int CheckPlanTargets(Context& ctx, const std::string& target, bool decrypt, bool json, Plan* plan,
                     std::vector<std::string>* refused) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& job : plan->jobs) pairs.emplace_back(job.source, job.target);
    const int code = CheckTargets(ctx, target, pairs, decrypt, &plan->dirs, refused);
    if (code != kExitOk && json) {
        // The whole run is refused: every file has its result.
        std::vector<FileResult> results;
        for (size_t i = 0; i < plan->jobs.size(); ++i) {
            const std::string& reason = (*refused)[i].empty() ? kNoSpaceText : (*refused)[i];
            results.push_back(FileResult{plan->jobs[i].source, false, reason, code, {}});
        }
        FinishBatch(ctx, 0, results, true, code);
    }
    return code;
}

// Records a failed file, whose line is written already: its result and the run's first
// failure code.
void RecordFailure(std::vector<FileResult>* results, int* first, const std::string& source,
                   std::string reason, int code) {
    results->push_back(FileResult{source, false, std::move(reason), code, {}, false});
    if (*first == kExitOk) *first = code;
}

// The output of a failed decryption: a write failure is the target's fault, anything else
// the container's. Sets *reason to the words of the failure line.
int DecryptFailure(Context& ctx, const Job& job, const CliLogger& logger, std::string* reason) {
    const std::string& last = logger.LastMessage();
    // The drive's own refusals first, then the flat writer's messages, then the layered
    // format's.
    *reason = WriteFailureReason(job.target, logger);
    if (!reason->empty()) return ctx.Fail(kExitFailure, job.target, *reason, &logger);
    if (last.find("_ZkFs_CreateFile") != std::string::npos ||
        last.find("_ZkFs_WriteFile") != std::string::npos ||
        last.starts_with("Cannot create file [") || last.starts_with("Cannot write into [")) {
        *reason = "cannot write the output";
        return ctx.Fail(kExitFailure, job.target, *reason, &logger);
    }
    *reason = "damaged container";
    return ctx.Fail(kExitNotContainer, job.source, *reason, &logger);
}

bool ReadSmallFile(const std::string& path, size_t limit, std::vector<uint8_t>* out,
                   std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::strerror(errno);
        return false;
    }
    out->clear();
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out->insert(out->end(), buf, buf + in.gcount());
        if (out->size() > limit) {
            *error = "the file is too large";
            return false;
        }
    }
    if (in.bad()) {
        *error = "read error";
        return false;
    }
    return true;
}

int OneOutput(Context& ctx, const ParsedArgs& args, std::string* target) {
    if (args.Count("--output") != 1) {
        return ctx.Usage(args.Has("--output") ? "give -o only once" : "-o TARGET is missing");
    }
    *target = args.Value("--output");
    if (target->empty()) return ctx.Usage("-o needs a non-empty path");
    return kExitOk;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared by the commands

bool DrawProgress(const Context& ctx) {
    return !ctx.quiet && ctx.terminal.ErrorIsTerminal();
}

int CheckContainer(Context& ctx, const CliLogger& logger, const std::string& container,
                   ContainerFormat* format) {
    *format = ContainerFormatOf(container);
    if (*format == ContainerFormat::kNone) {
        return ctx.Fail(kExitNotContainer, container, kNotContainerText, &logger);
    }
    return kExitOk;
}

int FitPassword(Context& ctx, const CliLogger& logger, const std::string& container,
                ContainerFormat format, const std::vector<SecretText>& passwords,
                const SecretText** password) {
    *password = nullptr;
    std::vector<uint8_t> record;
    if (!ReadProtectionRecord(container, format, &record)) {
        return ctx.Fail(kExitNotContainer, container, kNotContainerText, &logger);
    }
    if (!record.empty()) {
        for (const auto& candidate : passwords) {
            if (zkafe::VerifyPassword(candidate.c_str(), record.data(),
                                      static_cast<uint32_t>(record.size()))) {
                *password = &candidate;
                return kExitOk;
            }
        }
    }
    return ctx.Fail(kExitWrongPassword, container, kWrongPasswordText, &logger);
}

int FindFittingPassword(Context& ctx, const CliLogger& logger, const std::string& container,
                        const std::vector<std::string>& sources, FittingPassword* out) {
    out->password = nullptr;
    if (const int code = CheckContainer(ctx, logger, container, &out->format); code != kExitOk) {
        return code;
    }
    if (const int code = ObtainPasswords(ctx, sources, false, &out->passwords); code != kExitOk) {
        return code;
    }
    if (const int code =
            FitPassword(ctx, logger, container, out->format, out->passwords, &out->password);
        code != kExitOk) {
        return code;
    }
    zkafe::ClearPasswords();
    zkafe::AddPassword(out->password->c_str());
    return kExitOk;
}

bool DecryptContainer(const std::string& container, const std::string& target,
                      ContainerFormat format, const SecretText* password,
                      zkafe::IProgressSink* progress, zkafe::IKeyProvider* provider) {
    // The layered reader finds the content key through the password list or the provider.
    if (format == ContainerFormat::kLayered) {
        return zkafe::LayeredDecryptFile(container.c_str(), target.c_str(), progress, provider,
                                         false);
    }
    return zkafe::ZkFsDecryptFile(container.c_str(), target.c_str(),
                                  password != nullptr ? password->c_str() : nullptr, progress,
                                  provider, false) == 1;
}

bool ReEncryptContainer(const std::string& plain, const std::string& container,
                        ContainerFormat format, zkafe::IProgressSink* progress) {
    // The writer works beside the container under this name; remove what it leaves after
    // a failure, but never a file that was there before.
    const std::string beside = container + ".zkc";
    std::error_code ec;
    const bool besideExisted = fs::exists(fs::symlink_status(beside, ec));
    const bool ok =
        format == ContainerFormat::kLayered
            ? zkafe::LayeredReEncryptFile(plain.c_str(), container.c_str(), progress, nullptr)
            : zkafe::ZkFsReEncryptFile(plain.c_str(), container.c_str(), progress, nullptr) == 1;
    if (!ok && !besideExisted) unlink(beside.c_str());
    return ok;
}

// ---------------------------------------------------------------------------------------
// encrypt

int CmdEncrypt(Context& ctx, const ParsedArgs& args) {
    std::string target;
    if (const int code = OneOutput(ctx, args, &target); code != kExitOk) return code;
    if (args.operands.empty()) return ctx.Usage("encrypt: no SOURCE given");
    const std::string format = args.Has("--format") ? args.Value("--format") : DefaultFormat();
    if (format != "flat" && format != "layered") {
        return ctx.Usage("unknown --format '" + format + "' (flat or layered)");
    }
    const bool layered = format == "layered";
    if (args.Count("--pass") > 1) return ctx.Usage("encrypt takes one --pass");
    if (args.Has("--server-cert") != args.Has("--server-guid")) {
        return ctx.Usage("--server-cert and --server-guid go together");
    }
    std::optional<zkplat::Guid> serverGuid;
    if (args.Has("--server-guid")) {
        serverGuid = zkplat::GuidFromString(args.Value("--server-guid"));
        if (!serverGuid) {
            return ctx.Usage(
                "--server-guid needs a GUID in braces, "
                "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
        }
    }
    const bool force = args.Has("--force");

    EngineSession session(ctx);
    CliLogger& logger = session.logger();
    if (serverGuid) {
        const std::string certPath = args.Value("--server-cert");
        std::vector<uint8_t> cert;
        std::string error;
        if (!ReadSmallFile(certPath, 1 << 20, &cert, &error)) {
            return ctx.Fail(kExitFailure, certPath, error);
        }
        if (zkplat::CertificateToDer(cert.data(), cert.size()).empty()) {
            return ctx.Fail(kExitFailure, certPath, "not a DER or PEM certificate");
        }
        if (!session.LoadServerKeyFrom(zkplat::GuidToString(*serverGuid), cert)) {
            return ctx.Fail(kExitFailure, certPath, "cannot load the server key", &logger);
        }
    } else if (!session.LoadServerKey()) {
        return ctx.Fail(kExitFailure, "", "cannot load the built-in server key", &logger);
    }

    Plan plan;
    if (const int code = MakePlan(ctx, args.operands, target, nullptr, &plan); code != kExitOk) {
        return code;
    }
    if (const int code = CheckPlan(ctx, plan, force); code != kExitOk) return code;
    std::vector<std::string> refused;
    if (const int code = CheckPlanTargets(ctx, target, false, args.Has("--json"), &plan, &refused);
        code != kExitOk) {
        return code;
    }

    std::vector<SecretText> passwords;
    if (const int code = ObtainPasswords(ctx, args.Values("--pass"), true, &passwords);
        code != kExitOk) {
        return code;
    }
    const SecretText& password = passwords.front();
    zkafe::ClearPasswords();
    zkafe::AddPassword(password.c_str());

    if (const int code = CreateDirs(ctx, plan); code != kExitOk) return code;
    CliProgress progress(ctx.err, DrawProgress(ctx));
    std::vector<FileResult> results;
    int first = kExitOk;
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
        const Job& job = plan.jobs[i];
        if (Interrupted()) return kExitInterrupted;
        if (!refused[i].empty()) {
            RecordFailure(&results, &first, job.source, refused[i], kExitFailure);
            continue;
        }
        TempOutput temp;
        std::string error;
        if (!temp.Create(job.target, &error)) {
            ctx.Fail(kExitFailure, job.target, error);
            RecordFailure(&results, &first, job.source, error, kExitFailure);
            continue;
        }
        const std::vector<std::string> streams = NamedStreamsOf(job.source, ContainerFormat::kNone);
        logger.ClearLast();
        logger.TakeWarnings();
        progress.Begin(job.source);
        const int ok =
            layered ? zkafe::LayeredEncryptFile(job.source.c_str(), temp.path().c_str(),
                                                password.c_str(), nullptr, &progress, nullptr)
                    : zkafe::ZkFsEncryptFile(job.source.c_str(), temp.path().c_str(),
                                             password.c_str(), nullptr, &progress, nullptr, false);
        progress.End();
        if (Interrupted()) return kExitInterrupted;
        if (ok != 1) {
            std::string reason = WriteFailureReason(temp.path(), logger);
            if (reason.empty()) reason = "encryption failed";
            ctx.Fail(kExitFailure, job.source, reason, &logger);
            RecordFailure(&results, &first, job.source, reason, kExitFailure);
            continue;
        }
        const std::vector<std::string> kept = NamedStreamsOf(
            temp.path(), layered ? ContainerFormat::kLayered : ContainerFormat::kFlat);
        std::vector<std::string> lost;
        const std::vector<std::string> warnings =
            NotKeptWarnings(job.source, streams, kept, temp.path(), logger, &lost);
        if (!temp.Commit(force, &error)) {
            ctx.Fail(kExitFailure, job.target, error);
            RecordFailure(&results, &first, job.source, error, kExitFailure);
            continue;
        }
        for (const std::string& warning : warnings) ctx.err << "vevarari-cli: " << warning << "\n";
        results.push_back(
            FileResult{job.source, true, {}, kExitOk, std::move(lost), !warnings.empty()});
    }
    return FinishBatch(ctx, plan.jobs.size(), results, args.Has("--json"), first);
}

// ---------------------------------------------------------------------------------------
// decrypt

int CmdDecrypt(Context& ctx, const ParsedArgs& args) {
    std::string target;
    if (const int code = OneOutput(ctx, args, &target); code != kExitOk) return code;
    if (args.operands.empty()) return ctx.Usage("decrypt: no CONTAINER given");
    const bool force = args.Has("--force");

    EngineSession session(ctx);
    CliLogger& logger = session.logger();
    session.LoadServerKey();

    Plan plan;
    if (const int code = MakePlan(ctx, args.operands, target, IsContainerPath, &plan);
        code != kExitOk) {
        return code;
    }
    if (const int code = CheckPlan(ctx, plan, force); code != kExitOk) return code;
    std::vector<std::string> refused;
    if (const int code = CheckPlanTargets(ctx, target, true, args.Has("--json"), &plan, &refused);
        code != kExitOk) {
        return code;
    }

    std::vector<SecretText> passwords;
    if (const int code = ObtainPasswords(ctx, args.Values("--pass"), false, &passwords);
        code != kExitOk) {
        return code;
    }
    zkafe::ClearPasswords();
    for (const auto& p : passwords) zkafe::AddPassword(p.c_str());

    if (const int code = CreateDirs(ctx, plan); code != kExitOk) return code;
    CliProgress progress(ctx.err, DrawProgress(ctx));
    std::vector<FileResult> results;
    int first = kExitOk;
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
        const Job& job = plan.jobs[i];
        if (Interrupted()) return kExitInterrupted;
        if (!refused[i].empty()) {
            RecordFailure(&results, &first, job.source, refused[i], kExitFailure);
            continue;
        }
        logger.ClearLast();
        logger.TakeWarnings();
        ContainerFormat format = ContainerFormat::kNone;
        const SecretText* password = nullptr;
        int code = CheckContainer(ctx, logger, job.source, &format);
        if (code == kExitOk)
            code = FitPassword(ctx, logger, job.source, format, passwords, &password);
        if (code != kExitOk) {
            RecordFailure(&results, &first, job.source,
                          code == kExitWrongPassword ? kWrongPasswordText : kNotContainerText,
                          code);
            continue;
        }
        TempOutput temp;
        std::string error;
        if (!temp.Create(job.target, &error)) {
            ctx.Fail(kExitFailure, job.target, error);
            RecordFailure(&results, &first, job.source, error, kExitFailure);
            continue;
        }
        const std::vector<std::string> streams = NamedStreamsOf(job.source, format);
        progress.Begin(job.source);
        const bool ok =
            DecryptContainer(job.source, temp.path(), format, password, &progress, nullptr);
        progress.End();
        if (Interrupted()) return kExitInterrupted;
        if (!ok) {
            std::string reason;
            code = DecryptFailure(ctx, job, logger, &reason);
            RecordFailure(&results, &first, job.source, reason, code);
            continue;
        }
        const std::vector<std::string> kept = NamedStreamsOf(temp.path(), ContainerFormat::kNone);
        std::vector<std::string> lost;
        const std::vector<std::string> warnings =
            NotKeptWarnings(job.source, streams, kept, temp.path(), logger, &lost);
        if (!temp.Commit(force, &error)) {
            ctx.Fail(kExitFailure, job.target, error);
            RecordFailure(&results, &first, job.source, error, kExitFailure);
            continue;
        }
        for (const std::string& warning : warnings) ctx.err << "vevarari-cli: " << warning << "\n";
        results.push_back(
            FileResult{job.source, true, {}, kExitOk, std::move(lost), !warnings.empty()});
    }
    return FinishBatch(ctx, plan.jobs.size(), results, args.Has("--json"), first);
}

// ---------------------------------------------------------------------------------------
// reencrypt

int CmdReEncrypt(Context& ctx, const ParsedArgs& args) {
    if (args.operands.size() != 2) return ctx.Usage("reencrypt needs PLAIN and CONTAINER");
    if (args.Count("--pass") > 1) return ctx.Usage("reencrypt takes one --pass");
    const std::string& plain = args.operands[0];
    const std::string& container = args.operands[1];

    EngineSession session(ctx);
    CliLogger& logger = session.logger();
    session.LoadServerKey();

    std::error_code ec;
    const fs::file_status st = fs::status(plain, ec);
    if (!fs::exists(st)) return ctx.Fail(kExitFailure, plain, "No such file or directory");
    if (!fs::is_regular_file(st)) return ctx.Fail(kExitFailure, plain, "not a regular file");
    FittingPassword fit;
    if (const int code = FindFittingPassword(ctx, logger, container, args.Values("--pass"), &fit);
        code != kExitOk) {
        return code;
    }

    CliProgress progress(ctx.err, DrawProgress(ctx));
    logger.ClearLast();
    progress.Begin(plain);
    const bool ok = ReEncryptContainer(plain, container, fit.format, &progress);
    progress.End();
    if (!ok) {
        if (Interrupted()) return kExitInterrupted;
        std::string reason = WriteFailureReason(container, logger);
        if (reason.empty()) reason = "re-encryption failed";
        return ctx.Fail(kExitFailure, container, reason, &logger);
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------------------
// check-password

int CmdCheckPassword(Context& ctx, const ParsedArgs& args) {
    if (args.operands.size() != 1) return ctx.Usage("check-password needs one CONTAINER");
    const std::string& container = args.operands[0];

    EngineSession session(ctx);
    CliLogger& logger = session.logger();
    session.LoadServerKey();
    FittingPassword fit;
    return FindFittingPassword(ctx, logger, container, args.Values("--pass"), &fit);
}

// ---------------------------------------------------------------------------------------
// recover

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Refuses a key protected by a passphrase instead of asking for it on the terminal.
extern "C" int NoPassphrase(char*, int, int, void*) {
    return 0;
}

}  // namespace

int CmdRecover(Context& ctx, const ParsedArgs& args) {
    std::string out;
    if (const int code = OneOutput(ctx, args, &out); code != kExitOk) return code;
    if (args.Count("--server-key") != 1)
        return ctx.Usage("recover needs one --server-key PRIVATE.pem");
    if (args.operands.size() != 1) return ctx.Usage("recover needs one CONTAINER");
    const std::string& container = args.operands[0];
    const std::string keyPath = args.Value("--server-key");
    const bool force = args.Has("--force");

    EngineSession session(ctx);
    CliLogger& logger = session.logger();
    session.LoadServerKey();
    zkafe::ClearPasswords();

    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(keyPath.c_str(), "r"));
    if (!bio) return ctx.Fail(kExitFailure, keyPath, std::strerror(errno ? errno : ENOENT));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!key) {
        return ctx.Fail(kExitFailure, keyPath,
                        "not a PEM private key (or one protected by a passphrase)");
    }

    const ContainerFormat format = ContainerFormatOf(container);
    std::vector<uint8_t> dt;
    if (format == ContainerFormat::kNone || !ReadDtFileHeaderOf(container, format, &dt)) {
        return ctx.Fail(kExitNotContainer, container, kNotContainerText, &logger);
    }
    const auto cipherHeader = zkafe::FindCipherHeader(dt);
    if (!cipherHeader) return ctx.Fail(kExitNotContainer, container, kNotContainerText, &logger);
    {
        // Tell a key that does not fit from a damaged container before writing anything.
        zkafe::AfeKeyBlob blob;
        const uint32_t status =
            zkafe::RecoverKeyWithServerPrivateKey(*cipherHeader, key.get(), &blob);
        blob.Clear();
        if (status != 0) {
            return ctx.Fail(kExitWrongPassword, container,
                            "wrong password or no key: the server key does not open it", &logger);
        }
    }

    Job job{container, out};
    std::error_code ec;
    if (fs::is_directory(fs::status(out, ec))) {
        job.target = (fs::path(out) / fs::path(container).filename()).string();
    }
    Plan plan;
    plan.jobs.push_back(job);
    if (const int code = CheckPlan(ctx, plan, force); code != kExitOk) return code;
    std::vector<std::string> refused;
    if (const int code = CheckPlanTargets(ctx, out, true, args.Has("--json"), &plan, &refused);
        code != kExitOk) {
        return code;
    }
    const bool json = args.Has("--json");
    std::vector<FileResult> results;
    int first = kExitOk;
    const auto finish = [&] { return FinishBatch(ctx, 1, results, json, first); };
    if (!refused[0].empty()) {
        RecordFailure(&results, &first, container, refused[0], kExitFailure);
        return finish();
    }

    TempOutput temp;
    std::string error;
    if (!temp.Create(job.target, &error)) {
        ctx.Fail(kExitFailure, job.target, error);
        RecordFailure(&results, &first, container, error, kExitFailure);
        return finish();
    }
    const std::vector<std::string> streams = NamedStreamsOf(container, format);
    zkafe::CServerKeyRecoveryProvider provider(key.get());
    CliProgress progress(ctx.err, DrawProgress(ctx));
    logger.ClearLast();
    logger.TakeWarnings();
    progress.Begin(container);
    const bool ok = DecryptContainer(container, temp.path(), format, nullptr, &progress, &provider);
    progress.End();
    if (Interrupted()) return kExitInterrupted;
    if (!ok) {
        std::string reason;
        const int code = DecryptFailure(ctx, job, logger, &reason);
        RecordFailure(&results, &first, container, reason, code);
        return finish();
    }
    std::vector<std::string> lost;
    const std::vector<std::string> warnings =
        NotKeptWarnings(container, streams, NamedStreamsOf(temp.path(), ContainerFormat::kNone),
                        temp.path(), logger, &lost);
    if (!temp.Commit(force, &error)) {
        ctx.Fail(kExitFailure, job.target, error);
        RecordFailure(&results, &first, container, error, kExitFailure);
        return finish();
    }
    for (const std::string& warning : warnings) ctx.err << "vevarari-cli: " << warning << "\n";
    results.push_back(FileResult{container, true, {}, kExitOk, std::move(lost), !warnings.empty()});
    return finish();
}

}  // namespace vvcli
