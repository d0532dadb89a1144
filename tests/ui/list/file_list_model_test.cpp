// The file list's item model without a widget: the size and date texts, the sort rules of
// every column, and how prepared items add, remove and update rows.
#include "ui/list/file_list_model.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QMimeDatabase>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/log.h"
#include "engine/engine.h"
#include "support/temp_folder.h"
#include "ui/ui_test_support.h"

namespace {

struct SizeCase {
    const char* name;
    uint64_t size;
    const char* text;
};

class FormatSizeTextTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSizeTextTest, UnitAndTruncatedNumber) {
    EXPECT_EQ(FormatSizeText(GetParam().size).toStdString(), GetParam().text);
}

constexpr uint64_t kGiB = 1ull << 30;

INSTANTIATE_TEST_SUITE_P(
    Sizes, FormatSizeTextTest,
    ::testing::Values(
        SizeCase{"Zero", 0, "0 Bytes"}, SizeCase{"OneKiB", 1024, "1024 Bytes"},
        SizeCase{"OneKiBPlusOne", 1025, "1 KB"}, SizeCase{"JustBelowTwoKiB", 2047, "1 KB"},
        SizeCase{"OneMiB", 1048576, "1024 KB"}, SizeCase{"OneMiBPlusOne", 1048577, "1 MB"},
        SizeCase{"OneGiB", kGiB, "1024 MB"}, SizeCase{"OneGiBPlusOne", kGiB + 1, "1 GB"},
        SizeCase{"FiveGiB", 5 * kGiB, "5 GB"}, SizeCase{"Largest", UINT64_MAX, "17179869183 GB"}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// File time of a local date and time.
uint64_t FileTimeOf(const QDate& date, const QTime& time = QTime(12, 0)) {
    const int64_t ms = QDateTime(date, time, Qt::LocalTime).toMSecsSinceEpoch();
    return static_cast<uint64_t>(ms) * 10000ull + 116444736000000000ull;
}

class FileListModelTest : public ::testing::Test {
  protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }

    static FileListItem Item(const std::string& path, bool folder, uint64_t size = 0,
                             const QString& type = {}, const QString& modified = {}) {
        FileListItem item;
        item.entry.path = path;
        item.entry.data.attributes = folder ? 0x10 : 0x20;
        item.entry.data.size = size;
        item.included = true;
        item.isFolder = folder;
        item.typeText = type;
        item.modifiedText = modified;
        if (!folder) {
            item.sizeText = FormatSizeText(size);
            item.originalSize = size / 2;
            item.originalSizeText = FormatSizeText(item.originalSize);
        }
        return item;
    }

    static FileListItemMap Map(const std::vector<FileListItem>& items) {
        FileListItemMap map;
        for (const FileListItem& item : items) map.emplace(item.entry.path, item);
        return map;
    }

    std::vector<std::string> Labels() const {
        std::vector<std::string> labels;
        for (int row = 0; row < model_.rowCount(); ++row)
            labels.push_back(model_.LabelAt(row).toStdString());
        return labels;
    }

    std::string Cell(int row, int column) const {
        return model_.data(model_.index(row, column)).toString().toStdString();
    }

    CFileListModel model_;
};

TEST_F(FileListModelTest, ModifiedTextIsShortThenLongDateAndReadsBack) {
    const QDate date(2024, 1, 9);
    const QString text = FormatModifiedText(FileTimeOf(date, QTime(23, 59)));
    EXPECT_EQ(text.toStdString(), "1/9/24 Tuesday, January 9, 2024");
    // Read back as the local midnight of that day; the long date fixes the century.
    EXPECT_EQ(ParseModifiedText(text),
              QDateTime(date, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch());
    EXPECT_EQ(ParseModifiedText(FormatModifiedText(FileTimeOf(QDate(1969, 7, 20)))),
              QDateTime(QDate(1969, 7, 20), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch());

    for (const char* unreadable : {"", "yesterday", "1/9/24", "Tuesday, January 9, 2024"}) {
        EXPECT_EQ(ParseModifiedText(QString::fromUtf8(unreadable)), 0) << unreadable;
    }
    // Beyond what the system's time format holds.
    EXPECT_TRUE(FormatModifiedText(0x8000000000000000ull).isEmpty());
}

TEST_F(FileListModelTest, NameSortPutsFoldersFirstAscendingAndLastDescending) {
    model_.ApplyChanges(
        Map({Item("/d/b.vvc", false, 1), Item("/d/Zeta", true), Item("/d/A.vvc", false, 1),
             Item("/d/alpha", true), Item("/d/B.vvc", false, 1)}),
        true);
    // Initial sort: name ascending, names by UTF-16 code units (upper case before lower).
    EXPECT_EQ(Labels(), (std::vector<std::string>{"Zeta", "alpha", "A.vvc", "B.vvc", "b.vvc"}));
    model_.sort(kFileListColumnName, Qt::DescendingOrder);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"b.vvc", "B.vvc", "A.vvc", "alpha", "Zeta"}));
    // A full load keeps the current column and direction.
    model_.ApplyChanges(Map({Item("/d/x", true), Item("/d/y.vvc", false, 1)}), true);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"y.vvc", "x"}));
}

