// The file list widget on real folders: what each filter shows with containers made by the
// engine, the texts of the rows, loads on the worker thread and their stop, the folder
// watcher's updates from other processes, Enter and double-click, the drop target's queries
// and in-place rename with its messages.
#include "ui/list/file_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_module.h"
#include "app/log.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "session/create_folders.h"
#include "session/scripted_ui.h"
#include "session/session.h"
#include "support/stick_volume.h"
#include "support/temp_folder.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "File-List-Pass-42";

// An ASSERT leaves only the function it stands in, so after a failure here the calling test goes
// on, though it is already marked as failed. The same holds for the other void helpers below.
void WriteChecked(const std::string& path, const std::string& text) {
    ASSERT_TRUE(WriteText(path, text)) << path;
}

// Sets a file's times to an old day so that a later write changes its Modified text.
void SetOldTime(const std::string& path) {
    // The value is noon UTC, 978307200 for midnight plus 43200 seconds, so the local date is still
    // 1 January in time zones well to either side of UTC.
    const struct utimbuf times { 978350400, 978350400 };  // 2001-01-01
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// Blocks until the program has ended, and this thread's event loop does not run meanwhile. A
// program that cannot start or that crashes gives a negative result, so only an exit code of 0
// counts as success.
bool RunProcess(const QString& program, const QStringList& args) {
    return QProcess::execute(program, args) == 0;
}

// Gives each test its own temporary tree, with the listed folder "shown" inside it, and the
// helpers to fill, load and read a list. The server key is set up once per suite, before the first
// container is encrypted; the derived fixtures inherit that step.
class FileListTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger)); }

    void SetUp() override {
        // Locale and interface language are global state that the expected texts depend on, such
        // as "Loading list files ..." or the dates in the Modified column. Both are fixed here so
        // that the results do not follow the machine's settings.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        theApp.uiLanguage = kLangEnglish;
        shown_ = root_.path() / "shown";
        fs::create_directories(shown_);
    }

    void TearDown() override {
        // Some tests switch the language to German or French, and the value would otherwise stay
        // for the next test in this process.
        theApp.uiLanguage = kLangEnglish;
        QLocale::setDefault(QLocale::system());
    }

    // A container of a plain text of size bytes, under the password.
    std::string Container(const std::string& path, size_t size) {
        // The plain source goes beside the shown folder, not into it, so it does not turn up in
        // the lists under test. The counter keeps the names apart: plain-1, plain-2 and so on.
        const std::string plain = (root_.path() / ("plain-" + std::to_string(++serial_))).string();
        WriteChecked(plain, std::string(size, 'p'));
        // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(EncryptIntoContainer(plain, path, kPassword), 1) << path;
        return path;
    }

    // Reads shown_ at the time of the call, so a fixture that points shown_ at another folder
    // redirects this helper and everything built on it.
    std::string In(const std::string& name) const { return (shown_ / name).string(); }

    // Loads folder and waits for the load to end.
    static void Load(CFileListVievCtrl& list, const std::string& folder) {
        // The load works on another thread and hands over its result through this thread's event
        // loop, so the test has to wait. The end of loading does not mean success: a folder that
        // cannot be listed ends the wait too and leaves the old rows.
        list.LoadFolder(folder);
        ASSERT_TRUE(WaitUntil([&] { return !list.IsLoading(); })) << folder;
    }

    // Shows list, answering through ui, and loads folder into it.
    static void ShowAndLoad(CFileListVievCtrl& list, IUserInterface* ui,
                            const std::string& folder) {
        // The rename tests need the list shown, since a child editor counts as visible only while
        // its parents are. The user interface is set before anything can ask it for a message box.
        list.SetUserInterface(ui);
        list.resize(600, 300);
        list.show();
        Load(list, folder);
    }

    // Reads the labels in row order, so comparing the result checks the sorting and the place of
    // added rows as well as the contents.
    static std::vector<std::string> Labels(const CFileListVievCtrl& list) {
        std::vector<std::string> labels;
        for (int row = 0; row < list.Model()->rowCount(); ++row)
            labels.push_back(list.Model()->LabelAt(row).toStdString());
        return labels;
    }

    // Looks the row up by its label on each call, so it still finds the cell after rows have
    // moved. A missing row gives a marker text that names the label in the failure output. The
    // marker is not empty, so a check for "not empty" or "not equal" says nothing about whether
    // the row exists.
    static std::string Cell(const CFileListVievCtrl& list, const std::string& label, int column) {
        const CFileListModel* model = list.Model();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->LabelAt(row).toStdString() == label)
                return model->data(model->index(row, column)).toString().toStdString();
        }
        return "<no row " + label + ">";
    }

    // Gives the first row with this label or -1, which the waits below use to see that a row has
    // come or gone.
    static int RowOf(const CFileListVievCtrl& list, const std::string& label) {
        for (int row = 0; row < list.Model()->rowCount(); ++row)
            if (list.Model()->LabelAt(row).toStdString() == label) return row;
        return -1;
    }

    // Members of the base are destroyed after those of a derived fixture, so a list held by a
    // derived class is gone before the temporary folder object is.
    zkafe::test::TempFolder root_;
    fs::path shown_;
    int serial_ = 0;
};

