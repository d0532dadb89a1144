#include "ui/frame/commands.h"

#include <array>

#include "app/strings.h"
#include "ui/frame/language.h"

namespace vvcmd {

// Inside this namespace kLangEnglish, kLangFrench and kLangGerman name the language
// commands; the language ids are ::kLangEnglish, ::kLangFrench and ::kLangGerman.

namespace {

constexpr int kFileMenu[] = {kAddFile,   kOpen,       kDecrypt, kViewHistory, kSeparator,
                             kNewFolder, kRename,     kDelete,  kCopy,        kPaste,
                             kSeparator, kProperties, kRefresh, kSeparator,   kExit};
constexpr int kContext[] = {kOpen, kDecrypt, kSeparator, kNewFolder,  kRename, kDelete,
                            kCopy, kPaste,   kSeparator, kProperties, kRefresh};
constexpr int kToolbar[] = {kOpen, kDecrypt, kAddFile,   kViewHistory,
                            kCopy, kPaste,   kNewFolder, kDelete};
constexpr int kLanguages[] = {kLangEnglish, kLangFrench, kLangGerman};

// The items whose menu text shows their accelerator.
constexpr int kShownAccelerators[] = {kNewFolder, kRename, kDelete, kCopy, kPaste, kRefresh};

struct MenuTexts {
    int id;
    const char* english;
    const char* french;
    const char* german;
};

constexpr MenuTexts kTexts[] = {
    {kPopupFile, "&File", "&Fichier", "&Datei"},
    {kPopupOptions, "&Options", "&Options", "&Optionen"},
    {kPopupLanguage, "&Language", "&Langue", "&Sprache"},
    {kPopupHelp, "&Help", "&Aide", "&Hilfe"},
    {kAddFile, "&Add File", "&Ajouter un fichier", "Datei &hinzufügen"},
    {kOpen, "&Open", "&Ouvrir", "Ö&ffnen"},
    {kDecrypt, "&Decrypt", "&Déchiffrer", "&Entschlüsseln"},
    {kViewHistory, "&View History", "Afficher l'&historique", "&Verlauf anzeigen"},
    {kNewFolder, "&New Folder", "&Nouveau dossier", "&Neuer Ordner"},
    {kRename, "&Rename", "&Renommer", "&Umbenennen"},
    // Each letter names one item of a menu: "D" is Decrypt's, "r" Rename's, "P" Paste's.
    {kDelete, "De&lete", "&Supprimer", "&Löschen"},
    {kCopy, "&Copy", "&Copier", "&Kopieren"},
    {kPaste, "&Paste", "Co&ller", "E&infügen"},
    {kProperties, "Propert&ies", "&Propriétés", "Ei&genschaften"},
    {kRefresh, "Re&fresh", "Actualis&er", "&Aktualisieren"},
    {kExit, "E&xit", "&Quitter", "&Beenden"},
    {kAbout, "&About", "À &propos", "&Info"},
    {kLangEnglish, "&English", "&Anglais", "&Englisch"},
    {kLangFrench, "&French", "&Français", "&Französisch"},
    {kLangGerman, "&German", "A&llemand", "&Deutsch"},
};

}  // namespace

std::span<const int> FileMenuItems() {
    return kFileMenu;
}
std::span<const int> ContextMenuItems() {
    return kContext;
}
std::span<const int> MainToolbarButtons() {
    return kToolbar;
}
std::span<const int> LanguageItems() {
    return kLanguages;
}

std::span<const Accelerator> Accelerators() {
    // Accelerator table 128, in its order.
    static const std::array<Accelerator, 10> table = {{
        {QKeySequence(Qt::Key_F1), kAbout},
        {QKeySequence(Qt::ALT | Qt::Key_Right), kForward},
        {QKeySequence(Qt::ALT | Qt::Key_Left), kBack},
        {QKeySequence(Qt::Key_F5), kRefresh},
        {QKeySequence(Qt::ALT | Qt::Key_Up), kUpOneLevel},
        {QKeySequence(Qt::CTRL | Qt::Key_C), kCopy},
        {QKeySequence(Qt::CTRL | Qt::Key_V), kPaste},
        {QKeySequence(Qt::CTRL | Qt::Key_N), kNewFolder},
        {QKeySequence(Qt::Key_Delete), kDelete},
        {QKeySequence(Qt::Key_F2), kRename},
    }};
    return table;
}

QKeySequence AcceleratorOf(int command) {
    for (const Accelerator& a : Accelerators()) {
        if (a.command == command) return a.keys;
    }
    return {};
}

QString MenuText(int id, uint16_t language) {
    for (const MenuTexts& t : kTexts) {
        if (t.id != id) continue;
        const char* text = t.english;
        if (PrimaryLanguage(language) == PrimaryLanguage(::kLangFrench)) text = t.french;
        if (PrimaryLanguage(language) == PrimaryLanguage(::kLangGerman)) text = t.german;
        QString result = QString::fromUtf8(text);
        for (int shown : kShownAccelerators) {
            if (shown == id) {
                result += QLatin1Char('\t') + AcceleratorOf(id).toString(QKeySequence::NativeText);
            }
        }
        return result;
    }
    return {};
}

QKeySequence ShownAccelerator(int id) {
    for (int shown : kShownAccelerators) {
        if (shown == id) return AcceleratorOf(id);
    }
    return {};
}

std::string TooltipOfCommandString(const std::string& text) {
    const size_t lineBreak = text.find('\n');
    return lineBreak == std::string::npos ? text : text.substr(lineBreak + 1);
}

QString CommandTooltip(int command, uint16_t language) {
    if (command <= 0) return {};
    return QString::fromStdString(
        TooltipOfCommandString(LoadResString(static_cast<uint32_t>(command), language)));
}

uint16_t LanguageOfCommand(int command) {
    switch (command) {
        case kLangEnglish:
            return ::kLangEnglish;
        case kLangFrench:
            return ::kLangFrench;
        case kLangGerman:
            return ::kLangGerman;
        default:
            return 0;
    }
}

int LanguageCommandFor(uint16_t language) {
    if (PrimaryLanguage(language) == PrimaryLanguage(::kLangGerman)) return kLangGerman;
    if (PrimaryLanguage(language) == PrimaryLanguage(::kLangFrench)) return kLangFrench;
    return kLangEnglish;
}

}  // namespace vvcmd
