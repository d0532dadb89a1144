// Small helpers of the session tests: a real temporary folder, the program log captured in
// a file, a process that holds a file open, and (from the shared support) an environment
// variable set for one test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/log.h"
#include "support/file_bytes.h"
#include "support/scoped_env.h"

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it.
class SessionTempDir {
  public:
    SessionTempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vv-session-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~SessionTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    SessionTempDir(const SessionTempDir&) = delete;
    SessionTempDir& operator=(const SessionTempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// theLog writes into a file of its own while the object lives.
class LogCapture {
  public:
    explicit LogCapture(uint32_t level = 75) : path_(dir_ / "test.log") {
        theLog.Open(path_, level, false);
    }
    ~LogCapture() { theLog.Close(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return ReadTextFile(path_); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

  private:
    SessionTempDir dir_;
    std::string path_;
};

// A process that holds a file open (no lock) until it is killed: an application that keeps
// its document open.
class Holder {
  public:
    // With an empty path the process holds nothing: an application that read its document
    // and closed it.
    explicit Holder(const std::string& path) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = path.empty() ? 0 : ::open(path.c_str(), O_RDONLY);
            const char byte = fd >= 0 ? 1 : 0;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 1;
        ::close(ready[0]);
    }
    ~Holder() { Release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    void Release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

using zkafe::test::ScopedEnv;
