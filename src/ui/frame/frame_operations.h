// The table of what the window asks of the rest of the program, and the running program's
// entries in it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/user_interface.h"

// What the window asks of the rest of the program. The defaults call the cipher session,
// the file-system utilities, the application module and the desktop; tests replace entries.
struct FrameOperations {
    std::function<bool(IUserInterface& ui, const std::string& folder)> addFiles;
    std::function<bool(IUserInterface& ui, const std::vector<FileEntry>& files)> extractFiles;
    std::function<bool(IUserInterface& ui, const std::vector<FileEntry>& files)> openFiles;
    std::function<bool(IUserInterface& ui, const std::vector<ChangedCopy>& changed)> reEncryptFiles;
    std::function<bool(const std::string& copyPath)> refreshDecryptedCopy;
    // The clean-up of decrypted copies; true when the user cancelled it.
    std::function<bool(IUserInterface& ui, bool mediaRemoved)> processClose;
    // Run once the window is shown (the copies an earlier run left, a watch that could not
    // be set), as a session operation of its own.
    std::function<void(IUserInterface& ui)> startupChecks;
    std::function<bool(const std::string& parent, std::string* created)> createNewFolder;
    std::function<bool(const std::string& path, IUserInterface* errorsTo)> deletePath;
    // The desktop's "open" of the log file and its properties view of a file or folder.
    std::function<void(const std::string& path)> openWithDesktop;
    std::function<void(const std::string& path)> showProperties;
    // The clipboard: a copy of the selected items, a paste into a folder of the drive,
    // whether the clipboard offers files.
    std::function<void(IUserInterface& ui, const std::vector<FileEntry>& items)> copyToClipboard;
    std::function<void(IUserInterface& ui, const std::string& folder)> pasteInto;
    std::function<bool()> clipboardOffersFiles;
    // Files dropped on the list from another program, into a folder of the drive; true when
    // they were taken (false: the password was cancelled or the run failed).
    std::function<bool(IUserInterface& ui, const std::string& folder,
                       const std::vector<FileEntry>& files)>
        dropFiles;
    // The same for a drop with the move effect (containers moved within the drive, files
    // of another program dropped with Shift).
    std::function<bool(IUserInterface& ui, const std::string& folder,
                       const std::vector<FileEntry>& files)>
        moveDroppedFiles;
    // Stores and applies the UI language.
    std::function<void(uint16_t language)> setUILanguage;
};

// The operations of the running program.
FrameOperations DefaultFrameOperations();
