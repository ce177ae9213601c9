#!/bin/sh
# KVR Suite: installs what is missing, builds, and starts the application.
#   ./kvr.sh            start the desktop application
#   ./kvr.sh sample     build the Sample Job's report to PDF, headless
#   ./kvr.sh report ... run the report command line (kvr-report)
#   ./kvr.sh readings FILE...  print the readings of thermal photographs
set -eu
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup.sh"
"$top/tools/build.sh" >/dev/null
bin="$top/build/bin"

need() {
    [ -x "$bin/$1" ] || { echo "$1 is not part of this build yet." >&2; exit 1; }
}

cmd="${1:-app}"
case "$cmd" in
    app)
        need kvr
        exec "$bin/kvr" ;;
    sample)
        need kvr-report
        exec "$bin/kvr-report" --sample ;;
    report)
        shift
        need kvr-report
        exec "$bin/kvr-report" "$@" ;;
    readings)
        shift
        need kvr-readings
        exec "$bin/kvr-readings" "$@" ;;
    *)
        echo "usage: ./kvr.sh [sample | report ARGS... | readings FILE...]" >&2
        exit 2 ;;
esac
