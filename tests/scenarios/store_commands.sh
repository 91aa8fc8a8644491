#!/usr/bin/env bash
# The settings, profile, note and pin commands and app_info through orvn-cmd:
# every answer and refusal as the pages get it, and the exact bytes of the
# stores they leave behind.
source "$(dirname "$0")/lib.sh"

DEFAULTS='{"channel":"stable","checkOnStart":true,"offline":false,"proxy":"","tooltips":true,"keepBackups":10,"defaultPortableDir":"","reducedMotion":"system","updateMode":"notify","backupDir":""}'
ESSENTIALS='{"id":"essentials","name":"Producer Essentials","builtin":true,"components":["reaper","ext:reapack","ext:reaper-oss_SWS.ext","ext:reaper_imgui.ext","ext:js_ReaScriptAPI.ext","pw:*"],"theme":true}'
MINIMAL='{"id":"minimal","name":"Minimal","builtin":true,"components":["reaper","ext:reapack"],"theme":false}'
refusal() { printf '{"err":"invalid args `%s` for command `%s`: %s"}' "$1" "$2" "$3"; }
unsupported() { printf '{"err":{"code":"unsupported","message":"%s"}}' "$1"; }

# --- app_info ---------------------------------------------------------------
info=$("$CMD" app_info)
hosts=$(jq -c .ok.allowedHosts <<<"$info")
call app_info '{}' "{\"ok\":{\"allowedHosts\":$hosts,\"cacheDir\":\"$XDG_CACHE_HOME/Pellwick/Orvenast/cache\",\"dataDir\":\"$XDG_DATA_HOME/Pellwick/Orvenast/data\",\"installKind\":\"linuxBinary\",\"installKindLabel\":\"Portable (single file)\",\"platform\":\"$(uname -m | sed 's/x86_64/linux-x86-64/;s/aarch64/linux-aarch64/;s/armv7l/linux-armv7l/')\",\"portable\":true,\"version\":\"1.4.4\"}}"
[ "$(jq length <<<"$hosts")" == 15 ] || fail "allowedHosts has $(jq length <<<"$hosts") hosts"
jq -e '.[:11] == ["www.reaper.fm","reaper.fm","dlcf.reaper.fm","github.com","api.github.com","objects.githubusercontent.com","release-assets.githubusercontent.com","raw.githubusercontent.com","gitlab.com","www.sws-extension.org","sws-extension.org"] and .[13:] == ["reapack.com","raw.reapack.com"] and .[12] == "www." + .[11]' <<<"$hosts" >/dev/null ||
  fail "allowedHosts: $hosts"
call app_info '{"ignored":1}' "$info"
[ -e "$XDG_DATA_HOME" ] && fail "app_info created the data folder"

# --- unknown names -----------------------------------------------------------
call App_info '{}' '{"err":"Command App_info not found"}'
call 'app_info ' '{}' '{"err":"Command app_info  not found"}'

# --- settings ------------------------------------------------------------------
call get_settings '{}' "{\"ok\":$DEFAULTS}"
absent "$DATA/settings.json"
call set_settings '{"settings":{}}' "{\"ok\":$DEFAULTS}"
file_is "$DATA/settings.json" '{
  "channel": "stable",
  "checkOnStart": true,
  "offline": false,
  "proxy": "",
  "tooltips": true,
  "keepBackups": 10,
  "defaultPortableDir": "",
  "reducedMotion": "system",
  "updateMode": "notify",
  "backupDir": ""
}'
[ "$(stat -c %a "$DATA/settings.json")" == 600 ] || fail "settings.json is not owner-only"

