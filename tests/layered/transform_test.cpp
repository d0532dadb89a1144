// The engine's transformation library callbacks on a real AES-256 header: units decrypted
// independently, and what LookupFile and LookupFileStream refuse.
#include "layered/transform.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/header.h"
#include "engine/password.h"
#include "support/bytes.h"

namespace zkafe::lfs {
namespace {

using test::Bytes;
using test::RandomBytes;

constexpr NTSTATUS kOk = 0;
constexpr NTSTATUS kUnsuccessful = 0xC0000001;
constexpr NTSTATUS kFileCorrupt = 0xC0000102;

// The engine's callbacks on a real AES-256 header.
class TransformLibraryTest : public ::testing::Test {
  protected:
    // Opens the file handle first, since the stream handle is looked up from it. The password has
    // to be registered beforehand: the lookup gets no key provider and must recover the content
    // key from the header.
    void SetUp() override {
        ClearPasswords();
        ASSERT_TRUE(AddPassword("Reader-Transform-1"));
        ASSERT_EQ(CreateDtFileHeader("Reader-Transform-1", &header_), 0u);
        std::vector<uint8_t>* newHeader = nullptr;
        uint64_t v1 = 0, v2 = 0;
        DtOpenRequest request;
        ASSERT_EQ(ZkLookupFile(nullptr, "x", nullptr, header_.data(),
                               static_cast<uint32_t>(header_.size()), 0, &request, nullptr, &v1,
                               &file_, &newHeader, &v2, nullptr),
                  kOk);
        // An existing header is opened as it stands, so no replacement may come back.
        EXPECT_EQ(newHeader, nullptr);
        ASSERT_EQ(ZkLookupFileStream(file_, nullptr, nullptr, nullptr, 0, 0, &request, &stream_,
                                     &newHeader, &v1),
                  kOk);
    }
    // Releases the handles in reverse order of opening, the stream before the file it came from,
    // and clears the process-wide passwords so that the next test starts with none.
    void TearDown() override {
        EXPECT_EQ(ZkInactive(stream_), kOk);
        EXPECT_EQ(ZkInactive(file_), kOk);
        ClearPasswords();
    }
    // Runs one transformation on the open stream and checks the output contract: success returns a
    // buffer, even for zero bytes, and failure returns a null buffer with length 0.
    NTSTATUS Transform(uint32_t direction, const uint8_t* in, uint32_t length, Bytes* out) {
        std::unique_ptr<uint8_t[]> buffer;
        // Starts at a nonzero value so that the 0 expected on failure must have been written by
        // the callback.
        uint32_t outLength = 77;
        const NTSTATUS status = ZkTransformData(stream_, nullptr, 0, 0, direction, 0, in, length,
                                                nullptr, 0, &buffer, &outLength, nullptr, nullptr);
        if (status == kOk) {
            EXPECT_NE(buffer, nullptr);
            out->assign(buffer.get(), buffer.get() + outLength);
        } else {
            EXPECT_EQ(buffer, nullptr);
            EXPECT_EQ(outLength, 0u);
        }
        return status;
    }
    Bytes header_;
    void* file_ = nullptr;
    void* stream_ = nullptr;
};

TEST_F(TransformLibraryTest, UnitsAreDecryptedIndependently) {
    const Bytes plain = RandomBytes(3 * 4096, 13);
    Bytes cipher, back, middle;
    ASSERT_EQ(Transform(kTransformEncrypt, plain.data(), 3 * 4096, &cipher), kOk);
    EXPECT_NE(cipher, plain);
    ASSERT_EQ(Transform(kTransformDecrypt, cipher.data(), 3 * 4096, &back), kOk);
    EXPECT_EQ(back, plain);
    // Passes the second unit alone, with the same zero arguments as the other calls, and still
    // expects plain bytes 4096 to 8191: neither the preceding unit nor a position is needed.
    ASSERT_EQ(Transform(kTransformDecrypt, cipher.data() + 4096, 4096, &middle), kOk);
    EXPECT_EQ(middle, Bytes(plain.begin() + 4096, plain.begin() + 8192));

    Bytes out;
    // 4100 is one unit and four bytes; a length that is not a whole number of units is refused.
    EXPECT_EQ(Transform(kTransformDecrypt, cipher.data(), 4100, &out), kUnsuccessful);
    EXPECT_EQ(Transform(kTransformDecrypt, nullptr, 4096, &out), kUnsuccessful);  // sparse
    EXPECT_EQ(Transform(kTransformDecrypt, cipher.data(), 0, &out), kOk);
    EXPECT_TRUE(out.empty());
}

TEST_F(TransformLibraryTest, LookupFileRefusesWhatIsNotACipherHeader) {
    // Starts non-null so that the null check after the first refusal proves the lookup cleared it.
    void* handle = reinterpret_cast<void*>(1);
    std::vector<uint8_t>* newHeader = nullptr;
    uint64_t v1 = 0, v2 = 0;
    DtOpenRequest request;
    auto lookup = [&](const Bytes& h, IKeyProvider* provider) {
        return ZkLookupFile(nullptr, "x", nullptr, h.data(), static_cast<uint32_t>(h.size()), 0,
                            &request, nullptr, &v1, &handle, &newHeader, &v2, provider);
    };
    // Three bytes are too short to be a header and give an invalid-parameter status, whereas a
    // full-size block without the magic is reported as corrupt.
    EXPECT_EQ(lookup(Bytes{'Z', 'K', 'F'}, nullptr), 0xC000000Du);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(lookup(Bytes(960, 0), nullptr), kFileCorrupt);
    ClearPasswords();  // the content key cannot be recovered any more
    EXPECT_NE(lookup(header_, nullptr), kOk);
    EXPECT_EQ(handle, nullptr);
    const uint8_t streamHeader[4] = {1, 2, 3, 4};
    void* stream = nullptr;
    // Uses the handle opened in SetUp, not the null one from the refused lookups, and passes four
    // arbitrary header bytes where SetUp passed none.
    EXPECT_EQ(ZkLookupFileStream(file_, nullptr, nullptr, streamHeader, 4, 0, &request, &stream,
                                 &newHeader, &v1),
              kFileCorrupt);
}

}  // namespace
}  // namespace zkafe::lfs
