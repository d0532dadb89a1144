/*
 * Checks password rules at two levels. The first group loads policy text into thePersonalization,
 * calls CPasswordManager::Initialize to turn it into rules and a message, then feeds passwords in
 * and compares the verdict and the box recorded by ScriptedUserInterface. The second group
 * encrypts one plain file into two container formats and checks which passwords open them. The
 * policy is process-wide state, so the text must be loaded before Initialize, and the table tests
 * put the shipped policy back afterwards.
 */
#include "session/password_manager.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "app/personalization.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "layered/reader.h"
#include "scripted_ui.h"
#include "session_test_support.h"

namespace {

// The item is a list of key=value pairs joined by '#'. failedMessage is empty here, so the refusal
// text is composed from the rules instead of being taken from the item.
constexpr const char16_t* kShipped =
    u"numCharRequired=1#mixCaseCharReq=1#minLength=6#failedMessage=#failedPwdTryMaxCount=3#"
    u"failedPwdTryDelayInSec=30#failedPwdTryDelayMultiplier=2#failedPwdTryMaxDelayInSec=3600";

// The English texts of the rule messages and of the mismatch message.
const std::string k203At6 =
    "The password should be at least 6 characters long and should include upper and lower case "
    "letters and numbers.";
const std::string k204At6 =
    "The password should be at least 6 characters long and should include numbers.";
const std::string k205At8 =
    "The password should be at least 8 characters long and should include upper and lower case "
    "letters.";
// The three texts without a length are expected when minLength is 0, so no "at least 0 characters"
// ever appears in a refusal.
const std::string k206 = "The password should include upper and lower case letters and numbers.";
const std::string k207 = "The password should include upper and lower case letters.";
const std::string k208 = "The password should include numbers.";
const std::string k209At8 = "The password should be at least 8 characters long.";
// Same sentence as k203At6 with another number; expected for "minLength=10x", where parsing keeps
// the 10 and drops the x.
const std::string k203At10 =
    "The password should be at least 10 characters long and should include upper and lower case "
    "letters and numbers.";
const std::string k157 = "You have entered different passwords. Please re-enter or cancel.";

struct PolicyCase {
    const char* name;
    // Keys left out keep their defaults: "minLength=0" alone still demands a digit and both cases,
    // which is why that row expects 0x0F and not 0x01.
    const char16_t* item0;
    const char* password;
    const char* confirmation;
    bool accepted;
    // Bits of the rules in force: 0x01 a letter (set in all rows, even with the three rules off),
    // 0x02 a digit, 0x0C both cases, 0x10 a minimum length above zero. Turning mixed case off
    // takes the shipped 0x1F to 0x13; turning digits off takes it to 0x1D.
    uint8_t requiredClasses;
    // An empty optional and an empty string differ: {} means no box may appear, while
    // std::string() means a box must appear with no text in it.
    std::optional<std::string> box;  // the one box shown; none when accepted
};

// Every row goes through the new-password check of the dialogs: match first, then strength.
const PolicyCase kPolicyCases[] = {
    {"ShippedAcceptsSixWithBothCasesAndDigit", kShipped, "Abcde1", "Abcde1", true, 0x1F, {}},
    {"ShippedRefusesWithoutDigit", kShipped, "Abcdef", "Abcdef", false, 0x1F, k203At6},
    {"ShippedRefusesWithoutUpper", kShipped, "abcde1", "abcde1", false, 0x1F, k203At6},
    {"ShippedRefusesWithoutLower", kShipped, "ABCDE1", "ABCDE1", false, 0x1F, k203At6},
    {"ShippedRefusesFiveCharacters", kShipped, "Abcd1", "Abcd1", false, 0x1F, k203At6},
    {"MismatchShownBeforeStrength", kShipped, "abc", "abd", false, 0x1F, k157},
    {"MismatchIsCaseSensitive", kShipped, "Abcde1", "abcde1", false, 0x1F, k157},
    {"MissingItemKeepsDefaults", u"", "abcdefgh", "abcdefgh", false, 0x1F, k203At6},
    {"MixedCaseOffAcceptsLowerAndDigit",
     u"numCharRequired=1#mixCaseCharReq=0#minLength=6",
     "abcdef1",
     "abcdef1",
     true,
     0x13,
     {}},
    {"MixedCaseOffStillNeedsALetter", u"numCharRequired=1#mixCaseCharReq=0#minLength=6", "123456",
     "123456", false, 0x13, k204At6},
    {"MinLengthZeroAcceptsShort", u"minLength=0", "Ab1", "Ab1", true, 0x0F, {}},
    {"MinLengthZeroMessageHasNoNumber", u"minLength=0", "ab1", "ab1", false, 0x0F, k206},
    {"DigitsOffNeedsCasesAndLength", u"numCharRequired=0#minLength=8", "Abcdefg", "Abcdefg", false,
     0x1D, k205At8},
    {"DigitsOffAccepts", u"numCharRequired=0#minLength=8", "Abcdefgh", "Abcdefgh", true, 0x1D, {}},
    {"LengthOnlyStillNeedsALetter", u"numCharRequired=0#mixCaseCharReq=0#minLength=8", "12345678",
     "12345678", false, 0x11, k209At8},
    {"CasesOnlyWithoutLength", u"numCharRequired=0#minLength=0", "abc", "abc", false, 0x0D, k207},
    {"DigitsOnlyWithoutLength", u"mixCaseCharReq=0#minLength=0", "abc", "abc", false, 0x03, k208},
    {"NoRulesRefusesWithoutLetterInEmptyBox", u"numCharRequired=0#mixCaseCharReq=0#minLength=0",
     "1234", "1234", false, 0x01, std::string()},
    {"NoRulesAcceptsOneLetter",
     u"numCharRequired=0#mixCaseCharReq=0#minLength=0",
     "a",
     "a",
     true,
     0x01,
     {}},
    {"DecimalValueStopsAtFirstNonDigit", u"numCharRequired=2#minLength=10x", "Abcdefgh1",
     "Abcdefgh1", false, 0x1F, k203At10},
    {"CustomMessageWordForWord", u"minLength=6#failedMessage=Use 100% more %s letters.", "ab", "ab",
     false, 0x1F, std::string("Use 100% more %s letters.")},
    // Lengths count UTF-16 code units: one character outside the BMP counts twice and is
    // neither a letter nor a digit.
    {"SupplementaryCharactersFillLength",
     kShipped,
     "Abc1\xF0\x9F\x94\x91",
     "Abc1\xF0\x9F\x94\x91",
     true,
     0x1F,
     {}},
};

class PasswordPolicyTest : public ::testing::TestWithParam<PolicyCase> {
  protected:
    // Runs after each row, even a failed one, so a row's policy does not leak into later tests of
    // the same process.
    void TearDown() override {
        thePersonalization.LoadFromTexts(kShipped, u"");
        CPasswordManager::Initialize();
    }
};

TEST_P(PasswordPolicyTest, NewPasswordCheck) {
    const PolicyCase& c = GetParam();
    ASSERT_TRUE(thePersonalization.LoadFromTexts(c.item0, u""));
    // The language is fixed because the expected texts in the table are English.
    CPasswordManager::Initialize(kLangEnglish);
    EXPECT_EQ(CPasswordManager::RequiredClasses(), c.requiredClasses);

    ScriptedUserInterface ui;
    // For "abc" against "abd" both checks would fail; the single expected box is the mismatch
    // text, so a strength box before or after it fails the row.
    EXPECT_EQ(CPasswordManager::AcceptNewPassword(ui, c.password, c.confirmation), c.accepted);
    if (!c.box) {
        EXPECT_TRUE(ui.boxes().empty());
        return;
    }
    // Must be an ASSERT: with no box recorded, the index below would read past the end of the
    // vector.
    ASSERT_EQ(ui.boxes().size(), 1u);
    EXPECT_EQ(ui.boxes()[0].text, *c.box);
}

// The row name becomes part of the test name, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rules, PasswordPolicyTest, ::testing::ValuesIn(kPolicyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordPolicyMessage, ErrorLineOnlyWhenNoMessageCanBeMade) {
    {
        LogCapture log(1);
        // With the three rules off there is no sentence to compose, although a letter is still
        // required; the message stays empty and the log line reports it.
        thePersonalization.LoadFromTexts(u"numCharRequired=0#mixCaseCharReq=0#minLength=0", u"");
        CPasswordManager::Initialize();
        EXPECT_TRUE(CPasswordManager::Message().empty());
        EXPECT_TRUE(log.Contains(
            "[CPasswordManager::Initialize]* Failed to Initialize Strong Password Message"));
    }
    {
        LogCapture log(1);
        thePersonalization.LoadFromTexts(kShipped, u"");
        CPasswordManager::Initialize();
        EXPECT_EQ(CPasswordManager::Message(), k203At6);
        EXPECT_FALSE(log.Contains("Failed to Initialize"));
    }
}

