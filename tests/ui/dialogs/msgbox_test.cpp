// The program's message box: the button sets by type and the localized ones of
// ShowMessageBox, Esc and the close box, the default button, the icon, the layout limits and
// the error box. Boxes run modally; a timer acts on them once they are shown.
#include "ui/dialogs/msgbox.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "app/strings.h"
#include "ui/frame/about_dialog.h"

namespace {

// The same id goes to ShowErrorBox and to ShowMessageBox below, so that the two boxes differ only
// in what each function adds, such as the caption of OK.
constexpr uint32_t kIdsPasswordInvalid = 135;

// Sets the UI language for one test.
class LanguageScope {
  public:
    // The old language is read in the initializer, before the body overwrites it. Swapping the two
    // would save the new value and leave it set for the tests that follow.
    explicit LanguageScope(uint16_t language) : old_(theApp.uiLanguage) {
        theApp.uiLanguage = language;
    }
    // theApp is shared by the whole test process. Restoring in the destructor also covers a test
    // that returns early from a failed ASSERT.
    ~LanguageScope() { theApp.uiLanguage = old_; }

  private:
    uint16_t old_;
};

// Acts on the modal box once it is up, from inside its modal loop. A box that is still open
// after a few seconds is ended with -99 so that a broken test fails instead of hanging.
class WhenShown {
  public:
    // Build it before the call that runs the box, since that call does not return until the box
    // ends. The timers then fire inside the box's own event loop, and the 5 ms poll looks for the
    // active modal widget. The lambda holds this, so the object must stay in place until the box
    // has ended; the QTimer members already prevent copying.
    explicit WhenShown(std::function<void(CMsgBoxExt*)> act) : act_(std::move(act)) {
        poll_.setInterval(5);
        poll_.callOnTimeout([this] {
            auto* box = qobject_cast<CMsgBoxExt*>(QApplication::activeModalWidget());
            // A box can be the active modal widget before it is visible. The poll then simply
            // tries again 5 ms later, so the action gets a box that is on screen.
            if (box == nullptr || !box->isVisible() || !act_) return;
            poll_.stop();
            // The action is moved to a local and the member cleared before the call. An action
            // that runs events itself, as some tests do with processEvents, therefore cannot be
            // started a second time, and Acted() is already true while it runs. The explicit
            // nullptr is needed because a moved-from std::function has an unspecified state.
            std::function<void(CMsgBoxExt*)> act = std::move(act_);
            act_ = nullptr;
            act(box);
        });
        poll_.start();
        guard_.setSingleShot(true);
        // The guard casts to QDialog, not CMsgBoxExt, so it ends whatever dialog is modal at that
        // moment. It counts five seconds from construction, not from the moment the box appears,
        // and keeps running after the action, which also covers an action that fails to close the
        // box.
        guard_.callOnTimeout([] {
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                box->done(-99);
            }
        });
        guard_.start(5000);
    }
    // Tests check this before they read what the action captured. If the guard ended the box
    // instead, those variables would still hold their starting values.
    bool Acted() const { return !act_; }

  private:
    // Declared before the timers, so it is destroyed after them and no timer can call into a dead
    // function.
    std::function<void(CMsgBoxExt*)> act_;
    QTimer poll_;
    QTimer guard_;
};

struct Button {
    std::string text;
    int id;
    // Lets EXPECT_EQ compare whole button lists, so caption, result and order are checked in one
    // step.
    bool operator==(const Button&) const = default;
};

// GoogleTest uses this to print a failed comparison as readable pairs, such as {&Ja, 6}-style
// entries, instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Button& button) {
    return out << '{' << button.text << ", " << button.id << '}';
}

// Copies captions and results out of the box, so the list can still be compared after the box is
// gone. Captions keep their mnemonic mark: "&Ja", not "Ja".
std::vector<Button> ButtonsOf(const CMsgBoxExt& box) {
    std::vector<Button> buttons;
    for (QPushButton* button : box.Buttons()) {
        buttons.push_back({button->text().toStdString(), box.ButtonResult(button)});
    }
    return buttons;
}

