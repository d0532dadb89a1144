// The one way the session reaches the user: message boxes by string-table id. The window
// implements it with widgets, tests with scripted answers, the command-line tool on the
// console, so that no session operation needs a window.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/winformat.h"

// Button ids a message box returns (the Windows dialog result values).
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdAbort = 3;
constexpr int kIdRetry = 4;
constexpr int kIdIgnore = 5;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;
constexpr int kIdTryAgain = 10;
constexpr int kIdContinue = 11;

// Message box style bits (the Windows MB_* values). Bits 0-3 choose the buttons, bits 4-7
// the icon, bits 8-11 the default button.
constexpr uint32_t kMbOk = 0x0;
constexpr uint32_t kMbOkCancel = 0x1;
constexpr uint32_t kMbAbortRetryIgnore = 0x2;
constexpr uint32_t kMbYesNoCancel = 0x3;
constexpr uint32_t kMbYesNo = 0x4;
constexpr uint32_t kMbRetryCancel = 0x5;
constexpr uint32_t kMbCancelTryContinue = 0x6;
constexpr uint32_t kMbTypeMask = 0xF;
constexpr uint32_t kMbIconHand = 0x10;
constexpr uint32_t kMbIconError = kMbIconHand;
constexpr uint32_t kMbIconQuestion = 0x20;
constexpr uint32_t kMbIconExclamation = 0x30;
constexpr uint32_t kMbIconWarning = kMbIconExclamation;
constexpr uint32_t kMbIconAsterisk = 0x40;
constexpr uint32_t kMbIconInformation = kMbIconAsterisk;
constexpr uint32_t kMbIconMask = 0xF0;
constexpr uint32_t kMbDefButton1 = 0x000;
constexpr uint32_t kMbDefButton2 = 0x100;
constexpr uint32_t kMbDefButton3 = 0x200;
constexpr uint32_t kMbDefButtonMask = 0xF00;

// The program title every box carries (string 131).
constexpr uint32_t kIdsProgramTitle = 131;

class IUserInterface {
  public:
    virtual ~IUserInterface() = default;

    // The question or information box: the string-table entry stringId in the UI language,
    // formatted with args, titled with the program title; the buttons and icon from style.
    // Returns the id of the pressed button (kIdCancel when the box could not be shown).
    virtual int MessageBox(uint32_t stringId, uint32_t style,
                           std::span<const zkplat::FmtArg> args) = 0;

    // The error box: the string-table entry stringId formatted with args, the program
    // title, the exclamation icon and a single OK button.
    virtual void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) = 0;

    // The error box with a finished text (a configured message, a text already composed
    // from the string table); the text is shown as it stands, never used as a format.
    virtual void ErrorBoxText(std::string_view text) = 0;

    template <class... A>
    int ShowMessage(uint32_t stringId, uint32_t style, const A&... args) {
        const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
        return MessageBox(stringId, style, std::span(list, sizeof...(A)));
    }

    template <class... A>
    void ShowError(uint32_t stringId, const A&... args) {
        const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
        ErrorBox(stringId, std::span(list, sizeof...(A)));
    }
};
