/*
 * Maps stream names to user extended attributes and lists, reads, writes and removes them through
 * a file descriptor. The path forms open the file and pass its descriptor to the same-named
 * descriptor forms. A failing system call goes through Fail, which turns errno into the last
 * error, while a bad name is refused before any attribute call. Lists and values can change
 * between asking for their size and fetching them, so those reads retry. Whether a volume keeps
 * streams is found out by trying a probe attribute, on a scratch file where one can be made.
 */
#include "platform/streams.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/file.h"
#include "platform/winerror.h"

namespace zkplat {

namespace {

constexpr std::string_view kUserPrefix = "user.";
constexpr const char* kProbeName = "user.vevarari-probe";

// Must run before any other call that could overwrite errno. Returning false lets callers write
// `return Fail()`.
bool Fail() {
    SetLastErrorFromErrno();
    return false;
}

// Builds the attribute key, so "notes" becomes "user.notes". On an invalid name `out` is left
// untouched and the last error is set here, since no system call has failed to supply an errno.
bool XattrName(std::string_view name, std::string* out) {
    if (!IsValidStreamName(name)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    out->assign(kUserPrefix);
    out->append(name);
    return true;
}

// O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer. Callers pass
// O_RDONLY even to write or remove a stream, because the kernel checks the file's permissions for
// that, not the descriptor's open mode.
bool OpenForStreams(const std::string& path, int flags, File* file) {
    *file = File(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK));
    if (!file->IsOpen()) return Fail();
    return true;
}

// Sets and removes a user xattr on an open scratch file.
bool ProbeDescriptor(int fd) {
    const uint8_t value = 1;
    if (fsetxattr(fd, kProbeName, &value, sizeof value, 0) != 0) return false;
    fremovexattr(fd, kProbeName);
    return true;
}

}  // namespace

bool IsValidStreamName(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    // XATTR_NAME_MAX is 255 bytes and the prefix takes 5, which leaves 250 bytes for the name.
    return kUserPrefix.size() + name.size() <= XATTR_NAME_MAX;
}

bool IsUtf8StreamName(std::string_view name) {
    size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        size_t length = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, code = c & 0x07;
        } else {
            // Lands here for stray continuation bytes, for 0xC0 and 0xC1, which could start only
            // overlong forms, and for 0xF5 and above, which would exceed 0x10FFFF.
            return false;
        }
        if (name.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then
            // 0x20AC.
            code = code << 6 | (next & 0x3F);
        }
        // The lead byte alone can't rule out every overlong form: E0 80 80 decodes to 0, below
        // 0x800, and is refused. ED A0 80 decodes to 0xD800 and fails as a surrogate.
        const uint32_t smallest = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string ShownStreamName(std::string_view name) {
    // Judged once for the whole name, so a single bad byte escapes the good sequences too: C3 A9
    // FF is shown as \xC3\xA9\xFF, while C3 A9 alone stays as it is.
    const bool utf8 = IsUtf8StreamName(name);
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '\\' || (c >= 0x80 && !utf8)) {
            // Four characters and the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}

bool ListNamedStreams(int fd, std::vector<NamedStream>* out) {
    out->clear();
    std::vector<char> names;
    for (;;) {
        const ssize_t needed = flistxattr(fd, nullptr, 0);
        if (needed < 0) {
            if (errno == ENOTSUP || errno == EOPNOTSUPP) return true;
            return Fail();
        }
        names.resize(static_cast<size_t>(needed));
        // A second call with a zero-sized buffer would be another size query, and its answer would
        // be mistaken for bytes fetched.
        if (needed == 0) break;
        const ssize_t got = flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            // The list may have shrunk since the size query, so the unused tail is cut off.
            names.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) return Fail();  // the list grew in between: ask again
    }
    size_t start = 0;
    while (start < names.size()) {
        size_t end = start;
        while (end < names.size() && names[end] != '\0') ++end;
        const std::string_view full(names.data() + start, end - start);
        // Steps over the NUL that ends each name; for a last name without one, start passes the
        // end and the loop stops.
        start = end + 1;
        // The `<=` also drops a bare "user.", which would give an empty stream name.
        if (full.size() <= kUserPrefix.size() ||
            full.substr(0, kUserPrefix.size()) != kUserPrefix) {
            continue;
        }
        const std::string key(full);
        // With no buffer this returns the value's size without reading it.
        const ssize_t size = fgetxattr(fd, key.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) continue;  // removed in between
            return Fail();
        }
        out->push_back({std::string(full.substr(kUserPrefix.size())), static_cast<uint64_t>(size)});
    }
    return true;
}

