/*
 * Builds the text of a shell script that replaces the installed program once the running one has
 * exited. helper_script writes a header and one shell assignment per value, then appends the fixed
 * BODY, which reads those variables and takes the process to wait for as its first argument. The
 * token file tells BODY which folder holds the new version, and OKMARK is how the new program
 * reports that it is up. The script exits with 0 even after a failure, so the outcome has to be
 * read from its log and from update_failed.txt in the install folder.
 */
#include "updates/helper_script.h"

namespace kvr::updates::internal {

namespace {

// States: started -> flagged -> waiting for exit -> swapping (up to 3
// attempts) -> confirming the new version -> installed, or rolled back ->
// flag cleared -> relaunched (up to 5 attempts) -> cleaned up (success) or
// evidence kept (failure). The swap is one atomic exchange of two folders,
// so the installation is always wholly one version; an interrupted run is
// resumed by running the script again, which reads from the folders (the
// token file) where it stopped.
constexpr const char* BODY = R"SH(
APP_PID=${1:-0}
case "$APP_PID" in ''|*[!0-9]*) APP_PID=0 ;; esac
FAILED=0
ROLLBACK_FAILED=0
STARTED=0
CHILD=0

log() { printf '[KVR update] %s\n' "$*" >> "$LOG"; }
now() { /bin/date '+%Y-%m-%d %H:%M:%S'; }

# True while process $1 exists and has not exited: a child that exited but
# is not reaped yet still answers kill -0, so its state is read too.
alive() {
    [ "${1:-0}" -gt 0 ] 2>/dev/null || return 1
    /bin/kill -0 "$1" 2>/dev/null || return 1
    st=$(/bin/sed -n 's/^.*) \([A-Za-z]\) .*$/\1/p' "/proc/$1/stat" 2>/dev/null)
    [ "$st" != Z ]
}

# True while the application the helper waits for still runs this
# installation's program, never some other process that got its number.
app_running() {
    alive "$APP_PID" || return 1
    running_exe=$(/bin/readlink "/proc/$APP_PID/exe" 2>/dev/null)
    case "$running_exe" in
        "$INSTALL/$EXE"|"$INSTALL/$EXE (deleted)") return 0 ;;
    esac
    return 1
}

# Ends one process: asked first, forced after 5 seconds.
stop_pid() {
    /bin/kill -TERM "$1" 2>/dev/null
    n=0
    while alive "$1" && [ $n -lt 5 ]; do /bin/sleep 1; n=$((n + 1)); done
    alive "$1" && /bin/kill -KILL "$1" 2>/dev/null
    /bin/sleep 1
}

has_token() { [ "$(/bin/cat "$1/.kvr_update_token" 2>/dev/null)" = "$TOKEN" ]; }
has_exe() { [ -f "$1/$EXE" ] && [ -x "$1/$EXE" ]; }

launch() {
    ( cd "$INSTALL" && exec "./$EXE" ) </dev/null >/dev/null 2>&1 &
    CHILD=$!
}

rollback() {
    log "$1"
    if "$SWAP" "$INSTALL" "$STAGED" >>"$LOG" 2>&1 && has_token "$STAGED"; then
        : > "$WORK/rolled_back"
        log "previous version restored"
    else
        ROLLBACK_FAILED=1
        log "ROLLBACK FAILED - the previous version is kept in $STAGED"
    fi
    FAILED=1
}

swap_in() {
    if ! has_token "$STAGED"; then
        log "staged update missing - leaving the install untouched"
        FAILED=1
        return 1
    fi
    attempt=0
    until "$SWAP" "$STAGED" "$INSTALL" >>"$LOG" 2>&1; do
        attempt=$((attempt + 1))
        log "swap attempt $attempt hit locked files"
        if [ $attempt -ge 3 ]; then
            log "SWAP FAILED - the install was not changed"
            FAILED=1
            return 1
        fi
        app_running && stop_pid "$APP_PID"
        /bin/sleep 3
    done
    log "swapped - the previous version is kept in $STAGED"
    if ! has_exe "$INSTALL"; then
        log "new exe missing after swap"
        rollback "SWAP FAILED - rolling back to the previous version"
        return 1
    fi
    return 0
}

# Starts the new version and keeps it only once it reports that it is up.
confirm() {
    /bin/rm -f "$OKMARK"
    launch
    log "new version launched (pid $CHILD), waiting for it to report"
    n=0
    while [ $n -lt "$CONFIRM_SECONDS" ]; do
        [ -f "$OKMARK" ] && break
        alive "$CHILD" || break
        /bin/sleep 1
        n=$((n + 1))
    done
    if [ -f "$OKMARK" ]; then
        /bin/rm -f "$OKMARK"
        log "new version started"
        STARTED=1
        return 0
    fi
    alive "$CHILD" && stop_pid "$CHILD"
    rollback "new version did not start - rolling back to the previous version"
    return 1
}

