#include "app/personalization.h"

#include "app/log.h"
#include "platform/text.h"

// The resource bytes, generated from the build configuration.
extern const std::span<const uint8_t> vevarari_res_personalization_240;
extern const std::span<const uint8_t> vevarari_res_personalization_241;

ZkPersonalizationContainer thePersonalization;

namespace {

constexpr size_t kFinished = std::u16string_view::npos;

// The tokenizer of the system's string class, over a text that the C string functions
// read: a token is the longest run of characters that are not delimiters, found after
// skipping the delimiters at pos; pos then moves one past the token's end. When no token
// remains, pos becomes kFinished. As the C functions stop at a NUL character, a NUL ends a
// token (it is stepped over like a delimiter, after an empty token when it stands first).
std::u16string_view Tokenize(std::u16string_view text, char16_t delimiter, size_t& pos) {
    if (pos < text.size()) {
        size_t start = pos;
        while (start < text.size() && text[start] == delimiter) ++start;
        if (start < text.size()) {
            size_t end = start;
            while (end < text.size() && text[end] != delimiter && text[end] != u'\0') ++end;
            pos = end + 1;
            return text.substr(start, end - start);
        }
    }
    pos = kFinished;
    return {};
}

// The text of a resource: its bytes as UTF-16LE code units (an odd last byte is no
// character).
std::u16string TextOf(std::span<const uint8_t> bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return text;
}

}  // namespace

std::optional<std::span<const uint8_t>> FindPersonalizationResource(uint32_t name,
                                                                    uint16_t language) {
    if (language != kPersonalizationLanguage) return std::nullopt;
    if (name == kPersonalizationResource0) return vevarari_res_personalization_240;
    if (name == kPersonalizationResource1) return vevarari_res_personalization_241;
    return std::nullopt;
}

bool ZkPersonalizationContainer::LoadFromResources() {
    try {
        const uint32_t names[2] = {kPersonalizationResource0, kPersonalizationResource1};
        for (int item = 0; item < 2; ++item) {
            std::optional<std::span<const uint8_t>> bytes =
                FindPersonalizationResource(names[item], 1024);
            if (!bytes) bytes = FindPersonalizationResource(names[item], 1033);
            if (!bytes) return false;
            ParseItem(items_[item], TextOf(*bytes));
        }
        return true;
    } catch (...) {
        return false;
    }
}

void ZkPersonalizationContainer::ParseItem(std::map<std::string, std::string>& map,
                                           std::u16string_view text) {
    size_t pos = 0;
    std::u16string_view entry = Tokenize(text, u'#', pos);
    while (pos != kFinished) {
        size_t entryPos = 0;
        const std::u16string_view key = Tokenize(entry, u'=', entryPos);
        // An entry made only of "=" has no key; an entry without a value is not stored.
        if (entryPos != kFinished) {
            const std::u16string_view value = Tokenize(entry, u'=', entryPos);
            if (!value.empty()) map[zkplat::Utf16ToUtf8(key)] = zkplat::Utf16ToUtf8(value);
        }
        entry = Tokenize(text, u'#', pos);
    }
}

std::string ZkPersonalizationContainer::GetPersonalizedValue(int item, const std::string& key) {
    if (item >= 0 && item < 2) {
        const auto it = items_[item].find(key);
        if (it != items_[item].end()) {
            theLog.Write("  <DEBUG>", 75,
                         "[ZkPersonalizationContainer::GetPersonalizedValue]* Personalization "
                         "string \"%s\" in personalization item: %d IS FOUND\n",
                         key, item);
            return it->second;
        }
    }
    theLog.Write("  <DEBUG>", 75,
                 "[ZkPersonalizationContainer::GetPersonalizedValue]* Personalization string "
                 "\"%s\" in personalization item: %d NOT FOUND\n",
                 key, item);
    return std::string();
}

bool ZkPersonalizationContainer::LoadFromTexts(std::u16string_view item0,
                                               std::u16string_view item1) {
    items_[0].clear();
    items_[1].clear();
    ParseItem(items_[0], item0);
    ParseItem(items_[1], item1);
    return true;
}
