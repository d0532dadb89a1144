#include "app/drive.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

fs::path Canonical(const std::string& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec) absolute = fs::path(path);
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) resolved = absolute.lexically_normal();
    // A trailing separator would make "/a/b/" and "/a/b" differ.
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

}  // namespace

std::string CanonicalDriveRoot(const std::string& root) {
    if (root.empty()) return {};
    return Canonical(root).string();
}

std::string DriveTag(const std::string& root) {
    const std::string canonical = CanonicalDriveRoot(root);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(canonical.data(), canonical.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1 ||
        length < 4) {
        // SHA-256 is always present in OpenSSL 3's default provider; without it every
        // drive shares one tag rather than getting none.
        return "00000000";
    }
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", digest[0], digest[1], digest[2],
                  digest[3]);
    return text;
}

bool IsOnDrive(const std::string& path, const std::string& root) {
    if (path.empty() || root.empty()) return false;
    const fs::path p = Canonical(path);
    const fs::path r = Canonical(root);
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        // An empty last element stands for a trailing separator and matches anything.
        if (ri->empty()) continue;
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

namespace {

// The volume monitor's "mount-pre-unmount" handler.
void OnMountPreUnmount(GVolumeMonitor*, GMount* mount, gpointer watch) {
    GFile* root = g_mount_get_root(mount);
    char* path = root != nullptr ? g_file_get_path(root) : nullptr;
    if (path != nullptr) static_cast<DrivePreUnmountWatch*>(watch)->OnPreUnmount(path);
    g_free(path);
    if (root != nullptr) g_object_unref(root);
}

}  // namespace

DrivePreUnmountWatch::DrivePreUnmountWatch(std::string mountPoint, Query query)
    : mountPoint_(CanonicalDriveRoot(mountPoint)), query_(std::move(query)) {
    fd_ = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    GVolumeMonitor* monitor = g_volume_monitor_get();
    monitor_ = monitor;
    handler_ = g_signal_connect(monitor, "mount-pre-unmount", G_CALLBACK(OnMountPreUnmount), this);
}

DrivePreUnmountWatch::~DrivePreUnmountWatch() {
    if (monitor_ != nullptr) {
        g_signal_handler_disconnect(monitor_, handler_);
        g_object_unref(monitor_);
    }
    if (fd_ >= 0) ::close(fd_);
}

void DrivePreUnmountWatch::OnPreUnmount(const std::string& root) {
    if (CanonicalDriveRoot(root) == mountPoint_ && query_) query_(mountPoint_);
}