TEST(PasswordPolicyMessage, ComposedInTheUiLanguage) {
    thePersonalization.LoadFromTexts(kShipped, u"");
    CPasswordManager::Initialize(kLangGerman);
    // Kept as a copy, because the next Initialize replaces the message. Ending on English also
    // leaves that language set for later tests.
    const std::string german = CPasswordManager::Message();
    CPasswordManager::Initialize(kLangEnglish);
    EXPECT_EQ(german, FormatResString(203, kLangGerman, 6));
    // Guards the comparison above: if German fell back to English, both sides there would still be
    // equal. The search for '6' likewise catches a length that was never filled in.
    EXPECT_NE(german, k203At6);
    EXPECT_NE(german.find('6'), std::string::npos);
}

// Letters are those of the current locale's wide-character classification.
TEST(PasswordPolicyLocale, CaseOfAccentedLettersFollowsTheLocale) {
    thePersonalization.LoadFromTexts(kShipped, u"");
    CPasswordManager::Initialize();
    // Copied into a string because a later setlocale call may overwrite the storage behind the
    // returned pointer.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    // A failed setlocale leaves the locale unchanged, so skipping here needs no restore.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        GTEST_SKIP() << "no C.UTF-8 locale on this system";
    }
    ScriptedUserInterface ui;
    const char* password = "\xC3\x89l\xC3\xA9phant1";   // "Éléphant1"
    // Six characters in eight bytes, exactly the minimum length.
    const char* noAsciiUpper = "\xC3\x89t\xC3\xA9s12";  // "Étés12": the only upper is É
    EXPECT_TRUE(CPasswordManager::IsStrongPassword(ui, password));
    EXPECT_TRUE(CPasswordManager::IsStrongPassword(ui, noAsciiUpper));
    // In the "C" locale É does not count as upper case, so the same password now fails the mixed
    // case rule.
    std::setlocale(LC_CTYPE, "C");
    EXPECT_FALSE(CPasswordManager::IsStrongPassword(ui, noAsciiUpper));
    std::setlocale(LC_CTYPE, saved.c_str());
}

