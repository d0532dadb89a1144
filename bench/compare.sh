#!/usr/bin/env bash
# Times vevarari-cli against the physical copy and other file-encryption tools, side by side
# in one run, on a random file in a tmpfs folder; then vevarari-cli ls of a folder of many
# containers against ls -l of the same folder; then many small files (encrypt, decrypt and
# recover of a folder against cp -r && sync, on a disk folder), and the whole window and its
# file list on a disk folder of many containers against vevarari-cli ls of it. Every output
# is decrypted back and compared with the input. Prints one table: tool, operation, median
# seconds, MiB/s, ratio of its throughput to cp's (for the rows without throughput: its time
# over the time of the row it is compared with), the same against the format's own limit
# (the limit rows: cp of the containers it makes, for encryption; cat of the containers to
# /dev/null and then cp of the outputs, for decryption), peak memory (maximum resident set).
#
#   bench/compare.sh [--size 1G] [--reps 5] [--cores N] [--build DIR] [--dir TMPFS]
#                    [--ls-files 10000] [--small-dir DISK] [--small-files 2000]
#                    [--window-files 20000] [--no-ls] [--no-small] [--no-window] [--no-install]
#
# --cores N runs every row (the references included) under taskset on N of the processors
# this script may use, the last N of them (default: all of them, no taskset).
# --build is the README's build folder (default build/release; scripts/build.sh makes it).
# --dir holds the large file (default /dev/shm); --small-dir the small files (default
# /var/tmp, a disk folder: the flushes are what is measured there).
# Tools that are missing (age, gnupg, p7zip-full, time) are installed from Debian's packages
# unless --no-install is given; a tool still missing is left out of the table.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
size=1G
reps=5
build="$repo/build/release"
base=/dev/shm
ls_files=10000
do_ls=1
install=1
small_base=/var/tmp
small_files=2000
do_small=1
window_files=20000
do_window=1
cores=0

while [ $# -gt 0 ]; do
    case "$1" in
        --size) size=$2; shift 2 ;;
        --reps) reps=$2; shift 2 ;;
        --cores) cores=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --dir) base=$2; shift 2 ;;
        --ls-files) ls_files=$2; shift 2 ;;
        --no-ls) do_ls=0; shift ;;
        --small-dir) small_base=$2; shift 2 ;;
        --small-files) small_files=$2; shift 2 ;;
        --window-files) window_files=$2; shift 2 ;;
        --no-small) do_small=0; shift ;;
        --no-window) do_window=0; shift ;;
        --no-install) install=0; shift ;;
        -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

cli="$build/src/cli/vevarari-cli"
engine="$build/bench/vv_bench_file"
lister="$build/bench/vv_bench_list"
window="$build/bench/vv_bench_window"
if [ ! -x "$cli" ]; then
    echo "compare.sh: $cli is missing; build first (scripts/build.sh release)" >&2
    exit 1
fi

# --- tools -------------------------------------------------------------------------------
need=()
command -v openssl >/dev/null || need+=(openssl)
command -v age >/dev/null || need+=(age)
command -v gpg >/dev/null || need+=(gnupg)
command -v 7z >/dev/null || need+=(p7zip-full)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ] && [ "$install" = 1 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "compare.sh: installing ${need[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq >&2 || true
    $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >&2 || true
fi
if [ ! -x /usr/bin/time ]; then
    echo "compare.sh: GNU time (/usr/bin/time) is needed for the peak memory" >&2
    exit 1
fi
have() { command -v "$1" >/dev/null; }

# --- processors ----------------------------------------------------------------------------
# pin: the taskset prefix of every timed command (empty for all processors).
pin=()
allowed=$(nproc)
cores_note="$allowed cores"
if [ "$cores" != 0 ]; then
    if ! [[ "$cores" =~ ^[0-9]+$ ]] || [ "$cores" -lt 1 ] || [ "$cores" -gt "$allowed" ]; then
        echo "compare.sh: --cores needs a number from 1 to $allowed" >&2
        exit 2
    fi
    if [ "$cores" -lt "$allowed" ]; then
        list=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
            awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }' |
            tail -n "$cores" | paste -sd, -)
        pin=(taskset -c "$list")
        cores_note="$cores of $allowed cores (taskset -c $list)"
    fi
fi