TEST_F(FileListModelTest, ColumnSorts) {
    const QString jan9 = FormatModifiedText(FileTimeOf(QDate(2024, 1, 9)));
    const QString jan10 = FormatModifiedText(FileTimeOf(QDate(2024, 1, 10)));
    const QString dec99 = FormatModifiedText(FileTimeOf(QDate(1999, 12, 31)));
    // As texts "1/10/24" sorts before "1/9/24" and "12/31/99" after both.
    model_.ApplyChanges(Map({Item("/d/big", false, 5 * kGiB, "zip archive", jan10),
                             Item("/d/small", false, 1025, "Plain text", jan9),
                             Item("/d/mid", false, 1048577, "PDF document", dec99),
                             Item("/d/odd", false, 2048, "pdf Document", "not a date")}),
                        true);

    model_.sort(kFileListColumnSize, Qt::AscendingOrder);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"small", "odd", "mid", "big"}));
    EXPECT_EQ(Cell(3, kFileListColumnSize), "5 GB");
    model_.sort(kFileListColumnOriginalSize, Qt::DescendingOrder);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"big", "mid", "odd", "small"}));
    // Case-insensitive; equal texts keep their order.
    model_.sort(kFileListColumnType, Qt::AscendingOrder);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"mid", "odd", "small", "big"}));
    // Dates read back from the texts; an unreadable text counts as 0.
    model_.sort(kFileListColumnModified, Qt::AscendingOrder);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"odd", "mid", "small", "big"}));
    model_.sort(kFileListColumnModified, Qt::DescendingOrder);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"big", "small", "mid", "odd"}));
}

TEST_F(FileListModelTest, ItemWithoutRecordComparesEqualToAll) {
    const FileListItem folder = Item("/d/f", true);
    const FileListItem file = Item("/d/a", false, 7);
    for (int column = 0; column < kFileListColumnCount; ++column) {
        EXPECT_EQ(CFileListModel::CompareItems(nullptr, &file, column), 0) << column;
        EXPECT_EQ(CFileListModel::CompareItems(&folder, nullptr, column), 0) << column;
        EXPECT_EQ(CFileListModel::CompareItems(nullptr, nullptr, column), 0) << column;
    }
    EXPECT_LT(CFileListModel::CompareItems(&folder, &file, kFileListColumnName), 0);
    EXPECT_GT(CFileListModel::CompareItems(&file, &folder, kFileListColumnName), 0);
}

TEST_F(FileListModelTest, ChangesApplyInPlaceWithoutSorting) {
    model_.ApplyChanges(
        Map({Item("/d/b", false, 10), Item("/d/c", false, 10), Item("/d/dir", true)}), true);
    ASSERT_EQ(Labels(), (std::vector<std::string>{"dir", "b", "c"}));
    EXPECT_EQ(Cell(0, kFileListColumnSize), "");
    EXPECT_EQ(Cell(0, kFileListColumnOriginalSize), "");

    // A new item goes to the end, unsorted; an add for a row that exists does nothing.
    FileListItem added = Item("/d/a", false, 3000);
    EXPECT_EQ(model_.ApplyChange(added), 3);
    EXPECT_EQ(model_.ApplyChange(added), -1);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"dir", "b", "c", "a"}));

    // An update renews the texts where the row stands; the label stays.
    FileListItem changed =
        Item("/d/b", false, 2 * 1048576 + 5, "Changed", "1/1/24 Monday, January 1, 2024");
    changed.changeKind = FileListChange::kUpdate;
    EXPECT_EQ(model_.ApplyChange(changed), 1);
    EXPECT_EQ(Cell(1, kFileListColumnName), "b");
    EXPECT_EQ(Cell(1, kFileListColumnSize), "2 MB");
    EXPECT_EQ(Cell(1, kFileListColumnOriginalSize), "1 MB");
    EXPECT_EQ(Cell(1, kFileListColumnType), "Changed");
    EXPECT_EQ(Cell(1, kFileListColumnModified), "1/1/24 Monday, January 1, 2024");
    EXPECT_EQ(model_.ItemAt(1)->entry.data.size, 2 * 1048576u + 5);

    // Removals: the row goes; a removal of a row that is not there does nothing.
    FileListItem gone = Item("/d/c", false);
    gone.changeKind = FileListChange::kRemove;
    gone.included = false;  // removals pass whatever the filter said
    EXPECT_EQ(model_.ApplyChange(gone), -1);
    EXPECT_EQ(model_.ApplyChange(gone), -1);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"dir", "b", "a"}));

    // Ignored items, and adds that do not pass the filter, change nothing.
    FileListItem ignored = Item("/d/b", false);
    ignored.changeKind = FileListChange::kIgnore;
    FileListItem excluded = Item("/d/plain.txt", false);
    excluded.included = false;
    EXPECT_EQ(model_.ApplyChange(ignored), -1);
    EXPECT_EQ(model_.ApplyChange(excluded), -1);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"dir", "b", "a"}));
}

