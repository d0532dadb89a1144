#!/usr/bin/env bash
# Builds the portable drive bundle: a folder to copy onto a removable drive, holding
#   VEVarari.sh   the launcher (run it as `sh VEVarari.sh`: drives are often mounted noexec)
#   bin/          vevarari and vevarari-cli, RUNPATH $ORIGIN/../lib
#   lib/          the shared libraries they need that a fresh desktop may lack, RUNPATH $ORIGIN
#   plugins/      the Qt plugins the window uses (platforms xcb and offscreen, SVG icons,
#                 compose input), RUNPATH $ORIGIN/../../lib
#   manifest.sha256  the SHA-256 digest of every file of bin/, lib/ and plugins/ (the
#                 launcher checks its cached copy against it)
#   bundle-id     a digest of the manifest (names the launcher's cached copy)
#   README.txt    how to start it
# The folder holds no symbolic links, so it copies onto FAT and exFAT as it is.
#   scripts/bundle.sh [--build BUILD_DIR] OUT_DIR
# Without --build the release configuration is built first (scripts/build.sh release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=""
if [ "${1:-}" = "--build" ]; then
    build=${2:?--build needs a folder}
    shift 2
fi
out=${1:?usage: scripts/bundle.sh [--build BUILD_DIR] OUT_DIR}
if [ -z "$build" ]; then
    "$root/scripts/build.sh" release
    build="$root/build/release"
fi
window="$build/src/ui/vevarari"
cli="$build/src/cli/vevarari-cli"
for program in "$window" "$cli"; do
    [ -x "$program" ] || { echo "bundle: $program is not built" >&2; exit 1; }
done
command -v patchelf >/dev/null || { echo "bundle: patchelf is missing (scripts/install-deps.sh)" >&2; exit 1; }

# Libraries every desktop system has, and those that must be the system's own because they
# talk to its graphics stack, fonts or services: the C library and the compiler runtime,
# GL/EGL and the X11 core, fontconfig and FreeType with HarfBuzz, D-Bus, systemd and the
# base system's compression, security and mount libraries. Everything else a program or
# plugin loads is copied: Qt 6 with ICU and its helpers, the xcb extension libraries,
# xkbcommon, OpenSSL 3, libuuid, GLib and libffi.
is_system_library() {
    case "$1" in
        linux-vdso.so.* | ld-linux*.so.* | libc.so.* | libm.so.* | libdl.so.* | librt.so.* | \
            libpthread.so.* | libresolv.so.* | libutil.so.* | libnsl.so.* | libanl.so.* | \
            libstdc++.so.* | libgcc_s.so.* | \
            libGL.so.* | libGLX.so.* | libEGL.so.* | libOpenGL.so.* | libGLdispatch.so.* | \
            libdrm.so.* | libgbm.so.* | libX11.so.* | libX11-xcb.so.* | libxcb.so.* | \
            libXau.so.* | libXdmcp.so.* | libXext.so.* | libXrender.so.* | \
            libfontconfig.so.* | libfreetype.so.* | libharfbuzz.so.* | libgraphite2.so.* | \
            libpng16.so.* | libbrotli*.so.* | libexpat.so.* | libz.so.* | \
            libdbus-1.so.* | libsystemd.so.* | libudev.so.* | libcap.so.* | libgcrypt.so.* | \
            libgpg-error.so.* | liblzma.so.* | liblz4.so.* | libzstd.so.* | libbsd.so.* | \
            libmd.so.* | libselinux.so.* | libmount.so.* | libblkid.so.* | libpcre2-8.so.*)
            return 0 ;;
    esac
    return 1
}

qt_plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null ||
    echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
plugins=(platforms/libqxcb.so platforms/libqoffscreen.so iconengines/libqsvgicon.so
    imageformats/libqsvg.so platforminputcontexts/libcomposeplatforminputcontextplugin.so)

rm -rf "$out"
mkdir -p "$out/bin" "$out/lib" "$out/plugins"
out=$(cd "$out" && pwd)

