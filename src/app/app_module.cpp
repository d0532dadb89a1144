/*
 * Holds the program-wide state and runs start-up and shut-down around it. Construction finds the
 * program's path and its drive, and the drive's tag then goes into the window class, the temp
 * folder and the instance name. Start-up takes language, logging and encryption in that order,
 * since each uses what the one before has set. The temp folder and the single-instance answer are
 * worked out on first use and cached; changing the drive drops the cached folder, releasing the
 * instance drops the cached answer.
 */
#include "app/app_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QSettings>
#include <QString>
#include <QVariant>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/agent.h"
#include "app/drive.h"
#include "app/log.h"
#include "app/personalization.h"
#include "app/single_instance.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "layered/entry.h"
#include "layered/reader.h"
#include "platform/file.h"
#include "platform/guid.h"
#include "platform/winerror.h"

namespace {

constexpr const char* kTagError = "***ERROR***";
constexpr const char* kTagDebug = "  <DEBUG>";
constexpr const char* kTagWarning = "  Warning";
constexpr const char* kZeroGuid = "{00000000-0000-0000-0000-000000000000}";

// The engine keeps being used with this object's address, so it has static life. Being defined
// before theApp in the same file, it is also destroyed after it.
AfeSupErrorSink theAfeSupErrorSink;

// A bare name has no parent part and gives "/", so callers get a non-empty folder.
std::string ParentFolder(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string("/") : parent.string();
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Creates the missing folders above path (not path itself), private to the user.
bool MakeParents(const std::string& path) {
    // For "/tmp/a/b" this checks "/tmp" and "/tmp/a" and leaves "b" to the caller. The search
    // starts at 1 to pass over the root slash. On false, errno holds the reason.
    std::string current;
    size_t pos = 1;
    for (;;) {
        const size_t end = path.find('/', pos);
        if (end == std::string::npos) return true;
        current = path.substr(0, end);
        pos = end + 1;
        // A doubled slash yields a prefix ending in "/", which names the folder already handled in
        // the round before.
        if (current.empty() || current.back() == '/') continue;
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                // stat succeeded here, so errno has to be set by hand for the caller.
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        // EEXIST is accepted because another process may create the folder between the stat and
        // this call.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
}

// Makes folder (mode 0700) when missing and checks that what is there is a folder of this
// user, reached without a symbolic link; tightens its mode to 0700. 0 or an errno value.
int MakePrivateFolder(const std::string& folder) {
    if (!MakeParents(folder)) return errno;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    // From here on the checks and the mode change go through the descriptor, so they concern the
    // same folder even if the name is replaced meanwhile. O_NOFOLLOW refuses a link in the last
    // part only; links in the parents are followed.
    zkplat::File dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.IsOpen()) return errno == ENOTDIR ? ENOTDIR : errno;
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != ::geteuid()) return EACCES;
    // The mask includes the setuid, setgid and sticky bits: a folder created under a setgid parent
    // can arrive as 02700 and is set to 0700 as well.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.fd(), 0700) != 0) return errno;
    return 0;
}

// An earlier run's fallback folder for `folder` ("folder.XXXXXX" beside it) that is still
// ours and private: a folder, not a link, owned by the user, mode 0700. Reusing it lets the
// next start find the copies an earlier run left there. Empty when there is none; of
// several, a non-empty one first, then by name, so every start picks the same one.
std::string EarlierPrivateFallback(const std::string& folder) {
    const std::filesystem::path place(folder);
    const std::string prefix = place.filename().string() + ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(place.parent_path(), ec);
    if (ec) return {};
    std::string best;
    bool bestHoldsFiles = false;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // The six extra characters are the suffix mkdtemp fills in, so for "~zktempX~" a name like
        // "~zktempX~.a1B2c3" passes and "~zktempX~.old" does not.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        struct stat st {};
        // lstat looks at the entry itself, so a link to a folder counts as a link and is passed
        // over.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) continue;
        std::error_code inner;
        // A folder that cannot be read sets the error and counts as holding nothing.
        const bool holdsFiles = !std::filesystem::is_empty(entry.path(), inner) && !inner;
        const std::string candidate = entry.path().string();
        // Directory order is unspecified, so the choice must not depend on it. With an empty
        // ".AAAAAA" and a filled ".BBBBBB" the filled one wins; with two filled ones the smaller
        // path does.
        if (best.empty() || (holdsFiles && !bestHoldsFiles) ||
            (holdsFiles == bestHoldsFiles && candidate < best)) {
            best = candidate;
            bestHoldsFiles = holdsFiles;
        }
    }
    return best;
}

