#!/usr/bin/env bash
# One case of the bundle and install tests:
#   bundle_test.sh CASE SOURCE_DIR BINARY_DIR WORK_DIR
# CASE: build, direct, loader, noexec_tmpfs, noexec_vfat, cache_planted, cache_changed or
# install. The start cases use the bundle that `build` made in WORK_DIR/bundle. Exit 0
# passed, 1 failed, 77 skipped.
set -euo pipefail
case=$1
src=$2
bin=$(cd "$3" && pwd)
work=$(cd "$4" && pwd)
bundle=$work/bundle
cli_built=$bin/src/cli/vevarari-cli
source "$(dirname "${BASH_SOURCE[0]}")/window_wait.sh"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
skip() {
    echo "SKIPPED: $*"
    exit 77
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vv-bundle-$case.XXXXXX")
mounts=()
window_pid=""
cleanup() {
    if [ -n "$window_pid" ]; then kill -KILL "$window_pid" 2>/dev/null || true; fi
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT
# Everything the programs and the launcher write goes below the scratch folder.
export XDG_CACHE_HOME=$scratch/cache XDG_CONFIG_HOME=$scratch/config
export XDG_RUNTIME_DIR=$scratch/runtime TMPDIR=$scratch/tmp
mkdir -p -m 0700 "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
unset QT_PLUGIN_PATH LD_LIBRARY_PATH

# Runs `vevarari-cli --version` through the launcher in folder $1 and checks the version
# and the way it was started ($2: direct, loader or a cached copy's folder), then that exit
# codes come through (a usage error is 2).
check_cli() {
    local dir=$1 expected=$2 out err
    out=$(VEVARARI_LAUNCHER_VERBOSE=1 sh "$dir/VEVarari.sh" cli --version 2>"$scratch/cli.err") ||
        fail "vevarari-cli --version through $dir/VEVarari.sh: $(cat "$scratch/cli.err")"
    [ "$out" = "$("$cli_built" --version)" ] || fail "version through the launcher: '$out'"
    err=$(cat "$scratch/cli.err")
    case $expected in
        direct | loader) [[ $err == *"($expected)"* ]] || fail "expected a $expected start: $err" ;;
        *) [[ $err == *"from $expected/bundle-"*"(direct)"* ]] || fail "expected a start from a copy in $expected: $err" ;;
    esac
    local code=0
    sh "$dir/VEVarari.sh" cli no-such-command >/dev/null 2>&1 || code=$?
    [ "$code" = 2 ] || fail "exit code of a usage error through the launcher: $code"
    echo "ok: vevarari-cli --version from $dir ($expected)"
}

# Starts the window offscreen through the launcher in folder $1 for the drive $2: the mount
# point it stands on, or with $4 set, the folder $2 given to the launcher (one window runs
# per drive, and cases run side by side). Lets it run for about two seconds, checks that it
# started (its temporary folder is made at start-up, the process still runs, its Qt
# libraries and platform plugin come from the bundle, $3, or the copy of it), ends it and
# checks it was ended by the signal.
check_window() {
    local dir=$1 drive=$2 libs=$3 explicit=${4:-} log=$scratch/window.log maps
    local -a args=()
    [ -n "$explicit" ] && args=("$drive")
    rm -rf "$TMPDIR"/~zktemp*
    QT_QPA_PLATFORM=offscreen sh "$dir/VEVarari.sh" "${args[@]}" >"$log" 2>&1 &
    window_pid=$!
    wait_for_window "$window_pid"
    sleep 2
    if ! kill -0 "$window_pid" 2>/dev/null; then
        wait "$window_pid" || true
        window_pid=""
        fail "the window did not keep running: $(cat "$log")"
    fi
    compgen -G "$TMPDIR/~zktemp*~" >/dev/null || fail "the window made no temporary folder: $(cat "$log")"
    local last
    last=$(tr '\0' '\n' <"/proc/$window_pid/cmdline" | tail -n 1)
    [ "$last" = "$drive" ] || fail "the window was started for '$last', not for the drive '$drive'"
    # The window is not dumpable: only root reads its memory map.
    if maps=$(awk '{print $6}' "/proc/$window_pid/maps" 2>/dev/null | sort -u) && [ -n "$maps" ]; then
        grep -qx "$libs/lib/libQt6Widgets.so.6" <<<"$maps" || fail "Qt does not come from $libs: $(grep Qt6Widgets <<<"$maps")"
        grep -qx "$libs/plugins/platforms/libqoffscreen.so" <<<"$maps" ||
            fail "the platform plugin does not come from $libs: $(grep qoffscreen <<<"$maps")"
    elif [ "$(id -u)" = 0 ]; then
        fail "cannot read /proc/$window_pid/maps as root"
    else
        echo "note: /proc/$window_pid/maps is root's (the window is not dumpable): where Qt comes from is not checked"
    fi
    kill -TERM "$window_pid"
    local code=0
    wait "$window_pid" || code=$?
    window_pid=""
    [ "$code" = 143 ] || fail "the window ended with $code instead of by SIGTERM: $(cat "$log")"
    if grep -E "error while loading shared libraries|Could not load the Qt platform plugin|cannot be started" "$log"; then
        fail "load errors of the window"
    fi
    echo "ok: the window ran from $libs for $drive"
}

