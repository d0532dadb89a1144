/*
 * Keeps the rules for new passwords as class-wide state and measures a password against them with
 * a bit mask. Initialize turns the personalization settings into requiredClasses_ and message_;
 * ClassesOf decodes the UTF-8 text into the same bits, and IsStrongPassword compares the two.
 * Before Initialize has run, the built-in rules apply with an empty message. The file checks
 * ignore these rules: they read a protection record from the container and let the engine test the
 * password. No lock guards the static members, so Initialize must not overlap a check on another
 * thread.
 */
#include "session/password_manager.h"

#include <climits>
#include <cwctype>
#include <exception>

#include "app/log.h"
#include "app/personalization.h"
#include "engine/header.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"

#ifdef VV_SESSION_HAS_LAYERED
#include "layered/entry.h"
#endif

bool CPasswordManager::numCharRequired_ = true;
bool CPasswordManager::mixCaseCharReq_ = true;
int32_t CPasswordManager::minLength_ = 6;
uint8_t CPasswordManager::requiredClasses_ = CPasswordManager::kAllClasses;
std::string CPasswordManager::message_;

namespace {

// The rule messages by minimum length, digit rule and case rule.
constexpr uint32_t kIdsLengthDigitsCases = 203;
constexpr uint32_t kIdsLengthDigits = 204;
constexpr uint32_t kIdsLengthCases = 205;
constexpr uint32_t kIdsDigitsCases = 206;
constexpr uint32_t kIdsCases = 207;
constexpr uint32_t kIdsDigits = 208;
constexpr uint32_t kIdsLength = 209;

// The decimal value of a setting as the C runtime reads it: leading blanks, one sign,
// then digits up to the first other character; no digits give 0, values beyond the
// 32-bit range are clamped.
int32_t DecimalValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping here keeps value within 64 bits however long the digit run is. The extra 1 lets
        // -2147483648 through: its digits give 2147483648, which is negated to INT32_MIN, while
        // the same digits without a sign are clamped to INT32_MAX below.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Decodes one UTF-8 character at i; an invalid byte is U+FFFD of length 1.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte fixes the length n, the first payload bits and the smallest value that needs
    // that length. Bytes 0x80 to 0xC1 and 0xF5 upwards cannot start a character. For E2 82 AC the
    // lead gives n = 3 and cp = 2, and the two following bytes make it 0x82 and then 0x20AC.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + n > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // A broken sequence advances i by one byte, so the byte that broke it is read again as a
        // possible start: in E2 41 42 the letters A and B still count.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms such as E0 80 80, which decodes to 0 where three bytes need at least
    // 0x800, and surrogates, which UTF-8 does not allow.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += n;
    return cp;
}

}  // namespace

void CPasswordManager::Initialize(uint16_t uiLanguage) {
    numCharRequired_ = true;
    mixCaseCharReq_ = true;
    minLength_ = 6;
    message_.clear();
    try {
        if (const std::string v = thePersonalization.GetPersonalizedValue(0, "numCharRequired");
            !v.empty()) {
            // A text that does not begin with a number reads as 0 and switches the rule off; an
            // empty setting leaves the default.
            numCharRequired_ = DecimalValue(v) > 0;
        }
        if (const std::string v = thePersonalization.GetPersonalizedValue(0, "mixCaseCharReq");
            !v.empty()) {
            mixCaseCharReq_ = DecimalValue(v) > 0;
        }
        if (const std::string v = thePersonalization.GetPersonalizedValue(0, "minLength");
            !v.empty()) {
            minLength_ = DecimalValue(v);
        }
        // A letter is always required.
        requiredClasses_ = numCharRequired_ ? kAllClasses : kAllClasses & ~kClassDigit;
        // With digits and cases off and a minimum of 6, the mask goes from 0x1F to 0x1D and then
        // to 0x11: kClassLetter and kClassLength.
        if (!mixCaseCharReq_) requiredClasses_ &= ~(kClassLower | kClassUpper);
        if (minLength_ == 0) requiredClasses_ &= ~kClassLength;

        message_ = thePersonalization.GetPersonalizedValue(0, "failedMessage");
        if (message_.empty()) {
            uint32_t id = 0;
            if (minLength_ != 0) {
                id = numCharRequired_ ? (mixCaseCharReq_ ? kIdsLengthDigitsCases : kIdsLengthDigits)
                                      : (mixCaseCharReq_ ? kIdsLengthCases : kIdsLength);
                message_ = FormatResString(id, uiLanguage, minLength_);
            } else if (numCharRequired_ || mixCaseCharReq_) {
                id =
                    numCharRequired_ ? (mixCaseCharReq_ ? kIdsDigitsCases : kIdsDigits) : kIdsCases;
                message_ = LoadResString(id, uiLanguage);
            }
        }
    } catch (const std::exception&) {
        // Out of memory while reading the settings: the rules read so far stay in force.
    }
    if (message_.empty()) {
        theLog.Write("***ERROR***", 1,
                     "[CPasswordManager::Initialize]* Failed to Initialize Strong Password "
                     "Message\n");
    }
}

