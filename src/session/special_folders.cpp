#include "session/special_folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "session/session_internal.h"

using namespace session_detail;

namespace {

// The value of NAME in a user-dirs.dirs text: NAME="$HOME/..." or NAME="/absolute", the
// last assignment winning; empty when missing or of another form.
std::string UserDirFromText(std::string_view text, std::string_view name, const std::string& home) {
    std::string result;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (!line.starts_with(name) || line.size() <= name.size() + 1 || line[name.size()] != '=' ||
            line[name.size() + 1] != '"') {
            continue;
        }
        line.remove_prefix(name.size() + 2);
        std::string value;
        bool closed = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value.push_back(line[++i]);
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(line[i]);
            }
        }
        if (!closed) continue;
        std::string path;
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            if (home.empty()) continue;
            path = home + value.substr(5);
        } else if (value.starts_with("/")) {
            path = value;
        } else {
            continue;
        }
        result = StripTrailingSlashes(path);
    }
    return result;
}

std::string UserDir(std::string_view name, std::string_view fallback) {
    const std::string home = HomeFolder();
    std::string config;
    const char* xdg = ::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else if (!home.empty()) {
        config = home + "/.config";
    }
    if (!config.empty()) {
        const std::string text = ReadSmallTextFile(JoinPath(config, "user-dirs.dirs"), 65536);
        std::string dir = UserDirFromText(text, name, home);
        if (!dir.empty()) return dir;
    }
    return home.empty() ? std::string() : JoinPath(home, fallback);
}

bool MatchesSpecialName(std::string_view text, std::string_view name) {
    const size_t n = std::min(text.size(), name.size());
    return text.substr(0, n) == name.substr(0, n);
}

}  // namespace

bool IsDesktopName(std::string_view text) {
    return MatchesSpecialName(text, "Desktop");
}

bool IsMyComputerName(std::string_view text) {
    return MatchesSpecialName(text, "My Computer");
}

bool IsMyDocumentsName(std::string_view text) {
    return MatchesSpecialName(text, "My Documents");
}

std::string HomeFolder() {
    try {
        const char* env = ::getenv("HOME");
        if (env != nullptr && env[0] != '\0') return StripTrailingSlashes(env);
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        struct passwd pw {};
        struct passwd* result = nullptr;
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 &&
            result != nullptr && result->pw_dir != nullptr) {
            return StripTrailingSlashes(result->pw_dir);
        }
    } catch (...) {
    }
    return {};
}

std::string DesktopFolder() {
    try {
        return UserDir("XDG_DESKTOP_DIR", "Desktop");
    } catch (...) {
        return {};
    }
}

std::string DocumentsFolder() {
    try {
        return UserDir("XDG_DOCUMENTS_DIR", "Documents");
    } catch (...) {
        return {};
    }
}

bool ResolveSpecialFolder(std::string* path) {
    if (path == nullptr) return false;
    std::string resolved;
    if (IsDesktopName(*path)) {
        resolved = DesktopFolder();
    } else if (IsMyDocumentsName(*path)) {
        resolved = DocumentsFolder();
    } else {
        return true;
    }
    if (resolved.empty()) return false;
    *path = std::move(resolved);
    return true;
}

bool GetSpecialFolderInfo(int folderId, SpecialFolderInfo* out) {
    if (out == nullptr) return false;
    try {
        switch (folderId) {
            case kCsidlDesktop:
                *out = {DesktopFolder(), "user-desktop", "Desktop"};
                return true;
            case kCsidlPersonal:
                *out = {DocumentsFolder(), "folder-documents", "My Documents"};
                return true;
            case kCsidlDrives:
                *out = {std::string(), "computer", "My Computer"};
                return true;
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}
