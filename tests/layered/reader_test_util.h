// Test kit for the layered reader: a container builder that lays a container out byte for
// byte (pass-through data, so the stored bytes are the plaintext padded with 0x45) with hooks
// that change the tables or the checkpoint before their checksums are taken, to make damaged
// and forged containers; the temporary folder and file and byte helpers are the shared ones.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "layered/format.h"
#include "support/bytes.h"
#include "support/file_bytes.h"
#include "support/temp_folder.h"

namespace zkafe::lfs::testkit {

using ::zkafe::test::Bytes;
using ::zkafe::test::Exists;
using ::zkafe::test::RandomBytes;
using ::zkafe::test::ReadFile;
using ::zkafe::test::SetLe16;
using ::zkafe::test::SetLe32;
using ::zkafe::test::SetLe64;
using ::zkafe::test::TempFolder;
using ::zkafe::test::WriteFile;

// A pass-through DT file header: "ZKFH" and a version 2 cipher header with algorithm
// code 3 (no key, data stored as it is).
inline Bytes PassThroughDtHeader() {
    // The inner header starts at offset 4, right behind the first magic, so each field below is
    // written at 4 plus its offset in that header.
    Bytes h(960, 0);
    std::memcpy(h.data(), "ZKFH", 4);
    std::memcpy(h.data() + 4, "AFCH", 4);
    SetLe16(h.data() + 4 + 4, 2);    // version
    SetLe16(h.data() + 4 + 8, 3);    // algorithm code: pass-through
    // 2^12 is 4096, the same unit to which BuildContainer pads each stored chunk; change both
    // together.
    SetLe16(h.data() + 4 + 14, 12);  // unit exponent
    return h;
}

// One stream to store. The data is cut into pieces of chunkSize and each piece gets its own
// extent, so chunkSize must not be 0 when there is data. A chunkSize that is not a multiple of
// 4096 puts padding inside the stream and not just at its end.
struct BuildStream {
    std::u16string name;  // "" or ":NAME"
    Bytes data;
    uint32_t chunkSize = 4096;
};

struct BuildOptions {
    // The file header stream records this header's full size, but copies at most
    // kDtFileHeaderFieldSize bytes of it.
    Bytes dtHeader = PassThroughDtHeader();
    // Above 2, a large extent table also gets continuation records between its pieces; at 2 or
    // below it gets just the one in front.
    uint16_t subversion = 3;
    // Goes into the checkpoint as given; it is not computed from the data streams.
    uint64_t sourceFileSize = 0;
    // A first stream table entry ":lead" of that many reserve extents ahead of the data
    // streams' extents (makes large extent tables cheaply).
    uint32_t leadingExtents = 0;
    // Extra stream table entries without extents (makes large stream tables).
    uint32_t paddingStreams = 0;
    // Runs once all entries exist and before table sizes, checksums and the stream count are
    // taken, so those match the edited tables. The extent counts inside the entries are not
    // recomputed.
    std::function<void(std::vector<StreamTableEntry>&, std::vector<Extent>&)> editTables;
    // Runs after the regions are filled in and just before the record is serialized, so it can
    // override any value set by the builder.
    std::function<void(CheckpointRecord&)> editCheckpoint;
};

// The finished container and where its parts lie. Offsets count from the start of bytes. The table
// lengths leave out continuation records, so a large extent table can span more of the file than
// extentTableLength says.
struct Built {
    Bytes bytes;
    uint64_t streamTableOffset = 0;
    uint64_t extentTableOffset = 0;
    uint64_t checkpointOffset = 0;
    uint32_t streamTableLength = 0;
    uint32_t extentTableLength = 0;
    uint64_t extentCount = 0;
};

// Drops the leading colon, so ":NAME" gives "NAME" for the names of the per-stream header streams;
// the unnamed main stream gives an empty suffix.
inline std::u16string Suffix(const std::u16string& name) {
    return name.empty() ? name : name.substr(1);
}

// Stream contents are appended to the file while entries and extents gather in memory; the tables,
// checkpoint and trailer follow. All extents share one flat list and an entry notes only where its
// run begins, so a stream must receive all its extents before the next addStream call.
inline Built BuildContainer(const std::vector<BuildStream>& dataStreams,
                            const BuildOptions& options = {}) {
    Built out;
    Bytes& file = out.bytes;
    file.assign(kLeadingZeroBytes, 0);
    std::vector<StreamTableEntry> streams;
    std::vector<Extent> extents;
    struct Lengths {
        uint64_t data = 0, allocated = 0;
    };
    // Indexed like dataStreams, not like streams, which may also hold the ":lead" entry. The
    // header streams written later read their sizes from here.
    std::vector<Lengths> lengths;

    auto addStream = [&](const std::u16string& name) {
        StreamTableEntry e;
        // A byte offset into the extent table, not an index: a stream that starts after 10 extents
        // gets 10 * kExtentSize.
        e.firstExtentOffset = extents.size() * kExtentSize;
        e.SetName(name);
        streams.push_back(e);
        return streams.size() - 1;
    };
    auto addExtent = [&](size_t index, const Extent& extent, bool isData) {
        extents.push_back(extent);
        streams[index].totalExtentCount++;
        // Reserve extents raise only the total count; sparse extents count as data.
        if (isData) streams[index].dataExtentCount++;
    };
    auto store = [&](size_t index, uint64_t streamOffset, const uint8_t* data, uint32_t n) {
        // The extent must be added before the bytes, because file.size() is still the position
        // where they will land.
        addExtent(index, {streamOffset, file.size(), n, n}, true);
        file.insert(file.end(), data, data + n);
    };
    auto reserve = [&](size_t index) {
        for (uint32_t i = 0; i < kReserveExtents; ++i) addExtent(index, Extent{}, false);
    };

    if (options.leadingExtents) {
        const size_t index = addStream(u":lead");
        for (uint32_t k = 0; k < options.leadingExtents; ++k) addExtent(index, Extent{}, false);
    }
    for (size_t s = 0; s < dataStreams.size(); ++s) {
        const BuildStream& src = dataStreams[s];
        const size_t index = addStream(src.name);
        Lengths l;
        uint64_t streamOffset = 0;
        for (size_t at = 0; at < src.data.size(); at += src.chunkSize) {
            const size_t n = std::min<size_t>(src.chunkSize, src.data.size() - at);
            // Rounds up to whole 4096-byte units: 1 gives 4096, 4096 stays 4096 and 4097 gives
            // 8192.
            const uint32_t m = static_cast<uint32_t>((n + 4095) / 4096 * 4096);
            Bytes unit(m, 0x45);
            std::memcpy(unit.data(), src.data.data() + at, n);
            store(index, streamOffset, unit.data(), m);
            // Advances by the padded size, so stream offsets stay on unit boundaries; only l.data
            // keeps the true length.
            streamOffset += m;
            l.data += n;
            l.allocated += m;
        }
        // The loop above adds nothing for empty data, so a zero-length sparse extent gives the
        // stream one data extent without storing a byte.
        if (src.data.empty()) addExtent(index, {0, kSparseExtent, 0, 0}, true);
        reserve(index);
        lengths.push_back(l);
    }
    for (size_t s = 0; s < dataStreams.size(); ++s) {
        const size_t index = addStream(u":ZK__DS_BLOCK_HDR_" + Suffix(dataStreams[s].name));
        // Describes the allocated length with sparse extents of at most kMaxSparseExtentLength
        // each. An empty stream has nothing allocated and gets only its reserve extents.
        for (uint64_t at = 0; at < lengths[s].allocated; at += kMaxSparseExtentLength) {
            const uint64_t n =
                std::min<uint64_t>(kMaxSparseExtentLength, lengths[s].allocated - at);
            addExtent(index, {at, kSparseExtent, static_cast<uint32_t>(n), 0}, true);
        }
        reserve(index);
    }
    {
        const size_t index = addStream(u":ZK__DS_FILE_HDR");
        Bytes ds(kDsFileHeaderSize, 0), dmk(kDmkFileHeaderSize, 0), dt(kDtFileHeaderFieldSize, 0);
        SetLe32(ds.data(), kDsFileHeaderMagic);
        SetLe32(ds.data() + 4, 1);
        SetLe32(ds.data() + 8, 2);
        SetLe32(ds.data() + 12, static_cast<uint32_t>(options.dtHeader.size()));
        for (size_t i = 0; i < 16; ++i) ds[0x20 + i] = static_cast<uint8_t>(0xF0 + i);
        std::memcpy(dt.data(), options.dtHeader.data(),
                    std::min<size_t>(dt.size(), options.dtHeader.size()));
        store(index, 0, ds.data(), kDsFileHeaderSize);
        // The stream offsets 2048 and 3072 are literals and have to stay in step with the header
        // size constants, or the three parts no longer adjoin.
        store(index, 2048, dmk.data(), kDmkFileHeaderSize);
        store(index, 3072, dt.data(), kDtFileHeaderFieldSize);
        reserve(index);
    }
    for (size_t s = 0; s < dataStreams.size(); ++s) {
        const size_t index = addStream(u":ZK__DS_STREAM_HDR_" + Suffix(dataStreams[s].name));
        Bytes sh(kDsStreamHeaderSize, 0), zero(1024, 0);
        SetLe32(sh.data(), kDsStreamHeaderMagic);
        SetLe32(sh.data() + 4, 1);
        SetLe32(sh.data() + 8, 2);
        // Gives each stream its own 16 bytes, 0x00 to 0x0F for the first and 0x10 to 0x1F for the
        // second; the values repeat from the 17th stream on.
        for (size_t i = 0; i < 16; ++i) sh[0x0C + i] = static_cast<uint8_t>(s * 16 + i);
        // With 5000 bytes in default chunks, the two data lengths are 5000 and the allocated
        // length is 8192.
        SetLe64(sh.data() + 0x20, lengths[s].data);
        SetLe64(sh.data() + 0x28, lengths[s].data);
        SetLe64(sh.data() + 0x30, lengths[s].allocated);
        store(index, 0, sh.data(), kDsStreamHeaderSize);
        store(index, 2048, zero.data(), 1024);
        store(index, 3072, zero.data(), 1024);
        reserve(index);
    }
    for (uint32_t p = 0; p < options.paddingStreams; ++p) {
        // The letter cycles through a to z, so names repeat from the 27th padding stream on.
        addStream(u":pad" + std::u16string(1, static_cast<char16_t>(u'a' + p % 26)));
    }
    if (options.editTables) options.editTables(streams, extents);

    auto align = [&] { file.resize(file.size() + AlignmentPadding(file.size()), 0); };
    Bytes streamTable(streams.size() * kStreamEntrySize);
    for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].Serialize(streamTable.data() + i * kStreamEntrySize);
    }
    Bytes extentTable(extents.size() * kExtentSize);
    for (size_t i = 0; i < extents.size(); ++i) {
        extents[i].Serialize(extentTable.data() + i * kExtentSize);
    }
    CheckpointRecord c;
    c.subversion = options.subversion;
    c.streamCount = static_cast<uint32_t>(streams.size());
    c.sourceFileSize = options.sourceFileSize;
    align();
    // Region 1 is the stream table, region 2 the extent table and region 0 the checkpoint itself.
    // The offset is read after align, which may have moved the end of the file.
    c.regions[1] = {file.size(), streamTable.size(),
                    LfsCrc32(streamTable.data(), streamTable.size()), 0};
    out.streamTableOffset = file.size();
    file.insert(file.end(), streamTable.begin(), streamTable.end());
    align();
    uint8_t continuation[kRecordSize];
    SerializeContinuationRecord(out.streamTableOffset, continuation);
    // Only tables that together reach kTablePieceSize get continuation records; smaller containers
    // have the extent table straight after the aligned stream table.
    const bool interleave = streamTable.size() + extentTable.size() >= kTablePieceSize;
    if (interleave) {
        file.insert(file.end(), continuation, continuation + kRecordSize);
        align();
    }
    // Length and checksum cover the bare table, without the continuation records placed between
    // its pieces, so a reader has to skip those before checking.
    c.regions[2] = {file.size(), extentTable.size(),
                    LfsCrc32(extentTable.data(), extentTable.size()), 0};
    out.extentTableOffset = file.size();
    for (size_t at = 0; at < extentTable.size();) {
        const size_t n = std::min<size_t>(kTablePieceSize, extentTable.size() - at);
        file.insert(file.end(), extentTable.begin() + at, extentTable.begin() + at + n);
        at += n;
        // No record follows the last piece: a table of two and a half pieces gets one after the
        // first and one after the second.
        if (at < extentTable.size() && interleave && options.subversion > 2) {
            file.insert(file.end(), continuation, continuation + kRecordSize);
        }
    }
    align();
    c.regions[0] = {file.size(), kRecordSize, 0, 0};
    out.checkpointOffset = file.size();
    if (options.editCheckpoint) options.editCheckpoint(c);
    uint8_t record[kRecordSize];
    c.Serialize(record);
    file.insert(file.end(), record, record + kRecordSize);
    file.insert(file.end(), kTrailer, kTrailer + sizeof kTrailer);
    out.streamTableLength = static_cast<uint32_t>(streamTable.size());
    out.extentTableLength = static_cast<uint32_t>(extentTable.size());
    out.extentCount = extents.size();
    return out;
}

}  // namespace zkafe::lfs::testkit
