// The read-only commands of vevarari-cli: info (what a container's header records) and ls
// (what the main window lists for a folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/internal.h"
#include "engine/cipher.h"
#include "engine/header.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "platform/file.h"
#include "platform/guid.h"
#include "platform/replace.h"

namespace fs = std::filesystem;

namespace vvcli {

namespace {

// Reads two bytes, low byte first: 0x34 0x12 gives 0x1234. There is no bounds check, so every
// caller must first make sure that off + 2 bytes are there.
uint16_t U16(std::span<const uint8_t> d, size_t off) {
    return static_cast<uint16_t>(d[off] | (d[off + 1] << 8));
}
uint32_t U32(std::span<const uint8_t> d, size_t off) {
    // Each byte is widened before its shift: a byte of 0x80 or more shifted left by 24 would not
    // fit the signed int it is otherwise promoted to.
    return static_cast<uint32_t>(d[off]) | (static_cast<uint32_t>(d[off + 1]) << 8) |
           (static_cast<uint32_t>(d[off + 2]) << 16) | (static_cast<uint32_t>(d[off + 3]) << 24);
}

// Takes the 16 bytes in the order they are stored, without swapping any field. The caller must
// have checked that off + 16 lies within d.
zkplat::Guid GuidAt(std::span<const uint8_t> d, size_t off) {
    zkplat::Guid g;
    std::copy_n(d.begin() + static_cast<ptrdiff_t>(off), 16, g.bytes.begin());
    return g;
}

// Two lower-case digits per byte, high half first, so a leading zero stays: 0x0a gives "0a". No
// bytes give an empty string.
std::string Hex(std::span<const uint8_t> bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (const uint8_t b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// What info shows of one container.
struct ContainerInfo {
    bool layered = false;
    uint64_t originalSize = 0;
    uint64_t size = 0;
    std::string algorithm;  // empty for a code without a table row
    uint16_t algorithmCode = 0;
    // The flat reader leaves this default as it is; ReadLayeredInfo replaces it with the size from
    // the container's own cipher header.
    uint32_t unitSize = zkafe::kZkFsUnitSize;
    bool hasPassword = false;
    std::string keyId;
    std::string iv;
    std::optional<std::string> containerId;  // flat only
    std::optional<std::string> serverKeyGuid;
    std::optional<uint32_t> attributes;  // flat only
    uint32_t streamCount = 0;            // layered only
    uint64_t checkpointOffset = 0;       // layered only
    // Name and size in bytes of the additional streams. Both readers leave out the unnamed main
    // stream, so an ordinary container has an empty list.
    std::vector<std::pair<std::string, int64_t>> streams;
};

// The server key's GUID from the PK record: the blob entry of type 1 and length 16.
std::optional<std::string> ServerKeyGuid(std::span<const uint8_t> cipher) {
    const size_t pk = zkafe::afch::kPkRecord;
    // The entries begin 6 bytes into the record, after the 16-bit blob length at offset 4. A
    // header that ends before that has nothing to walk.
    if (cipher.size() < pk + 6) return std::nullopt;
    // The stored length is held to the blob's capacity here and to the real end of the header on
    // the next line, so a damaged length cannot lead the walk past the bytes that are there.
    const size_t blobLength = std::min<size_t>(U16(cipher, pk + 4), zkafe::kPkBlobCapacity);
    const size_t blobEnd = std::min(cipher.size(), pk + 6 + blobLength);
    size_t pos = pk + 6;
    // An entry is a 32-bit type, a 32-bit length and then that many bytes. The loop needs a whole
    // 8-byte head before it reads either number.
    while (pos + 8 <= blobEnd) {
        const uint32_t type = U32(cipher, pos);
        const uint32_t length = U32(cipher, pos + 4);
        // Compares with the room left after the head, which the loop condition keeps from going
        // below zero. The check also bounds length before it is used in the 32-bit sum that moves
        // pos.
        if (length > blobEnd - pos - 8) break;
        if (type == 1 && length == 16) return zkplat::GuidToString(GuidAt(cipher, pos + 8));
        if (type == 0 && length == 0) break;  // the zero blob of a file without a server key
        // Steps over head and value: an entry of length 4 moves pos by 12. Even an empty value
        // moves it by 8, so the walk ends.
        pos += 8 + length;
    }
    return std::nullopt;
}

// The first u32 of the attributes section (type 5), walking the section chain as readers
// do; every offset is checked against the file size and the data offset.
std::optional<uint32_t> ReadAttributes(const OpenedContainer& container) {
    const zkafe::ZkFsStart& start = container.FlatStart();
    const zkafe::ZkFsHeader& header = start.header;
    const uint64_t fileSize = container.size();
    // From the start read when the container was opened, else from its descriptor.
    const auto pread = [&](int fd, uint8_t* buffer, size_t length, off_t at) -> ssize_t {
        const auto offset = static_cast<uint64_t>(at);
        if (offset <= start.prefix.size() && length <= start.prefix.size() - offset) {
            std::memcpy(buffer, start.prefix.data() + offset, length);
            return static_cast<ssize_t>(length);
        }
        return ::pread(fd, buffer, length, at);
    };
    const int fd = container.fd();
    std::optional<uint32_t> result;
    uint64_t pos = zkafe::kZkFsHeaderSize;
    const uint64_t limit = std::min<uint64_t>(header.dataOffset, fileSize);
    for (uint32_t i = 0; i < header.sectionCount && i < 64; ++i) {
        if (pos + zkafe::kZkFsSectionRecordSize > limit) break;
        uint8_t rec[zkafe::kZkFsSectionRecordSize];
        if (pread(fd, rec, sizeof rec, static_cast<off_t>(pos)) != sizeof rec) break;
        if (std::memcmp(rec, "$ZkFS_#S", 8) != 0) break;
        const std::span<const uint8_t> r(rec, sizeof rec);
        const uint32_t type = U32(r, 8);
        const uint64_t dataOffset = U32(r, 12);
        const uint64_t dataLength = U32(r, 16);
        const uint64_t allocated = U32(r, 20);
        if (type == zkafe::kSectionAttributes && dataLength >= 4 && dataOffset + 4 <= fileSize) {
            uint8_t value[4];
            if (pread(fd, value, 4, static_cast<off_t>(dataOffset)) == 4) {
                result = U32(std::span<const uint8_t>(value, 4), 0);
            }
            break;
        }
        const uint64_t next = dataOffset + allocated;
        if (next <= pos) break;  // the chain must move forward
        pos = next;
    }
    return result;
}

// The key fields both formats keep in the cipher header of their DT file header. False
// when the header holds no whole cipher header.
bool ReadKeyFields(std::span<const uint8_t> dt, ContainerInfo* info) {
    // Fills only the fields common to both formats. The caller adds sizes and streams, and must
    // drop info when this returns false.
    const auto found = zkafe::FindCipherHeader(dt);
    if (!found) return false;
    const std::span<const uint8_t> cipher = *found;
    // Everything up to the PK record's blob length must be there.
    if (cipher.size() < zkafe::afch::kPkRecord + 6) return false;
    info->algorithmCode = U16(cipher, zkafe::afch::kAlgorithm);
    // A code without a table row leaves the name empty; the text output then shows the number and
    // the JSON output shows null.
    if (const auto* row = zkafe::AlgorithmForCode(info->algorithmCode)) info->algorithm = row->name;
    info->hasPassword =
        zkafe::RecordHasPassword(cipher.subspan(zkafe::afch::kZkikpm, zkafe::kZkikpmRecordSize));
    info->keyId = zkplat::GuidToString(GuidAt(cipher, zkafe::afch::kKeyId));
    // The length is read from the file and capped at 16 bytes: a stored 200 still gives at most 32
    // hex digits.
    const size_t ivLength = std::min<size_t>(U16(cipher, zkafe::afch::kIvLength), 16);
    info->iv = Hex(cipher.subspan(zkafe::afch::kIv, ivLength));
    info->serverKeyGuid = ServerKeyGuid(cipher);
    return true;
}

// A layered container: the key fields and what its checkpoint and stream table record.
int ReadLayeredInfo(const OpenedContainer& container, ContainerInfo* info) {
    const zkafe::LayeredTable& table = container.LayeredStreamTable();
    if (!table.streamsRead) return kExitNotContainer;
    const std::vector<uint8_t>& dt = container.LayeredInfo().dtFileHeader;
    if (!ReadKeyFields(dt, info)) return kExitNotContainer;
    const auto cipher = zkafe::FindCipherHeader(dt);
    // The unit size the cipher applies: 2 to the stored exponent, which 0 leaves at 12.
    uint32_t exponent = U16(*cipher, zkafe::afch::kUnitExponent);
    if (exponent == 0) exponent = 12;
    info->unitSize = exponent < 32 ? 1u << exponent : 0u;
    info->size = container.size();
    info->layered = true;
    info->originalSize = container.LayeredInfo().originalSize;
    info->streamCount = table.streamCount;
    info->checkpointOffset = table.checkpointOffset;
    for (const zkafe::LayeredStream& stream : table.streams) {
        info->streams.emplace_back(stream.name, stream.size);
    }
    return kExitOk;
}

// Reads what info shows. kExitOk, or kExitNotContainer.
int ReadInfo(const std::string& path, ContainerInfo* info) {
    // One open of the container for everything shown.
    const OpenedContainer container = OpenedContainer::Open(path);
    if (container.format() == ContainerFormat::kLayered) return ReadLayeredInfo(container, info);
    if (container.format() != ContainerFormat::kFlat) return kExitNotContainer;
    const zkafe::ZkFsHeader& header = container.FlatStart().header;
    std::vector<uint8_t> dt;
    if (!container.DtFileHeader(&dt)) return kExitNotContainer;
    if (!ReadKeyFields(dt, info)) return kExitNotContainer;

    info->size = container.size();
    info->originalSize = header.originalSize;
    zkplat::Guid containerId;
    std::copy_n(header.containerId, 16, containerId.bytes.begin());
    info->containerId = zkplat::GuidToString(containerId);
    info->attributes = ReadAttributes(container);
    std::vector<zkplat::NamedStream> streams;
    if (container.NamedStreams(&streams)) {
        for (const auto& s : streams) {
            info->streams.emplace_back(s.name, static_cast<int64_t>(s.size));
        }
    }
    return kExitOk;
}

// Builds one object on a single line. Text values go through JsonString, absent values become
// null, and the two layered counts appear only for a layered container, so a reader of the output
// must not expect them in each object.
std::string InfoJson(const ContainerInfo& i) {
    std::string s = "{";
    s += std::string("\"format\": ") + (i.layered ? "\"layered\"" : "\"flat\"");
    s += ", \"original_size\": " + std::to_string(i.originalSize);
    s += ", \"size\": " + std::to_string(i.size);
    s +=
        ", \"algorithm\": " + (i.algorithm.empty() ? std::string("null") : JsonString(i.algorithm));
    s += ", \"unit_size\": " + std::to_string(i.unitSize);
    s += std::string(", \"has_password\": ") + (i.hasPassword ? "true" : "false");
    s += ", \"key_id\": " + JsonString(i.keyId);
    s += ", \"iv\": " + JsonString(i.iv);
    s += ", \"container_id\": " + (i.containerId ? JsonString(*i.containerId) : "null");
    s += ", \"server_key_guid\": " + (i.serverKeyGuid ? JsonString(*i.serverKeyGuid) : "null");
    s += ", \"attributes\": " + (i.attributes ? std::to_string(*i.attributes) : "null");
    if (i.layered) {
        s += ", \"stream_count\": " + std::to_string(i.streamCount);
        s += ", \"checkpoint_offset\": " + std::to_string(i.checkpointOffset);
    }
    s += ", \"streams\": [";
    for (size_t k = 0; k < i.streams.size(); ++k) {
        if (k) s += ", ";
        s += "{\"name\": " + JsonString(i.streams[k].first) +
             ", \"size\": " + std::to_string(i.streams[k].second) + "}";
    }
    s += "]}";
    return s;
}

void PrintInfoText(std::ostream& out, const std::string& path, const ContainerInfo& i) {
    char attr[16];
    std::snprintf(attr, sizeof attr, "0x%08x", i.attributes.value_or(0));
    char code[16];
    std::snprintf(code, sizeof code, "0x%04x", i.algorithmCode);
    out << QuoteName(path) << ":\n"
        << "  format:          " << (i.layered ? "layered" : "flat") << "\n"
        << "  original size:   " << i.originalSize << "\n"
        << "  size:            " << i.size << "\n"
        << "  algorithm:       "
        << (i.algorithm.empty() ? "unknown (" + std::string(code) + ")" : i.algorithm) << "\n"
        << "  unit size:       " << i.unitSize << "\n"
        << "  has password:    " << (i.hasPassword ? "yes" : "no") << "\n"
        << "  key id:          " << i.keyId << "\n"
        << "  iv:              " << i.iv << "\n"
        << "  container id:    " << i.containerId.value_or("none") << "\n"
        << "  server key guid: " << i.serverKeyGuid.value_or("none") << "\n"
        << "  attributes:      " << (i.attributes ? std::string(attr) : "none") << "\n";
    if (i.layered) {
        out << "  stream count:    " << i.streamCount << "\n"
            << "  checkpoint:      " << i.checkpointOffset << "\n";
    }
    out << "  streams:        ";
    if (i.streams.empty()) out << " none";
    for (size_t k = 0; k < i.streams.size(); ++k) {
        out << (k ? ", " : " ") << QuoteName(i.streams[k].first) << " (" << i.streams[k].second
            << " bytes)";
    }
    out << "\n";
}

}  // namespace

int CmdInfo(Context& ctx, const ParsedArgs& args) {
    if (args.operands.empty()) return ctx.Usage("info needs a CONTAINER");
    const bool json = args.Has("--json");
    EngineSession session(ctx);
    CliLogger& logger = session.logger();
    session.LoadServerKey();
    // Keeps the code of the first failure while the remaining paths are still handled: a good, a
    // missing and a damaged path together return the code of the missing one.
    int result = kExitOk;
    std::vector<std::string> objects;
    for (const auto& path : args.operands) {
        ContainerInfo info;
        // Drops what the logger kept from the path before, so that a failure reported below is not
        // explained with another file's message.
        logger.ClearLast();
        std::error_code ec;
        // Tested apart from the reading so that a missing path gets its own message and exit code
        // instead of "not a container or damaged".
        if (!fs::exists(path, ec)) {
            const int code = ctx.Fail(kExitFailure, path, "No such file or directory");
            result = result ? result : code;
            continue;
        }
        if (ReadInfo(path, &info) != kExitOk) {
            const int code =
                ctx.Fail(kExitNotContainer, path, "not a container or damaged", &logger);
            result = result ? result : code;
            continue;
        }
        if (json) {
            // Objects are collected and written after the last path, since the brackets and commas
            // belong to the whole output; text is printed path by path.
            objects.push_back(InfoJson(info));
        } else {
            PrintInfoText(ctx.out, path, info);
        }
    }
    if (json) {
        // The shape follows the number of paths asked for, not the number read. One path gives a
        // bare object, or nothing if it failed; two paths give an array even if one failed, and
        // "[]" if both did.
        if (args.operands.size() == 1) {
            if (!objects.empty()) ctx.out << objects.front() << "\n";
        } else {
            ctx.out << "[";
            for (size_t k = 0; k < objects.size(); ++k) ctx.out << (k ? ",\n " : "") << objects[k];
            ctx.out << "]\n";
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// ls

namespace {

// One row of the listing. Both sizes stay 0 for a folder, and the printers test isFolder rather
// than the number.
struct ListItem {
    std::string name;
    bool isFolder = false;
    uint64_t size = 0;
    uint64_t originalSize = 0;
    std::string type;
    std::string modified;
    int64_t modifiedUnix = 0;
    std::string sortKey;  // the name in lower case
};

// The local date and time in the locale's short forms.
std::string FormatModifiedText(time_t t) {
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return "";
    char buf[128];
    // A result of 0 means the text did not fit and the buffer's content is not defined, so an
    // empty text is returned instead.
    if (std::strftime(buf, sizeof buf, "%x %X", &local) == 0) return "";
    return buf;
}

// The original size of a container that ls lists (one with a password), none for any other
// file. The file is opened once for both formats' tests; the flat test stays silent, as
// most files of a folder of layered containers fail it. A file that cannot be opened takes
// the tests by path, which report why.
std::optional<uint64_t> ListedOriginalSize(int folderFd, const std::string& name,
                                           const std::string& path, uint64_t size) {
    // A file that became a pipe since its stat must not block the listing.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Opening by name relative to the folder's descriptor finds the same entry the caller has just
    // looked up there.
    zkplat::File file(folderFd >= 0 ? openat(folderFd, name.c_str(), kFlags)
                                    : open(path.c_str(), kFlags));
    zkafe::ZkFsProbe probe;
    zkafe::LayeredFileInfo layered;
    if (!file.IsOpen()) {
        if (zkafe::ProbeZkFsFile(path.c_str(), &probe) == 1) {
            // A flat container without a password ends the test here: it is not listed, and the
            // layered test is not tried on it.
            return probe.hasPassword ? std::optional(probe.originalSize) : std::nullopt;
        }
        if (!zkafe::GetLayeredFileInfo(path.c_str(), &layered)) return std::nullopt;
    } else if (zkafe::ProbeZkFsFd(file.fd(), size, &probe) == 1) {
        return probe.hasPassword ? std::optional(probe.originalSize) : std::nullopt;
    } else if (!zkafe::GetLayeredFileInfoFd(file.fd(), size, path.c_str(), &layered)) {
        return std::nullopt;
    }
    // Reached from the path branch and the descriptor branch alike. The size is compared first so
    // that RecordHasPassword looks only at a whole record; a container with a shorter one is not
    // listed.
    if (layered.protectionRecordSize < zkafe::kZkikpmRecordSize ||
        !zkafe::RecordHasPassword(layered.protectionRecord)) {
        return std::nullopt;
    }
    return layered.originalSize;
}

// Changes only the ASCII letters A to Z. Other bytes, such as those of accented letters in UTF-8,
// stay as they are, so the order does not depend on the locale.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

int CmdList(Context& ctx, const ParsedArgs& args) {
    if (args.operands.size() != 1) return ctx.Usage("ls needs one FOLDER");
    const std::string& folder = args.operands[0];
    const bool json = args.Has("--json");
    std::error_code ec;
    if (!fs::is_directory(fs::status(folder, ec))) {
        return ctx.Fail(kExitFailure, folder,
                        fs::exists(folder, ec) ? "not a folder" : "No such file or directory");
    }
    EngineSession session(ctx);
    session.LoadServerKey();

    std::vector<ListItem> items;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return ctx.Fail(kExitFailure, folder, ec.message());
    // Entries are looked up from the folder's own descriptor, one name each, rather than
    // walking the whole path twice per file; by path where it cannot be had.
    const zkplat::File folderFile(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int folderFd = folderFile.fd();
    std::vector<std::string> names;
    for (; it != end; it.increment(ec)) {
        if (ec) return ctx.Fail(kExitFailure, folder, ec.message());
        std::string name = it->path().filename().string();
        // A replacement still being made (or left by a killed run) is no container yet.
        if (!zkplat::IsReplacementTemporaryName(name)) names.push_back(std::move(name));
    }
    // One entry: its row, or none when it is not listed.
    const auto look = [&](const std::string& name) -> std::optional<ListItem> {
        const std::string path = (fs::path(folder) / name).string();
        ListItem item;
        item.name = name;
        struct stat st {};
        if ((folderFd >= 0 ? fstatat(folderFd, item.name.c_str(), &st, 0)
                           : stat(path.c_str(), &st)) != 0) {
            return std::nullopt;
        }
        item.isFolder = S_ISDIR(st.st_mode);
        if (!item.isFolder) {
            if (!S_ISREG(st.st_mode)) return std::nullopt;
            // Both formats end in their trailer: a file of another size is neither, and is
            // not opened.
            if (!PassesContainerSizeRule(static_cast<uint64_t>(st.st_size))) return std::nullopt;
            const std::optional<uint64_t> originalSize =
                ListedOriginalSize(folderFd, item.name, path, static_cast<uint64_t>(st.st_size));
            if (!originalSize) return std::nullopt;
            item.originalSize = *originalSize;
            item.size = static_cast<uint64_t>(st.st_size);
        }
        item.type = FormatTypeText(item.name, item.isFolder);
        item.modifiedUnix = st.st_mtime;
        item.modified = FormatModifiedText(st.st_mtime);
        item.sortKey = Lower(item.name);
        return item;
    };
    // A large folder is looked at by a few threads, each taking runs of entries in turn.
    std::vector<std::optional<ListItem>> looked(names.size());
    constexpr size_t kRun = 128;
    const unsigned threads =
        names.size() < 2 * kRun ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    ForEachSideBySide(names.size(), threads, kRun, [&](size_t i) { looked[i] = look(names[i]); });
    for (std::optional<ListItem>& item : looked) {
        if (item) items.push_back(std::move(*item));
    }
    // Folders first, then by name.
    std::sort(items.begin(), items.end(), [](const ListItem& a, const ListItem& b) {
        if (a.isFolder != b.isFolder) return a.isFolder;
        return a.sortKey != b.sortKey ? a.sortKey < b.sortKey : a.name < b.name;
    });

    if (json) {
        ctx.out << "[";
        for (size_t k = 0; k < items.size(); ++k) {
            const ListItem& i = items[k];
            ctx.out << (k ? ",\n " : "") << "{\"name\": " << JsonString(i.name)
                    << ", \"folder\": " << (i.isFolder ? "true" : "false");
            if (i.isFolder) {
                ctx.out << ", \"size\": null, \"size_text\": \"\"";
            } else {
                ctx.out << ", \"size\": " << i.size
                        << ", \"size_text\": " << JsonString(FormatSizeText(i.size));
            }
            ctx.out << ", \"type\": " << JsonString(i.type)
                    << ", \"modified\": " << JsonString(i.modified)
                    << ", \"modified_unix\": " << i.modifiedUnix;
            if (i.isFolder) {
                ctx.out << ", \"original_size\": 0, \"original_size_text\": \"\"}";
            } else {
                ctx.out << ", \"original_size\": " << i.originalSize << ", \"original_size_text\": "
                        << JsonString(FormatSizeText(i.originalSize)) << "}";
            }
        }
        ctx.out << "]\n";
        return kExitOk;
    }

    // A table: Name, Size, Type, Modified, Original Size; sizes right-aligned. Names (and the
    // type, made from the name's extension) are quoted where they hold control characters
    // or bytes that are not UTF-8, so that every file takes one row and no name can send
    // the terminal a command.
    struct Row {
        std::string cells[5];
    };
    std::vector<Row> rows;
    rows.push_back({{"Name", "Size", "Type", "Modified", "Original Size"}});
    for (const auto& i : items) {
        rows.push_back(
            {{QuoteName(i.name), i.isFolder ? "" : FormatSizeText(i.size), QuoteName(i.type),
              i.modified, i.isFolder ? "" : FormatSizeText(i.originalSize)}});
    }
    size_t width[5] = {};
    for (const auto& r : rows) {
        for (int c = 0; c < 5; ++c) width[c] = std::max(width[c], r.cells[c].size());
    }
    const bool rightAligned[5] = {false, true, false, false, true};
    for (const auto& r : rows) {
        std::string line;
        for (int c = 0; c < 5; ++c) {
            const std::string& cell = r.cells[c];
            const std::string pad(width[c] - cell.size(), ' ');
            if (c) line += "  ";
            line += rightAligned[c] ? pad + cell : (c == 4 ? cell : cell + pad);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        ctx.out << line << "\n";
    }
    return kExitOk;
}

}  // namespace vvcli
