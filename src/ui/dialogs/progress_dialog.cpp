#include "ui/dialogs/progress_dialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/app_module.h"
#include "app/strings.h"
#include "ui/dialogs/msgbox.h"
#include "ui/ui_string_ids.h"

namespace {

constexpr uint32_t kIdsCancel = 171;
// The title the dialog keeps when it is given none.
constexpr const char* kDefaultTitle = "Working...";
// The width of the file text and the bar.
constexpr int kContentWidth = 360;

// The dialogs in their modal runs, the innermost last.
std::vector<QPointer<CProgressDialog>>& OpenDialogs() {
    static std::vector<QPointer<CProgressDialog>> dialogs;
    return dialogs;
}

}  // namespace

CProgressDialog::CProgressDialog(QWidget* owner, uint32_t count, const QString& title)
    : QDialog(owner), count_(count) {
    setObjectName(QStringLiteral("CProgressDialog"));
    setWindowTitle(title.isEmpty() ? QString::fromLatin1(kDefaultTitle) : title);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setModal(true);
    format_ = QString::fromStdString(LoadResString(kIdsProgressFormat, theApp.uiLanguage));

    file_ = new QLabel(this);
    file_->setObjectName(QStringLiteral("currentFile"));
    file_->setTextFormat(Qt::PlainText);
    file_->setFixedWidth(kContentWidth);
    file_->setMinimumHeight(file_->fontMetrics().lineSpacing() * 2);
    file_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("progress"));
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    bar_->setFixedWidth(kContentWidth);
    bar_->setAccessibleName(
        QString::fromStdString(LoadResString(kIdsProgressName, theApp.uiLanguage)));

    cancel_ =
        new QPushButton(QString::fromStdString(LoadResString(kIdsCancel, theApp.uiLanguage)), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    cancel_->setAccessibleName(cancel_->text().remove(u'&'));
    cancel_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, &CProgressDialog::reject);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(file_);
    layout->addWidget(bar_);
    layout->addLayout(row);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    adjustSize();

    // Centered over the owner's window.
    if (owner != nullptr) {
        const QRect over = owner->window()->frameGeometry();
        move(over.center() - QPoint(width() / 2, height() / 2));
    }
}

CProgressDialog::~CProgressDialog() = default;

int CProgressDialog::RunModal(IProgressJob& job) {
    job_ = &job;
    started_ = false;
    closed_ = false;
    OpenDialogs().push_back(this);
    const int result = exec() == kIdOk ? kIdOk : kIdCancel;
    std::erase(OpenDialogs(), QPointer<CProgressDialog>(this));
    closed_ = true;
    if (refusing_) {
        // The caller waits for the worker from here (WaitForWorker refuses its calls).
        refusing_ = false;
        EndRefusingWorkerCalls();
    }
    job_ = nullptr;
    // From here the job reports nothing to this dialog; with a cancel its worker sees the run
    // as cancelled.
    job.Close(result != kIdOk);
    return result;
}

size_t CProgressDialog::OpenCount() {
    return OpenDialogs().size();
}

void CProgressDialog::CancelOpenedSince(size_t count) {
    const std::vector<QPointer<CProgressDialog>> dialogs = OpenDialogs();
    for (size_t i = count; i < dialogs.size(); ++i) {
        if (dialogs[i] != nullptr && !dialogs[i]->closed_) dialogs[i]->reject();
    }
}

int CProgressDialog::StartPositionFor(uint32_t index, uint32_t count) {
    if (count == 0) return 0;
    const uint64_t position = uint64_t{100 / count} * index;
    return static_cast<int>(std::min<uint64_t>(position, 100));
}

int CProgressDialog::PositionFor(uint64_t done, uint64_t total, uint32_t index, uint32_t count) {
    if (total == 0 || count == 0) return -1;
    const double slice = static_cast<double>(100 / count);
    const double position =
        std::trunc(static_cast<double>(done) * slice / static_cast<double>(total)) +
        slice * static_cast<double>(index);
    return static_cast<int>(std::clamp(position, 0.0, 100.0));
}

uint32_t CProgressDialog::ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                                          uint32_t doneHigh, const char* /*name*/) {
    if (cancelled_.load()) return 1;
    const uint64_t total = (uint64_t{totalHigh} << 32) | totalLow;
    const uint64_t done = (uint64_t{doneHigh} << 32) | doneLow;
    uint32_t index = 0;
    {
        std::lock_guard guard(lock_);
        index = index_;
    }
    const int position = PositionFor(done, total, index, count_);
    if (position >= 0) {
        QMetaObject::invokeMethod(
            this, [this, position] { OnPosition(position); }, Qt::QueuedConnection);
    }
    return 0;
}

void CProgressDialog::SetCurrentFile(const std::string& name, uint32_t index) {
    {
        std::lock_guard guard(lock_);
        index_ = index;
        name_ = name;
    }
    QMetaObject::invokeMethod(this, &CProgressDialog::OnCurrentFile, Qt::QueuedConnection);
}

void CProgressDialog::OnCurrentFile() {
    if (closed_) return;
    uint32_t index = 0;
    std::string name;
    {
        std::lock_guard guard(lock_);
        index = index_;
        name = name_;
    }
    // A run without a file count has no "n of m" to show.
    const std::string text =
        format_.isEmpty() || count_ == 0
            ? name
            : zkplat::WinFormat(format_.toStdString(), name, index + 1, count_);
    text_ = QString::fromStdString(text);
    // A long path is shortened in its middle; the whole text stays in the tooltip and the
    // accessible name.
    file_->setText(file_->fontMetrics().elidedText(text_, Qt::ElideMiddle, file_->width()));
    file_->setToolTip(text_);
    file_->setAccessibleName(text_);
    bar_->setValue(StartPositionFor(index, count_));
}

void CProgressDialog::OnPosition(int position) {
    if (closed_) return;
    bar_->setValue(position);
}

void CProgressDialog::OnFinished() {
    if (closed_ || !isVisible()) return;
    done(kIdOk);
}

void CProgressDialog::reject() {
    // Cancel, Esc and the close box: the engine stops at its next progress call, the worker
    // learns it when the job is closed.
    cancelled_.store(true);
    // A question the worker asks from now on is answered with its refusal, also one already
    // queued that this dialog's loop would still run before it returns.
    if (!refusing_ && job_ != nullptr) {
        refusing_ = true;
        BeginRefusingWorkerCalls();
    }
    done(kIdCancel);
}

void CProgressDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The job starts once the dialog is up and its modal loop runs.
    if (!started_ && job_ != nullptr) {
        started_ = true;
        QMetaObject::invokeMethod(this, &CProgressDialog::StartJob, Qt::QueuedConnection);
    }
}

void CProgressDialog::StartJob() {
    if (closed_ || job_ == nullptr) return;
    job_->Start(*this, [this] {
        QMetaObject::invokeMethod(this, &CProgressDialog::OnFinished, Qt::QueuedConnection);
    });
}

int RunProgressDialog(QWidget* owner, IProgressJob& job, uint32_t titleId, uint32_t count) {
    CProgressDialog dialog(owner, count,
                           QString::fromStdString(LoadResString(titleId, theApp.uiLanguage)));
    return dialog.RunModal(job);
}
