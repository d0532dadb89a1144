#include "app/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

namespace {

// The request: this line, then the token; the first instance answers one byte when done.
constexpr char kRequestPrefix[] = "VEVarari-raise\n";
constexpr size_t kRequestPrefixSize = sizeof kRequestPrefix - 1;
constexpr char kAcknowledge = '1';
// How long either side waits for the other during one request.
constexpr int kRequestTimeoutMs = 2000;
// A name that is bound but not yet listened on (a first instance starting at the same
// moment) is tried again this often before it counts as held.
constexpr int kConnectAttempts = 20;
constexpr auto kConnectRetryDelay = std::chrono::milliseconds(25);

// The abstract address of name: a leading NUL, then the name without terminator.
bool AbstractAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
    *address = {};
    address->sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 > sizeof address->sun_path) return false;
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

bool PeerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return size == sizeof credentials && credentials.uid == ::geteuid();
}

void SetTimeouts(int fd, int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A token is forwarded only when it is printable ASCII; anything else is dropped.
std::string CleanToken(std::string token) {
    if (token.size() > SingleInstance::kMaxToken) token.resize(SingleInstance::kMaxToken);
    for (const char c : token) {
        if (c < 0x20 || c > 0x7E) return {};
    }
    return token;
}

enum class SendResult { kDelivered, kNoListener, kForeign };

// Connects to name and sends the raise request.
SendResult SendRaise(const std::string& name, const std::string& token) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!AbstractAddress(name, &address, &length)) return SendResult::kForeign;
    zkplat::File socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen()) return SendResult::kForeign;
    SetTimeouts(socket.fd(), kRequestTimeoutMs);
    int rc;
    do {
        rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return errno == ECONNREFUSED || errno == ENOENT ? SendResult::kNoListener
                                                        : SendResult::kForeign;
    }
    // The token goes only to an instance of this user.
    if (!PeerIsSameUser(socket.fd())) return SendResult::kForeign;
    std::string request(kRequestPrefix, kRequestPrefixSize);
    request += CleanToken(token);
    if (!WriteAll(socket.fd(), request.data(), request.size())) return SendResult::kForeign;
    ::shutdown(socket.fd(), SHUT_WR);
    char answer = 0;
    ssize_t n;
    do {
        n = ::recv(socket.fd(), &answer, 1, 0);
    } while (n < 0 && errno == EINTR);
    // An instance that took the request but could not answer in time still holds the name.
    return SendResult::kDelivered;
}

}  // namespace

std::string SingleInstance::NameFor(uid_t uid, const std::string& driveTag) {
    return "VEVarari-" + std::to_string(uid) + "-" + driveTag;
}

std::string SingleInstance::ActivationTokenFromEnvironment() {
    for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

SingleInstance::Role SingleInstance::Acquire(const std::string& name, const std::string& token,
                                             RaiseHandler handler,
                                             std::unique_ptr<SingleInstance>* first) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!AbstractAddress(name, &address, &length)) return Role::kForeign;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        zkplat::File listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener.IsOpen()) return Role::kForeign;
        if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            if (::listen(listener.fd(), 8) != 0) return Role::kForeign;
            zkplat::File wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake.IsOpen()) return Role::kForeign;
            std::unique_ptr<SingleInstance> instance(
                new SingleInstance(name, listener.Release(), wake.Release(), std::move(handler)));
            try {
                instance->thread_ = std::thread([raw = instance.get()] { raw->AcceptLoop(); });
            } catch (...) {
                return Role::kForeign;
            }
            if (first) *first = std::move(instance);
            return Role::kFirst;
        }
        if (errno != EADDRINUSE) return Role::kForeign;
        switch (SendRaise(name, token)) {
            case SendResult::kDelivered:
                return Role::kSecond;
            case SendResult::kForeign:
                return Role::kForeign;
            case SendResult::kNoListener:
                // Bound but not listening yet, or just closed: try both again.
                std::this_thread::sleep_for(kConnectRetryDelay);
                break;
        }
    }
    // Held all along by a socket that never listened: someone else's, not an instance.
    return Role::kForeign;
}

SingleInstance::SingleInstance(std::string name, int listenFd, int wakeFd, RaiseHandler handler)
    : name_(std::move(name)), listenFd_(listenFd), wakeFd_(wakeFd), handler_(std::move(handler)) {}

SingleInstance::~SingleInstance() {
    Close();
}

void SingleInstance::Close() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = -1;
    wakeFd_ = -1;
}

void SingleInstance::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) {
            if (fds[0].revents != 0) return;
            continue;
        }
        zkplat::File peer(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer.IsOpen()) continue;
        Serve(peer.fd());
    }
}

void SingleInstance::Serve(int fd) {
    if (!PeerIsSameUser(fd)) return;
    SetTimeouts(fd, kRequestTimeoutMs);
    // The request is read to its end (the peer shuts its side down), bounded by the longest
    // one there may be and by the timeout.
    std::string request;
    char buffer[1024];
    const size_t limit = kRequestPrefixSize + kMaxToken;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        if (request.size() + static_cast<size_t>(n) > limit) return;
        request.append(buffer, static_cast<size_t>(n));
    }
    if (request.compare(0, kRequestPrefixSize, kRequestPrefix) != 0) return;
    const std::string token = CleanToken(request.substr(kRequestPrefixSize));
    if (handler_) {
        try {
            handler_(token);
        } catch (...) {
        }
    }
    WriteAll(fd, &kAcknowledge, 1);
}
