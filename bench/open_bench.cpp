// vv_bench_open: how long the Open of a small file takes to reach its application, through
// the session's whole path (checks, decryption into the temporary folder, the launch with
// the desktop's default application, the search for its window). A private desktop makes
// a shell script the text application; it notes the time it started. Measured, never
// asserted.
//
//   vv_bench_open [RUNS] [X_APP]
//
// With DISPLAY set the X server's window list is used; X_APP (a program that maps a window
// titled by its argument and sets _NET_WM_PID, such as the tests' vv_test_x_window) is then
// what the script runs, so that the window search finds a window. Without DISPLAY the
// window search ends at once.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_module.h"
#include "app/log.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "layered/reader.h"
#include "session/file_attributes.h"
#include "session/opener.h"
#include "session/session.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Bench-Open-Pass-1";

// Answers every dialog with OK (the password is known to the engine already).
class SilentUi : public IUserInterface {
  public:
    int MessageBox(uint32_t id, uint32_t, std::span<const zkplat::FmtArg>) override {
        std::fprintf(stderr, "vv_bench_open: box %u\n", id);
        return kIdOk;
    }
    void ErrorBox(uint32_t id, std::span<const zkplat::FmtArg>) override {
        std::fprintf(stderr, "vv_bench_open: error box %u\n", id);
    }
    void ErrorBoxText(std::string_view text) override {
        std::fprintf(stderr, "vv_bench_open: %.*s\n", static_cast<int>(text.size()), text.data());
    }
    int EnterPasswordDialog(std::span<const FileEntry>, std::vector<std::string>&) override {
        return kIdOk;
    }
};

void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

double NowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string xApp = argc > 2 ? argv[2] : "";
    char pattern[] = "/tmp/vv-bench-open-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    for (const char* dir : {"drive", "tmp", "data/applications", "config"})
        fs::create_directories(root / dir);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    const fs::path started = root / "started";
    Write(root / "app.sh",
          "#!/bin/sh\ndate +%s%N > \"" + started.string() + ".new\"\nmv \"" + started.string() +
              ".new\" \"" + started.string() + "\"\n" +
              (xApp.empty() ? "exec sleep 3\n" : "exec \"" + xApp + "\" \"$(basename \"$1\")\"\n"));
    Write(root / "data/applications/vv-bench-editor.desktop",
          "[Desktop Entry]\nType=Application\nName=VV bench editor\nExec=/bin/sh " +
              (root / "app.sh").string() + " %f\nMimeType=text/plain;\n");
    Write(root / "config/mimeapps.list",
          "[Default Applications]\ntext/plain=vv-bench-editor.desktop\n");

    zkafe::lfs::LfsDllInitialize();
    if (zkafe::Initialize() != 0 || !zkafe::InitializeServerKey(&theLogger)) return 1;
    theApp.SetDrive((root / "drive").string(), false);
    theApp.flatFormat = true;
    const bool x11 = InstallX11WindowSource();
    DesktopCopyLauncher launcher;
    SilentUi ui;

    std::printf("window source: %s\n", x11 ? "X server" : "none");
    std::printf("%5s %14s %14s %8s\n", "run", "to app (ms)", "Open (ms)", "window");
    double sumApp = 0, sumOpen = 0;
    for (int run = 0; run < runs; ++run) {
        const fs::path plain = root / "plain.txt";
        Write(plain, "twelve bytes");
        const std::string container = (root / "drive" / "notes.txt").string();
        fs::remove(container);
        zkafe::ZkFsEncryptFile(plain.c_str(), container.c_str(), kPassword, nullptr, nullptr,
                               nullptr, false);
        zkafe::AddPassword(kPassword);
        fs::remove(started);
        CVEVarariSession session;
        session.SetCopyLauncher(&launcher);
        FileEntry entry{container, {}};
        GetFileAttributeData(container, &entry.data);

        const double begin = NowMs();
        const bool ok = session.OpenFiles(ui, {entry});
        const double openMs = NowMs() - begin;
        while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream in(started);
        long long ns = 0;
        in >> ns;
        const double appMs = static_cast<double>(ns) / 1e6 - begin;
        const auto copies = session.Copies().SnapshotDecryptedCopies();
        const bool window = !copies.empty() && copies[0].window.window != 0;
        std::printf("%5d %14.1f %14.1f %8s%s\n", run + 1, appMs, openMs, window ? "found" : "-",
                    ok ? "" : " (Open failed)");
        sumApp += appMs;
        sumOpen += openMs;
        for (const DecryptedCopy& copy : copies) {
            if (copy.processId != 0) ::kill(static_cast<pid_t>(copy.processId), SIGTERM);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fs::remove_all(root / "tmp");
        fs::create_directories(root / "tmp");
        theApp.SetDrive((root / "drive").string(), false);
    }
    std::printf("mean: to app %.1f ms, Open %.1f ms\n", sumApp / runs, sumOpen / runs);
    UninstallX11WindowSource();
    fs::remove_all(root);
    return 0;
}
