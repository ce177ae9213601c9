#!/bin/sh
# Builds the fuzz targets under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, in build-fuzz/) and runs each one, one after another, for SECONDS
# (default 60) on its seeds: fuzz/corpus/<target>/ (small, kept in the
# repository) and the real camera files and workbooks of KVR_SAMPLES_DIR
# (default ../shared/samples beside the checkout), read where they are.
#
#   ./fuzz.sh [SECONDS] [TARGET...]     e.g. ./fuzz.sh 1800, ./fuzz.sh 30 xlsx_reader
#
# Inputs found along the way collect in build-fuzz/corpus/<target>/. A crash,
# leak, hang (10 s on one input), memory use past 2 GiB or sanitizer report
# stops that target and fails the run; its input is kept as
# build-fuzz/findings/<target>/<kind>-<hash> (add it to fuzz/corpus/<target>/
# once mended). The last lines of each target's log give its executions and
# coverage ("cov:" edges).
set -eu
top=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build="$top/build-fuzz"
samples="${KVR_SAMPLES_DIR:-$top/../shared/samples}"

command -v clang++ >/dev/null 2>&1 || "$top/tools/setup.sh"
export CCACHE_BASEDIR="$top"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DKVR_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
targets="$*"
if [ -z "$targets" ]; then
    targets=$(sed -n 's/^kvr_fuzz_target(\([a-z_0-9]*\) .*/\1/p' "$top/fuzz/CMakeLists.txt")
fi
build_targets=""
for t in $targets; do build_targets="$build_targets ${t}_fuzz"; done
# KVR_FUZZ_NO_BUILD=1 runs what is built (while another build runs there).
if [ -z "${KVR_FUZZ_NO_BUILD:-}" ]; then
    # shellcheck disable=SC2086
    cmake --build "$build" --target $build_targets -- -l 3
fi

# Real files that suit each target, read in place.
sample_dirs() {
    case "$1" in
    flir_native) echo "flir flir/no-raw flir/truncated-raw hti" ;;
    infiray) echo "infiray infiray/truncated" ;;
    testo) echo "testo" ;;
    hikmicro) echo "hti" ;;
    xlsx_reader | zip_package | inventory_workbook) echo "xlsx" ;;
    esac
}

# Sanitizer settings one target needs beyond the common ones. The .tcf
# readers spend most of each run inside Qt's string code, which keeps no frame
# pointers: AddressSanitizer's fast unwinder then records a new, garbled
# stack for nearly every allocation and its stack store grows past the memory
# limit within half an hour. These targets unwind the slow, exact way.
asan_extra() {
    case "$1" in
    tcf | texttable) echo ":fast_unwind_on_malloc=0" ;;
    esac
}

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=""
for t in $targets; do
    work="$build/corpus/$t"
    findings="$build/findings/$t"
    mkdir -p "$work" "$findings"
    seeds=""
    [ -d "$top/fuzz/corpus/$t" ] && seeds="$top/fuzz/corpus/$t"
    for d in $(sample_dirs "$t"); do
        [ -d "$samples/$d" ] && seeds="$seeds $samples/$d"
    done
    log="$build/findings/$t.log"
    printf '%-16s %4ss ... ' "$t" "$seconds"
    # shellcheck disable=SC2086
    if ASAN_OPTIONS="$ASAN_OPTIONS$(asan_extra "$t")" nice -n 15 "$build/bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4194304 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$work" $seeds >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
        echo "ok (${runs:-0} runs, ${cov:-0} edges)"
    else
        echo "FAILED, see $log"
        grep -m 3 -E 'ERROR|runtime error|SUMMARY' "$log" | sed 's/^/    /' || true
        failed="$failed $t"
    fi
done
# The scratch folders of fuzzing processes that have ended.
for d in /dev/shm/kvr_fuzz_* "${TMPDIR:-/tmp}"/kvr_fuzz_*; do
    [ -d "$d" ] || continue
    kill -0 "${d##*_}" 2>/dev/null || rm -rf "$d"
done
if [ -n "$failed" ]; then
    echo "fuzzing found problems in:$failed" >&2
    exit 1
fi
