// The file list's probe: one open and one read give what IsZkFsFile and ReadZkFsHeader give
// separately, with the same messages, for containers, damaged ones and other files (and so
// does the silent probe on an open descriptor); a source
// whose start was read already reads like the file itself inside, across and beyond it.
#include <cstring>
#include <functional>

#include "flatfs/zkfs.h"
#include "flatfs/zkfs_internal.h"
#include "flatfs_test_support.h"
#include "platform/file.h"

namespace zkafe::test {
namespace {

struct ProbeCase {
    const char* name;
    std::function<void(Bytes&)> alter;  // applied to a container of 10000 plain bytes
    int recognised;
    bool hasPassword;
    uint64_t originalSize;
};

class ZkFsProbeTest : public FlatFsTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ZkFsProbeTest, AgreesWithTheSeparateProbes) {
    const std::string path = folder_.File("p.vvc");
    MakeContainer(folder_.File("p.bin"), Pattern(10000), path);
    Bytes bytes = ReadBytes(path);
    GetParam().alter(bytes);
    WriteBytes(path, bytes);

    logger_.entries.clear();
    bool hasPassword = false;
    uint16_t code = 0xFFFF;
    const int recognised = IsZkFsFile(path.c_str(), &hasPassword, &code);
    ZkFsHeader header;
    std::vector<uint8_t> dt;
    const uint64_t originalSize =
        ReadZkFsHeader(path.c_str(), &header, &dt) == 0 ? header.originalSize : 0;
    const std::string separate = logger_.Dump();

    logger_.entries.clear();
    ZkFsProbe probe;
    EXPECT_EQ(ProbeZkFsFile(path.c_str(), &probe), recognised);
    EXPECT_EQ(recognised, GetParam().recognised);
    EXPECT_EQ(probe.hasPassword, GetParam().hasPassword);
    EXPECT_EQ(probe.originalSize, GetParam().originalSize);
    if (recognised == 1) {
        EXPECT_EQ(probe.hasPassword, hasPassword);
        EXPECT_EQ(probe.algorithmCode, hasPassword ? code : probe.algorithmCode);
        EXPECT_EQ(probe.originalSize, originalSize);
    }
    // IsZkFsFile's messages, once (ReadZkFsHeader adds none of its own).
    EXPECT_EQ(logger_.Dump(), separate);

    // On the caller's descriptor: the same answer and fields, no message, the descriptor
    // left open.
    logger_.entries.clear();
    zkplat::File file;
    ASSERT_TRUE(file.OpenRead(path));
    ZkFsProbe onFd;
    EXPECT_EQ(ProbeZkFsFd(file.fd(), bytes.size(), &onFd), recognised);
    EXPECT_EQ(onFd.hasPassword, probe.hasPassword);
    EXPECT_EQ(onFd.algorithmCode, probe.algorithmCode);
    EXPECT_EQ(onFd.originalSize, probe.originalSize);
    EXPECT_EQ(logger_.Dump(), "");
    uint8_t first = 0;
    size_t got = 0;
    EXPECT_TRUE(file.ReadAt(0, &first, 1, &got));
    EXPECT_EQ(got, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ZkFsProbeTest,
    ::testing::Values(
        ProbeCase{"Container", [](Bytes&) {}, 1, true, 10000},
        ProbeCase{"ShortByOneByte", [](Bytes& b) { b.pop_back(); }, 0, false, 0},
        ProbeCase{"OtherMagic", [](Bytes& b) { b[3] = 'x'; }, 0, false, 0},
        ProbeCase{"NoSections", [](Bytes& b) { SetLe32(b.data() + 40, 0); }, 1, false, 0},
        ProbeCase{"DtHeaderPastTheEnd",
                  [](Bytes& b) {
                      // The third record (the DT file header's) claims more data than
                      // the file holds.
                      SetLe32(b.data() + 228 + 16, 0x7FFFFFFF);
                  },
                  1, false, 0},
        ProbeCase{"DtHeaderBeyondTheFirstPage",
                  [](Bytes& b) {
                      // The DT file header's record and data moved to 4500, the attributes
                      // record's allocation stretched to reach it: the chain leaves the
                      // first page before it finds the header.
                      std::copy_n(b.begin() + 228, 32 + 960, b.begin() + 4500);
                      SetLe32(b.data() + 4500 + 12, 4532);
                      SetLe32(b.data() + 172 + 20, 4500 - 204);
                  },
                  1, true, 10000},
        ProbeCase{"PlainFileOfContainerLength",
                  [](Bytes& b) { std::fill(b.begin(), b.end(), uint8_t{0x41}); }, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlatFsTest, PrefixedSourceReadsLikeTheFile) {
    const std::string path = folder_.File("bytes.bin");
    const Bytes bytes = Pattern(20000);
    WriteBytes(path, bytes);
    zkplat::File file;
    ASSERT_TRUE(file.OpenRead(path));
    uint8_t prefix[8192];
    std::memcpy(prefix, bytes.data(), sizeof prefix);
    const ZkFsSource plain = ZkFsSource::OfFile(file, bytes.size());
    const ZkFsSource prefixed = ZkFsSource::OfFileWithPrefix(file, bytes.size(), prefix);
    struct Read {
        uint64_t offset;
        size_t length;
    };
    for (const Read& r : {Read{0, 60}, Read{8100, 92}, Read{8100, 200}, Read{9000, 100},
                          Read{19990, 100}, Read{20000, 10}, Read{0, 20000}}) {
        SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
        Bytes a(r.length, 0), b(r.length, 0);
        size_t gotA = 0, gotB = 0;
        ASSERT_TRUE(plain.ReadAt(r.offset, a.data(), r.length, &gotA));
        ASSERT_TRUE(prefixed.ReadAt(r.offset, b.data(), r.length, &gotB));
        EXPECT_EQ(gotA, gotB);
        EXPECT_EQ(a, b);
    }
    // A prefix longer than the source is cut to it.
    const ZkFsSource shortSource = ZkFsSource::OfFileWithPrefix(file, 100, prefix);
    uint8_t out[200];
    size_t got = 0;
    ASSERT_TRUE(shortSource.ReadAt(50, out, sizeof out, &got));
    EXPECT_EQ(got, 50u);
}

}  // namespace
}  // namespace zkafe::test
