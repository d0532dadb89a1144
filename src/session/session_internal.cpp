/*
 * Reads a file in binary chunks, checking the limit as the text grows.
 */
#include "session/session_internal.h"

#include <fstream>

namespace session_detail {

std::string ReadSmallTextFile(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text;
    char buf[4096];
    // The last, partial chunk fails the read, yet gcount still counts its bytes.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        if (text.size() > limit) return {};
    }
    return text;
}

}  // namespace session_detail
