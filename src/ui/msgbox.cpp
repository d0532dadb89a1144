#include "ui/msgbox.h"

#include <QGuiApplication>
#include <QScreen>

CMsgBoxExt::CMsgBoxExt(QWidget* owner, const QString& title, const QString& text, uint32_t style,
                       std::vector<MsgBoxButton> buttons)
    : QDialog(owner), style_(style), type_(style & kMbTypeMask), specs_(std::move(buttons)) {
    (void)title, (void)text;
}
CMsgBoxExt::~CMsgBoxExt() = default;
int CMsgBoxExt::DoModal() {
    return exec();
}
std::vector<MsgBoxButton> CMsgBoxExt::ButtonsOfType(uint32_t) {
    return {};
}
bool CMsgBoxExt::EscapeAllowed(uint32_t) {
    return true;
}
QRect CMsgBoxExt::WorkArea(const QWidget*) {
    return {};
}
int CMsgBoxExt::ButtonResult(const QPushButton*) const {
    return 0;
}
void CMsgBoxExt::keyPressEvent(QKeyEvent* event) {
    QDialog::keyPressEvent(event);
}
void CMsgBoxExt::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);
}
void CMsgBoxExt::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
}
void CMsgBoxExt::reject() {
    QDialog::reject();
}
void CMsgBoxExt::LayOut(QWidget*) {}
void CMsgBoxExt::ApplyDefaultButton() {}
QWidget* MessageBoxOwner(QWidget* owner) {
    return owner;
}
std::vector<MsgBoxButton> LocalizedButtonsOfType(uint32_t, uint16_t) {
    return {};
}
int ShowMessageBox(QWidget*, std::string_view, uint32_t) {
    return kIdCancel;
}
int ShowMessageBoxV(QWidget*, uint32_t, uint32_t, std::span<const zkplat::FmtArg>) {
    return kIdCancel;
}
void ShowErrorBox(QWidget*, std::string_view) {}
void ShowErrorBoxV(QWidget*, uint32_t, std::span<const zkplat::FmtArg>) {}
