#include "ui/dialogs/msgbox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/app_module.h"
#include "app/strings.h"

namespace {

constexpr uint32_t kIdsYes = 169;
constexpr uint32_t kIdsNo = 170;
constexpr uint32_t kIdsCancel = 171;
constexpr uint32_t kIdsRetry = 172;
constexpr uint32_t kIdsOk = 173;
constexpr uint32_t kIdsContinue = 211;

// The title of a box that has neither a title nor an owner to take one from.
constexpr const char* kDefaultTitle = "VEVarari Message";
// The icon of a box gets this many pixels square.
constexpr int kIconSize = 32;

// A caption without its mnemonic marks, for measuring and for accessible names.
QString PlainCaption(const QString& caption) {
    QString plain;
    plain.reserve(caption.size());
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == u'&' && i + 1 < caption.size()) {
            ++i;  // "&&" stands for one ampersand, "&x" for x
        }
        plain.append(caption[i]);
    }
    return plain;
}

QString Res(uint32_t id, uint16_t language) {
    return QString::fromStdString(LoadResString(id, language));
}

}  // namespace

CMsgBoxExt::CMsgBoxExt(QWidget* owner, const QString& title, const QString& text, uint32_t style,
                       std::vector<MsgBoxButton> buttons)
    : QDialog(owner),
      style_(style),
      type_(buttons.empty() ? style & kMbTypeMask : kTypeGivenList),
      specs_(std::move(buttons)) {
    setObjectName(QStringLiteral("CMsgBoxExt"));
    QString caption = title;
    if (caption.isEmpty() && owner != nullptr) caption = owner->window()->windowTitle();
    if (caption.isEmpty()) caption = QString::fromLatin1(kDefaultTitle);
    setWindowTitle(caption);
    setAccessibleName(caption);
    setAccessibleDescription(text);

    if (type_ != kTypeGivenList) specs_ = ButtonsOfType(type_);
    if ((style_ & kMbHelpMask) == kMbHelp) specs_.push_back({QStringLiteral("&Help"), kIdHelp});
    if (specs_.size() > static_cast<size_t>(kMaxButtons)) specs_.resize(kMaxButtons);

    Qt::WindowFlags flags = windowFlags();
    flags &= ~Qt::WindowContextHelpButtonHint;
    if (!EscapeAllowed(type_)) flags &= ~Qt::WindowCloseButtonHint;
    if ((style_ & kMbTopmost) != 0) flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);

    switch (style_ & kMbIconMask) {
        case kMbIconHand:
            iconKind_ = QStyle::SP_MessageBoxCritical;
            break;
        case kMbIconQuestion:
            iconKind_ = QStyle::SP_MessageBoxQuestion;
            break;
        case kMbIconExclamation:
            iconKind_ = QStyle::SP_MessageBoxWarning;
            break;
        default:
            iconKind_ = QStyle::SP_MessageBoxInformation;
            break;
    }
    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("icon"));
    icon_->setPixmap(
        QWidget::style()->standardIcon(iconKind_, nullptr, this).pixmap(kIconSize, kIconSize));
    icon_->setFixedSize(kIconSize, kIconSize);
    icon_->setAccessibleName(QStringLiteral("Icon"));

    text_ = new QLabel(text, this);
    text_->setObjectName(QStringLiteral("text"));
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Selectable, so the message can be copied and read by keyboard; the buttons still take
    // the first focus.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setFocusPolicy(Qt::TabFocus);

    for (const MsgBoxButton& spec : specs_) {
        auto* button = new QPushButton(spec.text, this);
        button->setObjectName(QStringLiteral("button%1").arg(spec.id));
        button->setAccessibleName(PlainCaption(spec.text));
        button->setAutoDefault(true);
        const int id = spec.id;
        connect(button, &QPushButton::clicked, this, [this, id] { done(id); });
        buttons_.push_back(button);
    }
    LayOut(owner);

    if (!buttons_.empty()) {
        const size_t wanted = (style_ & kMbDefButtonMask) >> 8;
        defaultButton_ = buttons_[std::min(wanted, buttons_.size() - 1)];
    }
    ApplyDefaultButton();
}

