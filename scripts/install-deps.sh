#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and those named as
# arguments. Idempotent: apt is asked to update its lists only when a package is actually
# missing.
set -euo pipefail
packages=(
    build-essential cmake ninja-build pkg-config
    libssl-dev qt6-base-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libglib2.0-dev
    libxcb1-dev  # the X server: the windows of opened copies, the clipboard's own requests
    openssl attr clang-format
    clang libclang-rt-14-dev
    libqt6svg6 xvfb xauth  # the window's SVG icons; a real X server for the window test
    xdotool imagemagick  # keys for the real window under Xvfb, and its screenshots
    xclip  # a second clipboard client for the clipboard tests under Xvfb
    qt6-translations-l10n  # Qt's own texts (shortcut names, standard buttons) in French and German
    qt6-wayland  # the window on a Wayland session without an X server
    mutter dbus weston wl-clipboard  # real Wayland compositors (mutter headless with keys through its remote desktop, weston on Xvfb) and a second clipboard client there
    at-spi2-core python3-pyatspi  # the accessibility bus and a reader of it, for the window as a screen reader reads it
    pcmanfm  # a GTK file manager as the receiver of drags and pastes under Xvfb
    vim-gtk3  # gvim: a real editor as the default application of opened copies under Xvfb (it saves a deleted file by creating it anew)
    mousepad  # a second real editor for those tests: it saves into a new file renamed over the copy
    libreoffice-writer  # a word processor for them: it keeps the copy open, announces it with a lock file and saves into a new file
    patchelf dosfstools desktop-file-utils groff-base appstream  # the drive bundle, the installed files and their tests
    file  # the Debian package: its shared-library dependencies are found among the files it calls ELF
    strace  # the test that no id is asked of the uuidd daemon
    fuse3 fusefat exfat-fuse exfatprogs ntfs-3g  # FAT32, exFAT and NTFS sticks through FUSE for the tests
)
# Further packages a script asks for (scripts/screenshots.sh: imagemagick, x11-apps, x11-utils).
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
