// The program's string tables: every user-visible text by id, in English, French and German.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winformat.h"

// Language ids of the string tables.
constexpr uint16_t kLangNeutral = 1024;
constexpr uint16_t kLangEnglish = 1033;
constexpr uint16_t kLangFrench = 1036;
constexpr uint16_t kLangGerman = 1031;

// The text of a string-table entry in the UI language, then the neutral language, then
// English (1033); empty when missing.
std::string LoadResString(uint32_t id, uint16_t uiLanguage);

// Formats a string-table entry printf-style (Windows specifiers) with typed arguments.
template <class... A>
std::string FormatResString(uint32_t id, uint16_t uiLanguage, const A&... args) {
    return zkplat::WinFormat(LoadResString(id, uiLanguage), args...);
}
