// vevarari-cli: binds the commands to the real streams, terminal and signals.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/memory.h"
#include "platform/text.h"

int main(int argc, char** argv) {
    // Passwords and keys live in this process: no core dump of it, no ptrace or /proc
    // memory access by other processes of the user.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Standard descriptors that are closed are opened on /dev/null, so that no file the
    // program opens can take their place.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
    zkplat::KeepFreedBuffersForReuse();
    std::setlocale(LC_TIME, "");
    // The password rules tell letters and their case by the user's locale.
    std::setlocale(LC_CTYPE, "");
    vvcli::InstallInterruptHandlers();

    std::vector<std::string> args(argv + 1, argv + argc);
    // A pass:TEXT password is visible in /proc while it stands on the command line: wipe
    // it there as soon as it is copied.
    for (int i = 1; i < argc; ++i) {
        char* a = argv[i];
        char* text = nullptr;
        if (std::strncmp(a, "pass:", 5) == 0) text = a + 5;
        if (std::strncmp(a, "--pass=pass:", 12) == 0) text = a + 12;
        if (text != nullptr) zkplat::SecureZero(text, std::strlen(text));
    }

    const auto terminal = vvcli::MakeSystemTerminal();
    const int code = vvcli::RunCli(args, std::cout, std::cerr, *terminal);
    std::cout.flush();
    for (auto& a : args) zkplat::SecureZero(a.data(), a.size());
    return code;
}
