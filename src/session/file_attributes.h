// The attribute data of a file as the file lists and the records of decrypted copies keep
// it, read from the file system without following a symbolic link, and the test whether the
// user can read a file the file system encrypts. No operation throws.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

// A symbolic link: reported as itself, never followed.
constexpr uint32_t kFileAttributeReparsePoint = 0x400;

// The attribute data of a file: attribute bits in their Windows values, times as file
// times (100 ns units since 1601-01-01 UTC; the creation time is the birth time where the
// file system keeps one, else the last write time), and the size.
struct FileAttributeData {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint64_t size = 0;
};

// The attribute data of the path itself (a symbolic link is not followed). False when it
// does not exist or cannot be read.
bool GetFileAttributeData(const std::string& path, FileAttributeData* out);
// The same; a regular file opened for its attributes is handed over in *opened (read-only,
// non-blocking) instead of being closed, for a caller that reads it next.
bool GetFileAttributeData(const std::string& path, FileAttributeData* out, zkplat::File* opened);
// The same for the entry name of a folder held open (folderFd), which readdir reported as a
// regular file or a folder (others go by path): opened relative to the folder, without a
// link, and its status read from that descriptor. *fileSystemType is the type (statfs
// f_type) of the device *device, which a listing keeps for the next file of the same device
// (0 and 0: not known yet).
bool GetFileAttributeDataAt(int folderFd, const std::string& name, const std::string& path,
                            FileAttributeData* out, zkplat::File* opened, dev_t* device,
                            unsigned long* fileSystemType);

// Whether the current user can read the contents of a file that the file system encrypts:
// true when it opens for reading.
bool CanCurrentUserDecryptEFSFile(const std::string& path);
