// Named data streams of a file, kept as user extended attributes: stream NAME is the xattr
// "user.NAME", its value the stream's bytes. A stream name is only ever an xattr name,
// never part of a path. One value holds at most 64 KiB; how much a file holds in all
// depends on the volume (about 4 KiB on ext4, none on vfat and exFAT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zkplat {

constexpr size_t kMaxNamedStreamSize = 65536;

struct NamedStream {
    std::string name;  // without the "user." prefix
    uint64_t size = 0;
};

// True for a name that can be a stream: not empty, no NUL, and "user." plus the name fits
// the xattr name limit.
bool IsValidStreamName(std::string_view name);

// True for a stream name that a container can carry: valid UTF-8 (no overlong forms, no
// surrogates), so that it has one UTF-16 form and comes back as the same bytes. Two names
// that are not would both turn into the same replacement characters.
bool IsUtf8StreamName(std::string_view name);

// A stream name as messages show it: control characters, backslashes and (in a name that
// is not valid UTF-8) every byte above 0x7F written as \xHH.
std::string ShownStreamName(std::string_view name);

// The named streams of an open file with their sizes. A volume without user xattrs gives
// an empty list. False with the last error set when the list cannot be read.
bool ListNamedStreams(int fd, std::vector<NamedStream>* out);
bool ReadNamedStream(int fd, std::string_view name, std::vector<uint8_t>* out);
bool WriteNamedStream(int fd, std::string_view name, std::span<const uint8_t> data);
bool RemoveNamedStream(int fd, std::string_view name);

// Whether the volume of an open file keeps named streams: a query for a missing user xattr
// answers "no such attribute" there, "not supported" elsewhere. Changes nothing.
bool FileKeepsNamedStreams(int fd);

// The same by path (opened for reading; writing a stream needs write access to the file).
bool ListNamedStreams(const std::string& path, std::vector<NamedStream>* out);
bool ReadNamedStream(const std::string& path, std::string_view name, std::vector<uint8_t>* out);
bool WriteNamedStream(const std::string& path, std::string_view name,
                      std::span<const uint8_t> data);
bool RemoveNamedStream(const std::string& path, std::string_view name);

// Whether the volume of a path (a file or a folder) keeps named streams: a user xattr is
// set on a scratch file in that folder and removed again. Where no scratch file can be
// made (a read-only volume), the answer comes from asking the path itself for one.
bool VolumeSupportsNamedStreams(const std::string& path);

}  // namespace zkplat