TEST_F(FileListTest, FilterModesShowTheirFiles) {
    fs::create_directories(In("Folder B"));
    fs::create_directories(In("folder a"));
    Container(In("small.vvc"), 10);
    Container(In("kb.vvc"), 1025);
    WriteChecked(In("notes.txt"), "plain");
    WriteChecked(In("data.bin"), std::string(1024, 'x'));

    // "Folder B" comes before "folder a" because names compare by code unit and upper case sorts
    // first. An order that ignored case would swap the two.
    struct Row {
        FileListFilter filter;
        std::vector<std::string> labels;  // sorted by name, folders first
    };
    const Row rows[] = {
        {FileListFilter::kEncrypted, {"Folder B", "folder a", "kb.vvc", "small.vvc"}},
        {FileListFilter::kPlain, {"Folder B", "folder a", "data.bin", "notes.txt"}},
        {FileListFilter::kFoldersOnly, {"Folder B", "folder a"}},
    };
    // Each filter gets a list of its own, so no row can be left over from the load before.
    for (const Row& row : rows) {
        CFileListVievCtrl list(nullptr, row.filter, false);
        Load(list, shown_.string());
        EXPECT_EQ(Labels(list), row.labels) << static_cast<int>(row.filter);
    }

    CFileListVievCtrl list;
    Load(list, shown_.string());
    // The description comes from the MIME database of the machine and can differ between systems,
    // so the expected text is looked up rather than written out.
    const std::string folderType =
        QMimeDatabase().mimeTypeForName(QStringLiteral("inode/directory")).comment().toStdString();
    EXPECT_EQ(Cell(list, "folder a", kFileListColumnSize), "");
    EXPECT_EQ(Cell(list, "folder a", kFileListColumnOriginalSize), "");
    EXPECT_EQ(Cell(list, "folder a", kFileListColumnType), folderType);
    EXPECT_FALSE(Cell(list, "folder a", kFileListColumnModified).empty());
    // Original Size is that of the plain text inside the container: 1025 bytes are just over 1024
    // and, cut down to whole units, show as 1 KB, while 10 bytes stay in bytes.
    EXPECT_EQ(Cell(list, "kb.vvc", kFileListColumnOriginalSize), "1 KB");
    EXPECT_EQ(Cell(list, "small.vvc", kFileListColumnOriginalSize), "10 Bytes");
    // Size is that of the container file itself, which the test does not set, so the expected text
    // is made from the size on disk.
    EXPECT_EQ(Cell(list, "small.vvc", kFileListColumnSize),
              FormatSizeText(fs::file_size(In("small.vvc"))).toStdString());
    EXPECT_EQ(Cell(list, "small.vvc", kFileListColumnModified),
              FormatModifiedText(list.ItemAt(RowOf(list, "small.vvc"))->entry.data.lastWriteTime)
                  .toStdString());

    // A header click reverses the name sort: folders last.
    list.sortByColumn(kFileListColumnName, Qt::DescendingOrder);
    EXPECT_EQ(Labels(list),
              (std::vector<std::string>{"small.vvc", "kb.vvc", "folder a", "Folder B"}));
}

TEST_F(FileListTest, UnlistableFolderLeavesTheListAsItWas) {
    fs::create_directories(In("sub"));
    CFileListVievCtrl list;
    Load(list, shown_.string());
    ASSERT_EQ(Labels(list), (std::vector<std::string>{"sub"}));
    // Counting starts after the first load, so the counter sees only the load that fails. A failed
    // load must still report its end once, or whoever waits for the signal would wait forever.
    int finished = 0;
    QObject::connect(&list, &CFileListVievCtrl::loadingFinished, [&] { ++finished; });
    Load(list, (root_.path() / "missing").string());
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"sub"}));
    EXPECT_EQ(finished, 1);
}

TEST_F(FileListTest, NavigatingAwayStopsTheLoadingFolder) {
    // With 5000 files the first load has real work left when the second is asked for. The folder
    // lies outside the shown one so that the two results cannot be mixed up.
    const fs::path big = root_.path() / "big";
    fs::create_directories(big);
    for (int i = 0; i < 5000; ++i)
        WriteChecked((big / std::string("f").append(std::to_string(i)).append(".txt")).string(),
                     "x");
    fs::create_directories(In("only"));

    CFileListVievCtrl list(nullptr, FileListFilter::kPlain, false);
    std::vector<std::string> events;
    std::vector<int> shownCounts;
    QObject::connect(&list, &CFileListVievCtrl::loadingStarted, [&](const QString& text) {
        events.push_back("started " + text.toStdString());
    });
    QObject::connect(&list, &CFileListVievCtrl::loadingFinished,
                     [&] { events.push_back("finished"); });
    // A full load resets the model, so the row counts noted here tell which results got as far as
    // the list, even one that was replaced at once.
    QObject::connect(list.Model(), &QAbstractItemModel::modelReset,
                     [&] { shownCounts.push_back(list.Model()->rowCount()); });

    // Nothing runs the event loop between these two calls, so no result of the large folder can be
    // delivered before the second load is requested.
    list.LoadFolder(big.string());
    list.LoadFolder(shown_.string());
    ASSERT_TRUE(WaitUntil([&] { return !list.IsLoading(); }));
    // The first load ended before the second began, and only the second was shown. A result
    // of the first still on its way would have arrived before the second's.
    EXPECT_EQ(events, (std::vector<std::string>{"started Loading list files ...", "finished",
                                                "started Loading list files ...", "finished"}));
    // Exactly one reset with one row. Had the large folder's result been taken, its count would
    // stand in this vector too.
    EXPECT_EQ(shownCounts, (std::vector<int>{1}));
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"only"}));
    EXPECT_EQ(list.CurrentFolder(), shown_.string());

    // Left alone, the large folder loads completely.
    Load(list, big.string());
    EXPECT_EQ(list.Model()->rowCount(), 5000);
}

