// The About box: the program's icon, its name with the version, and the maker's rights notice.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>

class QLabel;
class QPushButton;

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    // The product line the box shows.
    static constexpr const char* kVersionText = "VEVarari 7.2.1.0642";

    explicit CAboutDlg(QWidget* owner);
    ~CAboutDlg() override;

    // Runs the box modally: kIdOk for OK, kIdCancel for Esc or the close box.
    int DoModal();

    // The maker's rights notice in a language.
    static QString RightsNotice(uint16_t language);

    QLabel* VersionLabel() const { return version_; }
    QLabel* RightsLabel() const { return rights_; }
    QLabel* IconLabel() const { return icon_; }
    QPushButton* OkButton() const { return ok_; }

  public Q_SLOTS:
    void accept() override;
    void reject() override;

  private:
    QLabel* icon_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* rights_ = nullptr;
    QPushButton* ok_ = nullptr;
};

// The About box over owner (the active window when null).
void ShowAboutDialog(QWidget* owner);
