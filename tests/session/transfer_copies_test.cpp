// The plain copies of the clipboard and of drags, without a window: real containers on a
// folder standing for the drive, the private temporary folder under a test TMPDIR, the
// dialogs answered from a script. A batch is planned without decrypting, renders only the
// copies that come out whole, leaves nothing half-made when the rendering is cancelled,
// keeps what another process holds when it is wiped, and never touches the items when its
// root cannot be made.
#include "session/transfer_copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_module.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "layered/reader.h"
#include "scripted_ui.h"
#include "session/file_attributes.h"
#include "session/session.h"
#include "session_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Transfer-Pass-8";

std::vector<std::string> RegularFilesBelow(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class TransferCopiesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        zkafe::lfs::LfsDllInitialize();
        ASSERT_EQ(zkafe::Initialize(), 0u);
    }

    void SetUp() override {
        drive_ = root_ / "drive";
        tmp_ = root_ / "tmp";
        fs::create_directories(drive_);
        fs::create_directories(tmp_);
        tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_);
        theApp.SetDrive(drive_, false);
        theApp.flatFormat = true;
        zkafe::ClearPasswords();
        ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
        session_ = std::make_unique<CVEVarariSession>();
        transfer_.emplace(*session_);
        Container(drive_ + "/a.txt", "alpha plain text");
        Container(drive_ + "/Docs/inner.txt", "inner plain text");
    }

    void TearDown() override {
        transfer_.reset();
        session_.reset();
        zkafe::ClearPasswords();
    }

    // A flat container of text at path (its folders made); the engine's list is left empty.
    void Container(const std::string& path, const std::string& text,
                   const char* password = kPassword) {
        const std::string plain = root_ / "plain.tmp";
        fs::create_directories(fs::path(path).parent_path());
        WriteTextFile(plain, text);
        ASSERT_EQ(zkafe::ZkFsEncryptFile(plain.c_str(), path.c_str(), password, nullptr, nullptr,
                                         nullptr, false),
                  1);
        fs::remove(plain);
        zkafe::ClearPasswords();
    }

    static FileEntry Entry(const std::string& path) {
        FileEntry entry{path, {}};
        EXPECT_TRUE(GetFileAttributeData(path, &entry.data)) << path;
        return entry;
    }

    std::vector<FileEntry> Items(std::initializer_list<const char*> names) {
        std::vector<FileEntry> items;
        for (const char* name : names) items.push_back(Entry(drive_ + "/" + name));
        return items;
    }

    // A batch of the items, rendered with the password given.
    std::shared_ptr<CTransferBatch> Rendered(std::initializer_list<const char*> names) {
        std::shared_ptr<CTransferBatch> batch = transfer_->Plan(ui_, Items(names));
        EXPECT_NE(batch, nullptr);
        if (batch == nullptr) return batch;
        ui_.ScriptEnterPassword(kIdOk, kPassword);
        EXPECT_TRUE(transfer_->Render(ui_, *batch)) << log_.Text();
        return batch;
    }

    SessionTempDir root_;
    std::string drive_, tmp_;
    std::unique_ptr<ScopedEnv> tmpdir_;
    LogCapture log_{125};
    ScriptedUserInterface ui_;
    std::unique_ptr<CVEVarariSession> session_;
    std::optional<CTransferCopies> transfer_;
};

TEST_F(TransferCopiesTest, PlansWithoutDecryptingThenRendersOnlyWholeCopies) {
    WriteTextFile(drive_ + "/notes.txt", "not a container");
    const std::shared_ptr<CTransferBatch> batch =
        transfer_->Plan(ui_, Items({"a.txt", "Docs", "notes.txt"}));
    ASSERT_NE(batch, nullptr);
    const std::string root = batch->Root();
    EXPECT_EQ(transfer_->Current(), batch);
    EXPECT_EQ(transfer_->Root(), root);
    EXPECT_EQ(fs::path(root).parent_path().string() + "/", theApp.GetTempFolderPath());
    EXPECT_EQ(fs::path(root).filename().string().rfind("~zkd", 0), 0u) << root;
    ASSERT_EQ(batch->Copies().size(), 3u);
    EXPECT_EQ(batch->Copies()[0].path, root + "/a.txt");
    EXPECT_EQ(batch->Copies()[1].path, root + "/Docs");
    // Planning made the root and the folder item's folder, both private, and nothing else.
    EXPECT_EQ(ModeOf(root), 0700u);
    EXPECT_EQ(ModeOf(root + "/Docs"), 0700u);
    EXPECT_TRUE(RegularFilesBelow(root).empty());

    // The Copy's check asks for the password and decrypts nothing.
    ui_.ScriptEnterPassword(kIdOk, kPassword);
    EXPECT_TRUE(transfer_->Check(ui_, *batch));
    EXPECT_TRUE(ui_.progressRuns().empty());
    EXPECT_TRUE(RegularFilesBelow(root).empty());

    ui_.ScriptEnterPassword(kIdOk);  // known by now
    ASSERT_TRUE(transfer_->Render(ui_, *batch));
    ASSERT_EQ(ui_.progressRuns().size(), 1u);
    EXPECT_EQ(ui_.progressRuns()[0].titleId, kIdsDecrypting);
    // A file that is no container is skipped: no copy of it is handed out.
    EXPECT_EQ(batch->Rendered(), (std::vector<std::string>{root + "/a.txt", root + "/Docs"}));
    EXPECT_EQ(ReadTextFile(root + "/a.txt"), "alpha plain text");
    EXPECT_EQ(ReadTextFile(root + "/Docs/inner.txt"), "inner plain text");
    EXPECT_EQ(ModeOf(root + "/a.txt"), 0600u);

    // A new batch has a root of its own; the earlier copies stay for the close.
    const std::shared_ptr<CTransferBatch> next = transfer_->Plan(ui_, Items({"a.txt"}));
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->Root(), root);
    EXPECT_EQ(transfer_->Root(), next->Root());
    EXPECT_TRUE(fs::exists(root + "/a.txt"));

    // The owner's going away wipes its current batch only.
    transfer_.reset();
    EXPECT_FALSE(fs::exists(next->Root()));
    EXPECT_TRUE(fs::exists(root + "/a.txt"));
    EXPECT_TRUE(fs::exists(drive_ + "/a.txt"));
    EXPECT_TRUE(log_.Contains("[DeleteDecryptionTempFile]* ClipboardData: Deleting temp file " +
                              next->Root() + ". Error: 0"));
}

