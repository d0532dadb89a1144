#include "ui/transfer/dragdrop.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <memory>

#include "app/app_module.h"
#include "session/file_delete.h"
#include "session/file_enum.h"
#include "session/session.h"
#include "ui/list/dir_combo.h"
#include "ui/list/file_list.h"

// ---- CDragDropSource -------------------------------------------------------------------

namespace {

// Calls its function once, at the first release of the left button it sees.
class ReleaseWatch : public QObject {
  public:
    explicit ReleaseWatch(std::function<void()> onRelease) : onRelease_(std::move(onRelease)) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && onRelease_) {
            std::function<void()> onRelease = std::move(onRelease_);
            onRelease_ = nullptr;
            onRelease();
        }
        return false;
    }

  private:
    std::function<void()> onRelease_;
};

}  // namespace

CDragDropSource::CDragDropSource(IUserInterface& ui) : CDragDropSource(ui, theSession) {}

CDragDropSource::CDragDropSource(IUserInterface& ui, CVEVarariSession& session)
    : CClipboardData(ui, session),
      buttons_([] { return QGuiApplication::mouseButtons(); }),
      modifiers_([] { return QGuiApplication::queryKeyboardModifiers(); }),
      deleter_([](const std::string& path) { return DeletePath(path, nullptr); }) {}

CDragDropSource::~CDragDropSource() = default;

CDragDropSource::Continue CDragDropSource::QueryContinueDrag(bool escapePressed,
                                                             Qt::MouseButtons buttons) {
    if (escapePressed) return Continue::kCancel;
    if ((buttons & Qt::LeftButton) != 0) return Continue::kContinue;
    if (lastEffect_ == Qt::IgnoreAction) return Continue::kCancel;
    CClipboardOffer* offer = Offer();
    if (offer != nullptr && offer->State() == CClipboardOffer::RenderState::kDragging) {
        offer->SetState(CClipboardOffer::RenderState::kDropped);
    }
    return Continue::kDrop;
}

bool CDragDropSource::ProvidePlainFiles(CClipboardOffer& offer) {
    // A receiver that asks while the drag is still in the air gets the list of copies to be;
    // once the button was released over a target that accepted, the drop renders.
    if (offer.State() == CClipboardOffer::RenderState::kDragging &&
        (&offer != Offer() || QueryContinueDrag(false, buttons_()) != Continue::kDrop)) {
        peeked_ = true;
        return false;
    }
    if (inDrag_ && offer.State() == CClipboardOffer::RenderState::kDropped) {
        // Asked inside the drag: who receives and the keys are known now.
        targetIsOurs_ = offer.CarriesTargetFormat();
        const Qt::KeyboardModifiers keys = modifiers_();
        shiftHeld_ = (keys & Qt::ShiftModifier) != 0;
        ctrlHeld_ = (keys & Qt::ControlModifier) != 0;
    }
    const bool ok = CClipboardData::ProvidePlainFiles(offer);
    if (ok) {
        // The receiver may still be copying the plain files: they stay until the clean-up
        // of the temporary folder.
        Transfer().KeepForReceiver();
        if (movePending_) DeleteItems();
    }
    return ok;
}

bool CDragDropSource::IsMove(Qt::DropAction result, bool shiftHeld, bool targetIsOurs) {
    return result == Qt::MoveAction && shiftHeld && !targetIsOurs;
}

void CDragDropSource::RenderBeforeDrop() {
    CClipboardOffer* offer = Offer();
    const std::shared_ptr<CTransferBatch>& batch = Transfer().Current();
    if (!peeked_ || offer == nullptr || batch == nullptr || lastEffect_ == Qt::IgnoreAction ||
        offer->State() != CClipboardOffer::RenderState::kDragging ||
        !Transfer().AllPasswordsKnown(*batch)) {
        return;
    }
    offer->SetState(CClipboardOffer::RenderState::kDropped);
    ProvidePlainFiles(*offer);
}

void CDragDropSource::DeleteItems() {
    movePending_ = false;
    for (const FileEntry& item : Sources()) deleter_(item.path);
}

