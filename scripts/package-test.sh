#!/usr/bin/env bash
# Checks the Debian package as a user meets it: lintian, then installs it with apt on this
# machine, runs both programs from /usr/bin (versions, an encrypt/decrypt round trip, the
# window offscreen for a few seconds), validates the desktop entry and the AppStream
# metadata, reads the man pages, removes the package with `apt-get remove` and checks that
# none of its files is left. Whatever the package pulled in is purged again.
#   scripts/package-test.sh [DEB]
# Without DEB the package is made first (scripts/package.sh build/package-out). Needs root
# (or sudo). Runs under a lock, so that runs on one machine take turns, and refuses to touch
# a vevarari package that was installed before it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tests/bundle/window_wait.sh
scripts/install-deps.sh lintian
deb=${1:-}
if [ -z "$deb" ]; then
    scripts/package.sh build/package-out
    debs=(build/package-out/vevarari_*.deb)
    deb=${debs[-1]}
fi
deb=$(realpath "$deb")
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
apt_get() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }

fail() {
    echo "package-test: FAILED: $*" >&2
    exit 1
}

echo "== lintian $(basename "$deb")"
# (lintian warns that it runs as root; that line is no finding.)
lintian --fail-on error --display-level ">=info" "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
    fail "lintian reports errors"

exec 9>/run/lock/vevarari-package-test.lock
flock -w 1800 9 || fail "another package test holds /run/lock/vevarari-package-test.lock"
status=$(dpkg-query -W -f='${db:Status-Abbrev}' vevarari 2>/dev/null || true)
case $status in
    "" | un*) ;;
    *) fail "a vevarari package is installed already ($status); remove it first" ;;
esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vv-package-test.XXXXXX")
# apt's own list of what the install below added besides the package.
pulled_packages() {
    [ -f "$scratch/install.log" ] || return 0
    awk '/^The following NEW packages will be installed:/ {on = 1; next}
        on && /^  / {for (i = 1; i <= NF; i++) print $i; next} {on = 0}' "$scratch/install.log" |
        sed 's/:.*//' | grep -vx vevarari || true
}
installed=""
window_pid=""
cleanup() {
    if [ -n "$window_pid" ]; then kill -KILL "$window_pid" 2>/dev/null || true; fi
    if [ -n "$installed" ]; then apt_get purge -y vevarari >/dev/null 2>&1 || true; fi
    # The packages this install pulled in, where nothing else has come to need them.
    local pulled=()
    mapfile -t pulled < <(pulled_packages)
    if [ ${#pulled[@]} -gt 0 ]; then
        mapfile -t still_auto < <(apt-mark showauto "${pulled[@]}" 2>/dev/null)
        if [ ${#still_auto[@]} -gt 0 ]; then
            apt_get purge -y --no-auto-remove "${still_auto[@]}" >/dev/null 2>&1 ||
                echo "package-test: could not purge ${still_auto[*]}" >&2
        fi
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "== apt-get install $(basename "$deb")"
installed=1
apt_get install -y "$deb" >"$scratch/install.log" 2>&1 || fail "apt-get install: $(cat "$scratch/install.log")"
[ -z "$(pulled_packages)" ] || echo "pulled in: $(pulled_packages | tr '\n' ' ')"
dpkg-query -W -f='${db:Status-Abbrev}' vevarari | grep -q '^ii' || fail "vevarari is not installed"

mapfile -t files < <(dpkg -L vevarari)
for f in "${files[@]}"; do
    case $f in
        /. | /usr | /usr/*) ;;
        *) fail "a file outside /usr: $f" ;;
    esac
    case $f in /usr/local | /usr/local/*) fail "a file in /usr/local: $f" ;; esac
done

# Versions: the package's, the programs' and the metadata's are one.
app_id=com.orvexa.VEVarari
version=$(dpkg-query -W -f='${Version}' vevarari)
[ "$(command -v vevarari-cli)" = /usr/bin/vevarari-cli ] || fail "vevarari-cli is not /usr/bin/vevarari-cli"
[ "$(command -v vevarari)" = /usr/bin/vevarari ] || fail "vevarari is not /usr/bin/vevarari"
cli_version=$(/usr/bin/vevarari-cli --version)
[ "$(awk '{print $2}' <<<"$cli_version" | sed -E 's/\.0*([0-9])/.\1/g')" = "$version" ] ||
    fail "vevarari-cli --version says '$cli_version', the package is $version"
grep -q "<release version=\"$version\"" "/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "the AppStream metadata lacks the release $version"
QT_QPA_PLATFORM=offscreen /usr/bin/vevarari --help >"$scratch/help.txt" 2>&1 || fail "vevarari --help: $(cat "$scratch/help.txt")"
echo "ok: $cli_version, package $version"

# Everything the programs write goes below the scratch folder.
export HOME=$scratch/home XDG_CACHE_HOME=$scratch/cache XDG_CONFIG_HOME=$scratch/config
export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/runtime TMPDIR=$scratch/tmp
mkdir -p -m 0700 "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
unset QT_PLUGIN_PATH LD_LIBRARY_PATH

# The command-line program: a round trip through a container.
mkdir -p "$scratch/plain" "$scratch/drive" "$scratch/back"
head -c 100000 /dev/urandom >"$scratch/plain/data.bin"
export VV_PACKAGE_TEST_PASS='Package test 42'
vevarari-cli encrypt -q --pass env:VV_PACKAGE_TEST_PASS "$scratch/plain/data.bin" -o "$scratch/drive" ||
    fail "vevarari-cli encrypt"
cmp -s "$scratch/plain/data.bin" "$scratch/drive/data.bin" && fail "the container holds the plain text"
vevarari-cli decrypt -q --pass env:VV_PACKAGE_TEST_PASS "$scratch/drive/data.bin" -o "$scratch/back" ||
    fail "vevarari-cli decrypt"
cmp "$scratch/plain/data.bin" "$scratch/back/data.bin" || fail "the round trip changed the file"
echo "ok: vevarari-cli encrypt and decrypt"

# The window, offscreen, for the drive folder: it must keep running (its temporary folder is
# made at start-up) with the SVG plugins of the system's Qt loaded, and end on SIGTERM.
QT_QPA_PLATFORM=offscreen /usr/bin/vevarari "$scratch/drive" >"$scratch/window.log" 2>&1 &
window_pid=$!
wait_for_window "$window_pid"
sleep 3
kill -0 "$window_pid" 2>/dev/null || fail "the window did not keep running: $(cat "$scratch/window.log")"
compgen -G "$TMPDIR/~zktemp*~" >/dev/null || fail "the window made no temporary folder: $(cat "$scratch/window.log")"
maps=$(awk '{print $6}' "/proc/$window_pid/maps" | sort -u)
grep -q '/qt6/plugins/\(iconengines/libqsvgicon\|imageformats/libqsvg\)\.so$' <<<"$maps" ||
    fail "the window loaded no SVG plugin (libqt6svg6): $(grep qt6/plugins <<<"$maps")"
kill -TERM "$window_pid"
code=0
wait "$window_pid" || code=$?
window_pid=""
[ "$code" = 143 ] || fail "the window ended with $code instead of by SIGTERM: $(cat "$scratch/window.log")"
echo "ok: the window ran offscreen from /usr/bin"

# What the desktop and software centres read.
desktop=/usr/share/applications/$app_id.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
out=$(appstreamcli validate --no-net "/usr/share/metainfo/$app_id.metainfo.xml" 2>&1) ||
    fail "appstreamcli validate: $out"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "the metadata does not name the desktop entry"
for page in vevarari vevarari-cli; do
    gz=/usr/share/man/man1/$page.1.gz
    [ -f "$gz" ] || fail "no man page $gz"
    out=$(zcat "$gz" | groff -man -ww -z -Tutf8 2>&1)
    [ -z "$out" ] || fail "$page.1: $out"
    if command -v man >/dev/null; then
        [ "$(man -w "$page")" = "$gz" ] || fail "man -w $page: $(man -w "$page" 2>&1)"
    fi
done
echo "ok: desktop entry, AppStream metadata and man pages"

echo "== apt-get remove vevarari"
apt_get remove -y vevarari >"$scratch/remove.log" 2>&1 || fail "apt-get remove: $(cat "$scratch/remove.log")"
installed=""
left=()
for f in "${files[@]}"; do
    [ "$f" = /. ] && continue
    if [ -d "$f" ] && [ ! -L "$f" ]; then
        # A folder stays only while another package owns it.
        dpkg -S "$f" >/dev/null 2>&1 || left+=("$f")
    elif [ -e "$f" ] || [ -L "$f" ]; then
        left+=("$f")
    fi
done
[ ${#left[@]} -eq 0 ] || fail "left after apt-get remove: ${left[*]}"
status=$(dpkg-query -W -f='${db:Status-Abbrev}' vevarari 2>/dev/null || true)
case $status in
    "" | un*) ;;
    *) fail "dpkg still knows vevarari after apt-get remove ($status)" ;;
esac
echo "ok: installed, used and removed without a trace"
