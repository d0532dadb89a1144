// The application module: the facts the whole program shares (the drive it runs for, whether
// that drive is read-only, the temporary folder for decrypted copies, the UI language, the
// logging state) and the start-up and shut-down steps that need no window.
//
// Layering: the list of decrypted copies and the re-encryption watcher are session objects
// (src/session lies above src/app), so the session owns them and starts the watcher itself
// (its start-up step, code 4); the window library's steps (code 3, the message loop, the
// startup message box, the window placement) belong to the window. The module only offers
// the hook through which shut-down stops the watcher at its place in the sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/logging_init.h"

namespace zkafe {
class ILogger;
}

class SingleInstance;

class ZkCiAppModule {
  public:
    // Takes the program file's path and, as the drive, the mount point of the volume that
    // holds it.
    ZkCiAppModule();
    ~ZkCiAppModule();
    ZkCiAppModule(const ZkCiAppModule&) = delete;
    ZkCiAppModule& operator=(const ZkCiAppModule&) = delete;

    // The start-up codes: 0 when every step succeeded, else the first failing step's.
    static constexpr int kStartupOk = 0;
    static constexpr int kStartupEncryptionFailed = 2;
    static constexpr int kStartupGuiFailed = 3;
    static constexpr int kStartupReEncryptionFailed = 4;
    // The exit code of a second start for a drive that already has a running instance.
    static constexpr int kAnotherInstanceExitCode = -1;
    // The string ids of the startup error box: its title and its text ("... Error %d").
    static constexpr uint32_t kIdsProgramTitle = 131;
    static constexpr uint32_t kIdsStartupFailed = 156;

    // Runs the module for another drive root (any folder): the root, its tag, the frame's
    // class name and the read-only flag change; the cached temporary folder is dropped. The
    // second form takes the read-only flag from the caller (the session's drive test).
    void SetDrive(const std::string& root);
    void SetDrive(const std::string& root, bool readOnly);

    // The mount point of the volume that holds path ("/" at the latest).
    static std::string MountPointOf(const std::string& path);
    // The running program file's path ("" when it cannot be read).
    static std::string CurrentProgramPath();
    // Whether the volume holding root is mounted read-only (the module's own quick test; the
    // session's TestDriveReadOnly also probes).
    static bool IsVolumeReadOnly(const std::string& root);

    // The private temporary folder "<tmp>/~zktemp<tag>~/" ($TMPDIR, else /tmp), created mode
    // 0700 when missing. An existing one that is a symbolic link, not a folder, or owned by
    // another user is refused: a fresh private folder "~zktemp<tag>~.XXXXXX" beside it is
    // used instead (logged; tempFolderRefused names the refused one). Empty (and logged, not
    // cached) when no folder can be had.
    std::string GetTempFolderPath();

    // Whether another instance runs for this drive (same user, same drive tag). The first
    // call decides; later calls give the same answer. A second instance forwards its
    // activation token to the first and asks it to raise its window.
    bool IsAnotherInstanceRunning();
    // Called on the instance's accept thread for every raise request a later start sends,
    // with that start's activation token ("" when it had none). The window turns it into
    // raising itself (queued to its own thread).
    void SetRaiseHandler(std::function<void(const std::string& token)> handler);
    // Gives up the single-instance name (also done by Shutdown and the destructor).
    void ReleaseInstance();

    // The stored "LangSelected" value, else the system locale's language.
    void InitializeLanguage();
    // Stores id as "LangSelected" and makes it the UI language.
    void SetUILang(uint16_t id);
    // The UI language for a stored value; 0 when the value chooses none.
    static uint16_t LanguageFromStored(uint32_t stored);
    // The UI language of a locale name such as "fr_CA.UTF-8" (French, German, else English).
    static uint16_t LanguageFromLocale(const std::string& locale);
    // The system locale's language: LC_ALL, LC_MESSAGES, LANG (the first one set).
    static uint16_t SystemLanguage();

    // Loads the personalization texts (their result is ignored), starts logging and sets
    // loggingEnabled, logPath and logLevel.
    void InitializeLogging();
    // The logging facts of this module, as InitializeLogging and FinalizeLogging take them.
    LoggingContext MakeLoggingContext();

    // Chooses the container format, registers the layered reader, loads the server key,
    // registers the error sink, starts the engine, clears its passwords and opens the agent
    // driver. False (with an ERROR line) when a required step fails.
    bool InitializeEncryption();
    // The same with another server-key loader (organisations that rotate keys, tests).
    bool InitializeEncryptionWith(const std::function<bool(zkafe::ILogger*)>& loadServerKey);

    // The start-up steps without a window, in their order: language, personalization,
    // logging, encryption. kStartupOk or kStartupEncryptionFailed.
    int InitializeCore();
    int InitializeCoreWith(const std::function<bool(zkafe::ILogger*)>& loadServerKey);

    // Names the private clipboard formats after the server key's GUID.
    void RegisterClipboardFormats();
    // Sets fixedPrincipal when "prme" is set (non-empty, not "0").
    void ApplyFixedPrincipalSetting();

    // The title and text of the startup error box for code.
    std::string StartupErrorTitle() const;
    std::string StartupErrorText(int code) const;

    // Called by Shutdown where the re-encryption watcher stops (set by the session).
    void SetWatcherStopHook(std::function<void()> hook);
    // Closes the agent driver, stops the watcher, gives up the single-instance name and
    // finalizes logging.
    void Shutdown();

    // Fields.
    bool loggingEnabled = false;
    bool flatFormat = false;
    bool driveReadOnly = false;
    bool fixedPrincipal = false;
    std::string programPath;        // the program file
    std::string driveRoot;          // the drive the program runs for (stands for its letter)
    std::string driveTag;           // DriveTag(driveRoot)
    std::string frameClassName;     // "VEVarariFrameWindow_" + driveTag
    std::string tempFolder;         // cached temporary folder, with a trailing "/"
    std::string tempFolderRefused;  // the usual folder when tempFolder is a fallback, else ""
    std::string logPath;
    uint16_t uiLanguage = 1024;
    uint32_t logLevel = 1;
    void* mainWindow = nullptr;  // the main frame, set by the window when it is created

    // The private clipboard formats: "VEVarariSource_{GUID}" and "VEVarariTarget_{GUID}",
    // and their MIME forms "application/x-vevarari-source-{GUID}" and
    // "application/x-vevarari-target-{GUID}". Empty until RegisterClipboardFormats.
    std::string clipboardSourceFormat;
    std::string clipboardTargetFormat;
    std::string clipboardSourceMime;
    std::string clipboardTargetMime;

    // The settings organisation and application ("Orvexa", "VEVarari") and the value name
    // of the selected language.
    static constexpr const char* kSettingsOrganization = "Orvexa";
    static constexpr const char* kSettingsApplication = "VEVarari";
    static constexpr const char* kLangSelectedValue = "LangSelected";
    static constexpr const char* kFrameClassPrefix = "VEVarariFrameWindow_";

  private:
    bool instanceDecided_ = false;
    bool anotherInstance_ = false;
    std::unique_ptr<SingleInstance> instance_;
    std::mutex raiseLock_;  // the handler is set on the main thread, called on the accept thread
    std::function<void(const std::string&)> raiseHandler_;
    std::function<void()> watcherStopHook_;
};

extern ZkCiAppModule theApp;
