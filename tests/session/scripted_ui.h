// A user interface for tests: records every box with its finished text and answers
// message boxes from a script (kIdOk once the script is used up, unless told otherwise).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/strings.h"
#include "session/user_interface.h"

class ScriptedUserInterface : public IUserInterface {
  public:
    enum class Kind { kMessage, kError, kErrorText };

    struct Box {
        Kind kind;
        uint32_t stringId;  // 0 for a finished text
        uint32_t style;
        std::string text;
    };

    explicit ScriptedUserInterface(uint16_t language = kLangEnglish) : language_(language) {}

    // Answers of the coming message boxes, in order.
    void Script(std::initializer_list<int> answers) { answers_.insert(answers_.end(), answers); }
    void SetDefaultAnswer(int answer) { defaultAnswer_ = answer; }

    int MessageBox(uint32_t stringId, uint32_t style,
                   std::span<const zkplat::FmtArg> args) override {
        boxes_.push_back({Kind::kMessage, stringId, style, Text(stringId, args)});
        if (answers_.empty()) return defaultAnswer_;
        const int answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) override {
        boxes_.push_back({Kind::kError, stringId, kMbIconExclamation, Text(stringId, args)});
    }

    void ErrorBoxText(std::string_view text) override {
        boxes_.push_back({Kind::kErrorText, 0, kMbIconExclamation, std::string(text)});
    }

    const std::vector<Box>& boxes() const { return boxes_; }
    void Clear() { boxes_.clear(); }

  private:
    std::string Text(uint32_t stringId, std::span<const zkplat::FmtArg> args) const {
        return zkplat::WinFormatV(LoadResString(stringId, language_), args);
    }

    uint16_t language_;
    std::deque<int> answers_;
    int defaultAnswer_ = kIdOk;
    std::vector<Box> boxes_;
};
