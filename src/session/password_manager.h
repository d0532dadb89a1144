// The rules a new password must meet before files are encrypted with it, the text that
// tells the user those rules, and the checks of a password against encrypted files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/strings.h"
#include "session/user_interface.h"

// The mismatch message of the new-password dialogs.
constexpr uint32_t kIdsPasswordsDiffer = 157;

class CPasswordManager {
  public:
    // Character classes, one bit each.
    static constexpr uint8_t kClassLetter = 0x01;
    static constexpr uint8_t kClassDigit = 0x02;
    static constexpr uint8_t kClassLower = 0x04;
    static constexpr uint8_t kClassUpper = 0x08;
    static constexpr uint8_t kClassLength = 0x10;
    static constexpr uint8_t kAllClasses = 0x1F;

    // Reads "numCharRequired", "mixCaseCharReq", "minLength" and "failedMessage" from
    // personalization item 0 (thePersonalization) over the defaults, and composes the rule
    // message from the string table in uiLanguage when no "failedMessage" is set. Each call
    // starts again from the defaults (a digit, both cases, at least 6 characters).
    static void Initialize(uint16_t uiLanguage = kLangEnglish);

    // True when the password holds every required class; otherwise shows the rule message
    // in the error box and gives false.
    static bool IsStrongPassword(IUserInterface& ui, std::string_view password);

    // True when both texts are equal (exact); otherwise the error box with string 157.
    static bool PasswordsMatch(IUserInterface& ui, std::string_view password,
                               std::string_view confirmation);

    // The check of the new-password dialogs: PasswordsMatch first, then IsStrongPassword;
    // true when both hold. Only the first failing check shows its box.
    static bool AcceptNewPassword(IUserInterface& ui, std::string_view password,
                                  std::string_view confirmation);

    // Whether password verifies against the key-protection record of the file: the flat
    // container's header first, then the layered container's. False when neither yields a
    // record. Nothing is decrypted.
    static bool VerifyPasswordForFile(const std::string& path, const char* password);

    // True when one of the remembered passwords verifies against the file.
    static bool IsUnlockedByKnownPassword(const std::string& path,
                                          std::span<const std::string> rememberedPasswords);

    // The classes a text holds (lengths counted in UTF-16 code units, letters and digits
    // classified by the wide-character functions of the current locale).
    static uint8_t ClassesOf(std::string_view password);

    static bool NumCharRequired() { return numCharRequired_; }
    static bool MixCaseCharRequired() { return mixCaseCharReq_; }
    static int32_t MinLength() { return minLength_; }
    static uint8_t RequiredClasses() { return requiredClasses_; }
    static const std::string& Message() { return message_; }

  private:
    static bool numCharRequired_;
    static bool mixCaseCharReq_;
    static int32_t minLength_;
    static uint8_t requiredClasses_;
    static std::string message_;
};
