// The layered reader's extent search on the main stream of a 100000-byte source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "layered/reader.h"
#include "layered/reader_fixture.h"

namespace zkafe::lfs {
namespace {

using namespace testkit;

// Looks up byte offsets in the 13 extents of the fixture's stream and checks both the extent index
// that comes back and the indexes the search probed on the way.
TEST_F(ReadTest, InterpolationFindsTheExtentInTwoGuesses) {
    std::vector<int64_t> probes;
    EXPECT_EQ(LfsDllExtentForOffset(&file_->log, stream_.get(), 50000, 0, &probes), 6);
    // Extent 5 ends at 49152, short of 50000, so a second probe is needed.
    EXPECT_EQ(probes, (std::vector<int64_t>{5, 6}));
    for (uint64_t offset : {0ull, 8191ull, 8192ull, 98303ull, 98304ull, 102399ull}) {
        EXPECT_EQ(LfsDllExtentForOffset(&file_->log, stream_.get(), offset, 0),
                  static_cast<int64_t>(std::min<uint64_t>(offset / 8192, 12)))
            << offset;
    }
    // 102400 is 98304 + 4096, the first offset past the last extent.
    EXPECT_EQ(LfsDllExtentForOffset(&file_->log, stream_.get(), 102400, 0), -1);
    EXPECT_EQ(LfsDllExtentForOffset(&file_->log, stream_.get(), UINT64_MAX, 0), -1);
}

}  // namespace
}  // namespace zkafe::lfs
