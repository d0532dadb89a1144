// Which names a file system takes for its files and folders: the separator everywhere, and
// on the file systems meant for Windows (FAT, exFAT, NTFS) whatever Windows cannot open,
// with names that differ only in case told apart as Windows tells them. No operation
// throws.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