TEST_F(FileListModelTest, UpdatesFollowTheFilter) {
    model_.ApplyChanges(Map({Item("/d/a", false, 10)}), true);
    // A file that passes the filter only now (a container that was still being written when
    // it was added) joins the list; one that no longer passes leaves it.
    FileListItem nowPasses = Item("/d/late", false, 20000);
    nowPasses.changeKind = FileListChange::kUpdate;
    EXPECT_EQ(model_.ApplyChange(nowPasses), 1);
    FileListItem noLonger = Item("/d/a", false, 10);
    noLonger.changeKind = FileListChange::kUpdate;
    noLonger.included = false;
    EXPECT_EQ(model_.ApplyChange(noLonger), -1);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"late"}));
}

TEST_F(FileListModelTest, SortKeepsPersistentIndexes) {
    model_.ApplyChanges(
        Map({Item("/d/a", false, 3), Item("/d/b", false, 1), Item("/d/c", false, 2)}), true);
    const QPersistentModelIndex b = model_.index(1, 0);
    ASSERT_EQ(model_.LabelAt(b.row()).toStdString(), "b");
    model_.sort(kFileListColumnSize, Qt::AscendingOrder);
    EXPECT_EQ(b.row(), 0);
    EXPECT_EQ(model_.LabelAt(b.row()).toStdString(), "b");
}

TEST(FileListLoadTest, StoppedOrUnlistableLoadsGiveNothing) {
    zkafe::test::TempFolder folder;
    for (int i = 0; i < 3; ++i) {
        std::FILE* f =
            std::fopen(folder.File(std::string("f").append(std::to_string(i))).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    FileListItemMap items;
    std::atomic<bool> stop{false};
    EXPECT_TRUE(LoadFolderItems(folder.path().string(), FileListFilter::kPlain, &stop, &items));
    EXPECT_EQ(items.size(), 3u);

    stop = true;
    EXPECT_FALSE(LoadFolderItems(folder.path().string(), FileListFilter::kPlain, &stop, &items));
    EXPECT_TRUE(items.empty());
    stop = false;
    EXPECT_FALSE(LoadFolderItems(folder.File("missing"), FileListFilter::kPlain, &stop, &items));
    EXPECT_FALSE(LoadFolderItems(folder.File("f0"), FileListFilter::kPlain, &stop, &items));
    EXPECT_TRUE(items.empty());
}

// A folder large enough to be read by several threads: each shown file comes exactly once
// in the runs handed out while loading, the runs make up the result, the first run is
// short, and a replacement temporary is never shown although its content is a container;
// one left by a dead run long ago is removed.
TEST(FileListLoadTest, LargeFolderComesInRunsOfEveryShownFileOnce) {
    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
    zkafe::test::TempFolder folder;
    const std::string plain = folder.File("plain");
    {
        std::FILE* f = std::fopen(plain.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("twelve bytes", f);
        std::fclose(f);
    }
    const std::string drive = folder.File("drive");
    std::filesystem::create_directory(drive);
    const std::string first = drive + "/c0000";
    ASSERT_EQ(EncryptIntoContainer(plain, first, "List-Pass-9"), 1);
    std::set<std::string> containers = {first};
    for (int i = 1; i < 700; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/c%04d", i);
        std::filesystem::copy_file(first, drive + name);
        containers.insert(drive + name);
    }
    {
        std::FILE* f = std::fopen((drive + "/notes.txt").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    std::filesystem::create_directory(drive + "/sub");
    const std::string recent = drive + "/.c0001.vvtmp-999999999-abcDEF";
    const std::string stale = drive + "/.c0002.vvtmp-999999998-ghiJKL";
    std::filesystem::copy_file(first, recent);
    std::filesystem::copy_file(first, stale);
    std::filesystem::last_write_time(
        stale, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10));

    std::mutex mutex;
    std::vector<size_t> runSizes;
    std::multiset<std::string> seen;
    FileListItemMap items;
    std::atomic<bool> stop{false};
    ASSERT_TRUE(LoadFolderItems(drive, FileListFilter::kEncrypted, &stop, &items,
                                [&](std::vector<FileListItem> run) {
                                    const std::lock_guard lock(mutex);
                                    runSizes.push_back(run.size());
                                    for (const FileListItem& item : run)
                                        seen.insert(item.entry.path);
                                }));
    std::set<std::string> shown;
    for (const auto& [path, item] : items) {
        if (!item.included) continue;
        shown.insert(path);
        if (!item.isFolder) {
            EXPECT_EQ(item.originalSize, 12u) << path;
        }
    }
    std::set<std::string> expected = containers;
    expected.insert(drive + "/sub");
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(items.size(), containers.size() + 2) << "the plain file is built, not shown";
    EXPECT_EQ(seen.size(), items.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
    ASSERT_FALSE(runSizes.empty());
    EXPECT_LE(*std::min_element(runSizes.begin(), runSizes.end()), 32u);
    // Opening the folder removed what a dead run left long ago.
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(recent));
}

}  // namespace
