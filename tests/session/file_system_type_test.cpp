#include "session/file_system_type.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

// A FUSE mount is told by its subtype, else by its source's boot sector.
TEST(FileSystemType, FuseMountsAreToldBySubtypeOrBootSector) {
    const auto sector = [](size_t offset, std::string_view text) {
        std::vector<uint8_t> bytes(512, 0);
        std::copy(text.begin(), text.end(), bytes.begin() + offset);
        return bytes;
    };
    const std::vector<uint8_t> none;
    EXPECT_EQ(FuseFileSystemType("fuse.fusefat", none), kFileSystemMsdos);
    EXPECT_EQ(FuseFileSystemType("fuseblk.exfat", none), kFileSystemExfat);
    EXPECT_EQ(FuseFileSystemType("fuseblk.ntfs-3g", none), kFileSystemNtfs);
    EXPECT_EQ(FuseFileSystemType("fuseblk", sector(3, "EXFAT   ")), kFileSystemExfat);
    EXPECT_EQ(FuseFileSystemType("fuse", sector(3, "NTFS    ")), kFileSystemNtfs);
    EXPECT_EQ(FuseFileSystemType("fuseblk", sector(82, "FAT32   ")), kFileSystemMsdos);
    EXPECT_EQ(FuseFileSystemType("fuseblk", sector(54, "FAT16   ")), kFileSystemMsdos);
    EXPECT_EQ(FuseFileSystemType("fuse.sshfs", sector(3, "MSDOS5.0")), kFileSystemFuse);
    EXPECT_EQ(FuseFileSystemType("fuseblk", std::vector<uint8_t>(40, 'N')), kFileSystemFuse);
    EXPECT_EQ(MaxFileSizeOfType(kFileSystemMsdos), 0xFFFFFFFFull);
    EXPECT_EQ(MaxFileSizeOfType(kFileSystemExfat), UINT64_MAX);
    EXPECT_EQ(MaxFileSizeOfType(kFileSystemNtfs), UINT64_MAX);
}