TEST_F(FileListTest, FollowsChangesMadeByOtherProcesses) {
    fs::create_directories(In("dir"));
    Container(In("m.vvc"), 10);
    Container(In("z.vvc"), 10);
    // The Modified text shows the day and no time of day. Without an old date, a container made
    // and overwritten on the same day would keep the same text and the change could not be seen.
    SetOldTime(In("m.vvc"));
    // The files to copy are made beforehand outside the watched folder, so that the list sees
    // nothing of their making, only the copy done by the other process.
    const std::string incoming = Container((root_.path() / "a.vvc").string(), 100);
    const std::string bigger = Container((root_.path() / "bigger.vvc").string(), 5000);
    const std::string plain = (root_.path() / "plain.txt").string();
    WriteChecked(plain, "not a container");

    CFileListVievCtrl list;  // the main window's list: watching
    Load(list, shown_.string());
    ASSERT_EQ(Labels(list), (std::vector<std::string>{"dir", "m.vvc", "z.vvc"}));
    const std::string oldSize = Cell(list, "m.vvc", kFileListColumnSize);
    const std::string oldModified = Cell(list, "m.vvc", kFileListColumnModified);
    ASSERT_EQ(Cell(list, "m.vvc", kFileListColumnOriginalSize), "10 Bytes");

    // Copied in: at the end, although its name sorts first among the files.
    ASSERT_TRUE(
        RunProcess("cp", {QString::fromStdString(incoming), QString::fromStdString(In("a.vvc"))}));
    ASSERT_TRUE(WaitUntil([&] { return list.Model()->rowCount() == 4; })) << Labels(list).size();
    // A sorted insert would put a.vvc right after the folder, in row 1. It stands in row 3 because
    // changes are applied without sorting again.
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"dir", "m.vvc", "z.vvc", "a.vvc"}));
    EXPECT_EQ(Cell(list, "a.vvc", kFileListColumnOriginalSize), "100 Bytes");

    // Changed content: new Size, Original Size and Modified texts in the same row.
    ASSERT_TRUE(
        RunProcess("cp", {QString::fromStdString(bigger), QString::fromStdString(In("m.vvc"))}));
    // The row count stays at 4 when a file is overwritten, so the wait is for the text: 5000 /
    // 1024 is 4.88, cut down to "4 KB".
    ASSERT_TRUE(WaitUntil([&] {
        return Cell(list, "m.vvc", kFileListColumnOriginalSize) == "4 KB";
    })) << Cell(list, "m.vvc", kFileListColumnOriginalSize);
    EXPECT_NE(Cell(list, "m.vvc", kFileListColumnSize), oldSize);
    EXPECT_NE(Cell(list, "m.vvc", kFileListColumnModified), oldModified);
    // The update is written into the existing row. A removal followed by an add would have moved
    // m.vvc to the end.
    EXPECT_EQ(RowOf(list, "m.vvc"), 1);

    // Deleted: gone. A plain file put there is never listed.
    ASSERT_TRUE(RunProcess("rm", {QString::fromStdString(In("z.vvc"))}));
    ASSERT_TRUE(
        RunProcess("cp", {QString::fromStdString(plain), QString::fromStdString(In("plain.txt"))}));
    ASSERT_TRUE(WaitUntil([&] { return RowOf(list, "z.vvc") < 0; }));
    // With z.vvc gone, a.vvc moves up from row 3 to row 2 and the rest keep their order.
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"dir", "m.vvc", "a.vvc"}));

    // Another folder: the changes of the old one no longer reach the list.
    const fs::path other = root_.path() / "other";
    fs::create_directories(other);
    Load(list, other.string());
    EXPECT_TRUE(Labels(list).empty());
    // The old folder gets its file first. If the list still followed that folder, late.vvc could
    // be the one row that ends the wait, and the label check after it would fail.
    ASSERT_TRUE(
        RunProcess("cp", {QString::fromStdString(bigger), QString::fromStdString(In("late.vvc"))}));
    ASSERT_TRUE(RunProcess("cp", {QString::fromStdString(bigger),
                                  QString::fromStdString((other / "here.vvc").string())}));
    ASSERT_TRUE(WaitUntil([&] { return list.Model()->rowCount() == 1; }));
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"here.vvc"}));
}

