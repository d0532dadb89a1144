// The other user of a shared folder, as the tests play them: watches FOLDER with inotify
// and, as each temporary output (".NAME.vvtmp-...") appears, renames it away and puts a
// symbolic link to VICTIM in its place. Writes "ready" to stdout once the watch stands and,
// when SIGTERM ends it, the number of temporaries it swapped.
//
//   vv_swap_attacker FOLDER VICTIM
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;

void Stop(int) {
    gStop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER VICTIM\n", argv[0]);
        return 2;
    }
    const char* victim = argv[2];
    struct sigaction action {};
    action.sa_handler = Stop;
    sigaction(SIGTERM, &action, nullptr);
    const int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (folder < 0 || watch < 0 || inotify_add_watch(watch, argv[1], IN_CREATE) < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    unsigned swapped = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    // A minute at most: a test that forgets to end it leaves nothing running for long.
    const time_t end = time(nullptr) + 60;
    while (!gStop && time(nullptr) < end) {
        pollfd waiting{watch, POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) continue;
        const ssize_t got = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0 || std::strstr(event->name, ".vvtmp-") == nullptr) continue;
            // Its own links come back as events too: only the victim's files are swapped.
            struct stat st {};
            if (fstatat(folder, event->name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode)) {
                continue;
            }
            const std::string away = ".stolen-" + std::to_string(swapped);
            if (renameat(folder, event->name, folder, away.c_str()) != 0) continue;
            if (symlinkat(victim, folder, event->name) == 0) ++swapped;
        }
    }
    std::printf("%u\n", swapped);
    return 0;
}
