// Deleting files so that their data does not stay on the disk: a file overwritten with
// zeros before it goes, and folder trees with every file in them deleted so. No operation
// throws.
#pragma once

#include <string>

class IUserInterface;

// Overwrites a file with zeros (its last byte first, then from the start), flushes it to
// the disk and deletes it; the result is the deletion's. A symbolic link or a special file
// is only removed. A file that another process holds an advisory lock on is in use and is
// left alone (false).
bool SecureDelete(const std::string& path);

// Deletes a file, or a folder with everything in it, every file through SecureDelete.
// With errorsTo set, each file or folder that cannot be deleted is shown with string 166.
bool DeletePath(const std::string& path, IUserInterface* errorsTo);
