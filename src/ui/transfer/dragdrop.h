// Drag-and-drop of the main window's file list.
//
// CDragDropSource drags items out of the list: the data is a lazy offer whose plain files
// are decrypted only once the mouse button was released over a target that accepted the
// drop and that target asks for them (a drag cancelled with Escape decrypts nothing).
// CDragDropTarget receives drops on the list: files from other programs are encrypted into
// the folder under the pointer (or the current folder), containers dragged from this
// program are moved or copied there. CDragStarter turns a press and move on a row into a
// drag of the selected items.
#pragma once

#include <QFrame>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/transfer/clipboard.h"

class CDirComboBox;
class CFileListVievCtrl;
class QDrag;
class QMimeData;
class QWidget;

// One drag out of the list. On X11 the drag loop returns as soon as the drop is sent, and
// the receiver asks for the data afterwards: the source therefore lives on after the drag
// (its owner keeps it until the next drag or the close), and the plain files are decrypted
// when the receiver asks, with the password dialog if needed.
class CDragDropSource : public CClipboardData {
  public:
    // What the drag loop does next (the answers of QueryContinueDrag).
    enum class Continue { kContinue, kCancel, kDrop };

    explicit CDragDropSource(IUserInterface& ui);
    CDragDropSource(IUserInterface& ui, CVEVarariSession& session);
    ~CDragDropSource() override;

    // Runs the drag of items (folders included) out of dragSource: the lazy offer and the
    // drag loop. A plain drag asks for Copy; Move only while Shift is held. Returns the drop
    // action the drag ended with. A move out deletes the items once the receiver has the
    // plain files (at once when it took them during the drag, else when it asks).
    Qt::DropAction BeginDrag(const std::vector<FileEntry>& items, QObject* dragSource);

    // The drag loop's questions. Escape cancels; while the left button is held the drag
    // goes on; when it is released, the drop happens if the last target accepted it.
    Continue QueryContinueDrag(bool escapePressed, Qt::MouseButtons buttons);
    // The effect the target under the pointer reported last.
    void GiveFeedback(Qt::DropAction effect) { lastEffect_ = effect; }
    Qt::DropAction LastEffect() const { return lastEffect_; }

    // Whether a finished drag moves its items out of the drive: the receiver reported a
    // move, Shift was held when the drag ended, and the receiver is another program (a drop
    // in this program moves the containers itself). A receiver's own choice of Move (a file
    // manager picks it for the same file system) never removes a container.
    static bool IsMove(Qt::DropAction result, bool shiftHeld, bool targetIsOurs);

    // Renders only once the drag is dropped; then carries out a move that waited for it.
    bool ProvidePlainFiles(CClipboardOffer& offer) override;

    bool TargetIsOurs() const { return targetIsOurs_; }
    bool ShiftHeld() const { return shiftHeld_; }
    bool CtrlHeld() const { return ctrlHeld_; }
    // A move out that waits for the receiver to ask for the plain files.
    bool MovePending() const { return movePending_; }

    // Test seams: the drag loop (default QDrag::exec) and the probe of the mouse buttons and
    // keys.
    void SetDragLoop(std::function<Qt::DropAction(CDragDropSource&, QMimeData*)> loop) {
        loop_ = std::move(loop);
    }
    void SetInputProbe(std::function<Qt::MouseButtons()> buttons,
                       std::function<Qt::KeyboardModifiers()> modifiers) {
        buttons_ = std::move(buttons);
        modifiers_ = std::move(modifiers);
    }
    // Where moved items are deleted (default DeletePath without boxes).
    void SetDeleter(std::function<bool(const std::string&)> deleter) {
        deleter_ = std::move(deleter);
    }

  protected:
    void OnOfferLost() override { movePending_ = false; }

  private:
    // The button is released over a target that accepted: a receiver that took the list
    // while the drag was in the air (a GTK program) copies those files as soon as the drop
    // arrives, so they are decrypted now, before the drop is sent, when no password needs
    // asking (no dialog can take input inside the drag).
    void RenderBeforeDrop();
    // After the drag loop: the drop's state, who received it, the keys, the move.
    void FinishDrag(Qt::DropAction result);
    void DeleteItems();

