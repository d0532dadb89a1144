#include "ui/dialogs/password_dialogs.h"

#include <QAccessible>
#include <QBrush>
#include <QColor>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_module.h"
#include "app/strings.h"
#include "session/file_attributes.h"
#include "session/file_enum.h"
#include "session/password_manager.h"
#include "session/session.h"
#include "ui/dialogs/dialog_parts.h"

namespace {

// Paints one 16-pixel image of the file lists at a device-pixel ratio: a padlock, shut and
// amber while the file needs a password, open and green once its password is known.
QPixmap PaintPadlock(bool open, qreal scale) {
    QPixmap pixmap(QSize(16, 16) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor body = open ? QColor(0x2e, 0x9d, 0x3a) : QColor(0xd9, 0x8c, 0x12);
    const QColor edge = body.darker(160);
    // The shackle: an arch over the body, lifted and shifted to the side when open.
    QPainterPath shackle;
    const qreal left = open ? 8.0 : 4.5;
    const qreal bottom = open ? 5.0 : 8.0;
    shackle.moveTo(left, bottom);
    shackle.lineTo(left, 5.0 - (open ? 1.5 : 0.0));
    shackle.arcTo(QRectF(left, 1.0 - (open ? 1.5 : 0.0), 7.0, 7.0), 180.0, -180.0);
    shackle.lineTo(left + 7.0, bottom);
    painter.setPen(QPen(edge, 1.6));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shackle);
    painter.setPen(QPen(edge, 1.0));
    painter.setBrush(body);
    painter.drawRoundedRect(QRectF(2.5, 7.5, 11.0, 7.5), 1.5, 1.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(edge);
    painter.drawEllipse(QRectF(7.0, 9.5, 2.0, 2.0));
    painter.drawRect(QRectF(7.5, 10.5, 1.0, 2.5));
    return pixmap;
}

}  // namespace

QIcon PasswordStateIcon(bool known) {
    // Drawn for the usual device-pixel ratios, so a screen with 1.5, 2 or 3 device pixels
    // per pixel shows it sharp.
    const auto paint = [](bool open) {
        QIcon icon;
        for (const qreal scale : {1.0, 1.5, 2.0, 3.0}) icon.addPixmap(PaintPadlock(open, scale));
        return icon;
    };
    static const QIcon needed = paint(false);
    static const QIcon unlocked = paint(true);
    return known ? unlocked : needed;
}

// ---- the encrypted-file list ----

CEncryptedFileList::CEncryptedFileList(QWidget* parent) : QTreeWidget(parent) {
    setObjectName(QStringLiteral("encryptedFileList"));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setIconSize(QSize(16, 16));
    setColumnCount(1);
    header()->setStretchLastSection(false);
    ReloadColumnTitle();
    setColumnWidth(0, kFileColumnWidth);
}

void CEncryptedFileList::ReloadColumnTitle() {
    setHeaderLabels({QString::fromStdString(LoadResString(kIdsFileColumn, theApp.uiLanguage))});
}

int CEncryptedFileList::Fill(std::span<const FileEntry> files,
                             std::span<const std::string> rememberedPasswords) {
    clear();
    unknown_ = 0;
    const std::vector<FileEntry> list(files.begin(), files.end());
    EnumFiles(list, nullptr, [&](const std::string& path, const FileAttributeData& data, void*) {
        if ((data.attributes & (0x10u | kFileAttributeReparsePoint)) != 0) return kEnumContinue;
        if (!CVEVarariSession::IsEncryptedFile(path, true)) return kEnumContinue;
        const bool known = CPasswordManager::IsUnlockedByKnownPassword(path, rememberedPasswords);
        auto* item = new QTreeWidgetItem(this);
        item->setText(0, QString::fromStdString(path));
        item->setIcon(0, PasswordStateIcon(known));
        item->setData(0, kKnownRole, known);
        if (!known) ++unknown_;
        return kEnumContinue;
    });
    return unknown_;
}

std::vector<std::string> CEncryptedFileList::Paths() const {
    std::vector<std::string> paths;
    for (int row = 0; row < topLevelItemCount(); ++row) {
        paths.push_back(topLevelItem(row)->text(0).toStdString());
    }
    return paths;
}

bool CEncryptedFileList::IsKnown(int row) const {
    const QTreeWidgetItem* item = topLevelItem(row);
    return item != nullptr && item->data(0, kKnownRole).toBool();
}

// ---- Enter Password ----

CZKDialogGetPasswordToDecryptFiles::CZKDialogGetPasswordToDecryptFiles(
    QWidget* owner, IUserInterface& boxes, std::span<const FileEntry> files,
    std::vector<std::string>& rememberedPasswords, std::chrono::milliseconds pause)
    : CPasswordAttemptDialog(owner, boxes, rememberedPasswords, pause),
      files_(files.begin(), files.end()) {
    const uint16_t language = theApp.uiLanguage;
    SetUpDialogFrame(this, QStringLiteral("enterPasswordDialog"), DialogText::kEnterPasswordTitle,
                     language);
    setSizeGripEnabled(true);
    // The template's 359 x 143 dialog units at the 8-point dialog font.
    resize(539, 232);

    auto* filesLabel = new QLabel(DialogString(DialogText::kFilesToBeDecrypted, language), this);
    list_ = new CEncryptedFileList(this);
    list_->setAccessibleName(DialogStringPlain(DialogText::kFilesToBeDecrypted, language));
    filesLabel->setBuddy(list_);

    const LabelledPasswordEdit password =
        NewLabelledPasswordEdit(this, DialogText::kPassword, language, QStringLiteral("password"));
    password_ = password.edit;

    NewOkCancelButtons(this, language, ok_, cancel_);

    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(password.label);
    passwordRow->addWidget(password_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(filesLabel);
    layout->addWidget(list_, 1);
    layout->addLayout(passwordRow);
    layout->addLayout(NewButtonRow(ok_, cancel_));

    setTabOrder(list_, password_);
    setTabOrder(password_, ok_);
    setTabOrder(ok_, cancel_);
    password_->setFocus(Qt::OtherFocusReason);

    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
}

CZKDialogGetPasswordToDecryptFiles::~CZKDialogGetPasswordToDecryptFiles() = default;

int CZKDialogGetPasswordToDecryptFiles::Run() {
    if (Fill() == 0) return kIdOk;
    return exec() == kIdOk ? kIdOk : kIdCancel;
}

int CZKDialogGetPasswordToDecryptFiles::Fill() {
    const int unknown = list_->Fill(files_, remembered_);
    if (unknown == 0) done(kIdOk);
    return unknown;
}

void CZKDialogGetPasswordToDecryptFiles::SetInputEnabled(bool enabled) {
    list_->setEnabled(enabled);
    password_->setEnabled(enabled);
    ok_->setEnabled(enabled);
    cancel_->setEnabled(enabled);
}

std::vector<std::string> CZKDialogGetPasswordToDecryptFiles::AttemptPaths() const {
    return list_->Paths();
}

void CZKDialogGetPasswordToDecryptFiles::OnPasswordAccepted() {
    Fill();
}

void CZKDialogGetPasswordToDecryptFiles::OnOk() {
    if (IsPausing()) return;
    attempt_.Take(password_);
    PauseAttempt();
}

// ---- Select Password ----

CZKDialogGetPasswordToEncryptFiles::CZKDialogGetPasswordToEncryptFiles(QWidget* owner,
                                                                       IUserInterface& boxes)
    : QDialog(owner), boxes_(boxes) {
    const uint16_t language = theApp.uiLanguage;
    SetUpDialogFrame(this, QStringLiteral("selectPasswordDialog"), DialogText::kAddFilesTitle,
                     language);
    // The template's 353 x 81 dialog units.
    resize(530, 132);

    auto* heading = new QLabel(DialogString(DialogText::kSelectPassword, language), this);
    heading->setTextFormat(Qt::PlainText);
    QGridLayout* passwords = NewNewPasswordEdits(this, language, password_, repeat_);

    NewOkCancelButtons(this, language, ok_, cancel_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addLayout(passwords);
    layout->addStretch(1);
    layout->addLayout(NewButtonRow(ok_, cancel_));

    setTabOrder(password_, repeat_);
    setTabOrder(repeat_, ok_);
    setTabOrder(ok_, cancel_);
    password_->setFocus(Qt::OtherFocusReason);

    connect(password_, &QLineEdit::textChanged, this, [this] { UpdateOkState(); });
    connect(repeat_, &QLineEdit::textChanged, this, [this] { UpdateOkState(); });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
    UpdateOkState();
}

CZKDialogGetPasswordToEncryptFiles::~CZKDialogGetPasswordToEncryptFiles() {
    WipePassword(accepted_);
}

bool CZKDialogGetPasswordToEncryptFiles::PasswordsFilled(const QString& password,
                                                         const QString& confirmation) {
    return !password.isEmpty() && password == confirmation;
}

void CZKDialogGetPasswordToEncryptFiles::UpdateOkState() {
    ok_->setEnabled(PasswordsFilled(password_->text(), repeat_->text()));
}

void CZKDialogGetPasswordToEncryptFiles::OnOk() {
    if (TakeNewPassword(boxes_, password_, repeat_, accepted_)) done(kIdOk);
}

int CZKDialogGetPasswordToEncryptFiles::Run(std::string* password) {
    const int result = exec() == kIdOk ? kIdOk : kIdCancel;
    if (result == kIdOk && password != nullptr) *password = accepted_;
    WipePassword(accepted_);
    return result;
}
