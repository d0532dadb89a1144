/*
 * Shows a small modal box with icon, version, rights notice and an OK button, its title, notice
 * and button text following the program's interface language. The constructor builds and sizes
 * everything, then centers the box over its owner. ShowAboutDialog creates the dialog on the stack
 * and runs it, and accept and reject end it with the program's own result ids.
 */
#include "ui/frame/about_dialog.h"

#include <QApplication>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "app/app_module.h"
#include "app/strings.h"
#include "session/user_interface.h"
#include "ui/frame/language.h"
#include "ui/list/icons.h"

namespace {

constexpr int kIconSize = 32;

QString AboutTitle(uint16_t language) {
    // Both sides go through PrimaryLanguage, so regional variants of a language share one title,
    // and other languages get the English one. Case labels must be constants, so PrimaryLanguage
    // has to stay usable at compile time.
    switch (PrimaryLanguage(language)) {
        case PrimaryLanguage(kLangGerman):
            return QStringLiteral("Info");
        case PrimaryLanguage(kLangFrench):
            return QStringLiteral("À propos");
        default:
            return QStringLiteral("About");
    }
}

// The program's icon (201), the theme's information icon when the drawing is missing.
QIcon AboutIcon(const QWidget* widget) {
    QIcon icon = ProgramIcon();
    // A null pixmap means the icon has nothing to draw. The theme's icon is tried next, and the
    // style's standard icon stands in when the theme has none of that name.
    if (icon.pixmap(kIconSize).isNull()) {
        icon = QIcon::fromTheme(QStringLiteral("dialog-information"),
                                widget->style()->standardIcon(QStyle::SP_MessageBoxInformation));
    }
    return icon;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* owner) : QDialog(owner) {
    const uint16_t language = theApp.uiLanguage;
    setObjectName(QStringLiteral("CAboutDlg"));
    setWindowTitle(AboutTitle(language));
    // Done before the box is shown, because changing window flags hides a widget that is already
    // visible.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("icon"));
    icon_->setPixmap(AboutIcon(this).pixmap(kIconSize, kIconSize));
    icon_->setFixedSize(kIconSize, kIconSize);
    icon_->setAccessibleName(QStringLiteral("VEVarari"));

    version_ = new QLabel(QString::fromLatin1(kVersionText), this);
    version_->setObjectName(QStringLiteral("version"));
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Has to follow setTextInteractionFlags, which sets a focus policy of its own on a label. Tab
    // can then reach the text, so it can be selected and copied from the keyboard.
    version_->setFocusPolicy(Qt::TabFocus);

    rights_ = new QLabel(RightsNotice(language), this);
    rights_->setObjectName(QStringLiteral("rights"));
    rights_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    rights_->setFocusPolicy(Qt::TabFocus);

    ok_ = new QPushButton(QString::fromStdString(LoadResString(173, language)), this);
    ok_->setObjectName(QStringLiteral("ok"));
    // Takes out the mnemonic marker, so that "&OK" is announced as "OK".
    ok_->setAccessibleName(ok_->text().remove(u'&'));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &CAboutDlg::accept);

    auto* layout = new QGridLayout(this);
    layout->addWidget(icon_, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(version_, 0, 1);
    layout->addWidget(rights_, 1, 1);
    layout->addWidget(ok_, 0, 2, Qt::AlignTop);
    layout->setColumnStretch(1, 1);
    layout->setHorizontalSpacing(12);
    // Ties the box to the size its contents need; the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setTabOrder(ok_, version_);
    setTabOrder(version_, rights_);
    // The centering below uses width() and height(), so the final size must be settled first.
    adjustSize();

    // Centered over the owner's window.
    if (owner != nullptr) {
        const QRect over = owner->window()->frameGeometry();
        // With an owner frame of 800 x 600 at (100, 100) the center is (499, 399), and a box of
        // 300 x 120 moves to (349, 339).
        move(over.center() - QPoint(width() / 2, height() / 2));
    }
    ok_->setFocus(Qt::OtherFocusReason);
}

CAboutDlg::~CAboutDlg() = default;

int CAboutDlg::DoModal() {
    return exec();
}

QString CAboutDlg::RightsNotice(uint16_t language) {
    switch (PrimaryLanguage(language)) {
        case PrimaryLanguage(kLangGerman):
            return QStringLiteral("© Orvexa. Alle Rechte vorbehalten.");
        case PrimaryLanguage(kLangFrench):
            return QStringLiteral("© Orvexa. Tous droits réservés.");
        default:
            return QStringLiteral("© Orvexa. All rights reserved.");
    }
}

// QDialog's own accept would end with Accepted; done(kIdOk) makes exec, and so DoModal, return the
// program's id instead. The same goes for reject, which Esc and the close box also reach.
void CAboutDlg::accept() {
    done(kIdOk);
}

void CAboutDlg::reject() {
    done(kIdCancel);
}

void ShowAboutDialog(QWidget* owner) {
    // An owner that is a child widget is replaced by its top-level window. If there is no active
    // window either, the box gets no parent and is not centered.
    CAboutDlg dialog(owner != nullptr ? owner->window() : QApplication::activeWindow());
    dialog.DoModal();
}