// A container copied in and one removed after the folder was read but before the load's
// result reached the list: both changes show once the list has loaded.
TEST_F(FileListTest, ChangesWhileTheFolderLoadsAreNotLost) {
    Container(In("m.vvc"), 10);
    Container(In("z.vvc"), 10);
    const std::string incoming = Container((root_.path() / "a.vvc").string(), 100);

    CFileListVievCtrl list;  // the main window's list: watching
    list.LoadFolder(shown_.string());
    // The loader reads the folder meanwhile; its result waits for this thread's event loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // This thread has not run its event loop since LoadFolder, so the load's result has not been
    // taken over yet. Both changes therefore fall between the reading of the folder and the
    // showing of its rows.
    fs::copy_file(incoming, In("a.vvc"));
    fs::remove(In("z.vvc"));
    ASSERT_TRUE(WaitUntil([&] { return !list.IsLoading(); }));
    // The end of the load is not enough, since the changes may be applied after it. The order
    // matters as well: a.vvc in last place shows that it came in as a change, because a folder
    // read with it would have sorted it before m.vvc.
    ASSERT_TRUE(WaitUntil([&] {
        return Labels(list) == std::vector<std::string>{"m.vvc", "a.vvc"};
    })) << Labels(list).size();
}

TEST_F(FileListTest, EnterAndDoubleClickOpenTheMarkedRow) {
    fs::create_directories(In("dir"));
    Container(In("c.vvc"), 10);
    CFileListVievCtrl list;
    // The list needs a size and must be shown, so that its rows are laid out and the mouse
    // positions below fall on them.
    list.resize(600, 300);
    list.show();
    Load(list, shown_.string());

    std::vector<std::string> folders, files;
    QObject::connect(&list, &CFileListVievCtrl::folderActivated,
                     [&](const QString& p) { folders.push_back(p.toStdString()); });
    QObject::connect(&list, &CFileListVievCtrl::fileActivated,
                     [&](const QString& p) { files.push_back(p.toStdString()); });

    list.setCurrentIndex(list.Model()->index(RowOf(list, "dir"), 0));
    // Key events go to the list itself, but mouse events of an item view arrive at its viewport,
    // and visualRect gives positions in viewport coordinates. That is why the two events have
    // different receivers.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(&list, &enter);
    list.setCurrentIndex(list.Model()->index(RowOf(list, "c.vvc"), 0));
    const QPointF at = list.visualRect(list.currentIndex()).center();
    QMouseEvent dbl(QEvent::MouseButtonDblClick, at, list.viewport()->mapToGlobal(at),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list.viewport(), &dbl);
    // Whole vectors are compared, so this also checks that each action sent one signal, of the
    // right kind and with the full path.
    EXPECT_EQ(folders, (std::vector<std::string>{In("dir")}));
    EXPECT_EQ(files, (std::vector<std::string>{In("c.vvc")}));

    // A double-click below the last row opens nothing.
    const QPointF below(10, list.viewport()->height() - 2);
    // Two rows fill only the top of a list 300 pixels high, so a point 2 pixels above the
    // viewport's lower edge is on no row. c.vvc is still the current row, so a handler that opened
    // the marked row without looking at the position would fail here.
    QMouseEvent empty(QEvent::MouseButtonDblClick, below, list.viewport()->mapToGlobal(below),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list.viewport(), &empty);
    EXPECT_EQ(files.size(), 1u);
}

