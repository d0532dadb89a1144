// Small operations on files, folders and drives that the session, the decrypted-copy
// tracking, the application module and the window share: recursive enumeration with a
// callback, folder creation, deletion of folder trees with a zero overwrite of every file,
// the read-only test of a drive, the test whether the user can read a file the file system
// encrypts, the list of drives and the user's special folders. No operation throws.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file.h"

class IUserInterface;

// What the callback of an enumeration answers.
constexpr int kEnumContinue = 0;      // go on
constexpr int kEnumSkipChildren = 1;  // go on, but do not descend into this folder
constexpr int kEnumStop = 2;          // stop; the enumeration counts as successful
constexpr int kEnumFail = 3;          // stop; the enumeration failed

// Set in the attributes passed to the callback for a path of the list itself.
constexpr uint32_t kEnumTopLevelFlag = 0x80000000u;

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

// One file of a list: its full path and attribute data.
struct FileEntry {
    std::string path;
    FileAttributeData data;
};

// The attribute data of the path itself (a symbolic link is not followed). False when it
// does not exist or cannot be read.
bool GetFileAttributeData(const std::string& path, FileAttributeData* out);
// The same; a regular file opened for its attributes is handed over in *opened (read-only,
// non-blocking) instead of being closed, for a caller that reads it next.
bool GetFileAttributeData(const std::string& path, FileAttributeData* out, zkplat::File* opened);

// Whether a path is the root of a drive: "/" or the root of a mounted volume.
bool IsDriveRoot(const std::string& path);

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

// Creates every missing folder of the folder part of path (the text after the last "/" is
// a file name and is not created). With hidden the new folders are private to the user
// (mode 0700). True also when every folder existed.
bool MakeDirRecursive(const std::string& path, bool hidden);

// Creates one folder; on failure shows string 184 through ui.
bool CreateFolder(const std::string& path, IUserInterface& ui);

// Creates "New Folder", or the first free "New Folder (n)" (n = 1, 2, ...) in parent.
bool CreateNewFolder(const std::string& parent, std::string* outPath);

// Overwrites a file with zeros (its last byte first, then from the start), flushes it to
// the disk and deletes it; the result is the deletion's. A symbolic link or a special file
// is only removed. A file that another process holds an advisory lock on is in use and is
// left alone (false).
bool SecureDelete(const std::string& path);

// Deletes a file, or a folder with everything in it, every file through SecureDelete.
// With errorsTo set, each file or folder that cannot be deleted is shown with string 166.
bool DeletePath(const std::string& path, IUserInterface* errorsTo);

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

// The printable characters a name may not hold on a file system of the given type, as a
// message names them.
std::string_view RefusedNameCharactersOfType(unsigned long fileSystemType);
// The same for the file system that holds folder ("/" when it cannot be queried).
std::string_view RefusedNameCharacters(const std::string& folder);
// Whether a file system of the given type takes name as the name of a file or folder. No
// file system takes an empty name, ".", "..", a NUL or a "/". On FAT, exFAT and NTFS a
// name is also refused when Windows cannot open it: one of the characters above, a
// trailing dot or space, or a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with
// or without an extension, in any case).
bool IsValidNameOfType(unsigned long fileSystemType, std::string_view name);
// The same for a new name in folder, on the file system that holds it. On NTFS a name that
// differs only in case from another entry of folder is refused too (Windows cannot tell
// the two apart); renaming sets currentName, the entry's own name, which does not count.
bool IsValidNameIn(const std::string& folder, std::string_view name,
                   std::string_view currentName = {});
// Whether two names are the same to Windows: equal after upper-casing.
bool NamesEqualIgnoringCase(std::string_view a, std::string_view b);

// Names of one folder as Windows tells them apart, for checking many new names at once:
// the entries read once (Of) and the names added since.
class WindowsNameSet {
  public:
    WindowsNameSet() = default;
    // The entries of folder; empty when it cannot be read.
    static WindowsNameSet Of(const std::string& folder);
    void Add(std::string_view name);
    // Whether the set holds a name that Windows takes for name but that is spelt
    // otherwise; currentName (the entry being renamed) does not count.
    bool HasOtherSpelling(std::string_view name, std::string_view currentName = {}) const;

  private:
    std::unordered_map<std::u32string, std::vector<std::string>> names_;
};

// IsValidNameIn for a file system of known type, the case rule checked against
// folderNames on FAT, exFAT and NTFS. IsValidNameIn reads a folder's entries on NTFS only
// (FAT and exFAT compare names without case themselves); a run that writes many names
// adds each to the set of its folder, so that no two of them differ only in case.
bool IsValidNameAmong(unsigned long fileSystemType, const WindowsNameSet& folderNames,
                      std::string_view name, std::string_view currentName = {});

// Whether the volume holding root is read-only: its mount flag, or, when the volume cannot
// be queried, whether a probe file cannot be created in root.
bool TestDriveReadOnly(const std::string& root);
// The probe on its own: true when no temporary file can be made (and removed) in root.
bool TestDriveReadOnlyByProbe(const std::string& root);

// Whether the current user can read the contents of a file that the file system encrypts:
// true when it opens for reading.
bool CanCurrentUserDecryptEFSFile(const std::string& path);

// The drives a user would pick from: the home folder, then the mount points of volumes on
// block devices under /media, /run/media and /mnt.
void ListDriveRoots(std::vector<std::string>* out);
// The same from the text of a mountinfo table and a home folder.
std::vector<std::string> DriveRootsFromMountInfo(std::string_view mountInfo,
                                                 const std::string& home);

// The names the folder box shows for the shell's special folders. A name matches when it
// equals the beginning of the special name (the empty text included), case-sensitive.
bool IsDesktopName(std::string_view text);
bool IsMyComputerName(std::string_view text);
bool IsMyDocumentsName(std::string_view text);

// Replaces a Desktop or My Documents name by the path of that folder. True when the
// replacement gave a non-empty path, and for every other text (left as it stands).
bool ResolveSpecialFolder(std::string* path);

// The user's home, desktop and documents folders: $HOME (else the password database);
// XDG_DESKTOP_DIR and XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config), else ~/Desktop and ~/Documents. Empty when no home is known.
std::string HomeFolder();
std::string DesktopFolder();
std::string DocumentsFolder();

// Special folder ids (the shell's values).
constexpr int kCsidlDesktop = 0x0000;
constexpr int kCsidlPersonal = 0x0005;
constexpr int kCsidlDrives = 0x0011;

// What the folder box shows for a special folder: its file-system path (empty for the
// virtual My Computer), an icon of the desktop's icon theme and its display name.
struct SpecialFolderInfo {
    std::string path;
    std::string iconName;
    std::string displayName;
};
bool GetSpecialFolderInfo(int folderId, SpecialFolderInfo* out);
