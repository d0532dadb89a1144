#include "ui/frame/status_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QSizePolicy>
#include <algorithm>

CMPSBarWithProgress::CMPSBarWithProgress(QWidget* parent) : QStatusBar(parent) {
    // Every pane is a permanent widget: a temporary message never covers them.
    folderPane_ = new QLabel(this);
    folderPane_->setObjectName(QStringLiteral("pane0"));
    // The folder text never widens the window; it is cut at the pane's edge.
    folderPane_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    folderPane_->setMinimumWidth(1);
    addPermanentWidget(folderPane_, 1);

    activityPane_ = new QLabel(this);
    activityPane_->setObjectName(QStringLiteral("pane1"));
    activityPane_->setFixedWidth(kPaneWidth + kPaneGap);
    addPermanentWidget(activityPane_);

    QWidget* progressPane = new QWidget(this);
    progressPane->setObjectName(QStringLiteral("pane2"));
    progressPane->setFixedWidth(kPaneWidth + kPaneGap);
    auto* layout = new QHBoxLayout(progressPane);
    layout->setContentsMargins(0, 0, kPaneGap, 0);
    layout->setSpacing(0);
    progress_ = new QProgressBar(progressPane);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setVisible(false);
    layout->addWidget(progress_);
    addPermanentWidget(progressPane);

    QWidget* lastPane = new QWidget(this);
    lastPane->setObjectName(QStringLiteral("pane3"));
    lastPane->setFixedWidth(kPaneGap);
    addPermanentWidget(lastPane);

    panes_ = {folderPane_, activityPane_, progressPane, lastPane};

    // No simple mode: a temporary message is dropped as soon as it is set.
    connect(this, &QStatusBar::messageChanged, this, [this](const QString& message) {
        if (!message.isEmpty()) clearMessage();
    });
}

CMPSBarWithProgress::~CMPSBarWithProgress() {
    if (progress_ != nullptr) progress_->hide();
}

int CMPSBarWithProgress::PaneIndexFromId(int id) {
    for (int i = 0; i < kPaneCount; ++i) {
        if (kPaneIds[static_cast<size_t>(i)] == id) return i;
    }
    return -1;
}

bool CMPSBarWithProgress::SetPaneText(int index, const QString& text) {
    if (index == 0) {
        folderPane_->setText(text);
        folderPane_->setToolTip(text);
        return true;
    }
    if (index == 1) {
        activityPane_->setText(text);
        return true;
    }
    return false;
}

QString CMPSBarWithProgress::PaneText(int index) const {
    if (index == 0) return folderPane_->text();
    if (index == 1) return activityPane_->text();
    return {};
}

QWidget* CMPSBarWithProgress::Pane(int index) const {
    if (index < 0 || index >= kPaneCount) return nullptr;
    return panes_[static_cast<size_t>(index)];
}

void CMPSBarWithProgress::FitActivityPane(const QString& text) {
    // The label's margins and frame around the text, and a little air.
    const QMargins contents = activityPane_->contentsMargins();
    const int margins = contents.left() + contents.right() + 2 * activityPane_->margin() + 8;
    const int needed = activityPane_->fontMetrics().horizontalAdvance(text) + margins;
    activityPane_->setFixedWidth(std::max(kPaneWidth, needed) + kPaneGap);
}

void CMPSBarWithProgress::ShowActivity(const QString& text) {
    FitActivityPane(text);
    // A range of 0 to 0 runs the bar as a marquee.
    progress_->setRange(0, 0);
    progress_->setVisible(true);
    activityPane_->setText(text);
}

void CMPSBarWithProgress::HideActivity() {
    progress_->setVisible(false);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    activityPane_->clear();
}

bool CMPSBarWithProgress::IsActivityShown() const {
    return !progress_->isHidden();
}

void CMPSBarWithProgress::SetPaneNames(const QString& folder, const QString& activity,
                                       const QString& progress) {
    // The panes' texts are what a screen reader reads (and announces when they change); what
    // each pane is for is its description.
    folderPane_->setAccessibleDescription(folder);
    activityPane_->setAccessibleDescription(activity);
    progress_->setAccessibleName(progress);
}
