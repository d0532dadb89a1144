// Start-up and shut-down of the log file: whether the run is logged, where the log lies, at
// which level, and the lines that mark the start and the end of a run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class ZkLog;
class ZkPersonalizationContainer;

// The facts of the application module that logging needs, and what it decides.
struct LoggingContext {
    // Inputs.
    std::string programFolder;  // folder that holds the program file
    std::string driveRoot;      // root of the drive the program runs for
    std::string driveTag;       // DriveTag(driveRoot); computed from driveRoot when empty
    bool driveReadOnly = false;
    // The temporary folder for decrypted copies. When tempFolderProvider is set it is
    // asked instead, and only when the start lines are written, as the module's own lookup
    // (which may create the folder and write a trace line of its own) is meant to be.
    std::string tempFolder;
    std::function<std::string()> tempFolderProvider;
    uint16_t uiLanguage = 1024;

    // Outputs.
    bool loggingEnabled = false;
    std::string logPath;  // empty while logging is off
    uint32_t logLevel = 1;
};

// The user and the computer a run belongs to, as the start and exit lines name them.
struct UserIdentity {
    std::string domain;    // USERDOMAIN, else empty
    std::string user;      // USERNAME, else the login name of the real user id
    std::string computer;  // COMPUTERNAME, else the host name
};
UserIdentity CurrentUserIdentity();

// The name of the log file, in the program's folder when the program runs from the drive,
// else in the drive root.
constexpr const char* kLogFileName = "VeVarari.log";
std::string LogPathFor(const LoggingContext& context);

// The decimal value of a "logLevel" text as an unsigned 32-bit number: leading blanks and
// one sign are allowed, parsing stops at the first non-digit, a text without digits gives
// 0 and a value out of range gives 0xFFFFFFFF.
uint32_t ParseLogLevel(const std::string& text);

// Decides from the personalization item 1 values "log" and "logLevel" and the drive's
// read-only flag whether the run is logged; opens the log, marks it read-only, hidden and
// system (where the volume keeps such bits; on other volumes read-only is the absence of
// write permission and the other two have no form, a name is never changed), and writes
// the start lines. Nothing is created, changed or written on a read-only drive.
void InitializeLogging(LoggingContext& context, ZkLog& log,
                       ZkPersonalizationContainer& personalization);
void InitializeLogging(LoggingContext& context);  // theLog, thePersonalization

// Writes the exit line, closes the log and marks it read-only, hidden and system again.
// Does nothing to the file while logging is off.
void FinalizeLogging(const LoggingContext& context, ZkLog& log);
void FinalizeLogging(const LoggingContext& context);  // theLog

// The two lines that mark the start of a run, and the line of its end.
constexpr const char* kStartSeparatorLine = "!------------------------------------------";
constexpr uint32_t kStartedMessageId = 150;
constexpr uint32_t kExitedMessageId = 151;
