// The main window's status bar: four panes (0: the current folder, stretching; 1: the
// activity text; 2: the progress bar; 3: only the gap) and a progress bar in pane 2 that runs
// as a marquee while the file list loads. The bar never switches to a single-message mode:
// temporary messages (the menus' help texts) are dropped, so the panes and the progress bar
// stay visible while a menu is open.
#pragma once

#include <QStatusBar>
#include <array>

class QLabel;
class QProgressBar;

class CMPSBarWithProgress : public QStatusBar {
    Q_OBJECT

  public:
    static constexpr int kPaneCount = 4;
    // The panes' ids, by index.
    static constexpr std::array<int, kPaneCount> kPaneIds = {0, 12000, 12001, 12002};
    // Width of the activity and progress panes before the gap (the activity pane grows with
    // a longer text).
    static constexpr int kPaneWidth = 100;
    // The gap between two panes.
    static constexpr int kPaneGap = 2;

    explicit CMPSBarWithProgress(QWidget* parent = nullptr);
    ~CMPSBarWithProgress() override;

    // The index of a pane id, -1 for an unknown id.
    static int PaneIndexFromId(int id);

    // Sets or reads the text of pane 0 or 1 (the other panes hold no text: false / empty).
    bool SetPaneText(int index, const QString& text);
    QString PaneText(int index) const;
    // The widget of a pane (null out of range).
    QWidget* Pane(int index) const;
    QProgressBar* ProgressBar() const { return progress_; }
    // The names assistive technology reads for the folder pane, the activity pane and the
    // progress bar.
    void SetPaneNames(const QString& folder, const QString& activity, const QString& progress);

    // The frame's "loading" notice: shows the progress bar as a marquee and puts text in
    // pane 1, widened to fit the text when it needs more than its 100 pixels.
    void ShowActivity(const QString& text);
    // Sizes pane 1 for a text it is to show (never below its 100 pixels and the gap).
    void FitActivityPane(const QString& text);
    // The end of it: hides the progress bar, stops the marquee and clears pane 1.
    void HideActivity();
    bool IsActivityShown() const;

  private:
    std::array<QWidget*, kPaneCount> panes_{};
    QLabel* folderPane_ = nullptr;
    QLabel* activityPane_ = nullptr;
    QProgressBar* progress_ = nullptr;
};