# The cached copy the launcher makes for a noexec drive.
cache_base=$XDG_CACHE_HOME/vevarari

# Copies the bundle into the folder $1 on a mounted volume (mount point $2) and checks that
# the launcher starts both programs from a private copy in the cache, and only once.
check_on_noexec() {
    local target=$1 drive=$2
    cp -r "$bundle" "$target" || fail "copying the bundle onto the drive"
    check_cli "$target" "$cache_base"
    local copy
    copy=$(echo "$cache_base"/bundle-*)
    [ -d "$copy" ] || fail "no cached copy in $cache_base"
    [ "$(stat -c %a "$cache_base")" = 700 ] || fail "the cache folder is not private"
    check_window "$target" "$drive" "$copy"
    [ "$(echo "$cache_base"/bundle-*)" = "$copy" ] || fail "a second copy was made"
}

# Mounts a noexec tmpfs as the drive and copies the bundle onto it (root only; skips
# otherwise); sets drive and stick (the bundle's folder on it).
mount_noexec_drive() {
    [ "$(id -u)" = 0 ] || skip "mounting a noexec tmpfs needs root"
    drive="$scratch/media/VV STICK"
    mkdir -p "$drive"
    mount -t tmpfs -o noexec,nosuid,nodev,size=512m vvstick "$drive" 2>"$scratch/mount.err" ||
        skip "cannot mount a tmpfs here: $(cat "$scratch/mount.err")"
    mounts+=("$drive")
    stick=$drive/VEVarari
    cp -r "$bundle" "$stick" || fail "copying the bundle onto the drive"
}

# A program that only leaves a mark: what another user plants in place of vevarari-cli.
marker=$scratch/planted-program-ran
plant_program() {
    printf '#!/bin/sh\n: >"%s"\nexit 0\n' "$marker" >"$1"
    chmod 0755 "$1"
}

# A full copy of the bundle in folder $1 as the launcher would make it, its vevarari-cli
# replaced by the planted program.
plant_copy() {
    mkdir -p "$1"
    cp -R "$bundle/bin" "$bundle/lib" "$bundle/plugins" "$1/"
    : >"$1/complete"
    plant_program "$1/bin/vevarari-cli"
}

# Starts vevarari-cli --version through the launcher on the stick where no cache place may
# be used: it must give up (126) saying why ($1 among its reasons), and the planted program
# must not have run.
expect_refused() {
    local why=$1 code=0
    rm -f "$marker"
    VEVARARI_LAUNCHER_VERBOSE=1 sh "$stick/VEVarari.sh" cli --version >"$scratch/out" 2>"$scratch/err" || code=$?
    [ ! -e "$marker" ] || fail "$2: the planted program ran"
    [ "$code" = 126 ] || fail "$2: exit $code instead of 126: $(cat "$scratch/err")"
    grep -qF "$why" "$scratch/err" || fail "$2: the refusal does not say '$why': $(cat "$scratch/err")"
    echo "ok: $2 is not used"
}