// ---- ShowMessageBox: the localized button lists, in German.

struct LocalizedRow {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    uint32_t style;
    // The expected buttons in the order shown. The test also takes its number of rounds from this
    // list.
    std::vector<Button> buttons;
};

void PrintTo(const LocalizedRow& row, std::ostream* out) {
    *out << row.name;
}

class ShowMessageBoxButtonsTest : public ::testing::TestWithParam<LocalizedRow> {};

TEST_P(ShowMessageBoxButtonsTest, ButtonsByTypeInTheUiLanguageAndEachGivesItsResult) {
    const LocalizedRow& row = GetParam();
    LanguageScope german(kLangGerman);
    // Every button in turn: the box shows the list, and the button pressed is the result.
    for (size_t pressed = 0; pressed < row.buttons.size(); ++pressed) {
        // Declared inside the loop, so every round starts empty and cannot pass on the values of
        // the round before. With YesNoCancel there are three rounds, pressing Ja, Nein and
        // Abbrechen in turn.
        std::vector<Button> shown;
        QString title;
        WhenShown act([&](CMsgBoxExt* box) {
            shown = ButtonsOf(*box);
            title = box->windowTitle();
            // If the box shows fewer buttons than expected, nothing is clicked. The guard then
            // ends the box with -99 and the comparisons below report the difference.
            if (pressed < box->Buttons().size()) {
                QTest::mouseClick(box->Buttons()[pressed], Qt::LeftButton);
            }
        });
        const int result = ShowMessageBox(nullptr, kIdsDeleteQuestion, row.style);
        ASSERT_TRUE(act.Acted());
        EXPECT_EQ(shown, row.buttons);
        EXPECT_EQ(title.toStdString(), "Quorvane File Cipher");
        EXPECT_EQ(result, row.buttons[pressed].id) << "button " << pressed;
    }
}

// Several rows differ from the set the box builds for the same number when it is made directly.
// CancelTryContinue is Retry, Cancel, Continue here but Cancel, Try Again, Continue there, and
// type 15 is a lone Retry here but a lone OK there.
INSTANTIATE_TEST_SUITE_P(
    German, ShowMessageBoxButtonsTest,
    ::testing::Values(
        LocalizedRow{"Ok", kMbOk, {{"OK", kIdOk}}},
        LocalizedRow{"OkCancel", kMbOkCancel, {{"OK", kIdOk}, {"Abbrechen", kIdCancel}}},
        LocalizedRow{"YesNoCancel",
                     kMbYesNoCancel | kMbIconQuestion,
                     {{"&Ja", kIdYes}, {"&Nein", kIdNo}, {"Abbrechen", kIdCancel}}},
        LocalizedRow{"YesNo", kMbYesNo, {{"&Ja", kIdYes}, {"&Nein", kIdNo}}},
        LocalizedRow{
            "RetryCancel", kMbRetryCancel, {{"&Wiederholen", kIdRetry}, {"Abbrechen", kIdCancel}}},
        LocalizedRow{
            "CancelTryContinue",
            kMbCancelTryContinue,
            {{"&Wiederholen", kIdRetry}, {"Abbrechen", kIdCancel}, {"Fortsetzen", kIdContinue}}},
        LocalizedRow{"RetryOnly", 15, {{"&Wiederholen", kIdRetry}}},
        // Not among the localized types: the box's own set, in English.
        LocalizedRow{"AbortRetryIgnoreOwnSet",
                     kMbAbortRetryIgnore,
                     {{"&Abort", kIdAbort}, {"&Retry", kIdRetry}, {"&Ignore", kIdIgnore}}}),
    [](const ::testing::TestParamInfo<LocalizedRow>& info) { return info.param.name; });

// ---- The box's own sets and the Esc rule of each type.