TEST_F(FileListTest, SelectionAndDropTargetQueries) {
    fs::create_directories(In("d1"));
    fs::create_directories(In("d2"));
    Container(In("a.vvc"), 10);
    Container(In("b.vvc"), 10);
    CFileListVievCtrl list;
    Load(list, shown_.string());
    ASSERT_EQ(Labels(list), (std::vector<std::string>{"d1", "d2", "a.vvc", "b.vvc"}));

    std::vector<FileEntry> selected;
    // An empty selection is not an error: the call returns true and gives no entries.
    EXPECT_TRUE(list.GetSelectedItems(&selected, true));
    EXPECT_TRUE(selected.empty());

    int changes = 0;
    QObject::connect(&list, &CFileListVievCtrl::itemSelectionChanged, [&] { ++changes; });
    // The range names column 0 only, and the Rows flag extends it to whole rows: 1, 2 and 3, which
    // are d2, a.vvc and b.vvc.
    list.selectionModel()->select(
        QItemSelection(list.Model()->index(1, 0), list.Model()->index(3, 0)),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // One call may send the signal more than once, so only a lower bound is checked.
    EXPECT_GE(changes, 1);
    auto paths = [](const std::vector<FileEntry>& entries) {
        std::vector<std::string> out;
        for (const FileEntry& e : entries) out.push_back(e.path);
        return out;
    };
    // The flag decides whether folders are included: with true the selected d2 is in the result,
    // with false only the two files are. The vector is cleared in between, so the check does not
    // rest on whether the call replaces or appends.
    list.GetSelectedItems(&selected, true);
    EXPECT_EQ(paths(selected), (std::vector<std::string>{In("d2"), In("a.vvc"), In("b.vvc")}));
    selected.clear();
    list.GetSelectedItems(&selected, false);
    EXPECT_EQ(paths(selected), (std::vector<std::string>{In("a.vvc"), In("b.vvc")}));

    std::map<int, int> folders;
    // The keys of the map are the rows that hold folders, here 0 and 1. The result of 1 is
    // therefore not the number of entries, which is 2.
    EXPECT_EQ(list.CollectFolderRows(false, &folders), 1);
    EXPECT_EQ(folders, (std::map<int, int>{{0, 0}, {1, 0}}));
    folders.clear();
    // With true the selected folders are left out: d2 in row 1 is selected, so only row 0 remains.
    list.CollectFolderRows(true, &folders);
    EXPECT_EQ(folders, (std::map<int, int>{{0, 0}}));

    std::string path;
    EXPECT_TRUE(list.GetFolderPathAt(1, &path));
    EXPECT_EQ(path, In("d2"));
    // Row 2 is a file and -1 is no row, and both are refused. The valid rows are 0 to 3, so ItemAt
    // gives null for -1 and 4.
    EXPECT_FALSE(list.GetFolderPathAt(2, &path));
    EXPECT_FALSE(list.GetFolderPathAt(-1, &path));
    EXPECT_EQ(list.ItemAt(-1), nullptr);
    EXPECT_EQ(list.ItemAt(4), nullptr);
}

TEST_F(FileListTest, LanguageSwitchRetitlesTheColumnsOnly) {
    Container(In("a.vvc"), 10);
    CFileListVievCtrl list;
    Load(list, shown_.string());
    const QAbstractItemModel* model = list.Model();
    EXPECT_EQ(
        model->headerData(kFileListColumnOriginalSize, Qt::Horizontal).toString().toStdString(),
        "Original Size");
    // Setting the language changes only the global value; the list is then told to fetch its
    // titles again. The rows are not loaded anew, which the label check at the end relies on.
    theApp.uiLanguage = kLangGerman;
    list.ReloadColumnTitles();
    for (int column = 0; column < kFileListColumnCount; ++column) {
        EXPECT_EQ(model->headerData(column, Qt::Horizontal).toString().toStdString(),
                  LoadResString(kFileListColumnTitleIds[column], kLangGerman));
    }
    // The loop takes its expected titles from the string table, so a wrong entry there would go
    // unnoticed. One title written out as a literal guards against that.
    EXPECT_EQ(model->headerData(kFileListColumnSize, Qt::Horizontal).toString().toStdString(),
              "Größe");
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"a.vvc"}));
}

// The Type and Modified texts show whole at the default widths, in every language and in a
// larger font: each column is at least as wide as the text drawn in its cells.
TEST_F(FileListTest, TypeAndModifiedTextsAreNotCutOff) {
    Container(In("a.vvc"), 10);
    fs::create_directories(shown_ / "A folder with a name");
    CFileListVievCtrl list;
    QFont font = list.font();
    // The font is doubled before the list is shown and loaded, so widths fixed for the normal font
    // would be too small and fail.
    font.setPointSizeF(font.pointSizeF() * 2);
    list.setFont(font);
    ShowAndLoad(list, nullptr, shown_.string());
    for (const uint16_t language : {kLangEnglish, kLangGerman, kLangFrench}) {
        // The titles change with each language and the reload may set the columns anew, so the
        // widths are measured again after each switch.
        theApp.uiLanguage = language;
        list.ReloadColumnTitles();
        const QFontMetrics metrics(list.font());
        for (const int column : {kFileListColumnType, kFileListColumnModified}) {
            for (int row = 0; row < list.Model()->rowCount(); ++row) {
                const QString text =
                    list.Model()->data(list.Model()->index(row, column)).toString();
                // Strictly greater, because a column exactly as wide as the text leaves no room
                // for the margin of a cell.
                EXPECT_GT(list.columnWidth(column), metrics.horizontalAdvance(text))
                    << language << " " << text.toStdString();
            }
        }
    }
}

// ---- Rename in place.

class FileListRenameTest : public FileListTest {
  protected:
    // The base goes first because it creates the shown folder. The order checked at the end is one
    // the tests rely on by number: rows 0 and 1 are folders, row 2 is a.vvc, row 3 is b.vvc, and
    // an added row gets 4.
    void SetUp() override {
        FileListTest::SetUp();
        fs::create_directories(In("dir1"));
        fs::create_directories(In("dir2"));
        Container(In("a.vvc"), 10);
        Container(In("b.vvc"), 10);
        ShowAndLoad(list_, &ui_, shown_.string());
        ASSERT_EQ(Labels(list_), (std::vector<std::string>{"dir1", "dir2", "a.vvc", "b.vvc"}));
    }

    // The visible editor of an in-place rename, null when none is open.
    QLineEdit* Editor() const {
        // A closed editor can stay a child of the viewport, hidden, until Qt deletes it. Taking
        // the first child without the visibility check could return that old one.
        if (!list_.IsEditingName()) return nullptr;
        for (QLineEdit* edit : list_.viewport()->findChildren<QLineEdit*>()) {
            if (edit->isVisible()) return edit;
        }
        return nullptr;
    }

