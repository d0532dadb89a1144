#include "app/strings.h"

#include <algorithm>
#include <array>

namespace {

constexpr ResStringEntry kEnglish[] = {
#include "strings/strings_en.inc"
};
constexpr ResStringEntry kFrench[] = {
#include "strings/strings_fr.inc"
};
constexpr ResStringEntry kGerman[] = {
#include "strings/strings_de.inc"
};

// The lookup searches by id, so every table must be in strictly ascending id order.
template <size_t N>
constexpr bool InStrictIdOrder(const ResStringEntry (&entries)[N]) {
    for (size_t i = 1; i < N; ++i) {
        if (entries[i - 1].id >= entries[i].id) return false;
    }
    return true;
}
static_assert(InStrictIdOrder(kEnglish), "English string table out of id order");
static_assert(InStrictIdOrder(kFrench), "French string table out of id order");
static_assert(InStrictIdOrder(kGerman), "German string table out of id order");

constexpr std::array<ResStringTable, 3> kTables = {{
    {kLangEnglish, kEnglish},
    {kLangFrench, kFrench},
    {kLangGerman, kGerman},
}};

constexpr uint16_t PrimaryLanguage(uint16_t language) {
    return language & 0x3FF;
}

// The table that serves a language: the one of the same primary language; the neutral
// language (primary language 0) is served by the English table.
const ResStringTable* TableFor(std::span<const ResStringTable> tables, uint16_t language) {
    const uint16_t primary =
        PrimaryLanguage(language) == 0 ? PrimaryLanguage(kLangEnglish) : PrimaryLanguage(language);
    for (const ResStringTable& table : tables) {
        if (PrimaryLanguage(table.language) == primary) return &table;
    }
    return nullptr;
}

// The first entry whose id is not below id.
const ResStringEntry* LowerBound(const ResStringTable& table, uint32_t id) {
    return std::lower_bound(table.entries.data(), table.entries.data() + table.entries.size(), id,
                            [](const ResStringEntry& e, uint32_t value) { return e.id < value; });
}

}  // namespace

std::span<const ResStringTable> BuiltInStringTables() {
    return kTables;
}

std::string LoadResStringFrom(std::span<const ResStringTable> tables, uint32_t id,
                              uint16_t uiLanguage) {
    const uint32_t block = id >> 4;
    for (const uint16_t language : {uiLanguage, kLangNeutral, kLangEnglish}) {
        const ResStringTable* table = TableFor(tables, language);
        if (table == nullptr) continue;
        const ResStringEntry* end = table->entries.data() + table->entries.size();
        const ResStringEntry* it = LowerBound(*table, block << 4);
        if (it == end || (it->id >> 4) != block) continue;  // the table lacks the block
        it = LowerBound(*table, id);
        if (it == end || it->id != id || it->text == nullptr) return std::string();
        return std::string(reinterpret_cast<const char*>(it->text));
    }
    return std::string();
}

std::string LoadResString(uint32_t id, uint16_t uiLanguage) {
    try {
        return LoadResStringFrom(kTables, id, uiLanguage);
    } catch (...) {
        return std::string();
    }
}
