// Creating folders: every missing folder of a path, one folder with the error box on
// failure, and the first free "New Folder" name. No operation throws.
#pragma once

#include <string>

class IUserInterface;

// Creates every missing folder of the folder part of path (the text after the last "/" is
// a file name and is not created). With hidden the new folders are private to the user
// (mode 0700). True also when every folder existed.
bool MakeDirRecursive(const std::string& path, bool hidden);

// Creates one folder; on failure shows string 184 through ui.
bool CreateFolder(const std::string& path, IUserInterface& ui);

// Creates "New Folder", or the first free "New Folder (n)" (n = 1, 2, ...) in parent.
bool CreateNewFolder(const std::string& parent, std::string* outPath);
