/*
 * Runs the whole program under test control, either inside this process with a flow of user
 * actions or as a child process that runs one named test. For a child, the private folders and
 * environment are made first, then the default text application can be written into them, and the
 * environment is handed to the start. Inside a flow, list clicks find their row by label and go to
 * the list's viewport, while dialogs are answered by driver steps. The child's merged output can
 * then be searched for sanitizer reports.
 */
#include "ui/window_flow_support.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/app_module.h"
#include "engine/engine.h"
#include "flatfs/zkfs.h"
#include "ui/dialogs/password_dialogs.h"
#include "ui/frame/main_frame.h"
#include "ui/frame/main_frame_startup.h"
#include "ui/list/file_list.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The environment variable wins over the macro of the same name fixed at build time; unset and
// empty both fall back to the macro.
std::string BinaryDir() {
    const char* dir = std::getenv("VEVARARI_BINARY_DIR");
    return dir != nullptr && *dir != '\0' ? dir : VEVARARI_BINARY_DIR;
}

// A folder only its owner may enter (as a runtime folder must be).
QString PrivateFolder(const fs::path& path) {
    fs::create_directories(path);
    // The mode is set explicitly because create_directories is subject to the umask and leaves an
    // existing folder's mode as it was. Replacing it gives 0700, with nothing for group or others.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    return QString::fromStdString(path.string());
}

void MakeContainer(const fs::path& plain, const fs::path& target, const std::string& content,
                   const char* password) {
    WriteText(plain, content);
    ASSERT_EQ(zkafe::ZkFsEncryptFile(plain.c_str(), target.c_str(), password, nullptr, nullptr,
                                     nullptr, false),
              1);
    fs::remove(plain);
}

// The plain content of a container, decrypted with its password ("" when it cannot be).
std::string Decrypted(const fs::path& container, const fs::path& scratch, const char* password) {
    // An earlier scratch file is removed first, so its text cannot be taken for this container's.
    fs::remove(scratch);
    // The engine returns 0 on failure. The caller then gets the same empty string as for a
    // container of an empty text.
    if (zkafe::ZkFsDecryptFile(container.c_str(), scratch.c_str(), password, nullptr, nullptr,
                               false) == 0) {
        return {};
    }
    std::string text = ReadText(scratch);
    fs::remove(scratch);
    return text;
}

// Everything a box or dialog shows, for a failure message.
std::string DescribeWidget(const QWidget* widget) {
    std::string text =
        widget->objectName().toStdString() + " \"" + widget->windowTitle().toStdString() + "\"";
    // The search is recursive, so labels in nested layouts and group boxes are included. The
    // result has the form: objectName "title" | first label | second label.
    for (const QLabel* label : widget->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) text += " | " + label->text().toStdString();
    }
    return text;
}

// ---- Acting on the lists as a user does

DialogDriver::Step PasswordStep(const char* password) {
    // The casts below rely on DialogDriver calling a step only for a modal widget with this object
    // name. The password is kept as a pointer, so it must outlive the step, as a string literal
    // does.
    return {"type the password, OK", "enterPasswordDialog",
            [](QWidget* w) {
                // Typing waits until the list counts exactly one file.
                return static_cast<CZKDialogGetPasswordToDecryptFiles*>(w)
                           ->FileList()
                           ->UnknownCount() == 1;
            },
            [password](QWidget* w) {
                auto* dialog = static_cast<CZKDialogGetPasswordToDecryptFiles*>(w);
                QTest::keyClicks(dialog->PasswordEdit(), password);
                QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
            }};
}

// Labels must match exactly, including case, and the first matching row wins.
int RowOf(const CFileListVievCtrl* list, const std::string& name) {
    for (int row = 0; row < list->Model()->rowCount(); ++row) {
        if (list->Model()->LabelAt(row).toStdString() == name) return row;
    }
    return -1;
}

// Gives false while anything is still pending, so it can be polled as a wait condition. Rows
// beyond the given names do not matter.
bool Shows(const CFileListVievCtrl* list, const fs::path& folder,
           const std::vector<std::string>& names) {
    if (list->IsLoading()) return false;
    std::error_code error;
    // Compares the folders themselves, not their spelling, so a path through a symbolic link
    // matches. A folder that does not exist sets error and counts as not shown.
    if (!fs::equivalent(list->CurrentFolder(), folder, error)) return false;
    for (const std::string& name : names) {
        if (RowOf(list, name) < 0) return false;
    }
    return true;
}

