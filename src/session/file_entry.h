// One file of a list: its full path and attribute data. The file list, the dialogs, the
// clipboard and every operation of the session pass files so.
#pragma once

#include <string>

#include "session/file_attributes.h"

struct FileEntry {
    std::string path;
    FileAttributeData data;
};