    // Types text into the open editor and presses Enter, as the user does.
    void TypeAndCommit(const QString& text) {
        QLineEdit* editor = Editor();
        ASSERT_NE(editor, nullptr);
        editor->setText(text);
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        // Enter may be handled only in part during sendEvent, since Qt's item delegates queue the
        // commit and the closing of the editor. The caller can look at the result only after the
        // wait below.
        QCoreApplication::sendEvent(editor, &enter);
        // The editor closes (an edit that restarts with the old name gets a new one).
        const QPointer<QLineEdit> typedInto(editor);
        ASSERT_TRUE(WaitUntil([&] { return !typedInto || !typedInto->isVisible(); }));
    }

    // Declared before the list, which is given a pointer to it, so it is destroyed after the list.
    ScriptedUserInterface ui_;
    CFileListVievCtrl list_;
};

// One rename attempt. The name becomes the suffix of the test's name, the item must be one of the
// rows the fixture creates, and message and renamed are separate because entering the same name
// again gives neither a message nor a rename.
struct RenameCase {
    const char* name;
    const char* item;
    const char* newText;
    uint32_t message;  // 0: none
    bool renamed;
};

// GoogleTest finds this function by its name and parameter type and uses it to print the
// parameter. Without it the struct would show up as raw bytes.
void PrintTo(const RenameCase& c, std::ostream* out) {
    *out << c.name;
}

// The base fixture has no parameter because plain TEST_F tests use it too; the second base adds
// GetParam for TEST_P.
class FileListRenameCaseTest : public FileListRenameTest,
                               public ::testing::WithParamInterface<RenameCase> {};

TEST_P(FileListRenameCaseTest, RenamesOrShowsTheMessage) {
    const RenameCase& c = GetParam();
    const int row = RowOf(list_, c.item);
    ASSERT_TRUE(list_.RenameItem(row));
    ASSERT_NE(Editor(), nullptr);
    EXPECT_EQ(Editor()->text().toStdString(), c.item);
    TypeAndCommit(QString::fromUtf8(c.newText));

    const std::string oldPath = In(c.item);
    // A refusal shows exactly one box and then opens the editor again on the same row, with the
    // old name and not the refused text. That editor may come only after the box has closed, hence
    // the wait.
    if (c.message == 0) {
        EXPECT_TRUE(ui_.boxes().empty());
    } else {
        ASSERT_EQ(ui_.BoxIds(), (std::vector<uint32_t>{c.message}));
        // An invalid name's message ends with what this file system refuses: "/".
        EXPECT_EQ(ui_.boxes()[0].text,
                  FormatResString(c.message, kLangEnglish, oldPath, std::string("/")));
        // Back in the edit with the old name.
        ASSERT_TRUE(WaitUntil([&] { return Editor() != nullptr; }));
        EXPECT_EQ(Editor()->text().toStdString(), c.item);
        EXPECT_EQ(list_.currentIndex().row(), row);
    }
    // The row number taken before the rename is still used here, so this also checks that a rename
    // does not sort. Renamed to c.vvc, a.vvc stays in row 2, although b.vvc in row 3 sorts before
    // it.
    if (c.renamed) {
        EXPECT_FALSE(fs::exists(oldPath));
        EXPECT_TRUE(fs::exists(In(c.newText)));
        EXPECT_EQ(list_.Model()->LabelAt(row).toStdString(), c.newText);
        EXPECT_EQ(list_.ItemAt(row)->entry.path, In(c.newText));
    } else {
        // After a refusal, disk, label and stored path must still agree on the old name; changing
        // only one of them would leave a row that opens the wrong path.
        EXPECT_TRUE(fs::exists(oldPath));
        EXPECT_EQ(list_.Model()->LabelAt(row).toStdString(), c.item);
        EXPECT_EQ(list_.ItemAt(row)->entry.path, oldPath);
    }
    // These two are the targets of the "existing name" cases and are not renamed in any case, so
    // they must still be there after every one of them.
    EXPECT_TRUE(fs::exists(In("dir2")) && fs::exists(In("b.vvc")));
}

// Folders and files have their own message numbers: 191 and 194 for a name already taken, 192 and
// 195 for an invalid one. The text "../a.vvc" is refused as a name; taken as a path, it would lead
// out of the folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileListRenameCaseTest,
    ::testing::Values(RenameCase{"SameName", "a.vvc", "a.vvc", 0, false},
                      RenameCase{"FolderToExistingName", "dir1", "dir2", 191, false},
                      RenameCase{"FileToExistingName", "a.vvc", "b.vvc", 194, false},
                      RenameCase{"FolderWithSlash", "dir1", "x/y", 192, false},
                      RenameCase{"FileWithSlash", "a.vvc", "../a.vvc", 195, false},
                      RenameCase{"FileToDotDot", "a.vvc", "..", 195, false},
                      RenameCase{"FolderToDot", "dir1", ".", 192, false},
                      RenameCase{"FileRenamed", "a.vvc", "c.vvc", 0, true},
                      RenameCase{"FolderRenamed", "dir1", "dir3", 0, true}),
    [](const ::testing::TestParamInfo<RenameCase>& info) { return std::string(info.param.name); });

