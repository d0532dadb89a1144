// The program's string tables: every user-visible text by id, in English, French and German.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winformat.h"

// Language ids of the string tables: the user-interface languages the program switches
// between (English United States, French Canadian, German neutral) and the neutral
// language. A lookup matches a table by its primary language, so any French (for example
// 1036) or German (1031) id finds the French or German table.
constexpr uint16_t kLangNeutral = 1024;
constexpr uint16_t kLangEnglish = 1033;
constexpr uint16_t kLangFrench = 3084;
constexpr uint16_t kLangGerman = 7;

// The text of a string-table entry in the UI language, then the neutral language, then
// English (1033); empty when missing.
std::string LoadResString(uint32_t id, uint16_t uiLanguage);

// Formats a string-table entry printf-style (Windows specifiers) with typed arguments.
template <class... A>
std::string FormatResString(uint32_t id, uint16_t uiLanguage, const A&... args) {
    return zkplat::WinFormat(LoadResString(id, uiLanguage), args...);
}