// Checks of a password against real containers of both formats.
class VerifyPasswordTest : public ::testing::Test {
  protected:
    static constexpr const char* kPassword = "Verify-Me-42";

    static void SetUpTestSuite() {
        zkafe::lfs::LfsDllInitialize();
        ASSERT_EQ(zkafe::Initialize(), 0u);
    }
    void SetUp() override {
        zkafe::ClearPasswords();
        ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
        WriteTextFile(plain_, "secret contents of the plain file\n");
        ASSERT_EQ(zkafe::ZkFsEncryptFile(plain_.c_str(), flat_.c_str(), kPassword, nullptr, nullptr,
                                         nullptr, false),
                  1);
        // Cleared between and after the two encryptions so that the tests start with no known
        // passwords; BothFormats relies on that when it expects the list to be empty at the end.
        zkafe::ClearPasswords();
        ASSERT_EQ(zkafe::LayeredEncryptFile(plain_.c_str(), layered_.c_str(), kPassword, nullptr,
                                            nullptr, nullptr),
                  1);
        zkafe::ClearPasswords();
    }
    void TearDown() override {
        zkafe::ClearPasswords();
        zkafe::ResetEngineState();
    }

    // Must stay the first member: members are initialized in declaration order and the paths below
    // are built from dir_.
    SessionTempDir dir_;
    std::string plain_ = dir_ / "plain.txt";
    std::string flat_ = dir_ / "flat.zkc";
    std::string layered_ = dir_ / "layered.lfs";
};

TEST_F(VerifyPasswordTest, BothFormats) {
    for (const std::string& container : {flat_, layered_}) {
        SCOPED_TRACE(container);
        EXPECT_TRUE(CPasswordManager::VerifyPasswordForFile(container, kPassword));
        EXPECT_FALSE(CPasswordManager::VerifyPasswordForFile(container, "verify-me-42"));
        EXPECT_FALSE(CPasswordManager::VerifyPasswordForFile(container, ""));
    }
    // Neither header yields a record.
    EXPECT_FALSE(CPasswordManager::VerifyPasswordForFile(plain_, kPassword));
    EXPECT_FALSE(CPasswordManager::VerifyPasswordForFile(dir_ / "missing", kPassword));
    // Nothing was learnt on the way.
    EXPECT_TRUE(zkafe::KnownPasswords().empty());
}

TEST_F(VerifyPasswordTest, UnlockedByAnyRememberedPassword) {
    const std::vector<std::string> none;
    const std::vector<std::string> wrong = {"one", "two"};
    // The right password sits between two wrong ones, so the search has to go on after a failed
    // try.
    const std::vector<std::string> withRight = {"one", kPassword, "two"};
    for (const std::string& container : {flat_, layered_}) {
        SCOPED_TRACE(container);
        EXPECT_FALSE(CPasswordManager::IsUnlockedByKnownPassword(container, none));
        EXPECT_FALSE(CPasswordManager::IsUnlockedByKnownPassword(container, wrong));
        EXPECT_TRUE(CPasswordManager::IsUnlockedByKnownPassword(container, withRight));
    }
}

}  // namespace
