#!/usr/bin/env bash
# The program's own update through orvn-cmd against a loopback update server:
# a key pair made here signs the build list; every answer of the two commands
# and of the set-up hook, and the exact bytes of update-state.json each leaves.
# Then a copy of the driver updates itself to the next version and restarts.
source "$(dirname "$0")/lib.sh"
SERVE=${2:?the path of orvn-tls-serve}
NEXT=${3:?the path of orvn-cmd-next}
HOST=maker.invalid
BASE=https://$HOST/orvenast
CACHE=$XDG_CACHE_HOME/Pellwick/Orvenast/cache/update
STATE=$DATA/update-state.json
hex() { od -An -v -tx1 | tr -d ' \n'; }
sha() { sha256sum "$1" | cut -d' ' -f1; }
lines_at_least() { [ "$(wc -l <"$2")" -ge "$1" ]; }

# --- the maker's key and server -------------------------------------------------
openssl genpkey -algorithm ed25519 -out "$WORK/maker.pem" 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$WORK/other.pem" 2>/dev/null
KEY=$(openssl pkey -in "$WORK/maker.pem" -pubout -outform DER | tail -c 32 | hex)
SRV=$WORK/srv
mkdir -p "$SRV/orvenast" "$WORK/bin"
"$SERVE" --root "$SRV" --ca-out "$WORK/ca.pem" --name "$HOST" --name "www.$HOST" >"$WORK/port" &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; rm -rf "$WORK"' EXIT
wait_until test -s "$WORK/port"
PORT=$(head -1 "$WORK/port")
OPTS=(--ca "$WORK/ca.pem" --connect-to "$HOST=127.0.0.1:$PORT" --update-key "$KEY")

# publish VERSION [FILE_JSON...]: a build list signed by the maker (or by SIGNER).
publish() {
  local version=$1 files
  shift
  files=$(IFS=,; printf '%s' "$*")
  printf '{"version":"%s","files":[%s]}' "$version" "$files" >"$SRV/orvenast/builds.json"
  openssl pkeyutl -sign -inkey "${SIGNER:-$WORK/maker.pem}" -rawin -in "$SRV/orvenast/builds.json" | hex >"$SRV/orvenast/builds.json.sig"
  echo >>"$SRV/orvenast/builds.json.sig"
}
# entry NAME PATH: the list entry of a served file.
entry() {
  printf '{"name":"%s","label":"Linux","bytes":%s,"sha256":"%s","url":"%s/%s"}' \
    "$1" "$(stat -c %s "$2")" "$(sha "$2")" "$BASE" "$1"
}
# ucall NAME EXPECTED: one update command of the driver that the tests build.
ucall() { local CMD_OPTS=("${OPTS[@]}"); call_with "$@"; }
call_with() {
  local got status want=$2
  got=$("$CMD" "${CMD_OPTS[@]}" "$1" '{}')
  status=$?
  [ "$got" == "$want" ] || fail "$1
  want: $want
  got:  $got"
  case $want in '{"ok":'*) [ "$status" == 0 ] ;; *) [ "$status" == 1 ] ;; esac || fail "$1: exit status $status"
}
settings() { "$CMD" set_settings "{\"settings\":{\"updateMode\":\"$1\",\"offline\":${2:-false}}}" >/dev/null; }
# state_is LASTCHECK PENDING_JSON: update-state.json byte for byte; LASTCHECK
# "now" takes the file's own value after checking that it is this minute's.
state_is() {
  local last=$1 pending=$2
  if [ "$last" == now ]; then
    last=$(jq .lastCheck "$STATE" 2>/dev/null)
    [ $(($(date +%s) - ${last:-0})) -lt 60 ] || fail "lastCheck $last is not now"
  fi
  file_is "$STATE" "$(printf '{\n  "lastCheck": %s,\n  "pending": %s\n}' "$last" "$pending")"
}
pending_json() {
  printf '{\n    "version": "%s",\n    "name": "%s",\n    "path": "%s",\n    "sha256": "%s"\n  }' "$1" "$2" "$3" "$4"
}
answer() {
  printf '{"ok":{"current":"1.4.4","latest":"%s","available":%s,"kind":"linuxBinary","kindLabel":"Portable (single file)","portable":true,"strategy":"replaceFile","file":%s,"pending":%s}}' "$@"
}

BUILD=orvenast-linux-$(uname -m)
cp "$NEXT" "$SRV/orvenast/$BUILD"
ENTRY=$(entry "$BUILD" "$SRV/orvenast/$BUILD")
NEXT_SHA=$(sha "$NEXT")

