// The clipboard over a real drive folder with containers made by the engine: a cancelled
// password leaves the clipboard as it was, a copy pasted into another folder copies the
// containers without asking anything, the plain files are decrypted only when a receiver
// first asks for them (and a failed rendering fails every later request), file lists of
// other programs paste in as new containers, the offer is withdrawn when its owner goes,
// and the Paste command follows the clipboard.
#include "ui/transfer/clipboard.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "layered/entry.h"
#include "session/file_attributes.h"
#include "session/scripted_ui.h"
#include "session/session.h"
#include "support/temp_folder.h"
#include "ui/dialogs/window_ui.h"
#include "ui/frame/commands.h"
#include "ui/frame/main_frame.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Clip-Test-Pass-3";

FileEntry Entry(const std::string& path) {
    FileEntry entry;
    entry.path = path;
    EXPECT_TRUE(GetFileAttributeData(path, &entry.data)) << path;
    return entry;
}

class ClipboardTest : public DriveContainersTest {
  protected:
    ClipboardTest() : DriveContainersTest(kPassword) {}

    void SetUp() override {
        DriveContainersTest::SetUp();
        QGuiApplication::clipboard()->clear();
    }

    void TearDown() override {
        QGuiApplication::clipboard()->clear();
        DriveContainersTest::TearDown();
    }

    // The plain text of a container of either format (empty when it does not decrypt).
    std::string Decrypted(const std::string& container, const char* password) {
        const std::string out = (root_.path() / "decrypted.tmp").string();
        zkafe::AddPassword(password);
        bool hasPassword = false;
        uint16_t algorithm = 0;
        const bool ok =
            zkafe::IsZkFsFile(container.c_str(), &hasPassword, &algorithm) == 1
                ? zkafe::ZkFsDecryptFile(container.c_str(), out.c_str(), nullptr, nullptr, nullptr,
                                         true) != 0
                : zkafe::LayeredDecryptFile(container.c_str(), out.c_str(), nullptr, nullptr, true);
        const std::string text = ok ? ReadFileText(out) : std::string();
        fs::remove(out);
        return text;
    }

    std::vector<FileEntry> Items() { return {Entry(drive_ + "/a.txt"), Entry(drive_ + "/Docs")}; }

    // A copy on the clipboard, its password given.
    std::unique_ptr<CClipboardData> Copied() {
        auto data = std::make_unique<CClipboardData>(ui_);
        ui_.ScriptEnterPassword(kIdOk, kPassword);
        EXPECT_TRUE(data->CopyToClipboard(Items()));
        return data;
    }
};

TEST_F(ClipboardTest, CancelledPasswordLeavesTheClipboardUntouched) {
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    CClipboardData data(ui_);
    ui_.ScriptEnterPassword(kIdCancel);
    EXPECT_FALSE(data.CopyToClipboard(Items()));
    EXPECT_EQ(ui_.dialogs(), std::vector<std::string>{"EnterPassword"});
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
    EXPECT_EQ(data.Offer(), nullptr);
    EXPECT_FALSE(CClipboardData::ClipboardOffersFiles());
}

TEST_F(ClipboardTest, CopyPastedIntoAnotherFolderCopiesTheContainersWithoutAPassword) {
    const auto data = Copied();
    ASSERT_TRUE(CClipboardData::ClipboardOffersFiles());
    // The copy itself decrypted nothing: the root holds only the folder item's empty folder.
    EXPECT_TRUE(RegularFilesBelow(data->TempRoot()).empty());
    EXPECT_TRUE(fs::is_directory(data->TempRoot() + "/Docs"));
    const std::vector<std::string> dialogsBefore = ui_.dialogs();

    EXPECT_TRUE(data->PasteFromClipboard(drive_ + "/Archive"));

    EXPECT_EQ(ui_.dialogs(), dialogsBefore);  // no password at paste time
    EXPECT_EQ(RegularFilesBelow(drive_ + "/Archive"),
              (std::vector<std::string>{"Docs/inner.txt", "a.txt"}));
    EXPECT_EQ(ReadFileText(drive_ + "/Archive/a.txt"), ReadFileText(drive_ + "/a.txt"));
    EXPECT_EQ(ReadFileText(drive_ + "/Archive/Docs/inner.txt"),
              ReadFileText(drive_ + "/Docs/inner.txt"));
    EXPECT_TRUE(RegularFilesBelow(data->TempRoot()).empty());  // still nothing decrypted
    EXPECT_TRUE(fs::exists(drive_ + "/a.txt"));                // copied, not moved
}