# Blank proxy and backup folder pass and are stored as sent; unknown keys are dropped.
SAVED='{"channel":"Pre","checkOnStart":false,"offline":true,"proxy":"  ","tooltips":false,"keepBackups":4294967295,"defaultPortableDir":"/opt/p","reducedMotion":"full","updateMode":"off","backupDir":" \t "}'
call set_settings '{"settings":{"theme":"dark","channel":"Pre","checkOnStart":false,"offline":true,"proxy":"  ","tooltips":false,"keepBackups":4294967295,"defaultPortableDir":"/opt/p","reducedMotion":"full","updateMode":"off","backupDir":" \t "}}' "{\"ok\":$SAVED}"
call get_settings '{}' "{\"ok\":$SAVED}"
file_is "$DATA/settings.json" '{
  "channel": "Pre",
  "checkOnStart": false,
  "offline": true,
  "proxy": "  ",
  "tooltips": false,
  "keepBackups": 4294967295,
  "defaultPortableDir": "/opt/p",
  "reducedMotion": "full",
  "updateMode": "off",
  "backupDir": " \t "
}'
# The array form; missing trailing values take the defaults.
call set_settings '{"settings":["pre",false]}' '{"ok":{"channel":"pre","checkOnStart":false,"offline":false,"proxy":"","tooltips":true,"keepBackups":10,"defaultPortableDir":"","reducedMotion":"system","updateMode":"notify","backupDir":""}}'
# A backup folder that does not exist yet is accepted and not created.
call set_settings "{\"settings\":{\"proxy\":\"http://user:pw@proxy.example:3128\",\"backupDir\":\"$WORK/later/backups\"}}" \
  "{\"ok\":{\"channel\":\"stable\",\"checkOnStart\":true,\"offline\":false,\"proxy\":\"http://user:pw@proxy.example:3128\",\"tooltips\":true,\"keepBackups\":10,\"defaultPortableDir\":\"\",\"reducedMotion\":\"system\",\"updateMode\":\"notify\",\"backupDir\":\"$WORK/later/backups\"}}"
absent "$WORK/later"
before=$(cat "$DATA/settings.json")

touch "$WORK/a-file"
call set_settings '{"settings":{"proxy":"ftp://proxy.example"}}' "$(unsupported 'unsupported: invalid proxy URL: unsupported proxy scheme')"
call set_settings '{"settings":{"proxy":"http://"}}' "$(unsupported 'unsupported: invalid proxy URL: invalid proxy url')"
call set_settings '{"settings":{"backupDir":"backups"}}' "$(unsupported 'the backup folder must be an absolute path')"
call set_settings "{\"settings\":{\"backupDir\":\" $WORK/a-file \"}}" "$(unsupported 'the backup folder is a file')"
# The proxy is checked before the backup folder.
call set_settings '{"settings":{"proxy":"gopher://x","backupDir":"rel"}}' "$(unsupported 'unsupported: invalid proxy URL: unsupported proxy scheme')"
call set_settings '{}' "$(refusal settings set_settings 'command set_settings missing required key settings')"
call set_settings '{"settings":null}' "$(refusal settings set_settings 'invalid type: null, expected struct Settings')"
call set_settings '{"settings":"x"}' "$(refusal settings set_settings 'invalid type: string \"x\", expected struct Settings')"
call set_settings '{"settings":{"offline":"yes"}}' "$(refusal settings set_settings 'invalid type: string \"yes\", expected a boolean')"
call set_settings '{"settings":{"channel":null}}' "$(refusal settings set_settings 'invalid type: null, expected a string')"
call set_settings '{"settings":{"keepBackups":4294967296}}' "$(refusal settings set_settings 'invalid value: integer `4294967296`, expected u32')"
call set_settings '{"settings":{"keepBackups":-1}}' "$(refusal settings set_settings 'invalid value: integer `-1`, expected u32')"
call set_settings '{"settings":{"keepBackups":10.0}}' "$(refusal settings set_settings 'invalid type: floating point `10.0`, expected u32')"
call set_settings '{"settings":["stable",true,false,"",true,10,"","system","notify","",1]}' "$(refusal settings set_settings 'invalid length 11, expected fewer elements in array')"
# Keys are visited in byte order: "channel" before "offline".
call set_settings '{"settings":{"offline":"yes","channel":5}}' "$(refusal settings set_settings 'invalid type: integer `5`, expected a string')"
# A refusal never shows proxy credentials.
call set_settings '{"settings":{"offline":"http://user:secret@proxy.example"}}' "$(refusal settings set_settings 'invalid type: string \"http://***@proxy.example\", expected a boolean')"
file_is "$DATA/settings.json" "$before"