# --- refusals before anything is fetched or written -------------------------------
settings notify true
for name in app_update_check app_update_install; do
  ucall $name '{"err":{"code":"offline","message":"network: offline mode is on"}}'
done
absent "$STATE"
# A build made without the maker's key never updates itself, and says so
# plainly, in offline mode as well.
NO_KEY='{"err":{"code":"unsupported","message":"unsupported: this build has no update key"}}'
for offline in true false; do
  settings notify $offline
  for name in app_update_check app_update_install; do
    CMD_OPTS=() && call_with $name "$NO_KEY"
  done
done
absent "$STATE"
publish 1.5.0 "$ENTRY"
SIGNER=$WORK/other.pem publish 1.5.0 "$ENTRY"
ucall app_update_check '{"err":{"code":"unsupported","message":"unsupported: update signature: does not match"}}'
# A list over 1 MiB is not read to its end, signed or not.
publish 1.5.0 "$ENTRY,$(printf '"%s"' "$(repeat x 1048576)")"
"$CMD" "${OPTS[@]}" app_update_check >"$WORK/big.out"
jq -e '.err.code == "offline" and (.err.message | startswith("network: '"$BASE"'/builds.json: "))' "$WORK/big.out" >/dev/null ||
  fail "a list over 1 MiB: $(cat "$WORK/big.out")"
echo "a list over 1 MiB: $(cat "$WORK/big.out")"
absent "$STATE"

# --- the check --------------------------------------------------------------------
publish 1.4.4
ucall app_update_check "$(answer 1.4.4 false null false)"
state_is now null
publish 1.5.0 "$ENTRY"
ucall app_update_check "$(answer 1.5.0 true "$ENTRY" false)"
state_is now null
absent "$CACHE/$BUILD"
settings Auto
ucall app_update_check "$(answer 1.5.0 true "$ENTRY" false)"
absent "$CACHE/$BUILD"

# A failed download in the mode "auto" leaves the state as it was.
settings auto
cp "$STATE" "$STATE.before"
BAD=$(printf '{"name":"%s","label":"Linux","bytes":1,"sha256":"%s","url":"%s/%s"}' "$BUILD" "$NEXT_SHA" "$BASE" "$BUILD")
publish 1.5.0 "$BAD"
ucall app_update_check "{\"err\":{\"code\":\"checksum\",\"message\":\"checksum mismatch for $BASE/$BUILD: expected 1 bytes, got $(stat -c %s "$NEXT") bytes\"}}"
file_is "$STATE" "$(cat "$STATE.before")"

