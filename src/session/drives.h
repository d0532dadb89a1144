// Drives: whether a path is the root of one, whether its volume is read-only, and the list
// of drives a user would pick from. No operation throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether a path is the root of a drive: "/" or the root of a mounted volume.
bool IsDriveRoot(const std::string& path);

// Whether the volume holding root is read-only: its mount flag, or, when the volume cannot
// be queried, whether a probe file cannot be created in root.
bool TestDriveReadOnly(const std::string& root);
// The probe on its own: true when no temporary file can be made (and removed) in root.
bool TestDriveReadOnlyByProbe(const std::string& root);

// The drives a user would pick from: the home folder, then the mount points of volumes on
// block devices under /media, /run/media and /mnt.
void ListDriveRoots(std::vector<std::string>* out);
// The same from the text of a mountinfo table and a home folder.
std::vector<std::string> DriveRootsFromMountInfo(std::string_view mountInfo,
                                                 const std::string& home);
