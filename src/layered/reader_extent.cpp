// The layered reader's arithmetic on a stream's extents: the search for the data extent
// that holds a stream offset (interpolation on the stream offsets, bisection once a table
// made to mislead it has taken too many guesses), the check that a read rounded to whole
// blocks still has 32-bit lengths, and the check that stored extents follow one another in
// the file. It reads the extent table that reader.cpp mapped, and nothing else.
#include <algorithm>
#include <vector>

#include "layered/reader.h"
#include "layered/reader_internal.h"

namespace zkafe::lfs {

using namespace zknative;

bool StoredBeforeOverlaps(const Log& log, const StreamContext& stream, uint64_t i,
                          const Extent& e) {
    if (i == 0) return false;
    const Extent before = StreamExtent(log, stream, i - 1);
    if (before.IsSparse()) return false;
    return e.fileOffset < before.fileOffset + before.fileLength;
}

int64_t LfsDllExtentForOffset(const Log* log, const StreamContext* stream, uint64_t offset,
                              int64_t startIndex, std::vector<int64_t>* probes) {
    if (!LogOk(log) || !stream || stream->index == 0) {
        LFS_FAIL("ASSERT(Log->MagicNumber(0x%x) != DS_LFS_LOG_MAGIC(0x%x) || Stream->Index(%d))\n",
                 log ? log->magic : 0, kLogMagic, stream ? stream->index : 0);
        return -1;
    }
    const int64_t count = static_cast<int64_t>(stream->dataExtentCount);
    if (count <= 0 || startIndex < 0 || startIndex >= count) return -1;
    // Masked offsets and 32-bit lengths: every sum below stays far inside int64_t.
    if (offset > kOffsetMask + uint64_t{UINT32_MAX}) return -1;
    const int64_t target = static_cast<int64_t>(offset);
    auto startOf = [&](int64_t i) {
        return static_cast<int64_t>(
            StreamExtent(*log, *stream, static_cast<uint64_t>(i)).streamOffset & kOffsetMask);
    };
    auto lengthOf = [&](int64_t i) {
        return static_cast<int64_t>(
            StreamExtent(*log, *stream, static_cast<uint64_t>(i)).streamLength);
    };
    int64_t lower = startIndex;
    int64_t upper = count - 1;
    constexpr int kInterpolationGuesses = 64;
    int guesses = 0;
    if (target >= startOf(upper) + lengthOf(upper)) return -1;
    while (target < startOf(upper)) {
        const int64_t lowerStart = startOf(lower);
        if (target < lowerStart + lengthOf(lower)) {
            if (lowerStart <= target) return lower;
            LFS_FAIL("ASSERT(Offset(%I64d) < lowerStart(%I64d))\n", target, lowerStart);
            return -1;
        }
        int64_t mid = -1;
        int64_t average = 0;
        if (upper > lower) {
            average = (startOf(upper) + lengthOf(upper) - lowerStart) / (upper - lower);
        }
        if (average > 0) {
            mid = lower + (target - lowerStart) / average;
            if (mid == lower) mid = lower + 1;
            // Interpolation finds an extent of a table of even lengths in a few guesses; one
            // made to mislead it would take a guess per extent: bisect from then on.
            if (++guesses > kInterpolationGuesses)
                mid = lower + std::max<int64_t>(1, (upper - lower) / 2);
        }
        if (average <= 0 || mid >= upper) {
            LFS_FAIL("ASSERT(midIndex(%I64d) < upperIndex(%I64d))\n", mid, upper);
            return -1;
        }
        if (probes) probes->push_back(mid);
        if (startOf(mid) <= target) {
            lower = mid;
        } else {
            upper = mid;
        }
    }
    if (target < startOf(upper) + lengthOf(upper)) return upper;
    LFS_FAIL("ASSERT(Offset(%I64d) >= (upperStart(%I64d) + upper->StreamLength(%I64d)))\n", target,
             startOf(upper), lengthOf(upper));
    return -1;
}

NTSTATUS LfsDllRoundExtentToBlockSize(uint64_t offset, uint32_t count) {
    const uint64_t block = uint64_t{1} << gReader.blockSizeBits;
    const uint64_t unaligned = offset % block;
    if (unaligned != 0 && count > UINT32_MAX - unaligned) {
        LFS_FAIL("ASSERT(*ByteCount(%d) <= (MAXULONG(%d)-unalign(%d)))\n", count, UINT32_MAX,
                 unaligned);
        return kStatusBufferOverflow;
    }
    const uint64_t rounded = (uint64_t{count} + unaligned + block - 1) / block * block;
    if (rounded > UINT32_MAX) {
        LFS_FAIL("ASSERT(tmp(%d) <= (MAXULONG(%d))\n", rounded, UINT32_MAX);
        return kStatusBufferOverflow;
    }
    return kStatusSuccess;
}

}  // namespace zkafe::lfs