publish 1.5.0 "$ENTRY"
ucall app_update_check "$(answer 1.5.0 true "$ENTRY" true)"
PENDING=$(pending_json 1.5.0 "$BUILD" "$CACHE/$BUILD" "$NEXT_SHA")
state_is now "$PENDING"
cmp -s "$CACHE/$BUILD" "$NEXT" || fail "the download differs from the served build"
# A verified download of the list's version is kept, in any mode.
settings notify
ucall app_update_check "$(answer 1.5.0 true "$ENTRY" true)"
state_is now "$PENDING"
# A record of a file of the user's is never reused, and the file stays.
echo mine >"$WORK/mine"
printf '{"lastCheck":5,"pending":{"version":"1.5.0","name":"%s","path":"%s","sha256":"%s"}}' "$BUILD" "$WORK/mine" "$(sha "$WORK/mine")" >"$STATE"
ucall app_update_check "$(answer 1.5.0 true "$ENTRY" false)"
publish 1.4.4
ucall app_update_check "$(answer 1.4.4 false null false)"
state_is now null
[ -f "$WORK/mine" ] || fail "the check deleted a file outside the update folder"
# Nothing newer: the waiting download goes.
printf '{"lastCheck":5,"pending":%s}' "$(jq -c . <<<"${PENDING//$'\n'/}")" >"$STATE"
ucall app_update_check "$(answer 1.4.4 false null false)"
state_is now null
absent "$CACHE/$BUILD"
cp "$STATE" "$STATE.before"
ucall app_update_install '{"err":{"code":"other","message":"already up to date"}}'
file_is "$STATE" "$(cat "$STATE.before")"

# --- the set-up hook ----------------------------------------------------------------
# hook STATE_JSON MODE FILE_BYTES: a start with a waiting update; prints the answer of app_info.
hook() {
  mkdir -p "$CACHE"
  printf '%s' "$3" >"$CACHE/$BUILD"
  printf '%s' "$1" >"$STATE"
  settings "$2"
  "$CMD" --setup-hook app_info | jq -r .ok.version
}
waiting() { printf '{"lastCheck":9,"pending":{"version":"%s","name":"%s","path":"%s","sha256":"%s"}}' "$1" "$BUILD" "$CACHE/$BUILD" "$2"; }
rm -f "$STATE"
[ "$("$CMD" --setup-hook app_info | jq -r .ok.version)" == 1.4.4 ] || fail "hook without a record"
absent "$STATE"
for row in "1.4.4 auto" "1.5.0 notify" "1.5.0 Auto" "1.4.4-rc1 auto"; do
  set -- $row
  [ "$(hook "$(waiting "$1" "$(printf x | sha256sum | cut -d' ' -f1)")" "$2" x)" == 1.4.4 ] || fail "hook $row: the program did not run"
  state_is 9 null
  absent "$CACHE/$BUILD"
done
[ "$(hook "$(waiting 1.5.0 "$(printf x | sha256sum | cut -d' ' -f1)")" auto y)" == 1.4.4 ] || fail "hook: a changed file"
state_is 9 null
absent "$CACHE/$BUILD"
[ "$(hook "$(printf '{"lastCheck":9,"pending":{"version":"1.5.0","name":"%s","path":"%s","sha256":"%s"}}' "$BUILD" "$WORK/mine" "$(sha "$WORK/mine")")" auto x)" == 1.4.4 ] ||
  fail "hook: a foreign path"
state_is 9 null
[ -f "$WORK/mine" ] || fail "the hook deleted a file outside the update folder"

# --- a copy of the driver updates itself ---------------------------------------------
COPY=$WORK/bin/orvn-cmd
cp "$CMD" "$COPY"
publish 1.4.5 "$ENTRY"
rm -f "$STATE" "$CACHE/$BUILD"
settings notify
OUT=$WORK/install.out
"$COPY" "${OPTS[@]}" --setup-hook app_update_install >"$OUT" &
OLD=$!
while [ ! -s "$OUT" ] && kill -0 $OLD 2>/dev/null; do sleep 0.005; done
ANSWERED=$(date +%s%N)
# Until the old process ends, its file is kept aside and the new one is in place.
cmp -s "$COPY.old" "$CMD" || fail "the old program is not kept aside"
cmp -s "$COPY" "$NEXT" || fail "the program file was not replaced"
while kill -0 $OLD 2>/dev/null; do
  [ "$(wc -l <"$OUT")" -le 1 ] || fail "the new build started before the old one ended"
  sleep 0.005
done
wait $OLD
STATUS=$?
ENDED=$(date +%s%N)
[ "$(head -1 "$OUT")" == '{"ok":{"restart":true}}' ] || fail "install answered $(head -1 "$OUT")"
[ $STATUS == 0 ] || fail "the updated driver ended with $STATUS"
echo "install answered; the driver ended $(((ENDED - ANSWERED) / 1000000)) ms later with $STATUS"
[ "$(stat -c %a "$COPY")" == 755 ] || fail "the new program file has mode $(stat -c %a "$COPY")"
[ -z "$(find "$WORK/bin" -name '*.orvn-*')" ] || fail "a staged copy was left: $(ls "$WORK/bin")"
file_is "$STATE" "$(printf '{\n  "lastCheck": 0,\n  "pending": null\n}')"
wait_until test ! -e "$COPY.old"
absent "$COPY.old"
wait_until lines_at_least 2 "$OUT"
[ "$(sed -n 2p "$OUT")" == '{"err":{"code":"other","message":"already up to date"}}' ] ||
  fail "the restarted build answered $(sed -n 2p "$OUT")"
[ "$("$COPY" app_info | jq -r .ok.version)" == 1.4.5 ] || fail "app_info of the new build: $("$COPY" app_info)"

# --- the set-up hook installs a waiting update ------------------------------------------
cp "$CMD" "$COPY"
rm -f "$COPY.old"
mkdir -p "$CACHE"
cp "$NEXT" "$CACHE/$BUILD"
printf '%s' "$(waiting 1.4.5 "$NEXT_SHA")" >"$STATE"
settings auto
OUT=$WORK/hook.out
"$COPY" --setup-hook app_info >"$OUT"
STATUS=$?
[ $STATUS == 0 ] || fail "the start that installed an update ended with $STATUS"
state_is 9 null
cmp -s "$CACHE/$BUILD" "$NEXT" || fail "the installed download is gone"
cmp -s "$COPY" "$NEXT" || fail "the hook did not replace the program file"
wait_until test -s "$OUT"
[ "$(jq -r .ok.version "$OUT")" == 1.4.5 ] || fail "the restarted build printed $(cat "$OUT")"
wait_until test ! -e "$COPY.old"
absent "$COPY.old"

finish
