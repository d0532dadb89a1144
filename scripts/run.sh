#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts the window. Without an argument
# the window runs on a demo drive folder, build/demo-drive, made on the first run with a few
# containers encrypted by vevarari-cli under the demo password printed below. With an
# argument it runs on that folder as its drive. Headless: QT_QPA_PLATFORM=offscreen
# scripts/run.sh, or xvfb-run scripts/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
cli=build/release/src/cli/vevarari-cli
window=build/release/src/ui/vevarari
demo_password='Demo-Drive-2468'

if [ $# -gt 0 ]; then
    exec "$window" "$@"
fi

drive=build/demo-drive
if [ ! -d "$drive" ]; then
    plain=$(mktemp -d)
    mkdir -p "$plain/Reports" "$plain/Photos"
    printf 'Meeting notes\n- budget approved\n- next review in March\n' >"$plain/notes.txt"
    printf 'Quarter,Revenue\nQ1,120\nQ2,135\nQ3,150\n' >"$plain/Reports/revenue.csv"
    printf 'The third quarter went well.\n' >"$plain/Reports/q3-summary.txt"
    head -c 150000 /dev/urandom >"$plain/Photos/holiday.jpg"
    rm -rf "$drive.part"
    mkdir -p "$drive.part"
    VEVARARI_DEMO_PASSWORD="$demo_password" "$cli" encrypt --pass env:VEVARARI_DEMO_PASSWORD -q \
        "$plain/notes.txt" "$plain/Reports" "$plain/Photos" -o "$drive.part"
    rm -rf "$plain"
    mv "$drive.part" "$drive"
fi
echo "Demo drive: $drive (password of its files: $demo_password)"
exec "$window" "$drive"
