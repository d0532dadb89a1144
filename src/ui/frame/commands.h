// The main window's command set: command ids, the texts of the menu items and popups in the
// three UI languages, the layout of the main menu (128), the context menu (250) and the main
// toolbar (128), the accelerator table (128), and the tooltip of a command (the part of its
// command string after the line break).
#pragma once

#include <QKeySequence>
#include <QString>
#include <cstdint>
#include <span>
#include <string>

namespace vvcmd {

// Command ids.
constexpr int kAddFile = 9001;
constexpr int kDecrypt = 9002;
constexpr int kOpen = 9003;
constexpr int kViewHistory = 9004;
constexpr int kUpOneLevel = 9005;
constexpr int kCopy = 9006;
constexpr int kPaste = 9007;
constexpr int kNewFolder = 9008;
constexpr int kDelete = 9009;
constexpr int kRename = 9010;
constexpr int kProperties = 9011;
constexpr int kLangEnglish = 32786;
constexpr int kLangFrench = 32787;
constexpr int kLangGerman = 32788;
constexpr int kRefresh = 32789;
constexpr int kBack = 32790;
constexpr int kForward = 32791;
constexpr int kAbout = 57664;
constexpr int kExit = 57665;

// Ids of the popup titles (they have no command of their own).
constexpr int kPopupFile = 1;
constexpr int kPopupOptions = 2;
constexpr int kPopupLanguage = 3;
constexpr int kPopupHelp = 4;

// A separator in a menu layout.
constexpr int kSeparator = 0;

// The resource numbers of the menus and the toolbars.
constexpr int kMainMenu = 128;
constexpr int kContextMenu = 250;
constexpr int kMainToolbar = 128;
constexpr int kFolderBar = 224;

// The items of the File popup of menu 128, of the one popup of menu 250, and the buttons of
// toolbar 128, in order.
std::span<const int> FileMenuItems();
std::span<const int> ContextMenuItems();
std::span<const int> MainToolbarButtons();
// The items of the Language submenu (English, French, German).
std::span<const int> LanguageItems();

// One entry of accelerator table 128.
struct Accelerator {
    QKeySequence keys;
    int command;
};
std::span<const Accelerator> Accelerators();
// The key of a command in the accelerator table; empty when it has none.
QKeySequence AcceleratorOf(int command);

// The text of a menu item or popup title in the language (matched by primary language;
// English for any other), with its "&" mnemonic; for an item with an accelerator the key's
// text follows after a tab, so the menu shows it right-aligned. Empty for an unknown id.
QString MenuText(int id, uint16_t language);
// The key a menu shows beside the item (empty for items without an accelerator).
QKeySequence ShownAccelerator(int id);

// The tooltip of a command: its command string in the language; when the string holds a
// line break, only the text after the first one. Empty when the command has no string.
QString CommandTooltip(int command, uint16_t language);
// The same for a command string's text as it stands.
std::string TooltipOfCommandString(const std::string& text);

// The language a language command selects (1033, 3084 or 7), 0 for any other command.
uint16_t LanguageOfCommand(int command);
// The language command checked for a UI language: German for primary language 7, French for
// 12, English for any other.
int LanguageCommandFor(uint16_t language);

}  // namespace vvcmd