// A rendering whose password is refused, or whose progress is cancelled at a file, leaves
// no copy of that file or any file after it, and no partial file of any kind; what came out
// whole before the cancel is handed out.
TEST_F(TransferCopiesTest, RefusedOrCancelledRenderingLeavesNoHalfCopy) {
    // Large enough that the engine is stopped in the middle of writing them.
    const std::string big(3 << 20, 'b');
    Container(drive_ + "/big1.bin", big);
    Container(drive_ + "/big2.bin", big);
    struct Case {
        const char* name;
        int password;
        std::optional<uint32_t> cancelAt;
        std::vector<std::string> rendered;
    };
    const Case cases[] = {
        {"PasswordRefused", kIdCancel, std::nullopt, {}},
        {"CancelledAtTheFirstFile", kIdOk, 0, {}},
        {"CancelledAtTheSecondFile", kIdOk, 1, {"big1.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_->rememberedPasswords.clear();
        zkafe::ClearPasswords();
        const std::shared_ptr<CTransferBatch> batch =
            transfer_->Plan(ui_, Items({"big1.bin", "big2.bin"}));
        ASSERT_NE(batch, nullptr);
        ui_.ScriptEnterPassword(c.password, kPassword);
        ui_.CancelProgressAtFile(c.cancelAt);

        EXPECT_EQ(transfer_->Render(ui_, *batch), !c.rendered.empty());

        std::vector<std::string> expected;
        for (const std::string& name : c.rendered) expected.push_back(batch->Root() + "/" + name);
        EXPECT_EQ(batch->Rendered(), expected);
        EXPECT_EQ(RegularFilesBelow(batch->Root()), c.rendered);
        for (const std::string& copy : batch->Rendered()) {
            EXPECT_EQ(ReadTextFile(copy), big);
        }
    }
    EXPECT_TRUE(
        log_.Contains("[CClipboardData::PersistTempFiles]* Failed to "
                      "DecryptFilesForClipboardCopy"));
}

// Wiping goes by the rule of the opened copies: a copy another process holds open stays
// (whole) with the folder that holds it, until it is released.
TEST_F(TransferCopiesTest, WipingLeavesACopyAnotherProcessHoldsOpen) {
    const std::shared_ptr<CTransferBatch> batch = Rendered({"a.txt", "Docs"});
    ASSERT_NE(batch, nullptr);
    const std::string root = batch->Root();
    Holder holder(root + "/Docs/inner.txt");
    ASSERT_TRUE(holder.ready());

    CTransferCopies::Wipe(*batch);
    EXPECT_EQ(RegularFilesBelow(root), std::vector<std::string>{"Docs/inner.txt"});
    EXPECT_EQ(ReadTextFile(root + "/Docs/inner.txt"), "inner plain text");

    holder.Release();
    CTransferCopies::Wipe(*batch);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(drive_ + "/Docs/inner.txt"));
}

// A drag that may render before its drop only when no password needs asking.
TEST_F(TransferCopiesTest, TellsWhetherEveryPasswordIsKnown) {
    const std::shared_ptr<CTransferBatch> batch = transfer_->Plan(ui_, Items({"a.txt", "Docs"}));
    ASSERT_NE(batch, nullptr);
    EXPECT_FALSE(transfer_->AllPasswordsKnown(*batch));
    session_->rememberedPasswords.push_back(kPassword);
    EXPECT_TRUE(transfer_->AllPasswordsKnown(*batch));
    // A container under another password below the folder item.
    Container(drive_ + "/Docs/Deeper/other.txt", "other", "Another-Pass-1");
    EXPECT_FALSE(transfer_->AllPasswordsKnown(*batch));
}

// No root can be made (the temporary folder is gone): box 178 names the temporary folder,
// the log names the root held so far, there is no batch, and neither the items nor anything
// else is deleted when the owner goes away.
TEST_F(TransferCopiesTest, FailedRootLosesNothing) {
    const std::shared_ptr<CTransferBatch> first = transfer_->Plan(ui_, Items({"a.txt"}));
    ASSERT_NE(first, nullptr);
    const std::string tempFolder = theApp.GetTempFolderPath();
    fs::remove_all(tempFolder);

    EXPECT_EQ(transfer_->Plan(ui_, Items({"a.txt", "Docs"})), nullptr);
    EXPECT_EQ(ui_.BoxIds(), std::vector<uint32_t>{kIdsCannotCreateTempFile});
    EXPECT_NE(ui_.boxes()[0].text.find(tempFolder), std::string::npos) << ui_.boxes()[0].text;
    EXPECT_TRUE(log_.Contains(
        "[CClipboardData::InitForCopy]* Failed to create decryption temp root: " + first->Root()));
    EXPECT_EQ(transfer_->Current(), nullptr);
    EXPECT_EQ(transfer_->Root(), first->Root());

    transfer_.reset();
    EXPECT_EQ(RegularFilesBelow(drive_), (std::vector<std::string>{"Docs/inner.txt", "a.txt"}));
}

}  // namespace
