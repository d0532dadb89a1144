/*
 * Starts and ends the logging of one run. Initialization reads the personalized settings, then
 * either switches the log off or chooses a path, opens the file and writes a separator and a start
 * line. Finalization writes the exit line, closes the file and sets its attribute marks again. The
 * LoggingContext carries the chosen path from one to the other, so both need the same context. The
 * read-only mark left by one run must be cleared before the next one opens the file.
 */
#include "app/logging_init.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "app/drive.h"
#include "app/log.h"
#include "app/personalization.h"
#include "app/strings.h"
#include "platform/file.h"

namespace {

// An unset variable and an empty one both give an empty string, so callers use their fallback for
// either.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string LoginName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit to report, hence the fallback size.
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is reported as success with found left null. The name points into
    // buffer, so it is copied into the returned string before buffer goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name) {
        return {};
    }
    return found->pw_name;
}

std::string HostName() {
    char name[256] = {};
    // The last byte is held back and stays zero, since a truncated host name need not be
    // terminated.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Applies change to the DOS attribute bits of the file at path. A missing file, a link or
// anything but a regular file is left alone; failures are ignored, as every attribute change
// of the log is.
template <class Change>
void ChangeAttributes(const std::string& path, Change change) {
    if (path.empty()) return;
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The type check and the
    // changes that follow use this descriptor, so they concern the same file even if the path is
    // replaced meanwhile.
    zkplat::File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.IsOpen()) return;
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    uint32_t bits = 0;
    if (!zkplat::GetFileAttributesOf(file.fd(), zkplat::NameOf(path), &bits)) return;
    // The normal attribute stands for "no others set" and is not combined with other bits, so it
    // is dropped before change sees the value.
    if (bits == zkplat::kFileAttributeNormal) bits = 0;
    const uint32_t wanted = change(bits);
    if (wanted != bits) zkplat::SetFileAttributesOf(file.fd(), wanted);
}

constexpr uint32_t kLogMarks =
    zkplat::kFileAttributeReadOnly | zkplat::kFileAttributeHidden | zkplat::kFileAttributeSystem;

void MarkLogFile(const std::string& path) {
    ChangeAttributes(path, [](uint32_t bits) { return bits | kLogMarks; });
}

void InitializeLoggingSteps(LoggingContext& context, ZkLog& log,
                            ZkPersonalizationContainer& personalization) {
    // A tag already set by the caller is kept.
    if (context.driveTag.empty() && !context.driveRoot.empty()) {
        context.driveTag = DriveTag(context.driveRoot);
    }
    const std::string logSetting = personalization.GetPersonalizedValue(1, "log");
    // Only the exact text "0" switches logging off; a missing or different value leaves it on
    // unless the drive is read-only.
    if (logSetting == "0" || context.driveReadOnly) {
        context.loggingEnabled = false;
        context.logPath.clear();
        log.SetDebugOutput(false);
        log.SetLevel(0);
    } else {
        context.logPath = LogPathFor(context);
        // Has to precede Open, because the marks from an earlier run include read-only.
        ChangeAttributes(context.logPath,
                         [](uint32_t bits) { return bits & ~zkplat::kFileAttributeReadOnly; });
        const std::string levelSetting = personalization.GetPersonalizedValue(1, "logLevel");
        if (!levelSetting.empty()) {
            const uint32_t level = ParseLogLevel(levelSetting);
            // A level that parses to 0, such as "0" or "abc", leaves the context's own level in
            // force.
            if (level != 0) context.logLevel = level;
        }
        log.Open(context.logPath, context.logLevel, false);
        // The file stays open for the run; the marks only guard it between runs.
        MarkLogFile(context.logPath);
        context.loggingEnabled = true;
        log.SetDebugOutput(true);
    }

    if (!log.IsOpen()) return;
    log.Write("", 1, "%s", kStartSeparatorLine);
    const UserIdentity who = CurrentUserIdentity();
    const std::string started =
        FormatResString(kStartedMessageId, context.uiLanguage, who.domain, who.user, who.computer);
    // The provider, when there is one, takes precedence over the stored folder and is asked only
    // once the log is known to be open.
    const std::string tempFolder =
        context.tempFolderProvider ? context.tempFolderProvider() : context.tempFolder;
    log.Write("", 1, "%s [%s:]->[%s]", started, Upper(context.driveTag), tempFolder);
}

}  // namespace

UserIdentity CurrentUserIdentity() {
    UserIdentity identity;
    // Unlike user and computer, the domain has no system fallback and may stay empty.
    identity.domain = Environment("USERDOMAIN");
    identity.user = Environment("USERNAME");
    if (identity.user.empty()) identity.user = LoginName();
    identity.computer = Environment("COMPUTERNAME");
    if (identity.computer.empty()) identity.computer = HostName();
    return identity;
}

std::string LogPathFor(const LoggingContext& context) {
    std::string folder = context.driveRoot;
    // With the root "/media/x", a program folder "/media/x/app" receives the log, while "/opt/app"
    // is passed over for "/media/x". With no root the program folder is taken as it is; with
    // neither, the result is empty and Open refuses it.
    if (!context.programFolder.empty() &&
        (context.driveRoot.empty() || IsOnDrive(context.programFolder, context.driveRoot))) {
        folder = context.programFolder;
    }
    if (folder.empty()) return {};
    if (folder.back() != '/') folder += '/';
    return folder + kLogFileName;
}

// Reads leading blanks, one optional sign and digits, and ignores the rest: " 12abc" gives 12, and
// text without digits gives 0.
uint32_t ParseLogLevel(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Clamping on each step keeps the next multiplication by ten well inside 64 bits, however
        // many digits follow.
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    // Overflow is settled before the sign, so "-4294967296" also gives 0xFFFFFFFF.
    if (overflow) return 0xFFFFFFFFu;
    const auto result = static_cast<uint32_t>(value);
    // Negation wraps modulo 2^32: "-1" becomes 4294967295, which as a level lets everything
    // through.
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

void InitializeLogging(LoggingContext& context, ZkLog& log,
                       ZkPersonalizationContainer& personalization) {
    try {
        InitializeLoggingSteps(context, log, personalization);
    } catch (...) {
        // Logging never stops the program: whatever was set up so far stays.
    }
}

void InitializeLogging(LoggingContext& context) {
    InitializeLogging(context, theLog, thePersonalization);
}

void FinalizeLogging(const LoggingContext& context, ZkLog& log) {
    // The exit line needs the file still open. Its own try block ensures that a failure in
    // building the text does not skip the close and the marks.
    try {
        const UserIdentity who = CurrentUserIdentity();
        const std::string exited = FormatResString(kExitedMessageId, context.uiLanguage, who.domain,
                                                   who.user, who.computer);
        log.Write("", 1, "%s", exited);
    } catch (...) {
    }
    log.Close();
    // An empty path, as left when logging is disabled, makes this do nothing.
    MarkLogFile(context.logPath);
}

void FinalizeLogging(const LoggingContext& context) {
    FinalizeLogging(context, theLog);
}
