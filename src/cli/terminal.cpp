// The real terminal: prompts on the controlling terminal with echo switched off, and tells
// whether standard error is a terminal.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/cli.h"
#include "platform/file.h"

namespace vvcli {

namespace {

// Echo off while it lives; the terminal's settings are restored however the read ends.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        // If the settings cannot be read, active_ stays false and the destructor will not write
        // back the empty saved_.
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        // ECHONL is cleared too, so the user's Enter does not show; ReadSecret writes that newline
        // itself.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        quiet.c_lflag |= ICANON;
        active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        // TCSAFLUSH also discards unread input, so the rest of an over-long line does not reach
        // the next reader of the terminal.
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Continues after partial writes and interrupted calls; any other error ends it silently.
void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

class SystemTerminal : public Terminal {
  public:
    // Asks the controlling terminal and not standard input, so a prompt is possible even when
    // input is redirected.
    bool CanPrompt() override {
        zkplat::File tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
        return tty.fd() >= 0 && isatty(tty.fd());
    }

    bool ReadSecret(std::string_view prompt, SecretText* out) override {
        out->Clear();
        zkplat::File tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (tty.fd() < 0) return false;
        WriteAll(tty.fd(), prompt);
        bool ok = true;
        {
            // The inner block ends this object's life before the newline is written and while tty
            // is still open, which the restore needs.
            EchoOff echoOff(tty.fd());
            for (;;) {
                char c = 0;
                const ssize_t n = read(tty.fd(), &c, 1);
                if (n < 0) {
                    // An interrupt signal ends the prompt; the caller sees the flag.
                    ok = false;
                    break;
                }
                if (n == 0) {
                    // End of input after some typed characters accepts them, while end of input on
                    // an empty line fails. Pressing Enter at once succeeds with an empty secret.
                    ok = !out->empty();
                    break;
                }
                if (c == '\n') break;
                if (out->size() >= 4096) {
                    ok = false;
                    break;
                }
                out->Append(c);
                c = 0;
            }
        }
        WriteAll(tty.fd(), "\n");
        if (!ok) out->Clear();
        if (!out->empty() && out->view().back() == '\r') {
            out->Append('\n');
            out->StripLineEnd();
        }
        return ok;
    }

    bool ErrorIsTerminal() override { return isatty(STDERR_FILENO) == 1; }
};

}  // namespace

std::unique_ptr<Terminal> MakeSystemTerminal() {
    return std::make_unique<SystemTerminal>();
}

}  // namespace vvcli
