// String ids of the window's own texts beyond the command set: the names assistive
// technology reads for controls that show no label of their own, the status text of a
// finished Decrypt, the second start's message and the file dialogs' path field.
#pragma once

#include <cstdint>

constexpr uint32_t kIdsFileListName = 270;      // "Files"
constexpr uint32_t kIdsFolderListName = 271;    // "Folders"
constexpr uint32_t kIdsMainToolBarName = 272;   // "Main toolbar"
constexpr uint32_t kIdsFolderBarName = 273;     // "Folder bar"
constexpr uint32_t kIdsStatusBarName = 274;     // "Status bar"
constexpr uint32_t kIdsFolderPaneName = 275;    // "Current folder"
constexpr uint32_t kIdsActivityPaneName = 276;  // "Activity"
constexpr uint32_t kIdsProgressName = 277;      // "Progress"
constexpr uint32_t kIdsDecryptedTo = 278;       // "%d file(s) decrypted to %s"
constexpr uint32_t kIdsAlreadyRunning =
    279;  // "VEVarari is already open for %s: its window was asked ..."
constexpr uint32_t kIdsLocationName = 280;  // "Location"
constexpr uint32_t kIdsNoSuchFolder = 281;  // "There is no folder %s."