Qt::DropAction CDragDropSource::BeginDrag(const std::vector<FileEntry>& items,
                                          QObject* dragSource) {
    lastEffect_ = Qt::IgnoreAction;
    targetIsOurs_ = shiftHeld_ = ctrlHeld_ = movePending_ = false;
    if (!InitForCopy(items)) return Qt::IgnoreAction;
    CClipboardOffer* offer = MakeOffer(CClipboardOffer::RenderState::kDragging);
    Qt::DropAction result = Qt::IgnoreAction;
    inDrag_ = true;
    if (loop_) {
        ownedOffer_.reset(offer);
        result = loop_(*this, offer);
    } else {
        // The drag owns the offer and keeps it after the loop for the receiver's requests.
        auto* drag = new QDrag(dragSource);
        drag->setMimeData(offer);
        QObject::connect(drag, &QDrag::actionChanged, drag,
                         [this](Qt::DropAction action) { GiveFeedback(action); });
        // The release is seen before the drag hands it to the toolkit's own handling (whose
        // filter is installed once the drag loop runs, and would eat it).
        ReleaseWatch release([this] { RenderBeforeDrop(); });
        QTimer::singleShot(0, &release, [&release] { qApp->installEventFilter(&release); });
        // Both actions are listed (they are fixed when the drag starts); the one asked for is
        // Copy unless Shift is held, and a move needs Shift when the drag ends (IsMove).
        result = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
        qApp->removeEventFilter(&release);
    }
    inDrag_ = false;
    FinishDrag(result);
    return result;
}

void CDragDropSource::FinishDrag(Qt::DropAction result) {
    CClipboardOffer* offer = Offer();
    if (offer == nullptr) return;
    using State = CClipboardOffer::RenderState;
    if (result == Qt::IgnoreAction) {
        // Cancelled or refused: nothing is ever decrypted for this drag.
        if (offer->State() != State::kRendered) offer->SetState(State::kFailed);
        return;
    }
    if (offer->State() == State::kDragging) offer->SetState(State::kDropped);
    if (offer->State() != State::kRendered) {
        // The receiver asks later: who it is and the keys are those of the drag's end.
        targetIsOurs_ = offer->CarriesTargetFormat();
        const Qt::KeyboardModifiers keys = modifiers_();
        shiftHeld_ = (keys & Qt::ShiftModifier) != 0;
        ctrlHeld_ = (keys & Qt::ControlModifier) != 0;
    }
    if (!IsMove(result, shiftHeld_, targetIsOurs_)) return;
    if (offer->State() == State::kRendered) {
        DeleteItems();
    } else if (offer->State() == State::kDropped) {
        movePending_ = true;
    }
}

// ---- CDragDropTarget -------------------------------------------------------------------

CDragDropTarget::CDragDropTarget(QWidget* window, CDirComboBox* combo, CFileListVievCtrl* list,
                                 AddFiles addFiles)
    : QObject(list), window_(window), combo_(combo), list_(list), addFiles_(std::move(addFiles)) {
    if (list_ != nullptr) {
        highlight_ = new QFrame(list_->viewport());
        highlight_->setObjectName(QStringLiteral("dropHighlight"));
        highlight_->setFrameShape(QFrame::Box);
        highlight_->setAttribute(Qt::WA_TransparentForMouseEvents);
        highlight_->setStyleSheet(
            QStringLiteral("QFrame#dropHighlight { border: 1px solid palette(highlight); "
                           "background: rgba(48, 140, 198, 60); }"));
        highlight_->hide();
        list_->viewport()->installEventFilter(this);
    }
    if (combo_ != nullptr) {
        combo_->setAcceptDrops(true);
        combo_->installEventFilter(this);
    }
}

CDragDropTarget::~CDragDropTarget() = default;

Qt::DropAction CDragDropTarget::EffectFor(bool driveReadOnly, bool internalDrag,
                                          bool overFolderItem, Qt::KeyboardModifiers modifiers) {
    if (driveReadOnly) return Qt::IgnoreAction;
    const bool ctrl = (modifiers & Qt::ControlModifier) != 0;
    const bool shift = (modifiers & Qt::ShiftModifier) != 0;
    if (!internalDrag) {
        if (ctrl) return Qt::CopyAction;
        return shift ? Qt::MoveAction : Qt::CopyAction;
    }
    if (!overFolderItem) return Qt::IgnoreAction;
    return ctrl ? Qt::CopyAction : Qt::MoveAction;
}

