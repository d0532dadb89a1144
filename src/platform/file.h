// Files as the engine uses them: an owned descriptor with positional and sequential reads
// and writes that report Win32 error codes through the thread's last error, the DOS
// attribute bits a file shows, and the durable replacement of a file by a finished new one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zkplat {

// Attribute bits in their Windows values.
constexpr uint32_t kFileAttributeReadOnly = 0x01;
constexpr uint32_t kFileAttributeHidden = 0x02;
constexpr uint32_t kFileAttributeSystem = 0x04;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeArchive = 0x20;
constexpr uint32_t kFileAttributeDevice = 0x40;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kFileAttributeEncrypted = 0x4000;

// An open file descriptor, closed when the object goes away. Every failing call returns
// false (or -1) with the Win32 code of its errno as the thread's last error.
class File {
  public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    ~File();
    File(File&& other) noexcept : fd_(other.Release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing file (or folder) for reading.
    bool OpenRead(const std::string& path);
    // Creates a new file for writing relative to its held folder (CreateOutputFile in
    // replace.h). An existing regular file or symlink of that name is removed first; the new
    // file is made exclusively and never through a symlink.
    bool CreateReplacing(const std::string& path, mode_t mode = 0666);

    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int Release();
    // Closes the descriptor; false when the close reports an error (data may be lost).
    bool Close();

    // Reads up to `length` bytes at `offset`; *got is less than `length` only at the end
    // of the file.
    bool ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got) const;
    // Writes all `length` bytes at `offset`.
    bool WriteAt(uint64_t offset, const void* data, size_t length) const;
    // The same at the file position, which they advance.
    bool Read(void* buffer, size_t length, size_t* got);
    bool Write(const void* data, size_t length);
    bool Seek(uint64_t offset);
    bool Position(uint64_t* offset) const;

    bool Size(uint64_t* size) const;
    bool Sync() const;

  private:
    int fd_ = -1;
};

// The size of the file at a path.
bool GetFileSizeByPath(const std::string& path, uint64_t* size);

// The DOS attribute bits of an open file whose name (last path component, for the leading
// dot of hidden files) is given: native on vfat and NTFS volumes, mapped elsewhere.
bool GetFileAttributesOf(int fd, std::string_view name, uint32_t* attributes);
// The same for an open file whose status the caller has just read (stx, with at least
// STATX_BASIC_STATS) and whose file system's type (statfs f_type) it knows: a folder listing
// learns the type once for all the files of its folder's device. Volumes that keep the bits
// natively are still asked, per file.
bool GetFileAttributesOfStatx(int fd, std::string_view name, const struct statx& stx,
                              unsigned long fileSystemType, uint32_t* attributes);
bool GetFileAttributesByPath(const std::string& path, uint32_t* attributes);

// Restores the READONLY, HIDDEN, SYSTEM and ARCHIVE bits on an open file: natively where
// the volume keeps them; elsewhere READONLY clears the write bits (and its absence gives the
// owner write back), and the other bits have no form (a name is never changed).
bool SetFileAttributesOf(int fd, uint32_t attributes);

// Flushes a folder (its entries: creations, renames, removals); a file system that cannot
// flush a folder on its own counts as done.
bool SyncFolder(const std::string& folder);
// SyncFolder of the folder that holds a path.
bool SyncFolderOf(const std::string& path);

// A folder held open by its descriptor. Another user who may write in a folder can swap
// any name in it for a link at any moment, so everything made below a target folder is
// made relative to a held descriptor, never through a path again.
class HeldFolder {
  public:
    // Opens the folder at path; links on the way are followed (they are the user's own
    // path). Null with the last error set when it is no folder or cannot be opened.
    static std::shared_ptr<const HeldFolder> Open(const std::string& path);
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    int fd() const { return fd_; }
    // The path it was reached by: for messages and to match targets, never to open it.
    const std::string& path() const { return path_; }
    dev_t device() const { return device_; }

  private:
    friend std::shared_ptr<const HeldFolder> OpenFolderBelow(
        const std::shared_ptr<const HeldFolder>&, std::string_view, bool, struct FolderWalkFailure*,
        mode_t);
    HeldFolder(int fd, std::string path, dev_t device);
    int fd_;
    std::string path_;
    dev_t device_;
};

// Why a folder below a held folder could not be used.
struct FolderWalkFailure {
    enum class Kind { kNone, kLink, kNotFolder, kError };
    Kind kind = Kind::kNone;
    std::string name;    // the component that failed
    uint32_t error = 0;  // Win32 code for kError
};

// Opens the folder `relative` ('/'-separated, no "." or ".." components) below base without
// following a link anywhere below base: with openat2 (RESOLVE_NO_SYMLINKS|RESOLVE_BENEATH)
// where the kernel has it, else, and to make missing folders (mkdirat, with create), one
// component at a time with openat(O_DIRECTORY|O_NOFOLLOW). An empty relative gives base.
// Null with *failure filled when a component is a link, is no folder, or cannot be made
// or opened.
// Folders made have the given mode (less the umask).
std::shared_ptr<const HeldFolder> OpenFolderBelow(const std::shared_ptr<const HeldFolder>& base,
                                                  std::string_view relative, bool create,
                                                  FolderWalkFailure* failure, mode_t mode = 0777);
// The part of path below the folder root ("" for root itself, trailing slashes aside);
// nullopt when path does not lie below root.
std::optional<std::string> PathBelow(const std::string& root, const std::string& path);
// Words for a failure: "a link stands where the folder Reports should be".
std::string FolderWalkFailureText(const FolderWalkFailure& failure);
// The folders the user chose as sources, held open while an operation lives (process-wide).
// A file strictly below one of them is opened by File::OpenRead relative to the innermost
// such folder without following any link (openat2, or the per-component walk), so that a
// link someone put into a chosen tree is never read through.
class SourceFolders {
  public:
    SourceFolders();
    ~SourceFolders();
    SourceFolders(const SourceFolders&) = delete;
    SourceFolders& operator=(const SourceFolders&) = delete;
    void Hold(std::shared_ptr<const HeldFolder> folder);

  private:
    friend bool OpenBelowSourceFolder(const std::string& path, int flags, int* fd);
    std::vector<std::shared_ptr<const HeldFolder>> folders_;
};
// Opens path with flags relative to its source folder; false when no source folder holds
// it (then *fd is untouched), else true with *fd the descriptor or -1 with errno.
bool OpenBelowSourceFolder(const std::string& path, int flags, int* fd);

// Whether this kernel resolves with openat2 (false: every walk goes component by component).
bool KernelHasOpenat2();

// Removes a file (not a folder); true also when there was none.
bool RemoveFileIfPresent(const std::string& path);

// The folder part of a path ("." for a bare name) and the last component.
std::string FolderOf(const std::string& path);
std::string_view NameOf(std::string_view path);

}  // namespace zkplat
