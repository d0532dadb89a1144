// The password dialogs on real containers: Enter Password with files of different
// passwords, the pause of every attempt (the window keeps running meanwhile), message 135,
// the dialog that is never shown when every password is known; Select Password's OK rule
// and its rule message; the window's interface showing its own message box.
#include "ui/dialogs/password_dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "app/log.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "session/file_entry.h"
#include "session/password_manager.h"
#include "session/scripted_ui.h"
#include "support/temp_folder.h"
#include "ui/dialogs/msgbox.h"
#include "ui/dialogs/window_ui.h"
#include "ui/ui_test_support.h"

using namespace std::chrono_literals;

namespace {

class PasswordDialogTest : public PasswordPairTest {
  protected:
    void SetUp() override { MakeContainers(folder_.path().string(), folder_.path().string()); }

    zkafe::test::TempFolder folder_;
};

TEST_F(PasswordDialogTest, EnterPasswordAsksUntilEveryFileIsKnown) {
    CZKDialogGetPasswordToDecryptFiles dialog(nullptr, boxes_, files_, remembered_, 10ms);
    QSignalSpy checked(&dialog, &CZKDialogGetPasswordToDecryptFiles::attemptChecked);
    CEncryptedFileList* list = dialog.FileList();
    std::vector<bool> openAfterAttempt;
    std::vector<std::vector<bool>> knownAfterAttempt;
    QObject::connect(
        &dialog, &CZKDialogGetPasswordToDecryptFiles::attemptChecked, &dialog, [&](bool) {
            openAfterAttempt.push_back(dialog.isVisible());
            knownAfterAttempt.push_back({list->IsKnown(0), list->IsKnown(1)});
            if (checked.size() == 1) {
                Submit(dialog.PasswordEdit(), dialog.OkButton(), QString::fromLatin1(kBravo));
            }
        });
    QTimer::singleShot(0, &dialog, [&] {
        ASSERT_EQ(list->topLevelItemCount(), 2);
        EXPECT_FALSE(list->IsKnown(0));
        EXPECT_FALSE(list->IsKnown(1));
        Submit(dialog.PasswordEdit(), dialog.OkButton(), QString::fromLatin1(kAlpha));
    });
    QTimer::singleShot(10000, &dialog, [&] { dialog.reject(); });  // a guard, never reached

    EXPECT_EQ(dialog.Run(), kIdOk);

    // The first right password marked its file and left the dialog open for the second.
    ASSERT_EQ(openAfterAttempt.size(), 2u);
    EXPECT_TRUE(openAfterAttempt[0]);
    EXPECT_EQ(knownAfterAttempt[0], (std::vector<bool>{true, false}));
    EXPECT_EQ(knownAfterAttempt[1], (std::vector<bool>{true, true}));
    EXPECT_EQ(remembered_, (std::vector<std::string>{kAlpha, kBravo}));
    EXPECT_EQ(zkafe::KnownPasswords().size(), 2u);
    EXPECT_TRUE(boxes_.boxes().empty());
}

TEST_F(PasswordDialogTest, NotShownWhenEveryPasswordIsKnown) {
    remembered_ = {kBravo, kAlpha};
    // A folder of the list is walked: its containers are listed, nothing else.
    std::vector<FileEntry> given = {EntryOf(folder_.path().string())};
    CZKDialogGetPasswordToDecryptFiles dialog(nullptr, boxes_, given, remembered_, 10ms);
    bool shown = false;
    QTimer::singleShot(0, &dialog, [&] {
        shown = dialog.isVisible();
        dialog.reject();
    });
    EXPECT_EQ(dialog.Run(), kIdOk);
    EXPECT_EQ(dialog.FileList()->topLevelItemCount(), 2);
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(remembered_.size(), 2u);
}

TEST_F(PasswordDialogTest, WrongOrEmptyPasswordCostsThePauseAndShows135) {
    constexpr auto kPause = 300ms;
    for (const QString& attempt : {QStringLiteral("alpha-pass-1"), QString()}) {
        SCOPED_TRACE(attempt.toStdString());
        boxes_.Clear();
        CZKDialogGetPasswordToDecryptFiles dialog(nullptr, boxes_, files_, remembered_, kPause);
        ASSERT_EQ(dialog.Fill(), 2);
        dialog.show();
        QSignalSpy checked(&dialog, &CZKDialogGetPasswordToDecryptFiles::attemptChecked);

        // A timer of the window fires during the pause: the thread is not blocked.
        bool ranDuringPause = false;
        QTimer::singleShot(50ms, &dialog, [&] { ranDuringPause = dialog.IsPausing(); });
        QElapsedTimer clock;
        clock.start();
        Submit(dialog.PasswordEdit(), dialog.OkButton(), attempt);

        EXPECT_TRUE(dialog.IsPausing());
        EXPECT_FALSE(dialog.PasswordEdit()->isEnabled());
        EXPECT_FALSE(dialog.OkButton()->isEnabled());
        // Esc is ignored while the attempt waits.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(boxes_.boxes().empty());

        ASSERT_TRUE(checked.wait(5000));
        EXPECT_GE(clock.elapsed(), 300);
        EXPECT_TRUE(ranDuringPause);
        EXPECT_FALSE(checked.at(0).at(0).toBool());
        EXPECT_EQ(boxes_.BoxIds(), (std::vector<uint32_t>{kIdsPasswordNotValid}));
        EXPECT_EQ(boxes_.boxes().at(0).text,
                  "Password is not valid.\n\nPlease re-enter a valid password or cancel the "
                  "dialog.");
        // The dialog stays open for another try, with its input back and the refused
        // password gone from the edit.
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(dialog.PasswordEdit()->text().isEmpty());
        EXPECT_TRUE(dialog.PasswordEdit()->isEnabled());
        EXPECT_TRUE(dialog.OkButton()->isEnabled());
        EXPECT_TRUE(remembered_.empty());
        EXPECT_TRUE(zkafe::KnownPasswords().empty());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_EQ(dialog.result(), kIdCancel);
    }
}

TEST_F(PasswordDialogTest, EnterPasswordKeyboardAndAccessibility) {
    CZKDialogGetPasswordToDecryptFiles dialog(nullptr, boxes_, files_, remembered_, 10ms);
    EXPECT_EQ(dialog.PasswordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.OkButton()->accessibleName(), "OK");
    EXPECT_EQ(dialog.CancelButton()->accessibleName(), "Cancel");
    EXPECT_TRUE(dialog.OkButton()->isDefault());
    EXPECT_EQ(NextTabStop(dialog.FileList()), dialog.PasswordEdit());
    EXPECT_EQ(NextTabStop(dialog.PasswordEdit()), dialog.OkButton());
    EXPECT_EQ(NextTabStop(dialog.OkButton()), dialog.CancelButton());
    EXPECT_EQ(dialog.FileList()->headerItem()->text(0), "File");
    EXPECT_EQ(dialog.windowTitle(), "Enter Password");
}

// The row of a table: the two texts and whether OK is enabled for them.
struct OkRuleRow {
    const char* name;
    const char* password;
    const char* repeat;
    bool enabled;
};

class SelectPasswordOkRule : public ::testing::TestWithParam<OkRuleRow> {};

TEST_P(SelectPasswordOkRule, EnabledOnlyForTwoEqualNonEmptyTexts) {
    ScriptedUserInterface boxes;
    CZKDialogGetPasswordToEncryptFiles dialog(nullptr, boxes);
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    // Typed as one insertion each (key events cannot carry every character).
    dialog.PasswordEdit()->insert(QString::fromUtf8(GetParam().password));
    dialog.RepeatEdit()->insert(QString::fromUtf8(GetParam().repeat));
    EXPECT_EQ(dialog.OkButton()->isEnabled(), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(Texts, SelectPasswordOkRule,
                         ::testing::Values(OkRuleRow{"BothEmpty", "", "", false},
                                           OkRuleRow{"RepeatEmpty", "Abcdef1", "", false},
                                           OkRuleRow{"FirstEmpty", "", "Abcdef1", false},
                                           OkRuleRow{"CaseDiffers", "Abcdef1", "abcdef1", false},
                                           OkRuleRow{"Prefix", "Abcdef1", "Abcdef", false},
                                           OkRuleRow{"Equal", "Abcdef1", "Abcdef1", true},
                                           OkRuleRow{"EqualWeak", "ab", "ab", true},
                                           OkRuleRow{"EqualNonAscii", "Ünï-çødé9", "Ünï-çødé9",
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SelectPasswordTest, WeakPasswordShowsTheRuleMessageAndStaysOpen) {
    theApp.uiLanguage = kLangEnglish;
    CPasswordManager::Initialize(kLangEnglish);
    ScriptedUserInterface boxes;
    CZKDialogGetPasswordToEncryptFiles dialog(nullptr, boxes);
    EXPECT_EQ(dialog.PasswordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.RepeatEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.OkButton()->accessibleName(), "OK");
    EXPECT_EQ(dialog.CancelButton()->accessibleName(), "Cancel");
    dialog.show();

    QTest::keyClicks(dialog.PasswordEdit(), "weakpass");
    Submit(dialog.RepeatEdit(), dialog.OkButton(), "weakpass");
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].kind, ScriptedUserInterface::Kind::kErrorText);
    EXPECT_EQ(boxes.boxes()[0].text,
              "The password should be at least 6 characters long and should include upper and "
              "lower case letters and numbers.");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 0);
    // The refused password is typed again in both edits.
    EXPECT_TRUE(dialog.PasswordEdit()->text().isEmpty());
    EXPECT_TRUE(dialog.RepeatEdit()->text().isEmpty());

    std::string accepted;
    QTimer::singleShot(0, &dialog, [&] {
        dialog.PasswordEdit()->clear();
        QTest::keyClicks(dialog.PasswordEdit(), "Strong-Pass-7");
        Submit(dialog.RepeatEdit(), dialog.OkButton(), "Strong-Pass-7");
    });
    EXPECT_EQ(dialog.Run(&accepted), kIdOk);
    EXPECT_EQ(accepted, "Strong-Pass-7");
    EXPECT_EQ(boxes.boxes().size(), 1u);
}

TEST(SelectPasswordTest, CancelGivesNoPassword) {
    ScriptedUserInterface boxes;
    CZKDialogGetPasswordToEncryptFiles dialog(nullptr, boxes);
    std::string accepted = "untouched";
    QTimer::singleShot(0, &dialog, [&] {
        QTest::keyClicks(dialog.PasswordEdit(), "Strong-Pass-7");
        QTest::keyClicks(dialog.RepeatEdit(), "Strong-Pass-7");
        QTest::keyClick(&dialog, Qt::Key_Escape);
    });
    EXPECT_EQ(dialog.Run(&accepted), kIdCancel);
    EXPECT_EQ(accepted, "untouched");
}

// The window's interface: Enter Password over its own message box for message 135.
TEST_F(PasswordDialogTest, WindowInterfaceShowsItsMessageBox) {
    CWindowUserInterface ui;
    ui.SetAttemptPause(10ms);
    QString boxText;
    std::vector<QString> steps;
    std::function<void()> step = [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<CMsgBoxExt*>(modal)) {
            steps.push_back("box");
            boxText = box->TextLabel()->text();
            ASSERT_FALSE(box->Buttons().empty());
            QTest::mouseClick(box->Buttons().front(), Qt::LeftButton);
        } else if (auto* dialog = qobject_cast<CZKDialogGetPasswordToDecryptFiles*>(modal)) {
            if (steps.empty()) {
                steps.push_back("wrong");
                Submit(dialog->PasswordEdit(), dialog->OkButton(), "not-the-password");
            } else if (steps.back() == "box") {
                steps.push_back("right");
                Submit(dialog->PasswordEdit(), dialog->OkButton(), QString::fromLatin1(kAlpha));
            }
        }
        if (steps.size() < 3) QTimer::singleShot(10, step);
    };
    QTimer::singleShot(10, step);
    const std::vector<FileEntry> one = {EntryOf(alpha_)};
    EXPECT_EQ(ui.EnterPasswordDialog(one, remembered_), kIdOk);
    EXPECT_EQ(steps, (std::vector<QString>{"wrong", "box", "right"}));
    EXPECT_EQ(boxText.toStdString(),
              "Password is not valid.\n\nPlease re-enter a valid password or cancel the dialog.");
    EXPECT_EQ(remembered_, (std::vector<std::string>{kAlpha}));
    // Known now: the next request shows nothing.
    EXPECT_EQ(ui.EnterPasswordDialog(one, remembered_), kIdOk);
}

}  // namespace
