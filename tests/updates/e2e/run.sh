#!/bin/bash
# End-to-end run of the self-update on copies of the built application in
# temporary install folders, against a local server on 127.0.0.1 only.
# Needs Xvfb and xdotool; run by hand:  tests/updates/e2e/run.sh build [display]
# Each scenario prints PASS or FAIL with what it saw; screenshots and logs
# stay in the printed work folder.
set -u
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR [DISPLAY]}" && pwd)
BIN="$BUILD/bin"
HERE=$(cd "$(dirname "$0")" && pwd)
SEED="$HERE/throwaway_seed.hex"
PORT=48193
export DISPLAY="${2:-:93}"
export QT_QPA_PLATFORM=xcb
unset APPDATA
WORK=$(mktemp -d /tmp/kvr_update_e2e_XXXXXX)
mkdir -p "$WORK/www"
FAILS=0

Xvfb "$DISPLAY" -screen 0 1600x1000x24 >/dev/null 2>&1 &
XVFB=$!
python3 -m http.server "$PORT" --bind 127.0.0.1 --directory "$WORK/www" >"$WORK/server.log" 2>&1 &
SERVER=$!
sleep 2

# Every process running a program from the work folder.
our_pids() {
    for p in /proc/[0-9]*; do
        exe=$(readlink "$p/exe" 2>/dev/null) || continue
        case "$exe" in "$WORK"/*) echo "${p#/proc/}" ;; esac
    done
}
cleanup() {
    for pid in $(our_pids); do kill -9 "$pid" 2>/dev/null; done
    kill "$SERVER" "$XVFB" 2>/dev/null
}
trap cleanup EXIT

check() {  # check NAME CONDITION-RESULT DETAIL
    if [ "$2" = 0 ]; then echo "PASS  $1"; else echo "FAIL  $1: $3"; FAILS=$((FAILS + 1)); fi
}

wait_for() {  # wait_for SECONDS COMMAND...
    local n=$(( $1 * 5 )); shift
    while [ $n -gt 0 ]; do "$@" && return 0; sleep 0.2; n=$((n - 1)); done
    return 1
}

# The files shipped beside the program (the templates when they are built).
copy_shipped() {
    mkdir -p "$1/Templates - Edit These"
    for d in "Templates - Edit These" resources; do
        [ -d "$BIN/$d" ] && cp -r "$BIN/$d/." "$1/$d/"
    done
}

# A copy of the built program as a user would have it installed.
make_install() {
    local dir="$WORK/$1/KVR Suite"
    mkdir -p "$dir"
    cp "$BIN/kvr_update_e2e" "$dir/kvr"
    cp "$BIN/kvr-update-swap" "$dir/"
    copy_shipped "$dir"
    echo "1.31.11" >"$dir/release.txt"
    echo "mine" >"$dir/my notes.txt"
    echo "my own template" >"$dir/Templates - Edit These/My template.docx"
    mkdir -p "$WORK/$1/config/Quillfen Infrared"
    printf '[general]\nonboarding_shown=true\n' >"$WORK/$1/config/Quillfen Infrared/Quillfen Thermal Imager.conf"
    echo "$dir"
}

# The release archive "KVR Suite 1.32.0.zip" (one top folder); $1: the
# program to put in it: "good", "none" or "exits".
make_release() {
    local rel="$WORK/release-$1" top="$WORK/release-$1/KVR Suite 1.32.0"
    rm -rf "$rel"; mkdir -p "$top"
    case "$1" in
        good) cp "$BIN/kvr_update_e2e" "$top/kvr" ;;
        exits) printf '#!/bin/sh\nexit 1\n' >"$top/kvr"; chmod 755 "$top/kvr" ;;
    esac
    cp "$BIN/kvr-update-swap" "$top/"
    copy_shipped "$top"
    echo "1.32.0" >"$top/release.txt"
    (cd "$rel" && python3 -m zipfile -c "$WORK/www/KVR Suite 1.32.0.zip" "KVR Suite 1.32.0")
}

manifest() {  # manifest URL_AS_SIGNED [URL_AS_SERVED]
    "$BIN/kvr-sign-manifest" manifest "$SEED" 1.32.0 "$1" "$WORK/www/KVR Suite 1.32.0.zip" \
        "Faster <b>reports</b>" >"$WORK/www/version.json"
    if [ $# -gt 1 ]; then
        python3 - "$WORK/www/version.json" "$2" <<'EOF'
import json, sys
m = json.load(open(sys.argv[1])); m["url"] = sys.argv[2]; json.dump(m, open(sys.argv[1], "w"))
EOF
    fi
}
URL="http://127.0.0.1:$PORT/KVR Suite 1.32.0.zip"

start_app() {  # start_app INSTALL
    XDG_CONFIG_HOME="$(dirname "$1")/config" "$1/kvr" >"$(dirname "$1")/app.log" 2>&1 &
}
accept_offer() {
    local win
    win=$(xdotool search --sync --name "Update available" 2>/dev/null | head -1)
    [ -n "$win" ] || return 1
    import -window root "$WORK/$1-offer.png"
    xdotool windowactivate --sync "$win" key Return 2>/dev/null || xdotool key --window "$win" Return
}
release_of() { cat "$1/release.txt" 2>/dev/null; }
log_has() { grep -q "$2" "$1/update.log" 2>/dev/null; }
running_from() {  # a process runs INSTALL/kvr
    for pid in $(our_pids); do
        [ "$(readlink "/proc/$pid/exe")" = "$1/kvr" ] && return 0
    done
    return 1
}
stop_apps() { for pid in $(our_pids); do kill -9 "$pid" 2>/dev/null; done; sleep 1; }

echo "work folder: $WORK"

# 1. A newer signed release installs, starts and the log says "finished".
inst=$(make_install good); make_release good; manifest "$URL"
start_app "$inst"
accept_offer good
wait_for 120 log_has "$inst" "finished"
check "update installs" $([ "$(release_of "$inst")" = 1.32.0 ]; echo $?) "release $(release_of "$inst")"
check "log says finished" $(log_has "$inst" "\[KVR update\] finished"; echo $?) "$(cat "$inst/update.log" 2>/dev/null)"
check "new version started" $(log_has "$inst" "new version started"; echo $?) ""
check "user files kept" $([ "$(cat "$inst/my notes.txt")" = mine ] && [ -f "$inst/Templates - Edit These/My template.docx" ]; echo $?) ""
wait_for 10 running_from "$inst"; check "new version running" $?
sleep 2; import -window root "$WORK/good-after.png"
stop_apps

# 2. One flipped byte in the archive: refused, the install unchanged.
inst=$(make_install flipped); make_release good; manifest "$URL"
python3 - "$WORK/www/KVR Suite 1.32.0.zip" <<'EOF'
import sys
p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 1; open(p, "wb").write(b)
EOF
cp -a "$inst" "$WORK/flipped/before"
start_app "$inst"
accept_offer flipped
win=$(xdotool search --sync --onlyvisible --name "^Update$" 2>/dev/null | head -1)
sleep 2; import -window root "$WORK/flipped-message.png"
diff -r "$WORK/flipped/before" "$inst" >"$WORK/flipped/diff.txt" 2>&1
check "flipped byte refused, install unchanged (diff -r)" $? "$(cat "$WORK/flipped/diff.txt")"
check "integrity message shown" $([ -n "$win" ]; echo $?) "no Update box"
stop_apps

# 3. The manifest's URL with one letter's case changed: signature refused,
# nothing offered or downloaded.
inst=$(make_install urlcase); make_release good
manifest "$URL" "http://127.0.0.1:$PORT/KVR Suite 1.32.0.ZIP"
: >"$WORK/server.log"
start_app "$inst"
sleep 8
offered=$(xdotool search --name "Update available" 2>/dev/null | head -1)
check "changed URL case: no offer" $([ -z "$offered" ]; echo $?) "an offer appeared"
check "changed URL case: nothing downloaded" $(grep -q '\.ZIP\|\.zip' "$WORK/server.log"; [ $? != 0 ]; echo $?) "$(cat "$WORK/server.log")"
check "changed URL case: manifest was read" $(grep -q 'version.json' "$WORK/server.log"; echo $?) "no request"
stop_apps

# 4. An archive without the program: rolled back, the old version relaunched.
inst=$(make_install noexe); make_release none; manifest "$URL"
start_app "$inst"
accept_offer noexe
wait_for 120 log_has "$inst" "finished"
check "no program: rolled back" $([ "$(release_of "$inst")" = 1.31.11 ]; echo $?) "$(cat "$inst/update.log" 2>/dev/null)"
check "no program: logged" $(log_has "$inst" "new exe missing after swap"; echo $?) ""
check "no program: update_failed.txt" $([ -f "$inst/update_failed.txt" ]; echo $?) ""
wait_for 10 running_from "$inst"; check "no program: old version relaunched" $?
stop_apps

# 5. A new version that exits at start: rolled back.
inst=$(make_install exits); make_release exits; manifest "$URL"
start_app "$inst"
accept_offer exits
wait_for 180 log_has "$inst" "finished"
check "exits at start: rolled back" $([ "$(release_of "$inst")" = 1.31.11 ]; echo $?) "$(cat "$inst/update.log" 2>/dev/null)"
check "exits at start: logged" $(log_has "$inst" "new version did not start"; echo $?) ""
wait_for 10 running_from "$inst"; check "exits at start: old version relaunched" $?
stop_apps

# 6. kill -9 of the helper mid-swap: the next start finishes the swap.
inst=$(make_install killed); make_release good; manifest "$URL"
start_app "$inst"
accept_offer killed
worklog() { ls "$WORK/killed/config/QuillfenInfraredReporting/updates/"kvr_update_*/update.log 2>/dev/null | head -1; }
swapped() { local l; l=$(worklog); [ -n "$l" ] && grep -q "swapped" "$l"; }
wait_for 120 swapped
flag=$(ls "$WORK/killed/config/QuillfenInfraredReporting/updates/"*.flag 2>/dev/null | head -1)
helper=$(sed -n 2p "$flag" 2>/dev/null)
kill -9 "$helper" 2>/dev/null
check "helper killed mid-swap" $? "no helper pid in $flag"
stop_apps
start_app "$inst"   # the user starts it again
sleep 3; import -window root "$WORK/killed-restart.png"
wait_for 120 grep -q "finished" "$(worklog)"
check "next start finishes the swap" $([ "$(release_of "$inst")" = 1.32.0 ]; echo $?) "$(cat "$(worklog)")"
check "resumed and confirmed" $(grep -q "new version started" "$(worklog)"; echo $?) "$(cat "$(worklog)")"
check "flag cleared" $([ ! -e "$flag" ]; echo $?) ""
stop_apps

echo "work folder: $WORK"
[ "$FAILS" = 0 ] && echo "ALL PASSED" || echo "$FAILS FAILED"
exit "$FAILS"