# A damaged file reads as the defaults and is kept aside by the next save.
printf '{"offline":true,"offline":false}' >"$DATA/settings.json"
call get_settings '{}' "{\"ok\":$DEFAULTS}"
call set_settings '{"settings":{"offline":true}}' '{"ok":{"channel":"stable","checkOnStart":true,"offline":true,"proxy":"","tooltips":true,"keepBackups":10,"defaultPortableDir":"","reducedMotion":"system","updateMode":"notify","backupDir":""}}'
aside=("$DATA"/settings.json.corrupt-*)
[ ${#aside[@]} == 1 ] && [ "$(cat "${aside[0]}")" == '{"offline":true,"offline":false}' ] || fail "damaged settings.json not kept aside: ${aside[*]}"

# --- profiles ------------------------------------------------------------------
call list_profiles '{}' "{\"ok\":[$ESSENTIALS,$MINIMAL]}"
absent "$DATA/profiles.json"
call save_profile '{"profile":{"id":"mine","name":"Mine","builtin":false,"components":["reaper","pw:*"],"theme":true}}' \
  "{\"ok\":[$ESSENTIALS,$MINIMAL,{\"id\":\"mine\",\"name\":\"Mine\",\"builtin\":false,\"components\":[\"reaper\",\"pw:*\"],\"theme\":true}]}"
call save_profile '{"profile":["second","Second",false,[],false]}' \
  "{\"ok\":[$ESSENTIALS,$MINIMAL,{\"id\":\"mine\",\"name\":\"Mine\",\"builtin\":false,\"components\":[\"reaper\",\"pw:*\"],\"theme\":true},{\"id\":\"second\",\"name\":\"Second\",\"builtin\":false,\"components\":[],\"theme\":false}]}"
# The same id again replaces the profile in its place.
call save_profile '{"profile":{"theme":false,"components":["ext:reapack"],"builtin":false,"name":"Mine 2","id":"mine","extra":[1]}}' \
  "{\"ok\":[$ESSENTIALS,$MINIMAL,{\"id\":\"mine\",\"name\":\"Mine 2\",\"builtin\":false,\"components\":[\"ext:reapack\"],\"theme\":false},{\"id\":\"second\",\"name\":\"Second\",\"builtin\":false,\"components\":[],\"theme\":false}]}"
file_is "$DATA/profiles.json" '[
  {
    "id": "mine",
    "name": "Mine 2",
    "builtin": false,
    "components": [
      "ext:reapack"
    ],
    "theme": false
  },
  {
    "id": "second",
    "name": "Second",
    "builtin": false,
    "components": [],
    "theme": false
  }
]'
before=$(cat "$DATA/profiles.json")
call save_profile '{"profile":{"id":"essentials","name":"E","builtin":false,"components":[],"theme":true}}' "$(unsupported 'unsupported: profile is built in: essentials')"
call save_profile '{"profile":{"id":"mine","name":"M","builtin":true,"components":[],"theme":true}}' "$(unsupported 'unsupported: profile is built in: mine')"
call save_profile '{"profile":{"id":"x","name":"X","builtin":false,"components":[]}}' "$(refusal profile save_profile 'missing field `theme`')"
call save_profile '{"profile":{"name":"X","builtin":false,"components":[]}}' "$(refusal profile save_profile 'missing field `id`')"
call save_profile '{"profile":["x","X",false,[]]}' "$(refusal profile save_profile 'invalid length 4, expected struct Profile with 5 elements')"
call save_profile '{"profile":["x","X",false,[],true,1]}' "$(refusal profile save_profile 'invalid length 6, expected fewer elements in array')"
call save_profile '{"profile":{"id":"x","name":"X","builtin":false,"components":[1],"theme":true}}' "$(refusal profile save_profile 'invalid type: integer `1`, expected a string')"
call save_profile '{"profile":{"id":"x","name":"X","builtin":false,"components":"reaper","theme":true}}' "$(refusal profile save_profile 'invalid type: string \"reaper\", expected a sequence')"
call save_profile '{"profile":true}' "$(refusal profile save_profile 'invalid type: boolean `true`, expected struct Profile')"
call save_profile '{"profil":{}}' "$(refusal profile save_profile 'command save_profile missing required key profile')"
file_is "$DATA/profiles.json" "$before"

# A profile the pages create arrives without an id and gets one of its own, every time.
"$CMD" save_profile '{"profile":{"id":"","name":"New set!","builtin":false,"components":[],"theme":false}}' >/dev/null
"$CMD" save_profile '{"profile":{"id":"","name":"New set!","builtin":false,"components":[],"theme":false}}' >/dev/null
jq -e 'length == 4 and (.[2:] | map(.id | test("^user-new-set-[0-9a-f]{8}$")) | all) and .[2].id != .[3].id' \
  "$DATA/profiles.json" >/dev/null || fail "new profiles without ids: $(cat "$DATA/profiles.json")"
printf '%s' "$before" >"$DATA/profiles.json"

call delete_profile '{"id":"minimal"}' "$(unsupported 'unsupported: profile is built in: minimal')"
call delete_profile '{"id":"nope"}' '{"err":{"code":"not_found","message":"not found: profile nope"}}'
call delete_profile '{"id":5}' "$(refusal id delete_profile 'invalid type: integer `5`, expected a string')"
file_is "$DATA/profiles.json" "$before"
call delete_profile '{"id":"mine"}' "{\"ok\":[$ESSENTIALS,$MINIMAL,{\"id\":\"second\",\"name\":\"Second\",\"builtin\":false,\"components\":[],\"theme\":false}]}"
file_is "$DATA/profiles.json" '[
  {
    "id": "second",
    "name": "Second",
    "builtin": false,
    "components": [],
    "theme": false
  }
]'
# A stored profile marked built in, or one that claims a built-in id, as another program may leave them.
printf '[{"id":"locked","name":"L","builtin":true,"components":[],"theme":false},{"id":"minimal","name":"Fake","builtin":false,"components":[],"theme":false}]' >"$DATA/profiles.json"
call list_profiles '{}' "{\"ok\":[$ESSENTIALS,$MINIMAL,{\"id\":\"locked\",\"name\":\"L\",\"builtin\":true,\"components\":[],\"theme\":false}]}"
call delete_profile '{"id":"locked"}' "$(unsupported 'unsupported: profile is built in: locked')"
# A damaged file lists the built-in profiles and is kept aside by the next change.
printf '[{"id":"x"}]' >"$DATA/profiles.json"
call list_profiles '{}' "{\"ok\":[$ESSENTIALS,$MINIMAL]}"
call delete_profile '{"id":"x"}' '{"err":{"code":"not_found","message":"not found: profile x"}}'
file_is "$DATA/profiles.json" '[{"id":"x"}]'
call save_profile '{"profile":["y","Y",false,[],false]}' "{\"ok\":[$ESSENTIALS,$MINIMAL,{\"id\":\"y\",\"name\":\"Y\",\"builtin\":false,\"components\":[],\"theme\":false}]}"
aside=("$DATA"/profiles.json.corrupt-*)
[ ${#aside[@]} == 1 ] && [ "$(cat "${aside[0]}")" == '[{"id":"x"}]' ] || fail "damaged profiles.json not kept aside: ${aside[*]}"

# --- notes ---------------------------------------------------------------------
call list_notes '{}' '{"ok":{}}'
call set_note '{"key":"  repo:repo-0123456789ab ","note":"  a \"fine\" one\n ","rating":3}' '{"ok":{"repo:repo-0123456789ab":{"note":"a \"fine\" one","rating":3}}}'
call set_note '{"key":"pkg:ReaTeam Scripts/Items/x.lua","note":"Привет \u0001","rating":0}' \
  '{"ok":{"pkg:ReaTeam Scripts/Items/x.lua":{"note":"Привет \u0001","rating":0},"repo:repo-0123456789ab":{"note":"a \"fine\" one","rating":3}}}'
call set_note '{"key":"pkg:a","note":"","rating":5}' \
  '{"ok":{"pkg:ReaTeam Scripts/Items/x.lua":{"note":"Привет \u0001","rating":0},"pkg:a":{"note":"","rating":5},"repo:repo-0123456789ab":{"note":"a \"fine\" one","rating":3}}}'
call list_notes '{}' '{"ok":{"pkg:ReaTeam Scripts/Items/x.lua":{"note":"Привет \u0001","rating":0},"pkg:a":{"note":"","rating":5},"repo:repo-0123456789ab":{"note":"a \"fine\" one","rating":3}}}'
file_is "$DATA/notes.json" '{
  "pkg:ReaTeam Scripts/Items/x.lua": {
    "note": "Привет \u0001",
    "rating": 0
  },
  "pkg:a": {
    "note": "",
    "rating": 5
  },
  "repo:repo-0123456789ab": {
    "note": "a \"fine\" one",
    "rating": 3
  }
}'
# An empty note without stars removes the entry; for a key without a note it still rewrites the file.
call set_note '{"key":"pkg:a","note":"   ","rating":0}' \
  '{"ok":{"pkg:ReaTeam Scripts/Items/x.lua":{"note":"Привет \u0001","rating":0},"repo:repo-0123456789ab":{"note":"a \"fine\" one","rating":3}}}'
printf '{"pkg:z":{"rating":2},"pkg:z":{"note":"later"}}' >"$DATA/notes.json"
call set_note '{"key":"pkg:none","note":"","rating":0}' '{"ok":{"pkg:z":{"note":"later","rating":0}}}'
file_is "$DATA/notes.json" '{
  "pkg:z": {
    "note": "later",
    "rating": 0
  }
}'
rm "$DATA/notes.json"

