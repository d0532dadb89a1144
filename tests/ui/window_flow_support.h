// Helpers of the tests that run the whole program in a process of their own: a driver
// that answers the modal dialogs of a command step by step with mouse and key events, the
// list actions a user takes, containers and their plain text, and the start of this test
// program again with one test and an environment of its own.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class CFileListVievCtrl;

// How long one step of a flow may take (the whole program runs).
inline constexpr int kFlowTimeoutMs = 30000;

// The text of a file ("" when it cannot be read).
std::string ReadText(const std::filesystem::path& path);
// The build folder (VEVARARI_BINARY_DIR).
std::string BinaryDir();
// A folder only its owner may enter (as a runtime folder must be).
QString PrivateFolder(const std::filesystem::path& path);
// A flat container of content at target under password (plain is a scratch file).
void MakeContainer(const std::filesystem::path& plain, const std::filesystem::path& target,
                   const std::string& content, const char* password);
// The plain content of a container, decrypted with its password ("" when it cannot be).
std::string Decrypted(const std::filesystem::path& container, const std::filesystem::path& scratch,
                      const char* password);
// Everything a box or dialog shows, for a failure message.
std::string DescribeWidget(const QWidget* widget);

// Answers the modal dialogs of one command, step by step: a step waits until the active
// modal widget is its dialog and its condition holds, then acts on it with mouse and key
// events. It is driven by a timer, so it runs inside the dialogs' own event loops while the
// command that opened them waits. Progress dialogs end by themselves and are left alone; any
// other box that no step expects is a failure and is closed, and so is everything once the
// time is over, so that a command always comes back.
class DialogDriver {
  public:
    struct Step {
        std::string name;
        QString dialog;  // the dialog's object name
        std::function<bool(QWidget*)> ready;
        std::function<void(QWidget*)> act;
    };

    explicit DialogDriver(std::vector<Step> steps, int timeoutMs = kFlowTimeoutMs)
        : steps_(std::move(steps)), deadline_(timeoutMs) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        timer_.start();
    }

    bool Finished() const { return next_ == steps_.size(); }

  private:
    void Tick() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal->objectName() == QLatin1String("CProgressDialog")) {
            if (!Finished() && deadline_.hasExpired()) Fail("no dialog for it");
            return;
        }
        const bool forNextStep = !Finished() && modal->objectName() == steps_[next_].dialog;
        if (!forNextStep && modal == acted_) {
            // The dialog last acted on ends by itself (after its attempt pause).
            if (deadline_.hasExpired()) {
                Fail("the dialog did not end: " + DescribeWidget(modal));
                Reject(modal);
            }
            return;
        }
        if (!forNextStep) {
            if (unexpected_ != modal) {
                ADD_FAILURE() << "unexpected box: " << DescribeWidget(modal);
                unexpected_ = modal;
            }
            Reject(modal);
            return;
        }
        if (deadline_.hasExpired()) {
            Fail("its condition never held in " + DescribeWidget(modal));
            Reject(modal);
            return;
        }
        Step& step = steps_[next_];
        if (step.ready && !step.ready(modal)) return;
        ++next_;
        acted_ = modal;
        timer_.stop();  // the action may run event loops of its own
        step.act(modal);
        timer_.start();
    }

    void Fail(const std::string& why) {
        if (failed_) return;
        failed_ = true;
        ADD_FAILURE() << "dialog step \""
                      << (next_ < steps_.size() ? steps_[next_].name
                          : steps_.empty()      ? "none"
                                                : steps_.back().name)
                      << "\": " << why;
    }

    static void Reject(QWidget* modal) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
    }

    std::vector<Step> steps_;
    size_t next_ = 0;
    bool failed_ = false;
    QPointer<QWidget> acted_;
    QPointer<QWidget> unexpected_;
    QDeadlineTimer deadline_;
    QTimer timer_;
};

// Answers Enter Password for one file: once the dialog lists the file, types password and
// clicks OK.
DialogDriver::Step PasswordStep(const char* password);

// The row of a label in a list, -1 when none.
int RowOf(const CFileListVievCtrl* list, const std::string& name);
// Whether the list shows folder, loaded, with every one of names.
bool Shows(const CFileListVievCtrl* list, const std::filesystem::path& folder,
           const std::vector<std::string>& names);
QPoint RowCenter(CFileListVievCtrl* list, const std::string& name);
void ClickRow(CFileListVievCtrl* list, const std::string& name,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// A double-click as the window system delivers it.
void DoubleClickRow(CFileListVievCtrl* list, const std::string& name);

// Runs the whole program (VevarariMain) on drive and, once its event loop runs, flow; then
// closes the window, expecting no box. The program's exit code; *ran tells whether the flow
// ran to its end.
int RunWindowWithFlow(const std::filesystem::path& drive, const std::function<void()>& flow,
                      bool* ran);
// A private desktop below root for a program of its own: home, configuration, data and
// temporary folders (made here) and a private runtime folder, in the environment returned
// (which starts from this process's, with the offscreen platform).
QProcessEnvironment PrivateDesktop(const std::filesystem::path& root);
// Makes the desktop entry id (a file name ending in .desktop) under root's private desktop
// the default application for text files, running exec with the file's path after it.
void SetTextApplication(const std::filesystem::path& root, const std::string& id,
                        const std::string& exec);

// Whether a program's output holds a report of the address or undefined-behaviour checks.
bool HasSanitizerReport(const std::string& output);
// Starts this test program again with the test named and the environment given; false on a
// time-out. The output goes into *output.
bool RunThisProgram(const QString& wrapper, const QStringList& wrapperArguments,
                    const std::string& test, const QProcessEnvironment& environment,
                    std::string* output, int* exitCode, int timeoutMs);