// On a stick's file system, names Windows cannot open are refused with their own message
// (a refused character keeps the rename message that names them); on NTFS a name that
// differs from another entry only in case too, but not from the entry's own name.
class FileListStickRenameTest : public FileListTest,
                                public ::testing::WithParamInterface<zkafe::test::StickFormat> {
  protected:
    // A stick that cannot be made skips the test if a reason is given and fails it if there is
    // none.
    void SetUp() override {
        FileListTest::SetUp();
        std::string whyNot;
        stick_ = zkafe::test::StickVolume::Make(GetParam(), 40, &whyNot);
        if (!stick_ && !whyNot.empty()) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(stick_);
        // From here on In() and Container() write to the stick, while the plain sources still go
        // to the temporary folder.
        shown_ = stick_->root();
        fs::create_directories(In("dir1"));
        Container(In("a.vvc"), 10);
        Container(In("b.vvc"), 10);
        ShowAndLoad(list_, &ui_, shown_.string());
        ASSERT_EQ(Labels(list_), (std::vector<std::string>{"dir1", "a.vvc", "b.vvc"}));
    }
    void TearDown() override {
        // The list is moved to a folder off the stick, and the wait lets that load end, because a
        // file system cannot be unmounted while files on it are open.
        list_.hide();
        list_.LoadFolder(root_.path().string());
        WaitUntil([&] { return !list_.IsLoading(); });
        // GoogleTest runs TearDown even when SetUp skipped or failed, so there may be no stick
        // here.
        if (stick_) {
            EXPECT_TRUE(stick_->Unmount());
        }
        FileListTest::TearDown();
    }

    // Renames the row of item to text through the editor; the boxes shown.
    std::vector<uint32_t> Rename(const std::string& item, const std::string& text) {
        // Clearing first means the returned ids belong to this rename alone. The box itself is
        // kept until the next call, so the caller can still check its text.
        ui_.Clear();
        const int row = RowOf(list_, item);
        EXPECT_TRUE(list_.RenameItem(row)) << item;
        // Only the visible editor gets the text. The loop ends right after Enter, which may close
        // editors and so make the remaining pointers in this list invalid.
        for (QLineEdit* edit : list_.viewport()->findChildren<QLineEdit*>()) {
            if (!edit->isVisible()) continue;
            edit->setText(QString::fromStdString(text));
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QCoreApplication::sendEvent(edit, &enter);
            break;
        }
        // A rename ends in one of two ways, with a box or with the editor closed, so the wait
        // covers both.
        WaitUntil([&] { return !ui_.boxes().empty() || !list_.IsEditingName(); });
        const std::vector<uint32_t> ids = ui_.BoxIds();
        // A refused name puts the list back into editing. The editor is left with Escape, or the
        // next call would start with one still open.
        if (list_.IsEditingName()) {
            // Back in the edit after a refusal: leave it.
            WaitUntil([&] { return list_.viewport()->findChildren<QLineEdit*>().size() > 0; });
            for (QLineEdit* edit : list_.viewport()->findChildren<QLineEdit*>()) {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                if (edit->isVisible()) QCoreApplication::sendEvent(edit, &escape);
            }
            WaitUntil([&] { return !list_.IsEditingName(); });
        }
        return ids;
    }

    // Members are destroyed in reverse order: the list first, then the user interface it points
    // to, and the stick last.
    std::unique_ptr<zkafe::test::StickVolume> stick_;
    ScriptedUserInterface ui_;
    CFileListVievCtrl list_;
};

// Each test of this fixture runs once per file system, with the format's name as its suffix.
INSTANTIATE_TEST_SUITE_P(Sticks, FileListStickRenameTest,
                         ::testing::Values(zkafe::test::StickFormat::kFat32,
                                           zkafe::test::StickFormat::kExfat,
                                           zkafe::test::StickFormat::kNtfs),
                         [](const auto& info) { return zkafe::test::StickFormatName(info.param); });

TEST_P(FileListStickRenameTest, NamesWindowsCannotOpenAreRefused) {
    // The message lists the refused characters, nine here, whereas in the cases above on the
    // temporary folder it was only the slash.
    const std::string refused = "\\/:*?\"<>|";
    // CON is a device name on Windows. It has no refused character in it, so it gets the separate
    // message with the name filled in.
    EXPECT_EQ(Rename("a.vvc", "CON"), std::vector<uint32_t>{kIdsNameNotAllowed});
    EXPECT_EQ(ui_.boxes()[0].text,
              FormatResString(kIdsNameNotAllowed, kLangEnglish, std::string("CON"), refused));
    // Windows drops a dot at the end of a name, so "dir1." could not be opened under that name
    // there.
    EXPECT_EQ(Rename("dir1", "dir1."), std::vector<uint32_t>{kIdsNameNotAllowed});
    // A device name stays reserved with an extension, and in lower case too.
    EXPECT_EQ(Rename("a.vvc", "lpt1.txt"), std::vector<uint32_t>{kIdsNameNotAllowed});
    // The colon is one of the listed characters, so this gets the invalid-name message for files,
    // 195, and not the one for reserved names.
    EXPECT_EQ(Rename("a.vvc", "a:b"), std::vector<uint32_t>{195});
    EXPECT_TRUE(fs::exists(In("a.vvc")) && fs::exists(In("dir1")));
    EXPECT_FALSE(fs::exists(In("CON")) || fs::exists(In("dir1.")));
    if (GetParam() == zkafe::test::StickFormat::kNtfs) {
        // Windows normally ignores case when it looks up a name, so A.VVC would clash with a.vvc.
        // This is tried while a.vvc still has its lower-case name; the next rename then changes
        // the case of that same entry, which is allowed.
        EXPECT_EQ(Rename("b.vvc", "A.VVC"), std::vector<uint32_t>{kIdsNameNotAllowed});
        EXPECT_TRUE(fs::exists(In("b.vvc")));
        EXPECT_TRUE(Rename("a.vvc", "A.VVC").empty());
        EXPECT_TRUE(fs::exists(In("A.VVC")));
    }
    // An ordinary name must still pass on each format, so the refusals above cannot come from a
    // stick on which no rename works.
    EXPECT_TRUE(Rename("b.vvc", "report.vvc").empty());
    EXPECT_TRUE(fs::exists(In("report.vvc")));
}