QSettings OpenSettings() {
    return QSettings(QString::fromUtf8(ZkCiAppModule::kSettingsOrganization),
                     QString::fromUtf8(ZkCiAppModule::kSettingsApplication));
}

}  // namespace

ZkCiAppModule theApp;

// theApp is a global, so this runs before main, where an escaping exception would end the program.
// An unknown program path makes "/" the drive.
ZkCiAppModule::ZkCiAppModule() {
    try {
        programPath = CurrentProgramPath();
        SetDrive(programPath.empty() ? std::string("/") : MountPointOf(ParentFolder(programPath)));
    } catch (...) {
    }
}

ZkCiAppModule::~ZkCiAppModule() {
    ReleaseInstance();
}

// The root is brought to its canonical form first, so the read-only test looks at the same root
// that is stored.
void ZkCiAppModule::SetDrive(const std::string& root) {
    const std::string canonical = CanonicalDriveRoot(root);
    SetDrive(canonical, IsVolumeReadOnly(canonical));
}

// The values derived from the root are set together here and must stay in step. The temp folder's
// name contains the tag, so the cached path is cleared and the next GetTempFolderPath call makes
// the one for the new drive.
void ZkCiAppModule::SetDrive(const std::string& root, bool readOnly) {
    driveRoot = CanonicalDriveRoot(root);
    driveTag = DriveTag(driveRoot);
    frameClassName = std::string(kFrameClassPrefix) + driveTag;
    driveReadOnly = readOnly;
    tempFolder.clear();
    tempFolderRefused.clear();
}

// Climbs from the path while the parent is on the same device. For "/media/usb/app" with a volume
// mounted at "/media/usb", the device number changes at "/media", so the result is "/media/usb". A
// path that does not exist yet is judged by its nearest existing ancestor.
std::string ZkCiAppModule::MountPointOf(const std::string& path) {
    std::error_code ec;
    std::filesystem::path current = std::filesystem::weakly_canonical(path, ec);
    if (ec || current.empty()) current = std::filesystem::absolute(path, ec).lexically_normal();
    struct stat st {};
    // Up to the nearest part that exists.
    while (::stat(current.c_str(), &st) != 0) {
        if (current == current.root_path() || current.empty()) return "/";
        current = current.parent_path();
    }
    const dev_t device = st.st_dev;
    while (current != current.root_path()) {
        const std::filesystem::path parent = current.parent_path();
        struct stat up {};
        if (::stat(parent.c_str(), &up) != 0 || up.st_dev != device) break;
        current = parent;
    }
    return current.string();
}

