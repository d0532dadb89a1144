/*
 * Resets the engine's global state around a test, builds containers from given bytes and finds a
 * folder able to store stream containers. SetUp empties the password list and key cache before it
 * registers the server key, so no test starts with another's keys. The folder search answers with
 * the first candidate that passes its checks.
 */
#include "flatfs_test_support.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"

namespace zkafe::test {

void FlatFsTest::SetUp() {
    ResetEngineState();
    ClearPasswords();
    KeyCacheClear();
    ASSERT_TRUE(InitializeServerKey(&logger_));
    // Messages from the key setup are dropped here, so a test can expect an empty log.
    logger_.entries.clear();
}

void FlatFsTest::TearDown() {
    ResetEngineState();
    ClearPasswords();
    KeyCacheClear();
}

void FlatFsTest::MakeContainer(const std::string& plainPath, const Bytes& content,
                               const std::string& container) {
    WriteFile(plainPath, content);
    ASSERT_EQ(ZkFsEncryptFile(plainPath.c_str(), container.c_str(), kPassword, nullptr, nullptr,
                              nullptr, false),
              1)
        << logger_.Dump();
}

Bytes Pattern(size_t length, uint32_t seed) {
    // The length is part of the seed: 10000 bytes with seed 1 use 7919 + 10000 = 17919.
    return RandomBytes(length, seed * 7919u + static_cast<uint32_t>(length));
}

std::filesystem::path StreamCapableBase(std::string* why) {
    std::vector<std::filesystem::path> candidates;
    if (std::filesystem::is_directory("/dev/shm")) candidates.push_back("/dev/shm");
    candidates.push_back(std::filesystem::temp_directory_path());
    why->clear();
    for (const auto& base : candidates) {
        // An unwritable folder is skipped without a reason, so *why can stay empty.
        if (access(base.c_str(), W_OK) != 0) continue;
        if (!VolumeSupportsNamedStreams(base.c_str())) {
            *why += "VolumeSupportsNamedStreams is false on " + base.string() + "; ";
            continue;
        }
        // A stream container takes at least 4113 bytes of one xattr value.
        TempFolder probe(base);
        const std::string file = probe.File("probe");
        WriteFile(file, {});
        const Bytes value(8192, 0x5A);
        if (setxattr(file.c_str(), "user.probe", value.data(), value.size(), 0) != 0) {
            *why += "user xattrs on " + base.string() + " hold less than a stream container; ";
            continue;
        }
        return base;
    }
    return {};
}

}  // namespace zkafe::test
