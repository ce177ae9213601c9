#!/bin/sh
# Installs what is missing, builds, runs every test, then a short fuzz pass
# (every fuzz target a few seconds on its corpus under the sanitizers;
# KVR_FUZZ_SECONDS sets the seconds per target, 0 leaves the pass out).
set -eu
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup.sh"
"$top/tools/build.sh"
cd "$top/build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900 "$@"
fuzz_seconds=${KVR_FUZZ_SECONDS:-4}
if [ "$fuzz_seconds" != 0 ]; then
    "$top/fuzz.sh" "$fuzz_seconds"
fi
