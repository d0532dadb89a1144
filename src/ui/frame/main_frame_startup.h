// The program's start-up, run and shut-down around the main window: the drive from the
// command line, the single-instance check, the start-up steps with their error box, the
// window shown with its restored placement, the event loop, and the shut-down in order.
// The session reaches the window from the start on through CFrameRelay (frame_relay.h); the
// checks run once the window is shown are FrameOperations::startupChecks (their default in
// frame_operations.cpp).
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>

#include "ui/frame/main_frame.h"

namespace zkafe {
class ILogger;
}

struct StartupOptions {
    // Loads the server key (empty: the key built into the program).
    std::function<bool(zkafe::ILogger*)> loadServerKey;
    // Shows the start-up error box (empty: a box without owner).
    std::function<void(const QString& title, const QString& text)> showError;
    // The window's operations (empty addFiles: the running program's).
    FrameOperations operations;
};

// The exit code of a command line that names no usable drive.
constexpr int kUsageExitCode = 1;

// The start-up error box for code: titled with string 131, the text of string 156 with the
// code, the error icon and an OK button. Returns code.
int ShowStartupError(int code, const StartupOptions& options = {});

// The whole program for "vevarari [DRIVE_ROOT]" (arguments as QCoreApplication gives them,
// the program first) inside a running QApplication. Returns the exit code: -1 when another
// instance runs for the drive, a start-up code after its box, else the event loop's result.
int VevarariMain(const QStringList& arguments, const StartupOptions& options = {});

// The termination signal (SIGTERM, SIGHUP, SIGINT) that ended the last VevarariMain, 0 when
// none did. The program then ends by that signal once its close has run, as its caller
// expects of a program that was asked to terminate.
int LastTerminationSignal();