TEST_F(FileListRenameTest, RenamedFolderOpensUnderItsNewPath) {
    // After the commit the renamed row is still the current one, so the Enter sent to the list
    // below acts on it and must report the new path, not the one from the load.
    ASSERT_TRUE(list_.RenameItem(RowOf(list_, "dir1")));
    TypeAndCommit(QStringLiteral("moved"));
    std::vector<std::string> entered;
    QObject::connect(&list_, &CFileListVievCtrl::folderActivated,
                     [&](const QString& p) { entered.push_back(p.toStdString()); });
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(&list_, &enter);
    EXPECT_EQ(entered, (std::vector<std::string>{In("moved")}));
    // The watcher's next look leaves the renamed row where it is, once.
    const std::string incoming = Container((root_.path() / "new.vvc").string(), 10);
    ASSERT_TRUE(RunProcess(
        "cp", {QString::fromStdString(incoming), QString::fromStdString(In("new.vvc"))}));
    // The rename also changed the watched folder. Once new.vvc has appeared, "moved" must still be
    // in row 0 and occur once; taken as a removal and an add, it would be at the end.
    ASSERT_TRUE(WaitUntil([&] { return RowOf(list_, "new.vvc") >= 0; }));
    EXPECT_EQ(Labels(list_),
              (std::vector<std::string>{"moved", "dir2", "a.vvc", "b.vvc", "new.vvc"}));
}

TEST_F(FileListRenameTest, PresetTextAndNewFolder) {
    // The second argument only fills the editor in place of the current name. Nothing is renamed
    // until it is committed, so Escape leaves both the file and the label as they were.
    ASSERT_TRUE(list_.RenameItem(RowOf(list_, "b.vvc"), QStringLiteral("preset")));
    ASSERT_NE(Editor(), nullptr);
    EXPECT_EQ(Editor()->text().toStdString(), "preset");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(Editor(), &escape);
    ASSERT_TRUE(WaitUntil([&] { return !list_.IsEditingName(); }));
    EXPECT_TRUE(fs::exists(In("b.vvc")));
    EXPECT_EQ(list_.Model()->LabelAt(RowOf(list_, "b.vvc")).toStdString(), "b.vvc");

    std::string created;
    ASSERT_TRUE(CreateNewFolder(shown_.string(), &created));
    // The folder already exists on disk at this point. The call adds its row and opens the editor
    // right away, so the commit below is an ordinary rename from "New Folder" to "Named".
    ASSERT_TRUE(list_.AddNewFolderItem(created));
    ASSERT_NE(Editor(), nullptr);
    EXPECT_EQ(Editor()->text().toStdString(), "New Folder");
    // The four rows of the fixture are 0 to 3, so the new one is row 4.
    EXPECT_EQ(list_.currentIndex().row(), 4);  // at the end, not sorted in
    TypeAndCommit(QStringLiteral("Named"));
    EXPECT_TRUE(fs::is_directory(In("Named")));
    EXPECT_EQ(list_.Model()->LabelAt(4).toStdString(), "Named");
}

TEST_F(FileListRenameTest, F2WithoutMarkedRowLogsAndStartsNothing) {
    const std::string logPath = (root_.path() / "list.log").string();
    ASSERT_TRUE(theLog.Open(logPath, 1, false));
    // An invalid index clears the current row, which the list would otherwise take as the one to
    // rename.
    list_.setCurrentIndex(QModelIndex());
    QKeyEvent f2(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier);
    QCoreApplication::sendEvent(&list_, &f2);
    // The log is closed before it is read, so that the message is in the file by then.
    theLog.Close();
    EXPECT_EQ(Editor(), nullptr);
    std::ifstream in(logPath);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("[CFileListVievCtrl::RenameItem]* Cannot find item to rename"),
              std::string::npos)
        << log;

    // With a marked row, F2 opens its editor.
    list_.setCurrentIndex(list_.Model()->index(2, 0));
    // Row 2 is a.vvc in the fixture's order. The same key now opens an editor, so the missing one
    // before was due to the missing row and not to the key being ignored.
    QCoreApplication::sendEvent(&list_, &f2);
    ASSERT_NE(Editor(), nullptr);
    EXPECT_EQ(Editor()->text().toStdString(), "a.vvc");
}

}  // namespace
