#include "ui/dialogs/path_field.h"

#include <QKeyEvent>
#include <QLabel>
#include <QShortcut>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/app_module.h"
#include "app/strings.h"
#include "ui/ui_string_ids.h"

CPathField::CPathField(QWidget* parent, std::function<std::string()> current,
                       std::function<void(const std::string&)> go, QWidget* back)
    : QLineEdit(parent), current_(std::move(current)), go_(std::move(go)), back_(back) {
    setObjectName(QStringLiteral("pathField"));
    setAccessibleName(QString::fromStdString(LoadResString(kIdsLocationName, theApp.uiLanguage)));
    setVisible(false);
    error_ = new QLabel(parent);
    error_->setObjectName(QStringLiteral("pathError"));
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setVisible(false);
    auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), parent);
    open->setContext(Qt::WindowShortcut);
    connect(open, &QShortcut::activated, this, [this] { Open(); });
}

void CPathField::Open(const QString& text) {
    setText(text.isEmpty() ? QString::fromStdString(current_()) : text);
    setVisible(true);
    setFocus(Qt::ShortcutFocusReason);
    // The folder shown is there to be replaced; a typed first character is to go on from.
    if (text.isEmpty()) {
        selectAll();
    } else {
        end(false);
    }
}

void CPathField::OpensOnTypingIn(QWidget* w) {
    if (w != nullptr) w->installEventFilter(this);
}

std::string CPathField::Resolve(const QString& text) const {
    std::string path = text.trimmed().toStdString();
    if (path.empty()) return {};
    if (path == "~" || path.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        path = std::string(home != nullptr ? home : "") + path.substr(1);
    }
    if (path.front() != '/') {
        std::string base = current_();
        if (base.empty() || base.front() != '/') return {};
        path = base + (base.back() == '/' ? "" : "/") + path;
    }
    return std::filesystem::path(path).lexically_normal().string();
}

void CPathField::Submit() {
    const std::string path = Resolve(text());
    std::error_code error;
    if (path.empty() || !std::filesystem::is_directory(path, error)) {
        error_->setText(QString::fromStdString(
            FormatResString(kIdsNoSuchFolder, theApp.uiLanguage, text().trimmed().toStdString())));
        error_->setVisible(true);
        selectAll();
        return;
    }
    error_->setVisible(false);
    setVisible(false);
    go_(path);
    if (back_ != nullptr) back_->setFocus(Qt::OtherFocusReason);
}

void CPathField::Close() {
    error_->setVisible(false);
    setVisible(false);
    if (back_ != nullptr) back_->setFocus(Qt::OtherFocusReason);
}

void CPathField::keyPressEvent(QKeyEvent* event) {
    // Return and Esc belong to the field while it is open, not to the dialog's buttons.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        Submit();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        Close();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

bool CPathField::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers mods =
            key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
        if (mods == Qt::NoModifier &&
            (key->text() == QLatin1String("/") || key->text() == QLatin1String("~"))) {
            Open(key->text());
            return true;
        }
    }
    return QLineEdit::eventFilter(watched, event);
}