int CDragDropTarget::ItemAt(const QPoint& point) const {
    if (list_ == nullptr) return -1;
    const QModelIndex index = list_->indexAt(point);
    if (!index.isValid()) return -1;
    return folderItems_.count(index.row()) != 0 ? index.row() : -1;
}

void CDragDropTarget::Highlight(int row) {
    highlighted_ = row;
    if (highlight_ == nullptr || list_ == nullptr) return;
    if (row < 0) {
        highlight_->hide();
        return;
    }
    QRect rect = list_->visualRect(list_->model()->index(row, 0));
    rect.setLeft(0);
    rect.setRight(list_->viewport()->width() - 1);
    highlight_->setGeometry(rect);
    highlight_->show();
    highlight_->raise();
}

bool CDragDropTarget::IsInternal(const QMimeData* data) {
    const QString source = QString::fromStdString(theApp.clipboardSourceMime);
    return data != nullptr && !source.isEmpty() && data->hasFormat(source);
}

Qt::DropAction CDragDropTarget::DragEnter(const QMimeData* data, const QPoint& point,
                                          Qt::KeyboardModifiers modifiers) {
    internalDrag_ = IsInternal(data);
    folderItems_.clear();
    // A folder that is dragged cannot be dropped into itself.
    if (list_ != nullptr) list_->CollectFolderRows(internalDrag_, &folderItems_);
    return DragOver(point, modifiers);
}

Qt::DropAction CDragDropTarget::DragOver(const QPoint& point, Qt::KeyboardModifiers modifiers) {
    const int item = ItemAt(point);
    if (item != highlighted_) Highlight(item);
    return EffectFor(theApp.driveReadOnly, internalDrag_, item >= 0, modifiers);
}

void CDragDropTarget::DragLeave() {
    Highlight(-1);
}

bool CDragDropTarget::Drop(QMimeData* data, const QPoint& point, Qt::KeyboardModifiers modifiers,
                           Qt::DropAction* effect) {
    Highlight(-1);
    const int item = ItemAt(point);
    *effect = EffectFor(theApp.driveReadOnly, internalDrag_, item >= 0, modifiers);
    if (*effect != Qt::CopyAction && *effect != Qt::MoveAction) return false;
    std::string destination;
    if (item >= 0) {
        if (list_ != nullptr) list_->GetFolderPathAt(item, &destination);
    } else if (combo_ != nullptr) {
        combo_->GetSelectedPath(&destination);
    }
    return Deliver(data, destination, effect);
}

Qt::DropAction CDragDropTarget::DragOverCombo(const QMimeData* data,
                                              Qt::KeyboardModifiers modifiers) {
    internalDrag_ = IsInternal(data);
    // This program's own drag comes from the folder the combo shows: nothing to move there.
    return EffectFor(theApp.driveReadOnly, internalDrag_, false, modifiers);
}

bool CDragDropTarget::DropOnCombo(QMimeData* data, Qt::KeyboardModifiers modifiers,
                                  Qt::DropAction* effect) {
    *effect = DragOverCombo(data, modifiers);
    if (*effect != Qt::CopyAction && *effect != Qt::MoveAction) return false;
    std::string destination;
    if (combo_ != nullptr) combo_->GetSelectedPath(&destination);
    return Deliver(data, destination, effect);
}

bool CDragDropTarget::Deliver(QMimeData* data, const std::string& destination,
                              Qt::DropAction* effect) {
    if (destination.empty() || data == nullptr) {
        *effect = Qt::IgnoreAction;
        return false;
    }
    // Marks the data as dropped in this program (its source then leaves the move to us).
    const QString target = QString::fromStdString(theApp.clipboardTargetMime);
    if (!target.isEmpty()) data->setData(target, QByteArray(4, '\0'));
    std::vector<FileEntry> files;
    if (!CClipboardData::GetFilesFromDataObj(data, &files)) {
        *effect = Qt::IgnoreAction;
        return false;
    }
    if (window_ != nullptr) {
        window_->raise();
        window_->activateWindow();
    }
    const bool move = *effect == Qt::MoveAction;
    if (internalDrag_) {
        // Our own drag loop is still running: the containers move once it has ended.
        QMetaObject::invokeMethod(
            this,
            [this, destination, files, move] {
                if (addFiles_) addFiles_(destination, files, move);
            },
            Qt::QueuedConnection);
        return true;
    }
    // Another program waits for the answer: it is given once the files are encrypted, and
    // "none" when the password was cancelled or nothing was taken.
    QPointer<CDragDropTarget> alive(this);
    const bool taken = addFiles_ && addFiles_(destination, files, move);
    if (!taken) *effect = Qt::IgnoreAction;
    return alive != nullptr && taken;
}