key400=$(repeat k 400) key401=$(repeat k 401) cyr400=$(repeat я 400)
note2000=$(repeat n 2000) note2001=$(repeat n 2001)
call set_note "{\"key\":\"$key400\",\"note\":\"\",\"rating\":1}" "{\"ok\":{\"$key400\":{\"note\":\"\",\"rating\":1}}}"
call set_note "{\"key\":\"$cyr400\",\"note\":\"\",\"rating\":0}" "{\"ok\":{\"$key400\":{\"note\":\"\",\"rating\":1}}}"
call set_note "{\"key\":\"$key400\",\"note\":\" $note2000 \",\"rating\":0}" "{\"ok\":{\"$key400\":{\"note\":\"$note2000\",\"rating\":0}}}"
before=$(cat "$DATA/notes.json")
call set_note "{\"key\":\"$key401\",\"note\":\"x\",\"rating\":1}" "$(unsupported 'unsupported: the note belongs to an unknown entry')"
call set_note '{"key":" \t ","note":"x","rating":1}' "$(unsupported 'unsupported: the note belongs to an unknown entry')"
call set_note '{"key":"pkg:a","note":"x","rating":6}' "$(unsupported 'unsupported: the rating is 1 to 5 stars')"
call set_note "{\"key\":\"pkg:a\",\"note\":\"$note2001\",\"rating\":1}" "$(unsupported 'unsupported: the note is too long (at most 2000 characters)')"
# The key is checked before the rating, the rating before the note.
call set_note "{\"key\":\"\",\"note\":\"$note2001\",\"rating\":9}" "$(unsupported 'unsupported: the note belongs to an unknown entry')"
call set_note "{\"key\":\"k\",\"note\":\"$note2001\",\"rating\":9}" "$(unsupported 'unsupported: the rating is 1 to 5 stars')"
call set_note '{"key":"pkg:a","note":"x","rating":300}' "$(refusal rating set_note 'invalid value: integer `300`, expected u8')"
call set_note '{"key":"pkg:a","note":"x","rating":-1}' "$(refusal rating set_note 'invalid value: integer `-1`, expected u8')"
call set_note '{"key":"pkg:a","note":"x","rating":2.0}' "$(refusal rating set_note 'invalid type: floating point `2.0`, expected u8')"
call set_note '{"key":"pkg:a","note":null,"rating":1}' "$(refusal note set_note 'invalid type: null, expected a string')"
call set_note '{"note":"x","rating":1}' "$(refusal key set_note 'command set_note missing required key key')"
call set_note '{"key":"pkg:a","note":"x"}' "$(refusal rating set_note 'command set_note missing required key rating')"
file_is "$DATA/notes.json" "$before"