struct OwnSetRow {
    const char* name;
    uint32_t type;
    std::vector<int> ids;
    // True when Esc and the close box end the box with kIdCancel; false when both must leave it
    // open.
    bool escapeEnds;
};

void PrintTo(const OwnSetRow& row, std::ostream* out) {
    *out << row.name;
}

class OwnButtonSetTest : public ::testing::TestWithParam<OwnSetRow> {};

TEST_P(OwnButtonSetTest, ButtonsAndEscAndCloseBox) {
    const OwnSetRow& row = GetParam();
    for (const bool byCloseBox : {false, true}) {
        // Built directly, without ShowMessageBox and without a button list, so the type alone
        // decides the buttons.
        CMsgBoxExt box(nullptr, QStringLiteral("Title"), QStringLiteral("Text"), row.type);
        EXPECT_EQ(box.Type(), row.type);
        std::vector<int> ids;
        for (QPushButton* button : box.Buttons()) ids.push_back(box.ButtonResult(button));
        EXPECT_EQ(ids, row.ids);

        bool stayedOpen = false;
        WhenShown act([&](CMsgBoxExt* shown) {
            if (byCloseBox) {
                shown->close();
            } else {
                // Falls back to the box itself when no child has the focus, because QTest needs a
                // widget to send the key to.
                QTest::keyClick(shown->focusWidget() ? shown->focusWidget() : shown,
                                Qt::Key_Escape);
            }
            QCoreApplication::processEvents();
            // Read after the pending events have run, so that a close still in the queue counts. A
            // box that stayed open is then ended with its last button; otherwise DoModal would
            // wait for the guard.
            stayedOpen = shown->isVisible();
            if (stayedOpen) QTest::mouseClick(shown->Buttons().back(), Qt::LeftButton);
        });
        const int result = box.DoModal();
        ASSERT_TRUE(act.Acted());
        if (row.escapeEnds) {
            EXPECT_FALSE(stayedOpen) << byCloseBox;
            // The result is kIdCancel even when the set has no Cancel button. Type 0 shows only
            // OK, yet Esc returns kIdCancel and not kIdOk.
            EXPECT_EQ(result, kIdCancel) << byCloseBox;
        } else {
            EXPECT_TRUE(stayedOpen) << byCloseBox;
            // The result comes from the click on the last button: kIdIgnore for type 2 and kIdNo
            // for type 4. The title bar must not offer a close button that would do nothing.
            EXPECT_EQ(result, row.ids.back()) << byCloseBox;
            EXPECT_FALSE(box.windowFlags().testFlag(Qt::WindowCloseButtonHint));
        }
    }
}

// The two rows with false are those with several buttons and no Cancel among them, where Esc would
// have no clear answer. A lone OK, or any set with Cancel, can be ended.
INSTANTIATE_TEST_SUITE_P(
    Types, OwnButtonSetTest,
    ::testing::Values(
        OwnSetRow{"Ok", 0, {kIdOk}, true}, OwnSetRow{"OkCancel", 1, {kIdOk, kIdCancel}, true},
        OwnSetRow{"AbortRetryIgnore", 2, {kIdAbort, kIdRetry, kIdIgnore}, false},
        OwnSetRow{"YesNoCancel", 3, {kIdYes, kIdNo, kIdCancel}, true},
        OwnSetRow{"YesNo", 4, {kIdYes, kIdNo}, false},
        OwnSetRow{"RetryCancel", 5, {kIdRetry, kIdCancel}, true},
        OwnSetRow{"CancelTryContinue", 6, {kIdCancel, kIdTryAgain, kIdContinue}, true},
        OwnSetRow{"Seven", 7, {kIdOk}, true}, OwnSetRow{"Save", 10, {kIdSave, kIdCancel}, true},
        OwnSetRow{"SaveAllAndExit", 11, {kIdOk, kIdCancel}, true},
        OwnSetRow{"YesToAll", 12, {kIdYes, kIdYesToAll, kIdNo, kIdNoToAll, kIdCancel}, true},
        OwnSetRow{"Delete", 13, {kIdDelete, kIdCancel}, true},
        OwnSetRow{"CancelOnly", 14, {kIdCancel}, true}, OwnSetRow{"Fifteen", 15, {kIdOk}, true}),
    [](const ::testing::TestParamInfo<OwnSetRow>& info) { return info.param.name; });

