/*
 * Decides which names a file system takes and when Windows would take two names for one. The file
 * system type picks the rules: other types refuse only the empty name, ".", "..", NUL and the
 * slash, while the Windows types add more characters, the endings and the device names. Clashes of
 * case go through WindowsNameSet, which files each spelling under its upper-cased form, so a set
 * has to hold a folder's entries before a new name is checked against it.
 */
#include "session/file_names.h"

#include <dirent.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cwctype>
#include <memory>

#include "platform/text.h"
#include "session/file_system_type.h"

namespace {

constexpr std::string_view kWindowsRefused = "\\/:*?\"<>|";

// The part of a name before its first dot, without trailing spaces, upper-cased (ASCII):
// what Windows compares with its device names.
std::string DeviceStem(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return stem;
}

bool IsDeviceName(std::string_view name) {
    // "nul.tar.gz" is cut to NUL and matches; COM10 has five characters and COM0 falls below '1',
    // so neither does.
    const std::string stem = DeviceStem(name);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

std::u32string UpperCase(std::string_view text) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    const std::u16string wide = zkplat::Utf8ToUtf16(text);
    std::u32string out;
    out.reserve(wide.size());
    // Goes by single UTF-16 units: é becomes É, but a character beyond U+FFFF is two surrogate
    // halves and keeps its case.
    for (const char16_t c : wide) {
        wint_t u = c;
        if (utf8 != static_cast<locale_t>(0)) {
            u = ::towupper_l(u, utf8);
        } else if (u >= 'a' && u <= 'z') {
            u -= 'a' - 'A';
        }
        out.push_back(static_cast<char32_t>(u));
    }
    return out;
}

}  // namespace

std::string_view RefusedNameCharactersOfType(unsigned long fileSystemType) {
    return IsWindowsFileSystemType(fileSystemType) ? kWindowsRefused : std::string_view("/");
}

std::string_view RefusedNameCharacters(const std::string& folder) {
    return RefusedNameCharactersOfType(FileSystemTypeOf(folder));
}

bool IsValidNameOfType(unsigned long fileSystemType, std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.find_first_of(RefusedNameCharactersOfType(fileSystemType)) != std::string_view::npos)
        return false;
    if (IsWindowsFileSystemType(fileSystemType)) {
        for (const char c : name) {
            // Without the cast, a signed char would make the UTF-8 bytes from 0x80 up negative,
            // and a name such as "é" would be refused.
            if (static_cast<unsigned char>(c) < 0x20) return false;
        }
        if (name.back() == '.' || name.back() == ' ') return false;
        if (IsDeviceName(name)) return false;
    }
    return true;
}

bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) {
    return a == b || UpperCase(a) == UpperCase(b);
}

WindowsNameSet WindowsNameSet::Of(const std::string& folder) {
    WindowsNameSet set;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return set;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") set.Add(name);
    }
    return set;
}

void WindowsNameSet::Add(std::string_view name) {
    // Several spellings can share one key, since an NTFS folder may hold both "a" and "A" under
    // Linux.
    std::vector<std::string>& spellings = names_[UpperCase(name)];
    if (std::find(spellings.begin(), spellings.end(), name) == spellings.end()) {
        spellings.emplace_back(name);
    }
}

bool WindowsNameSet::HasOtherSpelling(std::string_view name, std::string_view currentName) const {
    const auto found = names_.find(UpperCase(name));
    if (found == names_.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const std::string& other) {
        // With "Readme" in the set, README clashes; with "Readme" as currentName it does not, so
        // an entry can change its own case.
        return other != name && other != currentName;
    });
}

bool IsValidNameAmong(unsigned long fileSystemType, const WindowsNameSet& folderNames,
                      std::string_view name, std::string_view currentName) {
    if (!IsValidNameOfType(fileSystemType, name)) return false;
    return !IsWindowsFileSystemType(fileSystemType) ||
           !folderNames.HasOtherSpelling(name, currentName);
}

bool IsValidNameIn(const std::string& folder, std::string_view name, std::string_view currentName) {
    const unsigned long type = FileSystemTypeOf(folder);
    // Another entry whose name Windows takes for this one, on NTFS only: FAT and exFAT
    // compare names without case themselves.
    const WindowsNameSet names =
        type == kFileSystemNtfs ? WindowsNameSet::Of(folder) : WindowsNameSet();
    // A folder that cannot be read gives an empty set, so only the rules of the type apply.
    return IsValidNameAmong(type, names, name, currentName);
}