TEST_F(ClipboardTest, PlainFilesAreDecryptedOnlyOnTheFirstRequest) {
    const auto data = Copied();
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(mime, nullptr);
    const QStringList formats = mime->formats();
    EXPECT_TRUE(formats.contains(QString::fromLatin1(kMimeUriList)));
    EXPECT_TRUE(formats.contains(QString::fromLatin1(kMimeGnomeCopiedFiles)));
    EXPECT_TRUE(formats.contains(QString::fromStdString(theApp.clipboardSourceMime)));
    // Announcing and reading the containers' list render nothing.
    EXPECT_EQ(PathsOfList(mime->data(QString::fromStdString(theApp.clipboardSourceMime)), false),
              (std::vector<std::string>{drive_ + "/a.txt", drive_ + "/Docs"}));
    EXPECT_TRUE(ui_.progressRuns().empty());
    EXPECT_TRUE(RegularFilesBelow(data->TempRoot()).empty());

    ui_.ScriptEnterPassword(kIdOk, kPassword);
    const QList<QUrl> urls = mime->urls();
    ASSERT_EQ(ui_.progressRuns().size(), 1u);
    EXPECT_EQ(ui_.progressRuns()[0].titleId, kIdsDecrypting);
    ASSERT_EQ(urls.size(), 2);
    EXPECT_EQ(urls[0].toLocalFile().toStdString(), data->TempRoot() + "/a.txt");
    EXPECT_EQ(urls[1].toLocalFile().toStdString(), data->TempRoot() + "/Docs");
    EXPECT_EQ(ReadFileText(data->TempRoot() + "/a.txt"), "alpha plain text");
    EXPECT_EQ(ReadFileText(data->TempRoot() + "/Docs/inner.txt"), "inner plain text");
    // The plain files are the user's alone, in folders of the user alone.
    for (const auto& [path, mode] : {std::pair{data->TempRoot(), fs::perms(0700)},
                                     {data->TempRoot() + "/Docs", fs::perms(0700)},
                                     {data->TempRoot() + "/a.txt", fs::perms(0600)},
                                     {data->TempRoot() + "/Docs/inner.txt", fs::perms(0600)}}) {
        EXPECT_EQ(fs::status(path).permissions(), mode) << path;
    }

    // Later requests, in either list form, hand out the same files without decrypting again.
    const QByteArray gnome = mime->data(QString::fromLatin1(kMimeGnomeCopiedFiles));
    EXPECT_TRUE(gnome.startsWith("copy\nfile://"));
    EXPECT_EQ(PathsOfList(gnome, true),
              (std::vector<std::string>{data->TempRoot() + "/a.txt", data->TempRoot() + "/Docs"}));
    EXPECT_EQ(mime->urls(), urls);
    EXPECT_EQ(ui_.progressRuns().size(), 1u);
}

// The window's dialogs, with a hook on the first file a progress run reports (called on the
// run's worker thread).
class HookedWindowUi : public CWindowUserInterface {
  public:
    std::function<void()> onFirstFile;
    std::atomic<int> filesReported{0};

    int RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) override {
        struct Report : IProgressReport {
            IProgressReport* inner = nullptr;
            HookedWindowUi* ui = nullptr;
            uint32_t ProgressRoutine(uint32_t tl, uint32_t th, uint32_t dl, uint32_t dh,
                                     const char* name) override {
                return inner->ProgressRoutine(tl, th, dl, dh, name);
            }
            void SetCurrentFile(const std::string& name, uint32_t index) override {
                if (ui->filesReported.fetch_add(1) == 0 && ui->onFirstFile) ui->onFirstFile();
                inner->SetCurrentFile(name, index);
            }
            bool IsCancelled() const override { return inner->IsCancelled(); }
        };
        struct Job : IProgressJob {
            IProgressJob* inner = nullptr;
            Report report;
            void Start(IProgressReport& progress, std::function<void()> finished) override {
                report.inner = &progress;
                inner->Start(report, std::move(finished));
            }
            void Close(bool cancelled) override { inner->Close(cancelled); }
        } hooked;
        hooked.inner = &job;
        hooked.report.ui = this;
        return CWindowUserInterface::RunWithProgress(hooked, titleId, count);
    }
};

