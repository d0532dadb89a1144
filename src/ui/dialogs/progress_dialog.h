// The modal progress dialog behind every long operation: the current file as "%s (%d of %d)"
// (string 201), a bar from 0 to 100 and a Cancel button. It is the progress a job's worker
// thread reports to: SetCurrentFile before each file and the engine's byte progress through
// ProgressRoutine. Those calls come from the worker thread; they store under a lock and post
// queued calls to the dialog, never waiting for the user-interface thread. All control updates
// happen on the user-interface thread.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "session/user_interface.h"

class QLabel;
class QProgressBar;
class QPushButton;

class CProgressDialog : public QDialog, public IProgressReport {
    Q_OBJECT

  public:
    // The format of the current-file text.
    static constexpr uint32_t kIdsProgressFormat = 201;

    // A dialog for a run over count files, titled title (the template's "Working..." when
    // title is empty).
    CProgressDialog(QWidget* owner, uint32_t count, const QString& title);
    ~CProgressDialog() override;

    // Runs job modally: the job starts once the dialog is shown; the dialog ends with kIdOk
    // when the job finishes and with kIdCancel when the user cancels (Cancel, Esc or the
    // close box). It calls job.Close(cancelled) before it returns.
    int RunModal(IProgressJob& job);

    // IProgressSink, on the worker thread: 1 (stop) once the user has cancelled; otherwise
    // posts the bar's position within the current file's slice (nothing for a total of 0).
    uint32_t ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                             uint32_t doneHigh, const char* name) override;
    // IProgressReport, on the worker thread: stores the file and posts its display.
    void SetCurrentFile(const std::string& name, uint32_t index) override;
    bool IsCancelled() const override { return cancelled_.load(); }

    // The bar's position for byte progress done of total in file index of count files: the
    // file's slice is 100 div count; -1 when nothing is to be shown (total 0 or no files).
    static int PositionFor(uint64_t done, uint64_t total, uint32_t index, uint32_t count);
    // The bar's position at the start of file index.
    static int StartPositionFor(uint32_t index, uint32_t count);

    // How many progress dialogs are running now (nested runs count each).
    static size_t OpenCount();
    // Cancels every running dialog that was opened after the first count of them, as the
    // Cancel button does (a rendering whose data went away ends its run so).
    static void CancelOpenedSince(size_t count);

    // The whole current-file text (the label shortens a long one in its middle).
    QString CurrentText() const { return text_; }
    // The dialog's parts, for tests.
    QLabel* FileLabel() const { return file_; }
    QProgressBar* Bar() const { return bar_; }
    QPushButton* CancelButton() const { return cancel_; }

  public Q_SLOTS:
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private Q_SLOTS:
    void OnCurrentFile();
    void OnPosition(int position);
    void OnFinished();

  private:
    void StartJob();

    // Guards the two fields the worker writes.
    std::mutex lock_;
    uint32_t index_ = 0;
    std::string name_;

    const uint32_t count_;
    QString format_;
    std::atomic<bool> cancelled_{false};
    IProgressJob* job_ = nullptr;
    bool started_ = false;
    bool closed_ = false;
    // Cancelled while its job runs: the worker's calls are refused until the dialog returns.
    bool refusing_ = false;
    QString text_;

    QLabel* file_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The progress dialog over owner titled with string titleId for count files, running job.
// Returns kIdOk or kIdCancel.
int RunProgressDialog(QWidget* owner, IProgressJob& job, uint32_t titleId, uint32_t count);
