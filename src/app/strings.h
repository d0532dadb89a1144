// The program's string tables: every user-visible text by id, in English, French and German.
#pragma once

#include <cstdint>
#include <span>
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

// The question asked before the selected items are deleted ("Are you sure you want to
// remove selected items"), with Yes and No.
constexpr uint32_t kIdsDeleteQuestion = 199;

// The text of a string-table entry in the UI language, then the neutral language, then
// English (1033); empty when missing.
std::string LoadResString(uint32_t id, uint16_t uiLanguage);

// Formats a string-table entry printf-style (Windows specifiers) with typed arguments.
template <class... A>
std::string FormatResString(uint32_t id, uint16_t uiLanguage, const A&... args) {
    return zkplat::WinFormat(LoadResString(id, uiLanguage), args...);
}

// One entry of a string table: its id and its UTF-8 text.
struct ResStringEntry {
    uint32_t id;
    const char8_t* text;
};

// One language's string table, its entries in ascending id order. Like the resource
// string tables it stands for, a table is made of blocks of 16 consecutive ids
// (id / 16); a table holds a block when it holds any id of it.
struct ResStringTable {
    uint16_t language;
    std::span<const ResStringEntry> entries;
};

// The tables built into the program: English (1033), French (3084), German (7).
std::span<const ResStringTable> BuiltInStringTables();

// The lookup of LoadResString over the given tables. For the UI language, then the
// neutral language (which the English table serves), then 1033: the table whose primary
// language matches is taken when it holds the id's block, and the entry's text is the
// result, empty when that block lacks the entry. Empty when no table holds the block.
std::string LoadResStringFrom(std::span<const ResStringTable> tables, uint32_t id,
                              uint16_t uiLanguage);