// Another program takes the clipboard while the plain files are being decrypted for a
// receiver (the toolkit deletes the offer inside the progress dialog's loop): the rendering
// is cancelled, hands out nothing, and leaves no plain copy behind.
TEST_F(ClipboardTest, AnotherOwnerDuringTheRenderingEndsItAndLeavesNoCopy) {
    HookedWindowUi ui;
    ui.onFirstFile = [] {
        QMetaObject::invokeMethod(
            qApp, [] { QGuiApplication::clipboard()->setText(QStringLiteral("another owner")); },
            Qt::BlockingQueuedConnection);
    };
    // Known already: no password dialog comes up.
    const std::vector<std::string> remembered = theSession.rememberedPasswords;
    theSession.rememberedPasswords.push_back(kPassword);
    CClipboardData data(ui);
    ASSERT_TRUE(data.CopyToClipboard(Items()));
    QMimeData* offer = data.Offer();
    ASSERT_NE(offer, nullptr);
    QPointer<QMimeData> alive(offer);

    EXPECT_TRUE(offer->data(QString::fromLatin1(kMimeUriList)).isEmpty());

    EXPECT_EQ(alive, nullptr);
    EXPECT_EQ(ui.filesReported.load(), 1) << "the run must end at its first file";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(RegularFilesBelow(data.TempRoot()).empty());
    EXPECT_FALSE(data.IsRendering());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("another owner"));
    theSession.rememberedPasswords = remembered;
}

// Text requests never decrypt: a terminal or a clipboard manager that keeps text gets the
// offer's text forms empty, and nothing is rendered.
TEST_F(ClipboardTest, TextRequestsDecryptNothing) {
    const auto data = Copied();
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(mime, nullptr);
    EXPECT_TRUE(mime->text().isEmpty());
    EXPECT_TRUE(mime->data(QStringLiteral("text/plain")).isEmpty());
    EXPECT_TRUE(ui_.progressRuns().empty());
    EXPECT_TRUE(RegularFilesBelow(data->TempRoot()).empty());
}

TEST_F(ClipboardTest, FailedRenderingFailsEveryLaterRequest) {
    const auto data = Copied();
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(mime, nullptr);
    // The password dialog of the rendering is cancelled: nothing is decrypted.
    EXPECT_TRUE(mime->data(QString::fromLatin1(kMimeUriList)).isEmpty());
    const size_t dialogs = ui_.dialogs().size();
    ASSERT_NE(data->Offer(), nullptr);
    EXPECT_EQ(data->Offer()->State(), CClipboardOffer::RenderState::kFailed);

    ui_.ScriptEnterPassword(kIdOk, kPassword);
    EXPECT_TRUE(mime->data(QString::fromLatin1(kMimeUriList)).isEmpty());
    EXPECT_TRUE(mime->data(QString::fromLatin1(kMimeGnomeCopiedFiles)).isEmpty());
    EXPECT_EQ(ui_.dialogs().size(), dialogs);  // nothing asked again
    EXPECT_TRUE(RegularFilesBelow(data->TempRoot()).empty());
    // The containers' list is still there for this program.
    EXPECT_FALSE(mime->data(QString::fromStdString(theApp.clipboardSourceMime)).isEmpty());
}

TEST_F(ClipboardTest, GoingAwayWithdrawsTheOfferAndDeletesThePlainCopies) {
    auto data = Copied();
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    ASSERT_EQ(QGuiApplication::clipboard()->mimeData()->urls().size(), 2);
    const std::string root = data->TempRoot();
    ASSERT_TRUE(fs::exists(root + "/a.txt"));

    data.reset();

    EXPECT_FALSE(CClipboardData::ClipboardOffersFiles());
    EXPECT_FALSE(fs::exists(root + "/a.txt"));
    EXPECT_FALSE(fs::exists(root + "/Docs/inner.txt"));
}

// File lists of other programs, in both desktop forms, paste in as new containers.
struct ForeignListCase {
    const char* name;
    const char* format;
};

class ForeignListTest : public ClipboardTest,
                        public ::testing::WithParamInterface<ForeignListCase> {};

