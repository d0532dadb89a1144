// The live language switch: after the Options > Language command every visible text of the
// main window and of the dialogs opened afterwards is in the new language, Qt's own texts
// (key names) included, and the password rule message follows without a restart. Also the
// images of the password lists at a 2x device-pixel ratio.
#include "ui/frame/language.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QToolBar>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "app/strings.h"
#include "session/password_manager.h"
#include "support/scoped_env.h"
#include "ui/dialogs/file_dialogs.h"
#include "ui/dialogs/password_dialogs.h"
#include "ui/dialogs/progress_dialog.h"
#include "ui/frame/commands.h"
#include "ui/frame/main_frame.h"
#include "ui/frame/status_bar.h"
#include "ui/list/dir_combo.h"
#include "ui/list/file_list.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;
using zkafe::test::ScopedEnv;

namespace {

// What a menu shows of an item: its text, then its key after a tab.
QString Shown(const QAction* action) {
    // The native form of the key is translated by Qt's own catalogue, not by the program's
    // strings. "&Neuer Ordner\tStrg+N" is therefore right only if both translations are in place.
    const QString key = action->shortcut().toString(QKeySequence::NativeText);
    return key.isEmpty() ? action->text() : action->text() + QLatin1Char('\t') + key;
}

// The text of the label whose buddy is widget.
QString BuddyText(const QWidget* window, const QWidget* widget) {
    // Finds the label through its buddy, so the test needs no object names and also confirms which
    // field the label belongs to. Without such a label the result is empty, which matches no
    // expected text.
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        if (label->buddy() == widget) return label->text();
    }
    return {};
}

// The texts of the combo's items, joined by "|".
QString ComboTexts(const QComboBox* combo, int count) {
    // Reads at most count items, so entries further down, which can depend on the machine, stay
    // out of the comparison. A combo with fewer items gives a shorter text and fails the row
    // rather than reading past the end.
    QStringList texts;
    for (int i = 0; i < count && i < combo->count(); ++i) texts << combo->itemText(i);
    return texts.join(QLatin1Char('|'));
}

// Adds a private home folder and a shown main window to the drive of the base fixture. SetUp and
// TearDown mirror each other, because the window uses the environment and the objects set up
// before it.
class LanguageSwitchTest : public DriveContainersTest {
  protected:
    LanguageSwitchTest() : DriveContainersTest("Lang-Switch-Pass-3") {}

    void SetUp() override {
        DriveContainersTest::SetUp();
        home_ = root_.path() / "home";
        // These two exist before the window and the dialogs are built, for the special folders at
        // the top of the Add Files combo.
        fs::create_directories(home_ / "Desktop");
        fs::create_directories(home_ / "Documents");
        homeEnv_ = std::make_unique<ScopedEnv>("HOME", home_.string());
        // Set along with HOME, because a value inherited from the real session would take
        // precedence over the .config folder in the private home.
        configEnv_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home_ / ".config").string());
        FrameOperations ops;
        // The language command ends in this operation, which only stores the choice in theApp.
        // Nothing is written to a real configuration here.
        ops.setUILanguage = [](uint16_t language) { theApp.uiLanguage = language; };
        frame_ = std::make_unique<CMainFrame>(ops);
        frame_->SetDialogs(&ui_);
        frame_->show();
        // The list loads in the background. The original size of a.txt can be read only when its
        // row is there, so the fixture waits for all three rows.
        ASSERT_TRUE(
            WaitUntil([&] { return !List()->IsLoading() && List()->Model()->rowCount() == 3; }));
    }

    void TearDown() override {
        // The window goes first, while the dialogs object, the drive and the environment it was
        // built with still exist.
        frame_.reset();
        // The language and the loaded Qt translation belong to the whole process. Left as they
        // are, they would carry German or French into the tests that run afterwards.
        theApp.uiLanguage = kLangEnglish;
        ApplyUiLanguage(kLangEnglish);
        configEnv_.reset();
        homeEnv_.reset();
        DriveContainersTest::TearDown();
    }

    CFileListVievCtrl* List() const { return frame_->FileList(); }
    // Looks the row up by its full path at each call, so the table rows below do not depend on a
    // row number staying the same across a switch.
    int Row(const char* label) const {
        return List()->Model()->FindRow((fs::path(drive_) / label).string());
    }

    fs::path home_;
    // Held by pointer so that TearDown can end the overrides at a set point, after the window and
    // before the base fixture, instead of leaving it to the order of destruction.
    std::unique_ptr<ScopedEnv> homeEnv_;
    std::unique_ptr<ScopedEnv> configEnv_;
    std::unique_ptr<CMainFrame> frame_;
};

// One visible text: where it is read and what it says in French and in German.
struct TextRow {
    const char* widget;
    std::function<QString()> text;
    const char* french;
    const char* german;
};

