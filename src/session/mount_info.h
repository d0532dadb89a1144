// The mount table of this process (/proc/self/mountinfo), read and split into the fields
// that the drive list and the file-system type ask for. For the session's own sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace session_detail {

// One line of the table, its fields as they stand (escaped):
//   id parent major:minor root mount-point options [optional...] - type source options
struct MountInfoLine {
    std::string_view device;  // major:minor
    std::string_view mountPoint;
    std::string_view type;
    std::string_view source;
};

// The lines of a table in its order, each pointing into table; a line without every field
// above is left out.
std::vector<MountInfoLine> ParseMountInfo(std::string_view table);

// A field with its escapes decoded: the table writes blanks, tabs, line feeds and
// backslashes as \ooo.
std::string UnescapeMountField(std::string_view field);

// The whole table; empty when it cannot be read.
std::string ReadMountInfo();

}  // namespace session_detail
