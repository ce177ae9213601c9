#!/bin/sh
# Installs what is missing, builds, and runs every test.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup.sh"
"$top/tools/build.sh"
cd "$top/build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900 "$@"
