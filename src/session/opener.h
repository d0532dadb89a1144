// Opening decrypted copies: each copy is launched with the application the desktop
// associates with its content type (GIO), XML documents with the forms application or the
// web browser, and the launch is recorded in the decrypted-copy list so that the watcher
// can encrypt changes back and the copy is destroyed once released. Also the lookups of a
// launched application's process and windows.
//
// Windows of other programs are known through an installed window source: the X server's
// window list (InstallX11WindowSource) or one a test gives. Without one (Wayland, no
// display) the window fields of a record stay empty, as for a launch without a window. The
// in-use test of a copy rests on its process, the descriptors and locks held on it and
// office lock files, never on a window alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/decrypted_copy.h"
#include "session/session.h"

// System error code of a launch that failed otherwise than for want of an application
// (kErrorNoAssociation, session.h).
constexpr uint32_t kErrorGenFailure = 31;

// The content type under which the desktop registers the forms application (the handler
// of XML form documents that carry the forms marker).
constexpr const char* kFormDocumentContentType = "application/x-infopath-form";
// The marker of an XML form document, looked for in its first kFormMarkerScanBytes.
constexpr const char* kFormMarker = "<?mso-infoPathSolution";
constexpr size_t kFormMarkerScanBytes = 1024;

// What a launch reported.
struct LaunchedProcess {
    // The launched process; 0 and an empty handle when the launch reported none (the
    // document went to a running instance over D-Bus).
    pid_t pid = 0;
    ProcessHandle process;
    // The program file of the application (a full path when it is found on PATH, else
    // the name as the desktop entry gives it) and the desktop entry id.
    std::string program;
    std::string applicationId;
};

// Launches path with the desktop's default application for its content type, with the
// file's folder as working folder unless the application names one. A launched child is
// reaped on a thread of its own once it ends; its pidfd stays valid (ProcessIdOf gives -1
// after that). On failure *error holds a system error code (kErrorNoAssociation when no
// application is registered for the type).
bool LaunchWithDefaultApplication(const std::string& path, LaunchedProcess* out, int* error);
// The same with a given application: a desktop entry id ("name.desktop").
bool LaunchWithApplication(const std::string& applicationId, const std::string& path,
                           LaunchedProcess* out, int* error);
// The content type the desktop gives the file (its name and first bytes); empty when none.
std::string GuessContentType(const std::string& path);
// The desktop entry id of the default application for the file's content type; empty
// when none is registered.
std::string DefaultApplicationFor(const std::string& path);

// How the window of a launched application is looked for.
struct OpenOptions {
    int attempts = 3;
    std::chrono::milliseconds interval{1000};
};

// Launches the copy of originalPath (an ".xml" copy through OpenXmlFile) and records it in
// copies. When the launch fails the copy is destroyed, *launchError (when given) receives
// the system error (kErrorNoAssociation when no application is set for the file's type)
// and the result is false. The record added is copied to *opened when given.
bool OpenFile(const std::string& originalPath, const std::string& copyPath,
              DecryptedCopyList& copies, DecryptedCopy* opened = nullptr,
              const OpenOptions& options = {}, uint32_t* launchError = nullptr);
// Launches an XML copy with the forms application when it is a form and one is
// registered, otherwise with the default web browser, and records it.
bool OpenXmlFile(const std::string& originalPath, const std::string& copyPath,
                 DecryptedCopyList& copies, DecryptedCopy* opened = nullptr,
                 const OpenOptions& options = {}, uint32_t* launchError = nullptr);

// Whether the file's first kFormMarkerScanBytes, with every zero byte dropped, hold the
// forms marker (so both 8-bit and UTF-16 documents are recognised).
bool IsInfoPathForm(const std::string& copyPath);
// The desktop entry id of the forms application: the default handler of
// kFormDocumentContentType. False when none is registered.
bool FindInfoPathApplication(std::string* program);
// The desktop entry id of the default web browser (the handler of http URLs).
bool FindWebBrowserApplication(std::string* program);

// Whether the copy is in use right now (the test made right after a launch).
bool IsCopyLockedAtLaunch(const std::string& copyPath);

// One top-level window as a window-system source lists it.
struct TopLevelWindow {
    uint64_t window = 0;
    uint64_t parent = 0;
    uint64_t instance = 0;
    uint32_t processId = 0;
    bool visible = false;
    std::string title;
    std::string className;
};
// Lists the top-level windows in their stacking order, the topmost first; empty when none
// can be known.
using TopLevelWindowSource = std::function<std::vector<TopLevelWindow>()>;
// Shows a top-level window, raises it above the others and gives it the focus. False when
// the window does not exist (any more).
using TopLevelWindowActivator = std::function<bool(uint64_t window)>;
// Installs the source the window lookups use (none: no window is ever found, and the
// attempts to find a launched application's window end at once).
void SetTopLevelWindowSource(TopLevelWindowSource source);
// Installs the way windows are brought to the front (none: they never are).
void SetTopLevelWindowActivator(TopLevelWindowActivator activator);
bool HasTopLevelWindowSource();
// Brings a window to the front through the installed activator.
bool ActivateTopLevelWindow(uint64_t window);

// Installs the X server's window list as the source and its activation as the activator:
// the window manager's client lists (_NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST), or
// the root window's children when no window manager runs, with the process of each window
// from _NET_WM_PID. False, with nothing installed, when no X server can be reached
// ($DISPLAY unset, as under Wayland or the offscreen platform, or refused).
bool InstallX11WindowSource();
// Removes what InstallX11WindowSource installed and closes its connection.
void UninstallX11WindowSource();

// Brings the window of a copy that is still in use to the front: its recorded window when
// it still exists, else the first visible titled top-level window of its process. False
// when there is none.
bool BringCopyToFront(const DecryptedCopy& record);

// The session's launcher for the window: OpenFile and BringCopyToFront above.
class DesktopCopyLauncher : public ICopyLauncher {
  public:
    bool OpenFile(const std::string& originalPath, const std::string& copyPath,
                  DecryptedCopyList& copies, uint32_t* launchError) override;
    bool BringToFront(const DecryptedCopy& record) override;
};
// Whether a recorded window still exists, and its title: the query for
// DecryptedCopyList::SetWindowQuery, through the installed source.
bool QueryTopLevelWindow(uint64_t window, std::string* title);

// The process id of a process handle, or 0 (also once the process has been reaped).
uint32_t GetProcessIdOf(const ProcessHandle& process);
// The program file of a process (/proc/PID/exe). False when it cannot be read.
bool GetProcessModulePath(uint32_t processId, std::string* path);
// The window of a process: among its visible top-level windows with a non-empty title,
// the first one, or, with a file name, the last one whose title contains the name (in
// lower case), else the first. 0 when none; *record gets the one chosen.
uint64_t FindProcessWindow(uint32_t processId, WindowRecord* record, const std::string& fileName);
// The same for the windows of every process whose program file is modulePath (compared
// without regard to case); the file name counts only when two or more windows are found.
uint64_t FindModuleWindow(const std::string& modulePath, WindowRecord* record,
                          const std::string& fileName);
// The first top-level window, in stacking order, of the process that is visible and has a
// non-empty title; 0 when none.
uint64_t FindVisibleProcessWindow(uint32_t processId);
