// The progress dialog over real worker threads: the job starts once the dialog is shown, the
// file text and the bar follow what the worker reports, the run's end closes the dialog with
// OK, and a cancel stops the engine at its next step.
#include "ui/dialogs/progress_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_module.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "session/session.h"
#include "support/bytes.h"
#include "support/file_bytes.h"
#include "support/recording_logger.h"
#include "support/temp_folder.h"
#include "ui/dialogs/msgbox.h"
#include "ui/dialogs/window_ui.h"

namespace {

using namespace std::chrono_literals;

class LanguageScope {
  public:
    explicit LanguageScope(uint16_t language) : old_(theApp.uiLanguage) {
        theApp.uiLanguage = language;
    }
    ~LanguageScope() { theApp.uiLanguage = old_; }

  private:
    uint16_t old_;
};

// A job whose worker thread exists before the dialog and runs a script once started. Like
// the session's run it forwards what the worker reports to the dialog's progress only until
// Close; afterwards the worker gets the closed state.
class ScriptedJob : public IProgressJob, public IProgressReport {
  public:
    using Script = std::function<void(IProgressReport&)>;

    explicit ScriptedJob(Script script) : script_(std::move(script)) {
        worker_ = std::thread([this] {
            {
                std::unique_lock guard(lock_);
                cv_.wait(guard, [&] { return target_ != nullptr || closed_; });
                if (closed_) return;
            }
            script_(*this);
            std::lock_guard guard(lock_);
            if (finished_) finished_();
            finished_ = nullptr;
        });
    }
    ~ScriptedJob() override {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
            target_ = nullptr;
            cv_.notify_all();
        }
        Join();
    }
    // Waits for the worker to return.
    void Join() {
        if (worker_.joinable()) worker_.join();
    }

    void Start(IProgressReport& progress, std::function<void()> finished) override {
        auto* dialog = qobject_cast<CProgressDialog*>(QApplication::activeModalWidget());
        shownAtStart = dialog != nullptr && dialog->isVisible() && &progress == dialog;
        if (dialog != nullptr) titleAtStart = dialog->windowTitle();
        std::lock_guard guard(lock_);
        ++starts;
        if (closed_) return;
        target_ = &progress;
        finished_ = std::move(finished);
        cv_.notify_all();
    }
    void Close(bool cancelled) override {
        std::lock_guard guard(lock_);
        closes.push_back(cancelled);
        closed_ = true;
        closedCancelled_ = cancelled;
        target_ = nullptr;
        finished_ = nullptr;
        cv_.notify_all();
    }
    // Waits (on the worker) until the dialog has closed the job.
    void WaitForClose() {
        std::unique_lock guard(lock_);
        cv_.wait(guard, [&] { return closed_; });
    }

    uint32_t ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                             uint32_t doneHigh, const char* name) override {
        std::lock_guard guard(lock_);
        if (target_ == nullptr) return closedCancelled_ ? 1 : 0;
        return target_->ProgressRoutine(totalLow, totalHigh, doneLow, doneHigh, name);
    }
    void SetCurrentFile(const std::string& name, uint32_t index) override {
        std::lock_guard guard(lock_);
        if (target_ != nullptr) target_->SetCurrentFile(name, index);
    }
    bool IsCancelled() const override {
        std::lock_guard guard(lock_);
        return target_ != nullptr ? target_->IsCancelled() : closedCancelled_;
    }

    int starts = 0;
    bool shownAtStart = false;
    QString titleAtStart;
    std::vector<bool> closes;

  private:
    Script script_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    IProgressReport* target_ = nullptr;
    std::function<void()> finished_;
    bool closed_ = false;
    bool closedCancelled_ = false;
    std::thread worker_;
};

// Ends a dialog that is still open after a few seconds, so that a broken test fails instead
// of hanging.
class HangGuard {
  public:
    HangGuard() {
        timer_.setSingleShot(true);
        timer_.callOnTimeout([] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                dialog->done(-99);
            }
        });
        timer_.start(10000);
    }

  private:
    QTimer timer_;
};

// ---- Positions and texts.

// One report of the worker: a file start (total == kFileStart, done is the index) or byte
// progress; then what the dialog shows once it has handled it.
constexpr uint64_t kFileStart = ~uint64_t{0};
struct Step {
    uint64_t done;
    uint64_t total;
    int bar;
    std::string text;  // empty: unchanged since the previous step
};

struct RunRow {
    const char* name;
    uint16_t language;
    uint32_t count;
    std::vector<Step> steps;
};

