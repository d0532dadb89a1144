// The type of the file system that holds a path, told through FUSE mounts, and what the
// type implies: whether files there are meant for Windows, and the largest file it holds.
// Which names such a file system takes is in file_names.h. No operation throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The file systems whose names and limits matter here. FAT and exFAT refuse \ : * ? " < >
// | and the control characters in a name; NTFS takes them through ntfs-3g, but Windows
// cannot open such a file, so they are refused there as well.
constexpr unsigned long kFileSystemMsdos = 0x4d44;      // vfat, msdos
constexpr unsigned long kFileSystemExfat = 0x2011BAB0;  // exfat
constexpr unsigned long kFileSystemNtfs = 0x5346544e;   // ntfs; ntfs3 and ntfs-3g are told as it
constexpr unsigned long kFileSystemNtfs3 = 0x7366746e;  // the ntfs3 driver
constexpr unsigned long kFileSystemFuse = 0x65735546;   // any FUSE mount

// The type of the file system that holds path (the f_type of statfs; for a path that does
// not exist yet, its nearest existing folder). A FUSE mount of a FAT, exFAT or NTFS volume
// gives that file system's type: told by the mount's subtype, else by the boot sector of
// its source, else by the attribute ntfs-3g serves; the ntfs3 driver's volumes give
// kFileSystemNtfs too. 0 when it cannot be queried.
unsigned long FileSystemTypeOf(const std::string& path);
// The type of a FUSE mount from its mountinfo type ("fuse.fusefat", "fuseblk") and the
// first sector of its source (empty when it cannot be read); kFileSystemFuse when neither
// tells.
unsigned long FuseFileSystemType(std::string_view mountType, std::span<const uint8_t> bootSector);
// Whether files there are meant to be carried to Windows: FAT, exFAT and NTFS.
bool IsWindowsFileSystemType(unsigned long fileSystemType);
// The largest file a file system of that type holds: 4 GiB - 1 on FAT, else no limit.
uint64_t MaxFileSizeOfType(unsigned long fileSystemType);
