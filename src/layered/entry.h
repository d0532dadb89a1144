// The engine's file operations for the layered container: the start-up registration of the
// transformation library with the layered reader, encrypt, decrypt, re-encrypt, file
// information and the format probe. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/header.h"
#include "engine/interfaces.h"

namespace zkafe {

// Registers the engine's transformation library with the layered reader; the reader's
// status, 0 when registered.
uint32_t Initialize();

// Encrypts source into a new layered container at target: 1 on success, 0 on failure.
// With a password it is added to the engine's password list first, so that the writer can
// recover the new content key. The container is written into a temporary beside the target
// and renamed into place only when complete: a failure or cancellation leaves the target
// as it was and no temporary behind.
int LayeredEncryptFile(const char* source, const char* target, const char* password,
                       const char* accountId, IProgressSink* progress, IKeyProvider* provider);

// Decrypts a layered container into target, its user streams into same-named streams.
bool LayeredDecryptFile(const char* container, const char* target, IProgressSink* progress,
                        IKeyProvider* provider, bool shareForWriting);

// Writes plain into a new container under the existing container's DT file header and
// replaces the container with it.
bool LayeredReEncryptFile(const char* plainSource, const char* container, IProgressSink* progress,
                          IKeyProvider* provider);

// What GetLayeredFileInfo hands out. The three record sizes are 0 when the container asked
// for no key (a pass-through file).
struct LayeredFileInfo {
    uint8_t keyRecord[kKeyRecordSize] = {};
    uint32_t keyRecordSize = 0;
    uint8_t pkRecord[kPkRecordSize] = {};
    uint32_t pkRecordSize = 0;
    uint8_t protectionRecord[kZkikpmRecordSize] = {};
    uint32_t protectionRecordSize = 0;
    std::vector<uint8_t> dtFileHeader;  // owned copy of the container's DT file header
    uint64_t originalSize = 0;          // source size recorded in the checkpoint, 0 if none
};

bool GetLayeredFileInfo(const char* path, LayeredFileInfo* out);
// The same for a regular file the caller opened for reading already (fd, left open) and
// whose length it has just learnt from a stat (fileSize), named by path in the messages: the
// same answer, information and messages as GetLayeredFileInfo(path) gives for that file,
// without opening it again.
bool GetLayeredFileInfoFd(int fd, uint64_t fileSize, const char* path, LayeredFileInfo* out);

// What a layered container's stream table tells besides its key: the number of entries
// (the format's own streams included), where the checkpoint lies, and the user's named
// streams with their lengths (streamsRead: every one of them could be opened).
struct LayeredStream {
    std::string name;  // without its leading colon
    int64_t size = 0;
};
struct LayeredTable {
    uint32_t streamCount = 0;
    uint64_t checkpointOffset = 0;
    bool streamsRead = false;
    std::vector<LayeredStream> streams;
};
// GetLayeredFileInfoFd that also fills *table (may be null) from the same open.
bool GetLayeredFileInfoFd(int fd, uint64_t fileSize, const char* path, LayeredFileInfo* out,
                          LayeredTable* table);
// LayeredDecryptFile of the container the caller opened for reading (fd, left open) and
// whose length it has just learnt (fileSize): the same output, result and messages, read
// through that descriptor.
bool LayeredDecryptFd(int fd, uint64_t fileSize, const char* container, const char* target,
                      IProgressSink* progress, IKeyProvider* provider);

// Answers false for every path: the session recognises flat containers only.
bool IsLayeredFile(const char* path, bool* hasPassword, void* reserved);

}  // namespace zkafe
