# Shared by the scenario scripts: a fresh home for the program, and checks
# that compare exact bytes and report every difference before failing.
set -u

CMD=${1:?the path of orvn-cmd}
FAILURES=0
WORK=$(mktemp -d)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"' EXIT

export HOME=$WORK/home XDG_DATA_HOME=$WORK/xdg-data XDG_CACHE_HOME=$WORK/xdg-cache \
       XDG_CONFIG_HOME=$WORK/xdg-config
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY http_proxy HTTP_PROXY APPIMAGE
# orvn-cmd shows folders and opens links with the desktop's programs: none of
# the machine's own may answer, only handlers a scenario installs itself.
export XDG_DATA_DIRS=$WORK/xdg-sys-data XDG_CONFIG_DIRS=$WORK/xdg-sys-config
mkdir -p "$HOME" "$XDG_DATA_DIRS" "$XDG_CONFIG_DIRS"

DATA=$("$CMD" app_info | jq -r .ok.dataDir)

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# call NAME JSON EXPECTED_LINE [EXPECTED_STATUS]: one command, its exact output line and status.
call() {
  local name=$1 args=$2 want=$3 want_status=${4:-}
  local got status
  got=$("$CMD" "$name" "$args")
  status=$?
  if [ -z "$want_status" ]; then
    case $want in '{"ok":'*) want_status=0 ;; *) want_status=1 ;; esac
  fi
  [ "$got" == "$want" ] || fail "$name $args
  want: $want
  got:  $got"
  [ "$status" == "$want_status" ] || fail "$name $args: exit status $status, want $want_status"
}

# file_is PATH EXPECTED: the file holds exactly these bytes (no final line break).
file_is() {
  local path=$1 want=$2
  if [ ! -f "$path" ]; then
    fail "$path is missing"
  elif ! diff <(printf '%s' "$want") "$path" >/dev/null; then
    fail "$path differs:
$(diff <(printf '%s' "$want") "$path")"
  fi
}

absent() { [ ! -e "$1" ] || fail "$1 should not exist"; }

# wait_until COMMAND...: runs COMMAND every 50 ms until it succeeds, for a
# minute at most (many times what any wait here needs on a loaded machine);
# fails when it never did.
wait_until() {
  local i
  for ((i = 0; i < 1200; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# runs PID PROGRAM: the process has become PROGRAM (its exec is done), as the
# check for a running REAPER sees it.
runs() { [ "$(readlink "/proc/$1/exe")" == "$(readlink -f "$2")" ]; }
# gone PID: no such process, not even one that ended and was not reaped.
gone() { ! ps -p "$1" >/dev/null; }

# The same text repeated: repeat TEXT COUNT
repeat() { local out='' i; for ((i = 0; i < $2; i++)); do out+=$1; done; printf '%s' "$out"; }

finish() {
  if [ "$FAILURES" -gt 0 ]; then
    echo "$FAILURES check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
