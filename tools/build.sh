#!/bin/sh
# Configures (once) and builds the project into build/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="${KVR_BUILD_DIR:-$top/build}"
# Paths relative to the checkout, so that another clone on this machine
# reuses the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
if [ ! -f "$build/CMakeCache.txt" ]; then
    # shellcheck disable=SC2086
    cmake -S "$top" -B "$build" $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)" "$@"
