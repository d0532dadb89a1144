// Encrypting a file into a layered container (the decrypt side is in entry_read.cpp).
#include "layered/entry.h"

#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/replace.h"
#include "layered/writer.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/winerror.h"

namespace zkafe {

namespace {

// The DT file header of a new container, cleared when it goes away.
struct DtHeaderBuffer {
    std::vector<uint8_t> bytes;
    ~DtHeaderBuffer() { zkplat::SecureZero(bytes.data(), bytes.size()); }
};

int EncryptChecked(const char* source, const char* target, const char* password,
                   const char* accountId, IProgressSink* progress, IKeyProvider* provider) {
    // The writer recovers the new content key through the key provider, which finds it
    // through the password list.
    if (password != nullptr) AddPassword(password);

    DtHeaderBuffer header;
    const bool withAccount = accountId != nullptr && *accountId != '\0';
    const uint32_t status = withAccount
                                ? CreateAccessDtFileHeader(password, accountId, 16, &header.bytes)
                                : CreateDtFileHeader(password, &header.bytes);
    if (status != 0 || header.bytes.empty() ||
        header.bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return 0;
    }

    // Written beside the target and moved over it only when complete, so that a failure
    // or a cancellation leaves the target as it was.
    const std::string temporary = TemporaryFor(target);
    bool ok = false;
    try {
        ok = _EncryptFile(source, temporary.c_str(), header.bytes.data(),
                          static_cast<uint32_t>(header.bytes.size()), progress, provider);
        zkplat::File written;
        if (ok && !CompleteReplacement(written, temporary, target, "LayeredEncryptFile")) {
            ReportError("[LayeredEncryptFile]* Cannot move %s to %s. Error %d", temporary, target,
                        zkplat::GetLastError());
            ok = false;
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) zkplat::RemoveFileIfPresent(temporary);
    return ok ? 1 : 0;
}

}  // namespace

int LayeredEncryptFile(const char* source, const char* target, const char* password,
                       const char* accountId, IProgressSink* progress, IKeyProvider* provider) {
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return 0;
    try {
        return EncryptChecked(source, target, password, accountId, progress, provider);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace zkafe