bool CDragDropTarget::eventFilter(QObject* watched, QEvent* event) {
    // Other events come also while the list is being destroyed: the list is not touched then.
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::DragLeave &&
        type != QEvent::Drop) {
        return false;
    }
    const bool onCombo = combo_ != nullptr && watched == combo_;
    if (!onCombo && (list_ == nullptr || watched != list_->viewport())) return false;
    switch (type) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            const QPoint point = drag->position().toPoint();
            const Qt::DropAction effect =
                onCombo ? DragOverCombo(drag->mimeData(), drag->modifiers())
                : event->type() == QEvent::DragEnter
                    ? DragEnter(drag->mimeData(), point, drag->modifiers())
                    : DragOver(point, drag->modifiers());
            if (effect != Qt::IgnoreAction) {
                drag->setDropAction(effect);
                drag->accept();
            } else if (type == QEvent::DragEnter && OffersFileList(drag->mimeData())) {
                // Entered where nothing can be dropped (a drag starts over its own row): the
                // enter is still taken, or no move over the folder rows would follow. The
                // move that comes with it says that nothing can be dropped here.
                drag->accept();
            } else {
                drag->ignore();
            }
            return true;
        }
        case QEvent::DragLeave:
            if (!onCombo) DragLeave();
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            Qt::DropAction effect = Qt::IgnoreAction;
            auto* data = const_cast<QMimeData*>(drop->mimeData());
            const bool dropped =
                onCombo ? DropOnCombo(data, drop->modifiers(), &effect)
                        : Drop(data, drop->position().toPoint(), drop->modifiers(), &effect);
            if (dropped) {
                drop->setDropAction(effect);
                drop->accept();
            } else {
                drop->setDropAction(Qt::IgnoreAction);
                drop->ignore();
            }
            return true;
        }
        default:
            return false;
    }
}

// ---- CDragStarter ----------------------------------------------------------------------

CDragStarter::CDragStarter(CFileListVievCtrl* list, Begin begin)
    : QObject(list), list_(list), begin_(std::move(begin)) {
    if (list_ == nullptr) return;
    // A press on a row of a selection keeps the selection, so that all of it can be dragged.
    list_->setDragEnabled(true);
    list_->viewport()->installEventFilter(this);
}

bool CDragStarter::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
        type != QEvent::MouseButtonRelease) {
        return false;
    }
    if (list_ == nullptr || watched != list_->viewport()) return false;
    switch (type) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            swallowRelease_ = false;
            pressedOnRow_ = mouse->button() == Qt::LeftButton &&
                            list_->indexAt(mouse->position().toPoint()).isValid();
            pressPoint_ = mouse->position().toPoint();
            return false;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (!pressedOnRow_ || (mouse->buttons() & Qt::LeftButton) == 0 ||
                list_->IsEditingName()) {
                return false;
            }
            // The list's own drag never starts: its moves are ours while the button is held.
            if ((mouse->position().toPoint() - pressPoint_).manhattanLength() <
                QApplication::startDragDistance()) {
                return true;
            }
            pressedOnRow_ = false;
            std::vector<FileEntry> items;
            list_->GetSelectedItems(&items, true);
            if (!items.empty() && begin_) begin_(items);
            if (list_ == nullptr) return true;
            // The list ends its press without a click (no rename, no selection change); the
            // real release that follows the drag is not delivered.
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(-1, -1), QPointF(-1, -1),
                                Qt::LeftButton, Qt::NoButton, Qt::ControlModifier);
            QCoreApplication::sendEvent(list_->viewport(), &release);
            swallowRelease_ = true;
            return true;
        }
        case QEvent::MouseButtonRelease: {
            pressedOnRow_ = false;
            if (!swallowRelease_) return false;
            swallowRelease_ = false;
            return true;
        }
        default:
            return false;
    }
}
