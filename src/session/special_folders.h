// The user's home, desktop and documents folders, and the shell's special folders as the
// folder box names and shows them (Desktop, My Computer, My Documents). No operation
// throws.
#pragma once

#include <string>
#include <string_view>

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
