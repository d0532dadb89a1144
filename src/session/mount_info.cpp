/*
 * Turns the kernel's mount table into records of device, mount point, type and source.
 * ReadMountInfo supplies the text, and ParseMountInfo cuts it into lines and drops those that do
 * not parse. The records keep the kernel's octal escapes, so a path needs UnescapeMountField
 * before use; unescaping earlier would add spaces that break the field splitting.
 */
#include "session/mount_info.h"

#include <algorithm>

#include "session/session_internal.h"

namespace session_detail {

namespace {

std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

bool ParseMountInfoLine(std::string_view line, MountInfoLine* out) {
    const std::vector<std::string_view> fields = SplitFields(line);
    // Optional fields make the position of "-" vary, so type and source are counted from it; six
    // fields must precede it and two follow.
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3 ||
        dash - fields.begin() < 6) {
        return false;
    }
    out->device = fields[2];
    out->mountPoint = fields[4];
    out->type = dash[1];
    out->source = dash[2];
    return true;
}

}  // namespace

std::vector<MountInfoLine> ParseMountInfo(std::string_view table) {
    std::vector<MountInfoLine> lines;
    size_t pos = 0;
    while (pos < table.size()) {
        size_t end = table.find('\n', pos);
        if (end == std::string_view::npos) end = table.size();
        MountInfoLine line;
        if (ParseMountInfoLine(table.substr(pos, end - pos), &line)) lines.push_back(line);
        // Steps over the newline; after an unterminated last line this passes the end and stops
        // the loop.
        pos = end + 1;
    }
    return lines;
}

std::string UnescapeMountField(std::string_view field) {
    std::string out;
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            // For example, \040 gives 4 << 3 = 32, a space.
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) |
                                            ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

// The table shows the mounts of this process's own mount namespace.
std::string ReadMountInfo() {
    return ReadSmallTextFile("/proc/self/mountinfo", 16 << 20);
}

}  // namespace session_detail
