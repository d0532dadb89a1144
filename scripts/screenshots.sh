#!/usr/bin/env bash
# Takes the README's screenshots: runs the real window under Xvfb on a demo drive made with
# vevarari-cli, opens its dialogs with key strokes (xdotool) and saves the screen as PNGs
# in docs/screenshots/ (8-bit palette, a few tens of KiB each).
#   scripts/screenshots.sh [BUILD_DIR]      (default: build/release, built first)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ $# -gt 0 ]; then
    build=$(cd "$1" && pwd)
else
    scripts/install-deps.sh imagemagick x11-apps x11-utils xdotool
    scripts/build.sh release
    build=$root/build/release
fi
for tool in xvfb-run xdotool xwd xwininfo; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing" >&2; exit 1; }
done
# The real ImageMagick (a stand-in named convert may come first on PATH).
convert=convert
[ -x /usr/bin/convert ] && convert=/usr/bin/convert
out=$root/docs/screenshots
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/vv-shots.XXXXXX")
trap 'rm -rf "$work"' EXIT
export VV_SHOTS_WORK=$work VV_SHOTS_OUT=$out VV_SHOTS_CONVERT=$convert
export VV_SHOTS_WINDOW=$build/src/ui/vevarari VV_SHOTS_CLI=$build/src/cli/vevarari-cli
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache TMPDIR=$work/tmp
export XDG_RUNTIME_DIR=$work/runtime LANG=C.UTF-8 LC_ALL=C.UTF-8 HOME=$work/home
mkdir -p -m 0700 "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$XDG_RUNTIME_DIR" "$HOME"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

# The demo drive: a few files and folders encrypted under the demo password.
drive=$work/STICK
plain=$work/plain
mkdir -p "$plain/Reports" "$plain/Photos" "$drive"
printf 'Meeting notes\n- budget approved\n- next review in March\n' >"$plain/notes.txt"
printf 'Quarter,Revenue\nQ1,120\nQ2,135\nQ3,150\n' >"$plain/Reports/revenue.csv"
printf 'The third quarter went well.\n' >"$plain/Reports/q3-summary.txt"
head -c 1500000 /dev/urandom >"$plain/Photos/holiday.jpg"
head -c 48000 /dev/urandom >"$plain/budget-2026.xlsx"
head -c 230000 /dev/urandom >"$plain/contract.pdf"
export VV_SHOTS_PASSWORD='Demo-Drive-2468'
"$VV_SHOTS_CLI" encrypt --pass env:VV_SHOTS_PASSWORD -q \
    "$plain/notes.txt" "$plain/budget-2026.xlsx" "$plain/contract.pdf" "$plain/Reports" \
    "$plain/Photos" -o "$drive"
# Plain files where Add Files starts (the desktop folder).
mkdir -p "$HOME/Desktop/Scans"
printf 'Travel plan\n' >"$HOME/Desktop/travel-plan.txt"
head -c 320000 /dev/urandom >"$HOME/Desktop/passport-scan.png"
head -c 91000 /dev/urandom >"$HOME/Desktop/salary-2026.ods"
touch -d '2026-03-02 09:15' "$drive/notes.txt"
touch -d '2026-02-27 16:40' "$drive/budget-2026.xlsx"
touch -d '2026-01-12 11:05' "$drive/contract.pdf"
export VV_SHOTS_DRIVE=$drive

# Under Xvfb the screen itself shows only the first window a program maps (later windows
# are drawn but read back black from the root), so every picture is put together from the
# windows' own contents: the main window, then every other visible window of the program
# (dialogs, message boxes, menus) at its place over it, bottom to top, with a thin frame.
xvfb-run -a -s "-screen 0 1100x720x24" bash -c '
set -euo pipefail
main=""
geometry() {  # geometry ID: "X Y W H" of a window, X and Y on the screen
    xwininfo -id "$1" | awk "/Absolute upper-left X/{x=\$4} /Absolute upper-left Y/{y=\$4}
        /Width:/{w=\$2} /Height:/{h=\$2} END{print x, y, w, h}"
}
shot() {  # shot NAME: docs/screenshots/NAME.png
    sleep 1.5
    local img=$VV_SHOTS_WORK/shot.png mx my mw mh id x y w h
    read -r mx my mw mh < <(geometry "$main")
    xwd -id "$main" -silent | "$VV_SHOTS_CONVERT" xwd:- "png:$img"
    # xwininfo lists the top-level windows from the bottom of the stack to its top.
    for id in $(xwininfo -root -children | awk "/^ +0x/{print \$1}"); do
        [ "$((id))" = "$((main))" ] && continue
        xwininfo -id "$id" | grep -q "Map State: IsViewable" || continue
        read -r x y w h < <(geometry "$id")
        [ "$w" -gt 8 ] && [ "$h" -gt 8 ] || continue
        # A window mapped a moment ago may not be drawn yet: read it until it is not black.
        for try in 1 2 3 4 5 6 7 8 9 10; do
            xwd -id "$id" -silent | "$VV_SHOTS_CONVERT" xwd:- -bordercolor "#6b7885" -border 1 \
                "png:$VV_SHOTS_WORK/part.png"
            [ "$("$VV_SHOTS_CONVERT" "$VV_SHOTS_WORK/part.png" -format "%[fx:mean>0.1]" info:)" = 1 ] &&
                break
            sleep 0.5
        done
        "$VV_SHOTS_CONVERT" "$img" "$VV_SHOTS_WORK/part.png" \
            -geometry "+$((x - mx - 1))+$((y - my - 1))" -composite "png:$img"
    done
    "$VV_SHOTS_CONVERT" "$img" -colors 256 -strip "png8:$VV_SHOTS_OUT/$1.png"
    echo "screenshots: $1.png ($(du -k "$VV_SHOTS_OUT/$1.png" | cut -f1) KiB)"
}
window_of() {  # window_of TITLE-PATTERN: the newest visible window with that title
    local id i
    for ((i = 0; i < 100; i++)); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n 1) || true
        if [ -n "$id" ]; then echo "$id"; return 0; fi
        sleep 0.1
    done
    echo "screenshots: no window \"$1\"; visible windows:" >&2
    for id in $(xdotool search --onlyvisible --name "" 2>/dev/null); do
        echo "  $(xdotool getwindowname "$id")" >&2
    done
    return 1
}
keys() { xdotool key --clearmodifiers --delay 150 "$@"; sleep 0.5; }
focus_main() { xdotool windowfocus --sync "$main"; sleep 0.3; }

"$VV_SHOTS_WINDOW" "$VV_SHOTS_DRIVE" &
pid=$!
main=$(window_of "STICK")
xdotool windowsize --sync "$main" 960 560 || true
focus_main
# The list: the third row (budget-2026.xlsx) selected.
keys Home Down Down
shot main-window

# The File menu.
keys alt+f
shot file-menu
keys Escape Escape

# About.
focus_main
keys F1
window_of "About" >/dev/null
shot about
keys Escape

# Add Files: the file dialog with the new password.
focus_main
keys alt+f a
window_of "Add Files" >/dev/null
shot add-files
keys Escape

# Decrypt Files: the folder to decrypt the selected file into, and its password field.
# (Decrypt and Delete share the mnemonic D: the key selects, Return runs.)
focus_main
keys Home Down Down
keys alt+f d Return
window_of "Decrypt Files" >/dev/null
shot decrypt-files
keys Escape
sleep 0.5

# Enter Password: opening the selected file.
focus_main
keys Home Down Down
keys Return
window_of "Enter Password" >/dev/null
shot enter-password
keys Escape

kill "$pid"
wait "$pid" || true
'