std::string ZkCiAppModule::CurrentProgramPath() {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

// A root that cannot be queried is reported as writable.
bool ZkCiAppModule::IsVolumeReadOnly(const std::string& root) {
    struct statvfs vfs {};
    return ::statvfs(root.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

// Returns the folder with a trailing slash, or an empty string on failure. Only success is cached,
// so after a failure the next call tries again. With TMPDIR "/var/tmp/" and tag "X" the path is
// "/var/tmp/~zktempX~/".
std::string ZkCiAppModule::GetTempFolderPath() {
    if (!tempFolder.empty()) return tempFolder;
    std::string path;
    try {
        const char* tmp = std::getenv("TMPDIR");
        // A relative TMPDIR is ignored, as it would make the folder depend on the current
        // directory.
        std::string base = tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
        base = WithoutTrailingSlashes(base);
        if (base != "/") base += '/';
        path = base + "~zktemp" + driveTag + "~/";
        // The slash is taken off because a path ending in one makes open follow a link in the last
        // part in spite of O_NOFOLLOW.
        const int error = MakePrivateFolder(WithoutTrailingSlashes(path));
        if (error != 0) {
            // The folder's name is predictable: another user may have made it first, or a
            // link may stand there. A fresh private folder beside it keeps the program
            // working; the one refused is left as it is. An earlier run's private folder
            // there is taken again, so what that run left behind is found.
            std::string fallback = EarlierPrivateFallback(WithoutTrailingSlashes(path));
            // Checked again through a descriptor, since the entry may have changed after the
            // directory scan; if it fails, a new folder is made instead.
            if (!fallback.empty() && MakePrivateFolder(fallback) != 0) fallback.clear();
            if (!fallback.empty()) {
                fallback += "/";
            } else {
                std::string pattern = WithoutTrailingSlashes(path) + ".XXXXXX";
                // mkdtemp creates the folder with mode 0700, the mode EarlierPrivateFallback looks
                // for on a later start.
                if (::mkdtemp(pattern.data()) != nullptr) fallback = pattern + "/";
            }
            if (fallback.empty()) {
                theLog.Write(kTagError, 1,
                             "[ZkCiAppModule::GetTempFolderPath]* Creating temp directory failed "
                             "%s. Error: %d\n",
                             path, zkplat::Win32FromErrno(error));
                return {};
            }
            theLog.Write(kTagWarning, 1,
                         "[ZkCiAppModule::GetTempFolderPath]* Temp directory %s cannot be used. "
                         "Error: %d. Using %s instead\n",
                         path, zkplat::Win32FromErrno(error), fallback);
            // Keeps the usual path that was turned down, while tempFolder holds the one in use; it
            // is empty when the usual path worked.
            tempFolderRefused = path;
            path = fallback;
        } else {
            tempFolderRefused.clear();
        }
        tempFolder = path;
    } catch (...) {
        return {};
    }
    theLog.Write(kTagDebug, 75, "[ZkCiAppModule::GetTempFolderPath]* Temp directory: %s\n",
                 tempFolder);
    return tempFolder;
}

bool ZkCiAppModule::IsAnotherInstanceRunning() {
    if (instanceDecided_) return anotherInstance_;
    // Set before the attempt, so an attempt that throws is not repeated: the answer then stays
    // false and the program runs as the first instance.
    instanceDecided_ = true;
    try {
        const std::string name = SingleInstance::NameFor(::geteuid(), driveTag);
        // The handler is looked up when a request arrives, so the window may set it later.
        auto forward = [this](const std::string& token) {
            std::function<void(const std::string&)> handler;
            {
                // Only the copy is made under the lock. The handler runs outside it and may
                // therefore call SetRaiseHandler itself without a deadlock. A token that arrives
                // before a handler is set is dropped.
                std::lock_guard lock(raiseLock_);
                handler = raiseHandler_;
            }
            if (handler) handler(token);
        };
        const SingleInstance::Role role = SingleInstance::Acquire(
            name, SingleInstance::ActivationTokenFromEnvironment(), forward, &instance_);
        // Only kSecond counts as another instance; kForeign leaves the answer false, so the
        // program goes on.
        anotherInstance_ = role == SingleInstance::Role::kSecond;
        if (role == SingleInstance::Role::kForeign) {
            theLog.Write("  Warning", 50,
                         "[IsAnotherInstanceRunning]* The instance name %s cannot be used; "
                         "running without it\n",
                         name);
        }
    } catch (...) {
        anotherInstance_ = false;
    }
    if (anotherInstance_) {
        theLog.Write(kTagDebug, 75,
                     "[IsAnotherInstanceRunning]* Another application instance is running\n");
    }
    return anotherInstance_;
}

void ZkCiAppModule::SetRaiseHandler(std::function<void(const std::string& token)> handler) {
    std::lock_guard lock(raiseLock_);
    raiseHandler_ = std::move(handler);
}

// Closes the instance before dropping it and forgets the answer, so a later
// IsAnotherInstanceRunning acquires the name anew. Calling it again without an instance does no
// harm, which Shutdown followed by the destructor relies on.
void ZkCiAppModule::ReleaseInstance() {
    if (instance_) instance_->Close();
    instance_.reset();
    instanceDecided_ = false;
    anotherInstance_ = false;
}

// Accepts the language identifiers themselves and the short values 1 and 2; 0 means nothing usable
// was stored. The switch compares all 32 bits before narrowing, so a larger number whose low half
// matches a language is refused.
uint16_t ZkCiAppModule::LanguageFromStored(uint32_t stored) {
    switch (stored) {
        case kLangFrench:
        case kLangEnglish:
        case kLangGerman:
            return static_cast<uint16_t>(stored);
        case 1:
            return kLangFrench;
        case 2:
            return kLangEnglish;
        default:
            return 0;
    }
}

uint16_t ZkCiAppModule::LanguageFromLocale(const std::string& locale) {
    // "de_AT.UTF-8" is cut to "de"; a value without a separator, such as "fr", is taken whole.
    // Others, "C" included, give English.
    const std::string language = locale.substr(0, locale.find_first_of("_.@"));
    if (language == "fr") return kLangFrench;
    if (language == "de") return kLangGerman;
    return kLangEnglish;
}

uint16_t ZkCiAppModule::SystemLanguage() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // The first variable that is set and not empty decides, even if its language is not
        // offered: LC_ALL=C with LANG=de_DE gives English.
        if (value != nullptr && *value != '\0') return LanguageFromLocale(value);
    }
    return kLangEnglish;
}

void ZkCiAppModule::InitializeLanguage() {
    uint16_t language = 0;
    try {
        QSettings settings = OpenSettings();
        const QVariant value = settings.value(QString::fromUtf8(kLangSelectedValue));
        bool ok = false;
        const uint stored = value.isValid() ? value.toUInt(&ok) : 0;
        // ok stays false for a missing value and for one that is no number, which leaves 0 and
        // leads to the system language. That fallback is not written to the settings, so it
        // follows the environment at each start.
        if (ok) language = LanguageFromStored(stored);
    } catch (...) {
    }
    if (language == 0) language = SystemLanguage();
    uiLanguage = language;
    theLog.Write(kTagDebug, 75, "[ZkCiAppModule::InitializeLanguage]* Lang initialized: 0x%x\n",
                 uiLanguage);
}

void ZkCiAppModule::SetUILang(uint16_t id) {
    try {
        QSettings settings = OpenSettings();
        settings.setValue(QString::fromUtf8(kLangSelectedValue), static_cast<uint>(id));
        settings.sync();
    } catch (...) {
    }
    // Takes effect for this run even if storing it threw.
    uiLanguage = id;
    theLog.Write(kTagDebug, 75, "[ZkCiAppModule::SetUILang]* Lang selected: 0x%x\n", uiLanguage);
}

// Copies the current state, so it has to be built anew after a change. The temp folder is a
// callback instead, so that the folder is made only if the logging code asks for it; it captures
// this and must not outlive the module.
LoggingContext ZkCiAppModule::MakeLoggingContext() {
    LoggingContext context;
    context.programFolder = programPath.empty() ? driveRoot : ParentFolder(programPath);
    context.driveRoot = driveRoot;
    context.driveTag = driveTag;
    context.driveReadOnly = driveReadOnly;
    context.tempFolderProvider = [this] { return GetTempFolderPath(); };
    context.uiLanguage = uiLanguage;
    context.loggingEnabled = loggingEnabled;
    context.logPath = logPath;
    context.logLevel = logLevel;
    return context;
}

void ZkCiAppModule::InitializeLogging() {
    // Loaded before the logging is set up, and also needed by InitializeEncryptionWith, which
    // reads its format choice from it.
    thePersonalization.LoadFromResources();
    LoggingContext context = MakeLoggingContext();
    ::InitializeLogging(context);
    // The logging setup may change these three in the context, so they are taken back for later
    // contexts, such as the one Shutdown builds.
    loggingEnabled = context.loggingEnabled;
    logPath = context.logPath;
    logLevel = context.logLevel;
}

bool ZkCiAppModule::InitializeEncryption() {
    return InitializeEncryptionWith(
        [](zkafe::ILogger* logger) { return zkafe::InitializeServerKey(logger); });
}

// Runs its steps in a fixed order and stops at the first that fails, without undoing the earlier
// ones. The key loader is a parameter, so the same sequence can run with another source of the
// key; an empty function counts as a failed load.
bool ZkCiAppModule::InitializeEncryptionWith(
    const std::function<bool(zkafe::ILogger*)>& loadServerKey) {
    flatFormat = thePersonalization.GetPersonalizedValue(1, "ZKFS_Encrypt") == "1";

    // Cleared so that the code logged on failure is not left over from an earlier call.
    zkplat::SetLastError(0);
    if (!zkafe::lfs::LfsDllInitialize()) {
        theLog.Write(kTagError, 1,
                     "[ZkCiAppModule::InitializeEncryption]* LfsDll DllMain failed: 0x%08x",
                     zkplat::GetLastError());
        return false;
    }

    zkplat::SetLastError(0);
    if (!loadServerKey || !loadServerKey(&theLogger)) {
        theLog.Write(kTagError, 1,
                     "[ZkCiAppModule::InitializeEncryption]* LoadServerCertificateFromResources "
                     "failed: 0x%08x",
                     zkplat::GetLastError());
        return false;
    }

    zkafe::SetAfeSupErrorSink(&theAfeSupErrorSink);

    const uint32_t status = zkafe::Initialize();
    if (status != 0) {
        theLog.Write(kTagError, 1,
                     "[ZkCiAppModule::InitializeEncryption]* zkafe::Initialize failed. Status: "
                     "0x%08x",
                     status);
        return false;
    }

    zkafe::ClearPasswords();
    // The agent is optional: its result only decides the line OpenAgentDriver writes.
    OpenAgentDriver();
    return true;
}

int ZkCiAppModule::InitializeCore() {
    return InitializeCoreWith(
        [](zkafe::ILogger* logger) { return zkafe::InitializeServerKey(logger); });
}

// The language comes first because the logging context copies it, and logging comes before
// encryption, whose failures are written to the log.
int ZkCiAppModule::InitializeCoreWith(const std::function<bool(zkafe::ILogger*)>& loadServerKey) {
    InitializeLanguage();
    InitializeLogging();
    return InitializeEncryptionWith(loadServerKey) ? kStartupOk : kStartupEncryptionFailed;
}

// Puts the server key's GUID into the format names, so programs with different keys do not take
// each other's formats for their own. The key must be loaded before this call; otherwise the zero
// GUID is used.
void ZkCiAppModule::RegisterClipboardFormats() {
    zkplat::Guid guid{};
    if (!zkafe::GetServerKeyGuid(&guid)) guid = zkplat::Guid{};
    std::string text;
    try {
        text = zkplat::GuidToString(guid);
    } catch (...) {
    }
    if (text.empty()) text = kZeroGuid;
    clipboardSourceFormat = "VEVarariSource_" + text;
    clipboardTargetFormat = "VEVarariTarget_" + text;
    clipboardSourceMime = "application/x-vevarari-source-" + text;
    clipboardTargetMime = "application/x-vevarari-target-" + text;
}

// Can only switch the setting on: an empty value or "0" leaves it as it was.
void ZkCiAppModule::ApplyFixedPrincipalSetting() {
    const std::string value = thePersonalization.GetPersonalizedValue(1, "prme");
    if (!value.empty() && value != "0") fixedPrincipal = true;
}

std::string ZkCiAppModule::StartupErrorTitle() const {
    return LoadResString(kIdsProgramTitle, uiLanguage);
}

std::string ZkCiAppModule::StartupErrorText(int code) const {
    return FormatResString(kIdsStartupFailed, uiLanguage, code);
}

void ZkCiAppModule::SetWatcherStopHook(std::function<void()> hook) {
    watcherStopHook_ = std::move(hook);
}

// Closes the agent first, then stops the watcher, gives up the instance name and finalizes logging
// last, so that the earlier steps can still write to the log. An exception from the hook is
// swallowed so that the remaining steps run.
void ZkCiAppModule::Shutdown() {
    if (theAgent.IsOpen()) CloseAgentDriver(theAgent);
    if (watcherStopHook_) {
        try {
            watcherStopHook_();
        } catch (...) {
        }
    }
    ReleaseInstance();
    ::FinalizeLogging(MakeLoggingContext());
}
