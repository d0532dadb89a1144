#!/usr/bin/env bash
# Times vevarari-cli against the physical copy and other file-encryption tools, side by side
# in one run, on a random file in a tmpfs folder; then vevarari-cli ls of a folder of many
# containers against ls -l of the same folder. Every output is decrypted back and compared
# with the input. Prints one table: tool, operation, median seconds, MiB/s, ratio of its
# throughput to cp's, peak memory (maximum resident set).
#
#   bench/compare.sh [--size 1G] [--reps 5] [--build DIR] [--dir TMPFS] [--ls-files 10000]
#                    [--no-ls] [--no-install]
#
# --build is the README's build folder (default build/release; scripts/build.sh makes it).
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

while [ $# -gt 0 ]; do
    case "$1" in
        --size) size=$2; shift 2 ;;
        --reps) reps=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --dir) base=$2; shift 2 ;;
        --ls-files) ls_files=$2; shift 2 ;;
        --no-ls) do_ls=0; shift ;;
        --no-install) install=0; shift ;;
        -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

cli="$build/src/cli/vevarari-cli"
engine="$build/bench/vv_bench_file"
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

# --- work folder -------------------------------------------------------------------------
work="$(mktemp -d "$base/vv-compare.XXXXXX")"
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
cleanup() {
    if have gpgconf; then gpgconf --kill gpg-agent >/dev/null 2>&1 || true; fi
    rm -rf "$work"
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
run() {
    local name=$1 op=$2 prepare=$3
    shift 3
    local times=() peak=0 i t0 t1 kb
    for ((i = 0; i < reps; i++)); do
        eval "$prepare"
        t0=$(date +%s.%N)
        if ! /usr/bin/time -o "$work/mem" -f %M "$@" >"$work/out.log" 2>&1; then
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
elif [ -x "$engine" ]; then
    layered_note="vevarari-layered*: vevarari-cli refuses --format layered in this build; timed through bench/vv_bench_file (the same engine calls)"
    run vevarari-layered* encrypt 'rm -f "$work/in.vv"' "$engine" encrypt layered "$in" "$work/in.vv"
    run vevarari-layered* decrypt 'rm -f "$work/out.vv"' \
        "$engine" decrypt layered "$work/in.vv" "$work/out.vv"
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
if [ "$do_ls" = 1 ]; then
    head -c 1000 /dev/urandom >"$work/small.bin"
    "$cli" encrypt -q --force --pass "file:$work/pass.txt" "$work/small.bin" -o "$work/small.vvc"
    one=$(stat -c %s "$work/small.vvc")
    # ls_files copies of one container, made by doubling and one split.
    cp "$work/small.vvc" "$work/many.bin"
    n=1
    while [ "$n" -lt "$ls_files" ]; do
        cat "$work/many.bin" "$work/many.bin" >"$work/many2.bin"
        mv "$work/many2.bin" "$work/many.bin"
        n=$((n * 2))
    done
    mkdir "$work/folder"
    head -c $((one * ls_files)) "$work/many.bin" |
        split -b "$one" -d -a 6 --additional-suffix=.vvc - "$work/folder/c"
    rm -f "$work/many.bin"
    listed=$("$cli" ls "$work/folder" | tail -n +2 | wc -l)
    [ "$listed" = "$ls_files" ] && checks+=("ok        ls lists $listed containers") ||
        checks+=("MISMATCH  ls lists $listed of $ls_files containers")
    run "ls -l" "ls $ls_files" ':' ls -l "$work/folder"
    run vevarari-cli "ls $ls_files" ':' "$cli" ls "$work/folder"
    # The same with layered containers, where the CLI writes them.
    if [ "$cli_layered" = 1 ] &&
        "$cli" encrypt -q --force --format layered --pass "file:$work/pass.txt" \
            "$work/small.bin" -o "$work/small.lv" >/dev/null 2>&1; then
        mkdir "$work/layered"
        one=$(stat -c %s "$work/small.lv")
        cp "$work/small.lv" "$work/many.bin"
        n=1
        while [ "$n" -lt "$ls_files" ]; do
            cat "$work/many.bin" "$work/many.bin" >"$work/many2.bin"
            mv "$work/many2.bin" "$work/many.bin"
            n=$((n * 2))
        done
        head -c $((one * ls_files)) "$work/many.bin" |
            split -b "$one" -d -a 6 --additional-suffix=.lv - "$work/layered/c"
        rm -f "$work/many.bin"
        run "ls -l" "ls ${ls_files}L" ':' ls -l "$work/layered"
        run vevarari-cli "ls ${ls_files}L" ':' "$cli" ls "$work/layered"
    fi
fi

# --- table -------------------------------------------------------------------------------
cp_time=${median_of["cp|copy"]}
mib=$(calc "$bytes / 1048576")
echo
echo "input: $(numfmt --to=iec-i --suffix=B "$bytes") random bytes on $fstype ($work)," \
    "$reps runs each, median; $(nproc) cores, $(uname -r)"
printf '%-20s %-12s %9s %10s %8s %10s\n' tool operation seconds MiB/s "vs cp" "peak MiB"
for row in "${rows[@]}"; do
    IFS='|' read -r name op med peak <<<"$row"
    if [ "$med" = failed ]; then
        printf '%-20s %-12s %9s\n' "$name" "$op" failed
        continue
    fi
    peak_mib=$(calc "$peak / 1024")
    case "$op" in
        ls*)
            # Time relative to ls -l of the same folder.
            printf '%-20s %-12s %9.3f %10s %7.2fx %10.1f\n' "$name" "$op" "$med" - \
                "$(calc "$med / ${median_of["ls -l|$op"]}")" "$peak_mib"
            ;;
        *)
            printf '%-20s %-12s %9.3f %10.0f %8.2f %10.1f\n' "$name" "$op" "$med" \
                "$(calc "$mib / $med")" "$(calc "$cp_time / $med")" "$peak_mib"
            ;;
    esac
done
echo "(vs cp: throughput relative to cp's; for ls, time relative to ls -l's: lower is better;"
echo " ls N: N flat containers, ls NL: N layered ones)"
[ -n "$layered_note" ] && echo "$layered_note"
echo
echo "checks (every output decrypted back and compared with the input):"
printf '  %s\n' "${checks[@]}"
