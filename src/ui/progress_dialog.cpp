#include "ui/progress_dialog.h"

CProgressDialog::CProgressDialog(QWidget* owner, uint32_t count, const QString& title)
    : QDialog(owner), count_(count) {
    (void)title;
}
CProgressDialog::~CProgressDialog() = default;
int CProgressDialog::RunModal(IProgressJob& job) {
    job.Close(true);
    return kIdCancel;
}
uint32_t CProgressDialog::ProgressRoutine(uint32_t, uint32_t, uint32_t, uint32_t, const char*) {
    return 1;
}
void CProgressDialog::SetCurrentFile(const std::string&, uint32_t) {}
int CProgressDialog::PositionFor(uint64_t, uint64_t, uint32_t, uint32_t) {
    return -1;
}
int CProgressDialog::StartPositionFor(uint32_t, uint32_t) {
    return 0;
}
void CProgressDialog::reject() {
    QDialog::reject();
}
void CProgressDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
}
void CProgressDialog::OnCurrentFile() {}
void CProgressDialog::OnPosition(int) {}
void CProgressDialog::OnFinished() {}
void CProgressDialog::StartJob() {}
int RunProgressDialog(QWidget*, IProgressJob& job, uint32_t, uint32_t) {
    job.Close(true);
    return kIdCancel;
}
