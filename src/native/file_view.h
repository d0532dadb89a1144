// Positional file access for the layered reader: a read-only file handle, synchronous
// reads at 64-bit offsets, and "views": byte ranges of a file read into private buffers.
// A view is the bytes read, writable in memory without touching the file (the copy-on-write
// view the reader compacts its extent table in). An I/O error is a status, never a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/ntstatus.h"

namespace zknative {

// An open file descriptor, closed with the object.
class NativeFile {
  public:
    NativeFile() = default;
    explicit NativeFile(int fd) : fd_(fd) {}
    ~NativeFile();
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;
    NativeFile(NativeFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    NativeFile& operator=(NativeFile&& other) noexcept;

    // Opens an existing regular file for reading. kStatusFileIsADirectory for a folder,
    // another status for a file that cannot be opened (errno kept in *error when given).
    static NTSTATUS OpenForReading(const std::string& path, NativeFile* out, int* error = nullptr);

    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Close();
    // Gives up the descriptor without closing it (for one the object only borrowed).
    int Release();

  private:
    int fd_ = -1;
};

// ZwReadFile: reads up to length bytes at offset, retrying short reads until length bytes
// are in or the file ends. kStatusEndOfFile when offset is at or beyond the end (nothing
// read); success with *transferred < length when the file ends inside the range.
NTSTATUS NtReadFile(const NativeFile& file, uint64_t offset, void* buffer, uint32_t length,
                    uint32_t* transferred);

// ZwQueryInformationFile (standard information): the end-of-file position.
NTSTATUS NtQueryEndOfFile(const NativeFile& file, uint64_t* endOfFile);

// ZwCreateSection: the file as it is now, for views. It refers to the file, which must
// outlive it.
struct Section {
    const NativeFile* file = nullptr;
    uint64_t size = 0;
};
NTSTATUS NtCreateSection(const NativeFile& file, Section* out);

// Bytes [offset, offset + size) of a section, read into a private buffer.
class View {
  public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    View(View&&) noexcept = default;
    View& operator=(View&&) noexcept = default;

    bool IsMapped() const { return mapped_; }
    uint64_t offset() const { return offset_; }
    size_t size() const { return bytes_.size(); }
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    // Releases the bytes (ZwUnmapViewOfSection).
    void Unmap();
    // Keeps only the first size bytes (never grows).
    void Truncate(size_t size);

  private:
    friend NTSTATUS NtMapViewOfSection(const Section&, uint64_t, uint64_t, View*);
    friend NTSTATUS NtMapViewFromBytes(const Section&, uint64_t, std::span<const uint8_t>, View*);
    std::vector<uint8_t> bytes_;
    uint64_t offset_ = 0;
    bool mapped_ = false;
};

// ZwMapViewOfSection: kStatusInvalidViewSize when the range does not lie inside the
// section (nothing is allocated then), kStatusInPageError when the file cannot be read
// (the status a fault on a mapped page would carry), kStatusInsufficientResources when
// memory runs out. Any earlier content of *out is released first.
NTSTATUS NtMapViewOfSection(const Section& section, uint64_t offset, uint64_t size, View* out);

// The view NtMapViewOfSection gives of [offset, offset + bytes.size()), made from those
// bytes of the section's file read already: no read. The same range checks and statuses
// (kStatusInvalidViewSize, kStatusInvalidHandle, kStatusInsufficientResources); any earlier
// content of *out is released first.
NTSTATUS NtMapViewFromBytes(const Section& section, uint64_t offset, std::span<const uint8_t> bytes,
                            View* out);

// RtlDosPathNameToNtPathName_U: the absolute, lexically normal form of a path; false for
// an empty path or one with a NUL character.
bool FullPathName(std::string_view path, std::string* out);

}  // namespace zknative
