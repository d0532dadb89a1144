#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) into build/fuzz, generates the
# seed corpora from containers the engine writes (build/fuzz/corpus/<target>), and runs
# every target for SECONDS (default 60). Targets run in parallel, at most JOBS at a time
# (default: the number of processors). A crash stops with its reproducer kept in
# build/fuzz/artifacts/<target>/ and a non-zero exit. Every target runs with an allocation
# limit of 64 MiB and a memory limit of 512 MiB, so an allocation sized by an input (a sparse
# file of large apparent size among them) is a finding.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=build/fuzz
jobs=${JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEVARARI_FUZZ=ON -DVEVARARI_BUILD_TESTS=OFF -DVEVARARI_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_targets --parallel "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for t in "$build"/fuzz/fuzz_*; do
        name=$(basename "$t")
        [ "$name" = fuzz_make_seeds ] && continue
        [ -x "$t" ] && targets+=("$name")
    done
fi

# Scratch files of the targets live on a memory file system where there is one.
if [ -z "${VV_FUZZ_SCRATCH:-}" ] && [ -w /dev/shm ]; then export VV_FUZZ_SCRATCH=/dev/shm; fi
# A small quarantine keeps the sanitizer's own memory well inside the memory limit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/fuzz_make_seeds" "$seeds"

mkdir -p "$build/logs"
pids=()
names=()
running=0
for name in "${targets[@]}"; do
    corpus="$build/corpus/$name"
    artifacts="$build/artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    [ -d "$seeds/$name" ] && cp -n "$seeds/$name"/* "$corpus"/ 2>/dev/null || true
    # Inputs as long as the largest seed of the target (layered containers are the longest).
    max_len=65536
    case "$name" in fuzz_layered_container | fuzz_cli_info) max_len=131072 ;; esac
    echo "== $name: $seconds s"
    "$build/fuzz/$name" "$corpus" -max_total_time="$seconds" -max_len="$max_len" -timeout=25 \
        -malloc_limit_mb=64 -rss_limit_mb=512 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        >"$build/logs/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done

status=0
for i in "${!pids[@]}"; do
    name=${names[$i]}
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$' || echo 0)
        echo "$name: clean, $runs runs in $seconds s ($((runs / seconds)) exec/s)"
    else
        echo "$name: FAILED (log $build/logs/$name.log, reproducer in $build/artifacts/$name/)" >&2
        tail -n 40 "$build/logs/$name.log" >&2
        status=1
    fi
done
exit $status