# At 5000 notes a new key is refused; existing ones can still change or go.
jq -n '[range(5000)] | map({key: "pkg:n\(.)", value: {note: "x", rating: 1}}) | from_entries' >"$DATA/notes.json"
cp "$DATA/notes.json" "$WORK/full.json"
call set_note '{"key":"pkg:new","note":"x","rating":1}' "$(unsupported 'unsupported: too many notes; delete some first')"
cmp -s "$DATA/notes.json" "$WORK/full.json" || fail "a refused note changed notes.json"
"$CMD" set_note '{"key":"pkg:n42","note":"changed","rating":4}' >"$WORK/out.json" || fail "changing a note at 5000 notes failed"
jq -e '.ok | length == 5000 and .["pkg:n42"] == {"note":"changed","rating":4}' "$WORK/out.json" >/dev/null || fail "change at 5000 notes"
diff <(jq -S --indent 2 '.["pkg:n42"] = {"note":"changed","rating":4}' "$WORK/full.json" | head -c -1) "$DATA/notes.json" >/dev/null ||
  fail "notes.json after a change at 5000 notes is not the sorted, pretty map"
"$CMD" set_note '{"key":"pkg:n42","note":"","rating":0}' >/dev/null || fail "clearing a note at 5000 notes failed"
call set_note '{"key":"pkg:new","note":"x","rating":1}' "$(jq -c '.ok | del(.["pkg:n42"]) | .["pkg:new"] = {"note":"x","rating":1} | {ok: .}' "$WORK/out.json")"