CMsgBoxExt::~CMsgBoxExt() = default;

QPushButton* CMsgBoxExt::ButtonOfLetter(const QString& key) const {
    if (key.size() != 1 || !key[0].isLetterOrNumber()) return nullptr;
    for (size_t i = 0; i < buttons_.size() && i < specs_.size(); ++i) {
        const QString& caption = specs_[i].text;
        for (qsizetype at = caption.indexOf(u'&'); at >= 0 && at + 1 < caption.size();
             at = caption.indexOf(u'&', at + 2)) {
            if (caption[at + 1] == u'&') continue;  // a literal ampersand
            if (caption[at + 1].toCaseFolded() == key[0].toCaseFolded()) return buttons_[i];
            break;
        }
    }
    return nullptr;
}

void CMsgBoxExt::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods =
        event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    // The selectable text keeps its own keys (Ctrl+C copies it).
    if (mods == Qt::NoModifier) {
        if (QPushButton* button = ButtonOfLetter(event->text()); button && button->isVisible()) {
            button->animateClick();
            event->accept();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

int CMsgBoxExt::DoModal() {
    return exec();
}

std::vector<MsgBoxButton> CMsgBoxExt::ButtonsOfType(uint32_t type) {
    const MsgBoxButton ok{QStringLiteral("OK"), kIdOk};
    const MsgBoxButton cancel{QStringLiteral("Cancel"), kIdCancel};
    const MsgBoxButton yes{QStringLiteral("&Yes"), kIdYes};
    const MsgBoxButton no{QStringLiteral("&No"), kIdNo};
    const MsgBoxButton retry{QStringLiteral("&Retry"), kIdRetry};
    switch (type) {
        case 1:
            return {ok, cancel};
        case 2:
            return {{QStringLiteral("&Abort"), kIdAbort},
                    retry,
                    {QStringLiteral("&Ignore"), kIdIgnore}};
        case 3:
            return {yes, no, cancel};
        case 4:
            return {yes, no};
        case 5:
            return {retry, cancel};
        case 6:
            return {cancel,
                    {QStringLiteral("&Try Again"), kIdTryAgain},
                    {QStringLiteral("&Continue"), kIdContinue}};
        case kTypeGivenList:
            return {};
        case 10:
            return {{QStringLiteral("&Save"), kIdSave}, cancel};
        case 11:
            return {{QStringLiteral("&Save All and Exit Application"), kIdOk}, cancel};
        case 12:
            return {yes,
                    {QStringLiteral("Yes &to All"), kIdYesToAll},
                    no,
                    {QStringLiteral("No to A&ll"), kIdNoToAll},
                    cancel};
        case 13:
            return {{QStringLiteral("&Delete"), kIdDelete}, cancel};
        case 14:
            return {cancel};
        default:  // 0, 7, 8, 15 and anything unknown
            return {ok};
    }
}

bool CMsgBoxExt::EscapeAllowed(uint32_t type) {
    return type != kMbAbortRetryIgnore && type != kMbYesNo;
}

QRect CMsgBoxExt::WorkArea(const QWidget* owner) {
    QScreen* screen = owner != nullptr ? owner->screen() : nullptr;
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return QRect(0, 0, 1024, 768);
    return screen->availableGeometry();
}

int CMsgBoxExt::ButtonResult(const QPushButton* button) const {
    for (size_t i = 0; i < buttons_.size(); ++i) {
        if (buttons_[i] == button) return specs_[i].id;
    }
    return 0;
}

QSize CMsgBoxExt::TextLimit() const {
    const QRect area = WorkArea(parentWidget());
    const int lineHeight = text_->fontMetrics().lineSpacing();
    return QSize(std::max(area.width() / 2, 1),
                 std::max(area.height() - kHeightReserve, lineHeight));
}

void CMsgBoxExt::LayOut(QWidget* owner) {
    const QSize limit = TextLimit();
    // The text's size when wrapped at the width limit.
    const QFontMetrics metrics = text_->fontMetrics();
    const QRect measured =
        metrics.boundingRect(QRect(0, 0, limit.width(), 1 << 20),
                             Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text_->text());
    const int textWidth = std::min(std::max(measured.width(), 1), limit.width());
    text_->setFixedSize(textWidth, std::max(text_->heightForWidth(textWidth), measured.height()));

    // The text area holds the whole text; a text taller than the limit scrolls inside it, so
    // nothing of the message is cut off.
    textArea_ = new QScrollArea(this);
    textArea_->setObjectName(QStringLiteral("textArea"));
    textArea_->setFrameShape(QFrame::NoFrame);
    textArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textArea_->setWidget(text_);
    textArea_->setWidgetResizable(false);
    textArea_->setFocusPolicy(Qt::NoFocus);
    const int shownHeight = std::min(text_->height(), limit.height());
    const int scrollWidth =
        text_->height() > limit.height() ? textArea_->verticalScrollBar()->sizeHint().width() : 0;
    textArea_->setFixedSize(text_->width() + scrollWidth, shownHeight);

    auto* top = new QHBoxLayout;
    top->addWidget(icon_, 0, Qt::AlignTop);
    top->addSpacing(9);
    top->addWidget(textArea_, 1);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (QPushButton* button : buttons_) {
        const int captionWidth =
            button->fontMetrics().horizontalAdvance(PlainCaption(button->text()));
        button->setMinimumWidth(
            std::max(button->sizeHint().width(), captionWidth + kButtonPadding));
        row->addWidget(button);
    }
    row->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addSpacing(10);
    layout->addLayout(row);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    adjustSize();

    // Centered over the owner, else over the work area.
    const QRect area = WorkArea(owner);
    const QRect over = owner != nullptr ? owner->window()->frameGeometry() : area;
    QPoint origin = over.center() - QPoint(width() / 2, height() / 2);
    origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - width())));
    origin.setY(std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    move(origin);
}