log "started $(now)"
printf 'updating\n%s\n%s\n' "$$" "$SCRIPT" > "$FLAG.tmp" && /bin/mv -f "$FLAG.tmp" "$FLAG"

if [ "$APP_PID" -gt 0 ]; then
    n=0
    while app_running; do
        n=$((n + 1))
        if [ $n -ge 30 ]; then
            log "KVR Suite still running after 30 s - ending it"
            stop_pid "$APP_PID"
            /bin/sleep 2
            break
        fi
        /bin/sleep 1
    done
fi

if [ -e "$WORK/rolled_back" ]; then
    log "resuming: the previous version was already restored"
    FAILED=1
elif has_token "$INSTALL"; then
    log "resuming: the new version is already in place"
    confirm
elif swap_in; then
    confirm
fi

/bin/rm -f "$FLAG"

if [ "$STARTED" != 1 ]; then
    n=0
    while [ $n -lt 5 ]; do
        n=$((n + 1))
        launch
        /bin/sleep 2
        alive "$CHILD" && break
        [ $n -ge 5 ] && log "relaunch FAILED after 5 attempts"
    done
fi

log "finished $(now)"
[ -d "$INSTALL" ] && /bin/cp -f "$LOG" "$INSTALL/update.log" 2>/dev/null

if [ "$FAILED" = 0 ]; then
    /bin/sleep 1
    /bin/rm -f "$INSTALL/update_failed.txt"
    /bin/rm -rf "$STAGED" "$UNPACK"
    /bin/rm -f "$ARCHIVE"
elif [ "$ROLLBACK_FAILED" = 1 ]; then
    printf '%s\n' "KVR Suite could not finish updating, and putting the previous version back failed too." \
        "The previous version is kept in: $STAGED" \
        "See update.log in this folder, and send it to support." > "$INSTALL/update_failed.txt"
else
    printf '%s\n' "KVR Suite could not finish updating and is still on the previous version. See update.log in this folder, and send it to support." > "$INSTALL/update_failed.txt"
fi
exit 0
)SH";

}  // namespace

// Turns any text into one shell word. Inside single quotes the shell expands nothing, so spaces,
// dollar signs and backslashes in a path stay literal, and an empty text becomes '' rather than
// vanishing.
std::string sh_quote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The values must suit the tests in BODY. install has to be absolute and free of symbolic links,
// because INSTALL/EXE is compared with the target of /proc/PID/exe, and another spelling makes the
// running application look gone. token must not be empty, since a folder without a token file
// reads as empty and would match, and must not end in a newline, which the shell strips when
// reading the file.
std::string helper_script(const HelperValues& v)
{
    // PATH is fixed before anything runs, and because it is exported the application started by
    // the script inherits it too.
    std::string s = "#!/bin/sh\n"
                    "# KVR Suite update helper, written for one update. Waits for the\n"
                    "# application to exit, swaps the new release in, keeps it once it has\n"
                    "# started and swaps the previous version back when it does not.\n"
                    "PATH=/usr/bin:/bin\nexport PATH\n";
    // The names passed here must match the variables BODY uses; a shell variable that was never
    // set expands to nothing without an error.
    const auto set = [&s](const char* name, const std::string& value) {
        s += name;
        s += '=';
        s += sh_quote(value);
        s += '\n';
    };
    set("EXE", v.exe);
    set("INSTALL", v.install.string());
    set("STAGED", v.staged.string());
    set("UNPACK", v.unpack.string());
    set("ARCHIVE", v.archive.string());
    set("LOG", v.log.string());
    set("FLAG", v.flag.string());
    set("OKMARK", v.ok_mark.string());
    set("SWAP", v.swap_tool.string());
    set("WORK", v.work.string());
    set("SCRIPT", v.script.string());
    set("TOKEN", v.token);
    // Left unquoted because it is a plain number. BODY looks for OKMARK about once a second, so 30
    // allows roughly 30 seconds; with 0 the mark is checked just once after the launch, and a
    // missing mark means rollback.
    s += "CONFIRM_SECONDS=" + std::to_string(v.confirm_seconds) + "\n";
    // Must follow the assignments, as BODY starts working as soon as the shell reaches it. On a
    // rerun it looks for the rolled_back marker before the tokens: after a rollback the staged
    // folder holds the token again, and without the marker the rejected version would be swapped
    // in once more.
    s += BODY;
    return s;
}

}  // namespace kvr::updates::internal