    Qt::DropAction lastEffect_ = Qt::IgnoreAction;
    bool inDrag_ = false;
    bool targetIsOurs_ = false;
    bool shiftHeld_ = false;
    bool ctrlHeld_ = false;
    bool movePending_ = false;
    // A receiver took the list of the copies to be while the drag was in the air.
    bool peeked_ = false;
    // The offer of a scripted drag loop (a real drag's offer belongs to its QDrag).
    std::unique_ptr<CClipboardOffer> ownedOffer_;
    std::function<Qt::DropAction(CDragDropSource&, QMimeData*)> loop_;
    std::function<Qt::MouseButtons()> buttons_;
    std::function<Qt::KeyboardModifiers()> modifiers_;
    std::function<bool(const std::string&)> deleter_;
};

// The drop target of the main window's file list (an event filter on its viewport).
class CDragDropTarget : public QObject {
    Q_OBJECT

  public:
    // What a drop hands over: the destination folder, the files and whether they move.
    // True when the files were taken (false: cancelled at the password, or failed).
    using AddFiles = std::function<bool(const std::string& destination,
                                        const std::vector<FileEntry>& files, bool move)>;

    // window: brought to the front when a drop lands. A drop from another program is
    // answered only once addFiles has encrypted its files (the source may delete its
    // originals when told "moved"); a drop of this program's own drag is answered at once
    // and its containers go to addFiles afterwards.
    CDragDropTarget(QWidget* window, CDirComboBox* combo, CFileListVievCtrl* list,
                    AddFiles addFiles);
    ~CDragDropTarget() override;

    // The effect of a drag (the source's allowed effects are not consulted).
    static Qt::DropAction EffectFor(bool driveReadOnly, bool internalDrag, bool overFolderItem,
                                    Qt::KeyboardModifiers modifiers);

    // The drop target's steps, in viewport coordinates of the list.
    Qt::DropAction DragEnter(const QMimeData* data, const QPoint& point,
                             Qt::KeyboardModifiers modifiers);
    Qt::DropAction DragOver(const QPoint& point, Qt::KeyboardModifiers modifiers);
    void DragLeave();
    // Returns the effect of the drop. False (with effect none) when nothing can be dropped
    // there or the files were not taken.
    bool Drop(QMimeData* data, const QPoint& point, Qt::KeyboardModifiers modifiers,
              Qt::DropAction* effect);

    // A drag over the folder combo: the current folder is the destination.
    Qt::DropAction DragOverCombo(const QMimeData* data, Qt::KeyboardModifiers modifiers);
    bool DropOnCombo(QMimeData* data, Qt::KeyboardModifiers modifiers, Qt::DropAction* effect);

    bool IsInternalDrag() const { return internalDrag_; }
    const std::map<int, int>& FolderItems() const { return folderItems_; }
    int HighlightedItem() const { return highlighted_; }
    // The frame drawn over the highlighted row (hidden when none).
    QWidget* HighlightFrame() const { return highlight_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    int ItemAt(const QPoint& point) const;
    void Highlight(int row);
    static bool IsInternal(const QMimeData* data);
    bool Deliver(QMimeData* data, const std::string& destination, Qt::DropAction* effect);

    QPointer<QWidget> window_;
    QPointer<CDirComboBox> combo_;
    QPointer<CFileListVievCtrl> list_;
    AddFiles addFiles_;
    bool internalDrag_ = false;
    std::map<int, int> folderItems_;
    int highlighted_ = -1;
    QFrame* highlight_ = nullptr;
};

// Starts a drag when the left button, pressed on a row of the list, moves past the drag
// distance: the callback gets the selected items. Switches the list's dragging on and keeps
// the list's own drag from starting.
class CDragStarter : public QObject {
    Q_OBJECT

  public:
    using Begin = std::function<void(const std::vector<FileEntry>& items)>;
    CDragStarter(CFileListVievCtrl* list, Begin begin);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<CFileListVievCtrl> list_;
    Begin begin_;
    QPoint pressPoint_;
    bool pressedOnRow_ = false;
    bool swallowRelease_ = false;
};
