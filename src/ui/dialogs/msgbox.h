// The program's message box: a modal dialog with a text, an icon chosen by the style, and a row
// of buttons chosen by the style's button type or given as a list. ShowMessageBox shows a
// string-table text (or a finished text) titled with the program title and with the buttons
// in the user-interface language; ShowErrorBox shows an error with the exclamation icon and
// one OK button. Everything here runs on the user-interface thread; RunOnUiThread carries a
// worker thread's question there.
#pragma once

#include <QDialog>
#include <QSize>
#include <QString>
#include <QStyle>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winformat.h"
#include "session/user_interface.h"

class QLabel;
class QPushButton;
class QScrollArea;

// One button of a message box: its caption (with its mnemonic) and the result it gives.
struct MsgBoxButton {
    QString text;
    int id = 0;
};

// Results of the box's own button sets beyond the usual dialog results.
constexpr int kIdSave = 20;
constexpr int kIdYesToAll = 21;
constexpr int kIdNoToAll = 22;
constexpr int kIdDelete = 23;
constexpr int kIdHelp = 9;

// Style bits beyond those of session/user_interface.h.
constexpr uint32_t kMbHelp = 0x4000;
constexpr uint32_t kMbTopmost = 0x40000;
constexpr uint32_t kMbHelpMask = 0xF000;

class CMsgBoxExt : public QDialog {
    Q_OBJECT

  public:
    // The button type that uses the given button list.
    static constexpr uint32_t kTypeGivenList = 9;
    // The largest number of buttons a box shows.
    static constexpr int kMaxButtons = 6;
    // The room a button keeps beside its caption.
    static constexpr int kButtonPadding = 34;
    // What the text area leaves free of the work area's height.
    static constexpr int kHeightReserve = 400;

    // A box over owner. An empty title takes the owner's window title; a non-empty button
    // list replaces the style's button type (type 9).
    CMsgBoxExt(QWidget* owner, const QString& title, const QString& text, uint32_t style,
               std::vector<MsgBoxButton> buttons = {});
    ~CMsgBoxExt() override;

    // Runs the box modally; the result of the pressed button, kIdCancel for Esc or the close
    // box where the button type allows them.
    int DoModal();

    // The buttons of a button type, left to right (the "OK" set for an unknown type).
    static std::vector<MsgBoxButton> ButtonsOfType(uint32_t type);
    // Whether Esc and the close box may end a box of the type.
    static bool EscapeAllowed(uint32_t type);
    // The work area the box is laid out in: the owner's screen, else the primary screen.
    static QRect WorkArea(const QWidget* owner);

    // The box's parts, for the window and its tests.
    uint32_t Type() const { return type_; }
    const std::vector<QPushButton*>& Buttons() const { return buttons_; }
    int ButtonResult(const QPushButton* button) const;
    QPushButton* DefaultButton() const { return defaultButton_; }
    QLabel* TextLabel() const { return text_; }
    QLabel* IconLabel() const { return icon_; }
    QStyle::StandardPixmap IconKind() const { return iconKind_; }
    // The frame the text sits in: as large as the text, within TextLimit (a taller text
    // scrolls inside it).
    QScrollArea* TextArea() const { return textArea_; }
    // The largest text area: half the work area's width, the work area's height less
    // kHeightReserve (at least one line).
    QSize TextLimit() const;

    // The button whose mnemonic letter (after the '&' of its caption) is key, compared
    // ignoring case; null when none has it.
    QPushButton* ButtonOfLetter(const QString& key) const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // A button's mnemonic letter answers without Alt (Y for "&Yes"), as message boxes do.
    void keyPressEvent(QKeyEvent* event) override;

  public Q_SLOTS:
    void reject() override;

  private:
    void LayOut(QWidget* owner);
    void ApplyDefaultButton();

    uint32_t style_;
    uint32_t type_;
    std::vector<MsgBoxButton> specs_;
    std::vector<QPushButton*> buttons_;
    QPushButton* defaultButton_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* text_ = nullptr;
    QScrollArea* textArea_ = nullptr;
    QStyle::StandardPixmap iconKind_ = QStyle::SP_MessageBoxInformation;
};

// The owner a box gets: the given widget's window, else the application's main window, else
// the active window (may be null).
QWidget* MessageBoxOwner(QWidget* owner);

// The localized button list ShowMessageBox uses for a style's button type (169 "&Yes",
// 170 "&No", 171 "Cancel", 172 "&Retry", 173 "Ok", 211 "Continue" in the UI language); empty
// for the types it leaves to the box's own button sets.
std::vector<MsgBoxButton> LocalizedButtonsOfType(uint32_t type, uint16_t language);

// A finished text, shown as it stands, titled with the program title (string 131) and with
// localized buttons. Returns the pressed button's result.
int ShowMessageBox(QWidget* owner, std::string_view text, uint32_t style);
// The string-table entry textId in the UI language formatted with args.
int ShowMessageBoxV(QWidget* owner, uint32_t textId, uint32_t style,
                    std::span<const zkplat::FmtArg> args);

template <class... A>
int ShowMessageBox(QWidget* owner, uint32_t textId, uint32_t style, const A&... args) {
    const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
    return ShowMessageBoxV(owner, textId, style, std::span(list, sizeof...(A)));
}

// The error box: text and title as above, the exclamation icon and the box's own "OK".
void ShowErrorBox(QWidget* owner, std::string_view text);
void ShowErrorBoxV(QWidget* owner, uint32_t textId, std::span<const zkplat::FmtArg> args);

template <class... A>
void ShowErrorBox(QWidget* owner, uint32_t textId, const A&... args) {
    const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
    ShowErrorBoxV(owner, textId, std::span(list, sizeof...(A)));
}

// Calls of worker threads into the user-interface thread (their questions and dialogs).
// The worker posts its call and waits for the answer; the user-interface thread runs posted
// calls from its event loop. While the user-interface thread waits for a worker to end
// (WaitForWorker), it refuses every posted call instead of running it, so a worker that asks
// a question while it is being cancelled gets its refusal at once and no thread ever waits
// for the other.
//
// Runs fn on the user-interface thread and waits for it (at once when called there). False,
// with fn not run, when the call was refused: the caller then answers as its box or dialog
// does on Cancel.
bool RunOnUiThread(const std::function<void()>& fn);
// On the user-interface thread: returns once ended() holds, refusing the calls that workers
// post meanwhile (called with a worker that may still ask).
void WaitForWorker(const std::function<bool()>& ended);
// While a progress run is being cancelled (from its Cancel until its worker has ended),
// posted calls are refused too, also those its dialog's event loop would still run.
void BeginRefusingWorkerCalls();
void EndRefusingWorkerCalls();
// The answer of a question box that was refused: No for a Yes/No box, Cancel otherwise.
int RefusedAnswer(uint32_t style);
