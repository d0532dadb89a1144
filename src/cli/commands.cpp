// The file commands of vevarari-cli: encrypt, decrypt, reencrypt, check-password and
// recover. The engine writes every output into a temporary beside its target; a run over
// many files makes its outputs durable in batches (one flush, the renames, one flush per
// folder), so a failed, cancelled, interrupted or killed run leaves no partial output and
// never damages an existing file.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "cli/commit_gate.h"
#include "cli/internal.h"
#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/serverkey.h"
#include "engine/unit_pool.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "platform/crypt.h"
#include "platform/guid.h"
#include "platform/mounts.h"
#include "platform/replace.h"
#include "platform/winerror.h"

namespace fs = std::filesystem;

namespace vvcli {

// ---------------------------------------------------------------------------------------
// Engine session

namespace {

// The logger is static because the engine keeps a pointer to it through SetAfeSupErrorSink, and
// the session's destructor does not take that pointer back. A logger owned by the session would
// leave the engine holding a dangling sink.
CliLogger& SharedLogger() {
    static CliLogger logger;
    return logger;
}

}  // namespace

// Binds the shared logger to this command's error stream before it becomes the engine's sink, so
// that messages from loading the key already have somewhere to go. The logger and the engine's
// password list are shared by the whole process, so sessions must not overlap: the end of one
// would unbind and empty what the other uses.
EngineSession::EngineSession(Context& ctx) : logger_(SharedLogger()) {
    logger_.Bind(&ctx.err, ctx.verbose);
    zkafe::SetAfeSupErrorSink(&logger_);
}

// Runs on every return path of a command. It empties the engine's password list and lets go of the
// caller's stream, which may not outlive the command while the static logger does.
EngineSession::~EngineSession() {
    zkafe::ClearPasswords();
    logger_.Bind(nullptr, 0);
}

bool EngineSession::LoadServerKey() {
    return zkafe::InitializeServerKey(&logger_);
}

// Takes the GUID as text and hands its characters on as raw bytes. The span carries the length, so
// the text needs no terminator.
bool EngineSession::LoadServerKeyFrom(std::string_view guidText,
                                      const std::vector<uint8_t>& certificate) {
    const auto* guid = reinterpret_cast<const uint8_t*>(guidText.data());
    return zkafe::InitializeServerKeyFrom(&logger_, std::span(guid, guidText.size()),
                                          std::span(certificate.data(), certificate.size()));
}

namespace {

constexpr const char* kWrongPasswordText = "wrong password or no key";
constexpr const char* kNotContainerText = "not a container or damaged";

// umask() can only report the old mask by setting a new one, so the mask is zero for a moment and
// is then put back.
mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// One file to process and where its output goes.
struct Job {
    std::string source;
    std::string target;
    // The container a folder walk found (format kNone when the source was not tested).
    ContainerSummary found;
    uint64_t size = 0;  // the source's size, as the targets' check read it
};

struct Plan {
    std::vector<std::string> dirs;  // to create, parents first
    std::vector<Job> jobs;
    // The folder the user named as the target; empty when the target is one output file.
    // Below it nothing is reached through a link (HoldOutputFolders).
    std::string root;
    // The folders named as sources: below them no file is read through a link.
    std::vector<std::string> sourceFolders;
};

// Which files of a folder a walk takes, and what it learnt of them: format kNone leaves the
// file out.
using FileFilter = ContainerSummary (*)(const std::string& path);

// A container of either format, as a folder walk looks for them, from one open of it.
ContainerSummary IsContainerPath(const std::string& path) {
    return SummaryOf(OpenedContainer::Open(path, OpenedContainer::Test::kScan));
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

unsigned SideBySideThreads();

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
        plan->jobs.push_back({sources[0], target, {}});
        return kExitOk;
    }
    if (fs::exists(targetStatus) && !fs::is_directory(targetStatus)) {
        return ctx.Fail(kExitFailure, target, "not a folder");
    }
    plan->root = target;
    plan->dirs.push_back(target);
    std::vector<size_t> tested;  // the jobs of files met in folders, for filter
    for (const auto& source : sources) {
        if (fs::is_regular_file(fs::status(source, ec))) {
            plan->jobs.push_back(
                {source, (fs::path(target) / fs::path(source).filename()).string(), {}});
            continue;
        }
        const fs::path root = fs::path(target) / FolderName(source);
        plan->dirs.push_back(root.string());
        plan->sourceFolders.push_back(source);
        fs::recursive_directory_iterator it(source, ec), end;
        if (ec) return ctx.Fail(kExitFailure, source, ec.message());
        for (; it != end; it.increment(ec)) {
            if (ec) return ctx.Fail(kExitFailure, source, ec.message());
            const fs::path& entry = it->path();
            // Replacements in the making (or left by a killed run) are nobody's input.
            if (zkplat::IsReplacementTemporaryName(entry.filename().string())) continue;
            const fs::path rel = entry.lexically_relative(source);
            // The entry's type as the listing gave it (no stat of each file where the file
            // system tells it): a link is no folder and no regular file here.
            if (it->is_symlink(ec)) {
                ctx.Warn(entry.string() + ": symbolic link skipped");
                continue;
            }
            if (it->is_directory(ec)) {
                // Never descend into the target itself (a target inside a source folder).
                if (fs::exists(targetStatus) && fs::equivalent(entry, target, ec)) {
                    it.disable_recursion_pending();
                    continue;
                }
                plan->dirs.push_back((root / rel).string());
                continue;
            }
            if (!it->is_regular_file(ec)) {
                ctx.Warn(entry.string() + ": not a regular file, skipped");
                continue;
            }
            if (filter != nullptr) tested.push_back(plan->jobs.size());
            plan->jobs.push_back({entry.string(), (root / rel).string(), {}});
        }
    }
    if (tested.empty()) return kExitOk;
    // Each test opens a file and reads its start: the files of the folders are tested side
    // by side, and those that fail leave the plan in its order.
    std::vector<char> drop(plan->jobs.size(), 0);
    constexpr size_t kManyTests = 64;
    const unsigned threads = tested.size() < kManyTests ? 1u : SideBySideThreads();
    ForEachSideBySide(tested.size(), threads, 1, [&](size_t k) {
        Job& job = plan->jobs[tested[k]];
        job.found = filter(job.source);
        drop[tested[k]] = job.found.format == ContainerFormat::kNone;
    });
    size_t kept = 0;
    for (size_t i = 0; i < plan->jobs.size(); ++i) {
        if (drop[i]) continue;
        if (kept != i) plan->jobs[kept] = std::move(plan->jobs[i]);
        ++kept;
    }
    plan->jobs.resize(kept);
    return kExitOk;
}

// The folder of a job's target, reached without following a link below the plan's root;
// null when it does not exist (yet) or something else stands in the way, which the run
// reports for that file when it makes its folders.
std::shared_ptr<const zkplat::HeldFolder> ExistingFolderOf(
    const Plan& plan, const std::shared_ptr<const zkplat::HeldFolder>& root,
    const std::string& folder) {
    const std::optional<std::string> below = zkplat::PathBelow(plan.root, folder);
    if (!root || !below) return zkplat::HeldFolder::Open(folder);
    zkplat::FolderWalkFailure failure;
    return zkplat::OpenFolderBelow(root, *below, false, &failure);
}

// Refuses outputs that exist (without force), that are folders, or that two inputs share.
int CheckPlan(Context& ctx, const Plan& plan, bool force) {
    int code = kExitOk;
    std::set<std::string> seen;
    const std::shared_ptr<const zkplat::HeldFolder> root =
        plan.root.empty() ? nullptr : zkplat::HeldFolder::Open(plan.root);
    std::map<std::string, std::shared_ptr<const zkplat::HeldFolder>> folders;
    for (const auto& job : plan.jobs) {
        if (!seen.insert(fs::path(job.target).lexically_normal().string()).second) {
            code = ctx.Fail(kExitFailure, job.target, "two inputs give this same output");
            continue;
        }
        const std::string folderPath = zkplat::FolderOf(job.target);
        auto found = folders.find(folderPath);
        if (found == folders.end()) {
            found = folders.emplace(folderPath, ExistingFolderOf(plan, root, folderPath)).first;
        }
        struct stat st {};
        if (!found->second ||
            ::fstatat(found->second->fd(), std::string(zkplat::NameOf(job.target)).c_str(), &st,
                      AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            code = ctx.Fail(kExitFailure, job.target, "a folder stands where the output goes");
        } else if (!force) {
            code = ctx.Fail(kExitFailure, job.target, "already exists (use --force to replace it)");
        }
    }
    return code;
}

// Holds the plan's source folders, so that no file below them is read through a link. Makes
// the plan's folders and holds each one that outputs go into: the root the user named
// by its path, every folder below it made and opened one component at a time without
// following a link. A folder that cannot be had so (a link or a file standing where it
// should be) is the failure of each file that would go into it: refused[i] names it and its
// line is written; the other files go on. A folder that was to receive no file fails on its
// own: run->code is then the run's failure.
// The folders a run holds while it lives.
struct RunFolders {
    zkplat::OutputFolders outputs;
    zkplat::SourceFolders sources;
    int code = kExitOk;  // kExitFailure when a folder without files failed
};

int HoldOutputFolders(Context& ctx, const Plan& plan, RunFolders* run,
                      std::vector<std::string>* refused) {
    for (const std::string& folder : plan.sourceFolders) {
        if (auto held = zkplat::HeldFolder::Open(folder)) run->sources.Hold(std::move(held));
    }
    if (plan.root.empty()) return kExitOk;
    std::error_code ec;
    fs::create_directories(plan.root, ec);
    const std::shared_ptr<const zkplat::HeldFolder> root = zkplat::HeldFolder::Open(plan.root);
    if (!root) {
        return ctx.Fail(
            kExitFailure, plan.root,
            "cannot create the folder: " +
                (ec ? ec.message() : std::string(zkplat::Win32ErrorText(zkplat::GetLastError()))));
    }
    // Files straight in the root name it without a trailing slash.
    std::string rootKey = plan.root;
    while (rootKey.size() > 1 && rootKey.back() == '/') rootKey.pop_back();
    run->outputs.Hold(rootKey, root);
    // The words of each folder's failure.
    std::map<std::string, std::string> failed;
    const auto hold = [&](const std::string& folder) {
        const std::optional<std::string> below = zkplat::PathBelow(plan.root, folder);
        if (!below || below->empty() || failed.count(folder) != 0 ||
            zkplat::OutputFolders::Find(folder)) {
            return;
        }
        zkplat::FolderWalkFailure failure;
        if (auto held = zkplat::OpenFolderBelow(root, *below, true, &failure)) {
            run->outputs.Hold(folder, std::move(held));
        } else {
            failed[folder] = zkplat::FolderWalkFailureText(failure) + "; nothing was written there";
        }
    };
    for (const std::string& dir : plan.dirs) hold(dir);
    std::set<std::string> told;
    refused->resize(plan.jobs.size());
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
        const std::string folder = zkplat::FolderOf(plan.jobs[i].target);
        hold(folder);
        const auto found = failed.find(folder);
        if (found == failed.end() || !(*refused)[i].empty()) continue;
        (*refused)[i] = found->second;
        told.insert(folder);
        ctx.Fail(kExitFailure, plan.jobs[i].target, found->second);
    }
    // A folder that was to receive no file is told on its own.
    for (const auto& entry : failed) {
        const std::string& folder = entry.first;
        const std::string& reason = entry.second;
        const auto inside = [&](const std::string& t) {
            return t == folder || t.starts_with(folder + "/");
        };
        if (std::none_of(told.begin(), told.end(), inside)) {
            run->code = ctx.Fail(kExitFailure, folder, reason);
        }
    }
    return kExitOk;
}

// What the drive of the outputs takes (CheckTargets) for a plan: refused[i] is the reason
// job i is not done, empty for a job to do.
int CheckPlanTargets(Context& ctx, const std::string& target, OutputKind kind, bool json,
                     Plan* plan, std::vector<std::string>* refused) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<ContainerSummary> known;
    for (const auto& job : plan->jobs) {
        pairs.emplace_back(job.source, job.target);
        known.push_back(job.found);
    }
    std::vector<uint64_t> sizes;
    const int code = CheckTargets(ctx, target, pairs, kind, &plan->dirs, refused, &sizes, &known);
    for (size_t i = 0; i < plan->jobs.size(); ++i) plan->jobs[i].size = sizes[i];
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

// Plans a run of SOURCE... -o TARGET (decrypt: containers in, plain files out; in folders
// only containers are taken) and checks it: MakePlan, CheckPlan, CheckPlanTargets.
int PlanRun(Context& ctx, const std::vector<std::string>& sources, const std::string& target,
            OutputKind kind, bool force, bool json, Plan* plan, std::vector<std::string>* refused) {
    const bool decrypt = kind == OutputKind::kPlain;
    if (const int code = MakePlan(ctx, sources, target, decrypt ? IsContainerPath : nullptr, plan);
        code != kExitOk) {
        return code;
    }
    if (const int code = CheckPlan(ctx, *plan, force); code != kExitOk) return code;
    return CheckPlanTargets(ctx, target, kind, json, plan, refused);
}

// A file of exactly limit bytes is accepted. The limit is tested after each block, so at most one
// block of 4096 bytes is held beyond it.
bool ReadSmallFile(const std::string& path, size_t limit, std::vector<uint8_t>* out,
                   std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::strerror(errno);
        return false;
    }
    out->clear();
    char buf[4096];
    // The last, short block makes read() fail but still has a gcount. A file of 5000 bytes gives
    // 4096, then 904 with a failed read, then 0, which ends the loop.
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

// What one job's step came to before its output is in place.
struct StepOutcome {
    int code = kExitOk;  // kExitOk: the output waits in the batch
    std::string name;    // what the failure line names
    std::string reason;
    std::string detail;  // the engine's last message
    // A job done with these warning lines (a named stream left out) makes the run "done,
    // but not everything was kept".
    std::vector<std::string> warnings;
    std::vector<std::string> lost;   // the named streams its output did not keep
    std::vector<std::string> notes;  // other warning lines: told, the file still complete
};

// A job's output waits in the batch: the named streams of its input (expected) that the
// output (of outputFormat) did not keep, and the engine's warnings of the step. The output
// is read through the descriptor of the very file written (its /proc/self/fd name), never
// through its path, which another user may have pointed elsewhere meanwhile; an input
// without named streams (most files) has none to lose, and its output is not read at all.
StepOutcome Done(const Job& job, const std::vector<std::string>& expected,
                 ContainerFormat outputFormat, CliLogger& logger) {
    StepOutcome outcome;
    if (expected.empty()) {
        // No stream to miss: only the engine's warnings are told.
        outcome.warnings = NotKeptWarnings(job.source, expected, {}, job.target, logger,
                                           &outcome.lost, &outcome.notes);
        return outcome;
    }
    const zkplat::ReplacementBatch* batch = zkplat::ReplacementBatch::Current();
    zkplat::File written;
    if (batch == nullptr || !batch->OpenPending(job.target, &written)) {
        // Swapped already: the commit fails it.
        logger.TakeWarnings();
        return outcome;
    }
    const std::string output = "/proc/self/fd/" + std::to_string(written.fd());
    outcome.warnings = NotKeptWarnings(job.source, expected, NamedStreamsOf(output, outputFormat),
                                       output, logger, &outcome.lost, &outcome.notes);
    return outcome;
}

// The words for an output that could not be moved into place.
std::string CommitFailureText(uint32_t error) {
    if (error == zkplat::kErrorAlreadyExists) return "already exists (use --force to replace it)";
    if (error == zkplat::kErrorOutputSwapped) return zkplat::kOutputSwappedText;
    return std::string("cannot move the output into place: ") + zkplat::Win32ErrorText(error);
}

StepOutcome Failed(int code, std::string name, std::string reason, const CliLogger* logger) {
    return StepOutcome{code,
                       std::move(name),
                       std::move(reason),
                       logger != nullptr ? logger->LastMessage() : std::string(),
                       {},
                       {},
                       {}};
}

// The outcome of a failed decryption: a write failure is the target's fault, anything else
// the container's.
StepOutcome DecryptFailure(const Job& job, const CliLogger& logger) {
    if (Interrupted()) return StepOutcome{kExitInterrupted, {}, {}, {}, {}, {}, {}};
    const std::string& last = logger.LastMessage();
    // The drive's own refusals first, then the flat writer's messages, then the layered
    // format's.
    if (std::string reason = WriteFailureReason(job.target, logger); !reason.empty()) {
        return Failed(kExitFailure, job.target, std::move(reason), &logger);
    }
    if (last.find("_ZkFs_CreateFile") != std::string::npos ||
        last.find("_ZkFs_WriteFile") != std::string::npos ||
        last.starts_with("Cannot create file [") || last.starts_with("Cannot write into [")) {
        return Failed(kExitFailure, job.target, WithCause("cannot write the output", logger),
                      &logger);
    }
    return Failed(kExitNotContainer, job.source, "damaged container", &logger);
}

// A progress sink that only answers the interrupt, for files worked on side by side.
class InterruptOnlyProgress : public zkafe::IProgressSink {
  public:
    uint32_t ProgressRoutine(uint32_t, uint32_t, uint32_t, uint32_t, const char*) override {
        return Interrupted() ? 1 : 0;
    }
};

using JobStep = std::function<StepOutcome(const Job& job, zkafe::IProgressSink* progress)>;

// How many files are worked on side by side: a core each of those the process may use, at
// most 16.
unsigned SideBySideThreads() {
    return std::clamp(zkafe::UnitPool::UsableCores(), 1u, 16u);
}

// Many small files are worked on side by side: each costs more in its key, its header and its
// system calls than in its data, and no file's own progress is worth showing. A run with a
// large file goes one file at a time, with that file's progress (a large file's units are
// spread over cores by the formats themselves).
unsigned ThreadsForSmallFiles(const std::vector<Job>& jobs) {
    constexpr size_t kManyFiles = 8;
    constexpr uint64_t kSmallFile = 1 << 20;
    if (jobs.size() < kManyFiles) return 1;
    for (const Job& job : jobs) {
        if (job.size > kSmallFile) return 1;
    }
    return SideBySideThreads();
}

// Runs step for every job, `threads` side by side, each output handed to one batch that is
// committed whenever it is full and at the end (also after an interrupt, so that every
// finished file is kept). A job with a reason in refused (its failure line written
// already) is not run. Writes a failure line per failed file and, once a file is in place,
// its warnings, and fills one result per job. The first failure's exit code, kExitInterrupted,
// kExitIncomplete when files were done with warnings, or kExitOk.
int RunJobs(Context& ctx, const std::vector<Job>& jobs, bool force, unsigned threads,
            const std::vector<std::string>* refused, const JobStep& step,
            std::vector<FileResult>* results) {
    results->assign(jobs.size(), FileResult{});
    std::unordered_map<std::string, size_t> pending;  // target -> job
    // The warning lines of a job done, told once its output is in place.
    struct Held {
        std::vector<std::string> warnings;
        std::vector<std::string> notes;
        std::vector<std::string> lost;
    };
    std::vector<Held> held(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) (*results)[i].path = jobs[i].source;
    zkplat::ReplacementBatch batch(force);
    // The usual mode of a new file, set on each output's descriptor before it is closed.
    batch.GiveNewFileMode(CurrentUmask());
    std::mutex lock;  // the error stream, results, pending, held, first
    CommitGate gate;
    int first = kExitOk;
    bool incomplete = false;
    const bool parallel = threads > 1 && jobs.size() > 1;
    const bool draw = DrawProgress(ctx);
    size_t finished = 0;
    auto lastDraw = std::chrono::steady_clock::time_point{};
    bool drawn = false;

    const auto clearLine = [&] {
        if (drawn) ctx.err << "\r\033[K" << std::flush;
        drawn = false;
    };
    // Set once the drive of the outputs (or of the inputs) went away: the run ends at once,
    // and its files are told of in one line at the end instead of one failure line each.
    std::atomic<bool> gone{false};
    std::string goneAt;  // the folder of the first file that failed with it
    // Under lock.
    const auto fail = [&](size_t i, int code, const std::string& name, const std::string& reason,
                          const std::string& detail) {
        FileResult& failed = (*results)[i];
        const auto lost = [&](const std::string& path) {
            if (zkplat::DriveAnswers(path)) return false;
            goneAt = zkplat::FolderOf(path);
            return true;
        };
        if (gone || lost(jobs[i].target) || lost(jobs[i].source)) {
            gone = true;
            failed.ok = false;
            failed.reason = zkplat::kDriveGoneText;
            failed.code = kExitFailure;
            if (first == kExitOk) first = kExitFailure;
            return;
        }
        clearLine();
        ctx.err << "vevarari-cli: " << (name.empty() ? "" : QuoteName(name) + ": ") << reason
                << "\n";
        if (ctx.verbose > 0 && !detail.empty())
            ctx.err << "vevarari-cli: engine: " << detail << "\n";
        FileResult& result = (*results)[i];
        result.ok = false;
        result.reason = reason;
        result.code = code;
        if (first == kExitOk) first = code;
    };
    // Commits a part taken from the batch (under gate alone, so that every step whose
    // output it holds has told its job in pending); new outputs go on into the batch
    // meanwhile. One at a time.
    const auto commit = [&](zkplat::ReplacementBatch::Taken taken) {
        const std::vector<zkplat::ReplacementBatch::Result> committed =
            batch.Commit(std::move(taken));
        std::lock_guard guard(lock);
        for (const auto& r : committed) {
            const auto found = pending.find(r.target);
            if (found == pending.end()) continue;
            const size_t i = found->second;
            pending.erase(found);
            Held told = std::exchange(held[i], {});
            if (!r.ok) {
                fail(i, kExitFailure, jobs[i].target, CommitFailureText(r.error), {});
                continue;
            }
            FileResult& result = (*results)[i];
            result.ok = true;
            result.incomplete = !told.warnings.empty();
            result.lostStreams = std::move(told.lost);
            if (!told.warnings.empty() || !told.notes.empty()) clearLine();
            for (const std::string& warning : told.warnings) {
                ctx.err << "vevarari-cli: " << warning << "\n";
                incomplete = true;
            }
            for (const std::string& note : told.notes) ctx.err << "vevarari-cli: " << note << "\n";
            if (!r.folderFlushed) {
                clearLine();
                ctx.Warn(QuoteName(r.target) + ": in place, but its folder could not be flushed (" +
                         zkplat::Win32ErrorText(r.error) + ")");
            }
        }
    };

    // A full batch is committed on a thread of its own while the steps go on: the flush
    // and the renames wait for the disk, not for a core. The next full batch waits for it.
    std::mutex committerMutex;
    std::thread committer;
    const auto commitAside = [&](zkplat::ReplacementBatch::Taken taken) {
        std::lock_guard guard(committerMutex);
        if (committer.joinable()) committer.join();
        auto part = std::make_shared<zkplat::ReplacementBatch::Taken>(std::move(taken));
        try {
            committer = std::thread([&commit, part] { commit(std::move(*part)); });
        } catch (const std::system_error&) {
            // No thread to spare: this one commits, and its files wait meanwhile.
            commit(std::move(*part));
        }
    };

    std::atomic<size_t> next{0};
    const auto work = [&] {
        const zkplat::ReplacementBatch::Scope scope(&batch);
        CliProgress progress(ctx.err, draw && !parallel);
        InterruptOnlyProgress quiet;
        for (;;) {
            if (Interrupted() || gone) return;
            const size_t i = next++;
            if (i >= jobs.size()) return;
            if (refused != nullptr && i < refused->size() && !(*refused)[i].empty()) {
                const std::lock_guard guard(lock);
                FileResult& result = (*results)[i];
                result.reason = (*refused)[i];
                result.code = kExitFailure;
                if (first == kExitOk) first = kExitFailure;
                ++finished;
                continue;
            }
            StepOutcome outcome;
            {
                const CommitGate::Step shared(gate);
                if (!parallel) progress.Begin(jobs[i].source);
                // A step sees only the engine's messages of its own file (they are the
                // calling thread's).
                SharedLogger().ClearLast();
                SharedLogger().TakeWarnings();
                outcome = step(jobs[i],
                               parallel ? static_cast<zkafe::IProgressSink*>(&quiet) : &progress);
                if (!parallel) progress.End();
                if (outcome.code == kExitOk) {
                    const std::lock_guard guard(lock);
                    pending[jobs[i].target] = i;
                    held[i] = Held{std::move(outcome.warnings), std::move(outcome.notes),
                                   std::move(outcome.lost)};
                }
            }
            {
                const std::lock_guard guard(lock);
                if (outcome.code != kExitOk && outcome.code != kExitInterrupted) {
                    fail(i, outcome.code, outcome.name, outcome.reason, outcome.detail);
                }
                ++finished;
                const auto now = std::chrono::steady_clock::now();
                if (parallel && draw && now - lastDraw >= std::chrono::milliseconds(100)) {
                    lastDraw = now;
                    ctx.err << "\r" << finished << " of " << jobs.size() << " files\033[K"
                            << std::flush;
                    drawn = true;
                }
            }
            if (batch.Full()) {
                std::optional<zkplat::ReplacementBatch::Taken> taken;
                gate.Alone(false, [&] {
                    if (batch.Full()) taken = batch.Take();
                });
                if (taken) commitAside(std::move(*taken));
            }
        }
    };
    if (parallel) {
        std::vector<std::thread> pool;
        const unsigned count = static_cast<unsigned>(std::min<size_t>(threads, jobs.size()));
        for (unsigned t = 0; t < count; ++t) pool.emplace_back(work);
        for (std::thread& t : pool) t.join();
    } else {
        work();
    }
    // Every step has ended: the rest of the batch goes after the commit under way.
    if (committer.joinable()) committer.join();
    commit(batch.Take());
    clearLine();
    if (gone) {
        size_t notWritten = 0;
        for (FileResult& result : *results) {
            if (result.ok) continue;
            ++notWritten;
            if (result.reason.empty()) {
                result.reason = zkplat::kDriveGoneText;
                result.code = kExitFailure;
            }
        }
        ctx.err << "vevarari-cli: " << QuoteName(goneAt) << ": " << zkplat::kDriveGoneText << "; "
                << notWritten << " of " << jobs.size() << " files not written\n";
        return kExitFailure;
    }
    if (Interrupted()) return kExitInterrupted;
    return first != kExitOk || !incomplete ? first : kExitIncomplete;
}

// Zero and several -o options are both usage errors, with different messages. An empty value is
// refused as well, for example from an unset shell variable.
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

namespace {

// The password among passwords whose key id the container's record holds, on an opened
// container: kExitNotContainer when the record cannot be read, kExitWrongPassword when none
// fits.
int FitPasswordQuietly(const OpenedContainer& container, const std::vector<SecretText>& passwords,
                       const SecretText** password) {
    *password = nullptr;
    std::vector<uint8_t> record;
    if (!container.ProtectionRecord(&record)) return kExitNotContainer;
    if (!record.empty()) {
        for (const auto& candidate : passwords) {
            if (zkafe::VerifyPassword(candidate.c_str(), record.data(),
                                      static_cast<uint32_t>(record.size()))) {
                *password = &candidate;
                return kExitOk;
            }
        }
    }
    return kExitWrongPassword;
}

}  // namespace

int FindFittingPassword(Context& ctx, const CliLogger& logger, const std::string& container,
                        const std::vector<std::string>& sources, FittingPassword* out) {
    out->password = nullptr;
    // One open for the format, the password's record and the decryption.
    out->opened = OpenedContainer::Open(container);
    const OpenedContainer& opened = out->opened;
    out->format = opened.format();
    if (out->format == ContainerFormat::kNone) {
        return ctx.Fail(kExitNotContainer, container, kNotContainerText, &logger);
    }
    if (const int code = ObtainPasswords(ctx, sources, false, &out->passwords); code != kExitOk) {
        return code;
    }
    if (const int code = FitPasswordQuietly(opened, out->passwords, &out->password);
        code != kExitOk) {
        return ctx.Fail(code, container,
                        code == kExitNotContainer ? kNotContainerText : kWrongPasswordText,
                        &logger);
    }
    zkafe::ClearPasswords();
    zkafe::AddPassword(out->password->c_str());
    return kExitOk;
}

bool ReEncryptContainer(const std::string& plain, const std::string& container,
                        ContainerFormat format, zkafe::IProgressSink* progress) {
    // The writers remove their own temporary after a failure.
    return format == ContainerFormat::kLayered
               ? zkafe::LayeredReEncryptFile(plain.c_str(), container.c_str(), progress, nullptr)
               : zkafe::ZkFsReEncryptFile(plain.c_str(), container.c_str(), progress, nullptr) == 1;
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
    std::vector<std::string> refused;
    if (const int code =
            PlanRun(ctx, args.operands, target, layered ? OutputKind::kLayered : OutputKind::kFlat,
                    force, args.Has("--json"), &plan, &refused);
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

    RunFolders folders;
    if (const int code = HoldOutputFolders(ctx, plan, &folders, &refused); code != kExitOk) {
        return code;
    }
    std::vector<FileResult> results;
    const int code = RunJobs(
        ctx, plan.jobs, force, ThreadsForSmallFiles(plan.jobs), &refused,
        [&](const Job& job, zkafe::IProgressSink* progress) {
            const std::vector<std::string> streams =
                NamedStreamsOf(job.source, ContainerFormat::kNone);
            const int ok =
                layered
                    ? zkafe::LayeredEncryptFile(job.source.c_str(), job.target.c_str(),
                                                password.c_str(), nullptr, progress, nullptr)
                    : zkafe::ZkFsEncryptFile(job.source.c_str(), job.target.c_str(),
                                             password.c_str(), nullptr, progress, nullptr, false);
            if (ok == 1) {
                return Done(job, streams,
                            layered ? ContainerFormat::kLayered : ContainerFormat::kFlat, logger);
            }
            if (Interrupted()) return StepOutcome{kExitInterrupted, {}, {}, {}, {}, {}, {}};
            std::string reason = WriteFailureReason(job.target, logger);
            if (reason.empty()) reason = WithCause("encryption failed", logger);
            return Failed(kExitFailure, job.source, reason, &logger);
        },
        &results);
    return FinishBatch(ctx, plan.jobs.size(), results, args.Has("--json"),
                       code != kExitOk ? code : folders.code);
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
    std::vector<std::string> refused;
    if (const int code = PlanRun(ctx, args.operands, target, OutputKind::kPlain, force,
                                 args.Has("--json"), &plan, &refused);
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

    RunFolders folders;
    if (const int code = HoldOutputFolders(ctx, plan, &folders, &refused); code != kExitOk) {
        return code;
    }
    std::vector<FileResult> results;
    const int code = RunJobs(
        ctx, plan.jobs, force, ThreadsForSmallFiles(plan.jobs), &refused,
        [&](const Job& job, zkafe::IProgressSink* progress) {
            // One open serves the format test, the password check, the stream list and the
            // decryption.
            const OpenedContainer container = OpenedContainer::Open(job.source);
            if (container.format() == ContainerFormat::kNone) {
                return Failed(kExitNotContainer, job.source, kNotContainerText, &logger);
            }
            const SecretText* password = nullptr;
            if (const int fit = FitPasswordQuietly(container, passwords, &password);
                fit != kExitOk) {
                return Failed(fit, job.source,
                              fit == kExitNotContainer ? kNotContainerText : kWrongPasswordText,
                              &logger);
            }
            const std::vector<std::string> streams = NamedStreamsOf(container);
            if (!container.Decrypt(job.target, password != nullptr ? password->c_str() : nullptr,
                                   progress, nullptr)) {
                return DecryptFailure(job, logger);
            }
            return Done(job, streams, ContainerFormat::kNone, logger);
        },
        &results);
    return FinishBatch(ctx, plan.jobs.size(), results, args.Has("--json"),
                       code != kExitOk ? code : folders.code);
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
    // The exit code is the answer: 0 when a password fits, 3 when none does, 4 when the file is no
    // container.
    return FindFittingPassword(ctx, logger, container, args.Values("--pass"), &fit);
}

// ---------------------------------------------------------------------------------------
// recover

namespace {

// Deleters that let unique_ptr release OpenSSL objects on each of the early returns in CmdRecover.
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

namespace {

// Answers the reader's key requests with the key recovered once beforehand, so that the
// server key's private operation runs once per container.
class RecoveredKeyProvider : public zkafe::CServerKeyRecoveryProvider {
  public:
    using CServerKeyRecoveryProvider::CServerKeyRecoveryProvider;
    ~RecoveredKeyProvider() override { blob_.Clear(); }

    uint32_t Prepare(std::span<const uint8_t> cipherHeader) {
        const uint32_t status = CServerKeyRecoveryProvider::RecoverKey(cipherHeader, &blob_);
        ready_ = status == 0;
        return status;
    }
    uint32_t RecoverKey(std::span<const uint8_t> cipherHeader, zkafe::AfeKeyBlob* blob) override {
        if (!ready_) return CServerKeyRecoveryProvider::RecoverKey(cipherHeader, blob);
        *blob = blob_;
        return 0;
    }

  private:
    zkafe::AfeKeyBlob blob_;
    bool ready_ = false;
};

}  // namespace

int CmdRecover(Context& ctx, const ParsedArgs& args) {
    std::string out;
    if (const int code = OneOutput(ctx, args, &out); code != kExitOk) return code;
    if (args.Count("--server-key") != 1)
        return ctx.Usage("recover needs one --server-key PRIVATE.pem");
    if (args.operands.empty()) return ctx.Usage("recover: no CONTAINER given");
    const std::string keyPath = args.Value("--server-key");
    const bool force = args.Has("--force");
    const bool json = args.Has("--json");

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

    Plan plan;
    std::vector<std::string> refused;
    if (const int code =
            PlanRun(ctx, args.operands, out, OutputKind::kPlain, force, json, &plan, &refused);
        code != kExitOk) {
        return code;
    }
    RunFolders folders;
    if (const int code = HoldOutputFolders(ctx, plan, &folders, &refused); code != kExitOk) {
        return code;
    }

    std::vector<FileResult> results;
    zkafe::ServerKeyPerThread keys(key.get());
    const int code = RunJobs(
        ctx, plan.jobs, force, SideBySideThreads(), &refused,
        [&](const Job& job, zkafe::IProgressSink* progress) {
            const OpenedContainer container = OpenedContainer::Open(job.source);
            std::vector<uint8_t> dt;
            if (container.format() == ContainerFormat::kNone || !container.DtFileHeader(&dt)) {
                return Failed(kExitNotContainer, job.source, kNotContainerText, &logger);
            }
            const auto cipherHeader = zkafe::FindCipherHeader(dt);
            if (!cipherHeader) {
                return Failed(kExitNotContainer, job.source, kNotContainerText, &logger);
            }
            // A key that does not fit is told from a damaged container before anything is
            // written.
            RecoveredKeyProvider provider(keys.UnwrapContextForThisThread());
            if (provider.Prepare(*cipherHeader) != 0) {
                return Failed(kExitWrongPassword, job.source,
                              "wrong password or no key: the server key does not open it", &logger);
            }
            const std::vector<std::string> streams = NamedStreamsOf(container);
            if (!container.Decrypt(job.target, nullptr, progress, &provider)) {
                return DecryptFailure(job, logger);
            }
            return Done(job, streams, ContainerFormat::kNone, logger);
        },
        &results);
    return FinishBatch(ctx, plan.jobs.size(), results, json, code != kExitOk ? code : folders.code);
}

}  // namespace vvcli
