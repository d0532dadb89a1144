// Recursive enumeration of files and folders with a callback, for one path or a list of
// them: parents before their contents, symbolic links reported and never followed. No
// operation throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/file_entry.h"

// What the callback of an enumeration answers.
constexpr int kEnumContinue = 0;      // go on
constexpr int kEnumSkipChildren = 1;  // go on, but do not descend into this folder
constexpr int kEnumStop = 2;          // stop; the enumeration counts as successful
constexpr int kEnumFail = 3;          // stop; the enumeration failed

// Set in the attributes passed to the callback for a path of the list itself.
constexpr uint32_t kEnumTopLevelFlag = 0x80000000u;

using EnumCallback =
    std::function<int(const std::string& path, const FileAttributeData& data, void* context)>;

// Reports path and, for a folder, everything below it, parents before their contents, in
// the order the file system lists them. A drive root's own report is skipped. Symbolic
// links are reported, never followed. Returns kEnumContinue, kEnumStop or kEnumFail (also
// for a path that does not exist or a folder that cannot be listed).
int EnumPath(const std::string& path, void* context, const EnumCallback& callback, bool topLevel);

// EnumPath over every path of the list in order, as top level; stops at the first
// kEnumStop or kEnumFail. True unless the last result was kEnumFail.
bool EnumFiles(const std::vector<FileEntry>& files, void* context, const EnumCallback& callback);