TEST(MsgBoxTest, EscOnAYesNoQuestionReturnsCancel) {
    // ShowMessageBox gives Yes/No as a list of its own, which Esc and the close box may end;
    // the callers take the 2 as No.
    for (const bool byCloseBox : {false, true}) {
        WhenShown act([&](CMsgBoxExt* box) {
            // This is what separates the box from type 4 in the table above, which ignores Esc.
            // The given list replaces the type, and with it the type's Esc rule.
            EXPECT_EQ(box->Type(), CMsgBoxExt::kTypeGivenList);
            if (byCloseBox) {
                box->close();
            } else {
                QTest::keyClick(box->focusWidget(), Qt::Key_Escape);
            }
        });
        EXPECT_EQ(ShowMessageBox(nullptr, kIdsDeleteQuestion, kMbYesNo | kMbIconQuestion),
                  kIdCancel)
            << byCloseBox;
        EXPECT_TRUE(act.Acted());
    }
}

TEST(MsgBoxTest, DefaultButtonHasTheFocusAndEnterPressesIt) {
    struct Row {
        uint32_t style;
        int expected;
    };
    // Bits 8-11 choose the button, limited to the last one.
    const Row rows[] = {{kMbYesNoCancel, kIdYes},
                        {kMbYesNoCancel | kMbDefButton2, kIdNo},
                        {kMbYesNoCancel | kMbDefButton3, kIdCancel},
                        {kMbYesNo | 0x500, kIdNo},
                        {kMbOk | kMbDefButton3, kIdOk}};
    // The style 0x500 asks for button index 5, but Yes/No has only 0 and 1, so the last one, No,
    // is expected. In the same way kMbDefButton3 on a lone OK falls back to OK.
    for (const Row& row : rows) {
        int defaultId = 0;
        int focusedId = 0;
        WhenShown act([&](CMsgBoxExt* box) {
            QCoreApplication::processEvents();  // the default is applied again once shown
            for (QPushButton* button : box->Buttons()) {
                if (button->isDefault()) defaultId = box->ButtonResult(button);
            }
            // The default mark and the keyboard focus are separate in Qt, so both are recorded. If
            // they parted, Enter would press the focused button while another one looked like the
            // default.
            focusedId = box->ButtonResult(qobject_cast<QPushButton*>(box->focusWidget()));
            QTest::keyClick(box->focusWidget(), Qt::Key_Return);
        });
        const int result = ShowMessageBox(nullptr, kIdsDeleteQuestion, row.style);
        ASSERT_TRUE(act.Acted());
        EXPECT_EQ(defaultId, row.expected) << std::hex << row.style;
        EXPECT_EQ(focusedId, row.expected) << std::hex << row.style;
        EXPECT_EQ(result, row.expected) << std::hex << row.style;
    }
}

