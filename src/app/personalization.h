// The personalization settings: two texts of "key=value#" items built into the program,
// read once and looked up by item number and key.
#pragma once

#include <map>
#include <string>
#include <string_view>

class ZkPersonalizationContainer {
  public:
    // Reads both built-in texts (items 0 and 1). False when either cannot be read.
    bool LoadFromResources();

    // Splits a "key=value#key=value#..." text into map, later keys replacing earlier ones.
    static void ParseItem(std::map<std::string, std::string>& map, std::u16string_view text);

    // The value of key in item 0 or 1; empty when the item or the key is unknown.
    std::string GetPersonalizedValue(int item, const std::string& key);

    // Replaces both items with the given texts. Always true.
    bool LoadFromTexts(std::u16string_view item0, std::u16string_view item1);

  private:
    std::map<std::string, std::string> items_[2];
};

extern ZkPersonalizationContainer thePersonalization;