TEST_P(ForeignListTest, PastesInAsNewContainers) {
    const std::string plain = (root_.path() / "report.txt").string();
    WriteText(plain, "a plain report");
    const std::string missing = (root_.path() / "gone.txt").string();
    auto* mime = new QMimeData;
    const bool gnome = std::string(GetParam().format) == kMimeGnomeCopiedFiles;
    mime->setData(QString::fromLatin1(GetParam().format),
                  gnome ? GnomeCopiedFilesOf({plain, missing}) : UriListOf({plain, missing}));
    QGuiApplication::clipboard()->setMimeData(mime);
    ASSERT_TRUE(CClipboardData::ClipboardOffersFiles());

    CClipboardData data(ui_);
    ui_.ScriptSelectPassword(kIdOk, "New-Pass-99");
    EXPECT_TRUE(data.PasteFromClipboard(drive_ + "/Archive"));

    EXPECT_EQ(ui_.dialogs(), std::vector<std::string>{"SelectPassword"});
    const std::string container = drive_ + "/Archive/report.txt";
    ASSERT_TRUE(fs::exists(container));
    EXPECT_EQ(Decrypted(container, "New-Pass-99"), "a plain report");
    EXPECT_TRUE(fs::exists(plain));  // pasted, not moved
    EXPECT_FALSE(fs::exists(drive_ + "/Archive/gone.txt"));
}

INSTANTIATE_TEST_SUITE_P(Formats, ForeignListTest,
                         ::testing::Values(ForeignListCase{"UriList", kMimeUriList},
                                           ForeignListCase{"GnomeCopiedFiles",
                                                           kMimeGnomeCopiedFiles}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClipboardTest, PasteWithoutFilesAddsNothing) {
    QGuiApplication::clipboard()->setText(QStringLiteral("just text"));
    CClipboardData data(ui_);
    EXPECT_FALSE(data.PasteFromClipboard(drive_ + "/Archive"));
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(kMimeUriList), "https://example.org/x\r\n");
    QGuiApplication::clipboard()->setMimeData(mime);
    EXPECT_FALSE(data.PasteFromClipboard(drive_ + "/Archive"));
    EXPECT_TRUE(ui_.dialogs().empty());
    EXPECT_TRUE(RegularFilesBelow(drive_ + "/Archive").empty());
}

// What a received list yields: local files only, comments and blank lines skipped, the
// operation line of the desktop form skipped, paths over 260 characters not read.
TEST(FileListTextTest, ReadsLocalPathsWithinTheLengthLimit) {
    const std::string longest = "/" + std::string(kMaxListedPathChars - 1, 'l');
    const std::string tooLong = "/" + std::string(kMaxListedPathChars, 'x');
    const QByteArray list = "# comment\r\nfile:///tmp/a%20b.txt\r\n\r\nhttps://example.org/c\r\n" +
                            UriListOf({longest, tooLong, "/tmp/\xC3\xA9t\xC3\xA9"}) + '\0';
    EXPECT_EQ(PathsOfList(list, false),
              (std::vector<std::string>{"/tmp/a b.txt", longest, "/tmp/\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(PathsOfList("cut\nfile:///tmp/one\nfile:///tmp/two", true),
              (std::vector<std::string>{"/tmp/one", "/tmp/two"}));
    EXPECT_TRUE(PathsOfList("file:///tmp/one", true).empty());  // only the operation line
}

TEST_F(ClipboardTest, PasteCommandFollowsTheClipboard) {
    CMainFrame frame;
    frame.SetDialogs(&ui_);
    EXPECT_FALSE(frame.IsCommandEnabled(vvcmd::kPaste));
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(QString::fromStdString(drive_ + "/a.txt"))});
    QGuiApplication::clipboard()->setMimeData(mime);
    EXPECT_TRUE(frame.IsCommandEnabled(vvcmd::kPaste));
    QGuiApplication::clipboard()->setText(QStringLiteral("text only"));
    EXPECT_FALSE(frame.IsCommandEnabled(vvcmd::kPaste));
    auto* ours = new QMimeData;
    ours->setData(QString::fromStdString(theApp.clipboardSourceMime),
                  UriListOf({drive_ + "/a.txt"}));
    QGuiApplication::clipboard()->setMimeData(ours);
    EXPECT_TRUE(frame.IsCommandEnabled(vvcmd::kPaste));
}

}  // namespace
