/*
 * Turns logging calls into records in two public vectors, which tests read directly or through the
 * queries at the end. The formatting variants expand their arguments first, and the Win32 and COM
 * ones then pass the text to the plain methods, so both routes leave the same records. A Win32
 * error lands in both vectors.
 */
#include "support/recording_logger.h"

#include <algorithm>

#include "platform/winformat.h"

namespace zkafe::test {
namespace {

// A null pointer becomes an empty string, because std::string must not be built from null.
std::string Text(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

void RecordingLogger::Log(const char* tag, uint32_t level, const char* text) {
    entries.push_back({Text(tag), level, Text(text)});
}

void RecordingLogger::LogWin32ErrorIn(const char* tag, const char* function, uint32_t code,
                                      const char* context) {
    entries.push_back({Text(tag), 1, Text(context)});
    // Tag "A", function "F", code 5 and context "open" give "A|F|5|open"; through LogWin32Error
    // the function is empty, giving "A||5|open".
    win32Errors.push_back(Text(tag) + "|" + Text(function) + "|" + std::to_string(code) + "|" +
                          Text(context));
}

void RecordingLogger::LogWin32Error(const char* tag, uint32_t code, const char* context) {
    LogWin32ErrorIn(tag, "", code, context);
}

// The result code is not kept, so a test can check only the tag and the context.
void RecordingLogger::LogComError(const char* tag, uint32_t, const char* context) {
    entries.push_back({Text(tag), 1, Text(context)});
}

void RecordingLogger::LogComException(const char* tag, const char* function, const ComError&) {
    entries.push_back({Text(tag), 1, Text(function)});
}

void RecordingLogger::LogFormatV(const char* tag, uint32_t level, const char* format,
                                 std::span<const zkplat::FmtArg> args) {
    entries.push_back({Text(tag), level, zkplat::WinFormatV(format, args)});
}

void RecordingLogger::LogWin32ErrorFormatV(const char* tag, uint32_t code, const char* format,
                                           std::span<const zkplat::FmtArg> args) {
    // The formatted temporary lives until the call returns, and the entry holds its own copy.
    LogWin32Error(tag, code, zkplat::WinFormatV(format, args).c_str());
}

void RecordingLogger::LogComErrorFormatV(const char* tag, uint32_t result, const char* format,
                                         std::span<const zkplat::FmtArg> args) {
    LogComError(tag, result, zkplat::WinFormatV(format, args).c_str());
}

std::vector<std::string> RecordingLogger::Texts() const {
    std::vector<std::string> out;
    for (const LogEntry& e : entries) out.push_back(e.text);
    return out;
}

bool RecordingLogger::Contains(const std::string& fragment) const {
    return Count(fragment) != 0;
}

// Counts entries, not occurrences: a text holding the fragment twice counts once, and an empty
// fragment matches every entry.
size_t RecordingLogger::Count(const std::string& fragment) const {
    return static_cast<size_t>(std::count_if(
        entries.begin(), entries.end(),
        [&](const LogEntry& e) { return e.text.find(fragment) != std::string::npos; }));
}

std::string RecordingLogger::Dump() const {
    std::string out;
    for (const LogEntry& e : entries) out += "[" + e.tag + "] " + e.text + "\n";
    return out;
}

void RecordingLogger::Clear() {
    entries.clear();
    win32Errors.clear();
}

}  // namespace zkafe::test