void PrintTo(const RunRow& row, std::ostream* out) {
    *out << row.name;
}

Step File(uint32_t index, int bar, std::string text) {
    return {index, kFileStart, bar, std::move(text)};
}
Step Bytes(uint64_t done, uint64_t total, int bar) {
    return {done, total, bar, {}};
}

class ProgressRunTest : public ::testing::TestWithParam<RunRow> {};

TEST_P(ProgressRunTest, TheBarAndTextFollowTheWorkersReports) {
    const RunRow& row = GetParam();
    LanguageScope language(row.language);
    CProgressDialog dialog(nullptr, row.count, QStringLiteral("Encrypting..."));
    std::mutex seenLock;
    std::condition_variable seenChanged;
    std::vector<std::pair<int, std::string>> seen;  // written on the UI thread

    ScriptedJob job([&](IProgressReport& report) {
        size_t sampled = 0;
        for (const Step& step : row.steps) {
            if (step.total == kFileStart) {
                report.SetCurrentFile("/media/stick/f" + std::to_string(step.done) + ".txt",
                                      static_cast<uint32_t>(step.done));
            } else {
                EXPECT_EQ(report.ProgressRoutine(static_cast<uint32_t>(step.total),
                                                 static_cast<uint32_t>(step.total >> 32),
                                                 static_cast<uint32_t>(step.done),
                                                 static_cast<uint32_t>(step.done >> 32), "x"),
                          0u);
            }
            // Queued after the dialog's own update, so it sees the result of this step; the
            // worker waits for it, so the dialog shows this step and not a later one.
            QMetaObject::invokeMethod(
                &dialog,
                [&] {
                    std::lock_guard guard(seenLock);
                    seen.emplace_back(dialog.Bar()->value(), dialog.CurrentText().toStdString());
                    seenChanged.notify_all();
                },
                Qt::QueuedConnection);
            std::unique_lock guard(seenLock);
            seenChanged.wait_for(guard, 10s, [&] { return seen.size() > sampled; });
            ++sampled;
        }
    });
    HangGuard guard;
    EXPECT_EQ(dialog.RunModal(job), kIdOk);
    EXPECT_EQ(job.starts, 1);
    EXPECT_TRUE(job.shownAtStart) << "the worker must start only once the dialog is shown";
    EXPECT_EQ(job.closes, std::vector<bool>{false});

    ASSERT_EQ(seen.size(), row.steps.size());
    std::string text;
    for (size_t i = 0; i < row.steps.size(); ++i) {
        if (!row.steps[i].text.empty()) text = row.steps[i].text;
        EXPECT_EQ(seen[i].first, row.steps[i].bar) << "step " << i;
        EXPECT_EQ(seen[i].second, text) << "step " << i;
    }
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Encrypting..."));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ProgressRunTest,
    ::testing::Values(
        // 0, 33, 66 at the file starts; each third filled by the byte progress.
        RunRow{"ThreeFiles",
               kLangEnglish,
               3,
               {File(0, 0, "/media/stick/f0.txt (1 of 3)"), Bytes(500, 1000, 16),
                Bytes(1000, 1000, 33), File(1, 33, "/media/stick/f1.txt (2 of 3)"),
                Bytes(0, 0, 33),  // a total of 0 changes nothing
                Bytes(1, 3, 44), Bytes(3, 3, 66), File(2, 66, "/media/stick/f2.txt (3 of 3)"),
                Bytes(uint64_t{3} << 32, uint64_t{4} << 32, 90), Bytes(4000, 4000, 99)}},
        RunRow{"ThreeFilesGerman",
               kLangGerman,
               3,
               {File(0, 0, "/media/stick/f0.txt (1 von 3)"),
                File(2, 66, "/media/stick/f2.txt (3 von 3)")}},
        // Slices of 1: each file moves the bar by one.
        RunRow{"HundredFiles",
               kLangEnglish,
               100,
               {File(57, 57, "/media/stick/f57.txt (58 of 100)"), Bytes(999, 1000, 57),
                Bytes(1000, 1000, 58)}},
        // 100 div 150 is 0: the bar stays at 0 whatever is reported.
        RunRow{"MoreThanAHundredFiles",
               kLangEnglish,
               150,
               {File(0, 0, "/media/stick/f0.txt (1 of 150)"), Bytes(500, 1000, 0),
                File(120, 0, "/media/stick/f120.txt (121 of 150)"), Bytes(1000, 1000, 0),
                File(149, 0, "/media/stick/f149.txt (150 of 150)")}},
        // No count: the bare name and a bar that stays at 0.
        RunRow{"NoCount",
               kLangEnglish,
               0,
               {File(0, 0, "/media/stick/f0.txt"), Bytes(10, 20, 0),
                File(5, 0, "/media/stick/f5.txt")}}),
    [](const ::testing::TestParamInfo<RunRow>& info) { return info.param.name; });

