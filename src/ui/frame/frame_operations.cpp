#include "ui/frame/frame_operations.h"

#include <QDesktopServices>
#include <QProcess>
#include <QString>
#include <QUrl>

#include "app/app_module.h"
#include "session/create_folders.h"
#include "session/file_delete.h"
#include "session/session.h"
#include "ui/frame/main_frame.h"
#include "ui/transfer/clipboard.h"

namespace {

// The clipboard commands go to the window's clipboard object.
void CopyToClipboard(IUserInterface& ui, const std::vector<FileEntry>& items) {
    auto* frame = dynamic_cast<CMainFrame*>(&ui);
    if (frame != nullptr && frame->Clipboard() != nullptr)
        frame->Clipboard()->CopyToClipboard(items);
}

void PasteInto(IUserInterface& ui, const std::string& folder) {
    auto* frame = dynamic_cast<CMainFrame*>(&ui);
    if (frame != nullptr && frame->Clipboard() != nullptr) {
        frame->Clipboard()->PasteFromClipboard(folder);
    } else {
        CClipboardData(ui).PasteFromClipboard(folder);
    }
}

// The desktop's properties view of a file (the file manager's interface on the session
// bus); nothing is reported when no file manager answers.
void ShowDesktopProperties(const std::string& path) {
    QString uri =
        QString::fromLatin1(QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded());
    uri.replace(QLatin1Char('\''), QStringLiteral("%27"));
    QProcess::startDetached(
        QStringLiteral("gdbus"),
        {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
         QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("--object-path"),
         QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("--method"),
         QStringLiteral("org.freedesktop.FileManager1.ShowItemProperties"),
         QStringLiteral("['%1']").arg(uri), QString()});
}

// The start-up checks, once the window is shown: a watch of the temporary folder that could
// not be set up (its copies are scanned periodically instead), then the copies an earlier
// run left behind.
void StartupChecks(IUserInterface& ui) {
    if (theSession.IsWatchDegraded()) {
        ui.ShowError(kIdsWatchFailed, theApp.GetTempFolderPath(),
                     static_cast<int>(CDirWatcher::kFallbackScanMs / 1000));
    }
    theSession.ReconcileLeftovers(ui);
}

}  // namespace

FrameOperations DefaultFrameOperations() {
    FrameOperations ops;
    ops.addFiles = [](IUserInterface& ui, const std::string& folder) {
        return theSession.AddFiles(ui, folder);
    };
    ops.extractFiles = [](IUserInterface& ui, const std::vector<FileEntry>& files) {
        return theSession.ExtractFiles(ui, files);
    };
    ops.openFiles = [](IUserInterface& ui, const std::vector<FileEntry>& files) {
        return theSession.OpenFiles(ui, files);
    };
    ops.reEncryptFiles = [](IUserInterface& ui, const std::vector<ChangedCopy>& changed) {
        return theSession.ReEncryptFiles(ui, changed);
    };
    // The session stores a copy's state as read before its write-back; reading it again
    // now would hide a save made during the write.
    ops.refreshDecryptedCopy = [](const std::string&) { return true; };
    ops.processClose = [](IUserInterface& ui, bool mediaRemoved) {
        return theSession.ProcessClose(ui, mediaRemoved);
    };
    ops.startupChecks = StartupChecks;
    ops.createNewFolder = [](const std::string& parent, std::string* created) {
        return CreateNewFolder(parent, created);
    };
    ops.deletePath = [](const std::string& path, IUserInterface* errorsTo) {
        return DeletePath(path, errorsTo);
    };
    ops.openWithDesktop = [](const std::string& path) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    };
    ops.showProperties = ShowDesktopProperties;
    ops.copyToClipboard = CopyToClipboard;
    ops.pasteInto = PasteInto;
    // Learned from the clipboard's change notification, never asked on the spot.
    ops.clipboardOffersFiles = [] { return CClipboardWatch::Instance().OffersFiles(); };
    ops.dropFiles = [](IUserInterface& ui, const std::string& folder,
                       const std::vector<FileEntry>& files) {
        return theSession.AddFilesFrom(ui, folder, files, false);
    };
    ops.moveDroppedFiles = [](IUserInterface& ui, const std::string& folder,
                              const std::vector<FileEntry>& files) {
        return theSession.AddFilesFrom(ui, folder, files, true);
    };
    ops.setUILanguage = [](uint16_t language) { theApp.SetUILang(language); };
    return ops;
}
