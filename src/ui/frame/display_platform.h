// Which of Qt's window-system platforms the window asks for. On a desktop that runs an X
// server (XWayland under a Wayland session, or plain X11) the window goes through X11: there
// the clipboard can tell a text request from a file-list request before anything is
// decrypted, and the windows of opened copies can be found and brought to the front. It runs
// natively on Wayland only where no X server is announced. A platform the user named in
// QT_QPA_PLATFORM is kept.
#pragma once

#include <optional>
#include <string>

// The value QT_QPA_PLATFORM should take, from the current values of QT_QPA_PLATFORM, DISPLAY
// and WAYLAND_DISPLAY (null when unset); none when it is to stay as it is. The lists name a
// fallback, so that a dead X server still leaves the Wayland one.
std::optional<std::string> ChosenQpaPlatform(const char* qpaPlatform, const char* display,
                                             const char* waylandDisplay);

// Sets QT_QPA_PLATFORM from the process environment (before the QApplication exists).
void ChooseQpaPlatform();

// The note for stderr when the window runs natively on Wayland (empty otherwise).
std::string WaylandLimitsNote(const std::string& platformName);