void CMsgBoxExt::ApplyDefaultButton() {
    if (defaultButton_ == nullptr) return;
    defaultButton_->setDefault(true);
    defaultButton_->setFocus(Qt::OtherFocusReason);
}

void CMsgBoxExt::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Once the dialog has finished showing (which may move the focus), the default button is
    // applied again.
    QMetaObject::invokeMethod(this, &CMsgBoxExt::ApplyDefaultButton, Qt::QueuedConnection);
    ApplyDefaultButton();
}

void CMsgBoxExt::closeEvent(QCloseEvent* event) {
    if (!EscapeAllowed(type_)) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void CMsgBoxExt::reject() {
    // Esc and the close box end the box with Cancel, unless its type refuses them.
    if (EscapeAllowed(type_)) done(kIdCancel);
}

QWidget* MessageBoxOwner(QWidget* owner) {
    if (owner != nullptr) return owner->window();
    // The main frame is a QMainWindow as its first base, so the pointer is its QWidget too.
    if (theApp.mainWindow != nullptr) return static_cast<QWidget*>(theApp.mainWindow);
    return QApplication::activeWindow();
}

std::vector<MsgBoxButton> LocalizedButtonsOfType(uint32_t type, uint16_t language) {
    const MsgBoxButton ok{Res(kIdsOk, language), kIdOk};
    const MsgBoxButton cancel{Res(kIdsCancel, language), kIdCancel};
    const MsgBoxButton yes{Res(kIdsYes, language), kIdYes};
    const MsgBoxButton no{Res(kIdsNo, language), kIdNo};
    const MsgBoxButton retry{Res(kIdsRetry, language), kIdRetry};
    switch (type) {
        case kMbOk:
            return {ok};
        case kMbOkCancel:
            return {ok, cancel};
        case kMbYesNoCancel:
            return {yes, no, cancel};
        case kMbYesNo:
            return {yes, no};
        case kMbRetryCancel:
            return {retry, cancel};
        case kMbCancelTryContinue:
            return {retry, cancel, {Res(kIdsContinue, language), kIdContinue}};
        case 15:
            return {retry};
        default:
            return {};
    }
}

int ShowMessageBox(QWidget* owner, std::string_view text, uint32_t style) {
    const uint16_t language = theApp.uiLanguage;
    std::vector<MsgBoxButton> buttons = LocalizedButtonsOfType(style & kMbTypeMask, language);
    // With a button list only the icon and default-button bits go on; without one the style
    // goes on unchanged and the box uses its own button set.
    const uint32_t passed = buttons.empty() ? style : (style & (kMbIconMask | kMbDefButtonMask));
    CMsgBoxExt box(MessageBoxOwner(owner), Res(kIdsProgramTitle, language),
                   QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), passed,
                   std::move(buttons));
    return box.DoModal();
}

