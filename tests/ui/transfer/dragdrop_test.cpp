// Drag-and-drop of the file list, through its parts (under the offscreen platform a drag
// loop ends at once): the drop target's effect for every row of its table, the folder items
// that may receive a drop (a selected folder is not a target of its own drag), the
// read-only drive that refuses every drop, drops on a folder item or the current folder;
// the drag source that decrypts only when the drop lands, decrypts nothing when Escape
// cancels, and deletes the dragged items only after a move of rendered copies; the drag
// start that leaves no rename behind.
#include "ui/transfer/dragdrop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "app/log.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "session/file_attributes.h"
#include "session/scripted_ui.h"
#include "session/session.h"
#include "support/temp_folder.h"
#include "ui/list/dir_combo.h"
#include "ui/list/file_list.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Drag-Test-Pass-5";

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits through QTest::qWait, which also runs deferred deletions, until pred holds.
bool QWaitUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 1500 && !pred(); ++i) QTest::qWait(10);
    return pred();
}

// ---- The effect table ------------------------------------------------------------------

struct EffectCase {
    const char* name;
    bool readOnly;
    bool internal;
    bool overFolder;
    Qt::KeyboardModifiers keys;
    Qt::DropAction effect;
};

class EffectTableTest : public ::testing::TestWithParam<EffectCase> {};

TEST_P(EffectTableTest, GivesTheEffect) {
    const EffectCase& c = GetParam();
    EXPECT_EQ(CDragDropTarget::EffectFor(c.readOnly, c.internal, c.overFolder, c.keys), c.effect);
}

constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;
constexpr Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;
constexpr Qt::KeyboardModifiers kShift = Qt::ShiftModifier;
constexpr Qt::KeyboardModifiers kBoth = Qt::ControlModifier | Qt::ShiftModifier;

