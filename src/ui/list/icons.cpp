#include "ui/list/icons.h"

#include <QFile>

#include "ui/frame/commands.h"

namespace {

struct IconNames {
    int command;
    const char* themeName;
    const char* resource;
};

constexpr IconNames kIcons[] = {
    {vvcmd::kOpen, "document-open", "open.svg"},
    {vvcmd::kDecrypt, "", "decrypt.svg"},
    {vvcmd::kAddFile, "list-add", "add.svg"},
    {vvcmd::kViewHistory, "document-properties", "history.svg"},
    {vvcmd::kCopy, "edit-copy", "copy.svg"},
    {vvcmd::kPaste, "edit-paste", "paste.svg"},
    {vvcmd::kNewFolder, "folder-new", "new-folder.svg"},
    {vvcmd::kDelete, "edit-delete", "delete.svg"},
    {vvcmd::kUpOneLevel, "go-up", "up.svg"},
};

const IconNames* Find(int command) {
    for (const IconNames& names : kIcons) {
        if (names.command == command) return &names;
    }
    return nullptr;
}

}  // namespace

// The icons live in a static library: naming the resource's initializer here keeps it in
// every program that uses the icons. (Outside any namespace, as the macro requires.)
static void EnsureResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(icons);
        return true;
    }();
    (void)done;
}

QString CommandIconThemeName(int command) {
    const IconNames* names = Find(command);
    return names ? QString::fromLatin1(names->themeName) : QString();
}

QString CommandIconResource(int command) {
    const IconNames* names = Find(command);
    if (names == nullptr) return {};
    EnsureResources();
    return QStringLiteral(":/vevarari/icons/") + QString::fromLatin1(names->resource);
}

QIcon CommandIcon(int command) {
    const QString resource = CommandIconResource(command);
    if (resource.isEmpty()) return {};
    const QIcon own(resource);
    const QString themeName = CommandIconThemeName(command);
    return themeName.isEmpty() ? own : QIcon::fromTheme(themeName, own);
}

QIcon ProgramIcon() {
    EnsureResources();
    return QIcon(QStringLiteral(":/vevarari/icons/vevarari.svg"));
}