int ShowMessageBoxV(QWidget* owner, uint32_t textId, uint32_t style,
                    std::span<const zkplat::FmtArg> args) {
    const std::string text = zkplat::WinFormatV(LoadResString(textId, theApp.uiLanguage), args);
    return ShowMessageBox(owner, std::string_view(text), style);
}

void ShowErrorBox(QWidget* owner, std::string_view text) {
    CMsgBoxExt box(MessageBoxOwner(owner), Res(kIdsProgramTitle, theApp.uiLanguage),
                   QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                   kMbOk | kMbIconExclamation);
    box.DoModal();
}

void ShowErrorBoxV(QWidget* owner, uint32_t textId, std::span<const zkplat::FmtArg> args) {
    const std::string text = zkplat::WinFormatV(LoadResString(textId, theApp.uiLanguage), args);
    ShowErrorBox(owner, std::string_view(text));
}

// ---- Calls from worker threads ---------------------------------------------------------

namespace {

struct PostedCall {
    const std::function<void()>* fn = nullptr;
    bool done = false;
    bool ran = false;
};

std::mutex callLock;
std::condition_variable callDone;
std::deque<PostedCall*> postedCalls;
// How many WaitForWorker calls and cancelled progress runs are in progress on the
// user-interface thread: while there is one, posted calls are refused.
int refusing = 0;

bool OnUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

// Under callLock: every call still queued gets its refusal.
void RefusePostedCalls() {
    for (PostedCall* call : postedCalls) call->done = true;
    postedCalls.clear();
    callDone.notify_all();
}

// One posted call per queued event, so that the calls keep their order among the other
// events workers post (a Cancel posted before a question is handled before it).
void RunPostedCall() {
    PostedCall* call = nullptr;
    {
        std::lock_guard guard(callLock);
        if (postedCalls.empty()) return;  // refused meanwhile
        call = postedCalls.front();
        postedCalls.pop_front();
        if (refusing > 0) {
            call->done = true;
            callDone.notify_all();
            return;
        }
    }
    (*call->fn)();
    std::lock_guard guard(callLock);
    call->ran = true;
    call->done = true;
    callDone.notify_all();
}

}  // namespace

bool RunOnUiThread(const std::function<void()>& fn) {
    if (OnUiThread()) {
        fn();
        return true;
    }
    PostedCall call;
    call.fn = &fn;
    {
        std::lock_guard guard(callLock);
        if (refusing > 0) return false;
        postedCalls.push_back(&call);
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), &RunPostedCall, Qt::QueuedConnection);
    std::unique_lock wait(callLock);
    callDone.wait(wait, [&] { return call.done; });
    return call.ran;
}

void WaitForWorker(const std::function<bool()>& ended) {
    std::unique_lock wait(callLock);
    ++refusing;
    RefusePostedCalls();
    while (!ended()) {
        // The worker's end is not signalled here: look again every few milliseconds.
        callDone.wait_for(wait, std::chrono::milliseconds(5));
        RefusePostedCalls();
    }
    --refusing;
}

void BeginRefusingWorkerCalls() {
    std::lock_guard guard(callLock);
    ++refusing;
    RefusePostedCalls();
}

void EndRefusingWorkerCalls() {
    std::lock_guard guard(callLock);
    --refusing;
}

int RefusedAnswer(uint32_t style) {
    return (style & kMbTypeMask) == kMbYesNo ? kIdNo : kIdCancel;
}
