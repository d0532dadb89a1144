#include "session/file_enum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/file.h"
#include "session/drives.h"
#include "session_test_support.h"

namespace {

// One report of an enumeration.
struct Report {
    std::string path;
    uint32_t attributes;
};

// A callback that records every report and answers from a table by path (default 0).
struct Recorder {
    std::vector<Report> reports;
    std::map<std::string, int> answers;

    EnumCallback Callback() {
        return [this](const std::string& path, const FileAttributeData& data, void* context) {
            EXPECT_EQ(context, this);
            reports.push_back({path, data.attributes});
            const auto it = answers.find(path);
            return it == answers.end() ? kEnumContinue : it->second;
        };
    }
    std::vector<std::string> Paths() const {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.path);
        return out;
    }
    size_t IndexOf(const std::string& path) const {
        for (size_t i = 0; i < reports.size(); ++i) {
            if (reports[i].path == path) return i;
        }
        return reports.size();
    }
};

// root/a/x, root/a/sub/y, root/b, root/link -> outside (a folder of its own)
class EnumPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(a_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(sub_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
        WriteTextFile(x_, "x");
        WriteTextFile(y_, "yy");
        WriteTextFile(b_, "bbb");
        WriteTextFile(outside_ + "/secret", "outside");
        ASSERT_EQ(::symlink(outside_.c_str(), link_.c_str()), 0);
    }

    SessionTempDir dir_;
    SessionTempDir other_;
    std::string root_ = dir_ / "root";
    std::string a_ = root_ + "/a", sub_ = a_ + "/sub", x_ = a_ + "/x", y_ = sub_ + "/y";
    std::string b_ = root_ + "/b", link_ = root_ + "/link";
    std::string outside_ = other_ / "outside";
};

TEST_F(EnumPathTest, ParentsBeforeContentsTopLevelMarkedLinksNotFollowed) {
    Recorder rec;
    // The trailing slash is dropped before anything is reported.
    EXPECT_EQ(EnumPath(root_ + "/", &rec, rec.Callback(), true), kEnumContinue);
    std::vector<std::string> paths = rec.Paths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{root_, a_, sub_, y_, x_, b_, link_}));
    ASSERT_EQ(rec.IndexOf(root_), 0u);
    EXPECT_LT(rec.IndexOf(a_), rec.IndexOf(x_));
    EXPECT_LT(rec.IndexOf(a_), rec.IndexOf(sub_));
    EXPECT_LT(rec.IndexOf(sub_), rec.IndexOf(y_));
    for (const Report& r : rec.reports) {
        EXPECT_EQ((r.attributes & kEnumTopLevelFlag) != 0, r.path == root_) << r.path;
    }
    const Report& link = rec.reports[rec.IndexOf(link_)];
    EXPECT_NE(link.attributes & kFileAttributeReparsePoint, 0u);
    EXPECT_EQ(link.attributes & zkplat::kFileAttributeDirectory, 0u);
    EXPECT_NE(rec.reports[rec.IndexOf(a_)].attributes & zkplat::kFileAttributeDirectory, 0u);
}

TEST_F(EnumPathTest, CallbackCodes) {
    {
        // 1 on a folder keeps its contents from being reported.
        Recorder rec;
        rec.answers[a_] = kEnumSkipChildren;
        EXPECT_EQ(EnumPath(root_, &rec, rec.Callback(), true), kEnumContinue);
        EXPECT_EQ(rec.IndexOf(x_), rec.reports.size());
        EXPECT_EQ(rec.IndexOf(y_), rec.reports.size());
        EXPECT_LT(rec.IndexOf(b_), rec.reports.size());
    }
    {
        // 1 on the top-level folder reports only the folder.
        Recorder rec;
        rec.answers[root_] = kEnumSkipChildren;
        EXPECT_EQ(EnumPath(root_, &rec, rec.Callback(), true), kEnumContinue);
        EXPECT_EQ(rec.Paths(), std::vector<std::string>{root_});
    }
    for (const int stop : {kEnumStop, kEnumFail}) {
        // 2 and 3 stop at once and are handed up from any depth.
        Recorder rec;
        rec.answers[y_] = stop;
        EXPECT_EQ(EnumPath(root_, &rec, rec.Callback(), true), stop);
        EXPECT_EQ(rec.reports.back().path, y_);
    }
    Recorder rec;
    EXPECT_EQ(EnumPath(dir_ / "missing", &rec, rec.Callback(), true), kEnumFail);
    EXPECT_TRUE(rec.reports.empty());
}

TEST_F(EnumPathTest, EnumFilesStopsAtFirstStopOrFailure) {
    const std::vector<FileEntry> list = {{b_, {}}, {a_, {}}, {x_, {}}};
    struct Row {
        const char* name;
        std::map<std::string, int> answers;
        bool result;
        std::vector<std::string> reported;
    };
    const std::vector<Row> rows = {
        {"all", {{a_, kEnumSkipChildren}}, true, {b_, a_, x_}},
        {"stop counts as success", {{a_, kEnumStop}}, true, {b_, a_}},
        {"failure", {{a_, kEnumFail}}, false, {b_, a_}},
        {"stop in the last entry", {{x_, kEnumStop}, {a_, kEnumSkipChildren}}, true, {b_, a_, x_}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec;
        rec.answers = row.answers;
        EXPECT_EQ(EnumFiles(list, &rec, rec.Callback()), row.result);
        EXPECT_EQ(rec.Paths(), row.reported);
        for (const Report& r : rec.reports) EXPECT_NE(r.attributes & kEnumTopLevelFlag, 0u);
    }
    Recorder rec;
    EXPECT_TRUE(EnumFiles({}, &rec, rec.Callback()));
    // A path that is gone fails the list.
    EXPECT_FALSE(EnumFiles({{dir_ / "missing", {}}, {b_, {}}}, &rec, rec.Callback()));
    EXPECT_TRUE(rec.reports.empty());
}

TEST(EnumPathRoot, DriveRootReportsContentsButNotItself) {
    ASSERT_TRUE(IsDriveRoot("/"));
    Recorder rec;
    rec.answers["/proc"] = kEnumSkipChildren;
    rec.answers["/sys"] = kEnumSkipChildren;
    // Every top folder is skipped; stop after a few entries.
    auto skipAll = [&rec](const std::string& path, const FileAttributeData& data, void* context) {
        const int answer = rec.Callback()(path, data, context);
        if (rec.reports.size() >= 5) return kEnumStop;
        return answer == kEnumContinue ? kEnumSkipChildren : answer;
    };
    EXPECT_EQ(EnumPath("/", &rec, skipAll, true), kEnumStop);
    ASSERT_FALSE(rec.reports.empty());
    for (const Report& r : rec.reports) {
        EXPECT_NE(r.path, "/");
        EXPECT_EQ(r.path.rfind('/'), 0u) << r.path;  // one level: "/name"
        EXPECT_EQ(r.attributes & kEnumTopLevelFlag, 0u) << r.path;
    }
}

}  // namespace