case $case in
    build)
        rm -rf "$bundle"
        bash "$src/scripts/bundle.sh" --build "$bin" "$bundle" || fail "scripts/bundle.sh"
        for f in VEVarari.sh README.txt bundle-id bin/vevarari bin/vevarari-cli \
            plugins/platforms/libqxcb.so plugins/platforms/libqoffscreen.so \
            lib/libQt6Core.so.6 lib/libQt6Gui.so.6 lib/libQt6Widgets.so.6 lib/libQt6XcbQpa.so.6 \
            lib/libcrypto.so.3 lib/libuuid.so.1 lib/libglib-2.0.so.0 lib/libgio-2.0.so.0; do
            [ -f "$bundle/$f" ] || fail "the bundle lacks $f"
        done
        [ -z "$(find "$bundle" -type l)" ] || fail "symbolic links (FAT holds none): $(find "$bundle" -type l)"
        grep -qxE '[0-9a-f]{16}' "$bundle/bundle-id" || fail "bundle-id: $(cat "$bundle/bundle-id")"
        # The manifest lists every file of bin/, lib/ and plugins/ with its digest, and the
        # bundle id is made from it.
        (cd "$bundle" && sha256sum --quiet --strict -c manifest.sha256) || fail "manifest.sha256 does not match"
        [ "$(cut -c67- "$bundle/manifest.sha256")" = "$(cd "$bundle" && find bin lib plugins -type f | LC_ALL=C sort)" ] ||
            fail "manifest.sha256 does not list exactly the bundle's files"
        [ "$(sha256sum <"$bundle/manifest.sha256" | cut -c1-16)" = "$(cat "$bundle/bundle-id")" ] ||
            fail "bundle-id is not made from the manifest"
        for f in "$bundle"/bin/*; do
            readelf -d "$f" | grep -q 'RUNPATH.*\[\$ORIGIN/../lib\]' || fail "$f: RUNPATH is not \$ORIGIN/../lib"
        done
        # Every library an object of the bundle needs is found, and those the bundle holds are
        # taken from the bundle through the RUNPATHs.
        while IFS= read -r object; do
            deps=$(env -u LD_LIBRARY_PATH ldd "$object")
            if grep -q 'not found' <<<"$deps"; then fail "$object: $(grep 'not found' <<<"$deps")"; fi
            while read -r name arrow path _; do
                [ "$arrow" = "=>" ] || continue
                if [ -f "$bundle/lib/$name" ] && [ "$(realpath "$path")" != "$bundle/lib/$name" ]; then
                    fail "$object takes $name from $path instead of the bundle"
                fi
            done <<<"$deps"
        done < <(find "$bundle/bin" "$bundle/lib" "$bundle/plugins" -type f)
        sh "$bundle/VEVarari.sh" --help | grep -q 'VEVarari.sh cli ARGS' || fail "launcher --help"
        echo "ok: bundle in $bundle ($(du -sh "$bundle" | cut -f1))"
        ;;
    direct)
        # The bundle as it was made, started from its folder.
        check_cli "$bundle" direct
        mkdir -p "$scratch/drive"
        check_window "$bundle" "$scratch/drive" "$bundle" explicit
        [ ! -e "$cache_base" ] || fail "a cached copy was made for an executable folder"
        ;;
    loader)
        # A drive that allows code but shows no execute bits (vfat mounted showexec): the
        # launcher goes through the system's dynamic loader.
        copy="$scratch/drive/VEVarari"
        mkdir -p "$scratch/drive"
        cp -r "$bundle" "$copy"
        chmod a-x "$copy"/bin/*
        check_cli "$copy" loader
        check_window "$copy" "$scratch/drive" "$copy" explicit
        [ ! -e "$cache_base" ] || fail "a cached copy was made where the loader could run the programs"
        ;;
    noexec_tmpfs)
        mount_noexec_drive
        rm -rf "$stick"
        check_on_noexec "$stick" "$drive"
        ;;
    cache_planted)
        # Cache places another user could have prepared are never used: the launcher (run
        # as root here) finds a copy planted by nobody, or one it cannot trust, and gives up
        # rather than run it. With XDG_RUNTIME_DIR unset no other place is tried.
        mount_noexec_drive
        id=$(cat "$bundle/bundle-id")
        unset XDG_RUNTIME_DIR
        nonexistent_before=$([ -e /nonexistent ] && echo yes || echo no)
        planted=$scratch/planted
        mkdir -p -m 0755 "$planted"

        # A cache folder that belongs to another user.
        export XDG_CACHE_HOME=$planted/other/cache
        plant_copy "$XDG_CACHE_HOME/vevarari/bundle-$id"
        chmod 0700 "$XDG_CACHE_HOME/vevarari"
        chown -R nobody "$planted/other"
        expect_refused "that belongs to user 0" "a cache folder of user nobody"
        [ -f "$XDG_CACHE_HOME/vevarari/bundle-$id/bin/vevarari-cli" ] || fail "another user's copy was touched"

        # The shared place in the temporary folder that older launchers used, planted by
        # nobody, while the user has no cache folder at all.
        plant_copy "$TMPDIR/vevarari-0/bundle-$id"
        chown -R nobody "$TMPDIR/vevarari-0"
        unset XDG_CACHE_HOME
        HOME= expect_refused "cannot be started here" "the shared place in \$TMPDIR"

        # A folder of the user's that others may write to.
        export XDG_CACHE_HOME=$planted/open
        plant_copy "$XDG_CACHE_HOME/vevarari/bundle-$id"
        chmod 0770 "$XDG_CACHE_HOME/vevarari"
        expect_refused "not a folder of mode 0700" "a cache folder of mode 0770"

        # A private folder reached through a symbolic link another user made, and one below
        # a folder everyone may write to.
        plant_copy "$planted/target/vevarari/bundle-$id"
        chmod 0700 "$planted/target/vevarari"
        mkdir -p "$planted/link"
        ln -s "$planted/target" "$planted/link/cache"
        chown -h nobody "$planted/link/cache"
        export XDG_CACHE_HOME=$planted/link/cache
        expect_refused "reached through a symbolic link" "a cache folder behind a symbolic link"
        ln -s "$planted/target/vevarari" "$planted/link/vevarari"
        export XDG_CACHE_HOME=$planted/link
        expect_refused "not a folder of mode 0700" "a cache folder that is a symbolic link"
        mkdir -p -m 0777 "$planted/shared"
        mkdir -p "$planted/shared/cache"
        mv "$planted/target/vevarari" "$planted/shared/cache/"
        export XDG_CACHE_HOME=$planted/shared/cache
        expect_refused "a folder another user can change" "a cache folder below a folder everyone may write to"

        if [ "$nonexistent_before" = no ] && [ -e /nonexistent ]; then
            fail "the launcher made /nonexistent"
        fi
        ;;
    cache_changed)
        # The launcher's own cached copy, changed after it was made, is made again before
        # anything of it runs.
        mount_noexec_drive
        check_cli "$stick" "$cache_base"
        copy=$(echo "$cache_base"/bundle-*)
        [ -d "$copy" ] || fail "no cached copy in $cache_base"
        changes=(
            "a program replaced:plant_program \"\$copy/bin/vevarari-cli\""
            "a library changed:printf x >>\"\$copy/lib/libQt6Core.so.6\""
            "a library added:cp \"\$copy/lib/libcrypto.so.3\" \"\$copy/lib/libX11.so.6\""
            "a library removed:rm \"\$copy/lib/libcrypto.so.3\""
            "a program replaced by a symbolic link:plant_program \"\$scratch/planted.sh\"; rm \"\$copy/bin/vevarari-cli\"; ln -s \"\$scratch/planted.sh\" \"\$copy/bin/vevarari-cli\""
            "the copy's mode widened:chmod 0755 \"\$copy\""
        )
        for change in "${changes[@]}"; do
            what=${change%%:*}
            rm -f "$marker"
            eval "${change#*:}"
            check_cli "$stick" "$cache_base"
            [ ! -e "$marker" ] || fail "$what: the planted program ran"
            diff -r --no-dereference "$bundle/bin" "$copy/bin" >/dev/null &&
                diff -r --no-dereference "$bundle/lib" "$copy/lib" >/dev/null &&
                diff -r --no-dereference "$bundle/plugins" "$copy/plugins" >/dev/null ||
                fail "$what: the copy differs from the bundle after the start"
            [ "$(stat -c %a "$copy")" = 700 ] || fail "$what: the copy is not private"
            echo "ok: $what is found and the copy made again"
        done
        # A start from an unchanged copy checks it and copies nothing.
        touch -d '2001-01-01' "$copy/bin/vevarari-cli"
        start=$(date +%s%N)
        check_cli "$stick" "$cache_base"
        echo "note: a start from the cached copy, its check included, took $((($(date +%s%N) - start) / 1000000)) ms (two launcher runs)"
        [ "$(stat -c %Y "$copy/bin/vevarari-cli")" = "$(date -d '2001-01-01' +%s)" ] || fail "an unchanged copy was made again"
        ;;
    noexec_vfat)
        command -v mkfs.vfat >/dev/null || skip "mkfs.vfat is missing (Debian package dosfstools)"
        [ "$(id -u)" = 0 ] || skip "mounting a vfat image needs root"
        # Large enough for the bundle of an instrumented build too (a sparse file).
        image=$scratch/stick.img
        truncate -s 512M "$image"
        mkfs.vfat -n VVSTICK "$image" >/dev/null
        drive="$scratch/media/VV STICK"
        mkdir -p "$drive"
        mount -o loop,noexec,nosuid,nodev,uid="$(id -u)",gid="$(id -g)" "$image" "$drive" \
            2>"$scratch/mount.err" || skip "cannot mount a vfat image here: $(cat "$scratch/mount.err")"
        mounts+=("$drive")
        check_on_noexec "$drive/VEVarari" "$drive"
        # The same drive mounted the way desktops often do: code allowed, no execute bits.
        umount "$drive"
        mounts=()
        rm -rf "$cache_base"
        mount -o loop,showexec,nosuid,nodev,uid="$(id -u)",gid="$(id -g)" "$image" "$drive" ||
            fail "mounting the vfat image again with showexec"
        mounts+=("$drive")
        check_cli "$drive/VEVarari" loader
        check_window "$drive/VEVarari" "$drive" "$drive/VEVarari"
        ;;
    install)
        prefix=$scratch/prefix
        cmake --install "$bin" --prefix "$prefix" >"$scratch/install.log" ||
            fail "cmake --install: $(cat "$scratch/install.log")"
        app_id=com.orvexa.VEVarari
        expected=(bin/vevarari bin/vevarari-cli share/applications/$app_id.desktop
            share/metainfo/$app_id.metainfo.xml
            share/icons/hicolor/scalable/apps/vevarari.svg share/man/man1/vevarari.1.gz
            share/man/man1/vevarari-cli.1.gz share/bash-completion/completions/vevarari-cli
            share/doc/vevarari/copyright share/doc/vevarari/changelog.gz)
        for size in 16 22 24 32 48 64 128 256; do
            expected+=("share/icons/hicolor/${size}x${size}/apps/vevarari.png")
        done
        for f in "${expected[@]}"; do [ -f "$prefix/$f" ] || fail "not installed: $f"; done
        for size in 16 22 24 32 48 64 128 256; do
            png=$prefix/share/icons/hicolor/${size}x${size}/apps/vevarari.png
            [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is no PNG"
            # IHDR width and height, big-endian at offsets 16 and 20.
            read -r w h < <(od -An -tu1 -j16 -N8 "$png" |
                awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
            [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "$png is ${w}x$h"
        done
        "$prefix/bin/vevarari-cli" --version | grep -q '^vevarari-cli ' || fail "installed vevarari-cli --version"
        desktop=$prefix/share/applications/$app_id.desktop
        for key in 'Name\[fr\]=' 'Name\[de\]=' 'Icon=vevarari' 'Exec=vevarari %f' 'MimeType=inode/directory;' \
            'Actions=open-drive;' '\[Desktop Action open-drive\]'; do
            grep -q "^$key" "$desktop" || fail "the desktop entry lacks $key"
        done
        if command -v desktop-file-validate >/dev/null; then
            out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
            echo "ok: desktop-file-validate"
        else
            echo "note: desktop-file-validate is missing (desktop-file-utils); its check is left out"
        fi
        # The AppStream metadata names the desktop entry and this version (the program's
        # version without the zero padding of its fourth part).
        metainfo=$prefix/share/metainfo/$app_id.metainfo.xml
        grep -q "<id>$app_id</id>" "$metainfo" || fail "the metadata's id is not $app_id"
        grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
            fail "the metadata does not name the desktop entry $app_id.desktop"
        version=$("$prefix/bin/vevarari-cli" --version | awk '{print $2}' | sed -E 's/\.0*([0-9])/.\1/g')
        grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$metainfo" ||
            fail "the metadata lacks the release $version"
        [ "$(zcat "$prefix/share/doc/vevarari/changelog.gz" | head -n 1)" = "vevarari ($version) unstable; urgency=medium" ] ||
            fail "change log: $(zcat "$prefix/share/doc/vevarari/changelog.gz" | head -n 1)"
        if command -v appstreamcli >/dev/null; then
            out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
            echo "ok: appstreamcli validate"
        else
            echo "note: appstreamcli is missing (appstream); the metadata's check is left out"
        fi
        if command -v groff >/dev/null; then
            for page in vevarari vevarari-cli; do
                out=$(zcat "$prefix/share/man/man1/$page.1.gz" | groff -man -ww -z -Tutf8 2>&1)
                [ -z "$out" ] || fail "$page.1: $out"
            done
            echo "ok: man pages without groff warnings"
        else
            echo "note: groff is missing; the man pages' check is left out"
        fi
        # The completion, as bash calls it, for a table of command lines.
        mkdir -p "$scratch/files/folder" && : >"$scratch/files/notes.txt"
        out=$(cd "$scratch/files" && VV_TEST_SECRET=1 bash --norc --noprofile -c '
            source "$1"
            t() { COMP_LINE=$1; COMP_POINT=${#1}; COMPREPLY=(); _vevarari_cli 2>/dev/null
                  printf "%s|%s\n" "$1" "${COMPREPLY[*]}"; }
            t "vevarari-cli "
            t "vevarari-cli ch"
            t "vevarari-cli -q de"
            t "vevarari-cli encrypt --fo"
            t "vevarari-cli encrypt --format "
            t "vevarari-cli encrypt --format=la"
            t "vevarari-cli decrypt --pass "
            t "vevarari-cli decrypt --pass f"
            t "vevarari-cli decrypt --pass env:VV_TEST_S"
            t "vevarari-cli decrypt --pass=env:VV_TEST_S"
            t "vevarari-cli decrypt --pass file:no"
            t "vevarari-cli ls "
            t "vevarari-cli info no"
            t "vevarari-cli recover --"
        ' _ "$prefix/share/bash-completion/completions/vevarari-cli")
        expected_out='vevarari-cli |encrypt decrypt reencrypt info check-password ls recover edit
vevarari-cli ch|check-password
vevarari-cli -q de|decrypt
vevarari-cli encrypt --fo|--format --force
vevarari-cli encrypt --format |flat layered
vevarari-cli encrypt --format=la|layered
vevarari-cli decrypt --pass |pass: env: file: fd: stdin
vevarari-cli decrypt --pass f|file: fd:
vevarari-cli decrypt --pass env:VV_TEST_S|VV_TEST_SECRET
vevarari-cli decrypt --pass=env:VV_TEST_S|VV_TEST_SECRET
vevarari-cli decrypt --pass file:no|notes.txt
vevarari-cli ls |folder
vevarari-cli info no|notes.txt
vevarari-cli recover --|--help --verbose --quiet --server-key --force --json --output'
        [ "$out" = "$expected_out" ] || fail "completion:
$(diff <(echo "$expected_out") <(echo "$out"))"
        echo "ok: installed into $prefix; bash completion"
        ;;
    *) fail "unknown case $case" ;;
esac