TEST(ProgressDialogTest, TitleCancelButtonAndKeyboard) {
    LanguageScope german(kLangGerman);
    CProgressDialog untitled(nullptr, 2, QString());
    EXPECT_EQ(untitled.windowTitle(), QStringLiteral("Working..."));
    EXPECT_EQ(untitled.Bar()->minimum(), 0);
    EXPECT_EQ(untitled.Bar()->maximum(), 100);
    EXPECT_EQ(untitled.CancelButton()->text(), QStringLiteral("Abbrechen"));
    EXPECT_EQ(untitled.CancelButton()->accessibleName(), QStringLiteral("Abbrechen"));
    EXPECT_FALSE(untitled.Bar()->accessibleName().isEmpty());
    EXPECT_NE(untitled.CancelButton()->focusPolicy() & Qt::TabFocus, 0);

    // Esc and the close box cancel; a job that was never told to end stops when it is closed.
    for (const bool byCloseBox : {false, true}) {
        CProgressDialog dialog(nullptr, 1, QStringLiteral("Decrypting..."));
        ScriptedJob job([](IProgressReport& report) {
            report.SetCurrentFile("a", 0);
            static_cast<ScriptedJob&>(report).WaitForClose();
        });
        QTimer::singleShot(20, &dialog, [&] {
            if (byCloseBox) {
                dialog.close();
            } else {
                QTest::keyClick(&dialog, Qt::Key_Escape);
            }
        });
        HangGuard guard;
        EXPECT_EQ(dialog.RunModal(job), kIdCancel) << byCloseBox;
        EXPECT_EQ(job.closes, std::vector<bool>{true}) << byCloseBox;
        EXPECT_TRUE(dialog.IsCancelled());
        EXPECT_EQ(dialog.ProgressRoutine(10, 0, 5, 0, "a"), 1u);
    }
}

TEST(ProgressDialogTest, RunProgressDialogTitlesWithTheString) {
    LanguageScope english(kLangEnglish);
    ScriptedJob job([&](IProgressReport&) {});
    HangGuard guard;
    EXPECT_EQ(RunProgressDialog(nullptr, job, 158, 1), kIdOk);
    EXPECT_EQ(job.starts, 1);
    EXPECT_TRUE(job.shownAtStart);
    EXPECT_EQ(job.titleAtStart.toStdString(), LoadResString(158, kLangEnglish));
}

// ---- Cancel with the engine.

class ProgressCancelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zkafe::ResetEngineState();
        zkafe::ClearPasswords();
        zkafe::KeyCacheClear();
        ASSERT_TRUE(zkafe::InitializeServerKey(&logger_));
    }
    void TearDown() override {
        zkafe::ResetEngineState();
        zkafe::ClearPasswords();
        zkafe::KeyCacheClear();
    }

    zkafe::test::RecordingLogger logger_;
    zkafe::test::TempFolder folder_;
};

