#!/usr/bin/env bash
# NUL bytes in requests, in a store and in a path setting, and a named pipe in
# a store's place: each is refused or read as damaged without waiting, and the
# stores keep every byte they held.
source "$(dirname "$0")/lib.sh"

DEFAULTS='{"channel":"stable","checkOnStart":true,"offline":false,"proxy":"","tooltips":true,"keepBackups":10,"defaultPortableDir":"","reducedMotion":"system","updateMode":"notify","backupDir":""}'
nul_refusal() { printf '{"err":{"code":"other","message":"io %s: the path contains a NUL byte"}}' "$1"; }

# Every store holds something before the hostile requests come.
call set_settings '{"settings":{"offline":true}}' \
  '{"ok":{"channel":"stable","checkOnStart":true,"offline":true,"proxy":"","tooltips":true,"keepBackups":10,"defaultPortableDir":"","reducedMotion":"system","updateMode":"notify","backupDir":""}}'
call set_note '{"key":"pkg:a","note":"kept","rating":3}' '{"ok":{"pkg:a":{"note":"kept","rating":3}}}'
call set_pinned '{"installId":"s","id":"c","pinned":true}' '{"ok":null}'
"$CMD" save_profile '{"profile":{"id":"mine","name":"Mine","builtin":false,"components":["reaper"],"theme":false}}' \
  >/dev/null || fail "save_profile"
snapshot() { (cd "$DATA" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
before=$(snapshot)

# A request line with a NUL and text after it is not run.
got=$(printf '{"id":7,"cmd":"set_note","args":{"key":"pkg:x","note":"n","rating":1}}\000 junk\n' | "$CMD" --session)
want='{"id":null,"err":"orvn-cmd: the line is not JSON: parse error at line 1, column 71: syntax error while parsing value - unexpected NUL byte; expected end of input (byte 71)"}'
[ "$got" == "$want" ] || fail "a request with a NUL after it:
  want: $want
  got:  $got"

# A backup folder holding a NUL is refused before any file call.
call set_settings '{"settings":{"backupDir":"/tmp\u0000/x"}}' "$(nul_refusal '/tmp\\0/x')"
call set_settings '{"settings":{"backupDir":"/etc/passwd\u0000/x"}}' "$(nul_refusal '/etc/passwd\\0/x')"
call set_settings '{"settings":{"backupDir":"  /tmp\u0000  "}}' "$(nul_refusal '/tmp\\0')"
[ "$(snapshot)" == "$before" ] || fail "the refused requests changed a store:
$(diff <(echo "$before") <(snapshot))"

# settings.json with a NUL and garbage after the value reads as damaged, and
# reading leaves it as it is.
printf '{"offline":true}\000garbage' >"$DATA/settings.json"
before=$(snapshot)
call get_settings '{}' "{\"ok\":$DEFAULTS}"
[ "$(snapshot)" == "$before" ] || fail "reading a damaged settings.json changed a store"
call set_settings '{"settings":{}}' "{\"ok\":$DEFAULTS}"
aside=("$DATA"/settings.json.corrupt-*)
[ "${#aside[@]}" == 1 ] && cmp -s "${aside[0]}" <(printf '{"offline":true}\000garbage') ||
  fail "the damaged settings.json was not kept aside whole: ${aside[*]}"
rm -f "$DATA"/settings.json.corrupt-*

# A named pipe in a store's place answers at once: it reads as empty, and a
# change, which cannot read it, answers the error and leaves it in place.
rm "$DATA/notes.json"
mkfifo "$DATA/notes.json"
got=$(timeout 60 "$CMD" list_notes '{}')
[ "$got" == '{"ok":{}}' ] || fail "list_notes with a pipe for notes.json: status $?, $got"
got=$(timeout 60 "$CMD" set_note '{"key":"pkg:b","note":"new","rating":1}')
[ "$got" == "{\"err\":{\"code\":\"other\",\"message\":\"io $DATA/notes.json: not a regular file\"}}" ] ||
  fail "set_note with a pipe for notes.json: $got"
[ -p "$DATA/notes.json" ] || fail "the pipe is no longer in place"
aside=("$DATA"/notes.json.corrupt-*)
[ -e "${aside[0]}" ] && fail "the pipe was moved aside: ${aside[*]}"
rm "$DATA/notes.json"
call set_note '{"key":"pkg:b","note":"new","rating":1}' '{"ok":{"pkg:b":{"note":"new","rating":1}}}'

finish