bool ReadNamedStream(int fd, std::string_view name, std::vector<uint8_t>* out) {
    std::string key;
    if (!XattrName(name, &key)) return false;
    for (;;) {
        const ssize_t size = fgetxattr(fd, key.c_str(), nullptr, 0);
        if (size < 0) return Fail();
        out->resize(static_cast<size_t>(size));
        // Returns before the fetch, which with a zero size would only report a length and copy
        // nothing.
        if (size == 0) return true;
        const ssize_t got = fgetxattr(fd, key.c_str(), out->data(), out->size());
        if (got >= 0) {
            out->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return Fail();  // the value grew in between: ask again
    }
}

bool WriteNamedStream(int fd, std::string_view name, std::span<const uint8_t> data) {
    std::string key;
    if (!XattrName(name, &key)) return false;
    // Flags of 0 create the attribute or replace its whole value, whichever applies.
    if (fsetxattr(fd, key.c_str(), data.data(), data.size(), 0) != 0) return Fail();
    return true;
}

bool RemoveNamedStream(int fd, std::string_view name) {
    std::string key;
    if (!XattrName(name, &key)) return false;
    if (fremovexattr(fd, key.c_str()) != 0) return Fail();
    return true;
}

bool FileKeepsNamedStreams(int fd) {
    char value = 0;
    if (fgetxattr(fd, kProbeName, &value, sizeof value) >= 0) return true;
    // ERANGE means the probe attribute exists with a value longer than the one-byte buffer, which
    // proves support as well as ENODATA does.
    return errno == ENODATA || errno == ERANGE;
}

bool ListNamedStreams(const std::string& path, std::vector<NamedStream>* out) {
    File file;
    return OpenForStreams(path, O_RDONLY, &file) && ListNamedStreams(file.fd(), out);
}

bool ReadNamedStream(const std::string& path, std::string_view name, std::vector<uint8_t>* out) {
    File file;
    return OpenForStreams(path, O_RDONLY, &file) && ReadNamedStream(file.fd(), name, out);
}

bool WriteNamedStream(const std::string& path, std::string_view name,
                      std::span<const uint8_t> data) {
    File file;
    return OpenForStreams(path, O_RDONLY, &file) && WriteNamedStream(file.fd(), name, data);
}

bool RemoveNamedStream(const std::string& path, std::string_view name) {
    File file;
    return OpenForStreams(path, O_RDONLY, &file) && RemoveNamedStream(file.fd(), name);
}

// Tries three ways in turn: a nameless scratch file, a named one, then a query on the path itself.
// The first scratch file that opens decides the answer, even when it is no.
bool VolumeSupportsNamedStreams(const std::string& path) {
    struct stat st {};
    const bool isFolder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string folder = isFolder ? path : FolderOf(path);

    // A nameless file leaves nothing behind, whatever happens.
    File scratch(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (scratch.IsOpen()) return ProbeDescriptor(scratch.fd());

    // Volumes without nameless files (vfat, FUSE): a hidden file of a unique name.
    static std::atomic<unsigned> counter{0};
    // The process id separates running processes, the counter separates calls within one, and the
    // nanoseconds make a clash with a leftover from a reused id unlikely. O_EXCL turns any
    // remaining clash into a failed open.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    char name[96];
    std::snprintf(name, sizeof name, "/.vevarari-probe-%d-%ld-%u", static_cast<int>(getpid()),
                  static_cast<long>(now.tv_nsec), counter.fetch_add(1));
    const std::string scratchPath = folder + name;
    scratch =
        File(::open(scratchPath.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (scratch.IsOpen()) {
        const bool supported = ProbeDescriptor(scratch.fd());
        scratch.Close();
        ::unlink(scratchPath.c_str());
        return supported;
    }

    // Nothing can be created there (a read-only volume): a volume with user xattrs answers
    // a query for a missing one with "no such attribute".
    const std::string& subject = isFolder ? folder : path;
    char value = 0;
    if (getxattr(subject.c_str(), kProbeName, &value, sizeof value) >= 0) return true;
    return errno == ENODATA || errno == ERANGE;
}

}  // namespace zkplat
