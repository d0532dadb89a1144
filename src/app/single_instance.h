// One running instance per user and drive: a Unix-domain stream socket in the abstract
// namespace, named from the user id and the drive tag. The first instance binds and listens
// on it; a later start connects, forwards its activation token and asks the first to raise
// its window. The name disappears with the socket, also when the first instance dies, so a
// crash never blocks the next start.
//
// Only peers of the same user are served and trusted (SO_PEERCRED): a request from another
// user is dropped, and a name held by another user's socket is not taken for an instance.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

class SingleInstance {
  public:
    // The raise request's handler, called on the accept thread with the token ("" when the
    // later start had none).
    using RaiseHandler = std::function<void(const std::string& token)>;

    // What Acquire found.
    enum class Role {
        kFirst,    // this process holds the name and listens
        kSecond,   // another instance of this user holds it; the request was delivered
        kForeign,  // the name is held by a socket of another user, or could not be used
    };

    // The longest token forwarded; longer ones are cut off here.
    static constexpr size_t kMaxToken = 4096;

    // "VEVarari-<uid>-<tag>".
    static std::string NameFor(uid_t uid, const std::string& driveTag);

    // The activation token of this start: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID.
    static std::string ActivationTokenFromEnvironment();

    // Takes the name, or, when an instance of this user holds it, sends it the raise request
    // with token. *first receives the listening instance when the role is kFirst.
    static Role Acquire(const std::string& name, const std::string& token, RaiseHandler handler,
                        std::unique_ptr<SingleInstance>* first);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Stops the accept thread and gives up the name.
    void Close();
    const std::string& Name() const { return name_; }

  private:
    SingleInstance(std::string name, int listenFd, int wakeFd, RaiseHandler handler);
    void AcceptLoop();
    void Serve(int fd);

    std::string name_;
    int listenFd_ = -1;
    int wakeFd_ = -1;  // an eventfd that ends the accept loop
    RaiseHandler handler_;
    std::thread thread_;
};