# The programs without their debugging sections.
for program in "$window" "$cli"; do
    objcopy --strip-debug "$program" "$out/bin/$(basename "$program")"
    chmod 0755 "$out/bin/$(basename "$program")"
done
for plugin in "${plugins[@]}"; do
    if [ -f "$qt_plugins/$plugin" ]; then
        mkdir -p "$out/plugins/$(dirname "$plugin")"
        cp -L "$qt_plugins/$plugin" "$out/plugins/$plugin"
    elif [ "$plugin" = platforms/libqxcb.so ] || [ "$plugin" = platforms/libqoffscreen.so ]; then
        echo "bundle: Qt plugin $qt_plugins/$plugin is missing" >&2
        exit 1
    fi
done

# Every library the programs and plugins load (ldd lists the whole closure), copied under
# its SONAME as a regular file.
mapfile -t objects < <(find "$out/bin" "$out/plugins" -type f)
declare -A copied=()
for object in "${objects[@]}"; do
    while read -r name arrow path _; do
        [ "$arrow" = "=>" ] || continue
        if [ "$path" = "not" ]; then
            echo "bundle: $object needs $name, which is not found" >&2
            exit 1
        fi
        is_system_library "$name" && continue
        [ -n "${copied[$name]:-}" ] && continue
        cp -L "$path" "$out/lib/$name"
        chmod 0644 "$out/lib/$name"
        copied[$name]=1
    done < <(ldd "$object")
done

for f in "$out"/bin/*; do patchelf --set-rpath '$ORIGIN/../lib' "$f"; done
for f in "$out"/lib/*; do patchelf --set-rpath '$ORIGIN' "$f"; done
find "$out/plugins" -type f -name '*.so' -exec patchelf --set-rpath '$ORIGIN/../../lib' {} \;

interpreter=$(patchelf --print-interpreter "$out/bin/vevarari-cli")
glibc=$(objdump -T "$out"/bin/* "$out"/lib/* "$out"/plugins/*/* 2>/dev/null |
    grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
# The manifest: the SHA-256 digest of every file the launcher may copy and run; the bundle
# id is made from it.
(cd "$out" && find bin lib plugins -type f | LC_ALL=C sort | xargs sha256sum) >"$out/manifest.sha256"
sha256sum <"$out/manifest.sha256" | cut -c1-16 >"$out/bundle-id"

# The launcher. @INTERPRETER@ is the system's dynamic loader the programs were linked for.
sed "s|@INTERPRETER@|$interpreter|" >"$out/VEVarari.sh" <<'LAUNCHER'
#!/bin/sh
# Starts Quorvane File Cipher from this folder, for the drive the folder stands on.
#   sh VEVarari.sh                the window for this drive
#   sh VEVarari.sh DRIVE_ROOT     the window for another folder as its drive
#   sh VEVarari.sh cli ARGS...    vevarari-cli with ARGS (sh VEVarari.sh cli --help)
# VEVARARI_LAUNCHER_VERBOSE=1 tells on standard error which way the program was started.
# Removable drives are often mounted without execute permission: on vfat with showexec
# the programs carry no execute bit, on a noexec mount nothing of the drive may be mapped
# as code. The launcher therefore tries, in order: the programs as they are; the programs
# through the system's dynamic loader (enough for showexec); a private copy of bin/, lib/
# and plugins/ in the user's cache folder (else in $XDG_RUNTIME_DIR), made once per bundle
# version (enough for noexec). A cache folder is used only when it belongs to the user, has
# mode 0700 and is reached through no symbolic link and no folder another user could
# change; the copy is checked against the bundle's manifest of SHA-256 digests before
# anything of it runs, and made again when it differs.
# This script itself is read by sh, which needs no execute permission.
set -u
unset CDPATH
loader='@INTERPRETER@'