TEST(MsgBoxTest, StyleChoosesTheIconAndAddsHelpAndTopmost) {
    const std::pair<uint32_t, QStyle::StandardPixmap> icons[] = {
        {0x00, QStyle::SP_MessageBoxInformation},
        {kMbIconHand, QStyle::SP_MessageBoxCritical},
        {kMbIconQuestion, QStyle::SP_MessageBoxQuestion},
        {kMbIconExclamation, QStyle::SP_MessageBoxWarning},
        {kMbIconAsterisk, QStyle::SP_MessageBoxInformation},
        {0x50, QStyle::SP_MessageBoxInformation}};
    // The values 0x00 and 0x50 match none of the four named icon styles and must still give the
    // information icon, so a box has a picture for every style tried here.
    for (const auto& [bits, kind] : icons) {
        CMsgBoxExt box(nullptr, QStringLiteral("T"), QStringLiteral("x"), kMbOk | bits);
        EXPECT_EQ(box.IconKind(), kind) << std::hex << bits;
        EXPECT_FALSE(box.IconLabel()->pixmap().isNull());
    }

    // The counterpart to the next box: the same Yes/No without the extra bits has two buttons and
    // no stay-on-top flag, so the third button and the flag there come from kMbHelp and
    // kMbTopmost.
    CMsgBoxExt plain(nullptr, QStringLiteral("T"), QStringLiteral("x"), kMbYesNo);
    EXPECT_EQ(plain.Buttons().size(), 2u);
    EXPECT_FALSE(plain.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    CMsgBoxExt helped(nullptr, QStringLiteral("T"), QStringLiteral("x"),
                      kMbYesNo | kMbHelp | kMbTopmost);
    ASSERT_EQ(helped.Buttons().size(), 3u);
    EXPECT_EQ(helped.Buttons().back()->text(), QStringLiteral("&Help"));
    EXPECT_EQ(helped.ButtonResult(helped.Buttons().back()), kIdHelp);
    EXPECT_TRUE(helped.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // A box shows at most six buttons.
    CMsgBoxExt full(nullptr, QStringLiteral("T"), QStringLiteral("x"), 12 | kMbHelp);
    // Type 12 has five buttons, so Help is the sixth and just fits. The list of eight below is cut
    // to six.
    EXPECT_EQ(full.Buttons().size(), 6u);
    std::vector<MsgBoxButton> many(8, MsgBoxButton{QStringLiteral("B"), 100});
    CMsgBoxExt given(nullptr, QStringLiteral("T"), QStringLiteral("x"), kMbYesNo, many);
    EXPECT_EQ(given.Type(), CMsgBoxExt::kTypeGivenList);
    EXPECT_EQ(given.Buttons().size(), 6u);
}

TEST(MsgBoxTest, AnEmptyTitleTakesTheOwnersTitle) {
    // Declared first so that it outlives the boxes that were given it as owner.
    QWidget owner;
    owner.setWindowTitle(QStringLiteral("Owner window"));
    CMsgBoxExt owned(&owner, QString(), QStringLiteral("x"), kMbOk);
    EXPECT_EQ(owned.windowTitle(), QStringLiteral("Owner window"));
    CMsgBoxExt alone(nullptr, QString(), QStringLiteral("x"), kMbOk);
    // The title is chosen in this order: the one given, then the owner's, then this fixed text
    // when there is neither.
    EXPECT_EQ(alone.windowTitle(), QStringLiteral("VEVarari Message"));
    CMsgBoxExt titled(&owner, QStringLiteral("Given"), QStringLiteral("x"), kMbOk);
    EXPECT_EQ(titled.windowTitle(), QStringLiteral("Given"));
}

// ---- Layout.

QString Words(int count) {
    QStringList words;
    // Numbered words make each part of the text different, so a lost or repeated piece shows up in
    // a comparison. Words(3) is "word0 word1 word2".
    for (int i = 0; i < count; ++i) words << QStringLiteral("word%1").arg(i);
    return words.join(u' ');
}

TEST(MsgBoxLayoutTest, ALongMessageWrapsWithinHalfTheWorkArea) {
    CMsgBoxExt box(nullptr, QStringLiteral("T"), Words(300), kMbOkCancel);
    box.show();
    // The sizes are read after the events caused by show() have run, so the layout has settled.
    QCoreApplication::processEvents();
    const QRect area = CMsgBoxExt::WorkArea(&box);
    // Without a real work area the limits below would be zero and the upper bounds would prove
    // nothing.
    ASSERT_GT(area.width(), 0);
    EXPECT_EQ(box.TextLimit().width(), area.width() / 2);
    const QLabel* text = box.TextLabel();
    EXPECT_LE(text->width(), area.width() / 2);
    // Wrapping happens between words, so the label may end a little short of the limit; 100 pixels
    // are allowed for that.
    EXPECT_GT(text->width(), area.width() / 2 - 100);  // it did grow up to the limit
    EXPECT_GE(text->height(), 3 * text->fontMetrics().lineSpacing());  // wrapped
    EXPECT_LE(box.width(), area.width());
    // The whole text is in the label.
    EXPECT_EQ(text->text(), Words(300));

    // Buttons: one row below the text, centered, each caption with 34 pixels of room.
    const QRect textArea = box.TextArea()->geometry();
    // The starting values are the wrong way round on purpose, so the first button replaces both
    // and the loop ends with the outer edges of the whole row.
    int left = box.width();
    int right = 0;
    for (QPushButton* button : box.Buttons()) {
        EXPECT_GT(button->y(), textArea.bottom());
        EXPECT_EQ(button->y(), box.Buttons().front()->y());
        // The ampersand only marks the mnemonic and takes no room on screen, so it is removed
        // before measuring. text() returns a copy, so the button's own caption is unchanged.
        EXPECT_GE(button->width(),
                  button->fontMetrics().horizontalAdvance(button->text().remove(u'&')) +
                      CMsgBoxExt::kButtonPadding);
        left = std::min(left, button->x());
        right = std::max(right, button->x() + button->width());
    }
    // Compares the free space left and right of the row. In a box 400 wide with buttons from 120
    // to 281 the gaps are 120 and 119, which passes; two pixels allow for rounding.
    EXPECT_LE(std::abs(left - (box.width() - right)), 2);
    box.hide();
}

TEST(MsgBoxLayoutTest, AShortMessageKeepsItsWidthAndATallOneScrollsWithinTheLimit) {
    CMsgBoxExt small(nullptr, QStringLiteral("T"), QStringLiteral("Done."), kMbOk);
    // Measured without showing the box, so the label must already have its size once the box is
    // constructed.
    EXPECT_LT(small.TextLabel()->width(), small.TextLimit().width() / 2);

    QStringList lines;
    // Short lines with hard breaks make the text tall without making it wide, so only the height
    // limit is at work.
    for (int i = 0; i < 400; ++i) lines << QStringLiteral("line %1").arg(i);
    CMsgBoxExt tall(nullptr, QStringLiteral("T"), lines.join(u'\n'), kMbOk);
    tall.show();
    QCoreApplication::processEvents();
    const QRect area = CMsgBoxExt::WorkArea(&tall);
    // On a work area lower than kHeightReserve the difference would be negative, so the limit
    // never drops below one line of text.
    const int limit = std::max(area.height() - CMsgBoxExt::kHeightReserve,
                               tall.TextLabel()->fontMetrics().lineSpacing());
    EXPECT_EQ(tall.TextLimit().height(), limit);
    EXPECT_EQ(tall.TextArea()->height(), limit);
    // Nothing is cut off: the rest of the text scrolls.
    EXPECT_GT(tall.TextLabel()->height(), limit);
    // A maximum above zero means there is hidden text that the scroll bar can reach.
    EXPECT_GT(tall.TextArea()->verticalScrollBar()->maximum(), 0);
    tall.hide();
}

// ---- The error box and finished texts.

TEST(MsgBoxTest, ErrorBoxHasTheExclamationIconAndItsOwnOk) {
    LanguageScope english(kLangEnglish);
    std::vector<Button> shown;
    // A start value outside the icons the tests expect, so the check passes only if the action has
    // really read the box's icon.
    QStyle::StandardPixmap icon = QStyle::SP_CustomBase;
    QString text;
    QString title;
    WhenShown act([&](CMsgBoxExt* box) {
        shown = ButtonsOf(*box);
        icon = box->IconKind();
        text = box->TextLabel()->text();
        title = box->windowTitle();
        QTest::mouseClick(box->Buttons().front(), Qt::LeftButton);
    });
    ShowErrorBox(nullptr, kIdsPasswordInvalid);
    ASSERT_TRUE(act.Acted());
    EXPECT_EQ(shown, (std::vector<Button>{{"OK", kIdOk}}));  // not the string table's "Ok"
    EXPECT_EQ(icon, QStyle::SP_MessageBoxWarning);
    EXPECT_EQ(text.toStdString(), LoadResString(kIdsPasswordInvalid, kLangEnglish));
    EXPECT_EQ(title.toStdString(), "Quorvane File Cipher");

    // ShowMessageBox's own OK is the string table's.
    WhenShown plain([&](CMsgBoxExt* box) {
        // The first WhenShown is still alive here. Its poll has stopped, but its guard keeps
        // counting from the first box and would end this one too, so both boxes share its five
        // seconds.
        shown = ButtonsOf(*box);
        QTest::mouseClick(box->Buttons().front(), Qt::LeftButton);
    });
    EXPECT_EQ(ShowMessageBox(nullptr, kIdsPasswordInvalid, kMbOk), kIdOk);
    EXPECT_EQ(shown, (std::vector<Button>{{"Ok", kIdOk}}));
}

TEST(MsgBoxTest, AFinishedTextIsShownAsItStandsAndAnIdIsFormatted) {
    QString text;
    WhenShown finished([&](CMsgBoxExt* box) {
        text = box->TextLabel()->text();
        box->Buttons().front()->click();
    });
    // The percent signs must come through untouched. If this text were used as a format, %s and %d
    // would look for arguments that were not passed.
    ShowErrorBox(nullptr, std::string_view("Cannot open 100%s %d file"));
    ASSERT_TRUE(finished.Acted());
    EXPECT_EQ(text, QStringLiteral("Cannot open 100%s %d file"));

    // A string-table text with arguments (201 "%s (%d of %d)").
    LanguageScope english(kLangEnglish);
    WhenShown formatted([&](CMsgBoxExt* box) {
        text = box->TextLabel()->text();
        box->Buttons().front()->click();
    });
    // The arguments after the style fill the placeholders in order: "a.txt" for %s, then 2 and 3
    // for the two %d.
    EXPECT_EQ(ShowMessageBox(nullptr, 201, kMbOk, "a.txt", 2, 3), kIdOk);
    EXPECT_EQ(text, QStringLiteral("a.txt (2 of 3)"));
}

// ---- Keyboard and accessibility.

TEST(MsgBoxTest, TabReachesEveryButtonMnemonicsPressAndNamesAreAccessible) {
    LanguageScope german(kLangGerman);
    std::set<int> reached;
    std::vector<QString> names;
    WhenShown act([&](CMsgBoxExt* box) {
        box->activateWindow();
        // QApplication::focusWidget() follows the active window, so the Tab loop below would find
        // no button until the box is active.
        EXPECT_TRUE(QTest::qWaitForWindowActive(box));
        for (QPushButton* button : box->Buttons()) names.push_back(button->accessibleName());
        // For three buttons this makes 2 * 3 + 2 = 8 rounds, enough to go round more than once
        // even if other widgets take a stop. The focus is recorded before each Tab, so the first
        // button counts as well, and the set drops repeats.
        for (size_t i = 0; i < 2 * box->Buttons().size() + 2; ++i) {
            if (auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget())) {
                reached.insert(box->ButtonResult(button));
            }
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        // Alt+N: "&Nein" (a mnemonic clicks with a short animation).
        QTest::keyClick(box, Qt::Key_N, Qt::AltModifier);
        // If the mnemonic does nothing, the box is ended with -1, which the check for kIdNo below
        // then reports.
        if (!QTest::qWaitFor([&] { return !box->isVisible(); }, 2000)) box->done(-1);
    });
    const int result = ShowMessageBox(nullptr, kIdsDeleteQuestion, kMbYesNoCancel);
    ASSERT_TRUE(act.Acted());
    EXPECT_EQ(reached, (std::set<int>{kIdYes, kIdNo, kIdCancel}));
    // Accessible names carry no ampersand, so a screen reader gets "Ja" where the caption is
    // "&Ja".
    EXPECT_EQ(names, (std::vector<QString>{QStringLiteral("Ja"), QStringLiteral("Nein"),
                                           QStringLiteral("Abbrechen")}));
    EXPECT_EQ(result, kIdNo);
}

// ---- The About box.

TEST(AboutDialogTest, ShowsTheVersionTheNoticeAndTheIconAndEndsWithOkOrEsc) {
    LanguageScope english(kLangEnglish);
    QWidget owner;
    owner.setGeometry(100, 100, 400, 300);
    for (const bool byEsc : {false, true}) {
        CAboutDlg about(&owner);
        EXPECT_EQ(about.VersionLabel()->text(), QStringLiteral("VEVarari 7.2.1.0642"));
        EXPECT_EQ(about.RightsLabel()->text(), QStringLiteral("© Orvexa. All rights reserved."));
        EXPECT_FALSE(about.IconLabel()->pixmap().isNull());
        EXPECT_FALSE(about.OkButton()->accessibleName().isEmpty());
        EXPECT_TRUE(about.OkButton()->isDefault());
        // Queued before DoModal and run once its event loop starts. With the dialog as context
        // object, the timer is dropped when the dialog is destroyed.
        QTimer::singleShot(0, &about, [&] {
            if (byEsc) {
                QTest::keyClick(&about, Qt::Key_Escape);
            } else {
                QTest::mouseClick(about.OkButton(), Qt::LeftButton);
            }
        });
        // Ends a dialog that stays open. The timer is tied to this round's dialog, so the one left
        // from the first round cannot end the second.
        QTimer::singleShot(5000, &about, [&] { about.done(-99); });
        EXPECT_EQ(about.DoModal(), byEsc ? kIdCancel : kIdOk);
    }
    // The language is passed in, so the German notice is expected although the UI language is
    // English here.
    EXPECT_EQ(CAboutDlg::RightsNotice(kLangGerman),
              QStringLiteral("© Orvexa. Alle Rechte vorbehalten."));
}

}  // namespace

namespace {

// A button's mnemonic letter answers without Alt, in either case; a letter no button has
// does nothing.
TEST(MsgBoxTest, ASingleLetterPressesTheButtonOfItsMnemonic) {
    struct Row {
        uint32_t type;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        // Type 12 has both plain and to-all answers, so the to-all buttons answer to T and L here,
        // not to Y and N.
        int expected;
    };
    const Row rows[] = {{kMbYesNo, Qt::Key_Y, Qt::NoModifier, kIdYes},
                        {kMbYesNo, Qt::Key_N, Qt::ShiftModifier, kIdNo},
                        {12, Qt::Key_T, Qt::NoModifier, kIdYesToAll},
                        {12, Qt::Key_L, Qt::NoModifier, kIdNoToAll},
                        {13, Qt::Key_D, Qt::NoModifier, kIdDelete}};
    for (const Row& row : rows) {
        WhenShown act([&](CMsgBoxExt* box) {
            // Pressed first, while the box must still be open afterwards for the real letter. Had
            // Q ended the box, DoModal would return something other than the expected result.
            QTest::keyClick(box->focusWidget(), Qt::Key_Q);  // no button has Q
            EXPECT_TRUE(box->isVisible());
            QTest::keyClick(box->focusWidget(), row.key, row.modifiers);
        });
        // Made directly, so its captions are the box's own English ones and the letters do not
        // depend on the UI language.
        CMsgBoxExt box(nullptr, QStringLiteral("t"), QStringLiteral("question"), row.type);
        EXPECT_EQ(box.DoModal(), row.expected) << row.type << " " << row.key;
        EXPECT_TRUE(act.Acted());
    }
}

}  // namespace