// The main window lives through all the switches and must change its texts in place, while the
// dialogs are built anew for each language. One table covers both kinds.
TEST_F(LanguageSwitchTest, EveryVisibleTextFollowsTheSwitch) {
    std::string lastAdd;
    std::string lastDecrypt = (fs::path(drive_) / "Docs").string();
    std::vector<std::string> remembered;
    const std::vector<FileEntry> files = {EntryOf(drive_ + "/a.txt")};
    // Still null when the table is built. The table's functions capture these pointers by
    // reference and may be called only between the creation of the dialogs and their reset in the
    // loop below.
    std::unique_ptr<CZKAddFilesDialog> add;
    std::unique_ptr<CZKExtractFilesDialog> decrypt;
    std::unique_ptr<CZKDialogGetPasswordToDecryptFiles> enter;
    std::unique_ptr<CZKDialogGetPasswordToEncryptFiles> select;
    const auto action = [&](int command) { return frame_->CommandAction(command); };
    const auto header = [&](int column) {
        return List()->Model()->headerData(column, Qt::Horizontal).toString();
    };

    const std::vector<TextRow> rows = {
        {"File menu", [&] { return frame_->menuBar()->actions().at(0)->text(); }, "&Fichier",
         "&Datei"},
        {"Options menu", [&] { return frame_->menuBar()->actions().at(1)->text(); }, "&Options",
         "&Optionen"},
        {"Help menu", [&] { return frame_->menuBar()->actions().at(2)->text(); }, "&Aide",
         "&Hilfe"},
        {"New Folder item with its key", [&] { return Shown(action(vvcmd::kNewFolder)); },
         "&Nouveau dossier\tCtrl+N", "&Neuer Ordner\tStrg+N"},
        {"Delete item with its key", [&] { return Shown(action(vvcmd::kDelete)); },
         "&Supprimer\tSuppr", "&Löschen\tEntf"},
        {"Refresh item with its key", [&] { return Shown(action(vvcmd::kRefresh)); },
         "Actualis&er\tF5", "&Aktualisieren\tF5"},
        {"German language item", [&] { return action(vvcmd::kLangGerman)->text(); }, "A&llemand",
         "&Deutsch"},
        {"context menu, first item", [&] { return frame_->ContextMenu()->actions().at(0)->text(); },
         "&Ouvrir", "Ö&ffnen"},
        {"Add File button tooltip", [&] { return action(vvcmd::kAddFile)->toolTip(); },
         "Ajouter un fichier", "Datei hinzufügen"},
        {"Up button tooltip", [&] { return frame_->UpAction()->toolTip(); }, "Dossier parent",
         "Eine Ebene nach oben"},
        {"Size column", [&] { return header(kFileListColumnSize); }, "Taille", "Größe"},
        {"Original Size column", [&] { return header(kFileListColumnOriginalSize); },
         "Taille d'origine", "Originalgröße"},
        {"original size of a.txt's row (16 bytes)",
         [&] {
             const QString size = List()
                                      ->Model()
                                      ->index(Row("a.txt"), kFileListColumnOriginalSize)
                                      .data()
                                      .toString();
             // Drops everything up to the first space, so "16 octets" gives "octets". The row then
             // tests the translated unit and not the number.
             return size.section(QLatin1Char(' '), 1);
         },
         "octets", "Bytes"},
        {"password rule message",
         [] { return QString::fromStdString(CPasswordManager::Message()); },
         "Le mot de passe doit comporter au moins 6 caractères et contenir des lettres majuscules "
         "et minuscules ainsi que des chiffres.",
         "Das Kennwort muss mindestens 6 Zeichen lang sein und Groß- und Kleinbuchstaben sowie "
         "Ziffern enthalten."},
        {"Add Files title", [&] { return add->windowTitle(); }, "Ajouter des fichiers",
         "Dateien hinzufügen"},
        {"Add Files list label", [&] { return BuddyText(add.get(), add->FolderCombo()); },
         "&Sélectionner des fichiers :", "Dateien &auswählen:"},
        {"Add Files special folders", [&] { return ComboTexts(add->FolderCombo(), 3); },
         "Bureau|Mes documents|Poste de travail", "Desktop|Eigene Dateien|Arbeitsplatz"},
        {"Add Files repeat label", [&] { return BuddyText(add.get(), add->RepeatEdit()); },
         "&Confirmer le mot de passe :", "Kennwort &wiederholen:"},
        {"Add Files Cancel", [&] { return add->CancelButton()->text(); }, "Annuler", "Abbrechen"},
        {"Add Files list column",
         [&] { return add->FileList()->model()->headerData(0, Qt::Horizontal).toString(); }, "Nom",
         "Name"},
        {"Decrypt Files title", [&] { return decrypt->windowTitle(); }, "Déchiffrer des fichiers",
         "Dateien entschlüsseln"},
        {"Decrypt Files destination label",
         [&] { return BuddyText(decrypt.get(), decrypt->FolderCombo()); },
         "&Destination :", "&Ziel:"},
        {"Decrypt Files file column", [&] { return decrypt->FileList()->headerItem()->text(0); },
         "Fichier", "Datei"},
        {"Enter Password title", [&] { return enter->windowTitle(); }, "Entrer le mot de passe",
         "Kennwort eingeben"},
        {"Enter Password label", [&] { return BuddyText(enter.get(), enter->PasswordEdit()); },
         "&Mot de passe :", "&Kennwort:"},
        {"Select Password title", [&] { return select->windowTitle(); }, "Ajouter des fichiers",
         "Dateien hinzufügen"},
        {"progress bar's name (read by a screen reader)",
         [&] {
             // Lives only for this read, so it is built in the language then in force. The name is
             // returned as a copy because the bar goes with the dialog; a missing bar gives an
             // empty text and fails the row.
             CProgressDialog progress(frame_.get(), 3, QStringLiteral("Working"));
             const auto* bar = progress.findChild<QProgressBar*>();
             return bar ? bar->accessibleName() : QString();
         },
         "Progression", "Fortschritt"},
    };

    // German is switched to from French, not from English, so the second round also shows that a
    // translation already loaded is replaced.
    for (const int command : {vvcmd::kLangFrench, vvcmd::kLangGerman}) {
        const bool french = command == vvcmd::kLangFrench;
        SCOPED_TRACE(french ? "French" : "German");
        // Triggers the same action the menu item uses, so the whole path of the command is tested,
        // not just the function that applies a language.
        frame_->CommandAction(command)->trigger();
        EXPECT_EQ(LoadedQtTranslation(), french ? "qtbase_fr" : "qtbase_de");
        // Created after the switch and before the table is read, as dialogs opened by a user in
        // the new language would be.
        add = std::make_unique<CZKAddFilesDialog>(frame_.get(), ui_, lastAdd);
        decrypt = std::make_unique<CZKExtractFilesDialog>(frame_.get(), ui_, files, lastDecrypt,
                                                          remembered);
        enter = std::make_unique<CZKDialogGetPasswordToDecryptFiles>(frame_.get(), ui_, files,
                                                                     remembered);
        select = std::make_unique<CZKDialogGetPasswordToEncryptFiles>(frame_.get(), ui_);
        for (const TextRow& row : rows) {
            // Names the widget in the message, since the line number is the same for every row of
            // the table.
            EXPECT_EQ(row.text().toStdString(), french ? row.french : row.german) << row.widget;
        }
        // The special folders carry icons even without an icon theme.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(add->FolderCombo()->itemIcon(i).isNull()) << i;
        // Status pane 1 is wide enough for the loading text of the language.
        const QString loading = QString::fromStdString(LoadResString(197, theApp.uiLanguage));
        QWidget* pane = frame_->StatusBarWidget()->Pane(1);
        // Measured in the pane's own font and against its maximum width, because a longer text
        // could not be given more room by the layout. The limit has to follow the language, as the
        // loading text differs in length.
        EXPECT_GE(pane->maximumWidth(), QFontMetrics(pane->font()).horizontalAdvance(loading))
            << loading.toStdString();
        // Closed before the next switch, so no dialog of the old language is still open under the
        // main window when it changes.
        add.reset();
        decrypt.reset();
        enter.reset();
        select.reset();
    }

    // And back: Qt's own texts and the rule message are English again.
    frame_->CommandAction(vvcmd::kLangEnglish)->trigger();
    // English is the language of Qt's built-in texts, so going back means removing the catalogue
    // rather than loading another one. An empty name shows that German is gone.
    EXPECT_TRUE(LoadedQtTranslation().isEmpty());
    EXPECT_EQ(Shown(frame_->CommandAction(vvcmd::kNewFolder)).toStdString(), "&New Folder\tCtrl+N");
    // The 6 is the minimum password length put into the message, the same number that the French
    // and German texts of the table contain.
    EXPECT_EQ(CPasswordManager::Message(), FormatResString(203, kLangEnglish, 6));
    EXPECT_EQ(List()
                  ->Model()
                  ->index(Row("a.txt"), kFileListColumnOriginalSize)
                  .data()
                  .toString()
                  .section(QLatin1Char(' '), 1)
                  .toStdString(),
              "Bytes");
}

// Covers both images, known and not known. A pixmap's size counts device pixels, so 16 by 16 at a
// ratio of 2 must give 32 by 32. An image available only at 16 pixels would come back smaller and
// look blurred on such a screen.
TEST(PasswordStateIconTest, SharpOnAScreenOfTwoDevicePixelsPerPixel) {
    for (const bool known : {false, true}) {
        const QPixmap pixmap = PasswordStateIcon(known).pixmap(QSize(16, 16), 2.0);
        EXPECT_EQ(pixmap.size(), QSize(32, 32)) << known;
        EXPECT_EQ(pixmap.devicePixelRatio(), 2.0) << known;
    }
}

}  // namespace