INSTANTIATE_TEST_SUITE_P(
    Rows, EffectTableTest,
    ::testing::Values(
        EffectCase{"ReadOnlyExternal", true, false, false, kNone, Qt::IgnoreAction},
        EffectCase{"ReadOnlyExternalCtrl", true, false, true, kCtrl, Qt::IgnoreAction},
        EffectCase{"ReadOnlyInternalOverFolder", true, true, true, kNone, Qt::IgnoreAction},
        EffectCase{"ExternalCtrl", false, false, false, kCtrl, Qt::CopyAction},
        EffectCase{"ExternalCtrlAndShift", false, false, true, kBoth, Qt::CopyAction},
        EffectCase{"ExternalShift", false, false, false, kShift, Qt::MoveAction},
        EffectCase{"ExternalNeither", false, false, false, kNone, Qt::CopyAction},
        EffectCase{"ExternalOverFolder", false, false, true, kNone, Qt::CopyAction},
        EffectCase{"InternalOverFolder", false, true, true, kNone, Qt::MoveAction},
        EffectCase{"InternalOverFolderShift", false, true, true, kShift, Qt::MoveAction},
        EffectCase{"InternalOverFolderCtrl", false, true, true, kCtrl, Qt::CopyAction},
        EffectCase{"InternalElsewhere", false, true, false, kNone, Qt::IgnoreAction},
        EffectCase{"InternalElsewhereCtrl", false, true, false, kCtrl, Qt::IgnoreAction}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The move rules of a finished drag -------------------------------------------------

struct MoveCase {
    const char* name;
    Qt::DropAction result;
    bool shiftHeld;
    bool targetIsOurs;
    bool move;
};

class MoveRuleTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveRuleTest, DecidesWhetherTheItemsGo) {
    const MoveCase& c = GetParam();
    EXPECT_EQ(CDragDropSource::IsMove(c.result, c.shiftHeld, c.targetIsOurs), c.move);
}

using RS = CClipboardOffer::RenderState;
INSTANTIATE_TEST_SUITE_P(
    Rows, MoveRuleTest,
    ::testing::Values(MoveCase{"MovedOutWithShift", Qt::MoveAction, true, false, true},
                      // A file manager picks Move by itself on the same file system.
                      MoveCase{"ReceiversOwnMoveWithoutShift", Qt::MoveAction, false, false, false},
                      MoveCase{"CopiedOut", Qt::CopyAction, true, false, false},
                      MoveCase{"NoEffect", Qt::IgnoreAction, true, false, false},
                      MoveCase{"OurTargetMovesItself", Qt::MoveAction, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Over a real drive -----------------------------------------------------------------

class DragDropTest : public DriveContainersTest {
  protected:
    DragDropTest() : DriveContainersTest(kPassword) {}

    void TearDown() override {
        window_.reset();
        DriveContainersTest::TearDown();
    }

    FileEntry Entry(const std::string& path) {
        FileEntry entry;
        entry.path = path;
        EXPECT_TRUE(GetFileAttributeData(path, &entry.data)) << path;
        return entry;
    }

    // A window with the combo and the list on the drive root, and the drop target.
    void MakeWindow() {
        window_ = std::make_unique<QWidget>();
        window_->resize(600, 400);
        combo_ = new CDirComboBox(window_.get(), false);
        list_ = new CFileListVievCtrl(window_.get(), FileListFilter::kEncrypted, false);
        list_->setGeometry(0, 40, 600, 360);
        list_->viewport()->setAcceptDrops(true);
        combo_->SetCurrentFolder(drive_);
        list_->LoadFolder(drive_);
        window_->show();
        ASSERT_TRUE(
            QWaitUntil([&] { return !list_->IsLoading() && list_->Model()->rowCount() == 3; }));
        target_ = new CDragDropTarget(
            window_.get(), combo_, list_,
            [this](const std::string& folder, const std::vector<FileEntry>& files, bool move) {
                std::string call = (move ? "move:" : "copy:") + Short(folder) + ":";
                for (const FileEntry& f : files) call += Short(f.path) + ";";
                calls_.push_back(call);
                return takeFiles_;
            });
    }

    std::string Short(std::string path) const {
        if (path.rfind(drive_, 0) == 0) path = "<drive>" + path.substr(drive_.size());
        return path;
    }

    int RowOf(const std::string& name) const {
        for (int row = 0; row < list_->Model()->rowCount(); ++row) {
            const FileListItem* item = list_->ItemAt(row);
            if (item != nullptr && fs::path(item->entry.path).filename() == name) return row;
        }
        return -1;
    }

    QPoint PointOf(const std::string& name) const {
        return list_->visualRect(list_->Model()->index(RowOf(name), 0)).center();
    }
    // A point of the list below every row.
    QPoint Empty() const { return QPoint(10, list_->viewport()->height() - 5); }

    void Select(const std::string& name) {
        list_->selectionModel()->select(
            list_->Model()->index(RowOf(name), 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    // A drag of this program (the containers' list) and one of another program.
    std::unique_ptr<QMimeData> Internal(const std::vector<std::string>& paths) {
        auto mime = std::make_unique<QMimeData>();
        mime->setData(QString::fromStdString(theApp.clipboardSourceMime), UriListOf(paths));
        return mime;
    }
    std::unique_ptr<QMimeData> External(const std::vector<std::string>& paths) {
        auto mime = std::make_unique<QMimeData>();
        mime->setData(QString::fromLatin1(kMimeUriList), UriListOf(paths));
        return mime;
    }

    std::unique_ptr<QWidget> window_;
    CDirComboBox* combo_ = nullptr;
    CFileListVievCtrl* list_ = nullptr;
    CDragDropTarget* target_ = nullptr;
    std::vector<std::string> calls_;
    bool takeFiles_ = true;  // false: the password is cancelled
};

TEST_F(DragDropTest, SelectedFolderIsNotATargetOfItsOwnDrag) {
    MakeWindow();
    Select("Docs");
    const auto internal = Internal({drive_ + "/Docs"});
    EXPECT_EQ(target_->DragEnter(internal.get(), PointOf("Docs"), kNone), Qt::IgnoreAction);
    EXPECT_TRUE(target_->IsInternalDrag());
    EXPECT_EQ(target_->FolderItems().count(RowOf("Docs")), 0u);
    EXPECT_EQ(target_->FolderItems().count(RowOf("Archive")), 1u);
    EXPECT_EQ(target_->FolderItems().count(RowOf("a.txt")), 0u);
    EXPECT_EQ(target_->HighlightedItem(), -1);

    EXPECT_EQ(target_->DragOver(PointOf("Archive"), kNone), Qt::MoveAction);
    EXPECT_EQ(target_->HighlightedItem(), RowOf("Archive"));
    EXPECT_TRUE(target_->HighlightFrame()->isVisible());
    EXPECT_EQ(target_->DragOver(PointOf("a.txt"), kNone), Qt::IgnoreAction);  // not a folder
    EXPECT_EQ(target_->HighlightedItem(), -1);
    EXPECT_FALSE(target_->HighlightFrame()->isVisible());
    target_->DragOver(PointOf("Archive"), kCtrl);
    target_->DragLeave();
    EXPECT_EQ(target_->HighlightedItem(), -1);

    // Another program's drag may go into the selected folder too.
    const auto external = External({(root_.path() / "x").string()});
    target_->DragEnter(external.get(), PointOf("Docs"), kNone);
    EXPECT_FALSE(target_->IsInternalDrag());
    EXPECT_EQ(target_->FolderItems().count(RowOf("Docs")), 1u);
    EXPECT_EQ(target_->HighlightedItem(), RowOf("Docs"));
}

TEST_F(DragDropTest, ReadOnlyDriveRefusesEveryDrop) {
    MakeWindow();
    theApp.driveReadOnly = true;
    const std::string plain = (root_.path() / "plain.txt").string();
    WriteText(plain, "p");
    for (const bool internal : {false, true}) {
        for (const QPoint& point : {PointOf("Archive"), Empty()}) {
            for (const Qt::KeyboardModifiers keys : {kNone, kCtrl, kShift}) {
                auto data = internal ? Internal({drive_ + "/a.txt"}) : External({plain});
                EXPECT_EQ(target_->DragEnter(data.get(), point, keys), Qt::IgnoreAction);
                Qt::DropAction effect = Qt::CopyAction;
                EXPECT_FALSE(target_->Drop(data.get(), point, keys, &effect));
                EXPECT_EQ(effect, Qt::IgnoreAction);
                EXPECT_FALSE(data->hasFormat(QString::fromStdString(theApp.clipboardTargetMime)));
            }
        }
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls_.empty());
}

TEST_F(DragDropTest, DropsGoIntoTheFolderItemOrTheCurrentFolder) {
    MakeWindow();
    const std::string plain = (root_.path() / "plain.txt").string();
    WriteText(plain, "p");
    struct Case {
        const char* name;
        bool internal;
        const char* over;  // row name, or "" for the empty area
        Qt::KeyboardModifiers keys;
        const char* call;  // "" when nothing is dropped
    };
    const Case cases[] = {
        {"InternalOntoFolderMoves", true, "Archive", kNone, "move:<drive>/Archive:<drive>/a.txt;"},
        {"InternalOntoFolderWithCtrlCopies", true, "Archive", kCtrl,
         "copy:<drive>/Archive:<drive>/a.txt;"},
        {"InternalOntoEmptyAreaDoesNothing", true, "", kNone, ""},
        {"InternalOntoFileDoesNothing", true, "a.txt", kNone, ""},
        {"ExternalIntoCurrentFolderCopies", false, "", kNone, "copy:<drive>/:PLAIN;"},
        {"ExternalWithShiftMoves", false, "", kShift, "move:<drive>/:PLAIN;"},
        {"ExternalOntoFolderCopiesIntoIt", false, "Docs", kNone, "copy:<drive>/Docs:PLAIN;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.clear();
        list_->clearSelection();
        auto data = c.internal ? Internal({drive_ + "/a.txt"}) : External({plain});
        const QPoint point = *c.over ? PointOf(c.over) : Empty();
        // Through the list's events, as a real drag delivers them.
        QDragEnterEvent enter(point, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton,
                              c.keys);
        QCoreApplication::sendEvent(list_->viewport(), &enter);
        QDropEvent drop(QPointF(point), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::NoButton,
                        c.keys);
        QCoreApplication::sendEvent(list_->viewport(), &drop);
        // Another program's files are taken before its drop is answered; this program's own
        // containers go once its drag loop has ended.
        if (c.internal) {
            EXPECT_TRUE(calls_.empty());
        }
        QCoreApplication::processEvents();
        std::string expected = c.call;
        if (const size_t at = expected.find("PLAIN"); at != std::string::npos) {
            expected.replace(at, 5, plain);
        }
        if (expected.empty()) {
            EXPECT_FALSE(drop.isAccepted());
            EXPECT_TRUE(calls_.empty());
        } else {
            EXPECT_TRUE(drop.isAccepted());
            EXPECT_EQ(drop.dropAction(), c.keys == kNone && c.internal ? Qt::MoveAction
                                         : c.keys == kShift            ? Qt::MoveAction
                                                                       : Qt::CopyAction);
            EXPECT_EQ(calls_, std::vector<std::string>{expected});
            // Marked as dropped in this program.
            EXPECT_TRUE(data->hasFormat(QString::fromStdString(theApp.clipboardTargetMime)));
        }
        EXPECT_EQ(target_->HighlightedItem(), -1);
    }
}

// A drag of this program starts over its own row, which takes no drop: the list still takes
// the enter, so the moves reach the folder rows (the row under the pointer is highlighted)
// and the drop moves the container into the folder.
TEST_F(DragDropTest, OwnDragFromItsRowReachesAFolderRow) {
    MakeWindow();
    Select("a.txt");
    auto data = Internal({drive_ + "/a.txt"});
    QDragEnterEvent enter(PointOf("a.txt"), Qt::CopyAction | Qt::MoveAction, data.get(),
                          Qt::LeftButton, kNone);
    QCoreApplication::sendEvent(list_->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent overFile(PointOf("a.txt"), Qt::CopyAction | Qt::MoveAction, data.get(),
                            Qt::LeftButton, kNone);
    QCoreApplication::sendEvent(list_->viewport(), &overFile);
    EXPECT_FALSE(overFile.isAccepted());
    EXPECT_EQ(target_->HighlightedItem(), -1);
    QDragMoveEvent overFolder(PointOf("Archive"), Qt::CopyAction | Qt::MoveAction, data.get(),
                              Qt::LeftButton, kNone);
    QCoreApplication::sendEvent(list_->viewport(), &overFolder);
    EXPECT_TRUE(overFolder.isAccepted());
    EXPECT_EQ(overFolder.dropAction(), Qt::MoveAction);
    EXPECT_EQ(target_->HighlightedItem(), RowOf("Archive"));
    EXPECT_TRUE(target_->HighlightFrame()->isVisible());
    QDropEvent drop(QPointF(PointOf("Archive")), Qt::CopyAction | Qt::MoveAction, data.get(),
                    Qt::NoButton, kNone);
    QCoreApplication::sendEvent(list_->viewport(), &drop);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls_, std::vector<std::string>{"move:<drive>/Archive:<drive>/a.txt;"});
}

// Another program's files dropped on the folder combo go into the current folder; a drop
// whose password is cancelled is answered "none", so its source deletes nothing.
TEST_F(DragDropTest, ComboTakesDropsAndACancelledPasswordAnswersNone) {
    MakeWindow();
    const std::string plain = (root_.path() / "plain.txt").string();
    WriteText(plain, "p");
    for (const bool take : {true, false}) {
        SCOPED_TRACE(take ? "taken" : "password cancelled");
        calls_.clear();
        takeFiles_ = take;
        auto data = External({plain});
        const QPoint point = combo_->rect().center();
        QDragEnterEvent enter(point, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton,
                              kShift);
        QCoreApplication::sendEvent(combo_, &enter);
        EXPECT_TRUE(enter.isAccepted());
        EXPECT_EQ(enter.dropAction(), Qt::MoveAction);
        QDropEvent drop(QPointF(point), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::NoButton,
                        kShift);
        QCoreApplication::sendEvent(combo_, &drop);
        EXPECT_EQ(calls_, std::vector<std::string>{"move:<drive>/:" + plain + ";"});
        EXPECT_EQ(drop.isAccepted(), take);
        if (!take) {
            EXPECT_EQ(drop.dropAction(), Qt::IgnoreAction);
        }
    }
    // This program's own drag comes from the folder the combo shows: nothing to drop there.
    auto own = Internal({drive_ + "/a.txt"});
    QDragEnterEvent enter(combo_->rect().center(), Qt::CopyAction | Qt::MoveAction, own.get(),
                          Qt::LeftButton, kNone);
    QCoreApplication::sendEvent(combo_, &enter);
    QDragMoveEvent move(combo_->rect().center(), Qt::CopyAction | Qt::MoveAction, own.get(),
                        Qt::LeftButton, kNone);
    QCoreApplication::sendEvent(combo_, &move);
    EXPECT_FALSE(move.isAccepted());
}

// The drag source with a scripted drag loop standing in for the receiver.
class DragSourceTest : public DragDropTest {
  protected:
    std::vector<FileEntry> Items() { return {Entry(drive_ + "/a.txt"), Entry(drive_ + "/Docs")}; }

    static QByteArray Ask(QMimeData* data) { return data->data(QString::fromLatin1(kMimeUriList)); }
};

// A receiver that peeks while the button is held gets the copies to be only when they will
// exist at the drop (every password known: the release renders them); before the password
// is known it gets no list. Escape then cancels, and nothing is decrypted either way.
TEST_F(DragSourceTest, EscapeCancelsWithoutDecrypting) {
    for (const bool passwordKnown : {false, true}) {
        SCOPED_TRACE(passwordKnown ? "password known" : "password not known");
        // Known: entered earlier in this run.
        theSession.rememberedPasswords.clear();
        if (passwordKnown) theSession.rememberedPasswords.push_back(kPassword);
        CDragDropSource source(ui_);
        Qt::MouseButtons buttons = Qt::LeftButton;
        source.SetInputProbe([&] { return buttons; }, [] { return kNone; });
        std::string root;
        source.SetDragLoop([&](CDragDropSource& s, QMimeData* data) {
            root = s.TempRoot();
            s.GiveFeedback(Qt::CopyAction);
            const std::vector<std::string> toBe =
                passwordKnown ? std::vector<std::string>{root + "/a.txt", root + "/Docs"}
                              : std::vector<std::string>{};
            EXPECT_EQ(PathsOfList(Ask(data), false), toBe);
            EXPECT_EQ(s.QueryContinueDrag(false, Qt::LeftButton),
                      CDragDropSource::Continue::kContinue);
            EXPECT_EQ(s.QueryContinueDrag(true, Qt::LeftButton),
                      CDragDropSource::Continue::kCancel);
            return Qt::IgnoreAction;
        });
        EXPECT_EQ(source.BeginDrag(Items(), nullptr), Qt::IgnoreAction);
        EXPECT_TRUE(ui_.dialogs().empty());
        EXPECT_TRUE(ui_.progressRuns().empty());
        EXPECT_FALSE(fs::exists(root + "/a.txt"));
        EXPECT_TRUE(fs::exists(drive_ + "/a.txt"));
    }
    theSession.rememberedPasswords.clear();
}

TEST_F(DragSourceTest, ReleaseOverATargetThatRefusesIsACancel) {
    CDragDropSource source(ui_);
    source.SetDragLoop([&](CDragDropSource& s, QMimeData*) {
        EXPECT_EQ(s.QueryContinueDrag(false, Qt::NoButton), CDragDropSource::Continue::kCancel);
        s.GiveFeedback(Qt::MoveAction);
        EXPECT_EQ(s.QueryContinueDrag(false, Qt::NoButton), CDragDropSource::Continue::kDrop);
        EXPECT_EQ(s.Offer()->State(), RS::kDropped);
        return Qt::IgnoreAction;
    });
    source.BeginDrag(Items(), nullptr);
    EXPECT_TRUE(ui_.progressRuns().empty());
}

// The receiver asks inside the drag (a GTK program) or only after the drag loop has
// returned (a Qt program on X11): either way it gets the plain files, and only a Move with
// Shift held deletes the containers, never before the plain files exist.
TEST_F(DragSourceTest, DropOnAnotherProgramDecryptsThenAMoveDeletesTheItems) {
    struct Case {
        const char* name;
        bool askInside;
        Qt::DropAction result;
        Qt::KeyboardModifiers keys;
        bool deleted;
    };
    const Case cases[] = {
        {"CopyAskedInside", true, Qt::CopyAction, kNone, false},
        {"MoveWithShiftAskedInside", true, Qt::MoveAction, kShift, true},
        {"ReceiversMoveWithoutShift", true, Qt::MoveAction, kNone, false},
        {"CopyAskedAfter", false, Qt::CopyAction, kNone, false},
        {"MoveWithShiftAskedAfter", false, Qt::MoveAction, kShift, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Container(drive_ + "/a.txt", "alpha plain text");
        fs::create_directories(drive_ + "/Docs");
        Container(drive_ + "/Docs/inner.txt", "inner plain text");
        zkafe::ClearPasswords();
        ui_.ScriptEnterPassword(kIdOk, kPassword);
        const size_t runsBefore = ui_.progressRuns().size();
        CDragDropSource source(ui_);
        const Qt::KeyboardModifiers keys = c.keys;
        source.SetInputProbe([] { return Qt::MouseButtons(Qt::NoButton); },
                             [keys] { return keys; });
        std::vector<std::string> handedOut;
        QMimeData* offer = nullptr;
        source.SetDragLoop([&](CDragDropSource& s, QMimeData* data) {
            offer = data;
            s.GiveFeedback(c.result);
            if (c.askInside) handedOut = PathsOfList(Ask(data), false);
            return c.result;
        });
        source.BeginDrag(Items(), nullptr);
        if (!c.askInside) {
            // Nothing is decrypted or deleted before the receiver asks.
            EXPECT_EQ(ui_.progressRuns().size(), runsBefore);
            EXPECT_TRUE(fs::exists(drive_ + "/a.txt"));
            EXPECT_EQ(source.MovePending(), c.deleted);
            handedOut = PathsOfList(Ask(offer), false);
        }
        EXPECT_EQ(Ask(offer), UriListOf(handedOut));  // rendered once
        EXPECT_FALSE(source.TargetIsOurs());
        ASSERT_EQ(handedOut.size(), 2u);
        // The receiver may still be copying: the plain copies stay.
        EXPECT_EQ(ReadText(handedOut[0]), "alpha plain text");
        EXPECT_EQ(ReadText(handedOut[1] + "/inner.txt"), "inner plain text");
        EXPECT_EQ(fs::exists(drive_ + "/a.txt"), !c.deleted);
        EXPECT_EQ(fs::exists(drive_ + "/Docs"), !c.deleted);
    }
}

TEST_F(DragSourceTest, FailedRenderingFailsLaterRequestsAndLeavesTheItems) {
    CDragDropSource source(ui_);
    source.SetInputProbe([] { return Qt::MouseButtons(Qt::NoButton); }, [] { return kNone; });
    source.SetDragLoop([&](CDragDropSource& s, QMimeData* data) {
        s.GiveFeedback(Qt::MoveAction);
        EXPECT_TRUE(Ask(data).isEmpty());  // the password is refused
        ui_.ScriptEnterPassword(kIdOk, kPassword);
        EXPECT_TRUE(Ask(data).isEmpty());
        EXPECT_EQ(s.Offer()->State(), RS::kFailed);
        return Qt::MoveAction;
    });
    source.BeginDrag(Items(), nullptr);
    EXPECT_EQ(ui_.dialogs(), std::vector<std::string>{"EnterPassword"});
    EXPECT_TRUE(fs::exists(drive_ + "/a.txt"));
    EXPECT_TRUE(fs::exists(drive_ + "/Docs/inner.txt"));
}

TEST_F(DragSourceTest, DropInThisProgramUsesTheContainersAndDeletesNothing) {
    MakeWindow();
    CDragDropSource source(ui_);
    source.SetInputProbe([] { return Qt::MouseButtons(Qt::NoButton); }, [] { return kNone; });
    source.SetDragLoop([&](CDragDropSource& s, QMimeData* data) {
        s.GiveFeedback(Qt::MoveAction);
        EXPECT_EQ(target_->DragEnter(data, PointOf("Archive"), kNone), Qt::MoveAction);
        Qt::DropAction effect = Qt::IgnoreAction;
        EXPECT_TRUE(target_->Drop(data, PointOf("Archive"), kNone, &effect));
        EXPECT_EQ(effect, Qt::MoveAction);
        EXPECT_TRUE(s.Offer()->CarriesTargetFormat());
        return effect;
    });
    source.BeginDrag({Entry(drive_ + "/a.txt")}, nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls_, std::vector<std::string>{"move:<drive>/Archive:<drive>/a.txt;"});
    EXPECT_TRUE(ui_.dialogs().empty());          // nothing decrypted, no password
    EXPECT_TRUE(fs::exists(drive_ + "/a.txt"));  // the target's session moves it, not the source
}

// A press and move on a row drags the selection; the release after the drag neither
// renames the row nor changes the selection, while a plain click on a selected row still
// starts the rename.
TEST_F(DragDropTest, DragStartLeavesNoRenameBehind) {
    MakeWindow();
    std::vector<std::vector<FileEntry>> drags;
    new CDragStarter(list_, [&](const std::vector<FileEntry>& items) { drags.push_back(items); });
    const QPoint at = PointOf("a.txt");
    const auto send = [&](QEvent::Type type, QPoint point, Qt::MouseButton button,
                          Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(point), list_->viewport()->mapToGlobal(QPointF(point)),
                          button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(list_->viewport(), &event);
    };
    Select("a.txt");
    list_->setCurrentIndex(list_->Model()->index(RowOf("a.txt"), 0));
    const int wait = 3 * QApplication::doubleClickInterval();

    send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, at + QPoint(1, 0), Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(drags.empty());  // within the drag distance
    send(QEvent::MouseMove, at + QPoint(QApplication::startDragDistance() + 5, 0), Qt::NoButton,
         Qt::LeftButton);
    ASSERT_EQ(drags.size(), 1u);
    ASSERT_EQ(drags[0].size(), 1u);
    EXPECT_EQ(fs::path(drags[0][0].path).filename(), "a.txt");
    send(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    QTest::qWait(wait);
    EXPECT_FALSE(list_->IsEditingName());
    EXPECT_TRUE(list_->selectionModel()->isRowSelected(RowOf("a.txt"), QModelIndex()));

    send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(QWaitUntil([&] { return list_->IsEditingName(); }));
    EXPECT_EQ(drags.size(), 1u);
}

}  // namespace
