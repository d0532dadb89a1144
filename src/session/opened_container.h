// A container opened once: the descriptor, what one read of its start (and, for a layered
// container, one open of its stream table without its key) tells, and decryption from that
// same descriptor. The format test, the password check, the stream list and the decryption
// of one file then open it once, and all of them see the same file even when its name is
// given to another one meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/interfaces.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "platform/file.h"
#include "platform/streams.h"

// The two container formats. A file that passes the flat format's header test is flat;
// otherwise it is layered when the layered reader opens it.
enum class ContainerFormat { kNone, kFlat, kLayered };

class OpenedContainer {
  public:
    // How a file is tested: kAny tries every file as a layered container; kScan, for a file
    // met while walking a folder, only a regular file whose size fits the containers' size
    // rule (the layered reader looks for its checkpoint backwards from the end of the file,
    // which for a large plain file reads a lot); kFlatOnly, for the window, which recognises
    // flat containers only.
    enum class Test { kAny, kScan, kFlatOnly };

    // Opens path for reading as the readers do (File::OpenRead: never blocking, never through
    // a link below a source folder) and tells its format, with the formats' own messages for
    // a file that is neither. format() is kNone for no container or a file that cannot be
    // opened.
    static OpenedContainer Open(const std::string& path, Test test = Test::kAny);

    OpenedContainer() = default;
    OpenedContainer(OpenedContainer&&) = default;
    OpenedContainer& operator=(OpenedContainer&&) = default;

    ContainerFormat format() const { return format_; }
    const std::string& path() const { return path_; }
    int fd() const { return file_.fd(); }
    uint64_t size() const { return size_; }

    // The key-protection record (empty for a layered container that asked for no key);
    // false when it cannot be read.
    bool ProtectionRecord(std::vector<uint8_t>* out) const;
    // The DT file header; false when it cannot be read.
    bool DtFileHeader(std::vector<uint8_t>* out) const;
    // The plain size the container holds; false when its headers do not tell it.
    bool OriginalSize(uint64_t* out) const;
    // The container's named streams with their stored lengths: of a flat container its
    // extended attributes (each a stream container, the ACI stream included), of a layered
    // one the user's streams of its table with their plain lengths. False when they cannot be
    // read.
    bool NamedStreams(std::vector<zkplat::NamedStream>* out) const;
    // What the layered reader tells of the container without its key (layered only).
    const zkafe::LayeredFileInfo& LayeredInfo() const { return layered_; }
    const zkafe::LayeredTable& LayeredStreamTable() const { return table_; }
    // What the read of a flat container's start gave (flat only).
    const zkafe::ZkFsStart& FlatStart() const { return flat_; }

    // Decrypts the container into target as ZkFsDecryptFile (with password) or
    // LayeredDecryptFile (through the engine's password list) do, from the descriptor.
    bool Decrypt(const std::string& target, const char* password, zkafe::IProgressSink* progress,
                 zkafe::IKeyProvider* provider) const;

  private:
    ContainerFormat format_ = ContainerFormat::kNone;
    std::string path_;
    zkplat::File file_;
    uint64_t size_ = 0;
    zkafe::ZkFsStart flat_;
    zkafe::LayeredFileInfo layered_;
    zkafe::LayeredTable table_;
};
