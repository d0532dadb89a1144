// The path field of the file dialogs: a line to type a folder's path into, as desktop file
// choosers have it. Ctrl+L opens it with the folder shown; typing "/" or "~" in the folder
// box or the list opens it with that character. Return goes to the folder typed ("~" is the
// home folder, a relative path is taken from the folder shown) and gives the list the focus;
// a path that names no folder keeps the field open with the text and says so below it; Esc
// closes it and loses nothing else.
#pragma once

#include <QLineEdit>
#include <functional>
#include <string>

class QLabel;

class CPathField : public QLineEdit {
    Q_OBJECT

  public:
    // current: the folder shown; go: shows a folder (given as an absolute path); back: the
    // widget that takes the focus when the field closes.
    CPathField(QWidget* parent, std::function<std::string()> current,
               std::function<void(const std::string&)> go, QWidget* back);

    // The line under the field that tells a path without a folder.
    QLabel* ErrorLabel() const { return error_; }
    // Opens the field with text (the folder shown when empty) and gives it the focus.
    void Open(const QString& text = {});
    // Typing "/" or "~" into w opens the field.
    void OpensOnTypingIn(QWidget* w);
    // The absolute path a text stands for, from the folder shown ("" for an empty text).
    std::string Resolve(const QString& text) const;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Submit();
    void Close();

    std::function<std::string()> current_;
    std::function<void(const std::string&)> go_;
    QWidget* back_;
    QLabel* error_;
};