TEST_F(ProgressCancelTest, CancelEndsTheRunAfterTheCurrentEngineStep) {
    constexpr size_t kSize = 64 * zkafe::kZkFsUnitSize;
    std::vector<std::string> sources;
    std::vector<std::string> targets;
    for (int i = 0; i < 2; ++i) {
        sources.push_back(folder_.File("plain" + std::to_string(i) + ".bin"));
        targets.push_back(sources.back() + ".vvc");
        zkafe::test::WriteFile(sources.back(),
                               zkafe::test::RandomBytes(kSize, static_cast<uint32_t>(i + 1)));
    }

    CProgressDialog dialog(nullptr, 2, QStringLiteral("Encrypting..."));

    // Between the engine and the dialog: on the third step of the first file it has the
    // user cancel (on the UI thread, which waits until this step has had its answer from the
    // dialog), then asks the dialog.
    struct Relay : zkafe::IProgressSink {
        IProgressReport* report = nullptr;
        CProgressDialog* dialog = nullptr;
        std::mutex lock;
        std::condition_variable cv;
        bool clicked = false;
        bool answered = false;
        std::vector<uint32_t> answers;

        uint32_t ProgressRoutine(uint32_t tl, uint32_t th, uint32_t dl, uint32_t dh,
                                 const char* name) override {
            if (answers.size() == 2) {
                QMetaObject::invokeMethod(
                    dialog,
                    [this] {
                        QTest::mouseClick(dialog->CancelButton(), Qt::LeftButton);
                        std::unique_lock guard(lock);
                        clicked = true;
                        cv.notify_all();
                        cv.wait_for(guard, 10s, [&] { return answered; });
                    },
                    Qt::QueuedConnection);
                std::unique_lock guard(lock);
                cv.wait_for(guard, 10s, [&] { return clicked; });
            }
            const uint32_t answer = report->ProgressRoutine(tl, th, dl, dh, name);
            std::lock_guard guard(lock);
            answers.push_back(answer);
            if (answers.size() == 3) {
                answered = true;
                cv.notify_all();
            }
            return answer;
        }
    } relay;
    relay.dialog = &dialog;

    std::vector<int> results;
    ScriptedJob job([&](IProgressReport& report) {
        relay.report = &report;
        for (uint32_t i = 0; i < sources.size(); ++i) {
            if (report.IsCancelled()) break;
            report.SetCurrentFile(sources[i], i);
            results.push_back(zkafe::ZkFsEncryptFile(sources[i].c_str(), targets[i].c_str(),
                                                     "Correct horse 42", nullptr, &relay, nullptr,
                                                     false));
        }
    });
    HangGuard guard;
    EXPECT_EQ(dialog.RunModal(job), kIdCancel);
    EXPECT_EQ(job.closes, std::vector<bool>{true});
    job.Join();  // the worker sees the closed, cancelled run and returns
    // The engine asked three times: two steps went on, the third was answered with stop.
    std::lock_guard lock(relay.lock);
    EXPECT_EQ(relay.answers, (std::vector<uint32_t>{0, 0, 1}));
    ASSERT_EQ(results.size(), 1u) << "the second file must not start";
    EXPECT_NE(results[0], 1);
    for (const std::string& target : targets) EXPECT_FALSE(std::filesystem::exists(target));
    // The sources are untouched.
    EXPECT_EQ(std::filesystem::file_size(sources[0]), kSize);
}

// A worker that asks its next question (the overwrite question) just as the user cancels
// the progress dialog: the window, waiting for the cancelled worker, answers it No and the
// run ends. Round after round, with the window's real boxes answering the questions before.
TEST(ProgressQuestionTest, CancelWhileAQuestionIsPendingEndsEveryRound) {
    CVEVarariSession session;
    CWindowUserInterface ui;
    // The user answers every box that comes up with Yes.
    QTimer answerer;
    answerer.callOnTimeout([] {
        if (auto* box = qobject_cast<CMsgBoxExt*>(QApplication::activeModalWidget())) {
            box->done(kIdYes);
        }
    });
    answerer.start(2);
    // A deadlock never returns to the test: end the program with a message instead.
    std::atomic<bool> done{false};
    std::thread watchdog([&done] {
        for (int i = 0; i < 1200 && !done.load(); ++i) std::this_thread::sleep_for(50ms);
        if (!done.load()) {
            std::fprintf(stderr, "a worker's question and the cancel deadlocked\n");
            std::abort();
        }
    });
    for (int round = 0; round < 25; ++round) {
        std::vector<int> answers;
        CVEVarariSession::Job job;
        job.worker = [&answers](CVEVarariSession::Job&, IUserInterface& asked) {
            for (int question = 0; question < 3; ++question) {
                if (question == 1) {
                    // The user's Cancel reaches the window before the next question.
                    QMetaObject::invokeMethod(
                        qApp,
                        [] {
                            QWidget* modal = QApplication::activeModalWidget();
                            if (auto* dialog = qobject_cast<CProgressDialog*>(modal)) {
                                dialog->reject();
                            }
                        },
                        Qt::QueuedConnection);
                }
                answers.push_back(
                    asked.ShowMessage(kIdsOverwriteQuestion, kMbYesNo | kMbIconQuestion, "x"));
                if (answers.back() != kIdYes) break;
            }
            return 0;
        };
        ASSERT_TRUE(session.RunWithProgress(ui, job, 158, 3));
        EXPECT_EQ(answers, (std::vector<int>{kIdYes, kIdNo})) << "round " << round;
    }
    done.store(true);
    watchdog.join();
}

}  // namespace
