// The personalization text parser: "key=value#key=value#..." items as UTF-16LE bytes, both
// items loaded, then looked up by the keys the text itself names and by fixed ones.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "app/personalization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Copied so that a read past the end of the text shows under ASan.
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    std::map<std::string, std::string> map;
    ZkPersonalizationContainer::ParseItem(map, text);

    // The first half as item 0, the rest as item 1.
    const std::u16string_view all(text);
    ZkPersonalizationContainer container;
    container.LoadFromTexts(all.substr(0, all.size() / 2), all.substr(all.size() / 2));
    for (const auto& [key, value] : map) {
        for (int item = -1; item <= 2; ++item) container.GetPersonalizedValue(item, key);
    }
    container.GetPersonalizedValue(0, "");
    container.GetPersonalizedValue(1, "CompanyName");
    return 0;
}
