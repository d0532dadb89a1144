// A desktop application for the window tests of a decrypted copy's life. Started as
// "vv_life_app BEHAVIOUR MARKS FILE", it saves FILE once in the way BEHAVIOUR names and
// leaves marks in the folder MARKS: "saved" after the save, "exited" when it ends.
// Applications that stay ("keeps-open", "holds-lock", "hands-on", "saves-by-recreating")
// wait for a "quit" mark, save once more on their way out ("Final save") and then end;
// meanwhile each "save" mark (taken away at once) makes them save its text. Whenever
// the path of a file it holds open no longer names that file, or a file it saves by
// re-creating is gone before the save, it leaves a "violation" mark: a copy was deleted
// while its application had it open or still ran.
//
// keeps-open       holds the file open without a lock
// saves-and-closes writes the file and ends at once
// saves-by-rename  writes the new text in $TMPDIR and renames it over the file, then ends
// holds-lock       holds an open-file-description write lock on the file
// hands-on         hands the document to another process (which holds it open) and ends
// saves-by-recreating  holds no descriptor; every save deletes the file and creates it
//                  anew (mode 0644), as editors do whose file went away meanwhile
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string marks;

void Mark(const char* name, const std::string& text = {}) {
    const std::string path = marks + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (!text.empty()) (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// The text of a mark; empty when there is none.
std::string ReadMark(const char* name) {
    std::string text;
    const int fd = ::open((marks + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The path still names the open file.
void CheckHeld(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        Mark("violation", path + "\n");
    }
}

bool WriteAll(int fd, const std::string& text) {
    if (::ftruncate(fd, 0) != 0) return false;
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

bool WriteFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, text);
    return ::close(fd) == 0 && ok;
}

// Saves by deleting the file and creating it anew.
bool SaveByRecreating(const std::string& path, const std::string& text) {
    if (!Exists(path)) Mark("violation", path + " was gone at a save\n");
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, text);
    return ::close(fd) == 0 && ok;
}

// Waits for the quit mark (two minutes at most), saving at each save mark and checking the
// held file (fd >= 0) meanwhile.
template <class Save>
void WaitForQuit(int fd, const std::string& path, Save save) {
    for (int i = 0; i < 1200 && !Exists(marks + "/quit"); ++i) {
        if (fd >= 0) CheckHeld(fd, path);
        const std::string text = ReadMark("save");
        if (::unlink((marks + "/save").c_str()) == 0) {
            save(text);
            Mark("saved", "1\n");
        }
        ::usleep(100000);
    }
    if (fd >= 0) CheckHeld(fd, path);
}

int Stay(const std::string& path, bool lock) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 2;
    if (lock) {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLKW, &l) != 0) return 3;
    }
    if (!WriteAll(fd, "First save\n")) return 4;
    Mark("saved", "1\n");
    WaitForQuit(fd, path, [fd](const std::string& text) { WriteAll(fd, text); });
    const bool ok = WriteAll(fd, "Final save\n");
    ::fsync(fd);
    ::close(fd);
    Mark("exited");
    return ok ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vv_life_app BEHAVIOUR MARKS FILE\n");
        return 1;
    }
    const std::string behaviour = argv[1];
    marks = argv[2];
    const std::string path = argv[3];
    if (behaviour == "keeps-open") return Stay(path, false);
    if (behaviour == "holds-lock") return Stay(path, true);
    if (behaviour == "saves-and-closes") {
        const bool ok = WriteFile(path, "First save\n");
        Mark("saved", "1\n");
        Mark("exited");
        return ok ? 0 : 4;
    }
    if (behaviour == "saves-by-rename") {
        const char* tmp = std::getenv("TMPDIR");
        const std::string scratch = std::string(tmp != nullptr ? tmp : "/tmp") + "/vv-life-save." +
                                    std::to_string(::getpid());
        const bool ok =
            WriteFile(scratch, "First save\n") && ::rename(scratch.c_str(), path.c_str()) == 0;
        Mark("saved", "1\n");
        Mark("exited");
        return ok ? 0 : 4;
    }
    if (behaviour == "saves-by-recreating") {
        if (!SaveByRecreating(path, "First save\n")) return 4;
        Mark("saved", "1\n");
        WaitForQuit(-1, path, [&path](const std::string& text) { SaveByRecreating(path, text); });
        const bool ok = SaveByRecreating(path, "Final save\n");
        Mark("exited");
        return ok ? 0 : 5;
    }
    if (behaviour == "hands-on") {
        const pid_t instance = ::fork();
        if (instance < 0) return 6;
        if (instance == 0) {
            // The running instance that takes the document; the launched process ends.
            ::setsid();
            _exit(Stay(path, false));
        }
        return 0;
    }
    std::fprintf(stderr, "vv_life_app: unknown behaviour %s\n", behaviour.c_str());
    return 1;
}
