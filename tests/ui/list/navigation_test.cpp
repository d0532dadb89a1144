// The folder browser on real folders in a temporary folder: a "drive" folder stands for the
// program's drive, others for further drives and for the user's home with its Desktop and
// Documents.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "app/strings.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"
#include "ui/frame/status_bar.h"
#include "ui/list/browser_controller.h"
#include "ui/list/dir_combo.h"
#include "ui/list/file_list.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;
using zkafe::test::ScopedEnv;
using zkafe::test::TempFolder;
using Kind = CDirComboBox::ItemKind;

namespace {

constexpr uint32_t kIdsLoadingListFiles = 197;

// Waits (through the event loop) until the list has shown or dropped its load.
bool WaitForLoad(CFileListVievCtrl& list) {
    if (!list.IsLoading()) return true;
    QEventLoop loop;
    QObject::connect(&list, &CFileListVievCtrl::loadingFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    return !list.IsLoading();
}

std::vector<std::string> ComboPaths(const CDirComboBox& combo) {
    std::vector<std::string> paths;
    for (int i = 0; i < combo.count(); ++i) paths.push_back(combo.PathAt(i));
    return paths;
}

// The main window's browser over a drive folder with a/b/c below it, and a second drive.
class MainBrowserTest : public ::testing::Test {
  protected:
    MainBrowserTest()
        : drive_(Make("drive")), other_(Make("other")), savedDrive_(theApp.driveRoot) {
        fs::create_directories(drive_ + "/a/b/c");
        fs::create_directories(other_ + "/x");
        theApp.driveRoot = drive_;
        // The override is for the full tree; the main window lists its own drive only.
        combo_.SetDriveRoots({other_, drive_});
        browser_.AttachToFrame(&combo_, &list_, &bar_);
    }
    ~MainBrowserTest() override {
        WaitForLoad(list_);
        theApp.driveRoot = savedDrive_;
    }

    std::string Make(const std::string& name) {
        const std::string path = tmp_.File(name);
        fs::create_directories(path);
        return path;
    }
    std::string Current() const { return browser_.GetCurrentFolder(); }

    TempFolder tmp_;
    std::string drive_;
    std::string other_;
    std::string savedDrive_;
    CDirComboBox combo_;
    CFileListVievCtrl list_{nullptr, FileListFilter::kEncrypted, false};
    CMPSBarWithProgress bar_;
    CZKFileBrowserController browser_;
};

TEST_F(MainBrowserTest, NavigationShowsTheFolderInComboListAndStatusBar) {
    browser_.NavigateTo(drive_ + "/a/b", true);
    const std::string folder = drive_ + "/a/b/";
    EXPECT_EQ(Current(), folder);
    EXPECT_EQ(list_.CurrentFolder(), folder);
    EXPECT_EQ(bar_.PaneText(0).toStdString(), folder);
    EXPECT_EQ(combo_.SelectedPath(), std::optional<std::string>(drive_ + "/a/b"));
    // The list's load runs the marquee with the loading text, and its end stops it.
    EXPECT_TRUE(bar_.IsActivityShown());
    EXPECT_EQ(bar_.PaneText(1).toStdString(),
              LoadResString(kIdsLoadingListFiles, theApp.uiLanguage));
    ASSERT_TRUE(WaitForLoad(list_));
    EXPECT_FALSE(bar_.IsActivityShown());
    EXPECT_TRUE(bar_.PaneText(1).isEmpty());
}

TEST_F(MainBrowserTest, UpAtTheDriveRootDoesNothing) {
    browser_.NavigateTo(drive_, true);
    ASSERT_EQ(Current(), drive_ + "/");
    browser_.OnUp();
    EXPECT_EQ(Current(), drive_ + "/");
    EXPECT_EQ(list_.CurrentFolder(), drive_ + "/");
    EXPECT_TRUE(browser_.History().BackList().empty());
    EXPECT_EQ(combo_.currentIndex(), 0);
}

TEST_F(MainBrowserTest, UpInASubfolderGoesToItsParentUntilTheRoot) {
    browser_.NavigateTo(drive_ + "/a/b/c", true);
    const std::vector<std::string> expected = {drive_ + "/a/b/", drive_ + "/a/", drive_ + "/",
                                               drive_ + "/"};
    for (const std::string& folder : expected) {
        browser_.OnUp();
        EXPECT_EQ(Current(), folder);
        EXPECT_EQ(list_.CurrentFolder(), folder);
    }
    // Each step up is a navigation with history; the last one went nowhere.
    EXPECT_EQ(browser_.History().BackList().size(), 3u);
    EXPECT_EQ(browser_.History().Current(), drive_ + "/");
}

TEST_F(MainBrowserTest, BackAndForwardAndANewNavigationEmptiesTheForwardList) {
    const std::string root = drive_ + "/";
    const std::string a = drive_ + "/a/";
    const std::string b = drive_ + "/a/b/";
    browser_.NavigateTo(drive_, true);
    browser_.NavigateTo(a, true);
    browser_.NavigateTo(b, true);

    browser_.OnBack();
    EXPECT_EQ(Current(), a);
    EXPECT_EQ(list_.CurrentFolder(), a);
    browser_.OnBack();
    EXPECT_EQ(Current(), root);
    browser_.OnBack();  // nowhere to go
    EXPECT_EQ(Current(), root);
    ASSERT_EQ(browser_.History().ForwardList().size(), 2u);
    EXPECT_EQ(browser_.History().ForwardList().front().path, a);

    browser_.OnForward();
    EXPECT_EQ(Current(), a);
    browser_.OnForward();
    EXPECT_EQ(Current(), b);
    browser_.OnForward();  // nowhere to go
    EXPECT_EQ(Current(), b);

    browser_.OnBack();
    ASSERT_EQ(Current(), a);
    ASSERT_TRUE(browser_.History().CanGoForward());
    // A new navigation (here: Enter on a folder of the list) empties the forward list.
    Q_EMIT list_.folderActivated(QString::fromStdString(drive_ + "/a/b/c"));
    EXPECT_EQ(Current(), drive_ + "/a/b/c/");
    EXPECT_FALSE(browser_.History().CanGoForward());
    browser_.OnForward();
    EXPECT_EQ(Current(), drive_ + "/a/b/c/");
    browser_.OnBack();
    EXPECT_EQ(Current(), a);
}

TEST_F(MainBrowserTest, TwoNavigationsToOneFolderAddOneHistoryEntry) {
    browser_.NavigateTo(drive_, true);
    browser_.NavigateTo(drive_ + "/a", true);
    browser_.NavigateTo(drive_ + "/a/", true);      // the same folder spelled with a slash
    browser_.NavigateTo(drive_ + "/a/b/..", true);  // and through its child
    EXPECT_EQ(browser_.History().BackList().size(), 1u);
    EXPECT_EQ(browser_.History().Current(), drive_ + "/a/");
    // Refresh shows the folder again without history.
    browser_.OnRefresh();
    EXPECT_EQ(browser_.History().BackList().size(), 1u);
    browser_.OnBack();
    EXPECT_EQ(Current(), drive_ + "/");
    EXPECT_FALSE(browser_.History().CanGoBack());
}

TEST_F(MainBrowserTest, TheComboListsTheDriveAndItsChainAndNeverAnotherDrive) {
    browser_.NavigateTo(drive_ + "/a/b/c", true);
    EXPECT_EQ(ComboPaths(combo_), (std::vector<std::string>{drive_ + "/", drive_ + "/a",
                                                            drive_ + "/a/b", drive_ + "/a/b/c"}));
    for (int i = 0; i < combo_.count(); ++i) {
        EXPECT_EQ(combo_.IndentAt(i), i);
        EXPECT_EQ(combo_.KindAt(i), i == 0 ? Kind::kDrive : Kind::kFolder);
    }
    EXPECT_EQ(combo_.itemText(3), QStringLiteral("c"));
    EXPECT_EQ(combo_.currentIndex(), 3);

    // Choosing an item of the chain goes there with history.
    combo_.setCurrentIndex(1);
    Q_EMIT combo_.activated(1);
    EXPECT_EQ(Current(), drive_ + "/a/");
    EXPECT_EQ(browser_.History().BackList().size(), 1u);

    // Another drive, or a path that leaves the drive, is refused and changes nothing.
    for (const std::string& outside : {other_ + "/x", drive_ + "/../other", std::string("/")}) {
        browser_.NavigateTo(outside, true);
        EXPECT_EQ(Current(), drive_ + "/a/") << outside;
        EXPECT_EQ(list_.CurrentFolder(), drive_ + "/a/") << outside;
        EXPECT_EQ(ComboPaths(combo_), (std::vector<std::string>{drive_ + "/", drive_ + "/a"}))
            << outside;
    }
    EXPECT_EQ(browser_.History().BackList().size(), 1u);
}

// A dialog's browser: home (with Desktop and Documents) and two drive folders.
class DialogBrowserTest : public ::testing::Test {
  protected:
    DialogBrowserTest()
        : home_(Make("home")),
          driveA_(Make("driveA")),
          driveB_(Make("driveB")),
          homeEnv_("HOME", home_),
          configEnv_("XDG_CONFIG_HOME", home_ + "/.config") {
        fs::create_directories(home_ + "/Desktop");
        fs::create_directories(home_ + "/Documents");
        fs::create_directories(driveB_ + "/x/y");
        combo_.SetDriveRoots({home_, driveA_, driveB_});
    }
    ~DialogBrowserTest() override { WaitForLoad(list_); }

    std::string Make(const std::string& name) {
        const std::string path = tmp_.File(name);
        fs::create_directories(path);
        return path;
    }
    void Attach() {
        browser_.AttachToDialog(&dialog_, &combo_, &list_, placeholder_, &holder_,
                                FileListFilter::kPlain);
    }
    std::string Current() const { return browser_.GetCurrentFolder(); }

    TempFolder tmp_;
    std::string home_;
    std::string driveA_;
    std::string driveB_;
    ScopedEnv homeEnv_;
    ScopedEnv configEnv_;
    QWidget dialog_;
    QWidget* placeholder_ = new QWidget(&dialog_);
    CDirComboBox combo_{&dialog_};
    CFileListVievCtrl list_{&dialog_, FileListFilter::kPlain, false};
    std::string holder_;  // the session's last folder of the dialog
    CZKFileBrowserController browser_;
};

TEST_F(DialogBrowserTest, AnEmptyHolderStartsAtTheDesktopAndFollowsTheBrowser) {
    Attach();
    EXPECT_EQ(holder_, home_ + "/Desktop/");
    EXPECT_EQ(list_.CurrentFolder(), home_ + "/Desktop/");
    EXPECT_EQ(list_.FilterMode(), FileListFilter::kPlain);
    EXPECT_EQ(browser_.History().Current(), home_ + "/Desktop/");

    // The folder bar with its Up button sits in the placeholder.
    QToolBar* bar = placeholder_->findChild<QToolBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(browser_.UpAction(), nullptr);
    EXPECT_TRUE(bar->actions().contains(browser_.UpAction()));
    EXPECT_EQ(browser_.UpAction()->toolTip().toStdString(), LoadResString(9005, theApp.uiLanguage));
    browser_.UpAction()->trigger();
    EXPECT_EQ(holder_, home_ + "/");
}

TEST_F(DialogBrowserTest, TheComboShowsTheFullTreeWithTheCurrentChain) {
    holder_ = driveB_ + "/x/y";
    Attach();
    EXPECT_EQ(ComboPaths(combo_),
              (std::vector<std::string>{home_ + "/Desktop", home_ + "/Documents", kMyComputerPath,
                                        home_ + "/", driveA_ + "/", driveB_ + "/", driveB_ + "/x",
                                        driveB_ + "/x/y"}));
    const std::vector<int> indents = {0, 1, 1, 2, 2, 2, 3, 4};
    const std::vector<Kind> kinds = {Kind::kDesktop, Kind::kDocuments, Kind::kComputer,
                                     Kind::kDrive,   Kind::kDrive,     Kind::kDrive,
                                     Kind::kFolder,  Kind::kFolder};
    for (int i = 0; i < combo_.count(); ++i) {
        EXPECT_EQ(combo_.IndentAt(i), indents[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(combo_.KindAt(i), kinds[static_cast<size_t>(i)]) << i;
    }
    EXPECT_EQ(combo_.currentIndex(), 7);
}

TEST_F(DialogBrowserTest, UpFromADriveRootSelectsMyComputer) {
    holder_ = driveB_ + "/x";
    Attach();
    browser_.OnUp();
    EXPECT_EQ(Current(), driveB_ + "/");
    ASSERT_EQ(combo_.KindAt(combo_.currentIndex()), Kind::kDrive);

    browser_.OnUp();
    EXPECT_EQ(Current(), kMyComputerPath);
    EXPECT_EQ(combo_.KindAt(combo_.currentIndex()), Kind::kComputer);
    EXPECT_EQ(combo_.SelectedPath(), std::optional<std::string>(kMyComputerPath));
    // My Computer is no folder: the list keeps the drive's content; every drive is listed.
    EXPECT_EQ(list_.CurrentFolder(), driveB_ + "/");
    EXPECT_EQ(combo_.count(), 6);

    // Back returns to the drive; from My Computer Up goes to the item above, My Documents.
    browser_.OnBack();
    EXPECT_EQ(Current(), driveB_ + "/");
    browser_.OnForward();
    browser_.OnUp();
    EXPECT_EQ(Current(), home_ + "/Documents/");
}

TEST_F(DialogBrowserTest, ChoosingMyDocumentsShowsItsFolderUnderItsDrive) {
    holder_ = driveA_;
    Attach();
    combo_.setCurrentIndex(1);
    Q_EMIT combo_.activated(1);
    EXPECT_EQ(Current(), home_ + "/Documents/");
    EXPECT_EQ(list_.CurrentFolder(), home_ + "/Documents/");
    // The combo now shows the folder in the chain of its drive, not the special item.
    const int selected = combo_.currentIndex();
    EXPECT_EQ(combo_.KindAt(selected), Kind::kFolder);
    EXPECT_EQ(combo_.PathAt(selected), home_ + "/Documents");
    EXPECT_EQ(combo_.PathAt(selected - 1), home_ + "/");
    EXPECT_EQ(combo_.IndentAt(selected), 3);
}

TEST(BrowserHistoryTest, BackAndForwardKeepNoDuplicateNeighbours) {
    CBrowserHistory history;
    history.Push("/a/");
    EXPECT_TRUE(history.BackList().empty());  // the first push only sets the current path
    history.Push("/b/");
    history.Push("/a/");
    // Back list /a/ /b/, current /a/.
    std::string path;
    ASSERT_TRUE(history.Back(&path));
    EXPECT_EQ(path, "/b/");
    ASSERT_TRUE(history.Back(&path));
    EXPECT_EQ(path, "/a/");
    EXPECT_FALSE(history.Back(&path));
    ASSERT_EQ(history.ForwardList().size(), 2u);
    EXPECT_EQ(history.ForwardList()[0].path, "/b/");
    EXPECT_EQ(history.ForwardList()[1].path, "/a/");
    history.Push("");  // ignored
    EXPECT_EQ(history.ForwardList().size(), 2u);
}

// The status bar alone, in a window of its own.
class StatusBarTest : public ::testing::Test {
  protected:
    StatusBarTest() {
        bar_.resize(600, 24);
        bar_.show();
        QCoreApplication::processEvents();
    }
    void ResizeTo(int width) {
        bar_.resize(width, 24);
        QCoreApplication::processEvents();
    }
    CMPSBarWithProgress bar_;
};

TEST_F(StatusBarTest, ResizingWidensOnlyPaneZeroAndTheProgressStaysInPaneTwo) {
    ASSERT_EQ(CMPSBarWithProgress::kPaneIds, (std::array<int, 4>{0, 12000, 12001, 12002}));
    bar_.ShowActivity(QStringLiteral("Working"));
    QCoreApplication::processEvents();
    const int gap = CMPSBarWithProgress::kPaneGap;
    const int before = bar_.Pane(0)->width();
    for (int width : {900, 700}) {
        ResizeTo(width);
        EXPECT_EQ(bar_.Pane(0)->width() - before, width - 600) << width;
        EXPECT_EQ(bar_.Pane(1)->width(), 100 + gap);
        EXPECT_EQ(bar_.Pane(2)->width(), 100 + gap);
        EXPECT_EQ(bar_.Pane(3)->width(), gap);
        // Left to right: 0, 1, 2, 3.
        for (int i = 1; i < 4; ++i) EXPECT_GT(bar_.Pane(i)->x(), bar_.Pane(i - 1)->x());
        QProgressBar* progress = bar_.ProgressBar();
        EXPECT_TRUE(bar_.Pane(2)->rect().contains(progress->geometry()));
        EXPECT_EQ(progress->parentWidget(), bar_.Pane(2));
        EXPECT_GT(progress->width(), 0);
    }
}

TEST_F(StatusBarTest, TheActivityRunsAMarqueeAndMessagesNeverCoverThePanes) {
    QProgressBar* progress = bar_.ProgressBar();
    EXPECT_FALSE(bar_.IsActivityShown());
    EXPECT_EQ(progress->minimum(), 0);
    EXPECT_EQ(progress->maximum(), 100);
    EXPECT_EQ(progress->value(), 0);

    EXPECT_TRUE(bar_.SetPaneText(0, QStringLiteral("/media/stick/")));
    bar_.ShowActivity(QStringLiteral("Loading list files ..."));
    EXPECT_TRUE(bar_.IsActivityShown());
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->minimum(), 0);
    EXPECT_EQ(progress->maximum(), 0);  // marquee
    EXPECT_EQ(bar_.PaneText(1), QStringLiteral("Loading list files ..."));

    // A menu's help text would switch a bar to one message: this one drops it.
    bar_.showMessage(QStringLiteral("Adds files to the drive"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(bar_.currentMessage().isEmpty());
    for (int i = 0; i < CMPSBarWithProgress::kPaneCount; ++i)
        EXPECT_TRUE(bar_.Pane(i)->isVisible());
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(bar_.PaneText(0), QStringLiteral("/media/stick/"));

    bar_.HideActivity();
    EXPECT_FALSE(bar_.IsActivityShown());
    EXPECT_EQ(progress->maximum(), 100);
    EXPECT_EQ(progress->value(), 0);
    EXPECT_TRUE(bar_.PaneText(1).isEmpty());
    EXPECT_EQ(bar_.PaneText(0), QStringLiteral("/media/stick/"));
    EXPECT_FALSE(bar_.SetPaneText(2, QStringLiteral("x")));
}

}  // namespace

namespace {

// The list as the keyboard meets it: a current row after every load (the folder just left
// after going up), Backspace going up, and one focused object at a time for assistive
// technology (a current cell counts as focused, so none is current while the focus is
// elsewhere).
TEST_F(MainBrowserTest, KeysFindACurrentRowAfterEveryFolderChange) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QLineEdit(&window);
    list_.setParent(&window);
    layout->addWidget(&list_);
    layout->addWidget(other);
    window.show();
    QApplication::setActiveWindow(&window);
    list_.setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    browser_.NavigateTo(drive_ + "/a", true);
    ASSERT_TRUE(WaitForLoad(list_));
    ASSERT_TRUE(list_.currentIndex().isValid()) << "no current row after entering a folder";
    EXPECT_EQ(list_.ItemAt(list_.currentIndex().row())->entry.path, drive_ + "/a/b");
    browser_.NavigateTo(drive_ + "/a/b/c", true);
    ASSERT_TRUE(WaitForLoad(list_));
    for (const char* left : {"/a/b/c", "/a/b"}) {
        SCOPED_TRACE(left);
        QTest::keyClick(&list_, Qt::Key_Backspace);
        ASSERT_TRUE(WaitForLoad(list_));
        ASSERT_TRUE(list_.currentIndex().isValid());
        EXPECT_EQ(list_.ItemAt(list_.currentIndex().row())->entry.path, drive_ + left);
    }
    EXPECT_EQ(Current(), drive_ + "/a/");
    // A current row selects nothing: the commands that need a selection stay off.
    EXPECT_TRUE(list_.selectionModel()->selectedRows().isEmpty());

    const int row = list_.currentIndex().row();
    const auto focusedCells = [&] {
        QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(&list_);
        int focused = 0;
        for (int i = 0; tree != nullptr && i < tree->childCount(); ++i)
            if (QAccessibleInterface* cell = tree->child(i); cell && cell->state().focused)
                ++focused;
        return focused;
    };
    EXPECT_EQ(focusedCells(), 1);
    other->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitUntil([&] { return other->hasFocus(); }));
    EXPECT_EQ(focusedCells(), 0);
    EXPECT_EQ(list_.SelectionMark(), row);  // the commands still find the row
    list_.setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitUntil([&] { return list_.hasFocus(); }));
    EXPECT_EQ(list_.currentIndex().row(), row);
    list_.setParent(nullptr);
}

}  // namespace