QPoint RowCenter(CFileListVievCtrl* list, const std::string& name) {
    const int row = RowOf(list, name);
    EXPECT_GE(row, 0) << name;
    // A missing name is already recorded as a failure above; max turns its -1 into 0, so the
    // caller still gets a point in place of an invalid row.
    const QModelIndex index = list->Model()->index(std::max(row, 0), kFileListColumnName);
    // Scrolling comes before measuring, because visualRect is in viewport coordinates and a row
    // out of view would give a point outside the viewport.
    list->scrollTo(index);
    return list->visualRect(index).center();
}

void ClickRow(CFileListVievCtrl* list, const std::string& name, Qt::KeyboardModifiers modifiers) {
    // Item views take mouse input on their viewport, which is also what RowCenter's point is
    // relative to.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, RowCenter(list, name));
}

// A double-click as the window system delivers it: press, release, press, double-click,
// release.
void DoubleClickRow(CFileListVievCtrl* list, const std::string& name) {
    const QPoint at = RowCenter(list, name);
    // A QPointer turns null when the widget is destroyed, which the check before the last release
    // depends on.
    QPointer<QWidget> viewport = list->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, at);
    // The double-click may have closed the dialog that holds the list.
    if (viewport) QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, at);
}

// Call this before SetTextApplication, which writes into data/applications and config without
// creating them. Only the returned environment is changed, not that of this process.
QProcessEnvironment PrivateDesktop(const fs::path& root) {
    for (const char* sub : {"home", "config", "data/applications", "tmp"})
        fs::create_directories(root / sub);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString((root / "home").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
    env.insert("TMPDIR", QString::fromStdString((root / "tmp").string()));
    env.insert("XDG_RUNTIME_DIR", PrivateFolder(root / "runtime"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

// With id viewer.desktop and exec /bin/cat, the entry holds "Exec=/bin/cat %f", where %f stands
// for the file's path. Both files are overwritten, so a later call replaces the earlier default.
void SetTextApplication(const fs::path& root, const std::string& id, const std::string& exec) {
    WriteText(root / "data" / "applications" / id, "[Desktop Entry]\nType=Application\nName=" + id +
                                                       "\nExec=" + exec +
                                                       " %f\nMimeType=text/plain;\n");
    WriteText(root / "config" / "mimeapps.list", "[Default Applications]\ntext/plain=" + id + "\n");
}

// Whether a program's output holds a report of the address or undefined-behaviour checks
// (of a build with them).
bool HasSanitizerReport(const std::string& output) {
    // Undefined-behaviour reports carry no "ERROR:" prefix, hence the separate "runtime error:"
    // search. Sanitizers write to standard error, so the output must include that channel.
    return output.find("ERROR: AddressSanitizer") != std::string::npos ||
           output.find("ERROR: LeakSanitizer") != std::string::npos ||
           output.find("runtime error:") != std::string::npos;
}

int RunWindowWithFlow(const std::filesystem::path& drive, const std::function<void()>& flow,
                      bool* ran) {
    *ran = false;
    // The timer only queues the lambda; it fires once an event loop runs. Capturing by reference
    // works because this function stays inside VevarariMain until that loop has ended.
    QTimer::singleShot(0, qApp, [&] {
        flow();
        *ran = true;
        auto* frame = static_cast<CMainFrame*>(theApp.mainWindow);
        if (frame == nullptr) return QCoreApplication::exit(3);
        // A driver without steps treats a modal box raised by closing as unexpected: it records a
        // failure and rejects the box, so close() does not wait for an answer.
        DialogDriver noBoxes({});
        frame->close();
        // A window that refused to close would keep the event loop running, so the loop is ended
        // with code 3.
        if (frame->isVisible()) {
            ADD_FAILURE() << "the window did not close";
            QCoreApplication::exit(3);
        }
    });
    return VevarariMain({"vevarari", QString::fromStdString(drive.string())});
}

// Starts this test program again with the test named and the environment given; false on a
// time-out. The output goes into *output.
bool RunThisProgram(const QString& wrapper, const QStringList& wrapperArguments,
                    const std::string& test, const QProcessEnvironment& environment,
                    std::string* output, int* exitCode, int timeoutMs) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments = wrapperArguments;
    arguments << QCoreApplication::applicationFilePath()
              << QString::fromStdString("--gtest_filter=" + test)
              << QStringLiteral("--gtest_also_run_disabled_tests");
    // Without a wrapper, takeFirst removes this program's path from the list and starts it,
    // leaving the two test options as arguments. So wrapperArguments must be empty then, or their
    // first element would be started instead.
    process.start(wrapper.isEmpty() ? arguments.takeFirst() : wrapper, arguments);
    // On this return *output and *exitCode are left untouched.
    if (!process.waitForStarted(10000)) return false;
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        // Waiting after the kill lets the process end and its last output arrive before it is
        // read. A killed or crashed program yields exit code -1.
        process.waitForFinished(5000);
    }
    *output = process.readAll().toStdString();
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return finished;
}