# --- work folder -------------------------------------------------------------------------
work="$(mktemp -d "$base/vv-compare.XXXXXX")"
small_work=""
window_work=""
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
cleanup() {
    if have gpgconf; then gpgconf --kill gpg-agent >/dev/null 2>&1 || true; fi
    rm -rf "$work"
    if [ -n "$small_work" ]; then rm -rf "$small_work"; fi
    if [ -n "$window_work" ]; then rm -rf "$window_work"; fi
}
trap cleanup EXIT
fstype="$(stat -f -c %T "$work")"
[ "$fstype" = tmpfs ] || echo "compare.sh: warning: $work is on $fstype, not tmpfs" >&2

pass="Bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')-Xy9"
export VV_BENCH_PASS="$pass"
printf '%s\n' "$pass" >"$work/pass.txt"
chmod 600 "$work/pass.txt"

in="$work/input.bin"
head -c "$size" /dev/urandom >"$in"
bytes=$(stat -c %s "$in")

# --- measuring ---------------------------------------------------------------------------
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# run NAME OPERATION PREPARE COMMAND...: runs COMMAND reps times (PREPARE before each, not
# timed) and keeps its median seconds and the largest peak memory.
rows=()
declare -A median_of
declare -A compared_with  # "name|op" -> the "name|op" whose time it is divided by
declare -A limit_of       # "name|op" -> the "name|op" of the format's own limit for it
run() {
    local name=$1 op=$2 prepare=$3
    shift 3
    local times=() peak=0 i t0 t1 kb
    for ((i = 0; i < reps; i++)); do
        eval "$prepare"
        t0=$(date +%s.%N)
        if ! "${pin[@]}" /usr/bin/time -o "$work/mem" -f %M "$@" >"$work/out.log" 2>&1; then
            echo "compare.sh: $name $op failed:" >&2
            cat "$work/out.log" >&2
            rows+=("$name|$op|failed|")
            return 0
        fi
        t1=$(date +%s.%N)
        times+=("$(calc "$t1 - $t0")")
        kb=$(tail -1 "$work/mem")
        if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
    done
    local med
    med=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {
        if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
    median_of["$name|$op"]=$med
    rows+=("$name|$op|$med|$peak")
}

checks=()
check() {  # check NAME FILE: the decrypted FILE equals the input
    if cmp -s "$in" "$2"; then checks+=("ok        $1"); else checks+=("MISMATCH  $1"); fi
}

# cp: the physical reference.
run cp copy 'rm -f "$work/copy.bin"' cp "$in" "$work/copy.bin"
check cp "$work/copy.bin"
rm -f "$work/copy.bin"

# vevarari-cli, flat format.
run vevarari-flat encrypt 'rm -f "$work/in.vvc"' \
    "$cli" encrypt -q --force --pass "file:$work/pass.txt" "$in" -o "$work/in.vvc"
run vevarari-flat decrypt 'rm -f "$work/out.vvc"' \
    "$cli" decrypt -q --force --pass "file:$work/pass.txt" "$work/in.vvc" -o "$work/out.vvc"
check vevarari-flat "$work/out.vvc"
# The format's own limits: writing the container's bytes; reading them and writing the
# plain bytes.
limit_rows() {  # limit_rows NAME FORMAT CONTAINER OUTPUT
    run "limit $2" "cp container" 'rm -f "$work/limit.bin"' cp "$3" "$work/limit.bin"
    run "limit $2" "cat+cp output" 'rm -f "$work/limit.bin"' \
        sh -c 'cat "$1" >/dev/null && cp "$2" "$3"' sh "$3" "$4" "$work/limit.bin"
    rm -f "$work/limit.bin"
    limit_of["$1|encrypt"]="limit $2|cp container"
    limit_of["$1|decrypt"]="limit $2|cat+cp output"
}
limit_rows vevarari-flat flat "$work/in.vvc" "$work/out.vvc"
rm -f "$work/in.vvc" "$work/out.vvc"

# vevarari-cli, layered format; through the engine driver while the CLI refuses it.
layered_note=""
cli_layered=0
if "$cli" encrypt -q --force --format layered --pass "file:$work/pass.txt" "$work/pass.txt" \
    -o "$work/probe.vv" >/dev/null 2>&1; then
    cli_layered=1
    run vevarari-layered encrypt 'rm -f "$work/in.vv"' "$cli" encrypt -q --force --format layered \
        --pass "file:$work/pass.txt" "$in" -o "$work/in.vv"
    run vevarari-layered decrypt 'rm -f "$work/out.vv"' \
        "$cli" decrypt -q --force --pass "file:$work/pass.txt" "$work/in.vv" -o "$work/out.vv"
    limit_rows vevarari-layered layered "$work/in.vv" "$work/out.vv"
elif [ -x "$engine" ]; then
    layered_note="vevarari-layered*: vevarari-cli refuses --format layered in this build; timed through bench/vv_bench_file (the same engine calls)"
    run "vevarari-layered*" encrypt 'rm -f "$work/in.vv"' "$engine" encrypt layered "$in" "$work/in.vv"
    run "vevarari-layered*" decrypt 'rm -f "$work/out.vv"' \
        "$engine" decrypt layered "$work/in.vv" "$work/out.vv"
    limit_rows "vevarari-layered*" layered "$work/in.vv" "$work/out.vv"
else
    layered_note="vevarari-layered: not measured (the CLI refuses the format and $engine is missing)"
fi
rm -f "$work/probe.vv"
[ -e "$work/out.vv" ] && check vevarari-layered "$work/out.vv"
rm -f "$work/in.vv" "$work/out.vv"

# openssl enc, one PBKDF2 iteration (no key stretching to speak of, as for the others).
run openssl encrypt 'rm -f "$work/in.enc"' openssl enc -aes-256-cbc -pbkdf2 -iter 1 \
    -pass "file:$work/pass.txt" -in "$in" -out "$work/in.enc"
run openssl decrypt 'rm -f "$work/out.enc"' openssl enc -d -aes-256-cbc -pbkdf2 -iter 1 \
    -pass "file:$work/pass.txt" -in "$work/in.enc" -out "$work/out.enc"
check openssl "$work/out.enc"
rm -f "$work/in.enc" "$work/out.enc"

if have age && have age-keygen; then
    age-keygen -o "$work/age.key" >/dev/null 2>&1
    recipient=$(age-keygen -y "$work/age.key")
    run age encrypt 'rm -f "$work/in.age"' age -r "$recipient" -o "$work/in.age" "$in"
    run age decrypt 'rm -f "$work/out.age"' age -d -i "$work/age.key" -o "$work/out.age" \
        "$work/in.age"
    check age "$work/out.age"
    rm -f "$work/in.age" "$work/out.age"
fi

if have gpg; then
    gpg_common=(--batch --yes --quiet --pinentry-mode loopback --passphrase-file "$work/pass.txt")
    run gpg encrypt 'rm -f "$work/in.gpg"' gpg "${gpg_common[@]}" --symmetric \
        --cipher-algo AES256 --compress-algo none -o "$work/in.gpg" "$in"
    run gpg decrypt 'rm -f "$work/out.gpg"' gpg "${gpg_common[@]}" -o "$work/out.gpg" \
        -d "$work/in.gpg"
    check gpg "$work/out.gpg"
    rm -f "$work/in.gpg" "$work/out.gpg"
fi

if have 7z; then
    run 7z encrypt 'rm -f "$work/in.7z"' 7z a -bso0 -bsp0 -mx=0 "-p$pass" "$work/in.7z" "$in"
    run 7z decrypt 'rm -rf "$work/x7z"' 7z x -bso0 -bsp0 -y "-p$pass" "-o$work/x7z" "$work/in.7z"
    check 7z "$work/x7z/input.bin"
    rm -rf "$work/in.7z" "$work/x7z"
fi

# --- ls ----------------------------------------------------------------------------------
# A folder of COUNT copies of one container, made by doubling and one split.
make_copies() {  # make_copies CONTAINER COUNT FOLDER SUFFIX
    local one n
    one=$(stat -c %s "$1")
    cp "$1" "$work/many.bin"
    n=1
    while [ "$n" -lt "$2" ]; do
        cat "$work/many.bin" "$work/many.bin" >"$work/many2.bin"
        mv "$work/many2.bin" "$work/many.bin"
        n=$((n * 2))
    done
    mkdir -p "$3"
    head -c $((one * $2)) "$work/many.bin" | split -b "$one" -d -a 6 --additional-suffix="$4" - "$3/c"
    rm -f "$work/many.bin"
}
if [ "$do_ls" = 1 ]; then
    head -c 1000 /dev/urandom >"$work/small.bin"
    "$cli" encrypt -q --force --pass "file:$work/pass.txt" "$work/small.bin" -o "$work/small.vvc"
    make_copies "$work/small.vvc" "$ls_files" "$work/folder" .vvc
    listed=$("$cli" ls "$work/folder" | tail -n +2 | wc -l)
    [ "$listed" = "$ls_files" ] && checks+=("ok        ls lists $listed containers") ||
        checks+=("MISMATCH  ls lists $listed of $ls_files containers")
    run "ls -l" "ls $ls_files" ':' ls -l "$work/folder"
    run vevarari-cli "ls $ls_files" ':' "$cli" ls "$work/folder"
    # The same with layered containers, where the CLI writes them.
    if [ "$cli_layered" = 1 ] &&
        "$cli" encrypt -q --force --format layered --pass "file:$work/pass.txt" \
            "$work/small.bin" -o "$work/small.lv" >/dev/null 2>&1; then
        make_copies "$work/small.lv" "$ls_files" "$work/layered" .lv
        run "ls -l" "ls ${ls_files}L" ':' ls -l "$work/layered"
        run vevarari-cli "ls ${ls_files}L" ':' "$cli" ls "$work/layered"
    fi
fi

# --- many small files ----------------------------------------------------------------------
if [ "$do_small" = 1 ]; then
    small_work="$(mktemp -d "$small_base/vv-compare-small.XXXXXX")"
    small_fs="$(stat -f -c %T "$small_work")"
    [ "$small_fs" = tmpfs ] && echo "compare.sh: warning: $small_work is on tmpfs, not a disk" >&2
    mkdir "$small_work/docs"
    # small_files files of 0 to 499 random bytes.
    for ((i = 0; i < small_files; i++)); do
        head -c $(((i * 7919) % 500)) /dev/urandom >"$small_work/docs/f$i.txt"
    done
    n="$small_files"
    run "cp -r && sync" "small $n" 'rm -rf "$small_work/copy"; sync' \
        sh -c 'cp -r "$1" "$2" && sync' sh "$small_work/docs" "$small_work/copy"
    compared_with["cp -r && sync|small $n"]="cp -r && sync|small $n"
    for fmt in flat layered; do
        [ "$fmt" = layered ] && [ "$cli_layered" != 1 ] && continue
        run "vevarari-$fmt" "small enc $n" 'rm -rf "$small_work/enc"; sync' \
            "$cli" encrypt -q --format "$fmt" --pass "file:$work/pass.txt" "$small_work/docs" \
            -o "$small_work/enc"
        compared_with["vevarari-$fmt|small enc $n"]="cp -r && sync|small $n"
        run "limit $fmt" "cp -r enc $n" 'rm -rf "$small_work/limit"; sync' \
            sh -c 'cp -r "$1" "$2" && sync' sh "$small_work/enc" "$small_work/limit"
        compared_with["limit $fmt|cp -r enc $n"]="cp -r && sync|small $n"
        limit_of["vevarari-$fmt|small enc $n"]="limit $fmt|cp -r enc $n"
        run "vevarari-$fmt" "small dec $n" 'rm -rf "$small_work/dec"; sync' \
            "$cli" decrypt -q --pass "file:$work/pass.txt" "$small_work/enc/docs" \
            -o "$small_work/dec"
        compared_with["vevarari-$fmt|small dec $n"]="cp -r && sync|small $n"
        run "limit $fmt" "cat+cp -r $n" 'rm -rf "$small_work/limit"; sync' \
            sh -c 'find "$1" -type f -exec cat {} + >/dev/null && cp -r "$2" "$3" && sync' sh \
            "$small_work/enc/docs" "$small_work/dec" "$small_work/limit"
        compared_with["limit $fmt|cat+cp -r $n"]="cp -r && sync|small $n"
        limit_of["vevarari-$fmt|small dec $n"]="limit $fmt|cat+cp -r $n"
        rm -rf "$small_work/limit"
        if diff -rq "$small_work/docs" "$small_work/dec/docs" >/dev/null; then
            checks+=("ok        vevarari-$fmt: $n small files back")
        else
            checks+=("MISMATCH  vevarari-$fmt: $n small files back")
        fi
        rm -rf "$small_work/enc" "$small_work/dec"
    done

    # recover against decrypt, on containers escrowed for a server key made here.
    if openssl req -x509 -newkey rsa:2048 -nodes -keyout "$small_work/server.key" \
        -out "$small_work/server.pem" -days 1 -subj /CN=bench >/dev/null 2>&1; then
        guid="{$(cat /proc/sys/kernel/random/uuid | tr a-f A-F)}"
        "$cli" encrypt -q --format flat --pass "file:$work/pass.txt" \
            --server-cert "$small_work/server.pem" --server-guid "$guid" \
            "$small_work/docs" -o "$small_work/escrow"
        run vevarari-flat "small dec* $n" 'rm -rf "$small_work/dec"; sync' \
            "$cli" decrypt -q --pass "file:$work/pass.txt" "$small_work/escrow/docs" \
            -o "$small_work/dec"
        compared_with["vevarari-flat|small dec* $n"]="cp -r && sync|small $n"
        rm -rf "$small_work/dec"
        run vevarari-flat "recover $n" 'rm -rf "$small_work/rec"; sync' \
            "$cli" recover -q --server-key "$small_work/server.key" "$small_work/escrow/docs" \
            -o "$small_work/rec"
        compared_with["vevarari-flat|recover $n"]="vevarari-flat|small dec* $n"
        # Recovery's own bound: one RSA private operation per container, spread over the
        # cores (openssl speed's figure on one core of them).
        rsa_per_s=$("${pin[@]}" openssl speed -seconds 2 rsa2048 2>/dev/null |
            awk '/^rsa 2048 bits/ { print $6 }')
        if [ -n "$rsa_per_s" ]; then
            ncores=$allowed
            [ "$cores" != 0 ] && ncores=$cores
            rsa_bound=$(calc "$n / $rsa_per_s / $ncores")
            median_of["limit rsa|recover $n"]=$rsa_bound
            rows+=("limit rsa|recover $n|$rsa_bound|")
            compared_with["limit rsa|recover $n"]="vevarari-flat|small dec* $n"
            limit_of["vevarari-flat|recover $n"]="limit rsa|recover $n"
        fi
        if diff -rq "$small_work/docs" "$small_work/rec/docs" >/dev/null; then
            checks+=("ok        recover: $n small files back")
        else
            checks+=("MISMATCH  recover: $n small files back")
        fi
    fi
    rm -rf "$small_work"
    small_work=""
fi

# --- the window's list ---------------------------------------------------------------------
# On a disk folder, as a drive is: the whole window a user waits for (vv_bench_window, from
# the window first shown to the last row painted with the loading marquee gone; under a
# virtual X server where xvfb-run is there, else offscreen), and the list widget alone.
if [ "$do_window" = 1 ] && { [ -x "$window" ] || [ -x "$lister" ]; }; then
    window_work="$(mktemp -d "$small_base/vv-compare-window.XXXXXX")"
    head -c 1000 /dev/urandom >"$work/small.bin"
    "$cli" encrypt -q --force --format flat --pass "file:$work/pass.txt" "$work/small.bin" \
        -o "$work/small.vvc"
    make_copies "$work/small.vvc" "$window_files" "$window_work/window" .vvc
    run "ls -l" "ls $window_files" ':' ls -l "$window_work/window"
    run vevarari-cli "ls $window_files" ':' "$cli" ls "$window_work/window"
    median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {
        if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
    if [ -x "$window" ]; then
        display=(env QT_QPA_PLATFORM=offscreen)
        window_note="offscreen"
        if have xvfb-run; then
            display=(xvfb-run -a -s "-screen 0 1280x1024x24")
            window_note="Xvfb"
        fi
        mkdir -p "$work/config"
        wholes=()
        for ((i = 0; i < reps; i++)); do
            read -r whole shown < <(XDG_CONFIG_HOME="$work/config" "${display[@]}" "${pin[@]}" \
                "$window" "$window_work/window" "$window_files" 2>/dev/null)
            wholes+=("$whole")
        done
        median_of["window|whole $window_files"]=$(median "${wholes[@]}")
        rows+=("window|whole $window_files|${median_of["window|whole $window_files"]}|")
        compared_with["window|whole $window_files"]="vevarari-cli|ls $window_files"
        [ "$shown" = "$window_files" ] &&
            checks+=("ok        the window ($window_note) shows $shown containers") ||
            checks+=("MISMATCH  the window ($window_note) shows $shown of $window_files containers")
    fi
    if [ -x "$lister" ]; then
        # The list's own clock: from the start of the load to its first rows and to its end.
        firsts=() loads=()
        for ((i = 0; i < reps; i++)); do
            read -r first loaded shown < <(QT_QPA_PLATFORM=offscreen "${pin[@]}" "$lister" \
                "$window_work/window" 2>/dev/null)
            firsts+=("$first")
            loads+=("$loaded")
        done
        median_of["window|list $window_files"]=$(median "${loads[@]}")
        median_of["window|first rows"]=$(median "${firsts[@]}")
        rows+=("window|list $window_files|${median_of["window|list $window_files"]}|")
        rows+=("window|first rows|${median_of["window|first rows"]}|")
        compared_with["window|list $window_files"]="vevarari-cli|ls $window_files"
        [ "$shown" = "$window_files" ] && checks+=("ok        the list lists $shown containers") ||
            checks+=("MISMATCH  the list lists $shown of $window_files containers")
    fi
    rm -rf "$window_work"
    window_work=""
fi

# --- table -------------------------------------------------------------------------------
cp_time=${median_of["cp|copy"]}
mib=$(calc "$bytes / 1048576")
# vs_limit ROW MEDIAN: the row against its format's own limit, in the row's own sense
# (throughput for the large file, time for the others); "-" without one.
vs_limit() {
    local ref=${limit_of["$1"]:-}
    if [ -z "$ref" ] || [ -z "${median_of[$ref]:-}" ]; then
        echo -
    elif [ "$3" = time ]; then
        printf '%.2fx' "$(calc "$2 / ${median_of[$ref]}")"
    else
        printf '%.2f' "$(calc "${median_of[$ref]} / $2")"
    fi
}
echo
echo "input: $(numfmt --to=iec-i --suffix=B "$bytes") random bytes on $fstype ($work)," \
    "$reps runs each, median; $cores_note, $(uname -r)"
printf '%-20s %-15s %9s %10s %8s %9s %10s\n' tool operation seconds MiB/s "vs cp" "vs limit" \
    "peak MiB"
for row in "${rows[@]}"; do
    IFS='|' read -r name op med peak <<<"$row"
    if [ "$med" = failed ]; then
        printf '%-20s %-15s %9s\n' "$name" "$op" failed
        continue
    fi
    peak_mib=$(printf '%.1f' "$(calc "${peak:-0} / 1024")")
    [ -z "$peak" ] && peak_mib=-
    ref=${compared_with["$name|$op"]:-}
    if [ -n "$ref" ] || [ "$name" = window ]; then
        ratio=-
        [ -n "$ref" ] && ratio=$(printf '%.2fx' "$(calc "$med / ${median_of[$ref]}")")
        printf '%-20s %-15s %9.3f %10s %8s %9s %10s\n' "$name" "$op" "$med" - "$ratio" \
            "$(vs_limit "$name|$op" "$med" time)" "$peak_mib"
        continue
    fi
    case "$op" in
        ls*)
            # Time relative to ls -l of the same folder.
            printf '%-20s %-15s %9.3f %10s %7.2fx %9s %10.1f\n' "$name" "$op" "$med" - \
                "$(calc "$med / ${median_of["ls -l|$op"]}")" - "$peak_mib"
            ;;
        *)
            printf '%-20s %-15s %9.3f %10.0f %8.2f %9s %10.1f\n' "$name" "$op" "$med" \
                "$(calc "$mib / $med")" "$(calc "$cp_time / $med")" \
                "$(vs_limit "$name|$op" "$med" throughput)" "$peak_mib"
            ;;
    esac
done
echo "(vs cp: throughput relative to cp's; for ls, time relative to ls -l's: lower is better;"
echo " vs limit: the same against the format's own limit rows: limit NAME cp container, the"
echo " copy of the container it wrote, for encryption; cat+cp output, reading the container"
echo " and copying the plain output, for decryption;"
echo " ls N: N flat containers, ls NL: N layered ones; small enc/dec N: N files of 0-499 bytes"
echo " on a disk folder, time relative to cp -r && sync of them, and to cp -r of the"
echo " containers (cp -r enc) or to cat of the containers then cp -r of the outputs (cat+cp -r);"
echo " small dec* N and recover N: the same files escrowed for a server key, recover's time"
echo " relative to decrypt's and to limit rsa, one RSA-2048 private operation per container"
echo " (openssl speed on one core) divided by the cores;"
echo " window whole N: the program's window for a disk folder of N containers, from the"
echo " window shown to the last row painted and the marquee gone; window list N: the list"
echo " widget alone, load to last row; both relative to vevarari-cli ls of the folder;"
echo " window first rows: the list widget's load to the first rows shown)"
[ -n "$layered_note" ] && echo "$layered_note"
echo
echo "checks (every output decrypted back and compared with the input):"
printf '  %s\n' "${checks[@]}"