case $0 in
    */*) here=${0%/*} ;;
    *) here=. ;;
esac
here=$(cd -- "$here" && pwd -P) || exit 1

if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
    sed -n '3,5s/^# //p' "$here/VEVarari.sh"
    exit 0
fi

# The mount point of the volume under the bundle: the drive root of the window.
drive_root() {
    stat -c %m -- "$1" 2>/dev/null && return 0
    findmnt -n -o TARGET -T "$1" 2>/dev/null && return 0
    printf '%s\n' "$1"
}

# Whether the bundle in folder $1 runs: direct, loader or nothing.
run_mode() {
    if [ -x "$1/bin/vevarari-cli" ] && "$1/bin/vevarari-cli" --version >/dev/null 2>&1; then
        echo direct
    elif [ -x "$loader" ] &&
        "$loader" --library-path "$1/lib" "$1/bin/vevarari-cli" --version >/dev/null 2>&1; then
        echo loader
    fi
}

uid=$(id -u) || exit 1
manifest=$here/manifest.sha256
refusals=""

# Why a cache place is not used: told at once with VEVARARI_LAUNCHER_VERBOSE, and with the
# failure when no way to start the programs is left.
refuse() {
    refusals="$refusals
  $1"
    if [ -n "${VEVARARI_LAUNCHER_VERBOSE:-}" ]; then echo "VEVarari.sh: $1" >&2; fi
}

# Whether $1 is a folder of this user's alone: a folder, not a symbolic link, that belongs
# to the user and has mode 0700.
private_folder() {
    [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c '%u %a' -- "$1" 2>/dev/null)" = "$uid 700" ]
}

# Whether no other user can change where the absolute path $1 of a folder leads: no part of
# it is a symbolic link, and every folder above it belongs to root or the user and is
# writable by no one else, or is sticky (as /tmp: no one else can rename what is ours).
safe_path() {
    logical=$(cd -L -- "$1" 2>/dev/null && pwd -L) || return 1
    physical=$(cd -P -- "$1" 2>/dev/null && pwd -P) || return 1
    [ "$logical" = "$physical" ] || return 1
    up=$physical
    while [ "$up" != / ]; do
        up=${up%/*}
        [ -n "$up" ] || up=/
        owner_mode=$(stat -c '%u %a' -- "$up" 2>/dev/null) || return 1
        owner=${owner_mode% *}
        perm=${owner_mode#* }
        [ "$owner" = 0 ] || [ "$owner" = "$uid" ] || return 1
        if [ $((0$perm & 022)) -ne 0 ] && [ $((0$perm & 01000)) -eq 0 ]; then return 1; fi
    done
}

# Whether the copy in folder $1 holds exactly the files of the manifest, each with its
# digest, and nothing else but folders and regular files.
verify_copy() {
    private_folder "$1" || return 1
    (
        cd -P -- "$1" || exit 1
        [ -z "$(find . -mindepth 1 ! -type f ! -type d -print | head -n 1)" ] || exit 1
        [ "$(find bin lib plugins -type f 2>/dev/null | LC_ALL=C sort)" = "$(cut -c67- -- "$manifest")" ] ||
            exit 1
        sha256sum --quiet --strict -c -- "$manifest" >/dev/null 2>&1
    )
}

# A private copy of the bundle in the cache folder $1 (made when missing, made again when it
# differs from the manifest); sets copy to its folder.
cached_copy() {
    case $1 in
        /*) ;;
        *)
            refuse "not using $1: not an absolute path"
            return 1
            ;;
    esac
    if [ ! -e "$1" ] && [ ! -L "$1" ]; then
        (umask 077 && mkdir -p -- "${1%/*}" && mkdir -m 0700 -- "$1") 2>/dev/null
    fi
    if ! private_folder "$1"; then
        refuse "not using $1: not a folder of mode 0700 that belongs to user $uid"
        return 1
    fi
    if ! safe_path "$1"; then
        refuse "not using $1: reached through a symbolic link or a folder another user can change"
        return 1
    fi
    target=$1/bundle-$id
    if [ -e "$target" ] || [ -L "$target" ]; then
        if verify_copy "$target"; then
            copy=$target
            return 0
        fi
        refuse "the copy in $target differs from the bundle: it is made again"
        rm -rf -- "$target" || return 1
    fi
    work=$(mktemp -d -- "$1/.copy.XXXXXX") || return 1
    if ! cp -R -- "$here/bin" "$here/lib" "$here/plugins" "$work/" ||
        ! chmod -R u+rwX,go-rwx "$work" || ! chmod u+x "$work"/bin/* || ! verify_copy "$work"; then
        rm -rf -- "$work"
        refuse "cannot make a copy of the bundle that matches its manifest in $1"
        return 1
    fi
    if ! mv -T -- "$work" "$target" 2>/dev/null; then
        # Another start made the copy meanwhile.
        rm -rf -- "$work"
        verify_copy "$target" || return 1
    fi
    copy=$target
}

dir=$here
mode=$(run_mode "$dir")
if [ -z "$mode" ]; then
    id=$(cat "$here/bundle-id" 2>/dev/null) || id=""
    case $id in
        *[!0-9a-f]* | "") id="" ;;
    esac
    # The manifest must be the one the bundle id was made from.
    if [ -z "$id" ] || [ ! -f "$manifest" ] ||
        [ "$(sha256sum <"$manifest" | cut -c1-16)" != "$id" ]; then
        refuse "the bundle's manifest.sha256 or bundle-id is missing or does not match: no copy is made"
        id=""
    fi
    # The user's cache folder ($XDG_CACHE_HOME, else ~/.cache), then $XDG_RUNTIME_DIR;
    # relative paths count as unset. No shared folder is used.
    cache_home=${XDG_CACHE_HOME:-}
    case $cache_home in
        /*) ;;
        *) cache_home=${HOME:+$HOME/.cache} ;;
    esac
    runtime=${XDG_RUNTIME_DIR:-}
    case $runtime in
        /*) ;;
        *) runtime="" ;;
    esac
    for base in "${cache_home:+$cache_home/vevarari}" "${runtime:+$runtime/vevarari}"; do
        if [ -z "$id" ] || [ -z "$base" ]; then continue; fi
        cached_copy "$base" || continue
        mode=$(run_mode "$copy")
        if [ -n "$mode" ]; then
            dir=$copy
            break
        fi
        refuse "the copy in $copy cannot be started either"
    done
fi
if [ -z "$mode" ]; then
    echo "VEVarari.sh: the programs in $here cannot be started here$refusals" >&2
    exit 126
fi

export QT_PLUGIN_PATH="$dir/plugins"
run() {
    if [ -n "${VEVARARI_LAUNCHER_VERBOSE:-}" ]; then
        echo "VEVarari.sh: $1 from $dir ($mode)" >&2
    fi
    if [ "$mode" = direct ]; then
        exec "$dir/bin/$@"
    fi
    program=$1
    shift
    exec "$loader" --library-path "$dir/lib" "$dir/bin/$program" "$@"
}

if [ "${1:-}" = cli ]; then
    shift
    run vevarari-cli "$@"
fi
if [ $# -gt 0 ]; then
    run vevarari "$@"
fi
run vevarari "$(drive_root "$here")"
LAUNCHER
chmod 0755 "$out/VEVarari.sh"

cat >"$out/README.txt" <<README
Quorvane File Cipher (VEVarari), portable copy

Copy this folder onto the drive. Start the window for the drive with

    sh /PATH/OF/THIS/FOLDER/VEVarari.sh

and the command-line program with

    sh /PATH/OF/THIS/FOLDER/VEVarari.sh cli --help

("sh" in front is needed where the drive is mounted without execute permission, which is
the usual case for FAT and exFAT drives.) Where the drive does not allow programs to run
at all (noexec), the launcher runs a private copy of the programs kept in
~/.cache/vevarari/bundle-$(cat "$out/bundle-id") (else under \$XDG_RUNTIME_DIR), checked
against manifest.sha256 at every start; the files and the log stay on the drive.

Needs an x86-64 Linux desktop with ${glibc/_/ } or newer, X11 (or XWayland), fontconfig and
the usual desktop libraries.
README

echo "bundle: $out ($(du -sh "$out" | cut -f1), $(ls "$out/lib" | wc -l) libraries, needs $glibc)"
