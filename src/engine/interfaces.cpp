// The content key blob as key providers exchange it.
#include "engine/interfaces.h"

#include <cstring>

#include "engine/key_bytes.h"

namespace zkafe {

void AfeKeyBlob::Serialize(uint8_t out[70]) const {
    keybytes::Put16(out, blobSize);
    keybytes::Put32(out + 2, keyLength);
    std::memcpy(out + 6, key, sizeof key);
}

AfeKeyBlob AfeKeyBlob::Parse(const uint8_t in[70]) {
    AfeKeyBlob blob;
    blob.blobSize = keybytes::Get16(in);
    blob.keyLength = keybytes::Get32(in + 2);
    std::memcpy(blob.key, in + 6, sizeof blob.key);
    return blob;
}

}  // namespace zkafe