uint8_t CPasswordManager::ClassesOf(std::string_view password) {
    uint8_t classes = 0;
    size_t length = 0;  // in UTF-16 code units
    for (size_t i = 0; i < password.size();) {
        const uint32_t cp = NextCodePoint(password, i);
        if (cp >= 0x10000) {
            // A surrogate pair: two characters, neither of them a letter or a digit.
            length += 2;
            continue;
        }
        ++length;
        const auto wc = static_cast<wint_t>(cp);
        if (std::iswlower(wc)) {
            classes |= kClassLetter | kClassLower;
        } else if (std::iswupper(wc)) {
            classes |= kClassLetter | kClassUpper;
        } else if (std::iswdigit(wc)) {
            classes |= kClassDigit;
        }
    }
    // For Abc123 and a minimum of 6 the result is 0x1F: A gives 0x09, b and c add 0x04, the digits
    // 0x02 and the length 0x10.
    if (minLength_ == 0 || static_cast<int64_t>(length) >= minLength_) classes |= kClassLength;
    return classes;
}

bool CPasswordManager::IsStrongPassword(IUserInterface& ui, std::string_view password) {
    if ((ClassesOf(password) & requiredClasses_) == requiredClasses_) return true;
    ui.ErrorBoxText(message_);
    return false;
}

bool CPasswordManager::PasswordsMatch(IUserInterface& ui, std::string_view password,
                                      std::string_view confirmation) {
    if (password == confirmation) return true;
    ui.ShowError(kIdsPasswordsDiffer);
    return false;
}

bool CPasswordManager::AcceptNewPassword(IUserInterface& ui, std::string_view password,
                                         std::string_view confirmation) {
    return PasswordsMatch(ui, password, confirmation) && IsStrongPassword(ui, password);
}

bool CPasswordManager::VerifyPasswordForFile(const std::string& path, const char* password) {
    if (password == nullptr) return false;
    try {
        uint8_t record[zkafe::kZkikpmRecordSize] = {};
        // A record found here decides the answer: when the password fails against it, the layered
        // container is not tried.
        if (zkafe::GetZkFsProtectionRecord(path.c_str(), record) == 1) {
            return zkafe::VerifyPassword(password, record, sizeof record);
        }
#ifdef VV_SESSION_HAS_LAYERED
        zkafe::LayeredFileInfo info;
        // A size of zero or beyond the buffer counts as no record, which keeps VerifyPassword from
        // reading past protectionRecord.
        if (zkafe::GetLayeredFileInfo(path.c_str(), &info) && info.protectionRecordSize != 0 &&
            info.protectionRecordSize <= sizeof info.protectionRecord) {
            return zkafe::VerifyPassword(password, info.protectionRecord,
                                         info.protectionRecordSize);
        }
#endif
    } catch (const std::exception&) {
    }
    return false;
}

bool CPasswordManager::IsUnlockedByKnownPassword(const std::string& path,
                                                 std::span<const std::string> rememberedPasswords) {
    // Stops at the first match; the record is read from the file again for each password tried. An
    // empty list gives false.
    for (const std::string& password : rememberedPasswords) {
        if (VerifyPasswordForFile(path, password.c_str())) return true;
    }
    return false;
}