# A damaged file reads as no notes and is kept aside by the next change.
printf '{"pkg:a":{"note":"x","rating":300}}' >"$DATA/notes.json"
call list_notes '{}' '{"ok":{}}'
call set_note '{"key":"pkg:b","note":"y","rating":2}' '{"ok":{"pkg:b":{"note":"y","rating":2}}}'
aside=("$DATA"/notes.json.corrupt-*)
[ ${#aside[@]} == 1 ] && [ "$(cat "${aside[0]}")" == '{"pkg:a":{"note":"x","rating":300}}' ] || fail "damaged notes.json not kept aside: ${aside[*]}"

# --- pins ----------------------------------------------------------------------
call set_pinned '{"installId":"standard","id":"ext:reapack","pinned":true}' '{"ok":null}'
call set_pinned '{"installId":"standard","id":"ext:reapack","pinned":true}' '{"ok":null}'
call set_pinned '{"installId":"standard","id":"reaper","pinned":true}' '{"ok":null}'
call set_pinned '{"installId":"p-0123456789ab","id":"pkg:x","pinned":true}' '{"ok":null}'
file_is "$DATA/pins.json" '{
  "p-0123456789ab": [
    "pkg:x"
  ],
  "standard": [
    "ext:reapack",
    "reaper"
  ]
}'
call set_pinned '{"installId":"p-0123456789ab","id":"pkg:x","pinned":false}' '{"ok":null}'
call set_pinned '{"installId":"standard","id":"never","pinned":false}' '{"ok":null}'
file_is "$DATA/pins.json" '{
  "standard": [
    "ext:reapack",
    "reaper"
  ]
}'
# A damaged file is kept aside by the next change.
cp "$DATA/pins.json" "$WORK/pins.json"
printf '{"standard":"reaper"}' >"$DATA/pins.json"
call set_pinned '{"installId":"standard","id":"reaper","pinned":true}' '{"ok":null}'
file_is "$DATA/pins.json" '{
  "standard": [
    "reaper"
  ]
}'
aside=("$DATA"/pins.json.corrupt-*)
[ ${#aside[@]} == 1 ] && [ "$(cat "${aside[0]}")" == '{"standard":"reaper"}' ] || fail "damaged pins.json not kept aside: ${aside[*]}"
cp "$WORK/pins.json" "$DATA/pins.json"
call set_pinned '{"installId":"standard","id":"reaper","pinned":"yes"}' "$(refusal pinned set_pinned 'invalid type: string \"yes\", expected a boolean')"
call set_pinned '{"id":"reaper","pinned":true}' "$(refusal installId set_pinned 'command set_pinned missing required key installId')"

# --- stores that cannot be written ---------------------------------------------
mv "$DATA" "$DATA.saved" && touch "$DATA"
io_error() { printf '{"err":{"code":"other","message":"io %s/%s: Not a directory (os error 20)"}}' "$DATA" "$1"; }
call set_settings '{"settings":{}}' "$(io_error settings.json)"
call save_profile '{"profile":["z","Z",false,[],false]}' "$(io_error profiles.json)"
call set_note '{"key":"pkg:a","note":"x","rating":1}' "$(io_error notes.json)"
call set_pinned '{"installId":"s","id":"c","pinned":true}' "$(io_error pins.json)"
call get_settings '{}' "{\"ok\":$DEFAULTS}"
call list_profiles '{}' "{\"ok\":[$ESSENTIALS,$MINIMAL]}"
call list_notes '{}' '{"ok":{}}'
# A list of installations that cannot be read is no empty list, and no
# installation in it is unknown.
call list_installs '{}' "$(io_error installs.json)"
call list_journals '{"installId":"p-0123456789ab"}' "$(io_error installs.json)"
rm "$DATA" && mv "$DATA.saved" "$DATA"

# --- a data folder that cannot be written is still read ---------------------------
# As after a remount read-only: the installations are listed and found, the
# one-time search is not saved, and a change answers the lock file's error.
RES="$WORK/res" && mkdir -p "$RES"
printf '{\n  "detected": false,\n  "installs": [\n    {\n      "id": "p-0123456789ab",\n      "label": "R",\n      "kind": "portable",\n      "platform": "win64",\n      "program_dir": "%s",\n      "resource_dir": "%s"\n    }\n  ]\n}' \
  "$RES" "$RES" >"$DATA/installs.json"
installs=$(cat "$DATA/installs.json")
# read_only PROGRAM ARGS...: runs it with the data folder mounted read-only.
read_only() {
  unshare -m bash -c 'mount --make-rprivate / && mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || exit 90
    shift; exec "$@"' _ "$DATA" "$@"
}
if read_only true 2>/dev/null; then
  got=$(read_only "$CMD" list_installs '{}'; read_only "$CMD" list_journals '{"installId":"p-0123456789ab"}'
    read_only "$CMD" remove_install '{"id":"p-0123456789ab"}')
  want="{\"ok\":[{\"id\":\"p-0123456789ab\",\"label\":\"R\",\"kind\":\"portable\",\"platform\":\"win64\",\"programDir\":\"$RES\",\"resourceDir\":\"$RES\",\"missing\":false,\"running\":false,\"reaperVersion\":null,\"updates\":0}]}
{\"ok\":[]}
{\"err\":{\"code\":\"other\",\"message\":\"io $DATA/installs.json.lock: Read-only file system (os error 30)\"}}"
  [ "$got" == "$want" ] || fail "read-only data folder:
  want: $want
  got:  $got"
  file_is "$DATA/installs.json" "$installs"
  absent "$DATA/installs.json.lock"
else
  echo "skipped the read-only data folder: no mount namespace here"
fi
rm "$DATA/installs.json"

# --- one session: answers carry their ids --------------------------------------
got=$(printf '%s\n' '{"id":1,"cmd":"set_pinned","args":{"installId":"s","id":"c","pinned":true}}' \
  '{"id":"two","cmd":"list_notes"}' '{"id":3,"cmd":"nope","args":{}}' | "$CMD" --session)
want='{"id":1,"ok":null}
{"id":"two","ok":{"pkg:b":{"note":"y","rating":2}}}
{"id":3,"err":"Command nope not found"}'
[ "$got" == "$want" ] || fail "session:
$got"

finish
